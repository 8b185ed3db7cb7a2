// The RTP packet queue of a stream handle: admission guards, header values
// committed only for queued packets, the marker, the ceiling and sealing.
#include <gtest/gtest.h>

#include "pipeline/packet_path_support.hpp"
#include "rtp/packet.hpp"
#include "rtp/seal.hpp"

namespace qov {
namespace {

using test::make_stream;
using test::queue_unit;
using test::real_unit;
using test::test_epoch;

// Fields of the fixed 12-byte RTP header, decoded from a queued packet's wire bytes so the tests
// can check the values each packet committed.
struct Header {
  bool marker;
  uint8_t pt;
  uint16_t seq;
  uint32_t ts;
  uint32_t ssrc;
};

// Reads the standard RTP layout: byte 1 holds the marker in its top bit and the payload type in
// its low seven, bytes 2-3 the sequence, 4-7 the timestamp and 8-11 the SSRC, all big-endian. For
// example, a byte 1 of 0xE0 gives marker true and type 96.
Header header_of(const StreamHandle::QueuedRtpPacket& q) {
  const auto& w = q.wire.wire_bytes;
  return {(w[1] & 0x80) != 0, static_cast<uint8_t>(w[1] & 0x7F), static_cast<uint16_t>(w[2] << 8 | w[3]),
          static_cast<uint32_t>(w[4]) << 24 | static_cast<uint32_t>(w[5]) << 16 | static_cast<uint32_t>(w[6]) << 8 |
              w[7],
          static_cast<uint32_t>(w[8]) << 24 | static_cast<uint32_t>(w[9]) << 16 | static_cast<uint32_t>(w[10]) << 8 |
              w[11]};
}

// Copies the headers in queue order while holding the handle's mutex, the same lock queue_unit
// holds while queueing.
std::vector<Header> queued_headers(StreamHandle& h) {
  std::lock_guard lk(h.mutex);
  std::vector<Header> out;
  for (const auto& q : h.packet_queue) out.push_back(header_of(q));
  return out;
}

// Covers the guards that refuse a unit before it takes any header value: no key, an empty payload,
// zero frames, a wrong frame count and a closed handle.
TEST(PacketQueue, GuardsRefuseWithoutTakingAHeaderValue) {
  // No stream key: a default handle seals nothing.
  StreamHandle bare;
  // With no stream key nothing can be sealed, so the queue stays empty and packet_index stays at
  // 0.
  queue_unit(bare, real_unit());
  {
    std::lock_guard lk(bare.mutex);
    EXPECT_TRUE(bare.packet_queue.empty());
    EXPECT_EQ(bare.packet_index, 0u);
  }

  auto h = make_stream("", 0, test_epoch(1000, 5000));
  // Empty payload and 0 frames are ignored.
  queue_unit(*h, real_unit(0));
  // A frame count of zero is refused, just like an empty payload.
  queue_unit(*h, real_unit(), 0);
  // 353 frames: dropped before RTP, M2 says why.
  queue_unit(*h, real_unit(), 353);
  {
    std::lock_guard lk(h->mutex);
    EXPECT_TRUE(h->packet_queue.empty());
    EXPECT_EQ(h->rtp_seq, 1000);
    EXPECT_EQ(h->rtp_timestamp, 5000u);
    EXPECT_FALSE(h->markers.m2);
    EXPECT_EQ(h->markers.m2_detail,
              "ALAC_OR_CODEC_FRAME_CONTRACT_GUARD_DROP: frame_delta=353 expected=352_or_lab_aac_actual "
              "action=drop_unmatched_packet_before_RTP setup2_spf_contract_preserved=true "
              "native_apple_352_adapter_required_for_alac_only=true");
  }
  // The next good unit takes the number the refused one would have had.
  queue_unit(*h, real_unit());
  // Three refusals came first, yet this unit still carries the epoch's initial sequence and
  // timestamp.
  auto hs = queued_headers(*h);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].seq, 1000);
  EXPECT_EQ(hs[0].ts, 5000u);

