/*
 * Encodes one 16-bit stereo block of up to 352 frames with the shared stereo procedure, then
 * proves the packet by decoding it again with a strict decoder built here from the codec layer's
 * bit buffer, adaptive-Golomb, predictor and matrix routines. The Encoder keeps a stereo predictor
 * state that is initialised on first use and passed by reference to every encode until reset.
 * encode runs encode_full_ag0_or_escape, which builds the packet in a stack buffer and copies it
 * out only when it fits. verify_packet must then reproduce the input exactly, or the result is
 * turned into a failure. selftest runs five synthetic blocks through fresh encoders and passes
 * only when both compressed and escape packets occurred.
 */
#include "alac/oracle_kvb_gold.hpp"

#include <array>
#include <cmath>
#include <cstring>

#include "alac/codec/adaptive_golomb.hpp"
#include "alac/own_encoder.hpp"
#include "alac/codec/bit_buffer.hpp"
#include "alac/codec/dynamic_predictor.hpp"
#include "alac/codec/matrix.hpp"

namespace qoown::oraclekvbgold {

namespace {

using qoown::alac352::VerifyResult;
namespace codec = qov::alac;

constexpr uint32_t kFull = 352;
constexpr uint64_t kCeiling = 1412;
// kCeiling caps any packet this file emits or verifies. kPacketBytes rounds up to whole bytes the
// 7 header bits, the body bound from stereo16_max_bits for a full block, and the 3 end bits, so
// the stack packet can hold any outcome of the procedure.
constexpr uint32_t kPacketBytes = (7U + codec::stereo16_max_bits(kFull) + 3U + 7U) / 8U;

// Maps the stage at which the shared procedure failed to a message; any other stage value gets the
// capacity text.
const char* failure_text(codec::StereoStage s) {
  switch (s) {
    case codec::StereoStage::MixResU: return "U mix-residual adaptive-Golomb trial failed";
    case codec::StereoStage::MixResV: return "V mix-residual adaptive-Golomb trial failed";
    case codec::StereoStage::OrderU: return "U predictor-order trial failed";
    case codec::StereoStage::OrderV: return "V predictor-order trial failed";
    case codec::StereoStage::FinalU: return "U final adaptive-Golomb encode failed";
    case codec::StereoStage::FinalV: return "V final adaptive-Golomb encode failed";
    default: return "OracleKVBGold output exceeds strict ALAC352 packet capacity";
  }
}

// A failed verdict. frames carries the decoded count or the index of the first mismatching frame
// where one is known, and 0 otherwise.
VerifyResult bad(const char* m, uint32_t frames = 0) { return VerifyResult{false, frames, m}; }

}  // namespace

// Marks the predictor state for reinitialisation; the next encode runs init_stereo_predictor_state
// before using it.
void Encoder::reset() {
  initialised_ = false;
  state_ = codec::StereoPredictorState{};
}

// Initialises the state only on first use after construction or reset. It returns true in every
// case.
bool Encoder::ensure_state() {
  if (!initialised_) {
    codec::init_stereo_predictor_state(state_);
    initialised_ = true;
  }
  return true;
}

GoldEncodeResult Encoder::encode_full_ag0_or_escape(const int16_t* pcm, uint32_t frames, uint8_t* out,
                                                    uint64_t capacity) {
  GoldEncodeResult r;
  // Refused arguments leave r at its defaults, so encode_ok is false and nothing is written to
  // out.
  if (const char* refusal = qoown::alac352::encode_args_refusal(pcm, frames, kFull, out, capacity)) {
    r.message = refusal;
    return r;
  }
  ensure_state();
  std::array<uint8_t, kPacketBytes> packet;
  codec::StereoWorkStorage<kFull> work;
  codec::BitBuffer bits;
  codec::BitBufferInit(&bits, packet.data(), static_cast<uint32_t>(packet.size()));
  // Element header: the 3-bit channel-pair id followed by a 4-bit instance tag of 0, which is
  // exactly what verify_packet demands.
  codec::BitBufferWrite(&bits, codec::kIdCpe, 3);
  codec::BitBufferWrite(&bits, 0, 4);
  codec::StereoEncodeOptions options;
  options.trialsAtLeastOneFrame = true;
  const codec::StereoEncodeOutcome o = codec::encode_stereo16(state_, pcm, frames, &bits, work.view(), options);
  // Matrix and predictor choices are copied before the status check, so a failed result still
  // carries whatever the outcome holds.
  r.mix_res = o.mixRes;
  r.predictor_order_u = o.numU;
  r.predictor_order_v = o.numV;
  if (o.status != codec::kAlacNoErr) {
    r.message = failure_text(o.failed);
    return r;
  }
  codec::BitBufferWrite(&bits, codec::kIdEnd, 3);
  // After the end id and the byte alignment, n below is the whole packet length in bytes.
  codec::BitBufferByteAlign(&bits, 1);
  const uint64_t n = codec::BitBufferGetPosition(&bits) / 8U;
  // Rejects a buffer overrun, an empty packet, or a length above the caller's capacity or
  // kCeiling. packet_bytes still reports the length so the caller can see how far it missed, and
  // out is not written.
  if (bits.overrun || n == 0 || n > capacity || n > kCeiling) {
    r.packet_bytes = n;
    r.fallback_reason = "output_capacity_or_packet_ceiling";
    r.message = "OracleKVBGold output exceeds strict ALAC352 packet capacity";
    return r;
  }
  std::memcpy(out, packet.data(), n);
  r.encode_ok = true;
  r.packet_bytes = n;
  // The procedure itself decides between a compressed body and an escape body. Both count as
  // success and are told apart only by the mode and flags.
  r.used_ag0_compressed = !o.escape;
  r.used_qoown_escape = o.escape;
  if (o.escape) {
    r.packet_mode = "kvbgold_escape_fallback";
    r.fallback_reason = "compressed_segment_not_smaller_than_escape";
    r.message = "qoALACenc_OracleKVBGold standards-compliant qoOWN escape packet";
  } else {
    r.packet_mode = "kvbgold_full_ag0_compressed";
    r.fallback_reason = "none";
    r.message = "qoALACenc_OracleKVBGold full matrix/predictor/adaptive-Golomb packet";
  }
  return r;
}

// A packet that does not reproduce pcm exactly turns the result into a failure, although its bytes
// have already been copied into out.
GoldEncodeResult Encoder::encode(const int16_t* pcm, uint32_t frames, uint8_t* out, uint64_t capacity) {
  GoldEncodeResult r = encode_full_ag0_or_escape(pcm, frames, out, capacity);
  if (!r.encode_ok) return r;
  const VerifyResult v = verify_packet(out, r.packet_bytes, pcm, frames);
  r.internal_roundtrip_ok = v.ok;
  // Both round-trip flags come from the same verify_packet verdict.
  r.standard_decoder_roundtrip_ok = v.ok;
  if (!v.ok) {
    r.encode_ok = false;
    r.fallback_reason = "standard_decoder_roundtrip_failed";
    r.message = v.message;
  }
  return r;
}

// Static decoder that accepts only the layout this encoder writes. Header fields must match
// exactly, parameters must lie in the fixed sets checked below, and every decoded frame must equal
// the input.
VerifyResult Encoder::verify_packet(const uint8_t* packet, uint64_t bytes, const int16_t* pcm, uint32_t frames) {
  if (packet == nullptr || bytes == 0 || pcm == nullptr) return bad("null input");
  if (bytes > kCeiling) return bad("packet exceeds strict ALAC352 decoder capacity");
  // A zero-filled copy with room behind the packet: reads past its end see
  // zeros, and the position is held against the packet's length afterwards.
  std::array<uint8_t, kCeiling + 64> copy{};
  std::memcpy(copy.data(), packet, bytes);
  codec::BitBuffer b;
  codec::BitBufferInit(&b, copy.data(), static_cast<uint32_t>(copy.size()));
  // For example, a 10-byte packet passes only if decoding ends at or before bit 80.
  const uint64_t end_bit = bytes * 8U;
  auto past_end = [&] { return codec::BitBufferGetPosition(&b) > end_bit; };
  if (codec::BitBufferRead(&b, 3) != 1) return bad("missing ID_CPE");
  if (codec::BitBufferRead(&b, 4) != 0) return bad("unexpected CPE instance");
  if (codec::BitBufferRead(&b, 12) != 0) return bad("reserved bits not zero");
  const uint32_t partial = codec::BitBufferRead(&b, 1);
  const uint32_t shifted = codec::BitBufferRead(&b, 2);
  const uint32_t escape = codec::BitBufferRead(&b, 1);
  // Without the partial bit the packet holds a full block, so a call with frames below 352 fails
  // the count check below.
  uint32_t count = kFull;
  if (partial != 0) {
    count = codec::BitBufferRead(&b, 32);
    if (count < 1 || count > kFull) return bad("frame count mismatch", count);
  }
  if (count != frames) return bad("frame count mismatch", count);
  if (escape != 0) {
    if (shifted != 0) return bad("escape shifted bytes unsupported");
    for (uint32_t i = 0; i < count; ++i) {
      // Each escape frame is two raw 16-bit fields, reinterpreted as signed samples.
      const auto l = static_cast<int16_t>(static_cast<uint16_t>(codec::BitBufferRead(&b, 16)));
      const auto r = static_cast<int16_t>(static_cast<uint16_t>(codec::BitBufferRead(&b, 16)));
      if (l != pcm[2 * i] || r != pcm[2 * i + 1]) return bad("escape PCM mismatch", i);
    }
    if (codec::BitBufferRead(&b, 3) != 7) return bad("escape missing ID_END", count);
    if (past_end() || b.overrun) return bad("escape decoder consumed beyond packet boundary", count);
    return VerifyResult{true, count, "standalone standard escape decoder roundtrip ok"};
  }
  if (shifted != 0) return bad("compressed shifted bytes unsupported for PCM16");
  const uint32_t mix_bits = codec::BitBufferRead(&b, 8);
  const uint32_t mix_res = codec::BitBufferRead(&b, 8);
  // Only a mix shift of 2 and a mix resolution of 0..4 are accepted.
  if (mix_bits != 2 || mix_res > 4) return bad("unexpected stereo matrix parameters");
  std::array<std::array<int16_t, 16>, 2> coefs{};
  std::array<int32_t, 2> order{};
  const char* params[2] = {"unexpected U predictor parameters", "unexpected V predictor parameters"};
  for (int ch = 0; ch < 2; ++ch) {
    const uint32_t mode = codec::BitBufferRead(&b, 4);
    const uint32_t shift = codec::BitBufferRead(&b, 4);
    const uint32_t factor = codec::BitBufferRead(&b, 3);
    const uint32_t n = codec::BitBufferRead(&b, 5);
    // Each channel's predictor header must be mode 0, shift 9, factor 4 and an order of 1..16,
    // followed by that many 16-bit coefficients.
    if (mode != 0 || shift != 9 || factor != 4 || n < 1 || n > 16) return bad(params[ch]);
    order[ch] = static_cast<int32_t>(n);
    for (uint32_t i = 0; i < n; ++i)
      coefs[ch][i] = static_cast<int16_t>(static_cast<uint16_t>(codec::BitBufferRead(&b, 16)));
  }
  std::array<std::array<int32_t, kFull>, 2> res{}, smp{};
  const char* dec[2] = {"U adaptive-Golomb decode failed", "V adaptive-Golomb decode failed"};
  // Channels are decoded in bit order, U then V. Reconstructing U reads no bits, so it can sit
  // between the two adaptive-Golomb decodes.
  for (int ch = 0; ch < 2; ++ch) {
    codec::AGParamRec ag;
    // A fresh parameter record per channel, so the adaptation state of U does not carry into V.
    codec::set_ag_params(&ag, 10, 40, 14, count, count, 255);
    if (codec::dyn_decomp(&ag, &b, res[ch].data(), static_cast<int32_t>(count), 17, nullptr) != codec::kAlacNoErr)
      return bad(dec[ch]);
    codec::unpc_block(res[ch].data(), smp[ch].data(), static_cast<int32_t>(count), coefs[ch].data(), order[ch], 17, 9);
  }
  std::array<int16_t, 2 * kFull> pcm_out{};
  // Undoes the matrix into an interleaved buffer with stride 2, so the output compares with pcm
  // index by index.
  codec::unmix16(smp[0].data(), smp[1].data(), pcm_out.data(), 2, static_cast<int32_t>(count), 2,
                 static_cast<int32_t>(mix_res));
  if (codec::BitBufferRead(&b, 3) != 7) return bad("compressed packet missing ID_END", count);
  if (past_end() || b.overrun) return bad("compressed decoder consumed beyond packet boundary", count);
  // Samples are compared only after the end id and boundary checks, so a mismatch index is
  // reported only for a structurally complete packet.
  for (uint32_t i = 0; i < count; ++i) {
    if (pcm_out[2 * i] != pcm[2 * i] || pcm_out[2 * i + 1] != pcm[2 * i + 1]) return bad("compressed PCM mismatch", i);
  }
  return VerifyResult{true, count, "standalone standard predictor/matrix/AG decoder roundtrip ok"};
}

GoldSelftestResult Encoder::selftest() {
  GoldSelftestResult res;
  // Five full blocks. Block 0 stays all zero, 1 is the same 1 kHz sine at amplitude 8192 on both
  // channels, 2 holds a rising left and a falling right linear ramp, 3 is xorshift noise, and 4
  // holds sparse impulses every 32 frames on the left and every 47 on the right.
  std::array<std::array<int16_t, 2 * kFull>, 5> blocks{};
  uint32_t x = 1831565813U;
  for (uint32_t n = 0; n < kFull; ++n) {
    const auto s = static_cast<int16_t>(std::lrint(8192.0 * std::sin(2.0 * M_PI * 1000.0 * n / 44100.0)));
    blocks[1][2 * n] = s;
    blocks[1][2 * n + 1] = s;
    blocks[2][2 * n] = static_cast<int16_t>(97 * static_cast<int32_t>(n) - 17000);
    blocks[2][2 * n + 1] = static_cast<int16_t>(12000 - 61 * static_cast<int32_t>(n));
    for (int c = 0; c < 2; ++c) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      blocks[3][2 * n + c] = static_cast<int16_t>(static_cast<uint16_t>(x));
    }
    blocks[4][2 * n] = static_cast<int16_t>(n % 32 == 0 ? 28000 : 0);
    blocks[4][2 * n + 1] = static_cast<int16_t>(n % 47 == 0 ? -24000 : 0);
  }
  std::array<uint8_t, kCeiling> out{};
  for (uint32_t i = 0; i < blocks.size(); ++i) {
    // A fresh encoder per block, so each case starts from newly initialised predictor state rather
    // than from the previous block's.
    Encoder enc;
    enc.reset();
    out.fill(0);
    ++res.selftest_cases;
    // Every case goes through encode, so each passing case was also decoded by verify_packet.
    const GoldEncodeResult r = enc.encode(blocks[i].data(), kFull, out.data(), out.size());
    if (!r.encode_ok) {
      res.selftest_ok = false;
      res.selftest_message = "OracleKVBGold full compressed selftest failed";
      return res;
    }
    res.decoder_verified_cases = i + 1;
    (r.used_ag0_compressed ? res.compressed_cases : res.escape_cases) += 1;
  }
  // Passing needs every block to encode and at least one block in each packet mode, so a change
  // that makes the procedure always compress or always escape fails the self-test.
  res.selftest_ok = res.compressed_cases > 0 && res.escape_cases > 0;
  res.selftest_message = res.selftest_ok ? "OracleKVBGold full matrix/predictor/AG and escape selftest passed"
                                         : "OracleKVBGold selftest did not exercise both packet modes";
  return res;
}

}  // namespace qoown::oraclekvbgold
