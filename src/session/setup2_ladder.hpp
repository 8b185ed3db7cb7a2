#pragma once
// The SETUP phase 2 candidates: besides the production stream (ALAC, 16-bit
// stereo at 44100 Hz, 352 frames, type 96) the handshake can try a ladder of
// buffered (type 103) stream shapes, one SETUP phase 2 request each, in a
// fixed order, until the receiver accepts one. This file holds the candidate
// record, the nine candidates, the two codec-configuration builders some of
// them send (the 24-byte ALAC magic cookie and the 36-byte 'alac' atom that
// wraps it) and how a candidate turns the session's configuration into the
// configuration of one request. Sending and judging is the handshake's.
#include <cstdint>
#include <string>
#include <vector>

#include "session/stream_config.hpp"

namespace qov {

// 0 or empty in a field keeps the base configuration's value.
struct Setup2Candidate {
  std::string contract_name;           // empty: "candidate"
  uint32_t audio_type_policy = 0;      // 0 none, 1 the stream type's number, 2 "default", 3 "media"
  bool emit_is_media = false;
  bool emit_supports_dynamic_stream_id = false;
  bool emit_aac_config = false;
  bool emit_stream_format_identity = false;
  bool emit_aac_fmtp = false;
  uint32_t latency_min = 0;  // frames
  uint32_t latency_max = 0;  // frames
  uint32_t stream_type = 0;
  uint32_t payload_type = 0;
  std::string codec;
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  uint32_t frames_per_packet = 0;  // also the codec frame size
  uint32_t ct = 0;                 // 0: derived (4 for AAC, 2 otherwise)
  uint32_t audio_format = 0;
  uint32_t effective_bit_depth = 0;
  uint32_t pcm_container_bits = 0;
  bool production_fallback = false;
  bool reuse_codec_config = false;  // send the base configuration's own bytes
  bool build_codec_config = false;
  uint32_t codec_config_form = 0;   // see Setup2CodecConfigForm
};

enum Setup2CodecConfigForm : uint32_t {
  kSetup2CodecConfigNone = 0,
  kSetup2CodecConfigCookie24 = 1,
  kSetup2CodecConfigAtom36 = 2,
  kSetup2CodecConfigOmitted = 3,
};

// One builder per candidate, each appending it to the list; ladder order.
void setup2_candidate_a_aac_f24_48000(std::vector<Setup2Candidate>& list);
void setup2_candidate_b_aac_f24_44100(std::vector<Setup2Candidate>& list);
void setup2_candidate_c1_alac_s24_spf352_asc24(std::vector<Setup2Candidate>& list);
void setup2_candidate_c2_alac_s24_spf1024_asc24(std::vector<Setup2Candidate>& list);
void setup2_candidate_c3_alac_s24_spf4096_asc24(std::vector<Setup2Candidate>& list);
void setup2_candidate_c4_alac_s24_spf4096_atom36(std::vector<Setup2Candidate>& list);
void setup2_candidate_c5_alac_s24_spf4096_no_asc(std::vector<Setup2Candidate>& list);
void setup2_candidate_c6_alac_s24_spf4096_atom36_latency(std::vector<Setup2Candidate>& list);
void setup2_candidate_d_production_fallback(std::vector<Setup2Candidate>& list);

// Schema 1 to 8: that single candidate; 9: the production candidate alone;
// any other index: all nine in ladder order. Whether a list is used at all
// is the handshake's choice.
std::vector<Setup2Candidate> setup2_candidates_for_schema(uint32_t schema_index);

// The 24-byte ALACSpecificConfig of the normalised profile (0 channels mean
// 2), empty for an unsupported profile.
std::vector<uint8_t> make_alac_cookie24(uint32_t sample_rate, uint32_t channels, uint32_t frames_per_packet,
                                        uint32_t bit_depth);
// The cookie inside an 'alac' atom: size (big-endian), "alac", version and
// flags 0, the cookie; 36 bytes, or the 12-byte header alone when the
// profile has no cookie.
std::vector<uint8_t> make_alac_atom36(uint32_t sample_rate, uint32_t channels, uint32_t frames_per_packet,
                                      uint32_t bit_depth);

// The configuration's audioFormat as upper-case hex without prefix; when it
// is 0, the format SETUP phase 2 derives: 400000 (AAC at 44100 Hz), 800000
// (other AAC), 200000 (24-bit ALAC) or 40000.
std::string setup2_audio_format_text(const StreamConfig& config);

// The configuration of one SETUP phase 2 request: a copy of `base` with the
// candidate applied. Under the ladder flag the candidate's latencies are
// announced whatever they are (0 included); otherwise only when the base's
// override flags say so.
StreamConfig apply_setup2_candidate(const StreamConfig& base, const Setup2Candidate& candidate, bool ladder);

}  // namespace qov
