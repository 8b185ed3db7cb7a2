/*
 * Chooses between a compressed candidate packet and the verbatim escape packet for one 16-bit
 * stereo block of up to 352 frames, and records each step of that choice in an EncodeResult. A
 * cheap order-1 Rice estimate may be computed first; it only feeds diagnostic fields and never
 * decides what is emitted. When compressed sending is switched on by the environment or by an
 * option, the candidate is built in a scratch buffer and decoded again by the internal verifier.
 * It is copied to out only if that round trip passes, the output is large enough and the oracle
 * gate is open. Otherwise the escape encoder writes the packet, or nothing is written when escape
 * fallback is off.
 */
#include <array>
#include <cstring>

#include "alac/own_encoder.hpp"
#include "alac/packet_verifiers.hpp"

namespace qoown::alac352 {

namespace {

// Frames of a full block. The stack arrays in estimate hold this many samples per channel, so
// estimate may only be called with frames at or below it.
constexpr uint32_t kFull = 352;

// Diagnostic outcome of estimate. A default instance (made false, all numbers zero) means no
// estimate was made, and the hybrid copies those zeros into its results.
struct RiceEstimate {
  bool made = false;
  bool smaller = false;
  uint32_t left_k = 0, right_k = 0, candidate_bits = 0, escape_bits = 0;
};

// Tries every Rice parameter k from 0 to 14 and keeps the smallest bit count. Only a strictly
// smaller count replaces the best, so the lowest k wins ties. A result of 0xFFFFFFFF from the
// estimator marks a k it could not price, and that k is skipped.
uint32_t best_k_bits(const int32_t* r, uint32_t n, uint32_t* k_out) {
  uint32_t best = 0xFFFFFFFFU;
  *k_out = 0;
  for (uint32_t k = 0; k <= 14; ++k) {
    const uint32_t bits = experimental_rice_estimate_bits(r, n, k);
    if (bits == 0xFFFFFFFFU) continue;
    if (bits < best) {
      best = bits;
      *k_out = k;
    }
  }
  // When no k could be priced the count is 0 and *k_out stays 0, so that channel adds nothing but
  // the fixed overhead in estimate.
  return best == 0xFFFFFFFFU ? 0 : best;
}

// Splits the interleaved samples into left and right, turns each into first-order residuals and
// prices each channel at its best k. Precondition: pcm is non-null and frames is 1..352, which the
// hybrid checks before calling.
RiceEstimate estimate(const int16_t* pcm, uint32_t frames) {
  RiceEstimate e;
  std::array<int16_t, kFull> l{}, r{};
  for (uint32_t i = 0; i < frames; ++i) {
    l[i] = pcm[2 * i];
    r[i] = pcm[2 * i + 1];
  }
  std::array<int32_t, kFull> rl{}, rr{};
  experimental_order1_residuals(l.data(), frames, rl.data());
  experimental_order1_residuals(r.data(), frames, rr.data());
  // Summed in 64 bits so two large counts plus the fixed 192 cannot wrap before the clamp on the
  // next line.
  const uint64_t total = static_cast<uint64_t>(best_k_bits(rl.data(), frames, &e.left_k)) +
                         best_k_bits(rr.data(), frames, &e.right_k) + 192U;
  e.candidate_bits = total > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<uint32_t>(total);
  e.escape_bits = 11296;
  // True only when the candidate is strictly below escape_bits: 11295 bits counts as smaller,
  // 11296 does not.
  e.smaller = e.candidate_bits <= 11295U;
  e.made = true;
  return e;
}

}  // namespace

RuntimeFlags Encoder::runtime_flags() {
  RuntimeFlags f;
  f.compressed_send_enabled = env_flag_on("QOALAC352_ENABLE_COMPRESSED_SEND");
  return f;
}

EncodeResult Encoder::encode_pcm16_interleaved_wip00002_hybrid(const int16_t* pcm, uint32_t frames, uint8_t* out,
                                                               uint64_t out_len, const EncodeOptions& options) {
  // The self-test's verdict does not depend on the block: computed once per process.
  const bool rice_ok = rice_selftest_verdict_cached();
  // Stays at its default, with made false, when the analysis option is off or pcm or frames would
  // be out of range for estimate.
  RiceEstimate est;
  if (options.analyze_compressed_candidate && pcm != nullptr && frames >= 1 && frames <= kFull)
    est = estimate(pcm, frames);
  // The internal-oracle override comes from either the option or the environment. It lets a
  // round-trip-verified candidate out even when the options require an external oracle.
  const bool unsafe = options.unsafe_internal_oracle || env_flag_on("QOALAC352_ALLOW_INTERNAL_ORACLE_COMPRESSED");
  // Either switch alone enables the compressed attempt. When both are off no candidate is built
  // and the reason keeps its initial text.
  const bool compressed_path = env_flag_on("QOALAC352_ENABLE_COMPRESSED_SEND") || options.attempt_compressed_candidate;

  EncodeResult cand;  // zero when no candidate was built
  bool have_candidate = false;
  bool roundtrip = false;
  const char* reason = "QOALAC352_ENABLE_COMPRESSED_SEND_not_enabled";
  if (compressed_path) {
    // Candidate bytes go to a zeroed local buffer first, so out is written only after the
    // candidate has passed its checks.
    std::array<uint8_t, 1412> scratch{};
    cand = encode_pcm16_interleaved_ag0_compressed_candidate(pcm, frames, scratch.data(), scratch.size());
    have_candidate = true;
    // r lays the diagnostic fields over a copy of the candidate's own result, keeping its status,
    // sizes, mirror details and message.
    EncodeResult r = cand;
    r.ag0_candidate_bytes = cand.packet_bytes;
    // Falls back to eight times the packet size when the candidate reported no bit count: a
    // 300-byte candidate reporting 0 bits is logged as 2400.
    r.ag0_candidate_bits = cand.ag0_candidate_bits != 0 ? cand.ag0_candidate_bits
                                                        : static_cast<uint32_t>(8U * cand.packet_bytes);
    // When an estimate was made, the candidate is marked as analysed whatever the candidate itself
    // reported.
    r.compressed_candidate_analyzed = est.made ? true : cand.compressed_candidate_analyzed;
    r.compressed_candidate_smaller = est.smaller;
    r.compressed_send_env_enabled = true;
    r.unsafe_internal_oracle = unsafe;
    r.external_oracle_available = false;
    r.rice_selftest_ok = rice_ok;
    r.left_k = est.left_k;
    r.right_k = est.right_k;
    r.candidate_bits = est.candidate_bits;
    r.escape_bits = est.escape_bits;
    cand = r;
    if (!cand.encode_ok) {
      // An absent or empty candidate message is replaced by a generic reason, so the fallback
      // always names one.
      reason = cand.message != nullptr && cand.message[0] != '\0' ? cand.message : "ag0_candidate_encode_failed";
    } else {
      // Verifies the scratch bytes, not out, so a failed round trip leaves out untouched for the
      // escape fallback.
      roundtrip = verify_own_ag0_compressed_roundtrip(scratch.data(), cand.packet_bytes, pcm, frames).ok;
      cand.compressed_internal_roundtrip_ok = roundtrip;
      // The candidate may leave only when no external oracle is required or the internal-oracle
      // override is on. Otherwise the reason records whether the round trip had passed.
      if (!options.compressed_send_requires_oracle || unsafe) {
        // Emission also needs a passing round trip and an out buffer of at least packet_bytes. The
        // early return skips the escape fallback entirely.
        if (roundtrip && out != nullptr && out_len >= cand.packet_bytes) {
          std::memcpy(out, scratch.data(), cand.packet_bytes);
          cand.used_ag0_compressed = true;
          cand.used_escape = false;
          cand.compressed_send_blocked_by_oracle = false;
          cand.packet_mode = "ag0_compressed";
          cand.fallback_reason = "none";
          cand.message = unsafe ? "WIP00008E AG0 compressed packet emitted by explicit internal-oracle lab override"
                                : "WIP00008E AG0 compressed packet emitted after oracle gate";
          return cand;
        }
        // The gate was open but nothing was emitted; the reason tells a too-small buffer apart
        // from a failed round trip.
        reason = roundtrip ? "output_buffer_too_small_for_ag0" : "ag0_internal_roundtrip_failed";
      } else {
        reason = roundtrip ? "external_reference_oracle_required" : "ag0_internal_roundtrip_failed";
      }
    }
  }

  // The fallback result is built from a fresh record and takes over only the listed diagnostics of
  // the candidate, so the candidate's status, size and message do not leak into the escape
  // outcome.
  EncodeResult r;
  r.compressed_candidate_analyzed = est.made;
  r.compressed_candidate_smaller = est.smaller;
  // Reported as blocked only when a compressed attempt was requested, no override was given and
  // the options require an oracle. The no-escape branch below sets it without condition.
  r.compressed_send_blocked_by_oracle = compressed_path && !unsafe && options.compressed_send_requires_oracle;
  r.compressed_internal_roundtrip_ok = roundtrip;
  r.external_oracle_ok = have_candidate && cand.external_oracle_ok;
  r.compressed_send_env_enabled = compressed_path;
  r.unsafe_internal_oracle = unsafe;
  if (have_candidate) {
    r.ag0_candidate_bytes = cand.ag0_candidate_bytes;
    r.ag0_candidate_bits = cand.ag0_candidate_bits;
    r.ag0_apple_parity_mirror_available = cand.ag0_apple_parity_mirror_available;
    r.ag0_apple_parity_mirror_used = cand.ag0_apple_parity_mirror_used;
    r.ag0_apple_parity_mirror_escape = cand.ag0_apple_parity_mirror_escape;
    r.ag0_mirror_mix_res = cand.ag0_mirror_mix_res;
    r.ag0_mirror_num_u = cand.ag0_mirror_num_u;
    r.ag0_mirror_num_v = cand.ag0_mirror_num_v;
    r.ag0_mirror_bits_u = cand.ag0_mirror_bits_u;
    r.ag0_mirror_bits_v = cand.ag0_mirror_bits_v;
  }
  r.fallback_reason = reason;
  r.rice_selftest_ok = rice_ok;
  r.left_k = est.left_k;
  r.right_k = est.right_k;
  r.candidate_bits = est.candidate_bits;
  r.escape_bits = est.escape_bits;
  // The escape encoder's encode_ok and packet_bytes are passed through as they come, while the
  // mode and message always name the escape fallback.
  if (options.allow_escape_fallback) {
    const EncodeResult e = encode_pcm16_interleaved_escape(pcm, frames, out, out_len);
    r.encode_ok = e.encode_ok;
    r.packet_bytes = e.packet_bytes;
    r.used_escape = true;
    r.used_ag0_compressed = false;
    r.packet_mode = "escape_fallback";
    // Without an estimate the escape cost is taken from the real packet: a 100-byte escape packet
    // gives 800 bits.
    if (!est.made) r.escape_bits = static_cast<uint32_t>(8U * e.packet_bytes);
    r.message = "WIP00008E oracle-gated hybrid: decision logged, escape fallback emitted";
    return r;
  }
  // No packet at all: out is left as it was and packet_bytes is 0.
  r.encode_ok = false;
  r.packet_bytes = 0;
  r.used_escape = false;
  r.used_ag0_compressed = false;
  r.compressed_send_blocked_by_oracle = true;
  r.packet_mode = "blocked_no_escape";
  r.message =
      "WIP00008E compressed send blocked: external Apple/reference oracle required and escape fallback disabled";
  return r;
}

}  // namespace qoown::alac352
