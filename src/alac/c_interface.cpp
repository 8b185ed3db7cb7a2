/*
 * Exposes the own 352-frame ALAC encoder through C entry points and runs a command-line self-test.
 * Most entry points convert the C arguments, call the Encoder or a profile function and return 1
 * for success and 0 for failure, writing the packet size through bytes_out. A null profile pointer
 * selects the fixed profile built in profile_or_production. The self-test builds a cookie, an fmtp
 * line and a fixed test block. It encodes the block two ways, decodes the packets back and turns
 * the outcomes into an exit code.
 */
#include "alac/c_interface.hpp"

#include <array>
#include <cstdio>
#include <cstring>

#include "alac/own_encoder.hpp"
#include "core/env.hpp"

using qoown::alac352::AlacCapabilityProfile;
using qoown::alac352::Encoder;
using qoown::alac352::EncodeOptions;
using qoown::alac352::EncodeResult;

namespace {

// The profile is copied, so the callee never keeps the caller's pointer; null yields the built-in
// production profile.
AlacCapabilityProfile profile_or_production(const AlacCapabilityProfile* p) {
  return p != nullptr ? *p : AlacCapabilityProfile{352, 44100, 2, 16, 0, 0};
}

// The options of the C interface and the self-test.
EncodeOptions c_options() { return EncodeOptions{true, true, true, false, false}; }

}  // namespace

extern "C" {

const char* qoalac352_encoder_version() { return "qoOWN_ALAC352_ENCODER_wip00008I_plus_lab_alac32_capability"; }

// A null output returns 0 bytes without building a cookie.
size_t qoalac352_make_magic_cookie(uint8_t* out) { return out == nullptr ? 0 : Encoder::make_magic_cookie(out); }

int qoalac352_make_raop_fmtp(char* out, size_t size) { return Encoder::make_raop_fmtp(out, size) ? 1 : 0; }

// The description is written even for an unsupported profile; the return value repeats its
// supported flag, and reason is passed on unchanged.
int qoalacx_describe_capability(const AlacCapabilityProfile* profile, qoalacx_capability_description* out) {
  if (out == nullptr) return 0;
  const auto v = qoown::alac352::describe_capability_profile(profile_or_production(profile));
  out->supported = v.supported ? 1U : 0U;
  out->is_32bit = v.is_32bit ? 1U : 0U;
  out->production = v.production ? 1U : 0U;
  out->frames_per_packet = v.frames_per_packet;
  out->sample_rate = v.sample_rate;
  out->channels = v.channels;
  out->bit_depth = v.bit_depth;
  out->escape_max_bytes = v.escape_max_bytes;
  out->reason = v.reason;
  return v.supported ? 1 : 0;
}

size_t qoalacx_make_magic_cookie(const AlacCapabilityProfile* profile, uint8_t* out) {
  return qoown::alac352::make_magic_cookie_ex(out, profile_or_production(profile));
}

int qoalacx_make_raop_fmtp(const AlacCapabilityProfile* profile, char* out, size_t size) {
  return qoown::alac352::make_raop_fmtp_ex(out, size, profile_or_production(profile)) ? 1 : 0;
}

uint64_t qoalacx_escape_packet_max_bytes(const AlacCapabilityProfile* profile) {
  return qoown::alac352::escape_packet_max_bytes(profile_or_production(profile));
}

int qoalacx_encode_pcm32_interleaved_escape(const int32_t* pcm, const AlacCapabilityProfile* profile, uint8_t* out,
                                            size_t out_len, size_t* bytes_out) {
  // A null bytes_out returns 0 before any encoding; otherwise the reported size is written even
  // when encoding fails.
  if (bytes_out == nullptr) return 0;
  const auto r = qoown::alac352::encode_pcm32_interleaved_escape(pcm, profile_or_production(profile), out, out_len);
  *bytes_out = r.packet_bytes;
  return r.encode_ok ? 1 : 0;
}

int qoalac352_rice_selftest() { return Encoder::run_rice_residual_selftest().ok ? 1 : 0; }

int qoalac352_encode_pcm16_interleaved_escape(const int16_t* pcm, uint8_t* out, size_t out_len, size_t* bytes_out) {
  if (bytes_out == nullptr) return 0;
  // The block length is fixed at 352 frames, so pcm must hold that many interleaved frames.
  const EncodeResult r = Encoder::encode_pcm16_interleaved_escape(pcm, 352, out, out_len);
  *bytes_out = r.packet_bytes;
  return r.encode_ok ? 1 : 0;
}

int qoalac352_encode_pcm16_interleaved_wip00003_hybrid_impl(const int16_t* pcm, uint8_t* out, size_t out_len,
                                                            size_t* bytes_out, int* used_escape_out,
                                                            int* analyzed_out) {
  if (bytes_out == nullptr) return 0;
  // A fresh Encoder on each call, so no encoder state carries over between C calls.
  Encoder enc{};
  const EncodeResult r = enc.encode_pcm16_interleaved_wip00002_hybrid(pcm, 352, out, out_len, c_options());
  *bytes_out = r.packet_bytes;
  if (used_escape_out != nullptr) *used_escape_out = r.used_escape ? 1 : 0;
  if (analyzed_out != nullptr) *analyzed_out = r.compressed_candidate_analyzed ? 1 : 0;
  return r.encode_ok ? 1 : 0;
}

int qoalac352_encode_pcm16_interleaved_wip00002_hybrid(const int16_t* pcm, uint8_t* out, size_t out_len,
                                                       size_t* bytes_out, int* used_escape_out, int* analyzed_out) {
  // Forwards unchanged to the shared implementation, as the wip00003 name below does.
  return qoalac352_encode_pcm16_interleaved_wip00003_hybrid_impl(pcm, out, out_len, bytes_out, used_escape_out,
                                                                 analyzed_out);
}

int qoalac352_encode_pcm16_interleaved_wip00003_hybrid(const int16_t* pcm, uint8_t* out, size_t out_len,
                                                       size_t* bytes_out, int* used_escape_out, int* analyzed_out) {
  return qoalac352_encode_pcm16_interleaved_wip00003_hybrid_impl(pcm, out, out_len, bytes_out, used_escape_out,
                                                                 analyzed_out);
}

}  // extern "C"

