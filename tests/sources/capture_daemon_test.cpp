// The live capture against a real PipeWire daemon (started by with_pipewire.sh
// with two null sinks): tones played into the sinks come back from the
// capture of one sink's monitor, natively and through the managed loopback;
// the default-follow, the loss of the daemon and the sink list.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <pipewire/pipewire.h>

#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "sources/capture_diagnostics.hpp"
#include "sources/default_sink.hpp"
#include "sources/file_source_fixtures.hpp"
#include "sources/pipewire_capture.hpp"
#include "sources/pw_connection.hpp"
#include "sources/sink_enumeration.hpp"
#include "sources/pipewire_fixture.hpp"
#include "support/failing_allocation.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;

// The capture on a thread of its own, collecting what it delivers.
class CaptureRun {
 public:
  // After the first block with sound, skip `settle_frames`, then keep
  // `keep_frames` and refuse the next block (0: keep going until stopped).
  CaptureRun(uint64_t settle_frames, uint64_t keep_frames) : settle_(settle_frames), keep_(keep_frames) {}
  ~CaptureRun() {
    stop.store(true);
    if (thread_.joinable()) thread_.join();
  }

  void start(WasapiLoopbackConfig config) {
    config.logger = [this, to_log = log.logger()](const std::string& line) {
      if (!refuse_line.empty() && line.rfind(refuse_line, 0) == 0) throw std::runtime_error("the log refused a line");
      to_log(line);
    };
    config_ = std::move(config);
    thread_ = std::thread([this] {
      const CaptureBlockCallback on_block = [this](const std::vector<int16_t>& samples, uint32_t rate,
                                                   uint16_t channels, const WasapiLoopbackBlockInfo& info) {
        return take(samples, rate, channels, info);
      };
      result = stream_wasapi_loopback_to_callback_stamped(config_, stop, on_block);
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }

  // Waits until `blocks` blocks with sound arrived (or the capture ended).
  bool wait_for_sound_blocks(uint64_t blocks, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done_ || sound_blocks_ >= blocks; }) && !done_;
  }
  bool wait_done(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done_; });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::vector<int16_t> kept() {
    std::lock_guard<std::mutex> lock(mu_);
    return kept_;
  }
  uint64_t blocks_seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return blocks_;
  }

  test::LineCollector log;
  std::atomic<bool> stop{false};
  // Called with the 1-based count of each block before the block is taken;
  // it may throw, as a callback that fails while it copies or forwards.
  std::function<void(uint64_t block)> fault;
  // The logger throws on a line that starts with this (empty: none).
  std::string refuse_line;
  WasapiLoopbackResult result;
  bool bad_shape = false;  // a block that was not 44100 Hz stereo
  WasapiLoopbackBlockInfo first_info;

 private:
  bool take(const std::vector<int16_t>& samples, uint32_t rate, uint16_t channels,
            const WasapiLoopbackBlockInfo& info) {
    std::lock_guard<std::mutex> lock(mu_);
    if (blocks_ == 0) first_info = info;
    ++blocks_;
    if (fault) fault(blocks_);
    if (rate != 44100 || channels != 2 || samples.size() != 2u * info.output_frames) bad_shape = true;
    bool sound = false;
    for (int16_t s : samples) sound = sound || s != 0;
    if (sound || sound_blocks_ > 0) ++sound_blocks_;
    cv_.notify_all();
    if (sound_blocks_ == 0) return true;
    const uint64_t frames = samples.size() / 2;
    if (skipped_ < settle_) {
      skipped_ += frames;
      return true;
    }
    if (keep_ == 0) return true;
    kept_.insert(kept_.end(), samples.begin(), samples.end());
    return kept_.size() / 2 < keep_;
  }

  uint64_t settle_;
  uint64_t keep_;
  WasapiLoopbackConfig config_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  uint64_t blocks_ = 0;
  uint64_t sound_blocks_ = 0;
  uint64_t skipped_ = 0;
  std::vector<int16_t> kept_;
};

WasapiLoopbackConfig session_like_config(const std::string& endpoint_id) {
  WasapiLoopbackConfig c;
  c.endpoint_id = endpoint_id;
  c.output_sample_rate = 44100;
  c.graph_sample_rate = 44100;
  c.packet_frames = 352;
  c.gain = 1.0f;
  c.allow_reconnect = true;
  c.link_wait_ms = 15000;
  return c;
}

class PipeWireDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(test::sink_a().empty())
        << "run through tests/sources/with_pipewire.sh, which starts the private PipeWire daemon";
    dir_ = test::env_or_empty("QOV_TEST_PIPEWIRE_DIR");
    std::string reason;
    ASSERT_TRUE(env_unset("QOV_PIPEWIRE_CAPTURE_MODE", reason)) << reason;
    // pactl and wpctl take far longer on a loaded test machine than on a
    // desktop; these tests are about what the answers do, not their timing.
    set_external_query_timeouts({5000, 5000});
  }

  // 1 kHz into sink A and 440 Hz into sink B, both at 4/8 of full scale.
  void play_two_tones() {
    tone_1k_ = test::make_tone_file(dir_, 1000, 4.0, 60);
    tone_440_ = test::make_tone_file(dir_, 440, 4.0, 60);
    ASSERT_FALSE(tone_1k_.empty());
    ASSERT_FALSE(tone_440_.empty());
    ASSERT_TRUE(player_a_.start(test::sink_a(), tone_1k_));
    ASSERT_TRUE(player_b_.start(test::sink_b(), tone_440_));
  }

  // A capture started now hears sound in sink A within 20 s and ends
  // without an error; a failure carries its log.
  ::testing::AssertionResult sink_a_heard_by_a_new_capture() {
    CaptureRun run(0, 0);
    run.start(session_like_config(test::sink_a()));
    const bool sound = run.wait_for_sound_blocks(10, 20s);
    run.stop.store(true);
    run.join();
    if (!sound) return ::testing::AssertionFailure() << "no sound in sink A\n" << run.log.all();
    if (!run.result.error.empty())
      return ::testing::AssertionFailure() << "error=\"" << run.result.error << "\"\n" << run.log.all();
    return ::testing::AssertionSuccess();
  }

  // The file's own level: the RMS of its left channel, from its samples.
  double file_level_db() {
    const auto samples = test::read_wav_s16(tone_1k_);
    return test::rms_db_left(samples);
  }

  // The captured audio holds the 1 kHz tone far above 440 Hz, at the level
  // of the file.
  void expect_tone_of_sink_a(const std::vector<int16_t>& audio) {
    ASSERT_GE(audio.size() / 2, 44100u / 2) << "too little audio captured";
    const double ratio = test::tone_a_over_b(audio);
    EXPECT_GT(ratio, 1000.0) << "1 kHz over 440 Hz, median of the 100 ms windows";
    const double level = test::unbroken_level_db(audio);
    EXPECT_NEAR(level, file_level_db(), 1.0);
  }

  std::string dir_;
  std::string tone_1k_;
  std::string tone_440_;
  test::Player player_a_;
  test::Player player_b_;
};

TEST_F(PipeWireDaemon, NativeCaptureOfSinkAHoldsItsToneAtTheFileLevel) {
  play_two_tones();
  CaptureRun run(11025, 44100);
  run.start(session_like_config(test::sink_a()));
  ASSERT_TRUE(run.wait_done(30s)) << run.log.all();
  run.join();
  EXPECT_EQ(run.result.error, "") << run.log.all();
  EXPECT_FALSE(run.bad_shape);
  expect_tone_of_sink_a(run.kept());
  // The refused block ended the capture without an error, after the blocks it took.
  EXPECT_TRUE(run.stop.load());
  EXPECT_EQ(run.result.blocks + 1, run.blocks_seen());
  EXPECT_EQ(run.result.samples, 2 * run.result.frames);
  EXPECT_EQ(run.result.endpoint_label, test::sink_a());
  EXPECT_EQ(run.first_info.source_generation, 1u);
  EXPECT_TRUE(run.first_info.source_epoch_first_block);
  EXPECT_TRUE(run.first_info.source_qpc_valid);
  EXPECT_EQ(run.first_info.graph_sample_rate, 44100u);
  const std::string begin = run.log.find("PIPEWIRE_CAPTURE_BEGIN:");
  EXPECT_NE(begin.find("mode=native_sink_monitor sink_target=\"" + test::sink_a() + "\""), std::string::npos) << begin;
  EXPECT_NE(begin.find("stream_capture_sink=true managed_loopback_pid=-1"), std::string::npos) << begin;
  EXPECT_NE(run.log.find("PIPEWIRE_GRAPH_CALLBACK_REJECTED:"), "");
  EXPECT_NE(run.log.find("PIPEWIRE_CAPTURE_END: callbacks=" + std::to_string(run.result.blocks)), "");
  // The diagnostics record carries the last delivered block.
  const PipeWireDiagnosticSnapshot snap = pipewire_diagnostic_snapshot();
  EXPECT_TRUE(snap.consistent);
  EXPECT_EQ(snap.endpoint_id, test::sink_a());
  EXPECT_GE(snap.resampled_frames_total, run.result.frames);
}

