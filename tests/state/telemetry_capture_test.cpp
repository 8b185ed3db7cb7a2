/*
 * Tests make_snapshot, which copies the shared state, the first discovered receiver and the
 * console log into a TelemetrySnapshot. It also tests snapshot_to_json, whose output is read back
 * by an external Python parser. g_state is shared by every test, so a fixture resets the fields
 * these tests touch, under g_state.mu, before and after each one. The last test checks how a
 * snapshot takes g_state.runtime_mu and g_state.mu.
 */
#include "state/telemetry_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "state/shared_state.hpp"
#include "support/python_json.hpp"

namespace qov {
namespace {

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class TelemetryCapture : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // Restores the values the second test relies on when it sets nothing itself: no devices, an
  // empty console and an empty audio path.
  static void reset() {
    std::lock_guard lock(g_state.mu);
    g_state.devices.clear();
    g_state.console_log.clear();
    g_state.source_mode = AudioSourceMode::PipeWireOutputMonitor;
    g_state.buffer_profile = kProfileMusicStreaming2000;
    g_state.rtp_payload_type = 0;
    g_state.audio_path.clear();
  }
};

TEST_F(TelemetryCapture, CopiesTheWindowsStateTheFirstReceiverAndTheConsole) {
  {
    std::lock_guard lock(g_state.mu);
    g_state.source_mode = AudioSourceMode::TestTone;
    g_state.buffer_profile = kProfileMonitoring60;
    // Payload type 103 is reported as type103_buffered_audio, while 96 in the next tests gives
    // type96_realtime_audio.
    g_state.rtp_payload_type = 103;
    g_state.audio_path = "/music/a b.flac";
    AirRxDevice first;
    first.name = "Kitchen";
    first.model = "AudioAccessory5,1";
    first.host = "kitchen.local";
    AirRxDevice second;
    second.name = "Study";
    g_state.devices = {first, second};
    g_state.console_log.push_line("said \"hi\"");
    // Each console line gets its own line feed, so a line and an empty one give "said \"hi\"\n\n".
    g_state.console_log.push_line("");
  }
  // The snapshot's millisecond time must lie between two clock reads taken around the call.
  const auto before = std::chrono::system_clock::now();
  const TelemetrySnapshot s = make_snapshot();
  const auto after = std::chrono::system_clock::now();
  const auto ms = [](auto t) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  };
  EXPECT_GE(s.unix_ms, ms(before));
  EXPECT_LE(s.unix_ms, ms(after));
  EXPECT_EQ(s.build_id, "qoVASK Linux PipeWire Edition");
  EXPECT_EQ(s.fix_id, "");
  EXPECT_EQ(s.build_banner, "");
  EXPECT_EQ(s.source_mode, "Test Tone");
  EXPECT_EQ(s.buffer_profile, "Monitoring_60ms");
  EXPECT_EQ(s.airplay_audio_mode, "type103_buffered_audio");
  EXPECT_EQ(s.audio_path, "/music/a b.flac");
  EXPECT_TRUE(starts_with(s.receiver_summary, "Kitchen model=AudioAccessory5,1 ")) << s.receiver_summary;
  EXPECT_NE(s.receiver_summary.find("host=kitchen.local"), std::string::npos) << s.receiver_summary;
  EXPECT_TRUE(starts_with(s.runtime_summary,
                          "build_package=qoVASK Linux PipeWire Edition fix_id=QOVASK_LINUX_PIPEWIRE_EDITION "))
      << s.runtime_summary;
  EXPECT_EQ(s.logs, "said \"hi\"\n\n");
}

TEST_F(TelemetryCapture, EmptyScanUnknownSourceAndType96) {
  {
    std::lock_guard lock(g_state.mu);
    // 7 is past the enumerators, so the name lookup falls back to "Unknown".
    g_state.source_mode = static_cast<AudioSourceMode>(7);
    g_state.buffer_profile = kProfileMusicStreaming2000;
    g_state.rtp_payload_type = 96;
  }
  const TelemetrySnapshot s = make_snapshot();
  EXPECT_EQ(s.source_mode, "Unknown");
  EXPECT_EQ(s.buffer_profile, "MusicStreaming_2000ms");
  EXPECT_EQ(s.airplay_audio_mode, "type96_realtime_audio");
  // With no devices the receiver summary is empty rather than absent.
  EXPECT_EQ(s.receiver_summary, "");
  EXPECT_EQ(s.logs, "");
}

