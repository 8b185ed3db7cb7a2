// The audio side of a stream handle with its real threads and the real
// encoder: pushes, translator, worker, governor controls, reprime and stop.
// The send queue is drained by the test itself (standing in for the sender),
// so these tests need no socket; time checks only guard against hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "alac/frame_encoder.hpp"
#include "core/thread_start.hpp"
#include "env_guard.hpp"
#include "experiment30_seam.hpp"
#include "pipeline/audio_worker.hpp"
#include "pipeline/experiment30_demand.hpp"
#include "pipeline/packet_refill.hpp"
#include "pipeline/stream_handle.hpp"
#include "policy/experiment30_low_water.hpp"
#include "rtp/epoch.hpp"
#include "rtp/pair_clock.hpp"
#include "support/wait_until.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kPacketPeriod = std::chrono::nanoseconds(352LL * 1000000000LL / 44100);
constexpr auto kHang = 10s;  // generous: the machine may be loaded by parallel builds
constexpr int kOwnEscapeLane = 2;

// A handle that encodes but sends nothing itself: the test drains its queue.
std::unique_ptr<StreamHandle> make_handle(uint32_t stream_type = 96) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  auto h = std::make_unique<StreamHandle>("127.0.0.1", 9, make_rtp_epoch(), key, MMarkerProofs{}, 352, true,
                                          kOwnEscapeLane, stream_type, 0, 3000,
                                          static_cast<uint8_t>(stream_type == 103 ? 103 : 96));
  std::lock_guard<std::mutex> lock(h->mutex);
  h->udp_sender_enabled = false;  // keeps the sender thread off
  return h;
}

bool encoder_works() {
  AlacFrameEncoder enc(44100, 2, 352, true, kOwnEscapeLane);
  return enc.available();
}

// 1 kHz at half scale, continuing phase across blocks.
class Tone {
 public:
  std::vector<int16_t> block(uint64_t frames) {
    std::vector<int16_t> v(frames * 2);
    for (uint64_t i = 0; i < frames; ++i, ++n_) {
      const auto s = static_cast<int16_t>(std::lround(16384.0 * std::sin(2.0 * M_PI * 1000.0 * n_ / 44100.0)));
      v[2 * i] = s;
      v[2 * i + 1] = s;
    }
    return v;
  }

 private:
  uint64_t n_ = 0;
};

// Stands in for the sender: takes packets at the packet clock (or at once),
// and records what it saw.
class Drainer {
 public:
  Drainer(StreamHandle& h, bool real_time) : h_(h), real_time_(real_time), t_([this] { run(); }) {}
  ~Drainer() { stop(); }
  void stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  uint64_t taken() const { return taken_; }
  uint64_t max_depth() const { return max_depth_; }
  uint64_t bad_frames() const { return bad_frames_; }
  uint64_t timestamp_gaps() const { return ts_gaps_; }

 private:
  void run() {
    auto next = Clock::now();
    bool have_ts = false;
    uint32_t last_ts = 0;
    while (!stop_) {
      {
        std::lock_guard<std::mutex> lock(h_.mutex);
        max_depth_ = std::max<uint64_t>(max_depth_, h_.packet_queue.size());
        while (!h_.packet_queue.empty()) {
          const auto& p = h_.packet_queue.front();
          if (p.frames != 352) ++bad_frames_;
          if (have_ts && static_cast<uint32_t>(p.timestamp - last_ts) != 352) ++ts_gaps_;
          last_ts = p.timestamp;
          have_ts = true;
          h_.packet_queue.pop_front();
          ++taken_;
          if (real_time_) break;
        }
      }
      if (real_time_) {
        next += kPacketPeriod;
        std::this_thread::sleep_until(next);
      } else {
        std::this_thread::sleep_for(200us);
      }
    }
  }

  StreamHandle& h_;
  bool real_time_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> taken_{0};
  std::atomic<uint64_t> max_depth_{0};
  std::atomic<uint64_t> bad_frames_{0};
  std::atomic<uint64_t> ts_gaps_{0};
  std::thread t_;
};

// close() must return; a hang fails the test instead of stalling the suite.
void close_within_watchdog(StreamHandle& h) {
  auto done = std::async(std::launch::async, [&h] { return h.close(); });
  if (done.wait_for(kHang) != std::future_status::ready) {
    ADD_FAILURE() << "close did not return within the watchdog";
    std::_Exit(3);
  }
  EXPECT_TRUE(done.get());
}

// ---- pushes -----------------------------------------------------------------

TEST(StreamAudioPush, RefusalsChangeNothing) {
  StreamHandle none;  // no encoder
  std::vector<int16_t> block(704, 1);
  EXPECT_FALSE(none.push_pcm_or_return(block));
  EXPECT_EQ(block.size(), 704u);
  EXPECT_FALSE(none.markers.m2);
  EXPECT_EQ(none.markers.m2_detail, "ALAC encoder unavailable; refusing raw PCM fallback. encoder allocation failed");
  EXPECT_FALSE(none.push_pcm(block));
  EXPECT_EQ(none.markers.m2_detail,
            "ALAC encoder unavailable; raw PCM is not a valid ALAC RTP payload. encoder allocation failed");
  EXPECT_EQ(none.pcm_queued_blocks, 0u);
  EXPECT_FALSE(none.translator_running);

  auto h = make_handle();
  std::vector<int16_t> empty;
  EXPECT_FALSE(h->push_pcm_or_return(empty));
  std::vector<int16_t> odd(703, 1);
  EXPECT_FALSE(h->push_pcm_or_return(odd));
  EXPECT_EQ(odd.size(), 703u);  // the caller keeps it
  EXPECT_NE(h->markers.m2_detail.find("PCM_BLOCK_ODD_SAMPLE_COUNT: samples=703"), std::string::npos);
  EXPECT_EQ(h->pcm_queued_blocks, 0u);
  EXPECT_FALSE(h->translator_running);
  close_within_watchdog(*h);
  EXPECT_FALSE(h->push_pcm_or_return(block));  // closed
  EXPECT_FALSE(h->flush_audio_encoder());
}

// Pushes with both threads held back, so the queue fills as the bridge sees it.
class HeldThreads {
 public:
  explicit HeldThreads(StreamHandle& h) : h_(h) {
    std::lock_guard<std::mutex> lock(h_.mutex);
    h_.translator_running = true;
    h_.audio_worker_running = true;
  }
  ~HeldThreads() {
    std::lock_guard<std::mutex> lock(h_.mutex);
    h_.translator_running = false;
    h_.audio_worker_running = false;
  }

 private:
  StreamHandle& h_;
};

TEST(StreamAudioPush, RealTimeQueueDropsTheOldestAt250Blocks) {
  auto h = make_handle();
  {
    HeldThreads held(*h);
    h->udp_sender_enabled = false;
    Tone tone;
    for (int i = 0; i < 250; ++i) {
      auto b = tone.block(352);
      ASSERT_TRUE(h->push_pcm_or_return(b)) << i;  // accepted although the UDP sender is off
      EXPECT_TRUE(b.empty());
    }
    EXPECT_EQ(h->pcm_queue_frames, 88000u);
    EXPECT_EQ(h->pcm_rejected_blocks, 0u);
    auto b = tone.block(352);
    EXPECT_TRUE(h->push_pcm_or_return(b));
    EXPECT_EQ(h->pcm_queue.size(), 250u);
    EXPECT_EQ(h->pcm_rejected_blocks, 1u);
    EXPECT_EQ(h->pcm_overwritten_frames, 352u);
    EXPECT_EQ(h->pcm_queue_frames, 88000u);
    EXPECT_NE(h->markers.m2_detail.find("HOMEPOD_SPSC_TRANSLATOR_BROADCASTER_QUEUE_OVERWRITE_OLDEST: try_send"),
              std::string::npos);
    // The oldest surviving block carries its own stamp: index 352, not the dropped 0.
    EXPECT_EQ(h->pcm_queue_stamps.front().source_frame_index, 352u);
    EXPECT_EQ(h->pcm_queue_stamps.back().source_frame_index, 250u * 352u);
    EXPECT_EQ(h->pcm_queue_stamps.size(), h->pcm_queue.size());
  }
  {
    // An emptied queue takes a block larger than its frame cap whole.
    HeldThreads held(*h);
    h->pcm_queue.clear();
    h->pcm_queue_stamps.clear();
    h->pcm_queue_frames = 0;
    std::vector<int16_t> big(2 * 90000, 0);
    EXPECT_TRUE(h->push_pcm_or_return(big));
    EXPECT_EQ(h->pcm_queue_frames, 90000u);
  }
  close_within_watchdog(*h);
}

