// The managed pw-loopback child against stand-in programs: each readiness
// outcome, the property strings it is given, and its stop.
#include "sources/managed_loopback.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sources/fake_programs.hpp"
#include "support/wait_until.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Timing cut down so each test ends quickly: readiness is polled 5 times 5 ms apart, and stop
// waits up to 200 ms in 10 ms steps, which is the lower bound the TERM-ignoring test checks.
ManagedLoopbackTiming quick() {
  ManagedLoopbackTiming t;
  t.readiness_attempts = 5;
  t.readiness_step = 5ms;
  t.no_pactl_wait = 50ms;
  t.stop_grace = 200ms;
  t.stop_step = 10ms;
  t.pactl_timeout_ms = 5000;  // shells start slowly on a loaded test machine
  return t;
}

// Keeps every line the logger is handed, in order; with returns the first line holding the needle,
// or an empty string when none does, so tests compare against "" to check absence.
struct Lines {
  std::vector<std::string> lines;
  // The logger captures this, so Lines must outlive the loopback using it; each test declares log
  // before lb, so lb is destroyed first.
  CaptureLogger logger() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
  std::string with(const std::string& needle) const {
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return l;
    }
    return {};
  }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ManagedLoopback, PropertyValuesStayOneValue) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"alsa_output.pci-0000_00_1f.3.analog-stereo", "\"alsa_output.pci-0000_00_1f.3.analog-stereo\""},
      {"my sink", "\"my sink\""},
      {"a \"quoted\" sink", "\"a \\\"quoted\\\" sink\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"x=y z=w", "\"x=y z=w\""},
      {"tab\there", "\"tab\\u0009here\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(pw_property_value(c.in), c.out) << c.in;
  // The capture props quote only the sink name, and the playback props quote only the node name;
  // the description stays bare.
  EXPECT_EQ(managed_loopback_capture_props("my sink"),
            "target.object=\"my sink\" stream.capture.sink=true stream.dont-remix=true audio.position=[ FL FR ]");
  EXPECT_EQ(managed_loopback_playback_props("qoVASK_loopback_1_2"),
            "media.class=Audio/Source node.name=\"qoVASK_loopback_1_2\" "
            "node.description=qoVASK_PipeWire_Output_Monitor audio.position=[ FL FR ]");
}

// With no pw-loopback found, start fails at once with a single UNAVAILABLE line, spawns nothing
// and leaves pid at -1.
TEST(ManagedLoopback, UnavailableWhenNotOnPath) {
  test::FakePrograms bin(false);
  EXPECT_FALSE(executable_in_path("pw-loopback"));
  Lines log;
  ManagedPipeWireLoopback lb(quick());
  EXPECT_FALSE(lb.start("sink", log.logger()));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"qoVASKgtk PIPEWIRE_MANAGED_LOOPBACK_UNAVAILABLE: "
                                                 "executable=pw-loopback action=fallback_native_sink_capture"}));
  EXPECT_EQ(lb.pid(), -1);
  EXPECT_FALSE(lb.alive());
}

// The child exits before readiness is seen (the fake pactl lists nothing), so start logs START and
// then EXITED_EARLY, returns false and resets pid to -1.
TEST(ManagedLoopback, ExitedEarly) {
  test::FakePrograms bin(true);
  bin.add("pw-loopback", "exit 0");
  bin.add("pactl", ":");
  Lines log;
  ManagedPipeWireLoopback lb(quick());
  EXPECT_FALSE(lb.start("sink", log.logger()));
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0].rfind("qoVASKgtk PIPEWIRE_MANAGED_LOOPBACK_START: pid=", 0), 0u);
  EXPECT_NE(log.lines[0].find(" sink=\"sink\" source=\"qoVASK_loopback_"), std::string::npos);
  EXPECT_EQ(log.lines[1], "qoVASKgtk PIPEWIRE_MANAGED_LOOPBACK_EXITED_EARLY: action=fallback_native_sink_capture");
  EXPECT_EQ(lb.pid(), -1);
}

