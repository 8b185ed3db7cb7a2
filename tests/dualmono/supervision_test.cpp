// Supervision of a running stereo pair with scripted fake workers (this test
// program run as its own worker): the meter tick's readings and exit
// collection, and the pair generation recovery with its cooldowns, budget and
// the Stop that wins over a pending relaunch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "diagnostics/level_meter.hpp"
#include "dualmono/meter_ipc.hpp"
#include "dualmono/pair_broker.hpp"
#include "dualmono/pair_launch.hpp"
#include "dualmono/pair_recovery.hpp"
#include "dualmono/supervisor_records.hpp"
#include "dualmono/supervisor_stop.hpp"
#include "dualmono/sync_barrier_supervisor.hpp"
#include "dualmono/worker_launch.hpp"
#include "sources/file_source_fixtures.hpp"
#include "ui/leg_meter_labels.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;

AirRxDevice device_at(const std::string& addr) {
  AirRxDevice d;
  d.name = "Den";
  d.addrs.push_back(addr);
  return d;
}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void write_whole(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

bool no_child_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

int pid_of(const std::string& role) {
  for (const auto& h : dualmono7_copy_worker_handles())
    if (h.role == role) return h.pid;
  return 0;
}

// A PipeWire pair of fake workers: the broker's capture is a silent wait (the
// fake workers never read their pipes), the barrier gives up quickly.
class PairSupervision : public ::testing::Test {
 protected:
  void SetUp() override {
    dualmono7_set_worker_executable_for_test("");
    dualmono7_set_stop_grace_for_test(1500ms);
    set_barrier_timings_for_test({300ms, 100ms, 100ms, 10ms, 1});
    set_pair_broker_capture_for_test([](const WasapiLoopbackConfig&, std::atomic<bool>& stop,
                                        const CaptureBlockCallback&) {
      while (!stop.load()) std::this_thread::sleep_for(5ms);
      return WasapiLoopbackResult{};
    });
    set_pair_recovery_cooldown_scale_for_test(1);
  }
  void TearDown() override {
    qozypro_dualmono7_supervisor_stop_workers_impl(true);
    EXPECT_TRUE(dualmono_pair_recovery_wait_idle(20000));
    qozypro_dualmono7_supervisor_stop_workers_impl(true);
    dualmoon_sync_barrier_threads_shutdown();
    dualmono7_set_worker_executable_for_test("");
    set_pair_broker_capture_for_test({});
    set_barrier_timings_for_test({});
    set_pair_recovery_cooldown_scale_for_test(1);
    EXPECT_TRUE(no_child_left());
  }

  static PairLaunchRequest pipewire_pair(uint32_t seconds = 0) {
    PairLaunchRequest r;
    r.left = device_at("127.0.0.2");  // fake workers never dial
    r.right = device_at("127.0.0.3");
    r.source = AudioSourceMode::PipeWireOutputMonitor;
    r.seconds = seconds;
    r.ui_left_leg_db = -21.0;
    r.ui_right_leg_db = -22.0;
    return r;
  }
};

TEST_F(PairSupervision, TransportFaultExitRelaunchesThePairAndTheMetersReachTheLegs) {
  test::LogCapture log;
  test::TempDir marks;
  test::ScopedEnv steps("QOV_TEST_FAKE_WORKER", "exit75_once,meter");
  test::ScopedEnv mark_dir("QOV_TEST_FAKE_MARK_DIR", marks.path().c_str());
  g_dualmono7_left_leg_meter_db.store(-110.0f);
  g_dualmono7_right_leg_meter_db.store(-110.0f);

  ASSERT_TRUE(dualmono7_supervisor_launch_pair(pipewire_pair()));
  const auto first = dualmono7_copy_worker_handles();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(g_alpha15_pair_generation.load(), 1u);
  EXPECT_EQ(log.count("ALPHA15_PAIR_GENERATION_ARMED: generation=1/4"), 1u);

  // Both first workers end with 75; the pair comes back as generation 2.
  ASSERT_TRUE(wait_until([&] { return log.count("ALPHA15_PAIR_GENERATION_READY:") > 0; }))
      << log.first("DUALMONO7_WORKER_EXIT_DETECTED");
  EXPECT_TRUE(dualmono_pair_recovery_wait_idle(20000));
  // The first exit seen (either leg may end first) gives the line and the request.
  const std::string exit_line = log.first("DUALMONO7_WORKER_EXIT_DETECTED:");
  const bool left_first = exit_line.find("role=left") != std::string::npos;
  const auto& ended = left_first ? first[0] : first[1];
  EXPECT_EQ(exit_line, "DUALMONO7_WORKER_EXIT_DETECTED: role=" + ended.role + " pid=" + std::to_string(ended.pid) +
                           " exit_code=75 term_signal=0 action=alpha15_pair_generation_recovery_if_armed");
  EXPECT_NE(log.first("ALPHA15_PAIR_GENERATION_RECOVERY_REQUEST:")
                .find("request=1 generation=1 cause=worker_transport_fault_exit75 role=" + ended.role + " "),
            std::string::npos);
  EXPECT_NE(log.first("ALPHA15_PAIR_GENERATION_RECOVERY_REQUEST:").find(" exit_code=75 term_signal=0 "),
            std::string::npos);
  EXPECT_NE(log.first("ALPHA17C_RECOVERY_PHASE: request=1 phase=old_generation_retired")
                .find(" fixed_cooldown_ms=0 first_relaunch_attempt=true "),
            std::string::npos);
  EXPECT_NE(log.first("ALPHA15_PAIR_GENERATION_START:")
                .find("request=1 generation=2/4 cause=worker_transport_fault_exit75"),
            std::string::npos);
  EXPECT_NE(log.first("ALPHA15_PAIR_GENERATION_START:").find(" left_gain_mdb=-21000 right_gain_mdb=-22000"),
            std::string::npos);
  EXPECT_EQ(log.count("ALPHA15_PAIR_GENERATION_READY: request=1 generation=2 result=PROCESS_LAUNCH_PASS"), 1u);
  // One thread for both exits: at most one request counted.
  EXPECT_EQ(g_alpha15_recovery_requests.load(), 1u);
  EXPECT_EQ(g_alpha15_recovery_successes.load(), 1u);
  EXPECT_EQ(g_alpha15_pair_generation.load(), 2u);
  EXPECT_TRUE(g_alpha15_recovery_armed.load());
  EXPECT_NE(log.first("ALPHA16_RECOVERY_GAIN_LATCH:").find("left_db=-21.000000 right_db=-22.000000"),
            std::string::npos);

  // Fresh processes, a fresh epoch and fresh pipes in a fresh folder.
  const auto second = dualmono7_copy_worker_handles();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second[0].pid, first[0].pid);
  EXPECT_NE(second[1].pid, first[1].pid);
  EXPECT_NE(second[0].sync_epoch, first[0].sync_epoch);
  EXPECT_NE(second[0].ipc_dir, first[0].ipc_dir);
  EXPECT_FALSE(std::filesystem::exists(first[0].ipc_dir));
  EXPECT_EQ(log.count("ALPHA09_PAIR_MEDIA_EPOCH_CREATED:"), 2u);

  // The second generation writes its meters: each leg's values, and the
  // window's meter with left on L, right on R and the larger block count.
  ASSERT_TRUE(wait_until([] {
    return g_dualmono7_left_leg_meter_db.load() == -20.5f && g_dualmono7_right_leg_meter_db.load() == -30.0f;
  }));
  EXPECT_EQ(g_dualmono7_left_leg_peak_db.load(), -6.25f);
  EXPECT_EQ(g_dualmono7_right_leg_peak_db.load(), -12.0f);
  EXPECT_EQ(g_dualmono7_left_leg_meter_blocks.load(), 11u);
  EXPECT_EQ(g_dualmono7_right_leg_meter_blocks.load(), 13u);
  ASSERT_TRUE(wait_until([] {
    return g_level_meter.blocks.load() == 13u && g_level_meter.rms_left_db.load() == -20.5f &&
           g_level_meter.rms_right_db.load() == -30.0f;
  }));
  EXPECT_EQ(g_level_meter.peak_left_db.load(), -6.25f);
  EXPECT_EQ(g_level_meter.peak_right_db.load(), -12.0f);
  EXPECT_TRUE(g_level_meter.valid.load());

  // The user's Stop: no further relaunch, nothing left behind.
  qozypro_dualmono7_supervisor_stop_workers_impl(true);
  EXPECT_FALSE(g_alpha15_recovery_armed.load());
  EXPECT_TRUE(dualmono7_copy_worker_handles().empty());
  EXPECT_FALSE(std::filesystem::exists(second[0].ipc_dir));
}