TEST(StreamAudioPush, BufferedQueueRefusesAndTheCallerKeepsTheBlock) {
  auto h = make_handle(103);
  {
    HeldThreads held(*h);
    EXPECT_GT(h->pcm_queue_max_frames, 88200u);  // raised for type 103
    h->pcm_queue_capacity = 2;
    Tone tone;
    for (int i = 0; i < 2; ++i) {
      auto b = tone.block(352);
      ASSERT_TRUE(h->push_pcm_or_return(b));
    }
    auto b = tone.block(352);
    EXPECT_FALSE(h->push_pcm_or_return(b));
    EXPECT_EQ(b.size(), 704u);
    EXPECT_EQ(h->pcm_rejected_blocks, 1u);
    EXPECT_EQ(h->markers.m2_detail,
              "T103_BUFFERED_SPSC_BACKPRESSURE: try_send queue full; caller keeps block for retry; no overwrite "
              "no_loss_fifo=true");
    h->pcm_queue.clear();
    h->pcm_queue_stamps.clear();
    h->pcm_queue_frames = 0;
  }
  close_within_watchdog(*h);
}

TEST(StreamAudioPush, StampedPushCarriesTheCaptureTime) {
  auto h = make_handle();
  {
    HeldThreads held(*h);
    std::vector<int16_t> b(704, 0);
    EXPECT_TRUE(h->push_pcm_wasapi_stamped_or_return(b, 123456, 777));
    std::vector<int16_t> c(704, 0);
    const int64_t before = StreamHandle::source_age_now_qpc_us();
    EXPECT_TRUE(h->push_pcm_wasapi_stamped_or_return(c, 9, 0));
    const auto& s0 = h->pcm_queue_stamps[0];
    EXPECT_EQ(s0.source_frame_index, 123456u);
    EXPECT_EQ(s0.source_qpc_us, 777);
    EXPECT_TRUE(s0.forced_live);
    EXPECT_GE(h->pcm_queue_stamps[1].source_qpc_us, before);  // 0 means "now"
    h->pcm_queue.clear();
    h->pcm_queue_stamps.clear();
    h->pcm_queue_frames = 0;
  }
  close_within_watchdog(*h);
}

TEST(StreamAudioPush, FirstPushStartsTranslatorThenWorker) {
  if (!encoder_works()) GTEST_FAIL() << "the own escape encoder lane is not available";
  auto h = make_handle();
  Tone tone;
  auto b = tone.block(352);
  EXPECT_TRUE(h->push_pcm_or_return(b));
  {
    std::lock_guard<std::mutex> lock(h->mutex);
    EXPECT_TRUE(h->translator_running);
    EXPECT_TRUE(h->audio_worker_running);
  }
  close_within_watchdog(*h);
  std::lock_guard<std::mutex> lock(h->mutex);
  EXPECT_FALSE(h->translator_running);
  EXPECT_FALSE(h->audio_worker_running);
}

// A translator or audio worker that the system refuses to start leaves the
// stream without that thread and says so as a worker failure (the health
// snapshot and M10 carry the reason); the next push starts it.
TEST(StreamAudioPush, RefusedWorkerStartIsRecordedAndRetried) {
  if (!encoder_works()) GTEST_FAIL() << "the own escape encoder lane is not available";
  const std::string refused = " thread could not start: thread start refused for test: " +
                              std::make_error_code(std::errc::resource_unavailable_try_again).message();
  struct Row {
    const char* thread;
    bool translator_runs;  // after the refused push
  };
  for (const Row row : {Row{"homepod translator", false}, Row{"audio worker", true}}) {
    SCOPED_TRACE(row.thread);
    auto h = make_handle();
    Tone tone;
    set_refused_thread_starts_for_test({row.thread});
    auto b = tone.block(352);
    EXPECT_TRUE(h->push_pcm_or_return(b)) << "the block is queued all the same";
    // Refused again on every push: M10 names the refusal once.
    std::string detail_after_first;
    {
      std::lock_guard<std::mutex> lock(h->mutex);
      detail_after_first = h->markers.m10_detail;
    }
    for (int k = 0; k < 3; ++k) {
      auto again = tone.block(352);
      EXPECT_TRUE(h->push_pcm_or_return(again));
    }
    {
      std::lock_guard<std::mutex> lock(h->mutex);
      EXPECT_EQ(h->markers.m10_detail, detail_after_first);
    }
    set_refused_thread_starts_for_test({});
    {
      std::lock_guard<std::mutex> lock(h->mutex);
      EXPECT_EQ(h->translator_running, row.translator_runs);
      EXPECT_FALSE(h->audio_worker_running);
      EXPECT_FALSE(h->audio_worker_thread.joinable());
      EXPECT_FALSE(h->markers.m10);
      EXPECT_NE(h->markers.m10_detail.find(" worker_thread_start_failed=true " + std::string(row.thread) + refused),
                std::string::npos)
          << h->markers.m10_detail;
    }
    const QoStreamHealthSnapshot snap = h->health_snapshot();
    EXPECT_TRUE(snap.audio_worker_exception);
    EXPECT_EQ(snap.audio_worker_exception_detail, "thread_start_failed=" + std::string(row.thread) + refused);

    auto next = tone.block(352);
    EXPECT_TRUE(h->push_pcm_or_return(next));
    {
      std::lock_guard<std::mutex> lock(h->mutex);
      EXPECT_TRUE(h->translator_running);
      EXPECT_TRUE(h->audio_worker_running);
    }
    close_within_watchdog(*h);
  }
}

// ---- translator and source epoch ------------------------------------------------

