#pragma once
// One ALAC access unit as the encoder front end hands it to the stream: the
// payload bytes (the only part that reaches the wire) with the facts about
// the PCM it came from and how it was made. The record is moved, never
// shared; a moved-from record keeps its numbers and flags but has an empty
// payload and empty texts.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qov {

struct AlacEncodedPacket {
  std::vector<uint8_t> payload;
  uint32_t frames = 0;
  std::string origin = "unknown";
  uint32_t real_input_frames = 0;
  uint32_t zero_pad_frames = 0;
  double source_rms = 0;
  int32_t source_peak = 0;
  bool low_energy = false;
  bool underflow = false;
  bool digital_silence = false;
  bool final_pcm_marker_applied = false;
  bool final_pcm_real_packet = false;
  std::string packet_mode = "unknown";
  std::string fallback_reason = "not_logged";
  std::string encoder_message = "not_logged";
  bool used_escape = false;
  bool used_ag0_compressed = false;
  bool compressed_candidate_analyzed = false;
  bool candidate_smaller = false;
  bool internal_roundtrip_ok = false;
  bool external_oracle_ok = false;
  bool external_oracle_available = false;
  bool external_oracle_attempted = false;
  bool compressed_env_enabled = false;
  bool internal_oracle_allowed = false;
  bool blocked_by_oracle = false;
  bool apple_oracle_runtime_submitted = false;
  bool apple_oracle_gate_passed = false;
  bool apple_oracle_lab_send = false;
  uint64_t ag0_candidate_bytes = 0;
  uint32_t ag0_candidate_bits = 0;
  bool alac32_pcm_source_conversion_executed = false;
  bool alac32_pcm_source_conversion_endian_verified = false;
  std::string alac32_pcm_source_domain = "not_alac32";
  std::string alac32_pcm_destination_domain = "not_alac32";
  std::string alac32_pcm_input_endian = "not_alac32";
  std::string alac32_magic_cookie_endian = "not_alac32";
  uint64_t alac32_s32_peak = 0;
  double alac32_s32_rms = 0;
  bool alac32_artifact_stimulus_applied = false;
  uint32_t alac32_artifact_probe_packet_index = 0;
  std::string alac32_artifact_stimulus_label = "none";
  bool ap2_alac24_48k_identity_send_executed = false;
  std::string ap2_stream_identity = "none";
  uint32_t ap2_audioFormat = 0;
  uint32_t ap2_effective_bit_depth = 0;
  uint32_t ap2_pcm_container_bits = 0;
  std::string ap2_pcm_container_endian = "none";
  uint32_t ap2_sample_rate = 0;
  uint32_t ap2_frames_per_packet = 0;
  std::string ap2_renderer_contract = "none";
  bool ap2_pt96_renderer_selection_assumed = false;
  bool ap2_requires_session_taxonomy = false;
  uint64_t ap2_s32_peak = 0;
  double ap2_s32_rms = 0;
  bool ap2_aac24_48k_f24_send_executed = false;
  std::string ap2_aac_stream_identity = "none";
  uint32_t ap2_aac_audioFormat = 0;
  std::string ap2_aac_format_name = "none";
  uint32_t ap2_aac_effective_bit_depth = 0;
  uint32_t ap2_aac_pcm_container_bits = 0;
  uint32_t ap2_aac_sample_rate = 0;
  uint32_t ap2_aac_requested_frames_per_packet = 0;
  uint32_t ap2_aac_actual_codec_frame_size = 0;
  std::string ap2_aac_codec = "none";
  std::string ap2_aac_packetizer = "none";

  AlacEncodedPacket() = default;
  ~AlacEncodedPacket() = default;
  AlacEncodedPacket(const AlacEncodedPacket&) = delete;
  AlacEncodedPacket& operator=(const AlacEncodedPacket&) = delete;
  AlacEncodedPacket(AlacEncodedPacket&& other) noexcept { move_from(other); }
  AlacEncodedPacket& operator=(AlacEncodedPacket&& other) noexcept {
    if (this != &other) move_from(other);
    return *this;
  }