// The fake pw-loopback writes its second argument (the node name) and its third and fourth (both
// props) to files, and the fake pactl lists that name once it exists; readiness therefore needs
// the exact node name, and the quoted sink shows each props string arrives as one argument.
TEST(ManagedLoopback, ReadyWhenPactlListsTheNodeAndTheArgumentsKeepTheSinkWhole) {
  test::FakePrograms bin(true);
  const std::string d = bin.dir();
  // pw-loopback --name NODE --capture-props=... --playback-props=...
  bin.add("pw-loopback", "printf '%s\\n' \"$2\" > '" + d + "/node'; printf '%s\\n' \"$3\" \"$4\" > '" + d +
                             "/props'; exec sleep 30");
  bin.add("pactl", "[ -f '" + d + "/node' ] && printf '7\\t%s\\tPipeWire\\tfloat32le 2ch 48000Hz\\n' \"$(cat '" + d +
                       "/node')\"; exit 0");
  Lines log;
  ManagedLoopbackTiming t = quick();
  t.readiness_attempts = 200;  // the child needs a moment to write its name
  ManagedPipeWireLoopback lb(t);
  const std::string sink = "odd \"name\" sink";
  ASSERT_TRUE(lb.start(sink, log.logger()));
  EXPECT_GT(lb.pid(), 0);
  EXPECT_TRUE(lb.alive());
  EXPECT_EQ(lb.sink(), sink);
  const std::string ready = log.with("PIPEWIRE_MANAGED_LOOPBACK_READY:");
  EXPECT_EQ(ready.rfind("qoVASKgtk PIPEWIRE_MANAGED_LOOPBACK_READY: source=\"" + lb.node_name() + "\" wait_ms=", 0),
            0u)
      << ready;
  EXPECT_EQ(read_file(d + "/node"), lb.node_name() + "\n");
  EXPECT_EQ(read_file(d + "/props"),
            "--capture-props=target.object=\"odd \\\"name\\\" sink\" stream.capture.sink=true "
            "stream.dont-remix=true audio.position=[ FL FR ]\n"
            "--playback-props=media.class=Audio/Source node.name=\"" +
                lb.node_name() + "\" node.description=qoVASK_PipeWire_Output_Monitor audio.position=[ FL FR ]\n");
  // The pid is kept because stop resets it to -1; kill(pid, 0) failing afterwards shows the
  // process is gone.
  const int pid = lb.pid();
  lb.stop();
  EXPECT_EQ(lb.pid(), -1);
  EXPECT_FALSE(lb.alive());
  EXPECT_NE(::kill(pid, 0), 0);
}

// pactl only ever lists another source, so every attempt misses; start still returns true, logs
// READY_DEFERRED and leaves the child running.
TEST(ManagedLoopback, ReadyDeferredWhileTheNodeIsNeverListed) {
  test::FakePrograms bin(true);
  bin.add("pw-loopback", "exec sleep 30");
  bin.add("pactl", "echo '1\tsome.other.source\tPipeWire'");
  Lines log;
  ManagedPipeWireLoopback lb(quick());
  ASSERT_TRUE(lb.start("", log.logger()));  // empty: the default sink's name (or its alias)
  // An empty sink argument is replaced by a resolved name before start returns.
  EXPECT_FALSE(lb.sink().empty());
  EXPECT_EQ(log.lines.back(), "qoVASKgtk PIPEWIRE_MANAGED_LOOPBACK_READY_DEFERRED: source=\"" + lb.node_name() +
                                  "\" pactl_confirmation=false reconnect_policy=true");
  EXPECT_TRUE(lb.alive());
}

// No pactl is on the path; sleep is linked in so the fake child's exec works, and start waits once
// and then defers.
TEST(ManagedLoopback, WithoutPactlItWaitsOnceAndDefers) {
  test::FakePrograms bin(false);
  bin.link("sleep", "/bin/sleep");
  bin.add("pw-loopback", "exec sleep 30");
  Lines log;
  ManagedPipeWireLoopback lb(quick());
  ASSERT_TRUE(lb.start("sink", log.logger()));
  EXPECT_NE(log.with("PIPEWIRE_MANAGED_LOOPBACK_READY_DEFERRED:"), "");
}

// The child ignores TERM, so stop must use up the whole grace period before ending it harder; the
// 10 s bound catches a stop that hangs.
TEST(ManagedLoopback, StopKillsAChildThatIgnoresTerm) {
  test::FakePrograms bin(true);
  bin.add("pw-loopback", "trap '' TERM; while :; do sleep 1; done");
  bin.add("pactl", ":");
  Lines log;
  ManagedPipeWireLoopback lb(quick());
  ASSERT_TRUE(lb.start("sink", log.logger()));
  const int pid = lb.pid();
  std::this_thread::sleep_for(50ms);  // the trap is in place
  const auto t0 = Clock::now();
  lb.stop();
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(lb.pid(), -1);
  EXPECT_NE(::kill(pid, 0), 0);
}

// The child ends on its own after 3 s; wait_until polls alive every 10 ms for up to 20 s, and its
// result is ignored since the checks below repeat it.
TEST(ManagedLoopback, AliveTurnsFalseWhenTheChildEnds) {
  test::FakePrograms bin(true);
  bin.add("pw-loopback", "sleep 3");
  bin.add("pactl", ":");
  Lines log;
  ManagedPipeWireLoopback lb(quick());
  ASSERT_TRUE(lb.start("sink", log.logger()));
  (void)test::wait_until([&] { return !lb.alive(); }, 20s, 10ms);
  EXPECT_FALSE(lb.alive());
  EXPECT_EQ(lb.pid(), -1);
}

}  // namespace
}  // namespace qov