TEST(StreamAudioTranslator, OversizedBlockKeepsItsNewestFrames) {
  if (!encoder_works()) GTEST_FAIL() << "the own escape encoder lane is not available";
  auto h = make_handle();
  {
    std::lock_guard<std::mutex> lock(h->mutex);
    h->audio_worker_running = true;  // only the translator runs: the block stays in homepod_queue
  }
  std::vector<int16_t> big(2 * 200000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<int16_t>(i / 2 % 1000);
  std::vector<int16_t> b = big;
  ASSERT_TRUE(h->push_pcm_wasapi_stamped_or_return(b, 1000, 5000000));
  ASSERT_TRUE(test::wait_until_locked(h->mutex, [&] { return !h->homepod_queue.empty(); }, kHang));
  {
    std::lock_guard<std::mutex> lock(h->mutex);
    ASSERT_EQ(h->homepod_queue.front().size(), 2u * 176400u);
    EXPECT_EQ(h->homepod_queue.front()[0], static_cast<int16_t>(23600 % 1000));
    const auto& s = h->homepod_queue_stamps.front();
    EXPECT_EQ(s.source_frame_index, 1000u + 23600u);
    EXPECT_EQ(s.frames, 176400u);
    EXPECT_EQ(s.source_qpc_us, 5000000 + static_cast<int64_t>(23600 * (1e6 / 44100)));
    EXPECT_EQ(h->homepod_queue_frames, 176400u);
    h->audio_worker_running = false;
  }
  close_within_watchdog(*h);
}

TEST(StreamAudioTranslator, PerReceiverQueueHolds501Blocks) {
  if (!encoder_works()) GTEST_FAIL() << "the own escape encoder lane is not available";
  auto h = make_handle();
  {
    std::lock_guard<std::mutex> lock(h->mutex);
    h->audio_worker_running = true;  // the worker stays away: blocks pile up in homepod_queue
  }
  Tone tone;
  for (int i = 0; i < 600; ++i) {
    auto b = tone.block(352);
    ASSERT_TRUE(h->push_pcm_or_return(b));
    if (i % 100 == 99) {
      ASSERT_TRUE(test::wait_until_locked(h->mutex, [&] { return h->pcm_queue.empty(); }, kHang));
    }
  }
  ASSERT_TRUE(test::wait_until_locked(
      h->mutex, [&] { return h->pcm_queue.empty() && h->homepod_translator_blocks == 600; }, kHang));
  {
    std::lock_guard<std::mutex> lock(h->mutex);
    EXPECT_EQ(h->pcm_rejected_blocks, 0u);
    EXPECT_EQ(h->homepod_queue.size(), 501u);
    EXPECT_EQ(h->homepod_queue_frames, 176352u);
    EXPECT_EQ(h->homepod_overwritten_frames, 99u * 352u);
    EXPECT_EQ(h->homepod_queue_stamps.size(), 501u);
    EXPECT_EQ(h->homepod_queue_stamps.front().source_frame_index, 99u * 352u);  // its own stamp
    EXPECT_EQ(h->homepod_translated_frames, 600u * 352u);
    h->audio_worker_running = false;
  }
  close_within_watchdog(*h);
}

TEST(StreamAudioTranslator, FlushStartsBothThreads) {
  if (!encoder_works()) GTEST_FAIL() << "the own escape encoder lane is not available";
  auto h = make_handle();
  EXPECT_TRUE(h->flush_audio_encoder());
  {
    std::lock_guard<std::mutex> lock(h->mutex);
    EXPECT_TRUE(h->translator_running);
    EXPECT_TRUE(h->audio_worker_running);
  }
  close_within_watchdog(*h);
}

TEST(StreamAudioTranslator, SourceEpochResetEmptiesBothQueues) {
  auto h = make_handle();
  {
    HeldThreads held(*h);
    Tone tone;
    for (int i = 0; i < 3; ++i) {
      auto b = tone.block(352);
      ASSERT_TRUE(h->push_pcm_or_return(b));
    }
    h->homepod_queue.push_back(tone.block(352));
    h->homepod_queue_stamps.push_back({});
    h->homepod_queue_frames = 352;
    h->source_age_p95_us.store(1234);
  }
  h->reset_wasapi_source_epoch(1, "legacy_hot_rebind_new_capture_source");  // same generation: nothing
  EXPECT_EQ(h->pcm_queue.size(), 3u);
  const uint16_t seq = h->rtp_seq;
  const uint32_t ts = h->rtp_timestamp;
  h->reset_wasapi_source_epoch(2, "legacy_hot_rebind_new_capture_source");
  EXPECT_TRUE(h->pcm_queue.empty());
  EXPECT_TRUE(h->pcm_queue_stamps.empty());
  EXPECT_TRUE(h->homepod_queue.empty());
  EXPECT_EQ(h->pcm_queue_frames, 0u);
  EXPECT_EQ(h->homepod_queue_frames, 0u);
  EXPECT_EQ(h->source_age_p95_us.load(), 0u);
  EXPECT_EQ(h->pcm_ingress_frames, 3u * 352u);  // totals stay
  EXPECT_EQ(h->pcm_queued_blocks, 3u);
  EXPECT_EQ(h->rtp_seq, seq);
  EXPECT_EQ(h->rtp_timestamp, ts);
  EXPECT_EQ(h->wasapi_source_generation.load(), 2u);
  close_within_watchdog(*h);
}

// ---- the worker with a real-time tone ------------------------------------------

TEST(StreamAudioWorker, RealTimeToneFirstPacketAfter2816Frames) {
  if (!encoder_works()) GTEST_FAIL() << "the own escape encoder lane is not available";
  test::EnvGuard env({});
  auto h = make_handle();
  h->configure_common_packet_refill_source(kRefillSourceTestTone);
  Drainer drain(*h, true);
  Tone tone;
  auto next = Clock::now();
  for (int k = 1; k <= 8; ++k) {
    auto b = tone.block(352);
    ASSERT_TRUE(h->push_pcm_or_return(b));
    if (k < 8) {
      ASSERT_TRUE(
          test::wait_until_locked(h->mutex, [&] { return h->pcm_queue.empty() && h->homepod_queue.empty(); }, kHang));
      next += kPacketPeriod;
      std::this_thread::sleep_until(next);
      std::lock_guard<std::mutex> lock(h->mutex);
      EXPECT_EQ(h->alac_encoded_packets, 0u) << "a packet left before the prime gate at " << k * 352 << " frames";
    }
  }
  ASSERT_TRUE(test::wait_until_locked(h->mutex, [&] { return h->alac_encoded_packets > 0; }, kHang));
  {
    std::lock_guard<std::mutex> lock(h->mutex);
    EXPECT_EQ(h->pcm_ingress_frames, 2816u);
    EXPECT_TRUE(h->first_alac_packet_queued);
    EXPECT_EQ(h->packet_spsc_active_ceiling_packets, 8u);
    EXPECT_EQ(h->packet_spsc_physical_capacity_packets, 512u);
    EXPECT_FALSE(h->patch10c_ladder_applies);
  }
  // The tone's stepped target: 60 ms, or 80/100 ms while priming wakes found the cache low.
  const uint64_t stepped = h->ddr_target_frames.load();
  EXPECT_TRUE(stepped == 2646 || stepped == 3528 || stepped == 4410) << stepped;
  // One more second in real time.
  for (int k = 0; k < 125; ++k) {
    auto b = tone.block(352);
    ASSERT_TRUE(h->push_pcm_or_return(b));
    next += kPacketPeriod;
    std::this_thread::sleep_until(next);
  }
  // A loaded machine can lag the worker behind the pushes: wait for what it produces
  // instead of closing at the end of the one-second window (the bound only guards a hang).
  EXPECT_TRUE(test::wait_until_locked(h->mutex, [&] { return drain.taken() > 20u; }, 30000ms)) << drain.taken();
  close_within_watchdog(*h);
  drain.stop();
  EXPECT_GT(drain.taken(), 20u);  // about 125 unloaded
  EXPECT_EQ(drain.bad_frames(), 0u);
  EXPECT_EQ(drain.timestamp_gaps(), 0u);
  EXPECT_LE(drain.max_depth(), 8u);
  EXPECT_TRUE(h->markers.m2_detail.find("ALAC352_FRAME_CONTRACT_GUARD_DROP") == std::string::npos);
}

TEST(StreamAudioWorker, LiveCaptureStartsAtSixteenPacketsWithTheGovernor) {
  if (!encoder_works()) GTEST_FAIL() << "the own escape encoder lane is not available";
  test::EnvGuard env({});
  auto h = make_handle();
  h->configure_common_packet_refill_source(kRefillSourceLiveCapture);
  qozypro_h11j_enable_wasapi_latency_governor(*h, "test");
  EXPECT_TRUE(h->governor_graph_owned.load());
  EXPECT_EQ(h->governor_emergency_high_frames.load(), 11025u);
  Tone tone;
  auto b = tone.block(352);
  ASSERT_TRUE(h->push_pcm_or_return(b));
  ASSERT_TRUE(test::wait_until_locked(h->mutex, [&] { return h->packet_spsc_active_ceiling_packets != 0; }, kHang));
  {
    std::lock_guard<std::mutex> lock(h->mutex);
    EXPECT_EQ(h->packet_spsc_active_ceiling_packets, 16u);
    EXPECT_EQ(h->packet_spsc_active_ceiling_frames, 5632u);
    EXPECT_EQ(h->packet_spsc_active_profile_target_frames, 2646u);
    EXPECT_TRUE(h->patch10c_ladder_applies);
    EXPECT_EQ(h->patch10c_ladder_current_multiplier, 2u);
    EXPECT_EQ(h->ladder_stepdown_interval_us, 30000000u);
  }
  // A decision whose bands differ reaches the handle, not the running worker.
  h->apply_wasapi_latency_governor_decision(2, 0, 0, 0, 0, 11264);
  EXPECT_EQ(h->governor_emergency_high_frames.load(), 11264u);
  EXPECT_EQ(h->governor_target_frames.load(), 2816u);
  EXPECT_EQ(h->governor_decision_action.load(), 2u);
  close_within_watchdog(*h);
}

TEST(StreamAudioWorker, FlushDrainsTheCacheBeyondThePerWakeLimit) {
  if (!encoder_works()) GTEST_FAIL() << "the own escape encoder lane is not available";
  test::EnvGuard env({{"QOZYPRO_PACKET_REFILL_MAX_PER_WAKE", "1"}, {"QOZYPRO_PACKET_REFILL_TARGET_LIVE", "100"}});
  auto h = make_handle();
  h->configure_common_packet_refill_source(kRefillSourceTestTone);
  Tone tone;
  auto b = tone.block(352 * 20);  // 7040 frames at once
  ASSERT_TRUE(h->push_pcm_or_return(b));
  ASSERT_TRUE(h->flush_audio_encoder());
  // Target 8 packets (a live target cannot rise above the ceiling); the flush
  // wake lifts the one-per-wake limit.
  ASSERT_TRUE(test::wait_until_locked(h->mutex, [&] { return h->packet_queue.size() >= 8; }, kHang));
  close_within_watchdog(*h);
}

// The source ends while the send queue stands at its target: the flush's own
// wake cannot cut, yet every block still leaves once the sender makes room,
// the last one too (an exact tone block of 352 frames has no margin to spare).
TEST(StreamAudioWorker, FlushWithAFullQueueStillDrainsEveryBlock) {
  if (!encoder_works()) GTEST_FAIL() << "the own escape encoder lane is not available";
  test::EnvGuard env({});
  auto h = make_handle();
  h->configure_common_packet_refill_source(kRefillSourceTestTone);
  Tone tone;
  for (int k = 0; k < 20; ++k) {
    auto b = tone.block(352);
    ASSERT_TRUE(h->push_pcm_or_return(b));
  }
  ASSERT_TRUE(test::wait_until_locked(h->mutex, [&] {
    return h->packet_queue.size() == 8 && h->pcm_queue.empty() && h->homepod_queue.empty();
  }, kHang));
  ASSERT_TRUE(h->flush_audio_encoder());
  ASSERT_TRUE(test::wait_until_locked(h->mutex, [&] { return !h->flush_requested; }, kHang));
  std::this_thread::sleep_for(20ms);  // several wakes with the queue still full
  uint64_t taken = 0;
  const auto end = Clock::now() + kHang;
  while (taken < 20 && Clock::now() < end) {
    {
      std::lock_guard<std::mutex> lock(h->mutex);
      taken += h->packet_queue.size();
      h->packet_queue.clear();
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(taken, 20u) << "blocks kept in the cache after the source ended";
  EXPECT_EQ(h->ddr_cache_frames.load(), 0u);
  close_within_watchdog(*h);
}

// Pushes `blocks` tone blocks of 352 frames and waits until the worker has
// filled the send queue to its target of 8 packets and holds the rest in its
// cache, the queues in front of it empty.
void fill_queue_and_cache(StreamHandle& h, Tone& tone, int blocks) {
  for (int k = 0; k < blocks; ++k) {
    auto b = tone.block(352);
    ASSERT_TRUE(h.push_pcm_or_return(b)) << k;
  }
  const uint64_t cached = (static_cast<uint64_t>(blocks) - 8) * 352;
  ASSERT_TRUE(test::wait_until_locked(h.mutex, [&] {
    return h.packet_queue.size() == 8 && h.pcm_queue.empty() && h.homepod_queue.empty() &&
           h.ddr_cache_frames.load() == cached;
  }, kHang)) << h.ddr_cache_frames.load();
}

// The stream stops while the send queue stands at its target, with 16 whole
// blocks cached: the stop's own wake cannot cut. The worker keeps the blocks
// and waits; once the sender takes packets, every block leaves. If the sender
// stops instead, nothing would take them, and the worker ends at once.
TEST(StreamAudioWorker, StopWithAFullQueueWaitsForTheSender) {
  if (!encoder_works()) GTEST_FAIL() << "the own escape encoder lane is not available";
  test::EnvGuard env({});
  for (const bool sender_takes : {true, false}) {
    SCOPED_TRACE(sender_takes ? "the sender takes packets" : "the sender stops");
    auto h = make_handle();
    h->configure_common_packet_refill_source(kRefillSourceTestTone);
    Tone tone;
    fill_queue_and_cache(*h, tone, 24);
    {
      std::lock_guard<std::mutex> lock(h->mutex);
      h->stop_audio_worker_unlocked(false);
    }
    // Several wakes pass with the queue still full; none may drop the cache.
    EXPECT_FALSE(test::wait_until([&] { return h->ddr_cache_frames.load() != 16u * 352; }, 50ms))
        << "the stop dropped " << 16u * 352 - h->ddr_cache_frames.load() << " frames while the queue was full";
    if (sender_takes) {
      uint64_t taken = 0;
      const auto end = Clock::now() + kHang;
      while (taken < 24 && Clock::now() < end) {
        {
          std::lock_guard<std::mutex> lock(h->mutex);
          taken += h->packet_queue.size();
          h->packet_queue.clear();
        }
        h->audio_worker_cv.notify_one();  // as the sender does after each packet it takes
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_EQ(taken, 24u) << "whole blocks kept in the cache after the stop";
      std::lock_guard<std::mutex> lock(h->mutex);
      EXPECT_EQ(h->alac_encoded_packets, 24u);
    } else {
      {
        std::lock_guard<std::mutex> lock(h->mutex);
        h->sender_stop = true;
      }
      h->audio_worker_cv.notify_all();
      EXPECT_TRUE(test::wait_until([&] { return h->ddr_cache_frames.load() == 0; }, kHang))
          << "the worker went on waiting for a sender that has stopped";
      std::lock_guard<std::mutex> lock(h->mutex);
      EXPECT_EQ(h->alac_encoded_packets, 8u);
      EXPECT_EQ(h->packet_queue.size(), 8u);
    }
    close_within_watchdog(*h);
  }
}

// A stream whose blocks are cut exactly (file, tone) stops with room in the
// send queue and more whole blocks cached than one wake may produce. The stop
// wake spends its budget; the last block of exactly 352 frames, which an
// exact cut takes although an interpolated one would not, leaves in the next
// wake instead of being dropped as a tail.
TEST(StreamAudioWorker, StopDeliversTheLastExactBlockPastTheWakeBudget) {
  if (!encoder_works()) GTEST_FAIL() << "the own escape encoder lane is not available";
  struct Row {
    const char* name;
    uint32_t kind;
    const char* max_per_wake;  // empty: the source's default (4 for a file)
    int cached_blocks;         // one more than the budget of the stop's wake
  } rows[] = {
      {"audio file, 4 per wake", kRefillSourceAudioFile, "", 5},
      {"test tone, 2 per wake", kRefillSourceTestTone, "2", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::EnvGuard env({{"QOZYPRO_PACKET_REFILL_MAX_PER_WAKE", row.max_per_wake}});
    auto h = make_handle();
    h->configure_common_packet_refill_source(static_cast<int>(row.kind));
    Tone tone;
    fill_queue_and_cache(*h, tone, 8 + row.cached_blocks);
    {
      // The sender takes the whole queue as the stop comes: the stop's wake
      // finds room for every block but may produce only its budget.
      std::lock_guard<std::mutex> lock(h->mutex);
      h->packet_queue.clear();
      h->stop_audio_worker_unlocked(false);
    }
    const uint64_t all = 8u + static_cast<uint64_t>(row.cached_blocks);
    EXPECT_TRUE(test::wait_until_locked(h->mutex, [&] { return h->alac_encoded_packets == all; }, kHang))
        << "the last whole block was dropped with the tail";
    EXPECT_EQ(h->ddr_cache_frames.load(), 0u);
    {
      std::lock_guard<std::mutex> lock(h->mutex);
      EXPECT_EQ(h->alac_encoded_packets, all);
      EXPECT_EQ(h->packet_queue.size(), static_cast<std::size_t>(row.cached_blocks));
    }
    close_within_watchdog(*h);
  }
}

// ---- stop at any moment -----------------------------------------------------------

TEST(StreamAudioWorker, StopAt10ms30msAndMidStreamReturns) {
  if (!encoder_works()) GTEST_FAIL() << "the own escape encoder lane is not available";
  for (auto after : {10ms, 30ms, 400ms}) {
    SCOPED_TRACE(after.count());
    auto h = make_handle();
    h->configure_common_packet_refill_source(kRefillSourceLiveCapture);
    qozypro_h11j_enable_wasapi_latency_governor(*h, "test");
    Drainer drain(*h, true);
    std::atomic<bool> stop{false};
    std::thread source([&] {
      Tone tone;
      auto next = Clock::now();
      while (!stop) {
        auto b = tone.block(352);
        h->push_pcm_or_return(b);
        next += kPacketPeriod;
        std::this_thread::sleep_until(next);
      }
    });
    std::this_thread::sleep_for(after);
    const auto t0 = Clock::now();
    close_within_watchdog(*h);
    EXPECT_LT(Clock::now() - t0, kHang);
    stop = true;
    source.join();
    drain.stop();
    std::lock_guard<std::mutex> lock(h->mutex);
    EXPECT_FALSE(h->audio_worker_running);
    EXPECT_FALSE(h->translator_running);
    EXPECT_TRUE(h->packet_queue.empty());
  }
}

// ---- hand-off of encoded units --------------------------------------------------------

TEST(StreamAudioHandOff, OnlyWholePacketsReachTheQueue) {
  struct Row {
    uint32_t frames;
    size_t payload;
    uint32_t aac_frame_size;
    bool buffered;
    size_t queued;
    const char* m2;  // "" when M2 is untouched, nullptr when only the queue may have written it
  } rows[] = {
      {352, 100, 0, false, 1, ""},
      {351, 100, 0, false, 0,
       "ALAC352_FRAME_CONTRACT_GUARD_DROP: packet_samples=351 expected=352 "
       "action=drop_non_352_native_packet_before_RTP native_apple_352_adapter_failed=true"},
      {0, 100, 0, false, 0, ""},
      {352, 0, 0, false, 0, ""},
      {1024, 100, 1024, false, 1, nullptr},  // a lab AAC unit passes this guard; the queue judges it
      {4096, 100, 0, true, 0,
       "T103_ALAC352_FRAME_CONTRACT_GUARD_DROP: packet_samples=4096 expected=352 "
       "action=drop_non_352_packet_before_RTP rtp_jumbo_forbidden=true"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.frames);
    auto h = make_handle();
    std::vector<AlacEncodedPacket> units(1);
    units[0].frames = r.frames;
    units[0].payload.assign(r.payload, 0x20);
    units[0].ap2_aac_actual_codec_frame_size = r.aac_frame_size;
    std::lock_guard<std::mutex> lock(h->mutex);
    h->markers.m2 = true;
    h->markers.m2_detail.clear();
    EXPECT_EQ(hand_off_encoded_units_locked(*h, units, r.buffered), r.queued);
    EXPECT_EQ(h->alac_encoded_packets, r.queued);
    if (r.m2 == nullptr) {
      EXPECT_EQ(h->markers.m2_detail.find("ALAC352_FRAME_CONTRACT_GUARD_DROP"), std::string::npos);
    } else {
      EXPECT_EQ(h->markers.m2_detail, r.m2);
      EXPECT_EQ(h->markers.m2, std::string(r.m2).empty());
    }
    h->packet_queue.clear();
    h->closed = true;  // nothing to join: no thread started
  }
}

// ---- reservoir ladder with an injected clock ------------------------------------------

// What the audio worker writes once at its start: the ladder of the plan,
// its first step-down due one interval after t0.
void arm_ladder(StreamHandle& h, const PacketRefillPlan& plan, uint64_t t0) {
  std::lock_guard<std::mutex> lock(h.mutex);
  h.patch10c_ladder_enabled = plan.ladder_enabled;
  h.patch10c_ladder_applies = plan.ladder_applies;
  h.patch10_ladder_base_packets = plan.base_packets;
  h.patch10c_ladder_current_multiplier = plan.current_multiplier;
  h.patch10_ladder_min_multiplier = plan.min_multiplier;
  h.ladder_stepdown_interval_us = plan.stepdown_interval_us;
  h.packet_spsc_active_ceiling_packets = plan.refill_target_packets;
  h.ladder_next_stepdown_us.store(t0 + plan.stepdown_interval_us);
}

TEST(StreamAudioLadder, SixteenToEightAfterThirtySeconds) {
  StreamHandle h;
  constexpr uint64_t t0 = 1'000'000'000;
  const auto plan = plan_packet_refill(2, 96, 2816, ReservoirLadderSettings{});
  arm_ladder(h, plan, t0);
  struct Step {
    uint64_t at_s_x10;  // tenths of a second after t0
    bool queue_has_packets;
    uint64_t ceiling, stepdowns, holds;
  } steps[] = {
      {299, false, 16, 0, 0},  // not due yet
      {300, false, 16, 0, 1},  // due, nothing flows: hold, next check 30 s later
      {301, true, 16, 0, 1},   // not due again until 60 s
      {600, true, 8, 1, 1},    // multiplier 2 -> 1
      {900, true, 8, 1, 1},    // at the lowest multiplier: rest
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at_s_x10);
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      h.packet_queue.clear();
      if (s.queue_has_packets) h.packet_queue.emplace_back();
      h.alac_encoded_packets = s.queue_has_packets ? 1 : 0;
    }
    maybe_step_wasapi_live_reservoir_ladder_at(h, t0 + s.at_s_x10 * 100000);
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_EQ(h.packet_spsc_active_ceiling_packets, s.ceiling);
    EXPECT_EQ(h.packet_spsc_active_ceiling_frames == 0 ? 16 : h.packet_spsc_active_ceiling_frames / 352,
              s.ceiling);
    EXPECT_EQ(h.patch10c_ladder_stepdowns_total.load(), s.stepdowns);
    EXPECT_EQ(h.patch10c_ladder_holds_total.load(), s.holds);
  }
  std::lock_guard<std::mutex> lock(h.mutex);
  h.packet_queue.clear();
}

// A stream the ladder does not step must not take the handle's mutex on its
// worker wakes, even long after its next check fell due. The test holds the
// mutex while a second thread runs the check: a check that locked would wait
// for the test and never finish within the guard.
TEST(StreamAudioLadder, StreamsTheLadderSkipsNeverTakeTheMutex) {
  ReservoirLadderSettings ladder_off;
  ladder_off.ladder_switch = false;
  ladder_off.static_multiplier = 3;
  struct Row {
    const char* what;
    uint32_t kind;
    ReservoirLadderSettings settings;
  } rows[] = {
      {"test tone", 3, ReservoirLadderSettings{}},
      {"audio file", 1, ReservoirLadderSettings{}},
      {"no source kind (pair pipe before its first block)", 0, ReservoirLadderSettings{}},
      {"live capture with the ladder switched off", 2, ladder_off},
  };
  constexpr uint64_t t0 = 1'000'000'000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    StreamHandle h;
    const auto plan = plan_packet_refill(r.kind, 96, 2816, r.settings);
    ASSERT_FALSE(plan.ladder_enabled && plan.ladder_applies);
    uint64_t ceiling = 0;
    arm_ladder(h, plan, t0);
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      ceiling = h.packet_spsc_active_ceiling_packets;
    }
    std::future<void> check;
    bool finished = false;
    {
      std::lock_guard<std::mutex> held(h.mutex);
      // Ten intervals past the due time: the early clock test passes.
      check = std::async(std::launch::async,
                         [&h] { maybe_step_wasapi_live_reservoir_ladder_at(h, t0 + 10 * 300'000'000ULL); });
      finished = check.wait_for(kHang) == std::future_status::ready;
    }
    check.get();
    EXPECT_TRUE(finished) << "the check waited for the handle's mutex";
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_EQ(h.patch10c_ladder_holds_total.load(), 0u);
    EXPECT_EQ(h.patch10c_ladder_stepdowns_total.load(), 0u);
    EXPECT_EQ(h.ladder_next_stepdown_us.load(), t0 + plan.stepdown_interval_us);
    EXPECT_EQ(h.packet_spsc_active_ceiling_packets, ceiling);
  }
}

// ---- reprime ------------------------------------------------------------------------

void set_queue(StreamHandle& h, size_t packets) {
  h.packet_queue.clear();
  for (size_t i = 0; i < packets; ++i) h.packet_queue.emplace_back();
}

TEST(StreamAudioReprime, RequestTable) {
  struct Row {
    uint64_t target_frames, packet_frames, ceiling;
    size_t queued;
    bool begun;
    uint64_t tp, tf;
  } rows[] = {
      {0, 0, 8, 0, true, 8, 2816},
      {0, 0, 0, 3, true, 8, 2816},
      {5632, 352, 16, 0, true, 16, 5632},
      {2816, 352, 16, 0, true, 16, 5632},  // the active ceiling raises the target
      {2816, 352, 8, 8, false, 0, 0},      // already deep enough
  };
  for (const auto& r : rows) {
    StreamHandle h;
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      h.packet_spsc_active_ceiling_packets = r.ceiling;
      set_queue(h, r.queued);
    }
    EXPECT_EQ(h.request_wasapi_ddr_spsc_reprime_on_clock_starved(r.target_frames, r.packet_frames, "why"), r.begun);
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_EQ(h.reprime_active, r.begun);
    EXPECT_EQ(h.wasapi_ddr_spsc_reprime_target_packets, r.tp);
    EXPECT_EQ(h.wasapi_ddr_spsc_reprime_target_frames, r.tf);
    EXPECT_EQ(h.wasapi_ddr_spsc_reprime_requests_total.load(), r.begun ? 1u : 0u);
    h.packet_queue.clear();
  }
}