TEST_F(PipeWireDaemon, ManagedLoopbackCaptureOfSinkAHoldsItsTone) {
  std::string reason;
  ASSERT_TRUE(env_set("QOV_PIPEWIRE_CAPTURE_MODE", "loopback", reason)) << reason;
  play_two_tones();
  CaptureRun run(11025, 44100);
  run.start(session_like_config(test::sink_a()));
  ASSERT_TRUE(run.wait_done(40s)) << run.log.all();
  run.join();
  EXPECT_EQ(run.result.error, "") << run.log.all();
  EXPECT_FALSE(run.bad_shape);
  expect_tone_of_sink_a(run.kept());
  EXPECT_NE(run.log.find("PIPEWIRE_MANAGED_LOOPBACK_READY: source=\"qoVASK_loopback_"), "") << run.log.all();
  const std::string begin = run.log.find("PIPEWIRE_CAPTURE_BEGIN:");
  EXPECT_NE(begin.find("mode=managed_pw_loopback_source"), std::string::npos) << begin;
  EXPECT_NE(begin.find("stream_capture_sink=false"), std::string::npos) << begin;
  EXPECT_NE(run.log.find("PIPEWIRE_MANAGED_LOOPBACK_STOPPED:"), "");
  // The child does not outlive its capture.
  const std::string start = run.log.find("PIPEWIRE_MANAGED_LOOPBACK_START: pid=");
  const long pid = std::atol(start.c_str() + start.find("pid=") + 4);
  ASSERT_GT(pid, 0) << start;
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "pw-loopback still runs";
}

TEST_F(PipeWireDaemon, ManagedLoopbackKeepsASinkNameWithBlanksAndQuotesWhole) {
  // A third sink whose node name holds blanks and double quotes.
  const std::string odd = "qov sink \"c\"";
  const CapturedOutput made = run_and_capture(
      {"pw-cli", "create-node", "adapter",
       "{ factory.name=support.null-audio-sink node.name=\"qov sink \\\"c\\\"\" media.class=Audio/Sink "
       "object.linger=true audio.position=[ FL FR ] }"},
      10s);
  ASSERT_TRUE(made.started && !made.timed_out);
  bool listed = false;
  for (int i = 0; i < 100 && !listed; ++i) {
    listed = run_and_capture({"pactl", "list", "short", "sinks"}, 5s).output.find(odd) != std::string::npos;
    if (!listed) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listed);
  std::string reason;
  ASSERT_TRUE(env_set("QOV_PIPEWIRE_CAPTURE_MODE", "loopback", reason)) << reason;
  tone_1k_ = test::make_tone_file(dir_, 1000, 4.0, 60);
  ASSERT_TRUE(player_a_.start(odd, tone_1k_));
  CaptureRun run(11025, 44100);
  run.start(session_like_config(odd));
  ASSERT_TRUE(run.wait_done(40s)) << run.log.all();
  run.join();
  EXPECT_EQ(run.result.error, "") << run.log.all();
  EXPECT_NE(run.log.find("PIPEWIRE_MANAGED_LOOPBACK_READY:"), "") << run.log.all();
  expect_tone_of_sink_a(run.kept());
}

