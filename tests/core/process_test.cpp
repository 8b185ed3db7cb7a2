/*
 * Tests process-wide behavior. The fatal handlers must end the process with 128 plus the signal
 * number and print nothing, and a write to a closed pipe must fail with EPIPE instead of ending
 * the process. Further tests cover how the worker marker in argv is recognised, the defaults of
 * the shared state and PlaybackControl, and how the built executable chooses between worker and
 * window. Crash and exit cases run in a child process so the test runner survives them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <thread>

#include "core/fatal_handlers.hpp"
#include "state/shared_state.hpp"
#include "dualmono/worker_entry.hpp"
#include "support/child_process.hpp"

namespace qov {
namespace {

// 128 plus SIGSEGV 11 is 139, plus SIGFPE 8 is 136 and plus SIGILL 4 is 132; abort, terminate and
// an exception that escapes a thread all end with SIGABRT 6, giving 134.
TEST(FatalHandlers, ExitStatusIs128PlusSignal) {
  struct Case {
    const char* what;
    void (*trigger)();
    int status;
  } cases[] = {
      {"SIGSEGV", [] { std::raise(SIGSEGV); }, 139},
      {"SIGFPE", [] { std::raise(SIGFPE); }, 136},
      {"SIGILL", [] { std::raise(SIGILL); }, 132},
      {"abort", [] { std::abort(); }, 134},
      {"terminate", [] { std::terminate(); }, 134},
      {"uncaught exception on a thread", [] {
         // An exception that leaves a thread's function calls std::terminate, so this row ends
         // like the terminate row.
         std::thread t([] { throw 1; });
         t.join();
       }, 134},
  };
  for (const auto& c : cases) {
    const auto r = test::run_in_child([&] {
      install_fatal_handlers();
      c.trigger();
    });
    EXPECT_TRUE(r.exited) << c.what;
    EXPECT_EQ(r.exit_status, c.status) << c.what;
    // The handlers must write nothing to the captured output.
    EXPECT_TRUE(r.output.empty()) << c.what << ": " << r.output;
  }
}

TEST(FatalHandlers, RealInvalidAccessEndsWith139) {
  const auto r = test::run_in_child([] {
    install_fatal_handlers();
    volatile int* p = nullptr;
    std::raise(SIGSEGV);  // the sanitizers intercept a real null store before the kernel would
    *p = 1;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 139);
}

TEST(FatalHandlers, WriteToClosedPipeIsAnErrorNotADeath) {
  const auto r = test::run_in_child([] {
    install_fatal_handlers();
    int fds[2];
    // Exit code 3 marks a failed pipe and 4 an unexpected write result, so only status 0 shows
    // that write returned -1 with EPIPE.
    if (::pipe(fds) != 0) std::_Exit(3);
    ::close(fds[0]);
    const char byte = 'x';
    // With no reader left, default handling of SIGPIPE would end the process here; after
    // install_fatal_handlers the write must fail with EPIPE instead.
    const ssize_t n = ::write(fds[1], &byte, 1);
    std::_Exit(n < 0 && errno == EPIPE ? 0 : 4);
  });
  EXPECT_TRUE(r.exited) << "SIGPIPE must not end the process";
  EXPECT_EQ(r.exit_status, 0);
}

// The marker counts only after argv[0], either as the exact flag or followed by '=' and any value,
// even an empty one; a longer flag, a single dash, or the marker in argv[0] does not count.
TEST(WorkerInvocation, MarkerTable) {
  struct Case {
    std::vector<std::string> args;
    bool worker;
  } cases[] = {
      {{}, false},
      {{"qovask"}, false},
      {{"qovask", "--qozypro-dualmono7-worker"}, true},
      {{"qovask", "--role", "left", "--qozypro-dualmono7-worker"}, true},
      {{"qovask", "--qozypro-dualmono7-worker=1"}, true},
      {{"qovask", "--qozypro-dualmono7-worker="}, true},
      {{"qovask", "--qozypro-dualmono7-workerX"}, false},
      {{"qovask", "-qozypro-dualmono7-worker"}, false},
      {{"--qozypro-dualmono7-worker"}, false},
      {{"--qozypro-dualmono7-worker", "x"}, false},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(qozypro_dualmono7_is_worker_invocation(static_cast<int>(c.args.size()), argv.data()), c.worker)
        << ::testing::PrintToString(c.args);
  }
  // A null argv is rejected even with a positive count.
  EXPECT_FALSE(qozypro_dualmono7_is_worker_invocation(3, nullptr));
}

TEST(SharedState, StartsWithDefaults) {
  std::lock_guard lock(g_state.mu);
  EXPECT_EQ(g_state.source_mode, AudioSourceMode::PipeWireOutputMonitor);
  EXPECT_STREQ(as_label(g_state.source_mode), "PipeWire Output Monitor");
  EXPECT_EQ(g_state.buffer_profile, kProfileMusicStreaming2000);
  EXPECT_STREQ(latency_profile_spec(g_state.buffer_profile).label, "MusicStreaming_2000ms");
  EXPECT_EQ(g_state.playback.volume_micro(), 1000000u);
  EXPECT_EQ(g_state.playback.push_frames(), 1760u);
  EXPECT_EQ(g_state.playback.prebuffer_frames(), 88352u);
  EXPECT_EQ(g_state.playback.session_id(), 0u);
  EXPECT_FALSE(g_state.playback.should_stop());
  EXPECT_EQ(g_state.stream_type, 96u);
  EXPECT_EQ(g_state.rtp_payload_type, 0u);
  EXPECT_EQ(g_state.tone_channels, 2u);
  EXPECT_FALSE(g_state.device_selected || g_state.pair_selected || g_state.playback_active.load());
  EXPECT_EQ(g_state.console_log.max_chars, 120000u);
  EXPECT_TRUE(g_state.devices.empty());
  EXPECT_EQ(g_state.runtime.session_generation(), 0u);
}

// Gain 2.0 is capped at volume 1000000 and push 10 is raised to 64, gain 0 gives volume 3 rather
// than 0, and 0.5 gives 500000; the session id and the prebuffer pass through unchanged.
TEST(PlaybackControl, ClampsGainAndPush) {
  struct Case {
    float gain;
    uint32_t push;
    uint32_t volume, push_out;
  } cases[] = {
      {1.0f, 1760, 1000000, 1760}, {2.0f, 10, 1000000, 64}, {0.0f, 64, 3, 64}, {0.5f, 352, 500000, 352},
  };
  for (const auto& c : cases) {
    PlaybackControl p(4, c.gain, c.push, 123);
    EXPECT_EQ(p.volume_micro(), c.volume);
    EXPECT_EQ(p.push_frames(), c.push_out);
    EXPECT_EQ(p.prebuffer_frames(), 123u);
    EXPECT_EQ(p.session_id(), 4u);
  }
  // The out-of-range profile value 7 falls back to the kProfileMonitoring60 spec.
  EXPECT_EQ(latency_profile_spec(static_cast<AirRxBufferProfile>(7)).profile, kProfileMonitoring60);
}

TEST(Executable, ChoosesWorkerOrWindow) {
  // Worker mode is chosen by the marker; a worker without a target aborts with 2
  // before it touches anything.
  auto r = test::run_program({QOVASK_BINARY, "--qozypro-dualmono7-worker=1"},
                             {"DISPLAY=", "WAYLAND_DISPLAY=", "QOZYGTK_CONSOLE_LOG=1"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.output.find("DUALMONO7_WORKER_ABORT: reason=empty_target_ip"), std::string::npos) << r.output;

  // Anything else is the window, which needs a display.
  r = test::run_program({QOVASK_BINARY, "--qozypro-dualmono7-workerX"}, {"DISPLAY=", "WAYLAND_DISPLAY="});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.output.find("display"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace qov