// A leg of a stereo pair is never paused for a reprime: its packets leave on
// the pair clock, and a quiet pair source would never refill the queue.
TEST(StreamAudioReprime, RefusedWhileThePairClockIsBound) {
  StreamHandle h;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.packet_spsc_active_ceiling_packets = 16;
    set_queue(h, 12);
  }
  g_alpha09_pair_clock_active.store(true);
  const bool begun = h.request_wasapi_ddr_spsc_reprime_on_clock_starved(5632, 352, "starved");
  g_alpha09_pair_clock_active.store(false);
  EXPECT_FALSE(begun);
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_FALSE(h.reprime_active);
    EXPECT_EQ(h.wasapi_ddr_spsc_reprime_requests_total.load(), 0u);
  }
  // The same handle without the pair clock is reprimed as before.
  EXPECT_TRUE(h.request_wasapi_ddr_spsc_reprime_on_clock_starved(5632, 352, "starved"));
  std::lock_guard<std::mutex> lock(h.mutex);
  EXPECT_TRUE(h.reprime_active);
  h.packet_queue.clear();
}

TEST(StreamAudioReprime, LifecycleAndTheBound) {
  StreamHandle h;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.packet_spsc_active_ceiling_packets = 16;
    h.packet_spsc_physical_capacity_packets = 512;
  }
  EXPECT_TRUE(h.request_wasapi_ddr_spsc_reprime_on_clock_starved(5632, 352,
                                                                 "wasapi_ddr_spsc_reprime_on_true_source_starved_clock_damaged"));
  EXPECT_FALSE(h.request_wasapi_ddr_spsc_reprime_on_clock_starved(5632, 352, "again"));
  EXPECT_EQ(h.wasapi_ddr_spsc_reprime_requests_total.load(), 1u);
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_EQ(h.reprime_reason, "wasapi_ddr_spsc_reprime_on_true_source_starved_clock_damaged");
    set_queue(h, 15);
    h.maybe_finish_wasapi_ddr_spsc_reprime_locked("packet_spsc_refilled_after_encrypt_enqueue");
    EXPECT_TRUE(h.reprime_active);
    h.packet_queue.emplace_back();  // the 16th packet
    h.packet_clock_anchored = true;
    h.maybe_finish_wasapi_ddr_spsc_reprime_locked("packet_spsc_refilled_after_encrypt_enqueue");
    EXPECT_FALSE(h.reprime_active);
    EXPECT_FALSE(h.packet_clock_anchored);
    EXPECT_EQ(h.wasapi_ddr_spsc_reprime_success_total.load(), 1u);
    set_queue(h, 2);
  }
  // A ladder step lowers the ceiling under the reprime's depth: unreachable.
  ASSERT_TRUE(h.request_wasapi_ddr_spsc_reprime_on_clock_starved(5632, 352, "starved"));
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.packet_spsc_active_ceiling_packets = 8;
  }
  {
    // The end names its reason to the worker and writes no line itself.
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      h.packet_clock_anchored = true;
    }
    EXPECT_EQ(expire_stuck_wasapi_ddr_spsc_reprime(h, 1000, 2000), "depth_unreachable_above_active_ceiling");
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      EXPECT_FALSE(h.reprime_active);
      EXPECT_FALSE(h.packet_clock_anchored);  // the released sender re-anchors
    }
    // Reachable but no audio comes: held at most one governor tick.
    ASSERT_TRUE(h.request_wasapi_ddr_spsc_reprime_on_clock_starved(2816, 352, "starved"));
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      h.packet_spsc_active_ceiling_packets = 8;
    }
    EXPECT_EQ(expire_stuck_wasapi_ddr_spsc_reprime(h, 1000, 1000 + kReprimeMaxHoldUs - 1), "");
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      EXPECT_TRUE(h.reprime_active);
    }
    EXPECT_EQ(expire_stuck_wasapi_ddr_spsc_reprime(h, 1000, 1000 + kReprimeMaxHoldUs), "bounded_wait_elapsed");
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      EXPECT_FALSE(h.reprime_active);
    }
  }
  EXPECT_EQ(h.wasapi_ddr_spsc_reprime_success_total.load(), 1u);  // an abandoned reprime is no success
  EXPECT_EQ(expire_stuck_wasapi_ddr_spsc_reprime(h, 1000, 5000000), "");  // none active
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.closed = true;
    h.packet_queue.clear();
  }
  EXPECT_FALSE(h.request_wasapi_ddr_spsc_reprime_on_clock_starved(2816, 352, "closed"));
}

