// A whole stereo pair: the supervisor in this test process, the real qovask
// executable as the two workers, and two loopback test receivers, one per
// leg. The live source runs through the broker's capture seam (left and
// right channel apart); the test tone runs through each worker's own tone.
// The supervisor stop ends both workers and leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <thread>

#include "dualmono/dualmono_test_support.hpp"
#include "dualmono/meter_ipc.hpp"
#include "dualmono/pair_broker.hpp"
#include "dualmono/pair_launch.hpp"
#include "dualmono/supervisor_records.hpp"
#include "dualmono/supervisor_stop.hpp"
#include "dualmono/sync_barrier_supervisor.hpp"
#include "dualmono/worker_launch.hpp"
#include "playback/session_test_support.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;

// Hosts of the two receivers (no other test binds them).
constexpr int kLeftHost = 177;
constexpr int kRightHost = 178;

AirRxDevice receiver_device(int host) {
  AirRxDevice d = test::scanned_receiver(host);
  d.name = "Pair leg " + std::to_string(host);
  return d;
}

// The live source: every frame's value tells its index, the right channel
// is the left one negated and shifted, so a swapped, mixed or repeated
// channel shows at once.
int16_t live_left(uint64_t frame) { return static_cast<int16_t>(1 + frame % 30000); }
int16_t live_right(uint64_t frame) { return static_cast<int16_t>(-2 - static_cast<int64_t>(frame % 30000)); }

using test::no_child_left;

std::string value_of(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return {};
  const auto from = at + key.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

int64_t realtime_minus_steady_ns() {
  timespec r{}, m{};
  ::clock_gettime(CLOCK_MONOTONIC, &m);
  ::clock_gettime(CLOCK_REALTIME, &r);
  return (static_cast<int64_t>(r.tv_sec) - m.tv_sec) * 1000000000 + (r.tv_nsec - m.tv_nsec);
}

class PairEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    dualmono7_set_worker_executable_for_test(QOV_QOVASK_BINARY);
    // The stop's SIGTERM grace, wide here: these tests check that each
    // worker ends its own session (TEARDOWN at its receiver, no SIGKILL),
    // not how fast. Under the sanitizers every worker's exit runs the leak
    // check over its whole heap after its last record, which on a loaded
    // machine took up to a second on top of a half-second teardown, past
    // the production grace of 1.5 s. The bound is only a hang guard.
    dualmono7_set_stop_grace_for_test(15000ms);
    left_ = test::start_receiver(kLeftHost);
    right_ = test::start_receiver(kRightHost);
    ASSERT_TRUE(left_ && right_) << "a loopback receiver did not start";
  }
  void TearDown() override {
    qozypro_dualmono7_supervisor_stop_workers_impl(true);
    dualmoon_sync_barrier_threads_shutdown();
    set_pair_broker_capture_for_test({});
    dualmono7_set_worker_executable_for_test("");
  }

  PairLaunchRequest request(AudioSourceMode source) const {
    PairLaunchRequest r;
    r.left = receiver_device(kLeftHost);
    r.right = receiver_device(kRightHost);
    r.source = source;
    r.volume_db = 0.0;  // unity gain: the receivers must decode the source sample for sample
    r.ui_left_leg_db = 0.0;
    r.ui_right_leg_db = 0.0;
    r.ui_left_channel_select = 1;
    r.ui_right_channel_select = 2;
    return r;
  }

  // Stops the pair as the window's Stop does, and checks that each worker
  // ended its session properly inside the SIGTERM grace (TEARDOWN at its
  // receiver, no SIGKILL) and that nothing of the pair stays: no worker, no
  // IPC file or folder.
  void stop_and_expect_clean(const test::LogCapture& log, const std::string& ipc_dir) {
    qozypro_dualmono7_supervisor_stop_workers_impl(true);
    EXPECT_EQ(log.count("DUALMONO7_SUPERVISOR_TERMINATE_WORKER:"), 2u);
    EXPECT_EQ(log.count("DUALMONO7_SUPERVISOR_KILL_WORKER:"), 0u) << log.first("DUALMONO7_SUPERVISOR_KILL_WORKER:");
    EXPECT_EQ(left_->requests_of("TEARDOWN").size(), 1u) << "left receiver";
    EXPECT_EQ(right_->requests_of("TEARDOWN").size(), 1u) << "right receiver";
    EXPECT_TRUE(no_child_left());
    EXPECT_FALSE(std::filesystem::exists(ipc_dir)) << ipc_dir;
    const std::string end = log.first("DUALMONO7_SUPERVISOR_STOP_END:");
    EXPECT_TRUE(test::contains(end, " ipc_files_left=0 ipc_dir_removed=true")) << end;
  }

  std::unique_ptr<testpeer::RtspTestPeer> left_, right_;
};

