// A pair-pipe worker whose session meets a network fault: the leg does not
// rebuild its connection by itself (both legs must start a fresh pair
// together), it ends and exits with 75 for the supervisor. The worker main
// runs in the test's own process (each case is a process of its own). One
// case replaces the health thread by one that asks for the rebuild once the
// leg has streamed; the other lets the real feedback heartbeat find the reset.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "core/thread_start.hpp"
#include "diagnostics/stop_audit.hpp"
#include "dualmono/dualmono_test_support.hpp"
#include "dualmono/worker_entry.hpp"
#include "health/health_time_seam.hpp"
#include "peer/rtsp/rtsp_peer.hpp"
#include "playback/session_seams.hpp"
#include "sources/pair_record.hpp"
#include "support/failing_allocation.hpp"
#include "playback/session_test_support.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;

int64_t mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The health thread of the leg: after 300 ms of streaming it finds the
// receiver gone and asks for a rebuild, as the feedback heartbeat does.
void heartbeat_that_loses_the_receiver(FeedbackHeartbeatArgs args) {
  for (int i = 0; i < 30 && !args.flags->heartbeat_stop.load(); ++i) std::this_thread::sleep_for(10ms);
  if (!args.flags->heartbeat_stop.load()) args.flags->request_rebuild();
  while (!args.flags->heartbeat_stop.load()) std::this_thread::sleep_for(5ms);
}

// Runs a left pair leg fed by a broker on the pair clock against the
// receiver at `host` until the worker main returns, and checks what every
// network fault of a leg must end in: exit 75 for the supervisor, one
// connection and one RECORD (the leg never set itself up again).
void expect_leg_exits_seventy_five(testpeer::RtspTestPeer& peer, const std::string& host, test::TempDir& dir) {
  const std::string fifo = dir.file("left.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // The broker: records on the pair clock until the leg closes its pipe.
  std::atomic<bool> broker_stop{false};
  std::thread broker([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const int64_t start = mono_ns() + 400000000;
    for (uint64_t n = 0; n < 30 * 44100 / 352 && !broker_stop.load(); ++n) {
      const int64_t due = start + static_cast<int64_t>(n * 352 * 1000000000ull / 44100);
      while (mono_ns() < due - 300000000) std::this_thread::sleep_for(1ms);
      QoAlpha09PairPcmRecord r;
      r.serial = n;
      r.pair_start_mono_ns = static_cast<uint64_t>(start);
      r.base_rtp_ts = 1000;
      r.base_rtp_seq = 7;
      for (std::size_t i = 0; i < r.pcm.size(); ++i) r.pcm[i] = static_cast<int16_t>((n * 704 + i) % 3000);
      const PairRecordBytes b = encode_pair_record(r);
      if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) break;
    }
    ::close(fd);
  });

  const std::string sync = dir.file("sync");
  test::LogCapture log;
  test::Argv argv({"qovask", "--qozypro-dualmono7-worker", "--role", "left", "--target-ip", host, "--source",
                   "pipewire", "--volume-db", "0", "--seconds", "0", "--alpha09-pcm-fifo", fifo,
                   "--alpha09-pair-seq", "7", "--alpha09-pair-ts", "1000", "--sync-ready-file", sync,
                   "--start-unix-ms", "1"});
  const int code = qozypro_dualmono7_worker_main(argv.argc(), argv.argv());
  broker_stop.store(true);
  broker.join();

  EXPECT_EQ(code, 75);
  EXPECT_EQ(log.count("ALPHA15_PAIR_TRANSPORT_FAULT_REQUEST: source=worker_network_recovery "
                      "action=exit_worker_to_supervisor_pair_generation_rebuild"),
            1u);
  EXPECT_EQ(log.count("alpha15_pair_transport_fault=true exit_code=75 process_isolation=true"), 1u);
  EXPECT_EQ(log.count("NET_RECOVERY_RESTART_ARMED"), 0u);
  EXPECT_EQ(peer.requests_of("SETUP2").size(), 1u);
  EXPECT_EQ(peer.requests_of("RECORD").size(), 1u);
  EXPECT_GT(peer.media().rtp_packets().size(), 0u);
  EXPECT_NE(test::read_whole(sync).find(" phase=worker_exit_after_pcm "), std::string::npos);
}

TEST(WorkerTransportFault, PairLegExitsSeventyFiveWithoutRebuilding) {
  ::signal(SIGPIPE, SIG_IGN);
  test::TempDir dir;
  auto peer = test::start_receiver(232);
  ASSERT_TRUE(peer) << "the loopback receiver did not start";
  set_session_health_runners_for_test(&heartbeat_that_loses_the_receiver, nullptr);
  expect_leg_exits_seventy_five(*peer, "127.0.0.232", dir);
  set_session_health_runners_for_test(nullptr, nullptr);
}

