#include "sources/default_sink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "sources/fake_programs.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RunTextCommand, OutputEmptyCommandAndTimeOut) {
  EXPECT_EQ(run_text_command("echo hello; echo world", 5000), "hello\nworld\n");
  EXPECT_EQ(run_text_command("", 5000), "");
  EXPECT_EQ(run_text_command("echo to-stderr >&2", 5000), "");
  const uint64_t before = g_text_command_timeouts.load();
  const auto t0 = Clock::now();
  // Output that arrived before the time-out is dropped with it.
  EXPECT_EQ(run_text_command("echo partial; sleep 5", 200), "");
  const auto took = Clock::now() - t0;
  EXPECT_EQ(g_text_command_timeouts.load(), before + 1);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 4s);  // the sleeper was killed, not waited for
  EXPECT_EQ(run_text_command("exit 3", 5000), "");
  EXPECT_EQ(g_text_command_timeouts.load(), before + 1);
}

TEST(DefaultSink, WpctlInspectTable) {
  const struct {
    const char* output;
    const char* name;
  } cases[] = {
      {"id 42, type PipeWire:Interface:Node\n    node.name = \"alsa_output.pci\"\n", "alsa_output.pci"},
      {"  * node.name = plain_name  \n", "plain_name"},
      {"node.name = \"\"\nnode.name = \"second\"\n", "second"},  // empty after the quotes: next line
      {"node.name = x\n", "x"},                                  // one character stays
      {"node.name = \"\n", "\""},                                // a lone quote is not a pair
      {"node.name without equals\nnode.nick = \"n\"\n", ""},
      {"a = b node.name = c\n", "c"},  // the "=" after node.name counts
      {"", ""},
      {"node.description = \"d\"\n* node.name = \"sink\"\n", "sink"},
  };
  for (const auto& c : cases) EXPECT_EQ(wpctl_node_name_from_inspect(c.output), c.name) << c.output;
}

TEST(DefaultSink, PactlFirstThenWpctlThenTheAlias) {
  // Starting two shells may take longer than 350 ms on a loaded test machine;
  // a stand-in answering late would read as "no answer" and the alias.
  const ExternalQueryTimeouts before = external_query_timeouts();
  EXPECT_EQ(before.default_sink_ms, 350u);  // the program's own values
  EXPECT_EQ(before.source_list_ms, 500u);
  set_external_query_timeouts({10000, 10000});
  {
    test::FakePrograms bin(false);
    bin.add("pactl", "echo '  sink_from_pactl  '");
    bin.add("wpctl", "echo ran > '" + bin.dir() + "/wpctl_ran'; echo 'node.name = \"w\"'");
    EXPECT_EQ(pipewire_default_sink_name_resolved(), "sink_from_pactl");
    EXPECT_FALSE(bin.exists("wpctl_ran"));
  }
  {
    test::FakePrograms bin(false);
    bin.add("pactl", ":");
    bin.add("wpctl", "echo ran > '" + bin.dir() + "/wpctl_ran'; echo 'id 3'; echo '    node.name = \"sink_from_wpctl\"'");
    EXPECT_EQ(pipewire_default_sink_name_resolved(), "sink_from_wpctl");
    EXPECT_EQ(pipewire_default_sink_name(), "sink_from_wpctl");
    EXPECT_TRUE(bin.exists("wpctl_ran"));  // the probe of the probe works
  }
  {
    test::FakePrograms bin(false);  // neither program on PATH
    EXPECT_EQ(pipewire_default_sink_name_resolved(), "");
    EXPECT_EQ(pipewire_default_sink_name(), "@DEFAULT_AUDIO_SINK@");
  }
  set_external_query_timeouts(before);
}

TEST(DefaultSinkWatcher, ReportsOneChangeAndIgnoresEmptyAnswers) {
  std::atomic<bool> capture_stop{false};
  DefaultSinkWatch watch;
  watch.bound_sink = "a";
  std::vector<std::string> answers = {"a", "", "a", "", "b", "c"};
  std::size_t asked = 0;
  run_default_sink_watcher(capture_stop, watch, [&] { return answers[asked++]; }, 1ms, 2);
  EXPECT_TRUE(watch.changed.load());
  EXPECT_EQ(watch.new_name, "b");
  EXPECT_EQ(asked, 5u);  // ends after reporting the change

  // Bound to the alias (no sink resolved at the start): the first real answer is a change.
  DefaultSinkWatch alias;
  alias.bound_sink = "@DEFAULT_AUDIO_SINK@";
  run_default_sink_watcher(capture_stop, alias, [] { return std::string("real_sink"); }, 1ms, 2);
  EXPECT_TRUE(alias.changed.load());
  EXPECT_EQ(alias.new_name, "real_sink");
}