TEST_F(PipeWireDaemon, MissingTargetFallsBackToTheDefaultSink) {
  play_two_tones();
  CaptureRun run(11025, 44100);
  run.start(session_like_config("qov_no_such_sink"));
  ASSERT_TRUE(run.wait_done(30s)) << run.log.all();
  run.join();
  EXPECT_EQ(run.result.error, "") << run.log.all();
  // The session manager linked the stream to the default sink (A).
  expect_tone_of_sink_a(run.kept());
  const std::string begin = run.log.find("PIPEWIRE_CAPTURE_BEGIN:");
  EXPECT_NE(begin.find("sink_target=\"qov_no_such_sink\" capture_target=\"qov_no_such_sink\""), std::string::npos)
      << begin;
}

TEST_F(PipeWireDaemon, DefaultFollowEndsWhenTheDefaultSinkChanges) {
  play_two_tones();
  // A machine too loaded for pactl to answer within its time-out starts the
  // capture on the default-sink alias, and the watcher's first real answer
  // then ends it as a change (as it must); try again in that case.
  std::unique_ptr<CaptureRun> attempt;
  for (int i = 0; i < 4; ++i) {
    attempt = std::make_unique<CaptureRun>(0, 0);
    attempt->start(session_like_config(""));
    const bool sound = attempt->wait_for_sound_blocks(10, 20s);
    const std::string begin = attempt->log.find("PIPEWIRE_CAPTURE_BEGIN:");
    if (begin.find("sink_target=\"@DEFAULT_AUDIO_SINK@\"") == std::string::npos) {
      ASSERT_TRUE(sound) << attempt->log.all();
      break;
    }
    attempt.reset();
  }
  ASSERT_TRUE(attempt) << "the default sink never resolved in time";
  CaptureRun& run = *attempt;
  const CapturedOutput set = run_and_capture({"pactl", "set-default-sink", test::sink_b()}, 5s);
  ASSERT_TRUE(set.started && !set.timed_out && WIFEXITED(set.wait_status) && WEXITSTATUS(set.wait_status) == 0);
  // The watcher asks every 2 s, and each of its pactl and wpctl queries may
  // take up to its 5 s time-out on a loaded machine: the limit only guards
  // against a capture that never ends. How soon it ends is not this test's
  // matter, only that the change ends it and how.
  ASSERT_TRUE(run.wait_done(90s)) << "capture did not end after the default sink changed\n" << run.log.all();
  run.join();
  EXPECT_EQ(run.result.error, "ALPHA13 default PipeWire sink changed");
  EXPECT_NE(run.log.find("qoVASKgtk ALPHA13_DEFAULT_SINK_CHANGED: from=\"" + test::sink_a() + "\" to=\"" +
                         test::sink_b() + "\" action=rebuild_capture_epoch rtp_epoch_preserved=1"),
            "")
      << run.log.all();
  const std::string end = run.log.find("PIPEWIRE_CAPTURE_END:");
  EXPECT_NE(end.find("alpha13_default_rebinds=1"), std::string::npos) << end;
  EXPECT_NE(end.find("error=\"ALPHA13 default PipeWire sink changed\""), std::string::npos) << end;
  EXPECT_EQ(run.result.endpoint_label, "Default PipeWire output");
}

TEST_F(PipeWireDaemon, AWatcherThatCannotStartEndsTheCaptureWithAnError) {
  play_two_tones();
  std::atomic<int> attempts{0};
  // The system refuses the thread, as std::thread does when it cannot make one.
  set_capture_watcher_starter_for_test([&attempts](std::function<void()>) -> std::thread {
    ++attempts;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread create");
  });
  CaptureRun follow(0, 0);
  follow.start(session_like_config(""));
  const bool done = follow.wait_done(30s);
  set_capture_watcher_starter_for_test({});
  ASSERT_TRUE(done) << follow.log.all();
  follow.join();
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_EQ(follow.result.error.rfind("default sink watcher thread could not start: thread create", 0), 0u)
      << follow.result.error;
  EXPECT_EQ(follow.result.blocks, 0u) << "no audio is delivered without the watcher";
  EXPECT_EQ(follow.log.find("PIPEWIRE_CAPTURE_END:"), "") << "the capture ends before its consumer loop";

  // A capture of a named sink starts no watcher, so the starter is never asked.
  set_capture_watcher_starter_for_test([&attempts](std::function<void()>) -> std::thread {
    ++attempts;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread create");
  });
  CaptureRun named(0, 0);
  named.start(session_like_config(test::sink_a()));
  const bool sound = named.wait_for_sound_blocks(10, 20s);
  named.stop.store(true);
  named.join();
  set_capture_watcher_starter_for_test({});
  EXPECT_TRUE(sound) << named.log.all();
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_EQ(named.result.error, "") << named.log.all();
}