// The same fault found by the real feedback heartbeat: the receiver resets
// the control connection at the third /feedback (a hard failure). Health
// sleeps run at a tenth of their length.
TEST(WorkerTransportFault, RealHeartbeatResetMakesTheLegExitSeventyFive) {
  ::signal(SIGPIPE, SIG_IGN);
  test::TempDir dir;
  auto peer = test::start_receiver(233);
  ASSERT_TRUE(peer) << "the loopback receiver did not start";
  std::mutex mu;
  int streaming_connection = 0;
  int feedbacks = 0;
  peer->set_answer_editor([&](const testpeer::RecordedRequest& req, testpeer::PeerResponse& resp) {
    if (req.stage != "FEEDBACK") return;
    std::lock_guard lock(mu);
    if (streaming_connection == 0) streaming_connection = req.connection;
    if (req.connection == streaming_connection && ++feedbacks == 3)
      resp.action = testpeer::PeerAction::Reset;
  });
  set_health_sleep_step_us_for_test(10000);
  expect_leg_exits_seventy_five(*peer, "127.0.0.233", dir);
  set_health_sleep_step_us_for_test(0);
  EXPECT_GE(peer->requests_of("FEEDBACK").size(), 3u);
}

// The lines of a worker run in this process; with a needle set, the first
// line holding it is kept and then its log call throws std::bad_alloc, as a
// sink out of memory does (after `before_throw`, when one is set).
struct ThrowingLog {
  static std::mutex mu;
  static std::vector<std::string> lines;
  static std::string throw_on;
  static void (*before_throw)();
  static void push(const std::string* entries, std::size_t count) {
    std::lock_guard<std::mutex> lock(mu);
    bool fail = false;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string line = entries[i].substr(0, entries[i].find(" log_utc="));
      lines.push_back(line);
      if (!throw_on.empty() && line.find(throw_on) != std::string::npos) {
        throw_on.clear();
        fail = true;
      }
    }
    if (!fail) return;
    if (before_throw != nullptr) before_throw();
    throw std::bad_alloc();
  }
  static std::size_t count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu);
    std::size_t n = 0;
    for (const std::string& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  static std::string first(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& l : lines)
      if (l.find(part) != std::string::npos) return l;
    return {};
  }
};
std::mutex ThrowingLog::mu;
std::vector<std::string> ThrowingLog::lines;
std::string ThrowingLog::throw_on;
void (*ThrowingLog::before_throw)() = nullptr;