TEST_F(PairSupervision, RenderPoisonedWorkerRaisesAHealthRecovery) {
  test::LogCapture log;
  test::TempDir marks;
  test::ScopedEnv steps("QOV_TEST_FAKE_WORKER", "poison_once,meter");
  test::ScopedEnv mark_dir("QOV_TEST_FAKE_MARK_DIR", marks.path().c_str());
  ASSERT_TRUE(dualmono7_supervisor_launch_pair(pipewire_pair()));
  const auto first = dualmono7_copy_worker_handles();
  ASSERT_TRUE(wait_until([&] { return log.count("ALPHA15_PAIR_GENERATION_READY:") > 0; }))
      << log.first("ALPHA15_PAIR_GENERATION");
  EXPECT_TRUE(dualmono_pair_recovery_wait_idle(20000));
  // The first fresh record of each worker is its baseline; a later one with
  // the flag raises the cause (no worker ended).
  const std::string request = log.first("ALPHA15_PAIR_GENERATION_RECOVERY_REQUEST:");
  EXPECT_NE(request.find("request=1 generation=1 cause=worker_receiver_render_poisoned role="), std::string::npos)
      << request;
  EXPECT_NE(request.find(" exit_code=0 term_signal=0 "), std::string::npos) << request;
  EXPECT_EQ(log.count("DUALMONO7_WORKER_EXIT_DETECTED:"), 0u);
  EXPECT_EQ(g_alpha15_health_recoveries.load(), 1u);
  EXPECT_EQ(g_alpha15_pair_generation.load(), 2u);
  // The second generation is healthy: no further request.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.count("ALPHA15_PAIR_GENERATION_RECOVERY_REQUEST:"), 1u);
  EXPECT_EQ(g_alpha15_recovery_requests.load(), 1u);
  EXPECT_NE(dualmono7_copy_worker_handles()[0].pid, first[0].pid);
}