TEST_F(PairEndToEnd, LivePairSharesOneClockAndEachReceiverDecodesItsOwnChannel) {
  test::LogCapture log;
  // The captured sound in real time: 441-frame blocks every 10 ms on an
  // absolute schedule, so the broker never sees a backlog of its own making.
  set_pair_broker_capture_for_test([](const WasapiLoopbackConfig&, std::atomic<bool>& stop,
                                      const CaptureBlockCallback& on_block) {
    WasapiLoopbackBlockInfo info;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<int16_t> block(2 * 441);
    for (uint64_t k = 0; !stop; ++k) {
      for (uint64_t f = 0; f < 441; ++f) {
        block[2 * f] = live_left(k * 441 + f);
        block[2 * f + 1] = live_right(k * 441 + f);
      }
      if (!on_block(block, 44100, 2, info)) break;
      std::this_thread::sleep_until(t0 + (k + 1) * 10ms);
    }
    return WasapiLoopbackResult{};
  });
  ASSERT_TRUE(dualmono7_supervisor_launch_pair(request(AudioSourceMode::PipeWireOutputMonitor)));
  const auto handles = dualmono7_copy_worker_handles();
  ASSERT_EQ(handles.size(), 2u);
  const std::string go_file = handles[0].sync_go_file;

  // Three seconds of sound at both receivers. The waits sleep on the
  // receivers' own notice of each packet: polling with a copy of every
  // packet so far would take from the legs the processor time they need to
  // keep their pair clock on a small, loaded machine.
  // The go file comes before the first packet; read it while it is there.
  std::string go;
  test::wait_until([&] { return !(go = test::read_whole(go_file)).empty(); }, 60s, 10ms);
  const std::size_t want = 3 * 44100 / 352;
  const bool enough = left_->media().wait_for_rtp(want, 60000) && right_->media().wait_for_rtp(want, 60000);
  EXPECT_TRUE(enough) << "left " << left_->media().rtp_packets().size() << " right "
                      << right_->media().rtp_packets().size() << " packets";
  EXPECT_TRUE(test::contains(go, "reason=both_workers_ready")) << go;
  stop_and_expect_clean(log, handles[0].ipc_dir);
  const auto summaries = log.with("DUALMOON_SYNCOBSERVE_MILESTONE1_STOP_SUMMARY: sync_epoch=");
  ASSERT_EQ(summaries.size(), 1u);
  const std::string& summary = summaries.front().text;
  EXPECT_TRUE(test::contains(summary, " left_status_ok=true right_status_ok=true ")) << summary;
  EXPECT_FALSE(test::contains(summary, " first_rtp_delta_ms=unknown ")) << summary;

  // One clock: both legs start at the broker's sequence number and timestamp.
  const std::string epoch_line = log.first("ALPHA09_PAIR_MEDIA_EPOCH_CREATED:");
  ASSERT_FALSE(epoch_line.empty());
  const auto lp = left_->media().rtp_packets();
  const auto rp = right_->media().rtp_packets();
  ASSERT_FALSE(lp.empty());
  ASSERT_FALSE(rp.empty());
  test::expect_one_clean_epoch(lp);
  test::expect_one_clean_epoch(rp);
  EXPECT_EQ(std::to_string(lp[0].header.seq), value_of(epoch_line, "shared_seq"));
  EXPECT_EQ(std::to_string(lp[0].header.timestamp), value_of(epoch_line, "shared_ts"));
  EXPECT_EQ(lp[0].header.seq, rp[0].header.seq);
  EXPECT_EQ(lp[0].header.timestamp, rp[0].header.timestamp);
  // Each leg sends packet n at T(n) of the pair clock, never before it; a
  // late send on a loaded machine only shows in the spread of the first two.
  const std::string arm = log.first("ALPHA11_IMMUTABLE_PAIR_CLOCK_ARM:");
  const std::string start_ns = value_of(arm, "start_ns");
  ASSERT_FALSE(start_ns.empty()) << arm;
  const int64_t start_real = std::stoll(start_ns) + realtime_minus_steady_ns();
  for (const auto* pk : {&lp, &rp}) {
    std::size_t early = 0;
    for (std::size_t i = 0; i < pk->size(); ++i) {
      const int64_t due = start_real + static_cast<int64_t>(i * 352 * 1000000000ull / 44100);
      ASSERT_NE((*pk)[i].kernel_ns, 0);
      if ((*pk)[i].kernel_ns < due - 1000000) ++early;  // 1 ms for reading the two clocks apart
    }
    EXPECT_EQ(early, 0u) << (pk == &lp ? "left" : "right") << ": packets before their pair-clock deadline";
  }
  const int64_t apart_ns = std::llabs(lp[0].kernel_ns - rp[0].kernel_ns);
  RecordProperty("first_packets_apart_us", std::to_string(apart_ns / 1000));
  std::printf("first packets of the two legs %ld us apart (left %ld us, right %ld us after the pair start)\n",
              static_cast<long>(apart_ns / 1000), static_cast<long>((lp[0].kernel_ns - start_real) / 1000),
              static_cast<long>((rp[0].kernel_ns - start_real) / 1000));
  // The pair aims at the same instant; on a loaded machine a leg that is
  // not ready at T(0) sends late and catches up. This bound (under the
  // 510 ms after which a leg ends itself) only catches legs on different
  // starts.
  EXPECT_LT(apart_ns, 500000000) << "first packets " << apart_ns / 1000 << " us apart";
  for (const auto& v : left_->media().violations()) ADD_FAILURE() << "left " << v.kind << " " << v.detail;
  for (const auto& v : right_->media().violations()) ADD_FAILURE() << "right " << v.kind << " " << v.detail;

  // Packet n of both legs is pair record n: either bridged silence at both,
  // or the same captured frames, the left channel on both sides at the
  // left receiver and the right channel on both sides at the right one.
  const auto lpcm = left_->media().decoded_pcm();
  const auto rpcm = right_->media().decoded_pcm();
  ASSERT_EQ(lpcm.size(), 2 * 352 * lp.size());
  ASSERT_EQ(rpcm.size(), 2 * 352 * rp.size());
  const std::size_t n = std::min(lp.size(), rp.size());
  std::size_t captured = 0;
  int64_t last_first_frame = -1;
  for (std::size_t p = 0; p < n; ++p) {
    SCOPED_TRACE(p);
    const int16_t* l = &lpcm[2 * 352 * p];
    const int16_t* r = &rpcm[2 * 352 * p];
    if (l[0] == 0 && l[1] == 0) {
      for (std::size_t i = 0; i < 2 * 352; ++i) ASSERT_EQ(l[i], 0) << "left: a bridged record is silent";
      for (std::size_t i = 0; i < 2 * 352; ++i) ASSERT_EQ(r[i], 0) << "right: the same record is silent";
      continue;
    }
    ++captured;
    const int64_t first = l[0] - 1;  // frame index modulo 30000
    ASSERT_GE(first, 0) << "the left receiver plays the right channel";
    for (uint64_t f = 0; f < 352; ++f) {
      const uint64_t frame = static_cast<uint64_t>(first) + f;
      ASSERT_EQ(l[2 * f], live_left(frame)) << "left, frame " << f;
      ASSERT_EQ(l[2 * f + 1], live_left(frame)) << "left, frame " << f;
      ASSERT_EQ(r[2 * f], live_right(frame)) << "right, frame " << f;
      ASSERT_EQ(r[2 * f + 1], live_right(frame)) << "right, frame " << f;
    }
    // Captured frames go forward from record to record (no repeat).
    if (last_first_frame >= 0 && first < 29000) {
      EXPECT_NE(first, last_first_frame);
    }
    last_first_frame = first;
  }
  EXPECT_GT(captured, n / 2) << "most of the run is captured sound";
}

