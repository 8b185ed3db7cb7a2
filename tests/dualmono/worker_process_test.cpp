// The real qovask executable in worker mode, against the loopback test
// receiver: a finite test-tone run, a leg fed by a pair pipe on the pair
// clock, and the refusal of a worker without a target. The worker is a child
// process started the way the supervisor starts it; its lines are read from
// its standard output (console echo on) and its files from a private folder.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "dualmono/dualmono_test_support.hpp"
#include "dualmono/worker_process_support.hpp"
#include "peer/rtsp/rtsp_peer.hpp"
#include "playback/session_test_support.hpp"
#include "sources/pair_record.hpp"

extern char** environ;

namespace qov {
namespace {

using namespace std::chrono_literals;
using test::clock_ns;
using test::index_of;
using test::line_of;
using test::phase_of;
using test::receiver_at;
using test::WorkerProcess;
using test::write_go_file;

TEST(WorkerProcess, TwelveSecondsOfToneToTheLoopbackReceiver) {
  test::TempDir dir;
  auto peer = receiver_at("127.0.0.2");
  ASSERT_TRUE(peer);
  const int64_t target = clock_ns(CLOCK_MONOTONIC) + 1500000000;
  write_go_file(dir.file("go"), "e2e7", target);
  WorkerProcess w({"--target-ip", "127.0.0.2", "--source", "testtone", "--volume-db", "0", "--channel-select", "0",
                   "--seconds", "12", "--role", "left", "--sync-epoch", "e2e7", "--sync-ready-file", dir.file("sync"),
                   "--sync-go-file", dir.file("go"), "--meter-file", dir.file("meter"), "--alpha15-health-file",
                   dir.file("health"), "--tone-status-file", dir.file("tone")},
                  dir.file("out"));
  ASSERT_TRUE(w.started());

  // Every phase the sync status file passes through, in order.
  std::vector<std::string> phases;
  const auto end = std::chrono::steady_clock::now() + 90s;
  while (!w.poll() && std::chrono::steady_clock::now() < end) {
    const std::string p = phase_of(test::read_whole(dir.file("sync")));
    if (!p.empty() && (phases.empty() || phases.back() != p)) phases.push_back(p);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(w.wait(10s), 0);
  const std::string last = phase_of(test::read_whole(dir.file("sync")));
  if (phases.empty() || phases.back() != last) phases.push_back(last);
  const std::vector<std::string> want = {"ready", "started", "rtp_egress", "worker_exit_after_pcm"};
  EXPECT_EQ(phases, want);

  // The worker's lines in their order, with their keys.
  const auto lines = w.lines();
  const char* const order[] = {"DUALMONO7_WORKER_PROCESS_ENTER:", "PIPEWIRE_WORKER_CODEC_AUTHORITY:",
                               "DUALMOON_AUDIOFILE_WORKERS1_WORKER_SOURCE_CONFIGURED:",
                               "DUALMOON_SYNC_WORKER_READY:", "DUALMONO7_WORKER_SCHEDULE_WAIT:",
                               "DUALMOON_SYNC_GO_RECEIVED:", "DUALMOON_SYNC_FIRST_AUDIO:",
                               "DUALMONO7_WORKER_START_NOW:", "DUALMONO7_PATCH1_WORKER_FINITE_RUN_ARMED:",
                               "DUALMONO7_WORKER_PROCESS_EXIT:"};
  std::size_t prev = 0;
  for (const char* tag : order) {
    const std::size_t at = index_of(lines, tag);
    ASSERT_NE(at, std::string::npos) << tag;
    EXPECT_GE(at, prev) << tag;
    prev = at;
  }
  EXPECT_TRUE(test::contains(line_of(lines, "DUALMONO7_WORKER_PROCESS_ENTER:"),
                             "role=left pid=") &&
              test::contains(line_of(lines, "DUALMONO7_WORKER_PROCESS_ENTER:"),
                             " target_ip=\"127.0.0.2\" source=testtone audio_path=\"\" loop_audio_file=false "
                             "tone_channels=2 endpoint_ordinal=-1 endpoint_id=\"\" "
                             "channel_select=role_default_or_stereo_LR_unchanged volume_db=0.000000 "
                             "alac_backend_mode=2 alac_backend=\"qoown_safe_escape_production\" "
                             "force_own_alac352=true"))
      << line_of(lines, "DUALMONO7_WORKER_PROCESS_ENTER:");
  EXPECT_TRUE(test::contains(line_of(lines, "DUALMONO7_WORKER_PROCESS_ENTER:"),
                             " seconds=12 run_mode=finite_seconds "));
  EXPECT_TRUE(test::contains(line_of(lines, "DUALMOON_SYNC_FIRST_AUDIO:"),
                             " target_qpc=" + std::to_string(target) + " "));
  EXPECT_TRUE(test::contains(line_of(lines, "STOP_SOURCE: source=Internal"),
                             " first=true previous_stop=false sequence=1 ") &&
              test::contains(line_of(lines, "STOP_SOURCE: source=Internal"), " detail=dualmono7_worker_scheduled_stop "))
      << line_of(lines, "STOP_SOURCE: source=Internal");
  // The scheduled stop keeps the full close delay.
  EXPECT_NE(index_of(lines, "qoVASKgtk CLOSE_DELAY_1200MS_BEGIN:"), std::string::npos);
  EXPECT_EQ(index_of(lines, "CLOSE_DELAY_SHORTENED"), std::string::npos);
  const std::string exit_line = line_of(lines, "DUALMONO7_WORKER_PROCESS_EXIT:");
  EXPECT_TRUE(test::contains(exit_line, "role=left target_ip=\"127.0.0.2\" meter_blocks="));
  EXPECT_TRUE(test::contains(exit_line, " exit_phase=after_pcm alpha15_pair_transport_fault=false exit_code=0 "
                                        "process_isolation=true pair_generation_recovery_owner=supervisor"))
      << exit_line;

  // What the receiver got: one clean stream of about 12 s, each packet the
  // tone sample for sample from its first frame on, and a TEARDOWN.
  const auto pkts = peer->media().rtp_packets();
  EXPECT_GT(pkts.size(), 4u * 44100 / 352);  // the 12 s include the connect, slow on a loaded machine
  EXPECT_LT(pkts.size(), 14u * 44100 / 352);
  test::expect_one_clean_epoch(pkts);
  for (const auto& v : peer->media().violations()) ADD_FAILURE() << v.kind << " " << v.detail;
  const std::vector<int16_t> pcm = peer->media().decoded_pcm();
  EXPECT_EQ(pcm.size(), 2 * 352 * pkts.size());
  EXPECT_EQ(test::first_tone_mismatch(pcm, pcm.size() / 2, pcm.size() / 2), -1);
  EXPECT_EQ(peer->requests_of("TEARDOWN").size(), 1u);

  // The files the supervisor reads were left by the worker, owner-only.
  for (const char* f : {"sync", "meter", "health", "tone"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file(f).c_str(), &st), 0) << f;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // The tone status as the file-IPC thread last saw it: the thread is
  // stopped before the session, so the cut tone's final verdict may come
  // after its last write.
  const std::string tone = test::read_whole(dir.file("tone"));
  EXPECT_TRUE(test::contains(tone, "role=left phase=progress ") || test::contains(tone, "role=left phase=final "))
      << tone;
  EXPECT_TRUE(test::contains(tone, " started=1 ")) << tone;
  EXPECT_TRUE(test::contains(test::read_whole(dir.file("meter")), "role=left active=1 "));
}

TEST(WorkerProcess, WithoutTargetExitsTwoAndTouchesNothing) {
  test::TempDir dir;
  WorkerProcess w({"--source", "testtone", "--seconds", "3", "--sync-ready-file", dir.file("sync"), "--meter-file",
                   dir.file("meter"), "--alpha15-health-file", dir.file("health"), "--tone-status-file",
                   dir.file("tone"), "--control-file", dir.file("control")},
                  dir.path + "/../" + std::filesystem::path(dir.path).filename().string() + ".out");
  ASSERT_TRUE(w.started());
  EXPECT_EQ(w.wait(30s), 2);
  const auto lines = w.lines();
  std::filesystem::remove(dir.path + "/../" + std::filesystem::path(dir.path).filename().string() + ".out");
  EXPECT_NE(index_of(lines, "DUALMONO7_WORKER_PROCESS_ENTER: role=unknown pid="), std::string::npos);
  EXPECT_NE(index_of(lines, "qoVASKgtk DUALMONO7_WORKER_ABORT: reason=empty_target_ip"), std::string::npos);
  EXPECT_EQ(index_of(lines, "DUALMOON_SYNC_WORKER_READY:"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

// SIGTERM (the supervisor's stop) while the tone streams: the worker asks its
// session to stop, the teardown reaches the receiver, and the worker exits 0
// with its exit line and phase. SIGINT while the worker still waits for the
// go file: no session at all, exit 0 before any PCM.
TEST(WorkerProcess, StopSignalEndsTheSessionThroughItsTeardown) {
  test::TempDir dir;
  auto peer = receiver_at("127.0.0.240");
  ASSERT_TRUE(peer);
  write_go_file(dir.file("go"), "sig1", clock_ns(CLOCK_MONOTONIC));
  WorkerProcess w({"--target-ip", "127.0.0.240", "--source", "testtone", "--volume-db", "0", "--seconds", "0",
                   "--role", "left", "--sync-epoch", "sig1", "--sync-ready-file", dir.file("sync"), "--sync-go-file",
                   dir.file("go"), "--meter-file", dir.file("meter")},
                  dir.file("out"));
  ASSERT_TRUE(w.started());
  // One second of tone decoded at the receiver (a hang guard only).
  const bool streamed = peer->media().wait_for_decoded_frames(44100, 90000);
  ASSERT_TRUE(streamed) << test::read_whole(dir.file("out")).substr(0, 4000);
  ASSERT_FALSE(w.poll()) << "a continuous run ended by itself";
  ASSERT_EQ(::kill(w.pid(), SIGTERM), 0);
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(w.wait(30s), 0);
  const auto stop_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count();
  RecordProperty("sigterm_to_exit_ms", std::to_string(stop_ms));
  std::printf("SIGTERM to exit: %lld ms\n", static_cast<long long>(stop_ms));

  const auto lines = w.lines();
  const std::size_t sig = index_of(lines, "qoVASKgtk DUALMONO7_WORKER_SIGNAL_STOP: role=left signal=SIGTERM ");
  const std::size_t stop = index_of(lines, "STOP_SOURCE: source=Internal");
  const std::size_t ended = index_of(lines, "DUALMONO7_PATCH1_WORKER_CONTINUOUS_RUN_ENDED:");
  const std::size_t exit = index_of(lines, "DUALMONO7_WORKER_PROCESS_EXIT:");
  ASSERT_NE(sig, std::string::npos);
  ASSERT_NE(stop, std::string::npos);
  ASSERT_NE(ended, std::string::npos);
  ASSERT_NE(exit, std::string::npos);
  EXPECT_LT(sig, stop);
  EXPECT_LT(stop, ended);
  EXPECT_LT(ended, exit);
  EXPECT_TRUE(test::contains(lines[sig], " sender_pid=" + std::to_string(::getpid()) + " first=true "))
      << lines[sig];
  EXPECT_TRUE(test::contains(lines[stop], " first=true previous_stop=false sequence=1 ") &&
              test::contains(lines[stop], " detail=dualmono7_worker_sigterm_stop "))
      << lines[stop];
  EXPECT_TRUE(test::contains(lines[exit], " exit_phase=after_pcm alpha15_pair_transport_fault=false exit_code=0 "))
      << lines[exit];
  EXPECT_EQ(phase_of(test::read_whole(dir.file("sync"))), "worker_exit_after_pcm");
  // The TEARDOWN must come well inside the supervisor's 1.5 s grace: the
  // session's close delay is shortened for a signalled worker.
  EXPECT_NE(index_of(lines, "qoVASKgtk CLOSE_DELAY_SHORTENED_BEGIN: delay_ms=100 reason=worker_stop_signal "),
            std::string::npos);
  EXPECT_EQ(index_of(lines, "CLOSE_DELAY_1200MS_BEGIN"), std::string::npos);

  // The receiver: one clean stream of the tone up to the stop, then the
  // session's TEARDOWN.
  EXPECT_EQ(peer->requests_of("TEARDOWN").size(), 1u);
  const auto pkts = peer->media().rtp_packets();
  test::expect_one_clean_epoch(pkts);
  for (const auto& v : peer->media().violations()) ADD_FAILURE() << v.kind << " " << v.detail;
  const std::vector<int16_t> pcm = peer->media().decoded_pcm();
  EXPECT_EQ(pcm.size(), 2 * 352 * pkts.size());
  EXPECT_EQ(test::first_tone_mismatch(pcm, pcm.size() / 2, pcm.size() / 2), -1);
}

TEST(WorkerProcess, StopSignalBeforeTheStartEndsWithoutASession) {
  test::TempDir dir;
  auto peer = receiver_at("127.0.0.241");
  ASSERT_TRUE(peer);
  // No go file: the worker waits for one up to 6 s after its planned start.
  WorkerProcess w({"--target-ip", "127.0.0.241", "--source", "testtone", "--seconds", "0", "--role", "right",
                   "--sync-epoch", "sig2", "--sync-ready-file", dir.file("sync"), "--sync-go-file", dir.file("go")},
                  dir.file("out"));
  ASSERT_TRUE(w.started());
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (phase_of(test::read_whole(dir.file("sync"))) != "ready" && !w.poll() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(phase_of(test::read_whole(dir.file("sync"))), "ready");
  ASSERT_EQ(::kill(w.pid(), SIGINT), 0);
  EXPECT_EQ(w.wait(30s), 0);

  const auto lines = w.lines();
  EXPECT_NE(index_of(lines, "qoVASKgtk DUALMONO7_WORKER_SIGNAL_STOP: role=right signal=SIGINT "), std::string::npos);
  EXPECT_NE(index_of(lines, "qoVASKgtk DUALMONO7_WORKER_STOPPED_BEFORE_START: role=right "), std::string::npos);
  for (const char* absent : {"DUALMOON_SYNC_GO_TIMEOUT_FAIL_OPEN:", "DUALMONO7_WORKER_START_NOW:", "STOP_SOURCE:"})
    EXPECT_EQ(index_of(lines, absent), std::string::npos) << absent;
  EXPECT_TRUE(test::contains(line_of(lines, "DUALMONO7_WORKER_PROCESS_EXIT:"),
                             " meter_blocks=0 meter_frames=0 exit_phase=before_pcm alpha15_pair_transport_fault=false "
                             "exit_code=0 "));
  EXPECT_EQ(phase_of(test::read_whole(dir.file("sync"))), "worker_exit_before_pcm");
  EXPECT_EQ(peer->connections(), 0);
}

// The pair's PCM: left and right apart, and every frame different, so that a
// swapped or mixed channel, a lost, repeated or resampled record all show at
// the receiver.
int16_t pair_left(uint64_t frame) { return static_cast<int16_t>(static_cast<int64_t>((frame * 37) % 20000) - 10000); }
int16_t pair_right(uint64_t frame) { return static_cast<int16_t>(12000 - static_cast<int64_t>((frame * 53) % 24000)); }

TEST(WorkerProcess, PairPipeLegStreamsOnThePairClock) {
  test::TempDir dir;
  auto peer = receiver_at("127.0.0.231");
  ASSERT_TRUE(peer);
  const std::string fifo = dir.file("right.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A leg that ends early closes its read end: the broker's write then fails
  // with EPIPE instead of ending the test process.
  ::signal(SIGPIPE, SIG_IGN);
  constexpr uint16_t kSeq = 40000;
  constexpr uint32_t kTs = 4294900000u;  // wraps within the run
  constexpr uint64_t kRecords = 3 * 44100 / 352;
  write_go_file(dir.file("go"), "pair1", clock_ns(CLOCK_MONOTONIC) + 300000000);
  WorkerProcess w({"--target-ip", "127.0.0.231", "--source", "pipewire", "--volume-db", "0", "--role", "right",
                   "--channel-select", "2", "--seconds", "0", "--sync-epoch", "pair1", "--sync-go-file",
                   dir.file("go"), "--sync-ready-file", dir.file("sync"), "--alpha09-pcm-fifo", fifo,
                   "--alpha09-pair-seq", std::to_string(kSeq), "--alpha09-pair-ts", std::to_string(kTs)},
                  dir.file("out"));
  ASSERT_TRUE(w.started());

  // The broker's side: the write end opens once the leg's session reads;
  // the pair clock starts 400 ms later and each record goes 300 ms ahead of
  // its packet's due time, so that the leg's start-up gates are met before
  // the pair start even on a loaded machine.
  int64_t start_mono = 0, realtime_minus_mono = 0;
  std::thread broker([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    start_mono = clock_ns(CLOCK_MONOTONIC) + 400000000;
    realtime_minus_mono = clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_MONOTONIC);
    for (uint64_t n = 0; n < kRecords; ++n) {
      const int64_t due = start_mono + static_cast<int64_t>(n * 352 * 1000000000ull / 44100);
      while (clock_ns(CLOCK_MONOTONIC) < due - 300000000) std::this_thread::sleep_for(1ms);
      QoAlpha09PairPcmRecord r;
      r.serial = n;
      r.pair_start_mono_ns = static_cast<uint64_t>(start_mono);
      r.pair_start_ntp64 = 0xE100000000000000ull;
      r.base_rtp_ts = kTs;
      r.base_rtp_seq = kSeq;
      for (uint64_t f = 0; f < 352; ++f) {
        r.pcm[2 * f] = pair_left(n * 352 + f);
        r.pcm[2 * f + 1] = pair_right(n * 352 + f);
      }
      const PairRecordBytes b = encode_pair_record(r);
      if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) break;
    }
    ::close(fd);  // the end of the pipe ends the leg
  });
  const int code = w.wait(90s);
  broker.join();
  EXPECT_EQ(code, 0);
  const auto lines = w.lines();
  for (const char* tag : {"STOP_SOURCE:", "ALPHA09_PAIR_SOURCE", "ALPHA11_PAIR_SOURCE", "PAIR_CLOCK"}) {
    for (const auto& l : lines)
      if (l.find(tag) != std::string::npos) std::printf("%s\n", l.substr(0, 400).c_str());
  }
  EXPECT_NE(index_of(lines, "ALPHA09_PAIR_CLOCK_WORKER_BOUND:"), std::string::npos);
  EXPECT_NE(index_of(lines, "ALPHA11_PAIR_SOURCE_UNEXPECTED_EOF:"), std::string::npos);
  EXPECT_TRUE(test::contains(line_of(lines, "DUALMONO7_WORKER_PROCESS_EXIT:"),
                             "exit_phase=after_pcm alpha15_pair_transport_fault=false exit_code=0"));
  EXPECT_EQ(phase_of(test::read_whole(dir.file("sync"))), "worker_exit_after_pcm");

  // The receiver: the pair's sequence and timestamp from record 0 on, the
  // right channel on both sides, record n in packet n, never before T(n).
  const auto pkts = peer->media().rtp_packets();
  ASSERT_GT(pkts.size(), kRecords / 2);
  EXPECT_LE(pkts.size(), kRecords);
  for (const auto& v : peer->media().violations()) ADD_FAILURE() << v.kind << " " << v.detail;
  const std::vector<int16_t> pcm = peer->media().decoded_pcm();
  ASSERT_EQ(pcm.size(), 2 * 352 * pkts.size());
  int64_t early = 0, worst_late_ns = 0;
  for (std::size_t n = 0; n < pkts.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(pkts[n].header.seq, static_cast<uint16_t>(kSeq + n));
    EXPECT_EQ(pkts[n].header.timestamp, static_cast<uint32_t>(kTs + 352 * n));
    // Channel select 2: record n's right channel on both sides of packet n,
    // sample for sample.
    for (uint64_t f = 0; f < 352; ++f) {
      const uint64_t frame = n * 352 + f;
      if (pcm[2 * frame] != pair_right(frame) || pcm[2 * frame + 1] != pair_right(frame)) {
        ADD_FAILURE() << "frame " << f << " of packet " << n << ": " << pcm[2 * frame] << "," << pcm[2 * frame + 1]
                      << " want " << pair_right(frame) << " on both sides";
        break;
      }
    }
    const int64_t due_real = start_mono + static_cast<int64_t>(n * 352 * 1000000000ull / 44100) + realtime_minus_mono;
    ASSERT_NE(pkts[n].kernel_ns, 0);
    // 1 ms for the reading of the two clocks apart.
    if (pkts[n].kernel_ns < due_real - 1000000) ++early;
    worst_late_ns = std::max(worst_late_ns, pkts[n].kernel_ns - due_real);
  }
  EXPECT_EQ(early, 0) << "packets sent before their pair-clock deadline";
  // The sender itself ends a pair leg that falls 510 ms behind.
  EXPECT_LT(worst_late_ns, 510839002);
  RecordProperty("worst_late_us", std::to_string(worst_late_ns / 1000));
  std::printf("latest packet after its pair-clock deadline: %ld us\n", static_cast<long>(worst_late_ns / 1000));
  EXPECT_EQ(peer->requests_of("TEARDOWN").size(), 1u);
}

}  // namespace
}  // namespace qov