TEST_F(PairSupervision, KilledWorkerIsSeenWithItsSignalAndFailedRelaunchesBackOffUntilTheBudgetEnds) {
  test::LogCapture log;
  test::ScopedEnv steps("QOV_TEST_FAKE_WORKER", "meter");
  ASSERT_TRUE(dualmono7_supervisor_launch_pair(pipewire_pair()));
  const int left = pid_of("left");
  ASSERT_GT(left, 0);
  // Every relaunch fails from now on: the worker program cannot be started.
  dualmono7_set_worker_executable_for_test("/nonexistent/qovask");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(left, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return log.count("ALPHA15_PAIR_RECOVERY_BUDGET_EXHAUSTED:") > 0; }));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(dualmono_pair_recovery_wait_idle(20000));

  EXPECT_EQ(log.first("DUALMONO7_WORKER_EXIT_DETECTED: role=left"),
            "DUALMONO7_WORKER_EXIT_DETECTED: role=left pid=" + std::to_string(left) +
                " exit_code=-1 term_signal=9 action=alpha15_pair_generation_recovery_if_armed");
  EXPECT_NE(log.first("ALPHA15_PAIR_GENERATION_RECOVERY_REQUEST:")
                .find("request=1 generation=1 cause=unexpected_worker_exit role=left exit_code=-1 term_signal=9 "),
            std::string::npos);
  // Three attempts (generations 2, 3, 4) after 0, 250 and 750 ms.
  const auto phases = log.with("phase=old_generation_retired");
  ASSERT_EQ(phases.size(), 3u);
  EXPECT_NE(phases[0].find(" fixed_cooldown_ms=0 first_relaunch_attempt=true "), std::string::npos);
  EXPECT_NE(phases[1].find(" fixed_cooldown_ms=250 first_relaunch_attempt=false "), std::string::npos);
  EXPECT_NE(phases[2].find(" fixed_cooldown_ms=750 first_relaunch_attempt=false "), std::string::npos);
  EXPECT_EQ(log.count("ALPHA15_PAIR_GENERATION_LAUNCH_FAILED: request=1 generation=2 "), 1u);
  EXPECT_EQ(log.count("ALPHA15_PAIR_GENERATION_LAUNCH_FAILED: request=1 generation=3 "), 1u);
  EXPECT_EQ(log.count("ALPHA15_PAIR_GENERATION_LAUNCH_FAILED: request=1 generation=4 "), 1u);
  EXPECT_EQ(log.first("ALPHA15_PAIR_RECOVERY_BUDGET_EXHAUSTED:"),
            "ALPHA15_PAIR_RECOVERY_BUDGET_EXHAUSTED: request=1 generation=4 max_generations=4 "
            "cause=unexpected_worker_exit role=left");
  EXPECT_GE(took, 1000ms);  // both cooldowns were waited out
  EXPECT_EQ(g_alpha15_recovery_failures.load(), 3u);
  EXPECT_EQ(g_alpha15_recovery_successes.load(), 0u);
  EXPECT_FALSE(g_alpha15_recovery_armed.load());
  EXPECT_TRUE(dualmono7_copy_worker_handles().empty());
  // Disarmed: a later request starts nothing and writes nothing.
  const std::size_t lines_before = log.all().size();
  qoalpha15_request_pair_generation_recovery("unexpected_worker_exit", "right", 0, 0);
  EXPECT_FALSE(g_alpha15_recovery_inflight.load());
  EXPECT_EQ(log.all().size(), lines_before);
  EXPECT_EQ(g_alpha15_recovery_requests.load(), 1u);
}

