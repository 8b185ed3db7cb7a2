#pragma once
// qoALACenc_OracleKVBGold: the reference-exact own encoder for 16-bit stereo
// blocks of up to 352 frames. It runs the shared non-fast stereo procedure
// (trial lengths of at least one frame) and proves every packet with its own
// strict decoder before handing it out.
#include <cstdint>

#include "alac/codec/stereo_procedure.hpp"
#include "alac/packet_verifiers.hpp"

namespace qoown::oraclekvbgold {

struct GoldEncodeResult {
  bool encode_ok = false;
  uint64_t packet_bytes = 0;
  bool used_ag0_compressed = false;
  bool used_qoown_escape = false;
  bool internal_roundtrip_ok = false;
  bool standard_decoder_roundtrip_ok = false;
  int32_t mix_res = 0;
  int32_t predictor_order_u = 0;
  int32_t predictor_order_v = 0;
  const char* packet_mode = "kvbgold_full_ag0_candidate";
  const char* fallback_reason = "not_decided";
  const char* message = "";
};

struct GoldSelftestResult {
  bool selftest_ok = false;
  uint32_t selftest_cases = 0;
  uint32_t compressed_cases = 0;
  uint32_t escape_cases = 0;
  uint32_t decoder_verified_cases = 0;
  const char* selftest_message = "";
};

class Encoder {
 public:
  GoldEncodeResult encode(const int16_t* pcm, uint32_t frames, uint8_t* out, uint64_t capacity);
  GoldEncodeResult encode_full_ag0_or_escape(const int16_t* pcm, uint32_t frames, uint8_t* out, uint64_t capacity);
  static qoown::alac352::VerifyResult verify_packet(const uint8_t* packet, uint64_t bytes, const int16_t* pcm,
                                                    uint32_t frames);
  void reset();
  bool ensure_state();
  static GoldSelftestResult selftest();

  bool initialised() const { return initialised_; }

 private:
  bool initialised_ = false;
  // last_mix_res and the coefficient tables of channel pair 0, in the
  // layout of the shared procedure.
  qov::alac::StereoPredictorState state_;
};

}  // namespace qoown::oraclekvbgold
