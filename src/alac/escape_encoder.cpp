/*
 * Writes ALAC packets in the verbatim (escape) form: an element header, every sample at full
 * width, then the end tag and zero padding to a byte boundary.
 * Encoder::encode_pcm16_interleaved_escape writes 16-bit interleaved stereo as a channel-pair
 * element. encode_pcm32_interleaved_escape normalizes a capability profile, checks it, and writes
 * the top bit_depth bits of each 32-bit container as a mono or channel-pair element. Both zero the
 * whole output buffer first and report the size in whole bytes. The cookie and fmtp helpers call
 * their extended forms with a default profile.
 */
#include <cstring>

#include "alac/own_bits.hpp"
#include "alac/own_encoder.hpp"

namespace qoown::alac352 {

namespace {

// Element tags: 1 marks a channel pair, 0 a single channel, 7 the end of the packet.
constexpr uint32_t kIdCpe = 1;
constexpr uint32_t kIdSce = 0;
constexpr uint32_t kIdEnd = 7;
// Any other frame count sets the partial flag and adds a 32-bit count.
constexpr uint32_t kFullFrames = 352;

// Element tag, instance 0, 12 reserved bits, partial flag, no byte shift,
// escape flag, and the frame count when the block is not a full one.
bool write_escape_header(BitWriter& w, uint32_t tag, uint32_t frames) {
  const bool partial = frames != kFullFrames;
  // 23 header bits: 3 tag, 4 instance, 12 reserved, 1 partial, 2 byte shift, 1 escape.
  bool ok = w.write_bits(tag, 3) && w.write_bits(0, 4) && w.write_bits(0, 12) && w.write_bits(partial ? 1U : 0U, 1) &&
            w.write_bits(0, 2) && w.write_bits(1, 1);
  if (ok && partial) ok = w.write_bits(frames, 32);
  return ok;
}

bool write_end(BitWriter& w) {
  if (!w.write_bits(kIdEnd, 3)) return false;
  // Pads to the next byte. Example: a full stereo block reaches 23 + 11264 + 3 = 11290 bits, 11290
  // & 7 = 2, so 6 zero bits give 11296 bits, which is 1412 bytes.
  const uint32_t pad = static_cast<uint32_t>((8U - (w.bit_position & 7U)) & 7U);
  return w.write_bits(0, pad);
}

}  // namespace

EncodeResult Encoder::encode_pcm16_interleaved_escape(const int16_t* pcm, uint32_t frames, uint8_t* out,
                                                      uint64_t out_len) {
  EncodeResult r;
  r.used_escape = true;
  // Both flags are set before any check, so refusals report them too.
  r.compressed_send_blocked_by_oracle = true;
  if (const char* refusal = encode_args_refusal(pcm, frames, kFullFrames, out, out_len)) {
    r.message = refusal;
    return r;
  }
  // Zeroing first makes pad bits and any unused tail bytes zero.
  std::memset(out, 0, out_len);
  BitWriter w{out, out_len, 0, true};
  bool ok = write_escape_header(w, kIdCpe, frames);
  for (uint32_t i = 0; ok && i < 2U * frames; ++i) ok = w.write_bits(static_cast<uint16_t>(pcm[i]), 16);
  if (!ok) {
    r.message = "output buffer too small";
    r.packet_bytes = out_len;
    return r;
  }
  if (!write_end(w)) {
    r.message = "bitwriter overflow";
    r.packet_bytes = out_len;
    return r;
  }
  r.encode_ok = true;
  // write_end leaves the position on a byte boundary, so this division is exact.
  r.packet_bytes = w.bit_position / 8U;
  r.escape_bits = static_cast<uint32_t>(8U * r.packet_bytes);
  // The self-test's verdict does not depend on the packet: computed once.
  r.rice_selftest_ok = rice_selftest_verdict_cached();
  r.message = "WIP00008E emitted proven escape packet";
  return r;
}

VariableDepthEscapeResult encode_pcm32_interleaved_escape(const int32_t* pcm, const AlacCapabilityProfile& profile,
                                                          uint8_t* out, uint64_t out_len) {
  VariableDepthEscapeResult r;
  // Frames, channels and depth come from the normalized profile and are reported even when the
  // profile is refused.
  const AlacCapabilityProfile p = alacx_normalize_profile(profile);
  const AlacCapabilityVerdict v = describe_capability_profile(p);
  r.frames = p.frames_per_packet;
  r.channels = p.channels;
  r.bit_depth = p.bit_depth;
  if (!v.supported) {
    r.message = v.reason;
    return r;
  }
  if (pcm == nullptr) {
    r.message = "pcm pointer is null";
    return r;
  }
  if (out == nullptr || out_len == 0) {
    r.message = "output buffer is null or empty";
    return r;
  }
  // The buffer must hold the largest escape packet this profile can produce.
  if (out_len < escape_packet_max_bytes(p)) {
    r.message = "output buffer too small for variable-depth escape packet";
    return r;
  }
  std::memset(out, 0, out_len);
  BitWriter w{out, out_len, 0, true};
  // Cannot fail: the buffer holds the maximal size checked above.
  write_escape_header(w, p.channels == 1 ? kIdSce : kIdCpe, p.frames_per_packet);
  const uint64_t samples = static_cast<uint64_t>(p.frames_per_packet) * p.channels;
  const uint32_t d = p.bit_depth;
  for (uint64_t i = 0; i < samples; ++i) {
    const auto container = static_cast<uint32_t>(pcm[i]);
    // Keeps the top d bits of the container. Example: with d = 24, 0x7FFFFF00 becomes 0x7FFFFF.
    const uint32_t value = d == 32 ? container : (container >> (32U - d));
    if (!w.write_bits(value, d)) {
      r.message = "bitwriter overflow while writing variable-depth samples";
      // Rounds a partly written byte up.
      r.packet_bytes = (w.bit_position + 7U) / 8U;
      return r;
    }
  }
  if (!write_end(w)) {
    r.message = "bitwriter overflow";
    r.packet_bytes = (w.bit_position + 7U) / 8U;
    return r;
  }
  r.encode_ok = true;
  r.packet_bytes = w.bit_position / 8U;
  r.message = "lab ALAC variable-depth escape packet emitted; not production HomePod contract";
  return r;
}

uint32_t Encoder::make_magic_cookie(uint8_t* out) { return make_magic_cookie_ex(out, AlacCapabilityProfile{}); }

bool Encoder::make_raop_fmtp(char* out, uint64_t size) {
  return make_raop_fmtp_ex(out, size, AlacCapabilityProfile{});
}

}  // namespace qoown::alac352