// ---- configuration operations -----------------------------------------------------------

TEST(StreamAudioConfig, GovernorPrerollAndExperiment30) {
  StreamHandle h;
  h.configure_wasapi_live_latency_governor(true, 2816, 4224, 5632, 11025);
  h.trim_frames_total.store(5);
  h.configure_wasapi_live_latency_governor(true, 2816, 4224, 5632, 11025);
  EXPECT_EQ(h.trim_frames_total.load(), 0u);
  h.apply_wasapi_latency_governor_decision(1, 352, 0, 5000, 0, 0);
  EXPECT_EQ(h.governor_soft_high_frames.load(), 5000u);
  EXPECT_EQ(h.governor_hard_high_frames.load(), 5632u);  // a 0 leaves the band
  EXPECT_EQ(h.governor_decision_trim_frames.load(), 352u);
  h.configure_wasapi_live_latency_governor_graph_owned(true);
  EXPECT_EQ(h.governor_decision_action.load(), 0u);
  EXPECT_EQ(h.governor_decision_trim_frames.load(), 0u);

  h.configure_common_packet_refill_source(7);
  EXPECT_EQ(h.packet_refill_source_kind, 3u);
  h.configure_common_packet_refill_source(-2);
  EXPECT_EQ(h.packet_refill_source_kind, 0u);

  h.configure_audio_file_rekey_preroll(false, 251, "normal_start_or_non_audio_file");
  EXPECT_TRUE(h.audio_file_rekey_preroll_released);
  EXPECT_EQ(h.audio_file_rekey_preroll_target_packets, 0u);
  EXPECT_EQ(h.audio_file_rekey_preroll_reason, "");
  h.packet_clock_anchored = true;
  h.configure_audio_file_rekey_preroll(true, 0, "automatic_recovery_cycle_1_source_AudioFile_reuse_existing_profile_prebuffer");
  EXPECT_FALSE(h.audio_file_rekey_preroll_released);
  EXPECT_EQ(h.audio_file_rekey_preroll_target_packets, 1u);
  EXPECT_FALSE(h.packet_clock_anchored);

  h.configure_audio_file_experiment30_governor(true, 1408, 2112);
  EXPECT_FALSE(h.experiment30_engine_enabled);
  EXPECT_FALSE(h.request_audio_file_experiment30_clean_stop("x"));
  EXPECT_FALSE(h.audio_worker_stop);
  EXPECT_FALSE(h.latch_audio_file_experiment30_survival_pass());
  const auto s = h.audio_file_experiment30_demand_snapshot();
  EXPECT_EQ(s.low_water_state, "Disabled");
  EXPECT_EQ(s.producer_target_frames, 1408u);
  EXPECT_EQ(s.cap_frames, 2112u);
  EXPECT_EQ(s.target_packets, 2u);
  EXPECT_EQ(s.refill_packets, 4u);
  EXPECT_EQ(s.limit_packets, 8u);
  QoExperiment30DemandSnapshot out;
  EXPECT_TRUE(h.wait_audio_file_experiment30_producer_slot(1000, out));  // engine off: at once
  EXPECT_FALSE(h.audio_file_experiment30_should_stop_producer());
  EXPECT_TRUE(h.wait_audio_file_experiment30_graceful_drain(5, out));  // nothing held
  h.closed = true;
  EXPECT_TRUE(h.audio_file_experiment30_should_stop_producer());
  EXPECT_FALSE(h.wait_audio_file_experiment30_producer_slot(5, out));
}