// A worker without its file-IPC thread, refused by the system or ended by an
// exception of its work (its first line runs out of memory): it says so,
// stops its session, joins it and exits in order with its exit phase. The
// finite run of 20 s would end the worker too, but with its own scheduled
// stop.
TEST(WorkerFileIpc, WithoutTheThreadTheSessionStopsAndTheWorkerEndsInOrder) {
  struct Row {
    const char* name;
    int host;
    bool refuse;
    const char* throw_on;
    std::string line;
    const char* stop_detail;
  };
  const std::vector<Row> rows = {
      {"the thread is refused", 234, true, nullptr,
       "qoVASKgtk DUALMONO7_WORKER_IPC_THREAD_START_FAILED: role=left reason=\"worker file IPC thread could not "
       "start: thread start refused for test: " +
           std::make_error_code(std::errc::resource_unavailable_try_again).message() + "\" action=stop_session",
       "dualmono7_worker_file_ipc_thread_start_failed"},
      {"the thread's first line throws", 235, false, "qoVASKgtk DUALMONO7_PATCH2B_WORKER_IPC_THREAD_START: role=left ",
       "qoVASKgtk DUALMONO7_WORKER_IPC_THREAD_EXCEPTION: role=left what=\"std::bad_alloc\" action=stop_session",
       "dualmono7_worker_file_ipc_thread_exception"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    auto peer = test::start_receiver(row.host);
    ASSERT_TRUE(peer) << "the loopback receiver did not start";
    const std::string sync = dir.file("sync");
    const std::string meter = dir.file("meter");
    std::string why;
    ASSERT_TRUE(env_set("QOZYGTK_GUI_VERBOSE_LOG", "1", why)) << why;
    {
      std::lock_guard<std::mutex> lock(ThrowingLog::mu);
      ThrowingLog::lines.clear();
      ThrowingLog::throw_on = row.throw_on != nullptr ? row.throw_on : "";
    }
    set_log_console_push(&ThrowingLog::push);
    const std::string target = "127.0.0." + std::to_string(row.host);
    test::Argv argv({"qovask", "--qozypro-dualmono7-worker", "--role", "left", "--target-ip", target, "--source",
                     "testtone", "--volume-db", "0", "--seconds", "20", "--meter-file", meter, "--sync-ready-file",
                     sync, "--start-unix-ms", "1"});
    set_refused_thread_starts_for_test(row.refuse ? std::vector<std::string>{"worker file IPC"}
                                                  : std::vector<std::string>{});
    const int code = qozypro_dualmono7_worker_main(argv.argc(), argv.argv());
    set_refused_thread_starts_for_test({});
    set_log_console_push(nullptr);
    env_unset("QOZYGTK_GUI_VERBOSE_LOG", why);

    EXPECT_EQ(code, 0);
    EXPECT_EQ(ThrowingLog::count(row.line), 1u);
    const std::string stop = ThrowingLog::first("qoVASKgtk STOP_SOURCE: ");
    EXPECT_TRUE(test::contains(stop, "source=PlaybackWorkerFault ")) << stop;
    EXPECT_TRUE(test::contains(stop, std::string("detail=") + row.stop_detail)) << stop;
    EXPECT_FALSE(g_state.playback_active.load()) << "the session was not joined";
    EXPECT_EQ(ThrowingLog::count("qoVASKgtk DUALMONO7_WORKER_PROCESS_EXIT: role=left "), 1u);
    if (row.refuse) {
      EXPECT_NE(test::read_whole(sync).find(" phase=worker_exit_before_pcm "), std::string::npos);
      EXPECT_FALSE(std::filesystem::exists(meter)) << "the meter file is the IPC thread's";
    }
  }
}

// The worker main's last catch: what its own work throws ends the worker
// with its line and the failed-start code 2, never through the terminate
// handler (134), whether nothing had started yet or a session runs, which is
// then stopped and joined first. When memory ran out, the line is passed
// over and the stop is still recorded and reaches the session.
TEST(WorkerMain, AnExceptionEndsTheWorkerWithTheFailedStartCode) {
  struct Row {
    const char* name;
    int host;  // of the receiver; 0: none is needed
    const char* throw_on;
    bool out_of_memory;  // from the throwing line on, on the worker main's thread
    bool session;        // a session runs when it throws
  };
  const char* const kRunArmed = "qoVASKgtk DUALMONO7_PATCH1_WORKER_CONTINUOUS_RUN_ARMED: role=left ";
  const std::vector<Row> rows = {
      {"its first line throws", 0, "qoVASKgtk DUALMONO7_WORKER_PROCESS_ENTER: role=left ", false, false},
      {"a line throws while its session runs", 236, kRunArmed, false, true},
      {"memory runs out while its session runs", 237, kRunArmed, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    std::unique_ptr<testpeer::RtspTestPeer> peer;
    if (row.host != 0) {
      peer = test::start_receiver(row.host);
      ASSERT_TRUE(peer) << "the loopback receiver did not start";
    }
    const std::string sync = dir.file("sync");
    const test::ScopedEnv verbose("QOZYGTK_GUI_VERBOSE_LOG", "1");
    {
      std::lock_guard<std::mutex> lock(ThrowingLog::mu);
      ThrowingLog::lines.clear();
      ThrowingLog::throw_on = row.throw_on;
      ThrowingLog::before_throw = row.out_of_memory ? +[] { test::fail_allocations_on_this_thread(true); } : nullptr;
    }
    set_log_console_push(&ThrowingLog::push);
    // A continuous run: the session never ends by itself while the test waits.
    test::Argv argv({"qovask", "--qozypro-dualmono7-worker", "--role", "left", "--target-ip",
                     "127.0.0." + std::to_string(row.host != 0 ? row.host : 236), "--source", "testtone",
                     "--volume-db", "0", "--seconds", "0", "--sync-ready-file", sync, "--start-unix-ms", "1"});
    const int code = qozypro_dualmono7_worker_main(argv.argc(), argv.argv());
    test::fail_allocations_on_this_thread(false);
    set_log_console_push(nullptr);

    EXPECT_EQ(code, 2);
    EXPECT_EQ(ThrowingLog::count(row.throw_on), 1u) << "the throwing line was not logged";
    const std::string line = std::string("qoVASKgtk DUALMONO7_WORKER_MAIN_EXCEPTION: role=left what=\"std::bad_alloc\" "
                                         "session_running=") +
                             (row.session ? "true" : "false") + " action=stop_session_and_exit exit_code=2";
    EXPECT_EQ(ThrowingLog::count(line), row.out_of_memory ? 0u : 1u) << line;
    EXPECT_EQ(ThrowingLog::count("qoVASKgtk DUALMONO7_WORKER_PROCESS_EXIT:"), 0u);
    EXPECT_FALSE(g_state.playback_active.load()) << "the session was not joined";
    {
      std::lock_guard lock(g_playback_thread_mu);
      EXPECT_FALSE(g_playback_thread.joinable());
    }
    const std::string stop = ThrowingLog::first("qoVASKgtk STOP_SOURCE: ");
    if (!row.session) {
      EXPECT_EQ(stop, "") << "nothing had started";
      EXPECT_FALSE(std::filesystem::exists(sync)) << "nothing had started";
    } else if (!row.out_of_memory) {
      EXPECT_TRUE(test::contains(stop, "source=PlaybackWorkerFault ")) << stop;
      EXPECT_TRUE(test::contains(stop, "detail=dualmono7_worker_main_exception")) << stop;
    } else {
      // No line could be built, yet the stop is recorded and its flag ended
      // the session.
      EXPECT_EQ(stop, "");
      EXPECT_TRUE(g_state.stop_requested.load());
      std::lock_guard lock(g_stop_audit.mu);
      EXPECT_TRUE(g_stop_audit.stop_requested);
      EXPECT_EQ(g_stop_audit.source, "PlaybackWorkerFault");
      EXPECT_EQ(g_stop_audit.detail, "dualmono7_worker_main_exception");
    }
  }
}

}  // namespace
}  // namespace qov