// From a known state to JSON to an independent parser: every member present
// in order, receiver and console texts with quotes, line feeds, CRLF and
// bytes outside ASCII (well-formed UTF-8 and not) read back intact or as
// U+FFFD.
TEST_F(TelemetryCapture, KnownStateRendersJsonThatPythonReads) {
  {
    std::lock_guard lock(g_state.mu);
    g_state.source_mode = AudioSourceMode::AudioFile;
    g_state.buffer_profile = kProfileExperiment30;
    g_state.rtp_payload_type = 96;
    // Quotes, a well-formed two-byte UTF-8 letter, and, in the device name, a 0xff byte that is
    // not valid UTF-8.
    g_state.audio_path = "/tmp/\"q\" \xc3\xa9.wav";
    AirRxDevice d;
    d.name = "K\xc3\xbc\"che\xff";
    d.model = "AudioAccessory5,1";
    g_state.devices = {d};
    // The trailing CR is dropped: the logs field reads back with only a line feed after this line.
    g_state.console_log.push_line("a \"b\"\r");
    g_state.console_log.push_line("caf\xc3\xa9\\x");
  }
  const test::PythonJsonRead py = test::read_json_with_python(snapshot_to_json(make_snapshot()));
  // ran is false only when python3 could not be started, which is kept apart from a parse failure
  // reported by exit_code.
  ASSERT_TRUE(py.ran) << "python3 could not be started";
  ASSERT_EQ(py.exit_code, 0) << py.out;
  const char* names[] = {"unix_ms",     "build_id",       "fix_id",             "build_banner",
                         "source_mode", "buffer_profile", "airplay_audio_mode", "audio_path",
                         "receiver_summary", "runtime_summary", "logs"};
  std::size_t at = 0;
  for (const char* n : names) {
    // Each search starts where the previous member was found, so the members must appear in this
    // order, not merely all be present.
    const std::size_t pos = py.out.find(std::string("[\"") + n + "\", ", at);
    ASSERT_NE(pos, std::string::npos) << n << " in order in " << py.out;
    at = pos;
  }
  // The 0xff byte in the device name reads back as U+FFFD, while the valid UTF-8 letters come back
  // as their own code points.
  EXPECT_NE(py.out.find("[\"source_mode\", \"Audio File\"], [\"buffer_profile\", \"Experiment_30ms (lab-only)\"], "
                        "[\"airplay_audio_mode\", \"type96_realtime_audio\"], "
                        "[\"audio_path\", \"/tmp/\\\"q\\\" \\u00e9.wav\"], "
                        "[\"receiver_summary\", \"K\\u00fc\\\"che\\ufffd model=AudioAccessory5,1 "),
            std::string::npos)
      << py.out;
  EXPECT_NE(py.out.find("[\"logs\", \"a \\\"b\\\"\\ncaf\\u00e9\\\\x\\n\"]]"), std::string::npos) << py.out;
}

// The runtime mutex comes before the first mutex in the lock order. A
// snapshot must not wait for the runtime mutex while it holds the first one:
// here the test holds the runtime mutex and then needs the first mutex while
// the snapshot is blocked, which deadlocks if the snapshot holds both.
TEST_F(TelemetryCapture, NeverHoldsTheFirstMutexWhileWaitingForTheRuntime) {
  // The test takes runtime_mu first, so the snapshot thread blocks on it.
  std::unique_lock runtime(g_state.runtime_mu);
  std::atomic<bool> done{false};
  std::thread taker([&] {
    (void)make_snapshot();
    done = true;
  });
  // The 200 ms pause gives the thread time to reach its wait on runtime_mu before g_state.mu is
  // probed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  bool got_first = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // try_lock with a 20-second deadline means a snapshot that holds g_state.mu fails the test
  // instead of hanging it.
  while (!got_first && std::chrono::steady_clock::now() < deadline) {
    if (g_state.mu.try_lock()) {
      got_first = true;
      g_state.mu.unlock();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_TRUE(got_first);
  // done still false shows the snapshot really was blocked, so the try_lock success above is
  // meaningful.
  EXPECT_FALSE(done.load());  // still waiting for the runtime mutex
  // Releasing runtime_mu lets the snapshot finish, and the join waits for it before done is
  // checked.
  runtime.unlock();
  taker.join();
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace qov
