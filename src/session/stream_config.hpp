#pragma once
// The stream parameters of one SETUP phase 2 candidate. A plain value type;
// zero or empty fields mean "use the default".
#include <cstdint>
#include <string>
#include <vector>

namespace qov {

struct StreamConfig {
  uint32_t sample_rate = 0;
  uint8_t channels = 0;
  uint32_t frames_per_packet = 0;
  uint32_t stream_type = 0;  // 96 realtime, 103 buffered, 0 = 96
  uint8_t payload_type = 0;  // 0 = derived
  bool buffered = false;
  uint32_t latency_min_frames = 0;
  uint32_t latency_max_frames = 0;
  std::vector<uint8_t> codec_config;  // the 24-byte ALAC magic cookie in production
  std::string codec_name;             // "ALAC" in production
  std::string setup2_contract_name;
  int32_t audio_type_policy = 0;  // 1 integer, 2 "default", 3 "media", 0 none, <0 by `buffered`
  bool emit_is_media = false;
  bool emit_supports_dynamic_stream_id = false;
  bool emit_aac_config_keys = false;
  bool emit_stream_format_keys = false;
  bool emit_aac_fmtp_marker = false;
  uint32_t audio_format = 0;
  uint32_t compression_type = 0;
  uint32_t effective_bit_depth = 0;
  uint32_t pcm_container_bits = 0;
  bool latency_min_override_set = false;
  bool latency_max_override_set = false;
  uint32_t latency_min_override = 0;
  uint32_t latency_max_override = 0;
  // The receiver volume and the pairing PIN text the session hands on.
  float volume_db = 0.0f;
  std::string pin;
};

}  // namespace qov