  // A lab AAC unit of its own codec frame size passes the frame contract.
  AlacEncodedPacket aac = real_unit();
  // Both lab AAC fields are set, so the frame contract accepts this unit's 1024 frames in place of
  // the ALAC 352.
  aac.ap2_aac24_48k_f24_send_executed = true;
  aac.ap2_aac_actual_codec_frame_size = 1024;
  queue_unit(*h, std::move(aac), 1024);
  hs = queued_headers(*h);
  ASSERT_EQ(hs.size(), 2u);
  // 5352 is the epoch's 5000 plus the 352 frames of the first packet.
  EXPECT_EQ(hs[1].ts, 5352u);
  {
    std::lock_guard lk(h->mutex);
    // The next timestamp moves on by this unit's own 1024 frames, not by a fixed 352.
    EXPECT_EQ(h->rtp_timestamp, 5352u + 1024u);
  }

  // Closed: nothing is queued any more.
  EXPECT_TRUE(h->close());
  queue_unit(*h, real_unit());
  std::lock_guard lk(h->mutex);
  EXPECT_TRUE(h->packet_queue.empty());
  // 1002 means only the two earlier packets, 1000 and 1001, took sequence numbers. The unit
  // offered after close took none.
  EXPECT_EQ(h->rtp_seq, 1002);
}

TEST(PacketQueue, SequenceTimestampMarkerAndWraps) {
  // The epoch starts two sequence numbers before the 16-bit wrap, and its timestamp 0xFFFFFD40 is
  // 704 (two packets of 352) below 2^32, so both counters wrap within four packets.
  auto h = make_stream("", 0, test_epoch(65534, 0xFFFFFD40u, 0xCAFEF00D));
  for (int i = 0; i < 4; ++i) queue_unit(*h, real_unit(100 + i));
  const auto hs = queued_headers(*h);
  ASSERT_EQ(hs.size(), 4u);
  const uint16_t seqs[] = {65534, 65535, 0, 1};
  // Each step adds 352 (0x160): 0xFFFFFEA0 + 0x160 wraps to 0, and the next packet gets 0x160.
  const uint32_t tss[] = {0xFFFFFD40u, 0xFFFFFEA0u, 0x0u, 0x160u};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(hs[i].seq, seqs[i]) << i;
    EXPECT_EQ(hs[i].ts, tss[i]) << i;
    EXPECT_EQ(hs[i].ssrc, 0xCAFEF00Du);
    EXPECT_EQ(hs[i].pt, 96);
    EXPECT_EQ(hs[i].marker, i == 0) << "only the stream's first packet carries the marker";
  }
  std::lock_guard lk(h->mutex);
  // After four packets the counters point at the fifth. The sequence 65534 + 4 wraps to 2, and
  // 0xFFFFFD40 + 1408 wraps to 0x2C0.
  EXPECT_EQ(h->rtp_seq, 2);
  EXPECT_EQ(h->rtp_timestamp, 0x2C0u);
  EXPECT_EQ(h->packet_index, 4u);
  EXPECT_EQ(h->packet_spsc_enqueued_total, 4u);
  EXPECT_EQ(h->packet_spsc_last_enqueue_depth, 4u);
  EXPECT_EQ(h->packet_spsc_max_depth_total, 4u);
  // The third queued packet has envelope index 3, so envelope indices count from 1, while
  // packet_index counts the packets queued so far.
  EXPECT_EQ(h->packet_queue[2].wire.envelope.packet_index, 3u);
  EXPECT_EQ(h->packet_queue[3].frames, 352u);
  EXPECT_TRUE(h->nonce_progression.seq_progression_ok);
  EXPECT_FALSE(h->nonce_progression.nonce_reuse_seen);
}