// What the block callback or the consumer's own work throws ends the
// capture with an error result: the default-sink watcher is joined, the
// stream torn down, and nothing unwinds into the caller. The failed captures
// leave the sink as it was: an independent recorder still hears its player,
// and a capture after them works as before.
TEST_F(PipeWireDaemon, AnExceptionInTheCaptureEndsItWithAnError) {
  play_two_tones();
  // The player is linked and heard before the first row, so the rows' quick
  // joins and ends never race the player's own link to the sink.
  ASSERT_TRUE(sink_a_heard_by_a_new_capture()) << "sink A is silent before the rows\n" << test::graph_state_text();
  struct Row {
    const char* name;
    std::function<void(uint64_t)> fault;
    std::string refuse_line;  // the logger throws on a line starting with this
    const char* error;
    uint64_t failing_packet;
  };
  const std::vector<Row> rows = {
      {"the callback runs out of memory at block 20",
       [](uint64_t block) {
         if (block == 20) throw std::bad_alloc();
       },
       "", "capture block callback threw: std::bad_alloc", 20},
      {"the callback throws a non-standard exception at block 5",
       [](uint64_t block) {
         if (block == 5) throw 5;
       },
       "", "capture block callback threw a non-standard exception", 5},
      {"the consumer's own line cannot be logged", {}, "qoVASKgtk PIPEWIRE_GRAPH_CALLBACK_ACCEPTED:",
       "capture consumer failed: the log refused a line", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<int> watcher_starts{0};
    std::atomic<bool> watcher_ran{false};
    std::atomic<bool> watcher_ended{false};
    // The real watcher, on a thread that records that it ran and ended.
    set_capture_watcher_starter_for_test([&](std::function<void()> body) {
      ++watcher_starts;
      return std::thread([&watcher_ran, &watcher_ended, body] {
        watcher_ran = true;
        body();
        watcher_ended = true;
      });
    });
    CaptureRun run(0, 0);
    run.fault = row.fault;
    run.refuse_line = row.refuse_line;
    run.start(session_like_config(""));  // following the default sink: the watcher runs
    const bool done = run.wait_done(60s);
    set_capture_watcher_starter_for_test({});
    ASSERT_TRUE(done) << run.log.all();
    run.join();
    EXPECT_EQ(run.result.error, row.error) << run.log.all();
    EXPECT_EQ(run.result.blocks, row.failing_packet - 1);
    EXPECT_EQ(run.blocks_seen(), row.failing_packet);
    EXPECT_FALSE(run.stop.load()) << "an error, not a refused block";
    EXPECT_EQ(watcher_starts.load(), 1);
    EXPECT_TRUE(watcher_ran.load());
    EXPECT_TRUE(watcher_ended.load()) << "the watcher is joined before the capture returns";
    EXPECT_NE(run.log.find("qoVASKgtk PIPEWIRE_CAPTURE_EXCEPTION: packet=" + std::to_string(row.failing_packet) +
                           " reason=\"" + row.error + "\" action=stop_capture_with_error"),
              "")
        << run.log.all();
    EXPECT_NE(run.log.find("error=\"" + std::string(row.error) + "\""), "") << "the capture's end line";
  }

  // A program other than ours still hears the player in the sink: three
  // failed captures in a second left the user's sound as it was.
  const std::vector<int16_t> heard = test::record_sink_monitor(dir_, test::sink_a(), 2s);
  EXPECT_GE(heard.size() / 2, 44100u) << "pw-record gave too little audio";
  EXPECT_GT(test::tone_a_over_b(heard), 1000.0) << test::graph_state_text();
  EXPECT_NEAR(test::unbroken_level_db(heard), file_level_db(), 1.0) << test::graph_state_text();

  EXPECT_TRUE(sink_a_heard_by_a_new_capture());
}

// Lines of the log sink (the sink walk logs there), kept while a case
// collects them.
std::mutex g_sink_lines_mu;
std::vector<std::string> g_sink_lines;  // guarded by g_sink_lines_mu
void keep_sink_lines(const std::string* lines, std::size_t count) {
  std::lock_guard<std::mutex> lock(g_sink_lines_mu);
  for (std::size_t i = 0; i < count; ++i) g_sink_lines.push_back(lines[i].substr(0, lines[i].find(" log_utc=")));
}

void throw_at_sink_b(const std::string& node_name) {
  if (node_name == test::sink_b()) throw std::bad_alloc();
}

// What PipeWire's loop thread runs of ours and throws (the capture stream's
// state and format callbacks, the sink walk's registry callback) never
// unwinds through PipeWire's C code: the capture ends with an error result,
// the walk with the sinks listed before, each with its line. The process
// lives, and a capture and a walk after them work as before.
TEST_F(PipeWireDaemon, AnExceptionInAPipeWireCallbackEndsItsWorkWithAnError) {
  play_two_tones();
  struct Row {
    const char* callback;
    std::string refuse_line;  // the capture's logger throws on a line starting with this
    std::string error;        // of the capture; empty: the row walks the sinks
    std::string line;
  };
  const std::string refused = " callback threw: the log refused a line";
  const std::vector<Row> rows = {
      {"state_changed", "qoVASKgtk PIPEWIRE_STREAM_STATE:", "PipeWire state_changed" + refused,
       "qoVASKgtk PIPEWIRE_CAPTURE_EXCEPTION: callback=state_changed reason=\"PipeWire state_changed" + refused +
           "\" action=stop_capture_with_error"},
      {"param_changed", "qoVASKgtk PIPEWIRE_FORMAT_NEGOTIATED:", "PipeWire param_changed" + refused,
       "qoVASKgtk PIPEWIRE_CAPTURE_EXCEPTION: callback=param_changed reason=\"PipeWire param_changed" + refused +
           "\" action=stop_capture_with_error"},
      {"registry global", "", "",
       "qoVASKgtk PIPEWIRE_SINK_ENUMERATION_EXCEPTION: what=\"std::bad_alloc\" "
       "action=end_walk_with_sinks_listed_so_far"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.callback);
    if (row.error.empty()) {
      // Every line reaches the console push while the walk runs, and no
      // later case inherits the switch, whatever fails in between.
      const test::ScopedEnv verbose("QOZYGTK_GUI_VERBOSE_LOG", "1");
      ASSERT_EQ(env_get("QOZYGTK_GUI_VERBOSE_LOG").value_or(""), "1");
      {
        std::lock_guard<std::mutex> lock(g_sink_lines_mu);
        g_sink_lines.clear();
      }
      set_log_console_push(&keep_sink_lines);
      set_sink_walk_hook_for_test(&throw_at_sink_b);
      const std::vector<WasapiRenderEndpoint> sinks = list_pipewire_render_sinks();
      set_sink_walk_hook_for_test(nullptr);
      set_log_console_push(nullptr);
      for (const WasapiRenderEndpoint& s : sinks) EXPECT_NE(s.id, test::sink_b()) << "listed past its exception";
      std::lock_guard<std::mutex> lock(g_sink_lines_mu);
      EXPECT_EQ(std::count(g_sink_lines.begin(), g_sink_lines.end(), row.line), 1) << row.line;
      continue;
    }
    CaptureRun run(0, 0);
    run.refuse_line = row.refuse_line;
    run.start(session_like_config(test::sink_a()));
    ASSERT_TRUE(run.wait_done(60s)) << run.log.all();
    run.join();
    EXPECT_EQ(run.result.error, row.error) << run.log.all();
    EXPECT_NE(run.log.find(row.line), "") << run.log.all();
    EXPECT_FALSE(run.stop.load()) << "an error, not a refused block";
  }

  EXPECT_TRUE(sink_a_heard_by_a_new_capture());
  std::vector<WasapiRenderEndpoint> sinks;
  for (int i = 0; i < 4 && sinks.size() != 2; ++i) sinks = list_pipewire_render_sinks();
  EXPECT_EQ(sinks.size(), 2u);
}

// The core's error callback runs on PipeWire's loop thread inside its C
// code: a connection the daemon reports lost reads as lost, with PipeWire's
// text, or with the fixed text when there is no memory to keep it; nothing
// unwinds from the callback, and a round trip then fails with that text.
// The error is handed to the core's listeners as its protocol does, from
// this thread with the loop locked (as the loop thread holds it).
TEST_F(PipeWireDaemon, ALostConnectionReadsAsLostAlsoWithoutMemoryForItsText) {
  // Longer than a string keeps without allocating.
  const std::string message = "the daemon went away while the test was watching";
  struct Row {
    const char* name;
    bool out_of_memory;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"its text can be kept", false, message},
      {"no memory for its text", true, kPipeWireLostWithoutText},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PipeWireConnection connection("qov-test-core-error");
    std::string reason;
    ASSERT_TRUE(connection.start_loop(reason)) << reason;
    ASSERT_TRUE(connection.connect(reason)) << reason;
    ASSERT_FALSE(connection.connection_lost());
    bool synced = true;
    {
      PipeWireLoopLock lock(connection);
      test::fail_allocations_on_this_thread(row.out_of_memory);
      pw_proxy_notify(reinterpret_cast<pw_proxy*>(connection.core()), struct pw_core_events, error, 0, PW_ID_CORE, 0,
                      -EPIPE, message.c_str());
      test::fail_allocations_on_this_thread(false);
      synced = connection.sync_and_wait_locked(5s, reason);
    }
    EXPECT_TRUE(connection.connection_lost());
    EXPECT_EQ(connection.connection_error(), row.error);
    EXPECT_FALSE(synced);
    EXPECT_EQ(reason, "PipeWire connection lost: " + row.error);
  }
}