// ---- the Experiment-30 engine (switched on by the test seam alone) ----------------------

using LowWater = QoZyproExperiment30LowWaterMachine;

// Three blocks (1056 frames) stay below either start gate; a fourth of 1500
// frames would take the cache to 2556 frames. The engine caps its cache at
// 2464 frames and never drops audio, so it refuses the block and stops the
// stream cleanly; without the engine the block is simply cached.
TEST(StreamAudioExperiment30, ABlockPastTheCacheCapStopsTheStreamCleanly) {
  if (!encoder_works()) GTEST_FAIL() << "the own escape encoder lane is not available";
  test::EnvGuard env({});
  struct Row {
    const char* name;
    bool engine;
    uint64_t cached_at_end;
    const char* reason;
    uint64_t capacity, ceiling, profile_target;
  } rows[] = {
      {"engine on", true, 0, "ddr_cache_would_exceed_six_packets", 8, 8, 1408},
      {"engine off", false, 2556, "", 512, 8, 2646},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto h = make_handle();
    h->configure_common_packet_refill_source(kRefillSourceAudioFile);
    if (row.engine) {
      ASSERT_TRUE(test::switch_experiment30_engine_on(*h));
    }
    Tone tone;
    for (int k = 0; k < 3; ++k) {
      auto b = tone.block(352);
      ASSERT_TRUE(h->push_pcm_or_return(b)) << k;
    }
    ASSERT_TRUE(test::wait_until([&] { return h->ddr_cache_frames.load() == 1056; }, kHang));
    {
      std::lock_guard<std::mutex> lock(h->mutex);
      EXPECT_EQ(h->packet_spsc_physical_capacity_packets, row.capacity);
      EXPECT_EQ(h->packet_spsc_active_ceiling_packets, row.ceiling);
      EXPECT_EQ(h->packet_spsc_active_profile_target_frames, row.profile_target);
      EXPECT_FALSE(h->patch10c_ladder_applies);
    }
    if (row.engine) {
      EXPECT_EQ(h->ddr_target_frames.load(), 1408u);
      EXPECT_EQ(h->ddr_target_ms.load(), 32u);
    }
    auto big = tone.block(1500);
    ASSERT_TRUE(h->push_pcm_or_return(big));
    if (row.engine) {
      ASSERT_TRUE(test::wait_until([&] { return h->experiment30_clean_stop_requested.load(); }, kHang));
    }
    // The engine's worker ends by itself and drops the tail it could not cut
    // below the gate; without the engine the whole 2556 frames wait there.
    ASSERT_TRUE(test::wait_until([&] { return h->ddr_cache_frames.load() == row.cached_at_end; }, kHang))
        << h->ddr_cache_frames.load();
    {
      std::lock_guard<std::mutex> lock(h->mutex);
      EXPECT_EQ(h->experiment30_stop_reason, row.reason);
      EXPECT_EQ(h->experiment30_clean_stop_requested.load(), row.engine);
      EXPECT_EQ(h->experiment30_producer_stop, row.engine);
      EXPECT_EQ(h->audio_worker_stop, row.engine);
      EXPECT_EQ(h->translator_stop, row.engine);
      EXPECT_EQ(h->alac_encoded_packets, 0u);  // nothing was cut: the gate never opened
      EXPECT_EQ(h->ddr_overwritten_frames.load(), 0u);
      EXPECT_EQ(h->beta1a5_low_water_state, static_cast<uint32_t>(row.engine ? LowWater::State::Priming
                                                                             : LowWater::State::Disabled));
    }
    auto later = tone.block(352);
    EXPECT_EQ(h->push_pcm_or_return(later), !row.engine);  // a cleanly stopped stream takes no more audio
    close_within_watchdog(*h);
  }
}

