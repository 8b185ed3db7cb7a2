// The RTP packet queue of a stream: admission, header commit, sealing and
// the append that starts the sender.
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "pipeline/stream_handle.hpp"
#include "rtp/realpcm_admission.hpp"
#include "rtp/seal.hpp"

namespace qov {

void StreamHandle::queue_alac_payload_locked(std::vector<uint8_t> payload, uint32_t frames,
                                             const AlacEncodedPacket& packet) {
  if (payload.empty() || frames == 0) return;
  // A closed stream starts nothing again, and a stream without its key has
  // nothing to seal with: a packet under an all-zero key must never leave.
  if (closed || !stream_key_present) return;

  // Every packet of a stream advances the timestamp by exactly 352; a lab AAC
  // unit of its own codec frame size is the one exception.
  const bool lab_aac_unit = packet.ap2_aac24_48k_f24_send_executed && packet.ap2_aac_actual_codec_frame_size != 0 &&
                            packet.ap2_aac_actual_codec_frame_size == frames;
  if (frames != kStreamPacketFrames && !lab_aac_unit) {
    markers.m2 = false;
    markers.m2_detail = "ALAC_OR_CODEC_FRAME_CONTRACT_GUARD_DROP: frame_delta=" + std::to_string(frames) +
                        " expected=352_or_lab_aac_actual action=drop_unmatched_packet_before_RTP "
                        "setup2_spf_contract_preserved=true native_apple_352_adapter_required_for_alac_only=true";
    return;
  }

  const bool live_strict = packet_refill_source_kind == 2 && stream_type == 96 && !experiment30_engine_enabled;
  if (live_strict) {
    std::string reason;
    if (!qozypro_strict_wasapi_realpcm_packet_ok(frames, packet.frames, packet.origin, packet.real_input_frames,
                                                 packet.zero_pad_frames, packet.underflow,
                                                 packet.final_pcm_marker_applied, packet.final_pcm_real_packet,
                                                 reason)) {
      return;
    }
  }

  // Origin and size counters count what passed the admission, including
  // packets the ceiling refuses next.
  const std::string& origin = packet.origin;
  if (origin == "real_pcm_audio") ++origin_real_audio;
  if (origin == "real_pcm_low_energy") ++origin_real_low_energy;
  if (origin == "encoder_flush_zero_pad") ++origin_flush_zero_pad;
  if (origin == "encoder_drain_delayed") ++origin_encoder_drain;
  if (packet.underflow) ++origin_underflow;
  const bool small = payload.size() <= 64;
  if (small) {
    ++alac_small_packets;
    if (origin == "real_pcm_audio" || origin == "real_pcm_low_energy") ++small_from_real_pcm;
    if (packet.low_energy) ++small_low_energy;
    if (origin == "encoder_flush_zero_pad") ++small_flush_zero_pad;
    if (packet.underflow) ++small_underflow;
  }

  // The ceiling refuses the newest unit before it takes a sequence number or
  // a timestamp, so the stream shows no gap.
  if (live_strict && packet_spsc_active_ceiling_packets != 0 && packet_spsc_active_ceiling_frames != 0 &&
      packet_queue.size() >= packet_spsc_active_ceiling_packets) {
    ++packet_spsc_frame_ceiling_dropped_packets_total;
    packet_spsc_frame_ceiling_dropped_frames_total += frames;
    sender_cv.notify_one();
    return;
  }

  const bool marker = packet_index == 0 || soft_reanchor_marker_pending;
  const RtpHeaderFields fields = RtpHeaderFields::audio_runtime(rtp_seq, rtp_timestamp, epoch.ssrc, marker, payload_type);
  WirePacket wire;
  std::string seal_reason;
  if (!seal_audio_wire_packet(stream_key, seal_state, packet_index + 1, fields, payload, wire, seal_reason)) {
    // Nothing is queued and neither the sequence number nor the timestamp is
    // taken; a pending marker stays for the next packet that seals.
    seal_failure_reason = seal_reason;
    return;
  }
  soft_reanchor_marker_pending = false;
  ++packet_index;

  std::array<uint8_t, kAudioNonceTrailerLen> trailer{};
  std::copy(wire.wire_bytes.end() - kAudioNonceTrailerLen, wire.wire_bytes.end(), trailer.begin());
  nonce_progression.observe(fields, trailer, kAudioTagLen, frames);

  ensure_sender_thread_locked();

  QueuedRtpPacket q;
  q.wire = std::move(wire);
  q.seq = fields.seq;
  q.timestamp = fields.timestamp;
  q.frames = frames;
  const uint64_t now_ns = steady_clock_ns();
  q.enqueued_us = now_ns < 1000 ? 0 : now_ns / 1000;
  q.payload_bytes = payload.size();
  q.small_payload = small;
  // What the encoder said about the unit; the payload itself travels sealed
  // in `wire`.
  static_cast<AlacUnitFacts&>(q) = packet;
  packet_queue.push_back(std::move(q));

  ++packet_spsc_enqueued_total;
  const uint64_t depth = packet_queue.size();
  packet_spsc_last_enqueue_depth = depth;
  if (depth > packet_spsc_max_depth_total) packet_spsc_max_depth_total = depth;
  const uint64_t ceiling = packet_spsc_active_ceiling_packets;
  if (ceiling != 0) {
    if (depth >= ceiling) ++packet_spsc_full_observations_total;
    if (4 * depth >= 3 * ceiling) ++packet_spsc_high_pressure_observations_total;
  }
  if (reprime_active) maybe_finish_wasapi_ddr_spsc_reprime_locked("packet_spsc_refilled_after_encrypt_enqueue");
  sender_cv.notify_one();

  // Committed only now that the packet is in the queue.
  ++rtp_seq;
  rtp_timestamp += frames;
}

}  // namespace qov