TEST_F(PairSupervision, StopDuringTheCooldownWinsAndNoPairIsStartedAfterIt) {
  test::LogCapture log;
  test::ScopedEnv steps("QOV_TEST_FAKE_WORKER", "meter");
  set_pair_recovery_cooldown_scale_for_test(80);  // the 250 ms cooldown lasts 20 s unless a Stop ends it
  ASSERT_TRUE(dualmono7_supervisor_launch_pair(pipewire_pair()));
  const int right = pid_of("right");
  dualmono7_set_worker_executable_for_test("/nonexistent/qovask");
  ASSERT_EQ(::kill(right, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return log.count("fixed_cooldown_ms=250") > 0; }));
  // The relaunch may start working again now; the Stop must still win.
  dualmono7_set_worker_executable_for_test("");
  const auto t0 = std::chrono::steady_clock::now();
  qozypro_dualmono7_supervisor_stop_workers_impl(true);
  EXPECT_TRUE(dualmono_pair_recovery_wait_idle(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // the cooldown was cut short
  EXPECT_EQ(log.count("ALPHA15_PAIR_GENERATION_START: request=1 generation=3/4"), 0u);
  EXPECT_EQ(log.count("ALPHA15_PAIR_GENERATION_RECOVERY_CANCELLED"), 0u);  // silent after a cooldown
  EXPECT_EQ(g_alpha15_pair_generation.load(), 2u);
  EXPECT_FALSE(g_alpha15_recovery_armed.load());
  EXPECT_TRUE(dualmono7_copy_worker_handles().empty());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(dualmono7_copy_worker_handles().empty());
  EXPECT_TRUE(no_child_left());
}

TEST_F(PairSupervision, TimedPairIsNeverRelaunchedAndARequestBeforeAnAttemptIsCancelledByAStop) {
  test::LogCapture log;
  test::ScopedEnv steps("QOV_TEST_FAKE_WORKER", "meter");
  ASSERT_TRUE(dualmono7_supervisor_launch_pair(pipewire_pair(30)));
  EXPECT_FALSE(g_alpha15_recovery_armed.load());
  EXPECT_EQ(log.count("ALPHA15_PAIR_GENERATION_ARMED"), 0u);
  const int left = pid_of("left");
  ASSERT_EQ(::kill(left, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return log.count("DUALMONO7_WORKER_EXIT_DETECTED: role=left") > 0; }));
  std::this_thread::sleep_for(120ms);  // three more ticks
  EXPECT_EQ(log.count("DUALMONO7_WORKER_EXIT_DETECTED:"), 1u);  // collected once
  EXPECT_EQ(log.count("ALPHA15_PAIR_GENERATION_RECOVERY_REQUEST"), 0u);
  EXPECT_EQ(g_alpha15_recovery_requests.load(), 0u);
  qozypro_dualmono7_supervisor_stop_workers_impl(true);

  // A request whose epoch a Stop raised before its first attempt: the
  // cancelled line, and no stop or launch by the recovery.
  // The pair-operation lock is held meanwhile, as a Stop holds it while it
  // retires a pair: without it the recovery thread could get through its
  // locked epoch check and on to a launch before this thread had moved the
  // epoch at all.
  g_alpha15_recovery_armed.store(true);
  g_alpha15_pair_generation.store(1);
  {
    std::lock_guard op(g_dualmono7_pair_op_mu);
    qoalpha15_request_pair_generation_recovery("worker_health_ipc_stale", "right", 0, 0);
    g_alpha15_control_epoch.fetch_add(1);
  }
  EXPECT_TRUE(dualmono_pair_recovery_wait_idle(5000));
  g_alpha15_recovery_armed.store(false);
  const bool cancelled = log.count("ALPHA15_PAIR_GENERATION_RECOVERY_CANCELLED: request=1 "
                                   "reason=user_stop_or_new_manual_generation") == 1;
  const bool silent_after_stop = log.count("ALPHA15_PAIR_GENERATION_STOP: request=1") == 1;
  // The thread may have passed its first check before the epoch moved; then
  // it retires nothing of the newer epoch and ends without a line.
  EXPECT_TRUE(cancelled || silent_after_stop);
  EXPECT_EQ(log.count("ALPHA15_PAIR_GENERATION_START: request=1"), 0u);
  EXPECT_EQ(g_alpha15_pair_generation.load(), 1u);
}