TEST(PacketQueue, PayloadTypeSmallPacketsAndOriginCounters) {
  auto h = make_stream("", 0, test_epoch(10, 0));
  {
    std::lock_guard lk(h->mutex);
    h->payload_type = 100;
  }
  // The sizes 64, 65 and 10 sit on either side of the small-packet line: 64 and 10 count as small,
  // 65 does not.
  AlacEncodedPacket a = real_unit(64);
  a.low_energy = true;
  a.origin = "real_pcm_low_energy";
  queue_unit(*h, std::move(a));
  AlacEncodedPacket b = real_unit(65);
  b.origin = "encoder_flush_zero_pad";
  b.underflow = true;
  queue_unit(*h, std::move(b));
  AlacEncodedPacket c = real_unit(10);
  c.origin = "encoder_drain_delayed";
  queue_unit(*h, std::move(c));
  const auto hs = queued_headers(*h);
  ASSERT_EQ(hs.size(), 3u);
  EXPECT_EQ(hs[0].pt, 96) << "payload type 100 is written as 96";
  std::lock_guard lk(h->mutex);
  EXPECT_TRUE(h->packet_queue[0].small_payload);
  EXPECT_FALSE(h->packet_queue[1].small_payload);
  EXPECT_EQ(h->packet_queue[0].payload_bytes, 64u);
  // There are two small packets, but only the low-energy real-PCM one counts toward
  // small_from_real_pcm. The 10-byte drain unit is small yet not real PCM.
  EXPECT_EQ(h->alac_small_packets, 2u);
  EXPECT_EQ(h->small_from_real_pcm, 1u);
  EXPECT_EQ(h->small_low_energy, 1u);
  // The zero-pad unit is 65 bytes, so it is not small. The origin counters below count every unit
  // whatever its size.
  EXPECT_EQ(h->small_flush_zero_pad, 0u);
  EXPECT_EQ(h->origin_real_low_energy, 1u);
  EXPECT_EQ(h->origin_flush_zero_pad, 1u);
  EXPECT_EQ(h->origin_encoder_drain, 1u);
  EXPECT_EQ(h->origin_underflow, 1u);
  EXPECT_EQ(h->packet_queue[1].origin, "encoder_flush_zero_pad");
  EXPECT_TRUE(h->packet_queue[1].underflow);
}

// Checks that the encoder's per-unit fields are copied onto the queued packet unchanged.
TEST(PacketQueue, TheQueuedPacketCarriesWhatTheEncoderSaid) {
  auto h = make_stream("", 0, test_epoch(10, 0));
  AlacEncodedPacket u = real_unit(200);
  u.fallback_reason = "escape_smaller";
  u.used_escape = true;
  u.ag0_candidate_bytes = 777;
  u.alac32_pcm_source_domain = "s32_native";
  u.alac32_s32_peak = 0x7FFFFF00u;
  u.alac32_artifact_probe_packet_index = 9;
  u.ap2_audioFormat = 0x40000;
  u.ap2_s32_rms = 0.125;
  u.ap2_aac_packetizer = "lab_packetizer";
  queue_unit(*h, std::move(u));
  std::lock_guard lk(h->mutex);
  ASSERT_EQ(h->packet_queue.size(), 1u);
  const auto& q = h->packet_queue[0];
  EXPECT_EQ(q.fallback_reason, "escape_smaller");
  EXPECT_TRUE(q.used_escape);
  EXPECT_EQ(q.ag0_candidate_bytes, 777u);
  EXPECT_EQ(q.alac32_pcm_source_domain, "s32_native");
  EXPECT_EQ(q.alac32_pcm_destination_domain, "not_alac32") << "a field left alone keeps its default";
  EXPECT_EQ(q.alac32_s32_peak, 0x7FFFFF00u);
  EXPECT_EQ(q.alac32_artifact_probe_packet_index, 9u);
  EXPECT_EQ(q.ap2_audioFormat, 0x40000u);
  EXPECT_EQ(q.ap2_s32_rms, 0.125);
  EXPECT_EQ(q.ap2_aac_packetizer, "lab_packetizer");
  EXPECT_EQ(q.payload_bytes, 200u);
  EXPECT_EQ(q.frames, 352u);
}

