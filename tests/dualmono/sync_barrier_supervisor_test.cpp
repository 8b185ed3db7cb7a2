// The supervisor's READY/GO barrier: verdict tables from known inputs, and
// one run over hand-written status files with short stage limits.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/thread_start.hpp"
#include "dualmono/meter_ipc.hpp"
#include "dualmono/pair_recovery.hpp"
#include "dualmono/supervisor_records.hpp"
#include "dualmono/sync_barrier_supervisor.hpp"
#include "dualmono/worker_entry.hpp"
#include "sources/file_source_fixtures.hpp"
#include "support/failing_allocation.hpp"
#include "support/wait_until.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;

// Waits for the barrier threads to end by their own limits (bound against a hang).
void wait_barriers_done() {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (dualmoon_sync_barrier_threads_running() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(dualmoon_sync_barrier_threads_running(), 0);
}

TEST(SyncBarrierVerdicts, StartEgressAndDriftThresholds) {
  struct {
    double ms;
    const char* start;
    const char* egress;
  } t[] = {{0.0, "ok", "ok"},        {9.99, "ok", "ok"},        {10.0, "warning", "watch"}, {12.0, "warning", "watch"},
           {20.0, "fail", "warning"}, {25.0, "fail", "warning"}, {30.0, "fail", "fail"}};
  for (const auto& c : t) {
    EXPECT_STREQ(dualmoon_start_offset_verdict(c.ms), c.start) << c.ms;
    EXPECT_STREQ(dualmoon_sync_ms_verdict(c.ms), c.egress) << c.ms;
  }
  EXPECT_DOUBLE_EQ(dualmoon_qpc_delta_ms(5000000, 1500000), 3.5);
  EXPECT_DOUBLE_EQ(dualmoon_qpc_delta_ms(1500000, 5000000), 3.5);

  DriftSample s = dualmoon_drift_sample(true, 1441, 1000);
  EXPECT_EQ(s.delta_frames, 441);
  EXPECT_DOUBLE_EQ(s.delta_ms, 10.0);
  EXPECT_STREQ(s.verdict, "watch");
  s = dualmoon_drift_sample(true, 1000, 1440);
  EXPECT_EQ(s.delta_frames, -440);
  EXPECT_NEAR(s.delta_ms, -9.977324, 1e-6);
  EXPECT_STREQ(s.verdict, "ok");
  EXPECT_STREQ(dualmoon_drift_sample(true, 1323, 0).verdict, "fail");
  EXPECT_STREQ(dualmoon_drift_sample(true, 882, 0).verdict, "warning");
  s = dualmoon_drift_sample(false, 5000, 0);
  EXPECT_EQ(s.delta_frames, 0);
  EXPECT_STREQ(s.verdict, "unknown");

  QoZyproDualmoonSyncBarrier1Status st;
  st.sync_epoch = "7_pipewire";
  st.phase = "ready";
  st.ready_qpc = 1;
  EXPECT_TRUE(dualmoon_barrier_leg_counts(BarrierStage::Ready, st, "7_pipewire"));
  EXPECT_FALSE(dualmoon_barrier_leg_counts(BarrierStage::Ready, st, "8_pipewire"));
  EXPECT_FALSE(dualmoon_barrier_leg_counts(BarrierStage::Started, st, "7_pipewire"));
  st.phase = "rtp_egress";
  st.start_call_qpc = 2;
  EXPECT_TRUE(dualmoon_barrier_leg_counts(BarrierStage::Started, st, "7_pipewire"));  // already streaming
  EXPECT_FALSE(dualmoon_barrier_leg_counts(BarrierStage::Egress, st, "7_pipewire"));  // no first packet yet
  EXPECT_STREQ(dualmoon_guard_policy(true), "C17_F17_40ms_recovery_alpha17c");
  EXPECT_STREQ(dualmoon_guard_policy(false), "conservative_500ms_cold_start");
}

TEST(SyncBarrierThread, BothReadyGivesTheGoAndAMissingLegTimesOut) {
  test::LogCapture log;
  test::TempDir dir;
  set_barrier_timings_for_test({300ms, 300ms, 300ms, 20ms, 3});
  const std::string l = dir.file("l"), r = dir.file("r"), go = dir.file("go");
  std::ofstream(l) << "role=left phase=ready sync_epoch=9_testtone ready_qpc=5000000\n";
  std::ofstream(r) << "role=right phase=ready sync_epoch=9_testtone ready_qpc=1500000\n";
  const uint64_t before = steady_clock_ns();
  qozypro_dualmoon_sync_barrier1_supervisor_start_thread("9_testtone", l, r, go, AudioSourceMode::TestTone, 9, 500,
                                                         false);
  wait_barriers_done();
  const std::string text = [&] {
    std::ifstream in(go);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_NE(text.find("sync_epoch=9_testtone target_qpc="), std::string::npos) << text;
  EXPECT_NE(text.find("reason=both_workers_ready"), std::string::npos) << text;
  const std::string line = log.first("DUALMOON_SYNC_GO_ISSUED:");
  EXPECT_NE(line.find("left_ready=true right_ready=true start_guard_ms=500 recovery_launch=false "
                      "f17_guard_parity=false left_ready_qpc=5000000 right_ready_qpc=1500000 ready_delta_ms=3.500000"),
            std::string::npos)
      << line;
  const auto at = line.find("target_qpc=");
  const uint64_t target = std::stoull(line.substr(at + 11));
  EXPECT_GE(target, before + 500000000ULL);
  EXPECT_EQ(log.count("DUALMOON_SYNC_OFFSET_ESTIMATE: sync_epoch=9_testtone source=testtone left_started=false"), 1u);
  EXPECT_EQ(log.count("verdict=unknown"), 2u + 3u);
  EXPECT_EQ(log.count("DUALMOON_SYNC_RTP_EGRESS1_DRIFT_SAMPLE:"), 3u);

  // Only the left leg ready: the barrier fails open after its limit.
  std::remove(r.c_str());
  std::remove(go.c_str());
  qozypro_dualmoon_sync_barrier1_supervisor_start_thread("9_testtone", l, r, go, AudioSourceMode::TestTone, 9, 40, true);
  wait_barriers_done();
  EXPECT_EQ(log.count("reason=ready_timeout_fail_open"), 0u);  // the line has no reason key; the file does
  std::ifstream in(go);
  const std::string text2((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text2.find("right_ready_qpc=0"), std::string::npos) << text2;
  EXPECT_NE(text2.find("reason=ready_timeout_fail_open"), std::string::npos) << text2;
  EXPECT_EQ(log.count("guard_policy=C17_F17_40ms_recovery_alpha17c"), 1u);
  EXPECT_EQ(log.count("f17_guard_parity=true"), 1u);
  EXPECT_EQ(log.count("phase=first_rtp_egress"), 1u);
  // A stop at exit ends a running barrier at once.
  set_barrier_timings_for_test({});
  qozypro_dualmoon_sync_barrier1_supervisor_start_thread("9_testtone", l, r, go, AudioSourceMode::TestTone, 9, 40, true);
  const auto t0 = std::chrono::steady_clock::now();
  dualmoon_sync_barrier_threads_shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(dualmoon_sync_barrier_threads_running(), 0);
}

// A supervisor thread that the system refuses to start is a result with a
// line, never an exception out of the window's handler: the barrier is
// skipped (the workers start on their own deadline), the meter loop falls
// back to the window's timer, a pair recovery is given up and counted.
TEST(SupervisorThreads, RefusedStartsAreResultsWithTheirLine) {
  const std::string refused = " thread could not start: thread start refused for test: " +
                              std::make_error_code(std::errc::resource_unavailable_try_again).message();
  test::TempDir dir;
  struct Row {
    const char* thread;
    std::function<bool()> start;  // true when a thread runs afterwards
    std::string line;
  };
  const std::vector<Row> rows = {
      {"sync barrier",
       [&dir] {
         qozypro_dualmoon_sync_barrier1_supervisor_start_thread("e1", dir.file("l"), dir.file("r"), dir.file("go"),
                                                                AudioSourceMode::TestTone, 1, 0, false);
         return dualmoon_sync_barrier_threads_running() > 0;
       },
       "qoVASKgtk DUALMOON_SYNC_BARRIER1_SUPERVISOR_THREAD_FAILED: sync_epoch=e1 "
       "workers_start_on_their_own_deadline=true reason=\"sync barrier" + refused + "\""},
      {"supervisor meter IPC",
       [] {
         const bool ok = qozypro_dualmoon_supervisor_meter_ipc_start_thread();
         std::lock_guard lock(g_dualmoon_supervisor_meter_ipc_mu);
         return ok || g_dualmoon_supervisor_meter_ipc_thread.joinable();
       },
       ""},  // the pair launch logs the fallback
      {"pair recovery",
       [] {
         g_alpha15_recovery_armed.store(true);
         const uint64_t failures = g_alpha15_recovery_failures.load();
         qoalpha15_request_pair_generation_recovery("test", "left", 75, 0);
         g_alpha15_recovery_armed.store(false);
         EXPECT_EQ(g_alpha15_recovery_failures.load(), failures + 1);
         return g_alpha15_recovery_inflight.load();
       },
       "reason=recovery_thread_start_failed what=\"pair recovery" + refused + "\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.thread);
    test::LogCapture log;
    set_refused_thread_starts_for_test({row.thread});
    const bool running = row.start();
    set_refused_thread_starts_for_test({});
    EXPECT_FALSE(running);
    if (!row.line.empty()) {
      EXPECT_EQ(log.count(row.line), 1u) << row.line;
    }
  }
}

// What a supervisor thread's work throws (here a line the log cannot take
// for want of memory) never reaches the process: the thread says so in one
// line and ends as its own failure does. The barrier before its GO leaves the
// workers to their own deadline, after it only its measurements stop; the
// meter loop stops polling while the pair plays on, and its line says that
// no worker exit is collected or recovered from then on (no tick runs
// again); a pair recovery gives the request up and takes the next one, also
// when its handler has no memory left or the request itself fails before its
// thread exists.
TEST(SupervisorThreads, AnExceptionInTheBodyEndsItWithItsLine) {
  test::TempDir dir;
  const std::string l = dir.file("l"), r = dir.file("r"), go = dir.file("go");
  std::ofstream(l) << "role=left phase=ready sync_epoch=e2 ready_qpc=5000000\n";
  std::ofstream(r) << "role=right phase=ready sync_epoch=e2 ready_qpc=1500000\n";
  const auto go_written = [&go] { return std::ifstream(go).good(); };
  // A recovery request of an armed pair; its thread (when one starts) ends
  // before it stops any worker, on the line that throws, with no memory left
  // from there on when `out_of_memory`.
  const auto request_recovery = [](test::LogCapture& log, bool out_of_memory = false) {
    // The recovery's thread ends after its handler: it is never disarmed.
    log.throw_once_on("ALPHA15_PAIR_GENERATION_STOP:",
                      out_of_memory ? +[] { test::fail_allocations_on_this_thread(true); } : nullptr);
    g_alpha15_recovery_armed.store(true);
    qoalpha15_request_pair_generation_recovery("test", "left", 75, 0);
    EXPECT_TRUE(dualmono_pair_recovery_wait_idle(20000));
    g_alpha15_recovery_armed.store(false);
  };
  // The barrier for epoch e2, from no GO file to its end.
  const auto run_barrier = [&](test::LogCapture&) {
    std::remove(go.c_str());
    qozypro_dualmoon_sync_barrier1_supervisor_start_thread("e2", l, r, go, AudioSourceMode::TestTone, 1, 0, false);
    wait_barriers_done();
  };
  struct Row {
    const char* name;
    const char* throwing;  // the line whose log throws
    std::function<void(test::LogCapture&)> run;
    std::string line;  // empty: no line (it needs memory, or the caller takes the exception)
    std::function<void(test::LogCapture&)> check;
  };
  const std::vector<Row> rows = {
      {"sync barrier before its GO", "DUALMOON_SYNC_BARRIER1_SUPERVISOR_ARMED:",
       run_barrier,
       "qoVASKgtk DUALMOON_SYNC_BARRIER1_SUPERVISOR_THREAD_EXCEPTION: sync_epoch=e2 what=\"std::bad_alloc\" "
       "go_issued=false workers_start_on_their_own_deadline=true",
       [&](test::LogCapture& log) {
         EXPECT_FALSE(go_written()) << "no GO: the workers start on their own deadline";
         EXPECT_EQ(log.count("DUALMOON_SYNC_GO_ISSUED:"), 0u);
       }},
      {"sync barrier after its GO", "DUALMOON_SYNC_GO_ISSUED:",
       run_barrier,
       "qoVASKgtk DUALMOON_SYNC_BARRIER1_SUPERVISOR_THREAD_EXCEPTION: sync_epoch=e2 what=\"std::bad_alloc\" "
       "go_issued=true workers_start_on_their_own_deadline=false",
       [&](test::LogCapture& log) {
         EXPECT_TRUE(go_written());
         EXPECT_EQ(log.count("DUALMOON_SYNC_OFFSET_ESTIMATE:"), 0u) << "the measurements stopped";
       }},
      {"supervisor meter IPC", "DUALMOON_PATCH1_SUPERVISOR_METER_IPC_THREAD_START:",
       [](test::LogCapture& log) {
         const uint64_t polls = g_dualmoon_supervisor_meter_ipc_polls.load();
         EXPECT_TRUE(qozypro_dualmoon_supervisor_meter_ipc_start_thread());
         EXPECT_TRUE(test::wait_until([&] { return log.count("METER_IPC_THREAD_EXCEPTION") > 0; }, 20s));
         std::this_thread::sleep_for(100ms);  // more than two ticks of a loop that went on
         EXPECT_EQ(g_dualmoon_supervisor_meter_ipc_polls.load(), polls) << "the meters stopped moving";
         qozypro_dualmoon_supervisor_meter_ipc_stop_thread();
       },
       "qoVASKgtk DUALMOON_PATCH1_SUPERVISOR_METER_IPC_THREAD_EXCEPTION: what=\"std::bad_alloc\" "
       "file_polling_stopped=true worker_status_polling_stopped=true pair_recovery_stopped=true "
       "no_audio_change=true",
       [](test::LogCapture& log) {
         std::lock_guard lock(g_dualmoon_supervisor_meter_ipc_mu);
         EXPECT_FALSE(g_dualmoon_supervisor_meter_ipc_thread.joinable());
         EXPECT_EQ(log.count("METER_IPC_THREAD_END:"), 0u);
       }},
      {"pair recovery", "ALPHA15_PAIR_GENERATION_STOP:",
       [&](test::LogCapture& log) { request_recovery(log); },
       "reason=exception what=\"std::bad_alloc\"",
       [&](test::LogCapture& log) {
         EXPECT_FALSE(g_alpha15_recovery_inflight.load());
         request_recovery(log);  // the next request starts its own thread
         EXPECT_EQ(log.count("ALPHA15_PAIR_GENERATION_RECOVERY_COALESCED:"), 0u);
         EXPECT_EQ(log.count("ALPHA15_PAIR_GENERATION_RECOVERY_REQUEST:"), 2u);
         EXPECT_EQ(log.count("reason=exception what=\"std::bad_alloc\""), 2u);
       }},
      {"pair recovery without memory for its line", "ALPHA15_PAIR_GENERATION_STOP:",
       [&](test::LogCapture& log) { request_recovery(log, true); },
       "",
       [&](test::LogCapture& log) {
         EXPECT_EQ(log.count("ALPHA15_PAIR_GENERATION_RECOVERY_ABORT:"), 0u) << "its line needs memory";
         EXPECT_FALSE(g_alpha15_recovery_inflight.load());
         request_recovery(log);
         EXPECT_EQ(log.count("ALPHA15_PAIR_GENERATION_RECOVERY_COALESCED:"), 0u);
         EXPECT_EQ(log.count("reason=exception what=\"std::bad_alloc\""), 1u);
       }},
      {"pair recovery request", "ALPHA15_PAIR_GENERATION_RECOVERY_REQUEST:",
       [](test::LogCapture&) {
         g_alpha15_recovery_armed.store(true);
         EXPECT_THROW(qoalpha15_request_pair_generation_recovery("test", "left", 75, 0), std::bad_alloc);
         g_alpha15_recovery_armed.store(false);
       },
       "",
       [&](test::LogCapture& log) {
         EXPECT_FALSE(g_alpha15_recovery_inflight.load()) << "a flag left raised coalesces every later request";
         request_recovery(log);
         EXPECT_EQ(log.count("ALPHA15_PAIR_GENERATION_RECOVERY_COALESCED:"), 0u);
         EXPECT_EQ(log.count("reason=exception what=\"std::bad_alloc\""), 1u);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture log;
    log.throw_once_on(row.throwing);
    row.run(log);
    EXPECT_EQ(log.count(row.throwing), 1u) << "the throwing line was not logged";
    if (!row.line.empty()) {
      EXPECT_EQ(log.count(row.line), 1u) << row.line;
    }
    row.check(log);
  }
}

// Memory running out at any allocation of a barrier's start reaches the
// caller as the exception and leaves nothing behind: no thread runs without
// its slot (which would end the process), no slot waits without its thread.
// Once the start needs no more than it is given, the barrier runs to its GO.
TEST(SupervisorThreads, MemoryRunningOutWhileABarrierStartsLeavesNoHalfStartedBarrier) {
  test::TempDir dir;
  const std::string l = dir.file("l"), r = dir.file("r"), go = dir.file("go");
  std::ofstream(l) << "role=left phase=ready sync_epoch=e3 ready_qpc=5000000\n";
  std::ofstream(r) << "role=right phase=ready sync_epoch=e3 ready_qpc=1500000\n";
  set_barrier_timings_for_test({300ms, 300ms, 300ms, 20ms, 3});
  unsigned allowed = 0;
  for (;; ++allowed) {
    ASSERT_LT(allowed, 1000u) << "the start never went through";
    bool threw = false;
    test::fail_allocations_on_this_thread_after(allowed);
    try {
      qozypro_dualmoon_sync_barrier1_supervisor_start_thread("e3", l, r, go, AudioSourceMode::TestTone, 1, 0, false);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    test::fail_allocations_on_this_thread(false);
    if (!threw) break;
    EXPECT_EQ(dualmoon_sync_barrier_threads_running(), 0) << "after " << allowed << " allocations";
  }
  EXPECT_GT(allowed, 0u) << "the start needs memory: the sweep met no failure";
  wait_barriers_done();
  set_barrier_timings_for_test({});
  EXPECT_TRUE(std::ifstream(go).good()) << "the barrier that started gave no GO";
}

}  // namespace
}  // namespace qov