// Three packets leave once the four-packet gate opens; the test then takes
// them as the sender would, and no more audio comes. The reserve (one cached
// packet, an empty queue) is critical: two critical ticks 8 ms apart move the
// low-water machine to its critical guard, and 120 ms without progress to its
// controlled stop, which the worker turns into the stream's clean stop.
TEST(StreamAudioExperiment30, ACriticalReserveWithoutProgressStopsTheStreamCleanly) {
  if (!encoder_works()) GTEST_FAIL() << "the own escape encoder lane is not available";
  test::EnvGuard env({});
  auto h = make_handle();
  h->configure_common_packet_refill_source(kRefillSourceAudioFile);
  ASSERT_TRUE(test::switch_experiment30_engine_on(*h));
  Tone tone;
  for (int k = 0; k < 4; ++k) {
    auto b = tone.block(352);
    ASSERT_TRUE(h->push_pcm_or_return(b)) << k;
  }
  const auto refilling = static_cast<uint32_t>(LowWater::State::RefillBoost);
  ASSERT_TRUE(test::wait_until_locked(h->mutex, [&] {
    return h->packet_queue.size() == 3 && h->beta1a5_low_water_state == refilling;
  }, kHang));
  EXPECT_EQ(h->ddr_cache_frames.load(), 352u);
  EXPECT_FALSE(h->experiment30_clean_stop_requested.load());  // a reserve of four packets is no emergency
  {
    std::lock_guard<std::mutex> lock(h->mutex);
    h->packet_queue.clear();
  }
  ASSERT_TRUE(test::wait_until([&] { return h->experiment30_clean_stop_requested.load(); }, kHang));
  // The stop drains the last whole block as a fourth packet, and the worker ends.
  ASSERT_TRUE(test::wait_until_locked(h->mutex, [&] { return h->alac_encoded_packets == 4; }, kHang));
  EXPECT_EQ(h->ddr_cache_frames.load(), 0u);
  {
    std::lock_guard<std::mutex> lock(h->mutex);
    EXPECT_EQ(h->experiment30_stop_reason, "low_water_fsm_critical_no_progress_120ms");
    EXPECT_TRUE(h->experiment30_producer_stop);
    EXPECT_TRUE(h->audio_worker_stop);
    EXPECT_TRUE(h->translator_stop);
    EXPECT_EQ(h->beta1a5_low_water_state, static_cast<uint32_t>(LowWater::State::ControlledStop));
    EXPECT_EQ(h->beta1a5_critical_guard_entries, 1u);
    EXPECT_EQ(h->beta1a5_refill_boost_entries, 1u);
    EXPECT_EQ(h->beta1a5_low_water_events, 1u);
    EXPECT_EQ(h->beta1a5_packet_queue_empty_events, 2u);  // while priming, and after the test took the packets
    EXPECT_EQ(h->beta1a5_max_refill_duration_us, 0u);     // the episode ended in the stop, unrecorded
  }
  const auto snapshot = h->audio_file_experiment30_demand_snapshot();
  EXPECT_EQ(snapshot.low_water_state, "ControlledStop");
  EXPECT_EQ(snapshot.stop_reason, "low_water_fsm_critical_no_progress_120ms");
  close_within_watchdog(*h);
}

