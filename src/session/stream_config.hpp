#pragma once
// The two plain records that carry one receiver stream through the
// SETUP/RECORD handshake: what the playback session asks for (StreamConfig)
// and what the handshake hands back (SetupRecordProof). Value types, copied
// freely, filled and read by one thread at a time; no locks, no invariants
// enforced here. Zero or empty fields of a StreamConfig mean "use the
// default" of the reader that consumes them.
#include <cstdint>
#include <string>
#include <vector>

namespace qov {

struct StreamConfig {
  uint32_t sample_rate = 0;        // Hz; 0 = 44100 (48000 for AAC and 24-bit ALAC bodies)
  uint8_t channels = 0;            // 0 = 2
  uint32_t frames_per_packet = 0;  // 0 = 352 (1024 for AAC bodies)
  uint32_t stream_type = 0;        // 96 realtime, 103 buffered; 0 = 96
  uint8_t payload_type = 0;        // 0 = 96 (103 for stream type 103)
  bool buffered = false;
  uint32_t t103_preroll_frames = 0;
  uint32_t t103_burst_rate_x1000 = 0;  // 0 = 3000 once copied into the proof
  uint32_t latency_min = 0;            // frames; 0 = 22050 (or 0 under QOZYPRO_ALLOW_EXPERIMENTAL_LATENCY0)
  uint32_t latency_max = 0;            // frames; 0 = 132300
  std::vector<uint8_t> codec_config;   // the ALAC magic cookie or the AAC AudioSpecificConfig
  std::string codec;                   // compared lower-cased with "aac" and "alac"
  bool force_own_alac352 = false;
  bool prefer_ipv6 = false;
  int32_t mode_index = 0;  // encoder lane
  std::string mode;        // empty = the lane name of mode_index
  float volume_db = 0.0f;
  bool send_volume = false;
  bool contract_probe = false;
  bool fresh_session_contract_probe = false;
  std::string pin;  // empty = the default transient PIN
  bool connect_prefer_ipv6 = false;
  std::string setup2_contract_name;  // empty = "selected_setup2_contract"
  int32_t audio_type_policy = 0;     // 1 integer, 2 "default", 3 "media", <0 automatic, else omitted
  bool emit_is_media = false;
  bool emit_supports_dynamic_stream_id = false;
  bool emit_aac_config_keys = false;
  bool emit_stream_format_keys = false;
  bool emit_aac_fmtp = false;
  uint32_t setup2_schema_index = 0;  // 0 automatic, 1..8 one lab candidate, 9 production
  std::string setup2_schema_label;   // empty = "Auto matrix"
  uint32_t audio_format = 0;
  uint32_t compression_type = 0;
  uint32_t effective_bit_depth = 0;
  uint32_t pcm_container_bits = 0;
  uint32_t codec_frame_size = 0;  // 0 = frames_per_packet
  bool production_fallback = false;
  bool use_latency_min_override = false;
  bool use_latency_max_override = false;
  uint32_t latency_min_override_frames = 0;  // sent as is (0 included) while its override is on
  uint32_t latency_max_override_frames = 0;
};

// What the receiver's SETUP phase 2 answer says about the stream. The
// parser writes only the fields it finds; the caller sets initial values.
struct Setup2Result {
  uint16_t data_port = 0;
  uint16_t control_port = 0;
  uint16_t timing_port = 0;
  uint64_t stream_id = 0;
  uint32_t stream_connection_id = 0;
};

// What an accepted handshake hands back; the stream handle is built from it.
// SETUP phase 2 rewrites frames_per_packet, stream_type, payload_type and
// buffered from the candidate the receiver accepted.
struct SetupRecordProof {
  uint16_t event_port = 0;
  std::vector<uint8_t> setup1_request;
  std::vector<uint8_t> setup1_response;
  Setup2Result setup2;
  std::vector<uint8_t> setup2_request;
  std::vector<uint8_t> setup2_response;
  uint16_t record_status = 0;
  uint16_t initial_seq = 0;
  uint32_t initial_rtp_timestamp = 0;
  uint32_t ssrc = 0;
  uint32_t frames_per_packet = 0;
  uint32_t stream_type = 0;
  uint8_t payload_type = 0;
  bool buffered = false;
  uint32_t t103_preroll_frames = 0;
  uint32_t t103_burst_rate_x1000 = 0;
  bool force_own_alac352 = false;
  int32_t mode_index = 0;
  std::string mode;

  // "type96_realtime", "type103_buffered" or "unknown_or_lab".
  static const char* stream_class(uint32_t stream_type) {
    if (stream_type == 96) return "type96_realtime";
    if (stream_type == 103) return "type103_buffered";
    return "unknown_or_lab";
  }

  // One line, no newline: the ports, the RECORD status and the stream class.
  std::string summary() const {
    const bool is_buffered = stream_type == 103 || buffered;
    std::string s;
    s.reserve(220);
    s += "setup1_eventPort=" + std::to_string(event_port);
    s += " setup2_dataPort=" + std::to_string(setup2.data_port);
    s += " controlPort=" + std::to_string(setup2.control_port);
    s += " timingPort=" + std::to_string(setup2.timing_port);
    s += " streamID=" + std::to_string(setup2.stream_id);
    s += " record_status=" + std::to_string(record_status);
    s += " airplay_stream_type=" + std::to_string(stream_type);
    s += " rtp_payload_type=" + std::to_string(static_cast<unsigned>(payload_type));
    s += std::string(" stream_class=") + stream_class(stream_type);
    s += std::string(" buffered=") + (is_buffered ? "true" : "false");
    return s;
  }
};

}  // namespace qov
