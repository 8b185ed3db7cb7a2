#pragma once
// The system's own ALAC encoder for 16-bit stereo blocks of up to 352 frames
// (namespace qoown::alac352): the escape (verbatim) encoder, and the state
// that the compressed encoders carry from packet to packet. One Encoder
// belongs to one stream and is used by one thread at a time.
#include <cstdint>

#include "alac/codec/stereo_procedure.hpp"
#include "alac/own_bits.hpp"
#include "alac/rice_helpers.hpp"
#include "alac/stream_profile.hpp"

namespace qoown::alac352 {

// The argument checks every own encoder makes before it touches a byte:
// nullptr when the call is usable, otherwise the refusal text.
inline const char* encode_args_refusal(const int16_t* pcm, uint32_t frames, uint32_t max_frames, const uint8_t* out,
                                       uint64_t out_len) {
  if (pcm == nullptr) return "pcm pointer is null";
  if (out == nullptr || out_len == 0) return "output buffer is null or empty";
  if (frames < 1 || frames > max_frames) return "frames must be in range 1..352";
  return nullptr;
}

// The outcome of one encode call of Encoder. Texts are static literals.
struct EncodeResult {
  bool encode_ok = false;
  uint64_t packet_bytes = 0;
  bool used_escape = false;
  bool used_ag0_compressed = false;
  bool compressed_candidate_analyzed = false;
  bool compressed_candidate_smaller = false;
  bool compressed_send_blocked_by_oracle = false;
  bool compressed_internal_roundtrip_ok = false;
  bool external_oracle_ok = false;
  bool compressed_send_env_enabled = false;
  bool unsafe_internal_oracle = false;
  bool external_oracle_available = false;
  bool external_oracle_attempted = false;
  uint64_t ag0_candidate_bytes = 0;
  uint32_t ag0_candidate_bits = 0;
  bool ag0_apple_parity_mirror_available = false;
  bool ag0_apple_parity_mirror_used = false;
  bool ag0_apple_parity_mirror_escape = false;
  uint32_t ag0_mirror_mix_res = 0;
  uint32_t ag0_mirror_num_u = 0;
  uint32_t ag0_mirror_num_v = 0;
  uint32_t ag0_mirror_bits_u = 0;
  uint32_t ag0_mirror_bits_v = 0;
  const char* packet_mode = "unknown";
  const char* fallback_reason = "not decided";
  bool rice_selftest_ok = false;
  uint32_t left_k = 0;
  uint32_t right_k = 0;
  uint32_t candidate_bits = 0;
  uint32_t escape_bits = 0;
  const char* message = "";
};

struct VariableDepthEscapeResult {
  bool encode_ok = false;
  uint64_t packet_bytes = 0;
  bool used_escape = true;
  uint32_t frames = 0;
  uint32_t channels = 0;
  uint32_t bit_depth = 0;
  const char* packet_mode = "lab_alac_variable_depth_escape";
  const char* message = "";
};

struct VerifyResult;  // packet_verifiers.hpp

// Policy of the oracle-gated hybrid encoder.
struct EncodeOptions {
  bool analyze_compressed_candidate = true;
  bool compressed_send_requires_oracle = true;
  bool allow_escape_fallback = true;
  bool attempt_compressed_candidate = false;
  bool unsafe_internal_oracle = false;
};

// The flags the encoder front end reports in its start line.
struct RuntimeFlags {
  bool own_alac352_ready = false;
  bool escape_ok = true;
  bool predictor_rice_connected = true;
  bool compressed_send_requires_oracle = true;
  bool compressed_send_enabled = false;
  bool internal_oracle_allowed = false;
  bool external_oracle_available = false;
};

// A plain record whose all-zero state is valid; copying copies the state.
struct Encoder {
  bool mirror_state_ready = false;
  // Per channel pair: last mix resolution and the order-indexed coefficient
  // tables of U and V, in the layout the shared stereo procedure works on.
  qov::alac::StereoPredictorState pairs[2];

  // One escape access unit of 1..352 frames; uses no encoder state.
  static EncodeResult encode_pcm16_interleaved_escape(const int16_t* pcm, uint32_t frames, uint8_t* out,
                                                      uint64_t out_len);
  static RiceSelftestResult run_rice_residual_selftest();
  // The production cookie: 24, or 0 for a null out.
  static uint32_t make_magic_cookie(uint8_t* out);
  // The production fmtp text; true when it and its terminating zero fit.
  static bool make_raop_fmtp(char* out, uint64_t size);

  // The compressed candidate: the parity mirror of the reference encoder's
  // non-fast stereo procedure (shared with the codec layer's encoder object),
  // or, under environment switches, the legacy no-predictor candidate.
  void reset_ag0_apple_parity_mirror_state();
  bool ensure_ag0_apple_parity_mirror_state();
  EncodeResult encode_pcm16_interleaved_ag0_apple_parity_mirror_candidate(const int16_t* pcm, uint32_t frames,
                                                                          uint8_t* out, uint64_t out_len);
  EncodeResult encode_pcm16_interleaved_ag0_compressed_candidate(const int16_t* pcm, uint32_t frames, uint8_t* out,
                                                                 uint64_t out_len);
  // Verifiers (packet_verifiers.hpp); they use no encoder state.
  static VerifyResult verify_own_escape_roundtrip(const uint8_t* packet, uint64_t bytes, const int16_t* pcm,
                                                         uint32_t frames);
  static VerifyResult verify_own_ag0_compressed_roundtrip(const uint8_t* packet, uint64_t bytes,
                                                                 const int16_t* pcm, uint32_t frames);
  // Hands the production cookie, the packet and the PCM to check (whose
  // signature is that of qoalac352_apple_reference_oracle); true when it
  // returns 1.
  static bool reference_oracle_roundtrip(const uint8_t* packet, uint64_t bytes, const int16_t* pcm, uint32_t frames,
                                         int (*check)(const uint8_t*, uint64_t, const uint8_t*, uint64_t,
                                                      const int16_t*, uint32_t, void*),
                                         void* user);
  // The hybrid: the compressed candidate when it is allowed out, else the
  // escape packet (or nothing when the fallback is not allowed).
  EncodeResult encode_pcm16_interleaved_wip00002_hybrid(const int16_t* pcm, uint32_t frames, uint8_t* out,
                                                        uint64_t out_len, const EncodeOptions& options);
  static RuntimeFlags runtime_flags();
  static EncodeResult encode_pcm16_interleaved_ag0_legacy_candidate(const int16_t* pcm, uint32_t frames,
                                                                    uint8_t* out, uint64_t out_len);
};

// The own adaptive-Golomb coder of one channel (mean 10, pb 40, kb 14,
// 17-bit escapes), writing the same bits as the codec layer's dyn_comp.
bool apple_ag_dyn_comp_unmixed(BitWriter& writer, const int32_t* values, uint32_t count, uint32_t* bits_out);
// Its inverse, reading within the reader's size only.
bool apple_ag_dyn_decomp_unmixed(BitReader& reader, int32_t* values, uint32_t count, uint32_t* bits_out);
// The own encoder's switches: true only for "1", "true", "TRUE", "yes", "YES".
bool env_flag_on(const char* name);

// One escape frame of samples held left-justified in 32-bit containers,
// shaped by the profile (any supported channel count and bit depth).
VariableDepthEscapeResult encode_pcm32_interleaved_escape(const int32_t* pcm, const AlacCapabilityProfile& profile,
                                                          uint8_t* out, uint64_t out_len);

// The command-line self-test of the own encoder; returns the exit code.
int qoalac352_run_selftest_cli(bool verbose);

}  // namespace qoown::alac352
