#pragma once
// One ALAC access unit as the encoder front end hands it to the stream: the
// payload bytes (the only part that reaches the wire) with the facts about
// the PCM it came from and how it was made. The record is moved, never
// shared; a moved-from record keeps its numbers and flags but has an empty
// payload and empty texts.
#include <cstdint>
#include <string>
#include <vector>

namespace qov {

// What the encoder says about one unit: the PCM it came from, how it was
// made and the lab fields of the 32-bit and AP2 lanes. The send queue carries
// these facts along with the sealed packet, so both records share this base
// and the hand-over is one assignment.
struct AlacUnitFacts {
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
  bool used_escape = false;
  bool used_ag0_compressed = false;
  bool internal_roundtrip_ok = false;
  bool compressed_env_enabled = false;
  bool internal_oracle_allowed = false;
  bool blocked_by_oracle = false;
  bool apple_oracle_runtime_submitted = false;
  bool apple_oracle_gate_passed = false;
  bool apple_oracle_lab_send = false;
  uint64_t ag0_candidate_bytes = 0;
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
};

struct AlacEncodedPacket : AlacUnitFacts {
  std::vector<uint8_t> payload;
  uint32_t frames = 0;
  std::string encoder_message = "not_logged";
  bool compressed_candidate_analyzed = false;
  bool candidate_smaller = false;
  bool external_oracle_ok = false;
  bool external_oracle_available = false;
  bool external_oracle_attempted = false;
  uint32_t ag0_candidate_bits = 0;

  // Member by member, as the compiler writes them, so no field can be left
  // out. Moved-from vectors and strings are left empty by the standard
  // library this builds with (the escape encoder test pins it).
  AlacEncodedPacket() = default;
  ~AlacEncodedPacket() = default;
  AlacEncodedPacket(const AlacEncodedPacket&) = delete;
  AlacEncodedPacket& operator=(const AlacEncodedPacket&) = delete;
  AlacEncodedPacket(AlacEncodedPacket&&) noexcept = default;
  AlacEncodedPacket& operator=(AlacEncodedPacket&&) noexcept = default;
};

}  // namespace qov
