// The RTP packet queue of a stream: admission, header commit, sealing and
// the append that starts the sender.
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "pipeline/stream_handle.hpp"
#include "rtp/realpcm_admission.hpp"
#include "rtp/seal.hpp"

namespace qov {
namespace {

// Copies what the encoder said about the unit; the payload itself travels
// sealed in `wire`.
void copy_unit_facts(const AlacEncodedPacket& p, StreamHandle::QueuedRtpPacket& q) {
  q.origin = p.origin;
  q.real_input_frames = p.real_input_frames;
  q.zero_pad_frames = p.zero_pad_frames;
  q.source_rms = p.source_rms;
  q.source_peak = p.source_peak;
  q.low_energy = p.low_energy;
  q.underflow = p.underflow;
  q.digital_silence = p.digital_silence;
  q.final_pcm_marker_applied = p.final_pcm_marker_applied;
  q.final_pcm_real_packet = p.final_pcm_real_packet;
  q.packet_mode = p.packet_mode;
  q.fallback_reason = p.fallback_reason;
  q.used_ag0_compressed = p.used_ag0_compressed;
  q.used_escape = p.used_escape;
  q.compressed_env_enabled = p.compressed_env_enabled;
  q.internal_oracle_allowed = p.internal_oracle_allowed;
  q.internal_roundtrip_ok = p.internal_roundtrip_ok;
  q.blocked_by_oracle = p.blocked_by_oracle;
  q.apple_oracle_runtime_submitted = p.apple_oracle_runtime_submitted;
  q.apple_oracle_gate_passed = p.apple_oracle_gate_passed;
  q.apple_oracle_lab_send = p.apple_oracle_lab_send;
  q.ag0_candidate_bytes = p.ag0_candidate_bytes;
  q.alac32_pcm_source_conversion_executed = p.alac32_pcm_source_conversion_executed;
  q.alac32_pcm_source_conversion_endian_verified = p.alac32_pcm_source_conversion_endian_verified;
  q.alac32_pcm_source_domain = p.alac32_pcm_source_domain;
  q.alac32_pcm_destination_domain = p.alac32_pcm_destination_domain;
  q.alac32_pcm_input_endian = p.alac32_pcm_input_endian;
  q.alac32_magic_cookie_endian = p.alac32_magic_cookie_endian;
  q.alac32_s32_peak = p.alac32_s32_peak;
  q.alac32_s32_rms = p.alac32_s32_rms;
  q.alac32_artifact_stimulus_applied = p.alac32_artifact_stimulus_applied;
  q.alac32_artifact_probe_packet_index = p.alac32_artifact_probe_packet_index;
  q.alac32_artifact_stimulus_label = p.alac32_artifact_stimulus_label;
  q.ap2_alac24_48k_identity_send_executed = p.ap2_alac24_48k_identity_send_executed;
  q.ap2_stream_identity = p.ap2_stream_identity;
  q.ap2_audioFormat = p.ap2_audioFormat;
  q.ap2_effective_bit_depth = p.ap2_effective_bit_depth;
  q.ap2_pcm_container_bits = p.ap2_pcm_container_bits;
  q.ap2_pcm_container_endian = p.ap2_pcm_container_endian;
  q.ap2_sample_rate = p.ap2_sample_rate;
  q.ap2_frames_per_packet = p.ap2_frames_per_packet;
  q.ap2_renderer_contract = p.ap2_renderer_contract;
  q.ap2_pt96_renderer_selection_assumed = p.ap2_pt96_renderer_selection_assumed;
  q.ap2_requires_session_taxonomy = p.ap2_requires_session_taxonomy;
  q.ap2_s32_peak = p.ap2_s32_peak;
  q.ap2_s32_rms = p.ap2_s32_rms;
  q.ap2_aac24_48k_f24_send_executed = p.ap2_aac24_48k_f24_send_executed;
  q.ap2_aac_stream_identity = p.ap2_aac_stream_identity;
  q.ap2_aac_audioFormat = p.ap2_aac_audioFormat;
  q.ap2_aac_format_name = p.ap2_aac_format_name;
  q.ap2_aac_effective_bit_depth = p.ap2_aac_effective_bit_depth;
  q.ap2_aac_pcm_container_bits = p.ap2_aac_pcm_container_bits;
  q.ap2_aac_sample_rate = p.ap2_aac_sample_rate;
  q.ap2_aac_requested_frames_per_packet = p.ap2_aac_requested_frames_per_packet;
  q.ap2_aac_actual_codec_frame_size = p.ap2_aac_actual_codec_frame_size;
  q.ap2_aac_codec = p.ap2_aac_codec;
  q.ap2_aac_packetizer = p.ap2_aac_packetizer;
}

}  // namespace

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
  copy_unit_facts(packet, q);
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