TEST(DefaultSinkWatcher, EitherStopFlagEndsItWithinOneStep) {
  for (int which = 0; which < 2; ++which) {
    std::atomic<bool> capture_stop{false};
    DefaultSinkWatch watch;
    watch.bound_sink = "a";
    std::thread t([&] { run_default_sink_watcher(capture_stop, watch, [] { return std::string("a"); }); });
    std::this_thread::sleep_for(50ms);
    const auto t0 = Clock::now();
    if (which == 0) {
      capture_stop = true;
    } else {
      watch.stop = true;
    }
    t.join();
    EXPECT_LT(Clock::now() - t0, 2s);  // one 100 ms step, not a 2 s round
    EXPECT_FALSE(watch.changed.load());
  }
  // Already stopped: no resolution at all.
  std::atomic<bool> capture_stop{true};
  DefaultSinkWatch watch;
  int asked = 0;
  run_default_sink_watcher(capture_stop, watch, [&] { ++asked; return std::string("x"); });
  EXPECT_EQ(asked, 0);
}

std::mutex g_lines_mu;
std::vector<std::string> g_lines;  // guarded by g_lines_mu

void keep_lines(const std::string* lines, std::size_t count) {
  std::lock_guard<std::mutex> lock(g_lines_mu);
  for (std::size_t i = 0; i < count; ++i) g_lines.push_back(lines[i].substr(0, lines[i].find(" log_utc=")));
}

// An exception of the watcher's work ends it with one line and the reason
// where the capture reads it; it never leaves the thread body (where it would
// end the process).
TEST(DefaultSinkWatcher, AnExceptionEndsItWithItsReason) {
  struct Row {
    const char* name;
    std::function<void()> fail;
    const char* error;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"out of memory", [] { throw std::bad_alloc(); }, "default sink watcher failed: std::bad_alloc",
       "qoVASKgtk PIPEWIRE_DEFAULT_SINK_WATCHER_THREAD_EXCEPTION: what=\"std::bad_alloc\" "
       "action=stop_capture_with_error"},
      {"a standard exception over two lines", [] { throw std::runtime_error("no pactl\nhere"); },
       "default sink watcher failed: no pactl\nhere",
       "qoVASKgtk PIPEWIRE_DEFAULT_SINK_WATCHER_THREAD_EXCEPTION: what=\"no pactl\\nhere\" "
       "action=stop_capture_with_error"},
      {"anything else", [] { throw 7; }, "default sink watcher failed: unknown exception",
       "qoVASKgtk PIPEWIRE_DEFAULT_SINK_WATCHER_THREAD_EXCEPTION: what=\"unknown exception\" "
       "action=stop_capture_with_error"},
  };
  std::string why;
  ASSERT_TRUE(env_set("QOZYGTK_GUI_VERBOSE_LOG", "1", why)) << why;
  set_log_console_push(&keep_lines);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard<std::mutex> lock(g_lines_mu);
      g_lines.clear();
    }
    std::atomic<bool> capture_stop{false};
    DefaultSinkWatch watch;
    watch.bound_sink = "a";
    int asked = 0;
    // The second round fails.
    std::thread t([&] {
      run_default_sink_watcher(capture_stop, watch, [&] {
        if (++asked == 2) row.fail();
        return std::string("a");
      }, 1ms, 2);
    });
    t.join();
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(watch.failed.load());
    EXPECT_FALSE(watch.changed.load());
    EXPECT_EQ(watch.error, row.error);
    std::lock_guard<std::mutex> lock(g_lines_mu);
    EXPECT_EQ(g_lines, std::vector<std::string>{row.line});
  }
  set_log_console_push(nullptr);
  env_unset("QOZYGTK_GUI_VERBOSE_LOG", why);
}

}  // namespace
}  // namespace qov