TEST(MeterTick, ReadsEachLegKeepsLastValuesAndShowsOnlyThisTicksReadings) {
  test::TempDir dir;
  const std::string lm = dir.file("left_meter.txt"), rm = dir.file("right_meter.txt");
  {
    std::lock_guard lock(g_dualmono7_supervisor_mu);
    g_dualmono7_worker_handles.clear();
    QoZyproDualmono7WorkerHandle l, r;
    l.role = "left";
    l.meter_file = lm;
    r.role = "right";
    r.meter_file = rm;
    g_dualmono7_worker_handles = {l, r};
  }
  g_alpha15_recovery_armed.store(false);
  g_level_meter.reset();
  g_dualmono7_right_leg_meter_db.store(-55.0f);
  const uint64_t polls = g_dualmoon_supervisor_meter_ipc_polls.load();

  // Nothing readable: the window's meter stays as it was; the tick still counts.
  dualmoon_supervisor_meter_tick();
  EXPECT_FALSE(g_level_meter.valid.load());
  EXPECT_EQ(g_dualmoon_supervisor_meter_ipc_polls.load(), polls + 1);

  // Only the left file: L shows it, R the floor, blocks the left count; the
  // right leg keeps its older value.
  write_whole(lm, "role=left active=1 rms_db=-12.25 peak_db=-3.50 blocks=42 frames=9 unix_ms=5\n");
  write_whole(rm, "role=right rms_db=abc peak_db=-1.00 blocks=3\n");
  dualmoon_supervisor_meter_tick();
  EXPECT_TRUE(g_level_meter.valid.load());
  EXPECT_EQ(g_level_meter.rms_left_db.load(), -12.25f);
  EXPECT_EQ(g_level_meter.peak_left_db.load(), -3.5f);
  EXPECT_EQ(g_level_meter.rms_right_db.load(), -110.0f);
  EXPECT_EQ(g_level_meter.peak_right_db.load(), -110.0f);
  EXPECT_EQ(g_level_meter.blocks.load(), 42u);
  EXPECT_EQ(g_level_meter.frames.load(), 0u);  // not the meter loop's to set
  EXPECT_EQ(g_dualmono7_left_leg_meter_db.load(), -12.25f);
  EXPECT_EQ(g_dualmono7_left_leg_meter_blocks.load(), 42u);
  EXPECT_EQ(g_dualmono7_right_leg_meter_db.load(), -55.0f);

  // Only the right file now: L at the floor this tick, the left leg keeps 42.
  write_whole(lm, "");
  write_whole(rm, "role=right x rms_db=-40.00 peak_db=-20.00 odd=1 blocks=7\n");
  dualmoon_supervisor_meter_tick();
  EXPECT_EQ(g_level_meter.rms_left_db.load(), -110.0f);
  EXPECT_EQ(g_level_meter.rms_right_db.load(), -40.0f);
  EXPECT_EQ(g_level_meter.blocks.load(), 7u);
  EXPECT_EQ(g_dualmono7_left_leg_meter_db.load(), -12.25f);
  EXPECT_EQ(g_dualmono7_right_leg_meter_db.load(), -40.0f);
  EXPECT_EQ(g_dualmono7_right_leg_peak_db.load(), -20.0f);

  std::lock_guard lock(g_dualmono7_supervisor_mu);
  g_dualmono7_worker_handles.clear();
}

TEST(MeterTick, WaitStatusGivesExitCodeOrSignal) {
  struct Case {
    int status;
    int exit_code;
    int term_signal;
  } cases[] = {
      {0x0000, 0, 0},      // exit 0
      {0x4b00, 75, 0},     // exit 75
      {0x0200, 2, 0},      // exit 2
      {0x0009, -1, 9},     // SIGKILL
      {0x008f, -1, 15},    // SIGTERM with a core flag
      {0x137f, -1, 0},     // stopped, not ended
  };
  for (const Case& c : cases) {
    const WorkerExit e = dualmono7_decode_wait_status(c.status);
    EXPECT_EQ(e.exit_code, c.exit_code) << c.status;
    EXPECT_EQ(e.term_signal, c.term_signal) << c.status;
  }
}

}  // namespace
}  // namespace qov