TEST_F(PipeWireDaemon, DaemonKilledDuringCaptureEndsItWithAnError) {
  play_two_tones();
  CaptureRun run(0, 0);
  run.start(session_like_config(test::sink_a()));
  ASSERT_TRUE(run.wait_for_sound_blocks(10, 20s)) << run.log.all();
  const long pid = std::atol(test::env_or_empty("QOV_TEST_PIPEWIRE_PID").c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(run.wait_done(20s)) << "capture hangs after the daemon died\n" << run.log.all();
  run.join();
  EXPECT_FALSE(run.result.error.empty()) << run.log.all();
  EXPECT_GT(run.result.blocks, 0u);
  EXPECT_NE(run.log.find("PIPEWIRE_CAPTURE_END:"), "");
}

TEST_F(PipeWireDaemon, EnumerationListsTheSinksDefaultFirstAndNoSources) {
  // A managed loopback's Audio/Source node and the sinks' monitors exist too.
  std::string reason;
  ASSERT_TRUE(env_set("QOV_PIPEWIRE_CAPTURE_MODE", "loopback", reason)) << reason;
  play_two_tones();
  CaptureRun run(0, 0);
  run.start(session_like_config(test::sink_b()));
  ASSERT_TRUE(run.wait_for_sound_blocks(5, 30s)) << run.log.all();
  ASSERT_NE(run.log.find("PIPEWIRE_MANAGED_LOOPBACK_"), "");

  // A pactl slower than its time-out marks no default; ask again then.
  std::vector<WasapiRenderEndpoint> sinks;
  for (int i = 0; i < 4; ++i) {
    sinks = list_pipewire_render_sinks();
    if (!sinks.empty() && sinks[0].is_default) break;
  }
  run.stop.store(true);
  run.join();
  ASSERT_EQ(sinks.size(), 2u) << run.log.all();
  EXPECT_EQ(sinks[0].id, test::sink_a());
  EXPECT_TRUE(sinks[0].is_default);
  EXPECT_EQ(sinks[0].display_name, test::sink_a());  // node.description as created
  EXPECT_EQ(sinks[1].id, test::sink_b());
  EXPECT_FALSE(sinks[1].is_default);
  EXPECT_EQ(wasapi_render_device_count(), 2u);
  EXPECT_EQ(wasapi_render_device_by_ordinal(1), test::sink_b());
  EXPECT_EQ(wasapi_render_device_by_ordinal(2), "");
  EXPECT_EQ(wasapi_render_device_by_ordinal(-1), "");
}

}  // namespace
}  // namespace qov
