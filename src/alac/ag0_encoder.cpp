/*
 * Builds compressed stereo candidate packets for 16-bit interleaved PCM of up to 352 frames, for
 * an `Encoder` that keeps stereo predictor state between calls. The dispatcher tries the mirror
 * path first: it runs `encode_stereo16` with `pairs[0]` into a stack packet and copies that packet
 * to `out` only after a size check. The legacy path writes both channels unmixed, straight into
 * `out`, through the adaptive-Golomb helper below. `reset_ag0_apple_parity_mirror_state` clears
 * the predictor state, and the next mirror encode initialises it again. Both paths fill an
 * `EncodeResult` and set `encode_ok` only on success.
 */
#include <array>
#include <cstring>
#include <string>

#include "alac/codec/adaptive_golomb.hpp"
#include "alac/codec/bit_buffer.hpp"
#include "alac/own_encoder.hpp"
#include "core/env.hpp"

namespace qoown::alac352 {

namespace {

using qov::alac::BitBuffer;

// A call with fewer frames than this is a partial packet, which adds a 32-bit frame count to its
// header.
constexpr uint32_t kFullFrames = 352;
// Packet bits the mirror may write: tag, instance, the procedure's bound, ID_END, alignment.
constexpr uint32_t kMirrorBytes = (7U + qov::alac::stereo16_max_bits(kFullFrames) + 3U + 7U) / 8U;

// Any stage other than the six named ones, for example a buffer overrun reported by the stereo
// coder, falls through to the buffer-too-small text.
const char* mirror_failure_text(qov::alac::StereoStage stage) {
  using qov::alac::StereoStage;
  switch (stage) {
    case StereoStage::MixResU: return "Apple-parity mirror U mixRes dyn_comp failed";
    case StereoStage::MixResV: return "Apple-parity mirror V mixRes dyn_comp failed";
    case StereoStage::OrderU: return "Apple-parity mirror U numUV dyn_comp failed";
    case StereoStage::OrderV: return "Apple-parity mirror V numUV dyn_comp failed";
    case StereoStage::FinalU: return "Apple-parity mirror U final dyn_comp failed";
    case StereoStage::FinalV: return "Apple-parity mirror V final dyn_comp failed";
    default: return "Apple-parity mirror output buffer too small";
  }
}

}  // namespace

// Only the exact spellings "1", "true", "TRUE", "yes" and "YES" count as on, so "True", "on" or an
// unset variable all read as off.
bool env_flag_on(const char* name) {
  if (name == nullptr) return false;
  const auto v = qov::env_get(name);
  if (!v) return false;
  return *v == "1" || *v == "true" || *v == "TRUE" || *v == "yes" || *v == "YES";
}

// Clearing the ready flag makes the next mirror encode re-run predictor initialisation on the
// cleared pairs.
void Encoder::reset_ag0_apple_parity_mirror_state() {
  mirror_state_ready = false;
  pairs[0] = qov::alac::StereoPredictorState{};
  pairs[1] = qov::alac::StereoPredictorState{};
}

// Initialises both predictor states once per reset and always returns true.
bool Encoder::ensure_ag0_apple_parity_mirror_state() {
  if (!mirror_state_ready) {
    qov::alac::init_stereo_predictor_state(pairs[0]);
    qov::alac::init_stereo_predictor_state(pairs[1]);
    mirror_state_ready = true;
  }
  return true;
}

EncodeResult Encoder::encode_pcm16_interleaved_ag0_apple_parity_mirror_candidate(const int16_t* pcm, uint32_t frames,
                                                                                 uint8_t* out, uint64_t out_len) {
  EncodeResult r;
  r.used_ag0_compressed = true;
  r.compressed_send_blocked_by_oracle = true;
  r.ag0_apple_parity_mirror_available = true;
  r.packet_mode = "ag0_apple_parity_mirror_candidate";
  if (const char* refusal = encode_args_refusal(pcm, frames, kFullFrames, out, out_len)) {
    r.message = refusal;
    return r;
  }
  ensure_ag0_apple_parity_mirror_state();
  // The stack packet is sized to the coder's worst case, so `out` stays untouched when a stage
  // fails or the result turns out too large.
  std::array<uint8_t, kMirrorBytes> packet;
  qov::alac::StereoWorkStorage<kFullFrames> work;
  BitBuffer bits;
  qov::alac::BitBufferInit(&bits, packet.data(), static_cast<uint32_t>(packet.size()));
  // The 3-bit element tag and the 4-bit instance 0 are the seven leading bits counted in
  // `kMirrorBytes`.
  qov::alac::BitBufferWrite(&bits, qov::alac::kIdCpe, 3);
  qov::alac::BitBufferWrite(&bits, 0, 4);
  const qov::alac::StereoEncodeOutcome o =
      qov::alac::encode_stereo16(pairs[0], pcm, frames, &bits, work.view(), qov::alac::StereoEncodeOptions{});
  if (o.status != qov::alac::kAlacNoErr) {
    r.message = mirror_failure_text(o.failed);
    return r;
  }
  qov::alac::BitBufferWrite(&bits, qov::alac::kIdEnd, 3);
  qov::alac::BitBufferByteAlign(&bits, 1);
  // The byte alignment above makes the bit position a whole number of bytes.
  const uint32_t n = qov::alac::BitBufferGetPosition(&bits) / 8U;
  const bool partial = frames != kFullFrames;
  // `packet_bytes` still reports `n`, so a caller whose buffer was too short can see the size it
  // needed.
  if (bits.overrun || n > out_len) {
    r.packet_bytes = n;
    r.message = "Apple-parity mirror output buffer too small";
    r.fallback_reason = "output_buffer_too_small_for_ag0_apple_parity_mirror";
    return r;
  }
  std::memcpy(out, packet.data(), n);
  r.encode_ok = true;
  r.packet_bytes = n;
  r.ag0_candidate_bytes = n;
  r.ag0_candidate_bits = 8U * n;
  r.candidate_bits = 8U * n;
  r.compressed_candidate_smaller = n <= 1411U;
  // This is 32 bits per stereo frame, 32 more for a partial frame count, and 26 bits of header.
  // For 352 frames that gives 11264 + 26 = 11290; for 100 frames it gives 3200 + 32 + 26 = 3258.
  r.escape_bits = 32U * frames + (partial ? 32U : 0U) + 26U;
  r.compressed_candidate_analyzed = true;
  r.used_escape = o.escape;
  // When the stereo coder chose escape, the packet counts as escaped rather than compressed, even
  // though it was encoded without error.
  r.used_ag0_compressed = !o.escape;
  r.ag0_apple_parity_mirror_used = true;
  r.ag0_apple_parity_mirror_escape = o.escape;
  r.ag0_mirror_mix_res = static_cast<uint32_t>(o.mixRes);
  r.ag0_mirror_num_u = static_cast<uint32_t>(o.numU);
  r.ag0_mirror_num_v = static_cast<uint32_t>(o.numV);
  r.ag0_mirror_bits_u = o.bitsU;
  r.ag0_mirror_bits_v = o.bitsV;
  r.rice_selftest_ok = rice_selftest_verdict_cached();
  if (o.escape) {
    r.packet_mode = "ag0_apple_parity_mirror_escape";
    r.fallback_reason = "apple_encoder_escape_decision_mirrored";
    r.message = "WIP00008E mirrored Apple escape decision";
  } else {
    r.packet_mode = "ag0_apple_parity_mirror_compressed";
    r.fallback_reason = "candidate_encoded_but_not_yet_promoted";
    r.message = "WIP00008E mirrored Apple EncodeStereo compressed candidate";
  }
  return r;
}

EncodeResult Encoder::encode_pcm16_interleaved_ag0_compressed_candidate(const int16_t* pcm, uint32_t frames,
                                                                        uint8_t* out, uint64_t out_len) {
  // The mirror path runs unless the disable flag is on. A failed mirror result is still returned
  // unless the fallback flag is also on; with the mirror path disabled, the legacy path runs
  // directly.
  if (!env_flag_on("QOALAC352_DISABLE_APPLE_PARITY_MIRROR")) {
    EncodeResult mirror = encode_pcm16_interleaved_ag0_apple_parity_mirror_candidate(pcm, frames, out, out_len);
    if (mirror.encode_ok || !env_flag_on("QOALAC352_ALLOW_LEGACY_AG0_NO_PREDICTOR_FALLBACK")) return mirror;
  }
  return encode_pcm16_interleaved_ag0_legacy_candidate(pcm, frames, out, out_len);
}

EncodeResult Encoder::encode_pcm16_interleaved_ag0_legacy_candidate(const int16_t* pcm, uint32_t frames, uint8_t* out,
                                                                    uint64_t out_len) {
  EncodeResult r;
  r.used_ag0_compressed = true;
  r.compressed_send_blocked_by_oracle = true;
  if (const char* refusal = encode_args_refusal(pcm, frames, kFullFrames, out, out_len)) {
    r.message = refusal;
    return r;
  }
  // The channels are split into zero-filled 32-bit arrays, and only the first `frames` entries are
  // coded.
  std::array<int32_t, kFullFrames> left{}, right{};
  for (uint32_t i = 0; i < frames; ++i) {
    left[i] = pcm[2 * i];
    right[i] = pcm[2 * i + 1];
  }
  std::memset(out, 0, out_len);
  BitWriter w{out, out_len, 0, true};
  const bool partial = frames != kFullFrames;
  uint32_t bits = 0;
  // Header fields: tag 1, instance 0, twelve zero bits, the partial flag, two zero bits and a
  // final zero bit. The frame count follows only for partial packets.
  bool ok = w.write_bits(1, 3) && w.write_bits(0, 4) && w.write_bits(0, 12) && w.write_bits(partial ? 1U : 0U, 1) &&
            w.write_bits(0, 2) && w.write_bits(0, 1);
  if (ok && partial) ok = w.write_bits(frames, 32);
  // Both channel headers stand before the first channel's samples, as the
  // published format lays a channel pair out: any ALAC decoder reads it.
  ok = ok && w.write_bits(0, 8) && w.write_bits(0, 8) && w.write_bits(0x09, 8) && w.write_bits(0x80, 8) &&
       w.write_bits(0x09, 8) && w.write_bits(0x80, 8) && apple_ag_dyn_comp_unmixed(w, left.data(), frames, &bits);
  if (!ok) {
    r.message = "AG0 left adaptive-Golomb encode failed";
    r.packet_bytes = (w.bit_position + 7U) / 8U;
    return r;
  }
  ok = apple_ag_dyn_comp_unmixed(w, right.data(), frames, &bits);
  if (!ok) {
    r.message = "AG0 right adaptive-Golomb encode failed";
    r.packet_bytes = (w.bit_position + 7U) / 8U;
    return r;
  }
  // End tag 7, then zero padding up to the next byte boundary. At bit position 1003, 1003 & 7 = 3,
  // so 5 padding bits are written; an aligned position gets 0.
  ok = w.write_bits(7, 3) && w.write_bits(0, static_cast<uint32_t>((8U - (w.bit_position & 7U)) & 7U));
  if (!ok) {
    r.message = "AG0 compressed bitwriter overflow";
    r.packet_bytes = (w.bit_position + 7U) / 8U;
    return r;
  }
  const uint64_t n = w.bit_position / 8U;
  r.encode_ok = true;
  r.packet_bytes = n;
  r.ag0_candidate_bytes = n;
  r.ag0_candidate_bits = static_cast<uint32_t>(w.bit_position);
  r.candidate_bits = static_cast<uint32_t>(w.bit_position);
  // Unlike the mirror path, this figure is fixed whatever the frame count.
  r.escape_bits = 11296;
  r.compressed_candidate_analyzed = true;
  r.compressed_candidate_smaller = n <= 1411U;
  r.rice_selftest_ok = rice_selftest_verdict_cached();
  r.packet_mode = "ag0_candidate";
  r.fallback_reason = "candidate_encoded_but_not_yet_promoted";
  r.message = "WIP00008E AG0/no-predictor compressed candidate encoded";
  return r;
}

// `bits_out` is zeroed first, so a failed call reports 0 bits. A count of zero writes nothing and
// passes the writer's current state through. The values are coded with fixed adaptive-Golomb
// parameters into a scratch buffer of seven bytes per value, enough for the 4096-value limit.
bool apple_ag_dyn_comp_unmixed(BitWriter& writer, const int32_t* values, uint32_t count, uint32_t* bits_out) {
  if (bits_out != nullptr) *bits_out = 0;
  if (count == 0) return writer.ok;
  if (values == nullptr || count > 4096) return false;
  // Code into a private bit buffer, then append its bits to the writer.
  std::array<uint8_t, 4096 * 7> scratch;
  BitBuffer bb;
  qov::alac::BitBufferInit(&bb, scratch.data(), static_cast<uint32_t>(scratch.size()));
  qov::alac::AGParamRec ag;
  qov::alac::set_ag_params(&ag, 10, 40, 14, count, count, 255);
  uint32_t bits = 0;
  if (qov::alac::dyn_comp(&ag, values, &bb, static_cast<int32_t>(count), 17, &bits) != qov::alac::kAlacNoErr)
    return false;
  qov::alac::BitBuffer rd;
  qov::alac::BitBufferInit(&rd, scratch.data(), static_cast<uint32_t>(scratch.size()));
  uint32_t left = bits;
  // The coded bits are copied in chunks of at most 32, so 70 bits go over as 32, 32 and 6.
  while (left > 0) {
    const uint32_t take = left < 32 ? left : 32;
    if (!writer.write_bits(qov::alac::BitBufferRead(&rd, static_cast<uint8_t>(take)), take)) return false;
    left -= take;
  }
  if (bits_out != nullptr) *bits_out = bits;
  return true;
}

// Decoding starts at the reader's current bit position over its buffer and moves that position
// past the consumed bits. On a decode error the reader is marked failed. Buffers larger than
// 0xFFFFFFFF / 8 bytes are refused, so bit positions fit the 32-bit cursor.
bool apple_ag_dyn_decomp_unmixed(BitReader& reader, int32_t* values, uint32_t count, uint32_t* bits_out) {
  if (bits_out != nullptr) *bits_out = 0;
  if (count == 0) return reader.ok;
  if (!reader.ok || values == nullptr || reader.data == nullptr || reader.size > 0xFFFFFFFFULL / 8U) return false;
  BitBuffer bb;
  qov::alac::BitBufferInit(&bb, const_cast<uint8_t*>(reader.data), static_cast<uint32_t>(reader.size));
  bb.bitPos = static_cast<uint32_t>(reader.bit_position);
  qov::alac::AGParamRec ag;
  qov::alac::set_ag_params(&ag, 10, 40, 14, count, count, 255);
  uint32_t bits = 0;
  if (qov::alac::dyn_decomp(&ag, &bb, values, static_cast<int32_t>(count), 17, &bits) != qov::alac::kAlacNoErr) {
    reader.ok = false;
    return false;
  }
  reader.bit_position = bb.bitPos;
  if (bits_out != nullptr) *bits_out = bits;
  return true;
}

}  // namespace qoown::alac352