TEST(PacketQueue, CeilingDropsTheNewestWithoutConsumingHeaderValues) {
  struct Case {
    uint32_t source;
    std::size_t queued_after_five;
    uint64_t ceiling_drops;
    uint64_t full_observations;
  };
  // Live capture refuses the fifth unit; a test tone queues it and counts the
  // queue at its ceiling instead.
  for (const Case c : {Case{2, 4, 1, 1}, Case{3, 5, 0, 2}}) {
    auto h = make_stream("", 0, test_epoch(200, 7000));
    {
      std::lock_guard lk(h->mutex);
      h->packet_refill_source_kind = c.source;
      // A ceiling of 4 packets matches 1408 frames, four 352-frame units, so the fifth unit meets
      // the ceiling in both cases.
      h->packet_spsc_active_ceiling_packets = 4;
      h->packet_spsc_active_ceiling_frames = 1408;
    }
    for (int i = 0; i < 5; ++i) queue_unit(*h, real_unit());
    {
      std::lock_guard lk(h->mutex);
      EXPECT_EQ(h->packet_queue.size(), c.queued_after_five) << c.source;
      // A dropped unit is counted twice: once as a packet and once as its 352 frames.
      EXPECT_EQ(h->packet_spsc_frame_ceiling_dropped_packets_total, c.ceiling_drops) << c.source;
      EXPECT_EQ(h->packet_spsc_frame_ceiling_dropped_frames_total, 352 * c.ceiling_drops) << c.source;
      EXPECT_EQ(h->packet_spsc_full_observations_total, c.full_observations) << c.source;
      // 4 x depth >= 3 x 4 from depth 3 on.
      EXPECT_EQ(h->packet_spsc_high_pressure_observations_total, c.queued_after_five - 2) << c.source;
      // Frees one slot, so both source kinds admit the sixth unit.
      h->packet_queue.pop_front();  // the sender took one
    }
    queue_unit(*h, real_unit());
    const auto hs = queued_headers(*h);
    ASSERT_FALSE(hs.empty());
    EXPECT_EQ(hs.back().seq, 200 + c.queued_after_five) << "no gap after a refused unit";
    // For live capture this is seq 204 and timestamp 7000 + 4 x 352 = 8408, because the refused
    // fifth unit took no values.
    EXPECT_EQ(hs.back().ts, 7000u + 352u * c.queued_after_five);
  }

  // Live capture admits only real captured PCM.
  auto h = make_stream("", 0, test_epoch(1, 0));
  {
    std::lock_guard lk(h->mutex);
    // Source kind 2 is the live capture. Its admission also refuses a unit that carries zero-pad
    // frames or the real_pcm_audio_flush origin.
    h->packet_refill_source_kind = 2;
  }
  AlacEncodedPacket pad = real_unit();
  pad.zero_pad_frames = 10;
  queue_unit(*h, std::move(pad));
  AlacEncodedPacket flush = real_unit();
  flush.origin = "real_pcm_audio_flush";
  queue_unit(*h, std::move(flush));
  std::lock_guard lk(h->mutex);
  EXPECT_TRUE(h->packet_queue.empty());
  // Both refusals leave rtp_seq at the epoch's 1.
  EXPECT_EQ(h->rtp_seq, 1);
  EXPECT_EQ(h->origin_real_audio, 0u) << "refused by the admission: not counted";
}

TEST(PacketQueue, FailedSealIsNeverQueued) {
  auto h = make_stream("", 0, test_epoch(300, 0));
  // This unit takes seq 300 and moves the timestamp to 352.
  queue_unit(*h, real_unit());
  // An access unit too large for one datagram cannot be sealed.
  queue_unit(*h, real_unit(kMaxAudioPayloadBytes + 1));
  {
    std::lock_guard lk(h->mutex);
    ASSERT_EQ(h->packet_queue.size(), 1u);
    EXPECT_EQ(h->rtp_seq, 301) << "a failed seal takes no sequence number";
    // The timestamp is still 352, so the failed seal did not advance it either.
    EXPECT_EQ(h->rtp_timestamp, 352u);
    EXPECT_EQ(h->packet_index, 1u);
    // The failure leaves a reason string and one counted seal failure as its only trace.
    EXPECT_FALSE(h->seal_failure_reason.empty());
    EXPECT_EQ(h->seal_state.seal_failures(), 1u);
  }
  queue_unit(*h, real_unit());
  const auto hs = queued_headers(*h);
  ASSERT_EQ(hs.size(), 2u);
  // The next good unit reuses seq 301, the number the failed seal did not keep.
  EXPECT_EQ(hs[1].seq, 301);
  std::lock_guard lk(h->mutex);
  // The failed seal used nonce 301: the next packet, again seq 301, gets the
  // next counter value whose low 16 bits are 301, 65536 + 301.
  const auto& w = h->packet_queue[1].wire.wire_bytes;
  // The nonce counter is read from the trailer, the wire packet's last 8 bytes.
  std::array<uint8_t, 8> trailer{};
  std::copy(w.end() - 8, w.end(), trailer.begin());
  EXPECT_EQ(nonce_counter_from_trailer(trailer), 65837u);
  // The progression tracker saw no counter value twice, even though the sequence number was
  // reused.
  EXPECT_FALSE(h->nonce_progression.nonce_reuse_seen);
}

}  // namespace
}  // namespace qov