TEST_F(PairEndToEnd, TestTonePairPlaysAtBothReceiversUntilTheStop) {
  test::LogCapture log;
  ASSERT_TRUE(dualmono7_supervisor_launch_pair(request(AudioSourceMode::TestTone)));
  const auto handles = dualmono7_copy_worker_handles();
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(log.count("ALPHA09_PAIR_MEDIA_EPOCH_CREATED"), 0u);  // each worker makes its own tone

  const std::size_t want = 2 * 44100 / 352;
  EXPECT_TRUE(left_->media().wait_for_rtp(want, 60000) && right_->media().wait_for_rtp(want, 60000));
  const std::string go = test::read_whole(handles[0].sync_go_file);
  EXPECT_TRUE(test::contains(go, "reason=both_workers_ready")) << go;
  stop_and_expect_clean(log, handles[0].ipc_dir);

  // Each receiver decodes the 1 kHz tone from its first frame on.
  for (auto* peer : {left_.get(), right_.get()}) {
    const auto pkts = peer->media().rtp_packets();
    ASSERT_FALSE(pkts.empty());
    test::expect_one_clean_epoch(pkts);
    for (const auto& v : peer->media().violations()) ADD_FAILURE() << v.kind << " " << v.detail;
    const auto pcm = peer->media().decoded_pcm();
    ASSERT_EQ(pcm.size(), 2 * 352 * pkts.size());
    EXPECT_EQ(test::first_tone_mismatch(pcm, pcm.size() / 2, pcm.size() / 2), -1);
  }
}

}  // namespace
}  // namespace qov