// What one wake of the engine's worker may take and produce. The pop
// allowance is the low-water machine's limit (0 read as 1), but never more
// whole blocks than fit under the 2112-frame source cap; the packet budget is
// the machine's refill target raised to 2 and bounded by the engine's limit.
// Every row would fail with an unlimited pop or an unlimited budget. The
// second half takes the machine's own decisions in each of its states.
TEST(StreamAudioExperiment30, PopAllowanceAndPacketBudgetPerWake) {
  struct PopRow {
    uint64_t machine_limit, cached_frames, allowance;
  } pops[] = {
      {2, 0, 2},    {1, 0, 1},       {0, 0, 1},       {7, 0, 6},       {2, 1408, 2}, {2, 1409, 1},
      {2, 1760, 1}, {2, 1761, 0},    {1, 2112, 0},    {2, 2464, 0},
  };
  for (const PopRow& r : pops) {
    SCOPED_TRACE("pop limit " + std::to_string(r.machine_limit) + " cached " + std::to_string(r.cached_frames));
    EXPECT_EQ(experiment30_source_pop_allowance(r.machine_limit, r.cached_frames, 2112), r.allowance);
  }
  struct BudgetRow {
    uint64_t refill_target, limit, budget;
  } budgets[] = {
      {0, 8, 2}, {1, 8, 2}, {2, 8, 2}, {4, 8, 4}, {12, 8, 8}, {4, 3, 3}, {0, 1, 1}, {4, 0, 1},
  };
  for (const BudgetRow& r : budgets) {
    SCOPED_TRACE("refill target " + std::to_string(r.refill_target) + " limit " + std::to_string(r.limit));
    EXPECT_EQ(experiment30_packet_budget(r.refill_target, r.limit), r.budget);
  }

  struct StateRow {
    const char* name;
    bool enabled, primed;
    uint64_t ddr_frames, queue_packets;
    LowWater::State state;
    uint64_t allowance_empty_cache, budget;
  } states[] = {
      {"disabled", false, false, 0, 0, LowWater::State::Disabled, 1, 2},
      {"priming", true, false, 704, 0, LowWater::State::Priming, 2, 2},
      {"steady", true, true, 1408, 2, LowWater::State::Steady, 1, 2},
      {"refill boost", true, true, 1056, 0, LowWater::State::RefillBoost, 2, 4},
  };
  for (const StateRow& r : states) {
    SCOPED_TRACE(r.name);
    LowWater machine;
    machine.reset(0, "test");
    LowWater::Observation o;
    o.enabled = r.enabled;
    o.prime_complete = r.primed;
    o.ddr_frames = r.ddr_frames;
    o.packet_queue_packets = r.queue_packets;
    o.queued_source_ddr_frames = r.ddr_frames;
    o.now_us = 1000;
    std::string line;
    const LowWater::Decision d = machine.decide(o, line);
    ASSERT_EQ(d.state, r.state);
    EXPECT_EQ(experiment30_source_pop_allowance(d.source_pop_limit, 0, 2112), r.allowance_empty_cache);
    EXPECT_EQ(experiment30_packet_budget(d.packet_refill_target, 8), r.budget);
  }
}

// The engine's worker takes source blocks only while they fit under the
// 2112-frame cap: with the send queue full (8 packets) the cache settles at
// exactly six blocks, the next six wait in the per-receiver queue and six
// more in the PCM queue, and a further push is refused without any stop.
// A worker that popped past the cap would take the cache to its hard cap of
// 2464 frames and stop the stream cleanly at the block after.
TEST(StreamAudioExperiment30, SourceBlocksWaitWhileTheCacheHoldsTheCap) {
  if (!encoder_works()) GTEST_FAIL() << "the own escape encoder lane is not available";
  test::EnvGuard env({});
  auto h = make_handle();
  h->configure_common_packet_refill_source(kRefillSourceAudioFile);
  ASSERT_TRUE(test::switch_experiment30_engine_on(*h));
  Tone tone;
  for (int k = 0; k < 26; ++k) {
    auto b = tone.block(352);
    ASSERT_TRUE(test::wait_until([&] { return h->push_pcm_or_return(b); }, kHang))
        << "block " << k << " refused; stop reason: " << h->audio_file_experiment30_demand_snapshot().stop_reason;
  }
  ASSERT_TRUE(test::wait_until_locked(h->mutex, [&] {
    return h->packet_queue.size() == 8 && h->ddr_cache_frames.load() == 2112 && h->homepod_queue.size() == 6 &&
           h->pcm_queue.size() == 6;
  }, kHang)) << h->ddr_cache_frames.load();
  auto more = tone.block(352);
  EXPECT_FALSE(h->push_pcm_or_return(more));
  {
    std::lock_guard<std::mutex> lock(h->mutex);
    EXPECT_EQ(h->ddr_cache_frames.load(), 2112u);
    EXPECT_EQ(h->homepod_queue_frames, 2112u);
    EXPECT_EQ(h->alac_encoded_packets, 8u);
    EXPECT_FALSE(h->experiment30_clean_stop_requested.load()) << h->experiment30_stop_reason;
    EXPECT_EQ(h->experiment30_stop_reason, "");
    EXPECT_FALSE(h->audio_worker_stop);
  }
  close_within_watchdog(*h);
}

// ---- the buffered (type 103) worker ---------------------------------------------------

TEST(StreamAudioBuffered, FlushPadsTheTailAndEnds) {
  if (!encoder_works()) GTEST_FAIL() << "the own escape encoder lane is not available";
  auto h = make_handle(103);
  Tone tone;
  auto b = tone.block(1000);
  ASSERT_TRUE(h->push_pcm_or_return(b));
  ASSERT_TRUE(h->flush_audio_encoder());
  ASSERT_TRUE(test::wait_until_locked(h->mutex, [&] { return h->alac_encoded_packets == 3; }, kHang));
  // The worker has ended: a later block stays in the per-receiver queue.
  std::this_thread::sleep_for(20ms);
  auto c = tone.block(352);
  ASSERT_TRUE(h->push_pcm_or_return(c));
  ASSERT_TRUE(test::wait_until_locked(h->mutex, [&] { return h->homepod_queue.size() == 1; }, kHang));
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard<std::mutex> lock(h->mutex);
    EXPECT_EQ(h->alac_encoded_packets, 3u);
    EXPECT_EQ(h->packet_queue.size(), 3u);
    for (const auto& p : h->packet_queue) EXPECT_EQ(p.frames, 352u);
  }
  close_within_watchdog(*h);
}

TEST(StreamAudioBuffered, StopOnAnEmptyFifoQueuesNothing) {
  if (!encoder_works()) GTEST_FAIL() << "the own escape encoder lane is not available";
  auto h = make_handle(103);
  ASSERT_TRUE(h->flush_audio_encoder());  // starts the worker with nothing to encode
  std::this_thread::sleep_for(20ms);
  close_within_watchdog(*h);
  EXPECT_EQ(h->alac_encoded_packets, 0u);
}

}  // namespace
}  // namespace qov
