// The sender thread, the soft re-anchor and the PT84 paths of a stream
// handle, against the loopback test receiver (which opens every packet with
// the stream key, independently of the sender's code) and with a packet clock
// the test drives where timing matters.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/rc2a.hpp"
#include "core/thread_start.hpp"
#include "peer/rtsp/peer_media_receiver.hpp"
#include "peer/rtsp/peer_rtp_packets.hpp"
#include "pipeline/audio_worker.hpp"
#include "pipeline/packet_path_hooks.hpp"
#include "pipeline/packet_path_support.hpp"
#include "policy/graph_authority.hpp"
#include "rtp/pacing.hpp"
#include "rtp/pair_clock.hpp"
#include "rtp/rtx_cache.hpp"
#include "rtp/udp_socket.hpp"
#include "support/failing_allocation.hpp"
#include "support/wait_until.hpp"

namespace qov {
namespace {

using test::make_stream;
using test::ManualPacketClock;
using test::queue_unit;
using test::real_unit;
using test::test_epoch;
using testpeer::PeerMediaReceiver;
using testpeer::PeerRtpInfo;
using testpeer::PeerRtpPacket;
using testpeer::PeerStreamSetup;

constexpr int64_t kP = 7981859;  // one 352-frame period, ns
constexpr int kWaitMs = 20000;   // guards against hangs only
constexpr std::chrono::milliseconds kWait{kWaitMs};

class LoopbackReceiver {
 public:
  LoopbackReceiver() : rx_("127.0.0.2") {
    std::string reason;
    started_ = rx_.start(reason);
    EXPECT_TRUE(started_) << reason;
  }
  ~LoopbackReceiver() { rx_.stop(); }

  // A stream under the test key, recorded at (seq, ts).
  void begin(uint16_t seq, uint32_t ts) {
    PeerStreamSetup s;
    s.number = static_cast<int>(++streams_);
    const auto key = test::test_stream_key();
    s.stream_key.assign(key.begin(), key.end());
    s.frames_per_packet = 352;
    s.payload_type = 96;
    s.sender_ip = "127.0.0.1";
    rx_.begin_stream(s);
    rx_.expect_record(info(seq, ts));
  }
  static PeerRtpInfo info(uint16_t seq, uint32_t ts) {
    PeerRtpInfo i;
    i.present = true;
    i.seq = seq;
    i.rtptime = ts;
    return i;
  }
  // Violations other than the kinds a test expects.
  std::vector<std::string> violations(const std::vector<std::string>& also_ignored = {}) const {
    std::vector<std::string> out;
    for (const auto& v : rx_.violations()) {
      bool skip = false;
      for (const auto& k : also_ignored) skip = skip || v.kind == k;
      if (!skip) out.push_back(v.kind + " " + v.detail);
    }
    return out;
  }