namespace qoown::alac352 {

namespace {

const char* text(const char* s) { return s != nullptr ? s : "null"; }

// Only "1", "true" and "TRUE" count as on; any other value or a missing variable is off.
bool strict_on(const char* name) {
  const auto v = qov::env_get(name);
  return v && (*v == "1" || *v == "true" || *v == "TRUE");
}

}  // namespace

int qoalac352_run_selftest_cli(bool verbose) {
  uint8_t cookie[24];
  Encoder::make_magic_cookie(cookie);
  char fmtp[160];
  const bool fmtp_ok = Encoder::make_raop_fmtp(fmtp, sizeof fmtp);
  const RiceSelftestResult rice = Encoder::run_rice_residual_selftest();
  if (verbose) {
    std::printf("%s\n", qoalac352_encoder_version());
    std::printf("asc_len=%zu\n", static_cast<size_t>(24));
    std::printf("asc_hex=");
    for (int i = 0; i < 24; ++i) std::printf(i == 0 ? "%02X" : " %02X", cookie[i]);
    std::printf("\n");
    std::printf("fmtp_ok=%d fmtp=%s\n", fmtp_ok ? 1 : 0, fmtp);
    std::printf("rice_selftest_ok=%d tests=%u bits=%u message=%s\n", rice.ok ? 1 : 0, rice.tests, rice.bits,
                text(rice.message));
  }
  // Each channel of the test block is a fixed sawtooth: left is ((31 i) mod 4096) - 2048, within
  // -2048 to 2047, and right is ((17 i) mod 3072) - 1536; at i = 100 they are 1052 and 164.
  std::array<int16_t, 704> block{};
  for (int i = 0; i < 352; ++i) {
    block[2 * i] = static_cast<int16_t>(((31 * i) % 4096) - 2048);
    block[2 * i + 1] = static_cast<int16_t>(((17 * i) % 3072) - 1536);
  }
  Encoder enc{};
  std::array<uint8_t, 1412> out{};
  const EncodeResult h = enc.encode_pcm16_interleaved_wip00002_hybrid(block.data(), 352, out.data(), out.size(),
                                                                      EncodeOptions{true, true, true, false, false});
  if (verbose) {
    std::printf(
        "encode_ok=%d packet_bytes=%zu used_escape=%d used_ag0_compressed=%d packet_mode=%s fallback_reason=%s "
        "ag0_candidate_bytes=%zu compressed_candidate_analyzed=%d compressed_candidate_smaller=%d "
        "compressed_internal_roundtrip_ok=%d compressed_send_blocked_by_oracle=%d compressed_send_env_enabled=%d "
        "unsafe_internal_oracle=%d rice_selftest_ok=%d left_k=%u right_k=%u candidate_bits=%u escape_bits=%u "
        "message=%s\n",
        h.encode_ok, static_cast<size_t>(h.packet_bytes), h.used_escape, h.used_ag0_compressed, text(h.packet_mode),
        text(h.fallback_reason), static_cast<size_t>(h.ag0_candidate_bytes), h.compressed_candidate_analyzed,
        h.compressed_candidate_smaller, h.compressed_internal_roundtrip_ok, h.compressed_send_blocked_by_oracle,
        h.compressed_send_env_enabled, h.unsafe_internal_oracle, h.rice_selftest_ok, h.left_k, h.right_k,
        h.candidate_bits, h.escape_bits, text(h.message));
  }
  // The escape check runs only when a packet was produced; an empty result is recorded as a failed
  // check with the message "null input".
  const VerifyResult esc = h.packet_bytes == 0
                               ? VerifyResult{false, 0, "null input"}
                               : verify_own_escape_roundtrip(out.data(), h.packet_bytes, block.data(), 352);
  const VerifyResult ag0 = Encoder::verify_own_ag0_compressed_roundtrip(out.data(), h.packet_bytes, block.data(), 352);
  if (verbose) {
    std::printf("escape_roundtrip_ok=%d frames=%u message=%s\n", esc.ok, esc.frames, text(esc.message));
    std::printf("ag0_compressed_roundtrip_ok=%d frames=%u message=%s\n", ag0.ok, ag0.frames, text(ag0.message));
  }
  std::array<uint8_t, 1412> direct{};
  const EncodeResult d =
      enc.encode_pcm16_interleaved_ag0_compressed_candidate(block.data(), 352, direct.data(), direct.size());
  const VerifyResult dv = Encoder::verify_own_ag0_compressed_roundtrip(direct.data(), d.packet_bytes, block.data(), 352);
  if (verbose) {
    std::printf("direct_ag0_ok=%d direct_ag0_bytes=%zu direct_ag0_smaller=%d direct_ag0_roundtrip_ok=%d "
                "direct_ag0_message=%s\n",
                d.encode_ok, static_cast<size_t>(d.packet_bytes), d.packet_bytes < 1412, dv.ok, text(d.message));
    // Apart from compressed_send_enabled, the printed runtime flags are fixed values.
    std::printf("runtime_flags own_ready=%d escape_ok=%d predictor_rice_connected=%d compressed_send_requires_oracle=%d "
                "compressed_send_enabled=%d heap_alloc_hot_path=%d ffmpeg_used=%d apple_fallback=%d\n",
                0, 1, 1, 1, env_flag_on("QOALAC352_ENABLE_COMPRESSED_SEND") ? 1 : 0, 0, 0, 0);
  }
  // Exit 1 when the Rice self-test, either encode or the direct round trip failed.
  if (!rice.ok || !h.encode_ok || !d.encode_ok || !dv.ok) return 1;
  // Compressed mode needs both variables strictly on; then the hybrid packet must not be an escape
  // and must decode back, else exit 2.
  const bool compressed_mode =
      strict_on("QOALAC352_ENABLE_COMPRESSED_SEND") && strict_on("QOALAC352_ALLOW_INTERNAL_ORACLE_COMPRESSED");
  if (compressed_mode) return (!h.used_escape && ag0.ok) ? 0 : 2;
  // Otherwise the hybrid must have chosen a 1412-byte escape packet that decodes back, else exit
  // 3.
  return (h.used_escape && h.packet_bytes == 1412 && esc.ok) ? 0 : 3;
}

}  // namespace qoown::alac352