 private:
  void move_from(AlacEncodedPacket& o) noexcept {
    payload = std::move(o.payload);
    o.payload.clear();
    frames = o.frames;
    origin = std::move(o.origin);
    o.origin.clear();
    real_input_frames = o.real_input_frames;
    zero_pad_frames = o.zero_pad_frames;
    source_rms = o.source_rms;
    source_peak = o.source_peak;
    low_energy = o.low_energy;
    underflow = o.underflow;
    digital_silence = o.digital_silence;
    final_pcm_marker_applied = o.final_pcm_marker_applied;
    final_pcm_real_packet = o.final_pcm_real_packet;
    packet_mode = std::move(o.packet_mode);
    o.packet_mode.clear();
    fallback_reason = std::move(o.fallback_reason);
    o.fallback_reason.clear();
    encoder_message = std::move(o.encoder_message);
    o.encoder_message.clear();
    used_escape = o.used_escape;
    used_ag0_compressed = o.used_ag0_compressed;
    compressed_candidate_analyzed = o.compressed_candidate_analyzed;
    candidate_smaller = o.candidate_smaller;
    internal_roundtrip_ok = o.internal_roundtrip_ok;
    external_oracle_ok = o.external_oracle_ok;
    external_oracle_available = o.external_oracle_available;
    external_oracle_attempted = o.external_oracle_attempted;
    compressed_env_enabled = o.compressed_env_enabled;
    internal_oracle_allowed = o.internal_oracle_allowed;
    blocked_by_oracle = o.blocked_by_oracle;
    apple_oracle_runtime_submitted = o.apple_oracle_runtime_submitted;
    apple_oracle_gate_passed = o.apple_oracle_gate_passed;
    apple_oracle_lab_send = o.apple_oracle_lab_send;
    ag0_candidate_bytes = o.ag0_candidate_bytes;
    ag0_candidate_bits = o.ag0_candidate_bits;
    alac32_pcm_source_conversion_executed = o.alac32_pcm_source_conversion_executed;
    alac32_pcm_source_conversion_endian_verified = o.alac32_pcm_source_conversion_endian_verified;
    alac32_pcm_source_domain = std::move(o.alac32_pcm_source_domain);
    o.alac32_pcm_source_domain.clear();
    alac32_pcm_destination_domain = std::move(o.alac32_pcm_destination_domain);
    o.alac32_pcm_destination_domain.clear();
    alac32_pcm_input_endian = std::move(o.alac32_pcm_input_endian);
    o.alac32_pcm_input_endian.clear();
    alac32_magic_cookie_endian = std::move(o.alac32_magic_cookie_endian);
    o.alac32_magic_cookie_endian.clear();
    alac32_s32_peak = o.alac32_s32_peak;
    alac32_s32_rms = o.alac32_s32_rms;
    alac32_artifact_stimulus_applied = o.alac32_artifact_stimulus_applied;
    alac32_artifact_probe_packet_index = o.alac32_artifact_probe_packet_index;
    alac32_artifact_stimulus_label = std::move(o.alac32_artifact_stimulus_label);
    o.alac32_artifact_stimulus_label.clear();
    ap2_alac24_48k_identity_send_executed = o.ap2_alac24_48k_identity_send_executed;
    ap2_stream_identity = std::move(o.ap2_stream_identity);
    o.ap2_stream_identity.clear();
    ap2_audioFormat = o.ap2_audioFormat;
    ap2_effective_bit_depth = o.ap2_effective_bit_depth;
    ap2_pcm_container_bits = o.ap2_pcm_container_bits;
    ap2_pcm_container_endian = std::move(o.ap2_pcm_container_endian);
    o.ap2_pcm_container_endian.clear();
    ap2_sample_rate = o.ap2_sample_rate;
    ap2_frames_per_packet = o.ap2_frames_per_packet;
    ap2_renderer_contract = std::move(o.ap2_renderer_contract);
    o.ap2_renderer_contract.clear();
    ap2_pt96_renderer_selection_assumed = o.ap2_pt96_renderer_selection_assumed;
    ap2_requires_session_taxonomy = o.ap2_requires_session_taxonomy;
    ap2_s32_peak = o.ap2_s32_peak;
    ap2_s32_rms = o.ap2_s32_rms;
    ap2_aac24_48k_f24_send_executed = o.ap2_aac24_48k_f24_send_executed;
    ap2_aac_stream_identity = std::move(o.ap2_aac_stream_identity);
    o.ap2_aac_stream_identity.clear();
    ap2_aac_audioFormat = o.ap2_aac_audioFormat;
    ap2_aac_format_name = std::move(o.ap2_aac_format_name);
    o.ap2_aac_format_name.clear();
    ap2_aac_effective_bit_depth = o.ap2_aac_effective_bit_depth;
    ap2_aac_pcm_container_bits = o.ap2_aac_pcm_container_bits;
    ap2_aac_sample_rate = o.ap2_aac_sample_rate;
    ap2_aac_requested_frames_per_packet = o.ap2_aac_requested_frames_per_packet;
    ap2_aac_actual_codec_frame_size = o.ap2_aac_actual_codec_frame_size;
    ap2_aac_codec = std::move(o.ap2_aac_codec);
    o.ap2_aac_codec.clear();
    ap2_aac_packetizer = std::move(o.ap2_aac_packetizer);
    o.ap2_aac_packetizer.clear();
  }
};

}  // namespace qov