  PeerMediaReceiver rx_;
  bool started_ = false;
  unsigned streams_ = 0;
};

std::vector<uint8_t> payload_of(const PeerRtpPacket& p) { return p.payload; }

TEST(PacketSender, EveryPacketArrivesInOrderAcrossTheWrap) {
  LoopbackReceiver r;
  ASSERT_TRUE(r.started_);
  r.begin(65530, 0xFFFFF000u);
  live_rtx_bind_epoch(11, "SENDER-TEST", 5, r.rx_.data_port());
  auto h = make_stream("127.0.0.2", r.rx_.data_port(), test_epoch(65530, 0xFFFFF000u));
  constexpr int kPackets = 24;
  for (int i = 0; i < kPackets; ++i) queue_unit(*h, real_unit(150 + i, static_cast<uint8_t>(i)));
  ASSERT_TRUE(r.rx_.wait_for_rtp(kPackets, kWaitMs));
  // The sender books a packet after it left: wait for the books, not only
  // for the receiver.
  ASSERT_TRUE(test::wait_until_locked(h->mutex, [&] { return h->packets_sent == kPackets; }, kWait));

  const auto pkts = r.rx_.rtp_packets();
  ASSERT_EQ(pkts.size(), static_cast<std::size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) {
    const auto& p = pkts[i];
    EXPECT_EQ(p.header.seq, static_cast<uint16_t>(65530 + i)) << i;
    EXPECT_EQ(p.header.timestamp, static_cast<uint32_t>(0xFFFFF000u + 352u * i)) << i;
    EXPECT_EQ(p.header.marker, i == 0) << i;
    EXPECT_TRUE(p.opened) << i;
    EXPECT_EQ(payload_of(p), std::vector<uint8_t>(150 + i, static_cast<uint8_t>(i))) << i;
  }
  EXPECT_TRUE(r.violations().empty()) << ::testing::PrintToString(r.violations());

  std::lock_guard lk(h->mutex);
  EXPECT_EQ(h->packets_sent, static_cast<uint64_t>(kPackets));
  EXPECT_EQ(h->send_failures, 0u);
  EXPECT_EQ(h->final_pcm_frames_total, 352u * kPackets);
  EXPECT_TRUE(h->markers.m1);
  EXPECT_EQ(h->markers.m1_detail.rfind("RTP_EGRESS_THREAD_STARTED active_route=daVevo_kix_owned local=0.0.0.0:", 0),
            0u);
  EXPECT_TRUE(h->markers.m2);
  EXPECT_EQ(h->markers.m2_detail.rfind("FIRST_ENCRYPTED_RTP_CODEC_UDP_SENT seq=65530 timestamp=4294963200 plain_len=150 "
                                       "codec_payload=true frames_per_packet=352 wire_len=186 bytes_sent=186 dst=127.0.0.2:",
                                       0),
            0u)
      << h->markers.m2_detail;
  EXPECT_NE(h->markers.m2_detail.find(" payload_origin=real_pcm_audio packet_mode=unknown "), std::string::npos);
  EXPECT_NE(h->markers.m2_detail.find(" rtp_packet_clock_paced=true small_packet_interpretation=not_small"),
            std::string::npos);
  EXPECT_EQ(h->markers.packets, static_cast<uint64_t>(kPackets));
  EXPECT_TRUE(h->last_sent_valid);
  EXPECT_EQ(h->last_sent_seq, static_cast<uint16_t>(65530 + kPackets - 1));
  EXPECT_EQ(h->pt84_source_rtp_ts, static_cast<uint32_t>(0xFFFFF000u + 352u * (kPackets - 1)));
  const Rfc3550TxProof proof = h->rfc3550_tx.snapshot();
  EXPECT_EQ(proof.packets, static_cast<uint64_t>(kPackets));
  EXPECT_EQ(proof.wrap_count, 1u);
  EXPECT_EQ(proof.seq_gap_count, 0u);
  EXPECT_EQ(proof.timestamp_gap_count, 0u);
  // Both caches hold every packet sent in full; only the bound process-wide
  // one answers, with the packet exactly as it left.
  EXPECT_EQ(h->rtx_cache.size(), static_cast<std::size_t>(kPackets));
  std::lock_guard rl(g_live_rtx_mu);
  EXPECT_EQ(g_live_rtx_put_packets, static_cast<uint64_t>(kPackets));
  const auto cached = g_live_rtx_cache.get(2);  // 65530 + 8 wraps to 2
  ASSERT_TRUE(cached.has_value());
  std::string why;
  EXPECT_TRUE(qozygtk_cached_wire_packet_matches_seq(*cached, 2, &why)) << why;
  EXPECT_EQ(cached->wire_bytes, pkts[8].wire);
}

// A stream on a driven clock whose sender is running and has sent `sent`
// packets.
struct DrivenStream {
  explicit DrivenStream(LoopbackReceiver& r, uint16_t seq, uint32_t ts, int64_t start_ns)
      : clock(start_ns), handle(make_stream("127.0.0.2", r.rx_.data_port(), test_epoch(seq, ts))) {
    std::lock_guard lk(handle->mutex);
    handle->packet_clock = &clock;
  }
  ~DrivenStream() {
    clock.set_gated(false);
    handle->close();
  }
  ManualPacketClock clock;
  std::unique_ptr<StreamHandle> handle;
};

TEST(PacketSender, BacklogAfterAStallLeavesAtOnceAndKeepsTheChain) {
  LoopbackReceiver r;
  ASSERT_TRUE(r.started_);
  r.begin(100, 1000);
  const int64_t t0 = 5000000000;
  DrivenStream s(r, 100, 1000, t0);
  StreamHandle& h = *s.handle;
  for (int i = 0; i < 3; ++i) queue_unit(h, real_unit());
  ASSERT_TRUE(r.rx_.wait_for_rtp(3, kWaitMs));
  // The producer stalls for 200 ms, then ten packets arrive at once.
  s.clock.advance(200000000);
  for (int i = 0; i < 10; ++i) queue_unit(h, real_unit());
  ASSERT_TRUE(r.rx_.wait_for_rtp(13, kWaitMs));
  ASSERT_TRUE(test::wait_until_locked(h.mutex, [&] { return h.packets_sent == 13; }, kWait));

  // Every packet slept to its own deadline on the one chain t0 + n P; the
  // backlog's deadlines lay in the past, so it went back to back.
  const auto targets = s.clock.sleep_targets();
  ASSERT_EQ(targets.size(), 13u);
  for (int n = 0; n < 13; ++n) EXPECT_EQ(targets[n], t0 + n * kP) << n;
  std::lock_guard lk(h.mutex);
  EXPECT_EQ(h.packet_clock_anchor_ns, t0);
  EXPECT_EQ(h.packet_clock_next_deadline_ns, t0 + 13 * kP) << "the chain is never moved to the present";
  EXPECT_EQ(h.rtp_pacing_late_events, 10u);
  EXPECT_EQ(h.rtp_pacing_reset_events, 10u) << "each was beyond the late limit of three periods";
  // The first of the backlog was the latest: 200 ms + 2P - 3P.
  EXPECT_EQ(h.rtp_pacing_max_late_us, static_cast<uint64_t>((200000000 - kP) / 1000));
  EXPECT_EQ(h.packets_sent, 13u);
  EXPECT_TRUE(r.violations().empty()) << ::testing::PrintToString(r.violations());
}

TEST(PacketSender, LateEventsCountAbove1500Microseconds) {
  LoopbackReceiver r;
  ASSERT_TRUE(r.started_);
  r.begin(7, 0);
  const int64_t t0 = 1000000000;
  DrivenStream s(r, 7, 0, t0);
  StreamHandle& h = *s.handle;
  s.clock.set_gated(true);
  // The test holds each sleep and moves the clock past the deadline by the
  // given amount before letting the sender go.
  const int64_t lateness_ns[] = {0, 1400000, 1500000, 1501000, 0, 2000000};
  for (int i = 0; i < 6; ++i) queue_unit(h, real_unit());
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(s.clock.wait_for_sleeps(i + 1));
    const int64_t target = s.clock.sleep_targets()[i];
    s.clock.advance(std::max<int64_t>(0, target + lateness_ns[i] - s.clock.now_ns()));
    s.clock.release_one();
  }
  ASSERT_TRUE(r.rx_.wait_for_rtp(6, kWaitMs));
  ASSERT_TRUE(test::wait_until_locked(h.mutex, [&] { return h.packets_sent == 6; }, kWait));
  std::lock_guard lk(h.mutex);
  EXPECT_EQ(h.rtp_pacing_late_events, 2u) << "1501 us and 2 ms; 1400 and 1500 us are not late events";
  EXPECT_EQ(h.rtp_pacing_max_late_us, 2000u);
  EXPECT_EQ(h.rtp_pacing_reset_events, 0u);
}

TEST(PacketSender, ReanchorDuringTheSleepDropsTheHeldPacket) {
  LoopbackReceiver r;
  ASSERT_TRUE(r.started_);
  r.begin(500, 9000);
  DrivenStream s(r, 500, 9000, 2000000000);
  StreamHandle& h = *s.handle;
  s.clock.set_gated(true);
  for (int i = 0; i < 3; ++i) queue_unit(h, real_unit(120, static_cast<uint8_t>(0xA0 + i)));
  ASSERT_TRUE(s.clock.wait_for_sleeps(1));
  s.clock.release_one();
  ASSERT_TRUE(s.clock.wait_for_sleeps(2));
  s.clock.release_one();
  // The third packet (seq 502) is off the queue and its sender asleep.
  ASSERT_TRUE(s.clock.wait_for_sleeps(3));
  ASSERT_TRUE(r.rx_.wait_for_rtp(2, kWaitMs));
  uint16_t next_seq = 0;
  uint32_t next_ts = 0;
  ASSERT_TRUE(h.prepare_soft_rtp_reanchor_for_flush(next_seq, next_ts, "feedback_fail_streak_2"));
  EXPECT_EQ(next_seq, 502) << "the packet after the last one sent";
  EXPECT_EQ(next_ts, 9000u + 2 * 352u);
  r.rx_.expect_flush(LoopbackReceiver::info(next_seq, next_ts));
  // New audio from the anchor, under the same numbers, other contents.
  queue_unit(h, real_unit(120, 0xB0));
  queue_unit(h, real_unit(120, 0xB1));
  h.finish_soft_rtp_reanchor_after_flush(true, "flush_ok");
  s.clock.set_gated(false);  // lets the held sleep end, and every later one
  ASSERT_TRUE(r.rx_.wait_for_rtp(4, kWaitMs));
  ASSERT_TRUE(test::wait_until_locked(h.mutex, [&] { return h.packets_sent == 4; }, kWait));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const auto pkts = r.rx_.rtp_packets();
  ASSERT_EQ(pkts.size(), 4u) << "the held 502 must not leave";
  EXPECT_EQ(pkts[2].header.seq, 502);
  EXPECT_TRUE(pkts[2].header.marker);
  EXPECT_EQ(payload_of(pkts[2]), std::vector<uint8_t>(120, 0xB0));
  EXPECT_EQ(pkts[3].header.seq, 503);
  for (const auto& p : pkts) EXPECT_TRUE(p.opened) << "seq " << p.header.seq;
  EXPECT_TRUE(r.violations().empty()) << ::testing::PrintToString(r.violations());
  std::lock_guard lk(h.mutex);
  EXPECT_EQ(h.soft_reanchor_dropped_packets_total, 1u);
  EXPECT_EQ(h.soft_reanchor_requests_total, 1u);
  EXPECT_EQ(h.soft_reanchor_success_total, 1u);
  EXPECT_FALSE(h.nonce_progression.nonce_reuse_seen);
}

// A live capture stream on the second rung of its ladder: 2 x 8 packets.
void put_on_second_ladder_rung(StreamHandle& h) {
  std::lock_guard lk(h.mutex);
  h.packet_refill_source_kind = 2;
  h.patch10c_ladder_enabled = true;
  h.patch10c_ladder_applies = true;
  h.patch10_ladder_base_packets = 8;
  h.patch10c_ladder_current_multiplier = 2;
  h.patch10_ladder_min_multiplier = 1;
  h.ladder_stepdown_interval_us = 1000000;
  h.packet_spsc_active_ceiling_packets = 16;
  h.packet_spsc_active_ceiling_frames = 16 * 352;
}

// The receiver opened 16 packets in order from `seq0`/`ts0`, packet i
// carrying `len` bytes of value i.
void expect_sixteen_in_order(LoopbackReceiver& r, uint16_t seq0, uint32_t ts0, std::size_t len) {
  const auto pkts = r.rx_.rtp_packets();
  ASSERT_EQ(pkts.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(pkts[i].header.seq, static_cast<uint16_t>(seq0 + i)) << i;
    EXPECT_EQ(pkts[i].header.timestamp, ts0 + 352u * i) << i;
    EXPECT_TRUE(pkts[i].opened) << i;
    EXPECT_EQ(payload_of(pkts[i]), std::vector<uint8_t>(len, static_cast<uint8_t>(i))) << i;
  }
  EXPECT_TRUE(r.violations().empty()) << ::testing::PrintToString(r.violations());
}

// A reprime begun for a depth of 16 packets holds the sender; a ladder step
// then lowers the admission ceiling to 8, so that depth can no longer be
// queued. The next request, for the new ceiling, finds the queue deep enough:
// it must end the reprime and wake the sender, which waits on the flag with no
// deadline and otherwise would never send again.
TEST(PacketSender, RequestThatFindsTheQueueDeepEnoughReleasesAHeldSender) {
  LoopbackReceiver r;
  ASSERT_TRUE(r.started_);
  r.begin(40, 7040);
  const int64_t t0 = 3000000000;
  DrivenStream s(r, 40, 7040, t0);
  StreamHandle& h = *s.handle;
  put_on_second_ladder_rung(h);
  s.clock.set_gated(true);
  // The start reserve is queued; the first packet is taken and its sender
  // held in its sleep, so the queue is one short of the ceiling.
  for (int i = 0; i < 16; ++i) queue_unit(h, real_unit(130, static_cast<uint8_t>(i)));
  ASSERT_TRUE(s.clock.wait_for_sleeps(1));
  ASSERT_TRUE(h.request_wasapi_ddr_spsc_reprime_on_clock_starved(
      16 * 352, 352, "wasapi_ddr_spsc_reprime_on_true_source_starved_clock_starved"));
  EXPECT_TRUE(rc2a::snapshot().clock_starved);
  s.clock.release_one();
  // Once the first packet is booked the sender goes straight back, mutex
  // held, into its wait, where the reprime keeps it.
  ASSERT_TRUE(test::wait_until_locked(h.mutex, [&] { return h.packets_sent == 1; }, kWait));
  s.clock.set_gated(false);
  {
    std::lock_guard lk(h.mutex);
    EXPECT_TRUE(h.reprime_active);
    EXPECT_EQ(h.packet_queue.size(), 15u);
    EXPECT_EQ(h.wasapi_ddr_spsc_reprime_target_packets, 16u);
  }
  maybe_step_wasapi_live_reservoir_ladder_at(h, h.ladder_next_stepdown_us.load());
  {
    std::lock_guard lk(h.mutex);
    ASSERT_EQ(h.packet_spsc_active_ceiling_packets, 8u) << "the ladder step lowers the ceiling";
    EXPECT_TRUE(h.reprime_active) << "16 packets are still needed, and no more are admitted";
  }

  EXPECT_FALSE(h.request_wasapi_ddr_spsc_reprime_on_clock_starved(
      8 * 352, 352, "wasapi_ddr_spsc_reprime_on_true_source_starved_clock_starved"));
  ASSERT_TRUE(r.rx_.wait_for_rtp(16, kWaitMs)) << "the sender was left asleep after the reprime ended";
  ASSERT_TRUE(test::wait_until_locked(h.mutex, [&] { return h.packets_sent == 16; }, kWait));

  expect_sixteen_in_order(r, 40, 7040, 130);
  EXPECT_FALSE(rc2a::snapshot().clock_starved) << "the end is noted in the shadow health record";
  std::lock_guard lk(h.mutex);
  EXPECT_FALSE(h.reprime_active);
  EXPECT_EQ(h.wasapi_ddr_spsc_reprime_requests_total.load(), 1u);
  EXPECT_EQ(h.wasapi_ddr_spsc_reprime_success_total.load(), 0u) << "ended, not reached";
  EXPECT_EQ(h.packet_clock_anchor_rtp_ts, 7040u + 352u) << "the released sender re-anchors at its next packet";
}

// A live sender whose packet clock has no anchor (here after a reprime ended
// by its bound) waits, without a deadline, until the queue holds the ceiling
// of 16. A ladder step lowers the ceiling to 8 while 15 packets are queued:
// the sender's wait is then satisfied, and the step must wake it, since the
// worker queues nothing more once the queue is at its target.
TEST(PacketSender, LadderStepBelowTheQueuedDepthReleasesASenderHeldAtItsStartReserve) {
  LoopbackReceiver r;
  ASSERT_TRUE(r.started_);
  r.begin(60, 21120);
  DrivenStream s(r, 60, 21120, 4000000000);
  StreamHandle& h = *s.handle;
  put_on_second_ladder_rung(h);
  s.clock.set_gated(true);
  // The start reserve is queued; the first packet is taken and its sender
  // held in its sleep. Meanwhile a reprime begins and ends by its bound,
  // which takes the packet clock's anchor.
  for (int i = 0; i < 16; ++i) queue_unit(h, real_unit(140, static_cast<uint8_t>(i)));
  ASSERT_TRUE(s.clock.wait_for_sleeps(1));
  ASSERT_TRUE(h.request_wasapi_ddr_spsc_reprime_on_clock_starved(
      16 * 352, 352, "wasapi_ddr_spsc_reprime_on_true_source_starved_clock_starved"));
  ASSERT_EQ(expire_stuck_wasapi_ddr_spsc_reprime(h, 0, kReprimeMaxHoldUs), "bounded_wait_elapsed");
  s.clock.release_one();
  // Once the first packet is booked the sender goes straight back, mutex
  // held, into its wait, where the start reserve keeps it.
  ASSERT_TRUE(test::wait_until_locked(h.mutex, [&] { return h.packets_sent == 1; }, kWait));
  s.clock.set_gated(false);
  {
    std::lock_guard lk(h.mutex);
    EXPECT_FALSE(h.reprime_active);
    EXPECT_FALSE(h.packet_clock_anchored);
    EXPECT_EQ(h.packet_queue.size(), 15u);
  }
  maybe_step_wasapi_live_reservoir_ladder_at(h, h.ladder_next_stepdown_us.load());
  {
    std::lock_guard lk(h.mutex);
    ASSERT_EQ(h.packet_spsc_active_ceiling_packets, 8u) << "the ladder step lowers the ceiling";
    EXPECT_EQ(h.patch10c_ladder_stepdowns_total.load(), 1u);
  }

  ASSERT_TRUE(r.rx_.wait_for_rtp(16, kWaitMs)) << "the ladder step left the sender asleep";
  ASSERT_TRUE(test::wait_until_locked(h.mutex, [&] { return h.packets_sent == 16; }, kWait));
  expect_sixteen_in_order(r, 60, 21120, 140);
  std::lock_guard lk(h.mutex);
  EXPECT_EQ(h.packet_clock_anchor_rtp_ts, 21120u + 352u) << "the released sender anchors at its next packet";
}

// A sender with packets queued but held back counts each pass it is woken
// for: held by a reprime, in the reprime's held-back dequeues and in the
// wake-ups the graph counts; held by the master clock graph, in those
// wake-ups alone. Nothing leaves while it is held; once the hold ends (the
// reprime reaches its depth, the graph starts running) every packet leaves
// in order.
TEST(PacketSender, HeldBackPassesAreCountedAndThePacketsLeaveAfterwards) {
  enum class Hold { Reprime, Graph };
  struct Row {
    const char* name;
    Hold hold;
    int packets;  // queued in all: the reprime ends at its depth of 8
  } rows[] = {{"reprime", Hold::Reprime, 8}, {"master clock graph", Hold::Graph, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackReceiver r;
    ASSERT_TRUE(r.started_);
    r.begin(300, 35200);
    QoZyproWip016GraphAuthority authority;
    auto h = make_stream("127.0.0.2", r.rx_.data_port(), test_epoch(300, 35200));
    if (row.hold == Hold::Reprime) {
      // No ceiling yet: a depth of eight packets.
      ASSERT_TRUE(h->request_wasapi_ddr_spsc_reprime_on_clock_starved(
          0, 352, "wasapi_ddr_spsc_reprime_on_true_source_starved_clock_starved"));
    } else {
      authority.reset(1, "test");
      h->bind_existing_global_master_clock_graph(&authority, authority.generation(), "test");
    }
    auto held = [&]() -> uint64_t {
      return row.hold == Hold::Reprime ? h->wasapi_ddr_spsc_reprime_blocked_dequeues_total.load()
                                       : h->existing_graph_blocked_wakes;
    };
    for (int i = 0; i < 3; ++i) queue_unit(*h, real_unit(120, static_cast<uint8_t>(i)));
    ASSERT_TRUE(test::wait_until_locked(h->mutex, [&] { return held() >= 1; }, kWait))
        << "a held pass of the sender was not counted";
    for (int wake = 0; wake < 3; ++wake) {
      uint64_t before = 0;
      {
        // The sender counts and goes back to its wait under the mutex, so
        // with the mutex held here it is waiting, or already woken: the
        // notification cannot be lost.
        std::lock_guard lk(h->mutex);
        before = held();
        h->sender_cv.notify_all();
      }
      ASSERT_TRUE(test::wait_until_locked(h->mutex, [&] { return held() > before; }, kWait)) << wake;
    }
    {
      std::lock_guard lk(h->mutex);
      EXPECT_EQ(h->packets_sent, 0u);
      EXPECT_EQ(h->packet_queue.size(), 3u);
      if (row.hold == Hold::Reprime) {
        // Each pass a reprime holds back is a blocked wake-up too.
        EXPECT_EQ(h->existing_graph_blocked_wakes, h->wasapi_ddr_spsc_reprime_blocked_dequeues_total.load());
      } else {
        EXPECT_EQ(h->wasapi_ddr_spsc_reprime_blocked_dequeues_total.load(), 0u);
      }
    }
    if (row.hold == Hold::Reprime) {
      for (int i = 3; i < row.packets; ++i) queue_unit(*h, real_unit(120, static_cast<uint8_t>(i)));
    } else {
      ASSERT_TRUE(authority.arm("test"));
      ASSERT_TRUE(authority.prime("test"));
      ASSERT_TRUE(authority.start_running(300, 35200, "test", steady_clock_ns()));
      h->notify_existing_global_master_clock_graph_changed();
    }
    ASSERT_TRUE(r.rx_.wait_for_rtp(row.packets, kWaitMs)) << "the packets stayed held after the hold ended";
    ASSERT_TRUE(test::wait_until_locked(h->mutex, [&] { return h->packets_sent == static_cast<uint64_t>(row.packets); },
                                        kWait));
    const auto pkts = r.rx_.rtp_packets();
    ASSERT_EQ(pkts.size(), static_cast<std::size_t>(row.packets));
    for (int i = 0; i < row.packets; ++i) {
      EXPECT_EQ(pkts[i].header.seq, static_cast<uint16_t>(300 + i)) << i;
      EXPECT_EQ(pkts[i].header.timestamp, 35200u + 352u * i) << i;
      EXPECT_EQ(payload_of(pkts[i]), std::vector<uint8_t>(120, static_cast<uint8_t>(i))) << i;
    }
    EXPECT_TRUE(r.violations().empty()) << ::testing::PrintToString(r.violations());
    std::lock_guard lk(h->mutex);
    EXPECT_FALSE(h->reprime_active);
    EXPECT_EQ(h->wasapi_ddr_spsc_reprime_success_total.load(), row.hold == Hold::Reprime ? 1u : 0u);
  }
}

// A stream whose sender is held by the live start reserve (a ceiling of 1000
// packets that is never reached), so the queue stays as the test leaves it.
std::unique_ptr<StreamHandle> held_stream(uint16_t data_port, uint16_t seq, uint32_t ts) {
  auto h = make_stream("127.0.0.2", data_port, test_epoch(seq, ts));
  std::lock_guard lk(h->mutex);
  h->packet_refill_source_kind = 2;
  h->packet_spsc_active_ceiling_packets = 1000;
  return h;
}

std::vector<std::pair<uint16_t, bool>> queued_seq_marker(StreamHandle& h) {
  std::lock_guard lk(h.mutex);
  std::vector<std::pair<uint16_t, bool>> out;
  for (const auto& q : h.packet_queue) out.emplace_back(q.seq, (q.wire.wire_bytes[1] & 0x80) != 0);
  return out;
}

TEST(SoftReanchor, Table) {
  LoopbackReceiver r;
  ASSERT_TRUE(r.started_);
  using SM = std::vector<std::pair<uint16_t, bool>>;
  {
    // Nothing sent yet: the encoder-side values, queue emptied, marker armed.
    auto h = held_stream(r.rx_.data_port(), 40, 4000);
    for (int i = 0; i < 3; ++i) queue_unit(*h, real_unit());
    uint16_t seq = 1;
    uint32_t ts = 1;
    ASSERT_TRUE(h->prepare_soft_rtp_reanchor_for_flush(seq, ts, "x"));
    EXPECT_EQ(seq, 43);
    EXPECT_EQ(ts, 4000u + 3 * 352u);
    EXPECT_TRUE(queued_seq_marker(*h).empty());
    // Two packets before the FLUSH answer; finish(true) keeps them, and the
    // first after finish carries the marker again.
    queue_unit(*h, real_unit());
    queue_unit(*h, real_unit());
    h->finish_soft_rtp_reanchor_after_flush(true, "ok");
    queue_unit(*h, real_unit());
    queue_unit(*h, real_unit());
    EXPECT_EQ(queued_seq_marker(*h), (SM{{43, true}, {44, false}, {45, true}, {46, false}}));
    std::lock_guard lk(h->mutex);
    EXPECT_EQ(h->soft_reanchor_dropped_packets_total, 3u);
    EXPECT_FALSE(h->sender_paused);
    EXPECT_FALSE(h->packet_clock_anchored);
  }
  {
    // After the last packet sent: seq + 1 and rtptime + 352, wrapping.
    auto h = held_stream(r.rx_.data_port(), 10, 0);
    {
      std::lock_guard lk(h->mutex);
      h->last_sent_valid = true;
      h->last_sent_seq = 65535;
      h->last_sent_rtp_ts = 0xFFFFFEA0u;
    }
    uint16_t seq = 1;
    uint32_t ts = 1;
    ASSERT_TRUE(h->prepare_soft_rtp_reanchor_for_flush(seq, ts, "x"));
    EXPECT_EQ(seq, 0);
    EXPECT_EQ(ts, 0u);
    // A failed FLUSH: what was queued meanwhile goes too, no marker after.
    queue_unit(*h, real_unit());
    queue_unit(*h, real_unit());
    h->finish_soft_rtp_reanchor_after_flush(false, "flush_failed");
    EXPECT_TRUE(queued_seq_marker(*h).empty());
    queue_unit(*h, real_unit());
    EXPECT_EQ(queued_seq_marker(*h), (SM{{2, false}}));
  }
  {
    // The pair clock runs: no re-anchor at all.
    auto h = held_stream(r.rx_.data_port(), 10, 0);
    queue_unit(*h, real_unit());
    g_alpha09_pair_clock_active.store(true);
    uint16_t seq = 77;
    uint32_t ts = 88;
    EXPECT_FALSE(h->prepare_soft_rtp_reanchor_for_flush(seq, ts, "x"));
    EXPECT_EQ(seq, 77);
    EXPECT_EQ(ts, 88u);
    h->finish_soft_rtp_reanchor_after_flush(false, "x");
    g_alpha09_pair_clock_active.store(false);
    EXPECT_EQ(queued_seq_marker(*h).size(), 1u);
  }
  {
    // Closed, or no data socket: refused; finish(false) clears the pause.
    auto h = held_stream(r.rx_.data_port(), 10, 0);
    h->close();
    uint16_t seq = 0;
    uint32_t ts = 0;
    EXPECT_FALSE(h->prepare_soft_rtp_reanchor_for_flush(seq, ts, "x"));
    h->finish_soft_rtp_reanchor_after_flush(false, "x");
    std::lock_guard lk(h->mutex);
    EXPECT_FALSE(h->sender_paused);
    auto n = make_stream("", 0, test_epoch(1, 1));
    EXPECT_FALSE(n->prepare_soft_rtp_reanchor_for_flush(seq, ts, "x"));
  }
}

std::vector<std::pair<StopSource, std::string>> g_stop_calls;
std::mutex g_stop_calls_mu;
void record_stop(StopSource s, std::string_view d) noexcept {
  std::lock_guard lk(g_stop_calls_mu);
  g_stop_calls.emplace_back(s, d);
}

TEST(PacketSender, PairClockDeadlinesAndFaults) {
  LoopbackReceiver r;
  ASSERT_TRUE(r.started_);
  const uint32_t base = 0xFFFFFE00u;
  r.begin(900, base);
  const int64_t start = 7000000000;
  g_alpha09_pair_start_mono_ns.store(start);
  g_alpha09_pair_base_rtp_ts.store(base);
  g_alpha09_pair_clock_active.store(true);
  {
    std::lock_guard lk(g_stop_calls_mu);
    g_stop_calls.clear();
  }
  set_stream_stop_request_hook(record_stop);
  {
    DrivenStream s(r, 900, base, start - 50000000);
    StreamHandle& h = *s.handle;
    for (int i = 0; i < 4; ++i) queue_unit(h, real_unit());
    ASSERT_TRUE(r.rx_.wait_for_rtp(4, kWaitMs));
    auto targets = s.clock.sleep_targets();
    ASSERT_EQ(targets.size(), 4u);
    // Deadline(n) = S + floor(n x 352e9 / 44100).
    const int64_t want[] = {start, start + 7981859, start + 15963718, start + 23945578};
    for (int n = 0; n < 4; ++n) EXPECT_EQ(targets[n], want[n]) << n;
    {
      std::lock_guard lk(h.mutex);
      EXPECT_EQ(h.packet_clock_anchor_ns, start);
      EXPECT_EQ(h.packet_clock_anchor_rtp_ts, base);
      EXPECT_EQ(h.packet_clock_next_deadline_ns, start + 31927437);
      // Ordinal fault: the next packet's timestamp is not B + 352 n.
      h.rtp_timestamp += 1;
    }
    queue_unit(h, real_unit());
    ASSERT_TRUE(test::wait_until_locked(h.mutex, [&] { return h.packet_spsc_dequeued_total == 5; }, kWait));
    // Hard late: more than 64 periods behind its deadline.
    {
      std::lock_guard lk(h.mutex);
      h.rtp_timestamp = base + 352 * 5;
    }
    s.clock.advance(pair_clock_deadline_ns(start, 5) + kPairHardLateNs + 1 - s.clock.now_ns());
    queue_unit(h, real_unit());
    ASSERT_TRUE(test::wait_until_locked(h.mutex, [&] { return h.packet_spsc_dequeued_total == 6; }, kWait));
    // Still within 64 periods of its own deadline: ordinal 6 leaves.
    {
      std::lock_guard lk(h.mutex);
      h.rtp_timestamp = base + 352 * 6;
    }
    queue_unit(h, real_unit());
    ASSERT_TRUE(test::wait_until_locked(h.mutex, [&] { return h.packets_sent == 5; }, kWait));
    ASSERT_TRUE(r.rx_.wait_for_rtp(5, kWaitMs));
    EXPECT_EQ(r.rx_.rtp_packets()[4].header.seq, 906);
    EXPECT_EQ(s.clock.sleep_targets().back(), static_cast<int64_t>(pair_clock_deadline_ns(start, 6)));
    std::lock_guard lk(h.mutex);
    EXPECT_EQ(h.packet_spsc_dequeued_total, 7u);
    EXPECT_EQ(h.packets_sent, 5u) << "the two faulted packets are dropped";
    EXPECT_EQ(h.rtp_pacing_reset_events, 1u) << "the hard-late one";
    EXPECT_TRUE(h.packet_queue.empty());
  }
  g_alpha09_pair_clock_active.store(false);
  set_stream_stop_request_hook(nullptr);
  std::lock_guard lk(g_stop_calls_mu);
  ASSERT_EQ(g_stop_calls.size(), 2u) << "two drops, each asking for a fresh pair session";
  for (const auto& c : g_stop_calls) {
    EXPECT_EQ(c.first, StopSource::PlaybackWorkerFault);
    EXPECT_EQ(c.second, "alpha09_immutable_pair_hard_late_requires_fresh_pair_session");
  }
}

// A sender ended by an exception records it and never looks running, also
// when memory runs out for its reason and its line (then the reason reads
// "exception", never "stopped").
// The last stop request a stream thread made, kept without allocating: the
// thread making it may have no memory left.
struct FixedStopRecord {
  std::mutex mu;
  int calls = 0;
  StopSource source = StopSource::None;
  char detail[64] = {};

  static FixedStopRecord& get() {
    static FixedStopRecord r;
    return r;
  }
  static void record(StopSource s, std::string_view d) noexcept {
    FixedStopRecord& r = get();
    std::lock_guard lk(r.mu);
    ++r.calls;
    r.source = s;
    const std::size_t n = std::min(d.size(), sizeof r.detail - 1);
    std::memcpy(r.detail, d.data(), n);
    r.detail[n] = '\0';
  }
  void reset() {
    std::lock_guard lk(mu);
    calls = 0;
    source = StopSource::None;
    detail[0] = '\0';
  }
};

// The session's stop requests reach the record while one lives.
struct StopRecordInstalled {
  StopRecordInstalled() {
    FixedStopRecord::get().reset();
    set_stream_stop_request_hook(&FixedStopRecord::record);
  }
  ~StopRecordInstalled() { set_stream_stop_request_hook(nullptr); }
};

TEST(PacketSender, EndByExceptionIsRecordedAndNeverLooksRunning) {
  struct BrokenClock : PacketClock {
    int64_t now_ns() const override { return 1; }
    void sleep_until_ns(int64_t) const override {
      const std::runtime_error fault("clock device gone");
      // The sender's thread ends after this: it is never disarmed.
      if (out_of_memory) test::fail_allocations_on_this_thread(true);
      throw fault;
    }
    bool out_of_memory = false;
  };
  struct Row {
    const char* name;
    bool out_of_memory;
    const char* reason;
  };
  for (const Row row : {Row{"the clock fails", false, "exception:clock device gone"},
                        Row{"the clock fails and memory runs out", true, "exception"}}) {
    SCOPED_TRACE(row.name);
    const StopRecordInstalled stops;
    BrokenClock broken;
    broken.out_of_memory = row.out_of_memory;
    LoopbackReceiver r;
    ASSERT_TRUE(r.started_);
    auto h = make_stream("127.0.0.2", r.rx_.data_port(), test_epoch(1, 1));
    {
      std::lock_guard lk(h->mutex);
      h->packet_clock = &broken;
    }
    queue_unit(*h, real_unit());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard lk(h->mutex);
      ended = h->sender_ended;
    }
    ASSERT_TRUE(ended);
    {
      std::lock_guard lk(h->mutex);
      EXPECT_EQ(h->sender_end_reason, row.reason);
      EXPECT_TRUE(h->sender_running) << "joined only by close";
    }
    const QoStreamHealthSnapshot snap = h->health_snapshot();
    EXPECT_FALSE(snap.sender_thread_running);
    EXPECT_EQ(snap.sender_end_reason, row.reason);
    {
      // No audio leaves the stream any more: the session is asked to stop,
      // with or without memory.
      FixedStopRecord& stop = FixedStopRecord::get();
      std::lock_guard lk(stop.mu);
      EXPECT_EQ(stop.calls, 1);
      EXPECT_EQ(stop.source, StopSource::PlaybackWorkerFault);
      EXPECT_STREQ(stop.detail, "rtp_sender_exception");
    }
    EXPECT_TRUE(h->close());
  }
}

// The translator or the audio worker meets memory running out in its loop:
// the stream's audio ends (the exception flag up, M10 false) and the session
// is asked to stop first, so it never streams on in silence; the detail is
// the exception's text, or a fixed one when even that cannot be built.
TEST(StreamAudioThreadEnd, AnExceptionAsksTheSessionToStopAndKeepsItsDetail) {
  struct Row {
    const char* thread;
    const test::ThreadMemoryFault& fault;
    const char* detail;
    const char* m10_detail;  // what the stream's M10 detail ends with
  };
  const auto& first = test::kThreadMemoryFaults[0];
  const auto& none = test::kThreadMemoryFaults[1];
  const Row rows[] = {
      {"homepod translator", first, "homepod_translator_exception=std::bad_alloc",
       " homepod_translator_exception=true "},
      {"homepod translator", none, "out_of_memory", "started"},
      // (The worker's first allocation is a setting read, which falls back
      // to its default when memory runs out: only a worker without memory
      // ends.)
      {"audio worker", none, "out_of_memory", "started"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.thread) + ": " + row.fault.name);
    const StopRecordInstalled stops;
    set_thread_entry_hook_for_test(row.thread, row.fault.entry);
    LoopbackReceiver r;
    ASSERT_TRUE(r.started_);
    auto h = make_stream("127.0.0.2", r.rx_.data_port(), test_epoch(1, 1));
    {
      std::lock_guard lk(h->mutex);
      h->markers.m10 = true;
      h->markers.m10_detail = "started";
    }
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(h->push_pcm(std::vector<int16_t>(704, 1000)));
    EXPECT_TRUE(test::wait_until(
        [&] {
          std::lock_guard lk(h->mutex);
          return h->audio_worker_exception && !h->audio_worker_exception_detail.empty();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(5)));
    set_thread_entry_hook_for_test("", nullptr);
    {
      std::lock_guard lk(h->mutex);
      EXPECT_EQ(h->audio_worker_exception_detail, row.detail);
      EXPECT_FALSE(h->markers.m10);
      EXPECT_TRUE(h->markers.m10_detail.size() >= std::strlen(row.m10_detail) &&
                  h->markers.m10_detail.compare(h->markers.m10_detail.size() - std::strlen(row.m10_detail),
                                                std::string::npos, row.m10_detail) == 0)
          << h->markers.m10_detail;
    }
    {
      FixedStopRecord& stop = FixedStopRecord::get();
      std::lock_guard lk(stop.mu);
      EXPECT_EQ(stop.calls, 1);
      EXPECT_EQ(stop.source, StopSource::AudioWorkerException);
      EXPECT_STREQ(stop.detail, std::string(row.thread) == "audio worker" ? "audio_worker_exception"
                                                                           : "homepod_translator_exception");
    }
    EXPECT_TRUE(h->close());
  }
}

TEST(PacketSender, FailedSendIsCountedNotCachedAndSaysSo) {
  LoopbackReceiver r;
  ASSERT_TRUE(r.started_);
  auto h = make_stream("127.0.0.2", r.rx_.data_port(), test_epoch(5, 0));
  int own_fd = -1;
  {
    // The socket becomes unusable: the send fails without a sendto.
    std::lock_guard lk(h->mutex);
    own_fd = h->data_fd;
    h->data_fd = -1;
  }
  uint64_t puts_before = 0;
  {
    std::lock_guard rl(g_live_rtx_mu);
    puts_before = g_live_rtx_put_packets;
  }
  queue_unit(*h, real_unit(200));
  ASSERT_TRUE(test::wait_until_locked(h->mutex, [&] { return h->send_failures == 1; }, kWait));
  {
    std::lock_guard rl(g_live_rtx_mu);
    EXPECT_EQ(g_live_rtx_put_packets, puts_before);
  }
  std::lock_guard lk(h->mutex);
  EXPECT_EQ(h->markers.m2_detail, "sendto_failed_or_partial seq=5 attempted_wire_len=236 sent=-1 dst=127.0.0.2:" +
                                      std::to_string(r.rx_.data_port()) +
                                      " send_failures=1 rtx_cached=false failed_send_retransmittable=false");
  EXPECT_FALSE(h->markers.m2);
  EXPECT_EQ(h->rtx_cache.size(), 0u) << "a packet that did not leave cannot be asked for";
  EXPECT_EQ(h->packets_sent, 0u);
  EXPECT_FALSE(h->last_sent_valid);
  ::close(own_fd);
}

// A control socket for the PT84 paths, as the runtime lends one.
struct ControlSocket {
  ControlSocket() { EXPECT_TRUE(open_udp_sender_socket(fd, local_port, false, QoIpFamily::IPv4)); }
  ~ControlSocket() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  uint16_t local_port = 0;
};

uint32_t pt84_rtp_time(const testpeer::PeerControlPacket& c) { return testpeer::peer_parse_pt84(c.bytes).rtp_time; }

TEST(Pt84, BurstCountSpacingAndTimestampRule) {
  LoopbackReceiver r;
  ASSERT_TRUE(r.started_);
  ControlSocket cs;
  auto h = make_stream("", 0, test_epoch(3, 123456), "127.0.0.2", r.rx_.control_port(), cs.fd, cs.local_port);

  // Before any audio: the next packet's timestamp. A count of 0 sends one.
  std::string detail;
  EXPECT_TRUE(h->send_pt84_resync_burst(0, 20, detail));
  ASSERT_TRUE(r.rx_.wait_for_pt84(1, kWaitMs));
  EXPECT_EQ(pt84_rtp_time(r.rx_.pt84_packets()[0]), 123456u);
  EXPECT_EQ(detail, "qoVASKgtk NET_RECOVERY_PT84_RESYNC_BURST: requested=1 ok=1 fail=0 local=0.0.0.0:" +
                        std::to_string(cs.local_port) + " local_family=ipv4 control_dst=127.0.0.2:" +
                        std::to_string(r.rx_.control_port()) +
                        " rtp_ts=123456 spacing_ms=20 rule=heartbeat_soft_fault_resync_without_touching_RTP_packet_clock\n");

  // Spacing above 250 ms is clamped to 250.
  {
    std::lock_guard lk(h->mutex);
    h->rtp_timestamp = 999;  // the last PT84's timestamp wins over the next packet's
  }
  detail.clear();
  EXPECT_TRUE(h->send_pt84_resync_burst(3, 1000, detail));
  ASSERT_TRUE(r.rx_.wait_for_pt84(4, kWaitMs));
  auto p = r.rx_.pt84_packets();
  EXPECT_NE(detail.find(" requested=3 ok=3 fail=0 "), std::string::npos) << detail;
  EXPECT_NE(detail.find(" spacing_ms=250 "), std::string::npos) << detail;
  for (int i = 1; i < 4; ++i) EXPECT_EQ(pt84_rtp_time(p[i]), 123456u);
  // Kernel receive stamps: taken inside each send, so the sleep between two
  // sends bounds their distance from below whatever the reader thread does.
  ASSERT_NE(p[1].kernel_ns, 0);
  EXPECT_GE(p[2].kernel_ns - p[1].kernel_ns, 245000000) << "spaced by the clamped 250 ms";
  EXPECT_GE(p[3].kernel_ns - p[2].kernel_ns, 245000000);

  // Once audio was sent, its last timestamp.
  {
    std::lock_guard lk(h->mutex);
    h->pt84_source_rtp_ts = 777;
  }
  detail.clear();
  EXPECT_TRUE(h->send_pt84_resync_burst(2, 0, detail));
  ASSERT_TRUE(r.rx_.wait_for_pt84(6, kWaitMs));
  p = r.rx_.pt84_packets();
  EXPECT_EQ(pt84_rtp_time(p[4]), 777u);
  EXPECT_EQ(pt84_rtp_time(p[5]), 777u);
  EXPECT_EQ(testpeer::peer_parse_pt84(p[5].bytes).counter,
            static_cast<uint16_t>(testpeer::peer_parse_pt84(p[4].bytes).counter + 1));
  std::lock_guard lk(h->mutex);
  EXPECT_EQ(h->pt84_tx_count, 6u);
  EXPECT_EQ(h->pt84_last_rtp_ts, 777u);
  EXPECT_TRUE(h->pt84_sent_once);
  EXPECT_TRUE(h->markers.m4);

  // No control endpoint: skipped, nothing sent.
  auto n = make_stream("", 0, test_epoch(3, 1));
  std::string d2 = "before\n";
  EXPECT_FALSE(n->send_pt84_resync_burst(3, 0, d2));
  EXPECT_EQ(d2, "before\nqoVASKgtk NET_RECOVERY_PT84_RESYNC_SKIPPED: reason=control_socket_not_ready\n");
}

TEST(Pt84, WorkerEndByExceptionIsRecorded) {
  // The worker times its send on the stream's clock; this one fails once
  // armed, after the first audio packet and the first PT84 have gone.
  struct ArmableClock : PacketClock {
    int64_t now_ns() const override {
      if (armed.load()) throw std::runtime_error("pt84 clock gone");
      return static_cast<int64_t>(steady_clock_ns());
    }
    void sleep_until_ns(int64_t d) const override { steady_packet_clock().sleep_until_ns(d); }
    mutable std::atomic<bool> armed{false};
  } clock;
  std::string reason;
  ASSERT_TRUE(env_set("QOZYPRO_ENABLE_PERIODIC_PT84_CONTROL_WORKER", "1", reason));
  LoopbackReceiver r;
  ASSERT_TRUE(r.started_);
  r.begin(60, 0x1000);
  ControlSocket cs;
  auto h = make_stream("127.0.0.2", r.rx_.data_port(), test_epoch(60, 0x1000), "127.0.0.2", r.rx_.control_port(),
                       cs.fd, cs.local_port);
  env_unset("QOZYPRO_ENABLE_PERIODIC_PT84_CONTROL_WORKER", reason);
  {
    std::lock_guard lk(h->mutex);
    h->packet_clock = &clock;
  }
  queue_unit(*h, real_unit());
  ASSERT_TRUE(r.rx_.wait_for_pt84(1, kWaitMs));
  ASSERT_TRUE(test::wait_until_locked(h->mutex, [&] { return h->packets_sent == 1; }, kWait));
  clock.armed = true;
  {
    std::lock_guard lk(h->mutex);
    h->pt84_source_rtp_ts = 0x1000 + 44100;  // due again at the next tick
  }
  ASSERT_TRUE(test::wait_until_locked(h->mutex, [&] { return h->pt84_worker_ended; }, kWait));
  {
    std::lock_guard lk(h->mutex);
    EXPECT_EQ(h->pt84_worker_end_reason, "exception:pt84 clock gone");
    EXPECT_TRUE(h->pt84_worker_running) << "joined only by close";
  }
  EXPECT_EQ(h->health_snapshot().pt84_worker_end_reason, "exception:pt84 clock gone");
  clock.armed = false;
  EXPECT_TRUE(h->close());
}

TEST(Pt84, PeriodicWorkerSendsWhenTheAudioMovedOnASecond) {
  std::string reason;
  ASSERT_TRUE(env_set("QOZYPRO_ENABLE_PERIODIC_PT84_CONTROL_WORKER", "1", reason));
  LoopbackReceiver r;
  ASSERT_TRUE(r.started_);
  r.begin(60, 0x1000);
  ControlSocket cs;
  auto h = make_stream("127.0.0.2", r.rx_.data_port(), test_epoch(60, 0x1000), "127.0.0.2", r.rx_.control_port(),
                       cs.fd, cs.local_port);
  {
    std::lock_guard lk(h->mutex);
    EXPECT_TRUE(h->periodic_pt84_effective);
    h->pt84_last_rtp_ts = 0;
  }
  queue_unit(*h, real_unit());
  // The first tick after the first audio packet sends a PT84 of its time.
  ASSERT_TRUE(r.rx_.wait_for_pt84(1, kWaitMs));
  EXPECT_EQ(pt84_rtp_time(r.rx_.pt84_packets()[0]), 0x1000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(r.rx_.pt84_packets().size(), 1u) << "a stalled stream sends no further PT84";
  {
    std::lock_guard lk(h->mutex);
    EXPECT_TRUE(h->pt84_worker_running);
    EXPECT_EQ(h->pt84_last_rtp_ts, 0x1000u);
    // Across the timestamp wrap: 0xFFFFFF00 -> 0x0000AB43 is 44099 ticks.
    h->pt84_last_rtp_ts = 0xFFFFFF00u;
    h->pt84_source_rtp_ts = 0x0000AB43u;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(r.rx_.pt84_packets().size(), 1u) << "44099 ticks on: not yet";
  {
    std::lock_guard lk(h->mutex);
    h->pt84_source_rtp_ts = 0x0000AB44u;
  }
  ASSERT_TRUE(r.rx_.wait_for_pt84(2, kWaitMs));
  EXPECT_EQ(pt84_rtp_time(r.rx_.pt84_packets()[1]), 0x0000AB44u);
  EXPECT_TRUE(h->close());
  {
    std::lock_guard lk(h->mutex);
    EXPECT_FALSE(h->pt84_worker_running);
    EXPECT_EQ(h->pt84_worker_end_reason, "stopped");
  }

  // A disabling switch wins over the enabling one.
  ASSERT_TRUE(env_set("QOZYPRO_DISABLE_PERIODIC_PT84", "1", reason));
  auto d = make_stream("127.0.0.2", r.rx_.data_port(), test_epoch(60, 0x1000), "127.0.0.2", r.rx_.control_port(),
                       cs.fd, cs.local_port);
  queue_unit(*d, real_unit());
  {
    std::lock_guard lk(d->mutex);
    EXPECT_FALSE(d->periodic_pt84_effective);
    EXPECT_FALSE(d->pt84_worker_running);
  }
  d->close();
  env_unset("QOZYPRO_DISABLE_PERIODIC_PT84", reason);
  env_unset("QOZYPRO_ENABLE_PERIODIC_PT84_CONTROL_WORKER", reason);
}

// A sender or PT84 worker that the system refuses to start ends as a thread
// that never ran, with the reason: the stream never looks as if audio were
// leaving through a sender that does not exist.
TEST(PacketSender, RefusedThreadStartEndsWithTheReason) {
  const std::string refused = " thread could not start: thread start refused for test: " +
                              std::make_error_code(std::errc::resource_unavailable_try_again).message();
  std::string reason;
  ASSERT_TRUE(env_set("QOZYPRO_ENABLE_PERIODIC_PT84_CONTROL_WORKER", "1", reason));
  for (const char* thread : {"rtp sender", "pt84 control worker"}) {
    SCOPED_TRACE(thread);
    const bool sender_refused = std::string(thread) == "rtp sender";
    LoopbackReceiver r;
    ASSERT_TRUE(r.started_);
    r.begin(60, 0x1000);
    ControlSocket cs;
    auto h = make_stream("127.0.0.2", r.rx_.data_port(), test_epoch(60, 0x1000), "127.0.0.2", r.rx_.control_port(),
                         cs.fd, cs.local_port);
    set_refused_thread_starts_for_test({thread});
    queue_unit(*h, real_unit());
    set_refused_thread_starts_for_test({});
    {
      std::lock_guard lk(h->mutex);
      EXPECT_EQ(h->sender_running, !sender_refused);
      EXPECT_EQ(h->sender_ended, sender_refused);
      EXPECT_EQ(h->sender_end_reason, sender_refused ? "thread_start_failed:rtp sender" + refused : "");
      EXPECT_EQ(h->markers.m1, !sender_refused);
      EXPECT_FALSE(h->pt84_worker_running);
      EXPECT_FALSE(h->pt84_worker_thread.joinable());
      if (!sender_refused) {
        EXPECT_TRUE(h->pt84_worker_ended);
        EXPECT_EQ(h->pt84_worker_end_reason, "thread_start_failed:pt84 control worker" + refused);
      }
    }
    if (!sender_refused) {
      EXPECT_TRUE(r.rx_.wait_for_rtp(1, kWaitMs)) << "the sender runs without the PT84 worker";
      EXPECT_EQ(h->health_snapshot().pt84_worker_end_reason, "thread_start_failed:pt84 control worker" + refused);
    }
    EXPECT_EQ(h->health_snapshot().sender_end_reason, sender_refused ? "thread_start_failed:rtp sender" + refused : "");
    EXPECT_TRUE(h->close());
  }
  env_unset("QOZYPRO_ENABLE_PERIODIC_PT84_CONTROL_WORKER", reason);
}

}  // namespace
}  // namespace qov
