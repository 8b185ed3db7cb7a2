// Launch of one worker and the supervisor stop, with scripted fake workers
// (this test program run as its own worker) and with the qovask executable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <thread>

#include "core/env.hpp"
#include "dualmono/meter_ipc.hpp"
#include "dualmono/pair_launch.hpp"
#include "dualmono/sync_barrier_supervisor.hpp"
#include "dualmono/supervisor_records.hpp"
#include "dualmono/supervisor_stop.hpp"
#include "dualmono/worker_launch.hpp"
#include "sources/file_source_fixtures.hpp"
#include "support/failing_allocation.hpp"
#include "support/process_counts.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;

// A missing or unreadable file gives an empty string, which wait_for_file treats as not yet
// written.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is on disk when the call
// returns.
void write_whole(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// steps is the comma-separated script the fake worker follows, such as "probe,ready". The variable
// is put back when the object goes out of scope, so a block can limit which launches see it.
struct FakeWorkerEnv {
  explicit FakeWorkerEnv(const char* steps) : env("QOV_TEST_FAKE_WORKER", steps) {}
  test::ScopedEnv env;
};

// An empty address gives a device with no address, which the launcher refuses with
// no_stream_ip_for_device.
AirRxDevice device_at(const std::string& addr) {
  AirRxDevice d;
  d.name = "Kitchen";
  if (!addr.empty()) d.addrs.push_back(addr);
  return d;
}

DualmonoWorkerLaunch launch_for(const std::string& role, const std::string& dir, uint64_t stamp) {
  DualmonoWorkerLaunch l;
  l.role = role;
  l.device = device_at(role == "left" ? "127.0.0.2" : "127.0.0.3");
  l.channel_select = role == "left" ? 1 : 2;
  l.volume_db = -33.0;
  l.start_unix_ms = stamp;
  l.sync_epoch = std::to_string(stamp) + "_pipewire";
  l.sync_ready_file = qozypro_dualmono7_make_ipc_path(dir, role, stamp, "sync_ready");
  l.sync_go_file = qozypro_dualmono7_make_ipc_path(dir, "pair", stamp, "sync_go");
  l.ipc_dir = dir;
  return l;
}

// Polls every 5 ms until the file has content or the bound (20 s by default) runs out. A file that
// exists but is still empty counts as not written.
bool wait_for_file(const std::string& path, std::chrono::milliseconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (!read_whole(path).empty()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

bool no_child_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Kills and collects every child this thread started (workers a faulty
// launch or stop left behind), so that a failing test leaves none running.
void kill_children() {
  // This proc file lists the children of the calling thread, and each of them gets SIGKILL.
  std::ifstream list("/proc/thread-self/children");
  for (int pid = 0; list >> pid;) ::kill(pid, SIGKILL);
  int status = 0;
  // Reaps until waitpid fails with anything but EINTR, that is until no child is left to collect.
  while (::waitpid(-1, &status, 0) > 0 || errno == EINTR) {
  }
}

using test::open_descriptor_count;

std::vector<std::string> folder_entries(const std::string& dir) {
  std::vector<std::string> out;
  // Gives full paths. directory_iterator throws if the folder does not exist.
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

// The 1.5 s stop grace bounds how long a worker that ignores SIGTERM delays the stop. Each test
// gets a fresh IPC folder for stamp_. TearDown stops with true and removes the folder in case the
// stop left it.
class SupervisorLaunchStop : public ::testing::Test {
 protected:
  void SetUp() override {
    dualmono7_set_worker_executable_for_test("");
    dualmono7_set_stop_grace_for_test(1500ms);
    std::string reason;
    ASSERT_TRUE(qozypro_dualmono7_make_ipc_dir(stamp_, dir_, reason)) << reason;
  }
  void TearDown() override {
    qozypro_dualmono7_supervisor_stop_workers_impl(true);
    dualmono7_set_worker_executable_for_test("");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  uint64_t stamp_ = 1700000000123ULL;
  std::string dir_;
};

TEST(SupervisorIpcPaths, NamesLieInAPrivateFolderUnderTheRuntimeDir) {
  test::TempDir runtime;
  std::string reason, dir;
  {
    // Only the folder creation inside this block sees the test's runtime folder.
    test::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
    ASSERT_TRUE(qozypro_dualmono7_make_ipc_dir(777, dir, reason)) << reason;
  }
  // rfind with position 0 is a prefix test: the folder lies directly under the runtime path.
  EXPECT_EQ(dir.rfind(runtime.path() + "/", 0), 0u) << dir;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the owner may read, write or enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string pid = std::to_string(::getpid());
  // Names follow dir/qoAP_DM7P2_<pid>_<stamp>_<role>_<name>.txt.
  EXPECT_EQ(qozypro_dualmono7_make_ipc_path(dir, "pair", 777, "sync_go"), dir + "/qoAP_DM7P2_" + pid + "_777_pair_sync_go.txt");
  EXPECT_EQ(qozypro_dualmono7_make_ipc_path(dir, "left", 777, "alpha09_pair_pcm_fifo"),
            dir + "/qoAP_DM7P2_" + pid + "_777_left_alpha09_pair_pcm_fifo.txt");
  // A second launch gets another folder even with the same stamp.
  std::string dir2;
  ASSERT_TRUE(qozypro_dualmono7_make_ipc_dir(777, dir2, reason));
  EXPECT_NE(dir, dir2);

  // Removal takes this launch's names and the folder, and nothing else.
  write_whole(qozypro_dualmono7_make_ipc_path(dir, "left", 777, "meter"), "x");
  write_whole(qozypro_dualmono7_make_ipc_path(dir, "left", 777, "meter") + ".tmp.99", "x");
  write_whole(dir2 + "/foreign.txt", "x");
  IpcRemovalReport r;
  // The left meter file is removed, and the right one was never written, so it counts as absent.
  // The folder removal then takes the .tmp.99 sibling as a name of this launch, which gives
  // removed=2.
  dualmono7_remove_ipc_file(qozypro_dualmono7_make_ipc_path(dir, "left", 777, "meter"), r);
  dualmono7_remove_ipc_file(qozypro_dualmono7_make_ipc_path(dir, "right", 777, "meter"), r);
  dualmono7_remove_ipc_dir(dir, 777, r);
  EXPECT_EQ(r.removed, 2);
  EXPECT_EQ(r.absent, 1);
  EXPECT_EQ(r.failed, 0);
  EXPECT_TRUE(r.dir_removed);
  EXPECT_FALSE(std::filesystem::exists(dir));
  IpcRemovalReport r2;
  dualmono7_remove_ipc_dir(dir2, 777, r2);
  EXPECT_FALSE(r2.dir_removed);  // a file not of this launch stays, and so does its folder
  EXPECT_TRUE(std::filesystem::exists(dir2 + "/foreign.txt"));
  std::filesystem::remove_all(dir2);
}

// The worker argv holds 25 entries in a fixed order. Each field of the launch becomes one option,
// and the positional arguments fill the target, control, meter, health and tone status options.
TEST(SupervisorWorkerArgv, OptionsInOrderWithTheirValueRules) {
  DualmonoWorkerLaunch l;
  l.role = "left";
  l.source = AudioSourceMode::PipeWireOutputMonitor;
  l.audio_path = "/music/a.flac";
  l.loop_audio_file = true;
  l.tone_channels = 1;
  l.channel_select = 1;
  l.endpoint_ordinal = -1;
  l.volume_db = -33.0;
  l.seconds = 0;
  l.start_unix_ms = 777;
  l.sync_epoch = "777_pipewire";
  l.sync_ready_file = "/d/r";
  l.sync_go_file = "/d/g";
  l.pcm_fifo = "/d/f";
  l.pair_seq = 65535;
  l.pair_ts = 4294967295u;
  // With a PipeWire source the audio path and the loop flag are emptied to "" and 0, and a
  // tone_channels of 1 is sent as 2.
  const auto argv = dualmono7_worker_argv("/bin/qovask", l, "127.0.0.2", 7, "/d/c", "/d/m", "/d/h", "");
  const std::vector<std::string> want = {
      "/bin/qovask", "--qozypro-dualmono7-worker", "--role=left", "--target-ip=127.0.0.2", "--source=pipewire",
      "--audio-path=", "--loop-audio-file=0", "--tone-channels=2", "--channel-select=1", "--endpoint-ordinal=-1",
      "--endpoint-id=", "--volume-db=-33.0", "--alac-backend-mode=2", "--control-file=/d/c", "--meter-file=/d/m",
      "--alpha15-health-file=/d/h", "--tone-status-file=", "--sync-epoch=777_pipewire", "--sync-ready-file=/d/r",
      "--sync-go-file=/d/g", "--alpha09-pcm-fifo=/d/f", "--alpha09-pair-seq=65535", "--alpha09-pair-ts=4294967295",
      "--seconds=0", "--start-unix-ms=777"};
  EXPECT_EQ(argv, want);

  // Indices 4 to 7 are source, audio path, loop and tone channels. Only an audio file source
  // passes its path and loop flag, and only a test tone source passes tone_channels 1 through; the
  // other cases send 2.
  struct Case {
    AudioSourceMode source;
    bool loop;
    int tone_channels;
    const char* source_arg;
    const char* loop_arg;
    const char* tone_arg;
    const char* path_arg;
  } cases[] = {
      {AudioSourceMode::TestTone, true, 1, "--source=testtone", "--loop-audio-file=0", "--tone-channels=1", "--audio-path="},
      {AudioSourceMode::TestTone, false, 2, "--source=testtone", "--loop-audio-file=0", "--tone-channels=2", "--audio-path="},
      {AudioSourceMode::AudioFile, true, 1, "--source=audiofile", "--loop-audio-file=1", "--tone-channels=2",
       "--audio-path=/music/a.flac"},
  };
  for (const auto& c : cases) {
    l.source = c.source;
    l.loop_audio_file = c.loop;
    l.tone_channels = c.tone_channels;
    const auto a = dualmono7_worker_argv("/x", l, "ip", 0, "", "", "", "");
    EXPECT_EQ(a[4], c.source_arg);
    EXPECT_EQ(a[5], c.path_arg);
    EXPECT_EQ(a[6], c.loop_arg);
    EXPECT_EQ(a[7], c.tone_arg);
  }
  // Volumes are formatted with one decimal.
  EXPECT_EQ(dualmono7_volume_arg(-110.0), "-110.0");
  EXPECT_EQ(dualmono7_volume_arg(0.0), "0.0");
  EXPECT_STREQ(dualmono7_lane_name(7), "qoown_safe_escape_production");
  EXPECT_STREQ(dualmono7_lane_name(4), "qoALACenc_OracleKVBGold");
}

TEST_F(SupervisorLaunchStop, WorkerGetsOnlyStandardDescriptorsAndItsOwnGroupAndStopEndsIt) {
  test::LogCapture log;
  FakeWorkerEnv env("probe,ready");
  // A descriptor without close-on-exec that the worker must not inherit.
  const int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);
  ASSERT_TRUE(qozypro_dualmono7_launch_one_worker(launch_for("left", dir_, stamp_)));
  ::close(leak);
  const auto handles = dualmono7_copy_worker_handles();
  ASSERT_EQ(handles.size(), 1u);
  const auto h = handles[0];
  EXPECT_GT(h.pid, 0);
  EXPECT_EQ(h.target_ip, "127.0.0.2");
  EXPECT_TRUE(h.tone_status_file.empty());
  // The worker writes these files on its own schedule, so the test waits for content before
  // reading.
  ASSERT_TRUE(wait_for_file(h.meter_file));
  ASSERT_TRUE(wait_for_file(h.sync_status_file));
  const std::string probe = read_whole(h.meter_file);
  // The probe step writes what the worker found: only descriptors 0, 1 and 2, its own process
  // group, and 25 arguments, matching the argv length.
  EXPECT_NE(probe.find(" fds=0,1,2 "), std::string::npos) << probe;
  EXPECT_NE(probe.find(" own_group=1 "), std::string::npos) << probe;
  EXPECT_NE(probe.find(" argc=25"), std::string::npos) << probe;
  EXPECT_NE(read_whole(h.control_file).find("reason=initial_launch_volume"), std::string::npos);
  EXPECT_EQ(log.count("DUALMONO7_WORKER_LAUNCHED: role=left pid=" + std::to_string(h.pid)), 1u);

  qozypro_dualmono7_supervisor_stop_workers_impl(true);
  EXPECT_EQ(log.count("DUALMONO7_SUPERVISOR_TERMINATE_WORKER: role=left"), 1u);
  // The fake worker ends on SIGTERM within the grace, so no kill follows.
  EXPECT_EQ(log.count("DUALMONO7_SUPERVISOR_KILL_WORKER"), 0u);
  const std::string summary = log.first("DUALMOON_SYNCOBSERVE_MILESTONE1_STOP_SUMMARY:");
  // The meter values checked next are what the scripted worker wrote; the stop reads them before
  // it removes the files.
  EXPECT_NE(summary.find(" left_alive_before_stop=true right_alive_before_stop=false"), std::string::npos) << summary;
  EXPECT_NE(summary.find(" left_meter_ok=true"), std::string::npos) << summary;
  EXPECT_NE(summary.find(" left_meter_db=-20.000000"), std::string::npos) << summary;
  EXPECT_NE(summary.find(" left_meter_blocks=7"), std::string::npos) << summary;
  EXPECT_NE(summary.find(" left_status_ok=true right_status_ok=false left_phase=ready"), std::string::npos) << summary;
  EXPECT_NE(summary.find(" sync_epoch=" + std::to_string(stamp_) + "_pipewire source=pipewire"), std::string::npos);
  // Every file of this launch is removed, none is left and the folder is gone.
  EXPECT_NE(log.first("DUALMONO7_SUPERVISOR_STOP_END:").find(" alpha15_disable_recovery=true ipc_files_removed=3 "
                                                             "ipc_files_left=0 ipc_dir_removed=true"),
            std::string::npos)
      << log.first("DUALMONO7_SUPERVISOR_STOP_END:");
  EXPECT_FALSE(std::filesystem::exists(dir_));
  EXPECT_TRUE(no_child_left());
  EXPECT_TRUE(dualmono7_copy_worker_handles().empty());
}

TEST_F(SupervisorLaunchStop, WorkerIgnoringSigtermIsKilledAfterTheGraceAndStaleFilesGo) {
  test::LogCapture log;
  // Both workers ignore SIGTERM, so each one is killed after the grace.
  FakeWorkerEnv env("ignore_term,stale,probe");
  ASSERT_TRUE(qozypro_dualmono7_launch_one_worker(launch_for("left", dir_, stamp_)));
  ASSERT_TRUE(qozypro_dualmono7_launch_one_worker(launch_for("right", dir_, stamp_)));
  const auto handles = dualmono7_copy_worker_handles();
  ASSERT_EQ(handles.size(), 2u);
  for (const auto& h : handles) ASSERT_TRUE(wait_for_file(h.meter_file));
  const auto t0 = std::chrono::steady_clock::now();
  qozypro_dualmono7_supervisor_stop_workers_impl(false);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(log.count("DUALMONO7_SUPERVISOR_KILL_WORKER:"), 2u);
  EXPECT_EQ(log.count("reason=SIGTERM_timeout"), 2u);
  // The grace runs once per worker in turn, so two workers take at least about 2 × 1.5 s.
  EXPECT_GE(took, 2900ms);  // 1.5 s per worker, one after the other
  EXPECT_LT(took, 30s);
  const std::string end = log.first("DUALMONO7_SUPERVISOR_STOP_END:");
  EXPECT_NE(end.find("worker_count=2 patch2_ipc_files_removed=true"), std::string::npos) << end;
  // With false, recovery is not disabled.
  EXPECT_NE(end.find("alpha15_disable_recovery=false"), std::string::npos) << end;
  EXPECT_NE(end.find("ipc_files_left=0 ipc_dir_removed=true"), std::string::npos) << end;
  EXPECT_FALSE(std::filesystem::exists(dir_));
  EXPECT_TRUE(no_child_left());
}

TEST_F(SupervisorLaunchStop, WorkerThatEndedIsNotSignalledAndFailedLaunchesAreReported) {
  test::LogCapture log;
  {
    // The block ends the script's scope, so only this launch runs exit75.
    FakeWorkerEnv env("exit75");
    ASSERT_TRUE(qozypro_dualmono7_launch_one_worker(launch_for("left", dir_, stamp_)));
  }
  const int pid = dualmono7_copy_worker_handles().at(0).pid;
  // Wait until it has ended (it stays a zombie until the stop collects it).
  siginfo_t info{};
  // WNOWAIT waits for the exit without reaping, so the pid stays a zombie and the handle keeps
  // pointing at it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(info.si_status, 75);

  // No address for the right receiver: a failure line, the control file left.
  auto right = launch_for("right", dir_, stamp_);
  right.device = device_at("");
  // The control file is written before the address check and stays after the refusal.
  EXPECT_FALSE(qozypro_dualmono7_launch_one_worker(right));
  EXPECT_EQ(log.count("DUALMONO7_WORKER_LAUNCH_FAIL: role=right reason=no_stream_ip_for_device device=\"Kitchen\""), 1u);
  EXPECT_TRUE(std::filesystem::exists(qozypro_dualmono7_make_ipc_path(dir_, "right", stamp_, "control")));

  // A program that cannot be started is a failed launch, not a child that exits 127.
  dualmono7_set_worker_executable_for_test(dir_ + "/no-such-program");
  EXPECT_FALSE(qozypro_dualmono7_launch_one_worker(launch_for("right", dir_, stamp_)));
  // errno 2 is ENOENT. The failed exec is reported by the launch itself, and no handle is added:
  // the count stays at the one zombie.
  EXPECT_EQ(log.count("DUALMONO7_WORKER_LAUNCH_FAIL: role=right reason=execv_failed errno=2"), 1u);
  EXPECT_EQ(dualmono7_copy_worker_handles().size(), 1u);

  qozypro_dualmono7_supervisor_stop_workers_impl(true);
  // The stop sees that the worker already ended and sends no signal, yet still reaps it.
  EXPECT_EQ(log.count("DUALMONO7_SUPERVISOR_TERMINATE_WORKER"), 0u);
  EXPECT_TRUE(no_child_left());
}

TEST_F(SupervisorLaunchStop, RealExecutableRunsAsAWorkerAndTheStopCollectsIt) {
  // QOVASK_BINARY is the real program's path from the build.
  dualmono7_set_worker_executable_for_test(QOVASK_BINARY);
  auto l = launch_for("left", dir_, stamp_);
  l.device = device_at("127.0.0.9");  // nobody listens there
  ASSERT_TRUE(qozypro_dualmono7_launch_one_worker(l));
  qozypro_dualmono7_supervisor_stop_workers_impl(true);
  EXPECT_TRUE(no_child_left());
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(SupervisorLaunchStop, TestTonePairLaunchesBothLegsBehindTheBarrierAndStopsClean) {
  test::LogCapture log;
  FakeWorkerEnv env("ready");
  // Fake workers can take seconds to start on a loaded machine: the ready wait only guards a hang.
  set_barrier_timings_for_test({30000ms, 200ms, 200ms, 10ms, 1});
  PairLaunchRequest req;
  req.left = device_at("127.0.0.2");
  req.right = device_at("127.0.0.3");
  req.source = AudioSourceMode::TestTone;
  req.tone_channels = 1;
  req.ui_left_channel_select = 3;  // a tone pair plays channel 1 left and 2 right whatever the window shows
  // The left leg gets -20.0 from -20.04. The right leg has no window value and keeps the master
  // -33.
  req.ui_left_leg_db = -20.04;
  ASSERT_TRUE(dualmono7_supervisor_launch_pair(req));
  const auto handles = dualmono7_copy_worker_handles();
  ASSERT_EQ(handles.size(), 2u);
  // Handles are listed left then right, and both share one go file.
  EXPECT_EQ(handles[0].role, "left");
  EXPECT_EQ(handles[1].role, "right");
  EXPECT_FALSE(handles[0].tone_status_file.empty());
  EXPECT_EQ(handles[0].sync_go_file, handles[1].sync_go_file);
  EXPECT_EQ(log.count("DUALMOON_SYNCOBSERVE_MILESTONE1_STALE_IPC_CLEANUP:"), 1u);
  // The stale cleanup runs once before the launch and finds none of its 13 expected paths in the
  // fresh folder.
  EXPECT_NE(log.first("STALE_IPC_CLEANUP:").find("expected_paths=13 existed=0 removed=0"), std::string::npos);
  EXPECT_NE(log.first("DUALMONO7_SUPERVISOR_START:").find("left_channel=source_channel_1_of_2 "
                                                         "right_channel=source_channel_2_of_2 ui_left_channel=mono_mix_1_plus_2"),
            std::string::npos);
  EXPECT_NE(log.first("INITIAL_WORKER_VOLUME_CAPTURED:").find("left_volume_db=-20.000000 right_volume_db=-33.000000"),
            std::string::npos);
  EXPECT_EQ(g_alpha16_left_gain_mdb.load(), -20000);
  EXPECT_EQ(log.count("ALPHA15_PAIR_GENERATION_ARMED"), 0u);  // a tone pair is never relaunched
  EXPECT_EQ(log.count("ALPHA09_PAIR_MEDIA_EPOCH_CREATED"), 0u);  // and has no broker
  // Both fake workers write "ready": the go names both.
  const auto until = std::chrono::steady_clock::now() + 45s;
  // Polls up to 45 s for the go line, then reads why the go was given.
  while (log.count("DUALMOON_SYNC_GO_ISSUED") == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(read_whole(handles[0].sync_go_file).find("reason=both_workers_ready"), std::string::npos);
  qozypro_dualmono7_supervisor_stop_workers_impl(true);
  EXPECT_TRUE(no_child_left());
  EXPECT_FALSE(std::filesystem::exists(handles[0].ipc_dir));
  // The barrier threads end and the default timings return, so later tests see neither.
  dualmoon_sync_barrier_threads_shutdown();
  set_barrier_timings_for_test({});
}

// Memory running out at each allocation in turn of every call that acquires
// something on its way (a folder, a listing, a worker process, a pair): on
// every way out what the call made is released, or in the list from which
// the next stop releases it. The runtime folder is the test's own, so a
// folder left behind shows.
TEST_F(SupervisorLaunchStop, MemoryRunningOutAtEachAllocationLeavesNothingBehind) {
  test::TempDir runtime;
  // Any IPC folder that is made lands in this runtime folder, so folder_entries shows one that was
  // left behind.
  test::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  // No worker of these runs gets ready: the barriers give up at once.
  set_barrier_timings_for_test({20ms, 20ms, 20ms, 10ms, 1});
  // Puts the usual barrier timings back on every way out of the test, including the early return
  // on failure.
  struct UsualTimings {
    ~UsualTimings() { set_barrier_timings_for_test({}); }
  } usual_timings_at_the_end;
  std::string dir;
  bool ok = false;  // what the call returned
  // A failed ASSERT here returns only from the lambda.
  auto fresh_dir = [&] {
    std::string reason;
    ASSERT_TRUE(qozypro_dualmono7_make_ipc_dir(stamp_, dir, reason)) << reason;
  };
  auto drop_dir = [&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  auto stop = [] { qozypro_dualmono7_supervisor_stop_workers_impl(true); };
  auto nothing_left = [&] {
    EXPECT_TRUE(no_child_left()) << "a worker runs that no stop knows";
    kill_children();
    EXPECT_TRUE(dualmono7_copy_worker_handles().empty());
    // The message is built only when the expectation fails, so front() runs on a non-empty list.
    EXPECT_TRUE(folder_entries(runtime.path()).empty()) << folder_entries(runtime.path()).front();
  };
  PairLaunchRequest pair;
  pair.left = device_at("127.0.0.2");
  pair.right = device_at("127.0.0.3");
  pair.source = AudioSourceMode::TestTone;

  // prepare runs with normal memory, call runs with allocations failing, and check learns whether
  // std::bad_alloc escaped the call.
  struct Row {
    const char* name;
    const char* worker_steps;
    std::function<void()> prepare;  // memory as usual
    std::function<void()> call;     // memory running out
    std::function<void(bool threw)> check;
  };
  const Row rows[] = {
      {"make the IPC folder", "", [&] { dir.clear(); },
       [&] {
         std::string reason;
         ok = qozypro_dualmono7_make_ipc_dir(stamp_, dir, reason);
       },
       [&](bool threw) {
         const auto entries = folder_entries(runtime.path());
         if (threw) {
           EXPECT_TRUE(entries.empty()) << "a folder was made and lost: " << entries.front();
         } else {
           EXPECT_TRUE(ok);
           EXPECT_EQ(entries, std::vector<std::string>{dir});
         }
         drop_dir();
       }},
      {"remove the IPC folder", "",
       [&] {
         fresh_dir();
         // The meter file and its .tmp sibling give the removal two names of this launch to take
         // before the folder.
         write_whole(qozypro_dualmono7_make_ipc_path(dir, "left", stamp_, "meter"), "x");
         write_whole(qozypro_dualmono7_make_ipc_path(dir, "left", stamp_, "meter") + ".tmp.7", "x");
       },
       [&] {
         IpcRemovalReport r;
         dualmono7_remove_ipc_dir(dir, stamp_, r);
         ok = r.dir_removed;
       },
       [&](bool threw) {
         EXPECT_TRUE(threw || (ok && !std::filesystem::exists(dir)));
         drop_dir();
       }},
      {"launch one worker", "exit75", fresh_dir,
       [&] { ok = qozypro_dualmono7_launch_one_worker(launch_for("left", dir, stamp_)); },
       [&](bool threw) {
         EXPECT_TRUE(threw || (ok && dualmono7_copy_worker_handles().size() == 1u));
         stop();
         drop_dir();
         nothing_left();
       }},
      {"stop a pair of workers", "",
       [&] {
         fresh_dir();
         ASSERT_TRUE(qozypro_dualmono7_launch_one_worker(launch_for("left", dir, stamp_)));
         ASSERT_TRUE(qozypro_dualmono7_launch_one_worker(launch_for("right", dir, stamp_)));
       },
       stop,
       [&](bool threw) {
         // The pair stops whatever failed; the next stop removes the rest.
         EXPECT_TRUE(no_child_left()) << "a worker of the stopped pair runs on";
         EXPECT_TRUE(threw || (dualmono7_copy_worker_handles().empty() && !std::filesystem::exists(dir)));
         stop();
         nothing_left();
       }},
      {"launch a test tone pair", "", [] {}, [&] { ok = dualmono7_supervisor_launch_pair(pair); },
       [&](bool threw) {
         // A folder still there belongs to a worker that the stop knows.
         const auto handles = dualmono7_copy_worker_handles();
         for (const auto& entry : folder_entries(runtime.path())) {
           bool known = false;
           for (const auto& h : handles) known = known || h.ipc_dir == entry;
           EXPECT_TRUE(known) << entry << " is in no worker's handle";
         }
         EXPECT_TRUE(threw || (ok && handles.size() == 2u));
         stop();
         dualmoon_sync_barrier_threads_shutdown();
         nothing_left();
       }},
  };
  // For each row, allowed counts up from 0, and the allocation after the first allowed ones fails.
  // The sweep ends when the call returns without throwing. A call that returns instead of throwing
  // must then pass its check as a success. Open descriptors are compared around every attempt.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::ScopedEnv steps("QOV_TEST_FAKE_WORKER", row.worker_steps);
    unsigned allowed = 0;
    for (;; ++allowed) {
      ASSERT_LT(allowed, 20000u) << "the call never went through";
      SCOPED_TRACE("after " + std::to_string(allowed) + " allocations");
      row.prepare();
      ok = false;
      const std::size_t fds = open_descriptor_count();
      bool threw = false;
      test::fail_allocations_on_this_thread_after(allowed);
      try {
        row.call();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      // Allocations are restored before the check, so the check's own allocations succeed.
      test::fail_allocations_on_this_thread(false);
      row.check(threw);
      EXPECT_EQ(open_descriptor_count(), fds) << "a descriptor stayed open";
      if (HasFailure()) return;  // one report, not one for each allocation after it
      if (!threw) break;
    }
    // allowed stays 0 only if the first attempt never allocated, in which case no failure was
    // injected.
    EXPECT_GT(allowed, 0u) << "the call needs memory: the sweep met no failure";
  }
}

// With no handles the stop writes only the empty summary and no STOP_BEGIN. It still disarms
// recovery and bumps the control epoch by exactly one.
TEST(SupervisorStop, WithoutWorkersWritesOnlyTheEmptySummary) {
  test::LogCapture log;
  const uint64_t epoch = g_alpha15_control_epoch.load();
  g_alpha15_recovery_armed.store(true);
  qozypro_dualmono7_supervisor_stop_workers();
  EXPECT_EQ(log.count("DUALMOON_SYNCOBSERVE_MILESTONE1_STOP_SUMMARY: worker_count=0 "
                      "reason=no_active_dualmoon_worker_handles"),
            1u);
  EXPECT_EQ(log.count("DUALMONO7_SUPERVISOR_STOP_BEGIN"), 0u);
  EXPECT_FALSE(g_alpha15_recovery_armed.load());
  EXPECT_EQ(g_alpha15_control_epoch.load(), epoch + 1);
}

TEST(SupervisorStopSummary, OffsetsAndDriftsWithTheirVerdicts) {
  DualmoonStopSummaryInputs in;
  in.worker_count = 2;
  in.left_handle = in.right_handle = true;
  in.left_status_ok = in.right_status_ok = true;
  in.left_status.sync_epoch = in.right_status.sync_epoch = "1000_pipewire";
  in.left_status.source = in.right_status.source = "pipewire";
  in.left_status.phase = in.right_status.phase = "rtp_egress";
  // The 25,000,000 difference between the first RTP stamps is reported as 25 ms, a warning.
  in.left_status.first_rtp_qpc = 1000000000ULL;
  in.right_status.first_rtp_qpc = 1025000000ULL;
  // 441 frames of difference are reported as a 10 ms drift, which is 44.1 frames per ms, a watch.
  in.left_status.last_rtp_source_frame_index = 10441;
  in.right_status.last_rtp_source_frame_index = 10000;
  // The duration is now minus the epoch's leading number: 4000 - 1000 = 3000 ms.
  in.now_unix_ms = 4000;
  std::string line = dualmoon_stop_summary_line(in);
  EXPECT_NE(line.find("sync_epoch=1000_pipewire source=pipewire duration_ms=3000 worker_count=2"), std::string::npos);
  EXPECT_NE(line.find(" first_rtp_delta_ms=25.000000 first_rtp_verdict=warning delta_frames=441 "
                      "latest_drift_ms=10.000000 latest_drift_verdict=watch max_observed_abs_drift_ms=0.000000 "
                      "max_observed_abs_drift_verdict=ok "),
            std::string::npos)
      << line;
  // Swapping the indexes flips the sign of the frames and the drift but keeps the verdict, so the
  // verdict goes by magnitude.
  std::swap(in.left_status.last_rtp_source_frame_index, in.right_status.last_rtp_source_frame_index);
  line = dualmoon_stop_summary_line(in);
  EXPECT_NE(line.find(" delta_frames=-441 latest_drift_ms=-10.000000 latest_drift_verdict=watch"), std::string::npos);

  // Left status unreadable: epoch and source from the right file, the
  // offsets from the sync observer.
  in.left_status_ok = false;
  in.right_status.sync_epoch = "2000_testtone";
  in.right_status.source = "testtone";
  // Observer values are in µs: 31000 gives 31 ms, a fail, and -12500 gives -12.5 ms, a watch.
  in.observer_first_rtp_delta_us = 31000;
  in.observer_last_drift_us = -12500;
  in.observer_max_abs_drift_us = 20000;
  line = dualmoon_stop_summary_line(in);
  EXPECT_NE(line.find("sync_epoch=2000_testtone source=testtone duration_ms=2000"), std::string::npos) << line;
  EXPECT_NE(line.find(" first_rtp_delta_ms=31.000000 first_rtp_verdict=fail delta_frames=unknown "
                      "latest_drift_ms=-12.500000 latest_drift_verdict=watch max_observed_abs_drift_ms=20.000000 "
                      "max_observed_abs_drift_verdict=warning "),
            std::string::npos)
      << line;
  // Nothing parsed and no observer value: the handle's epoch, unknowns.
  in.right_status_ok = false;
  // -1 means no observer value, so the first delta is unknown.
  in.observer_first_rtp_delta_us = -1;
  // An epoch without a leading number gives a duration of 0.
  in.left_handle_epoch = "x_pipewire";
  line = dualmoon_stop_summary_line(in);
  EXPECT_NE(line.find("sync_epoch=x_pipewire source=unknown duration_ms=0 "), std::string::npos) << line;
  EXPECT_NE(line.find(" first_rtp_delta_ms=unknown first_rtp_verdict=unknown "), std::string::npos) << line;

  struct {
    double ms;
    const char* verdict;
  } table[] = {{0.0, "ok"}, {9.999, "ok"}, {10.0, "watch"}, {19.9, "watch"}, {20.0, "warning"}, {30.0, "fail"}};
  for (const auto& c : table) EXPECT_STREQ(dualmoon_sync_ms_verdict(c.ms), c.verdict) << c.ms;
}

// Both rms_db and peak_db are needed, and unknown tokens are ignored. Values are stored as they
// parse even when the result is false, as rms -20 with an infinite peak shows. A value out of
// float range, NaN or infinity fails, and so does a negative block count.
TEST(SupervisorMeterFile, LevelsMustBeFiniteNumbersInRange) {
  struct Case {
    const char* text;
    bool ok;
    float rms, peak;
    uint64_t blocks;
  } cases[] = {
      {"role=left active=1 rms_db=-21.00 peak_db=-3.50 blocks=12 frames=1 unix_ms=1\n", true, -21.0f, -3.5f, 12},
      {"rms_db=-21 peak_db=-3 junk other=1", true, -21.0f, -3.0f, 0},
      {"peak_db=-3.00", false, -110.0f, -3.0f, 0},
      {"rms_db=x peak_db=-3", false, -110.0f, -110.0f, 0},
      {"rms_db=nan peak_db=-3", false, -110.0f, -110.0f, 0},
      {"rms_db=-20 peak_db=inf", false, -20.0f, -110.0f, 0},
      {"rms_db=-20 peak_db=1e300", false, -20.0f, -110.0f, 0},
      {"rms_db=-20 peak_db=-1 blocks=-5", false, -20.0f, -1.0f, 0},
      {"", false, -110.0f, -110.0f, 0},
  };
  for (const auto& c : cases) {
    float rms = -110.0f, peak = -110.0f;
    uint64_t blocks = 0;
    EXPECT_EQ(dualmono7_parse_meter_text(c.text, rms, peak, blocks), c.ok) << c.text;
    EXPECT_FLOAT_EQ(rms, c.rms) << c.text;
    EXPECT_FLOAT_EQ(peak, c.peak) << c.text;
    EXPECT_EQ(blocks, c.blocks) << c.text;
  }
}

}  // namespace
}  // namespace qov
