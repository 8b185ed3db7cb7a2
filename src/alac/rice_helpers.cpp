/*
 * Rice-coding helpers for order-1 residuals, plus a self-test that encodes and decodes fixed
 * signals bit by bit. Residuals are zigzag-mapped to unsigned values, then written as a unary
 * quotient, a stop bit and k low bits. The cost estimate and best-k search use the same per-sample
 * cost, so the chosen k is the one with the fewest bits. The self-test result is computed once and
 * cached for the process.
 */
#include "alac/rice_helpers.hpp"

#include <array>
#include <memory>

#include "alac/own_bits.hpp"
#include "alac/own_encoder.hpp"

namespace qoown::alac352 {

namespace {

constexpr uint32_t kCaseSamples = 352;
constexpr uint32_t kCaseBufferBytes = 65536;

}  // namespace

uint32_t experimental_zigzag32(int32_t x) {
  // Relies on arithmetic right shift: -3 gives 0xFFFFFFFA ^ 0xFFFFFFFF = 5, and 0, -1, 1, -2 map
  // to 0, 1, 2, 3.
  return (static_cast<uint32_t>(x) << 1) ^ static_cast<uint32_t>(x >> 31);
}

int32_t experimental_unzigzag32(uint32_t u) {
  // Inverse of the map above: 5 gives 2 ^ 0xFFFFFFFF, which is -3.
  return static_cast<int32_t>((u >> 1) ^ (0U - (u & 1U)));
}

void experimental_order1_residuals(const int16_t* samples, uint32_t count, int32_t* out) {
  if (samples == nullptr || out == nullptr || count == 0) return;
  // The first residual is the sample itself. The differences that follow fit easily in int32,
  // since two int16 values differ by at most 65535.
  out[0] = samples[0];
  for (uint32_t i = 1; i < count; ++i) out[i] = static_cast<int32_t>(samples[i]) - samples[i - 1];
}

uint32_t experimental_rice_estimate_bits(const int32_t* residuals, uint32_t count, uint32_t k) {
  if (residuals == nullptr || k > 30) return 0xFFFFFFFFU;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Each sample costs the quotient in unary, one stop bit and k low bits; residual 5 with k = 1
    // gives zigzag 10, quotient 5, cost 7.
    sum += k + 1U + (experimental_zigzag32(residuals[i]) >> k);
    // Saturates at the 0xFFFFFFFF sentinel, which also signals null input or k above 30.
    if (sum > 0xFFFFFFFEULL) return 0xFFFFFFFFU;
  }
  return static_cast<uint32_t>(sum);
}

uint32_t experimental_best_rice_k(const int32_t* residuals, uint32_t count, uint32_t max_k) {
  if (residuals == nullptr || count == 0) return 0;
  const uint32_t top = max_k < 30 ? max_k : 30;
  uint32_t best_k = 0;
  uint32_t best_bits = 0xFFFFFFFFU;
  for (uint32_t k = 0; k <= top; ++k) {
    const uint32_t bits = experimental_rice_estimate_bits(residuals, count, k);
    if (bits == 0xFFFFFFFFU) continue;
    // The strict comparison keeps the smaller k on ties; if every estimate saturates, the result
    // stays 0.
    if (bits < best_bits) {
      best_bits = bits;
      best_k = k;
    }
  }
  return best_k;
}

bool residual_roundtrip_case(const int16_t* samples, uint32_t k, uint32_t* bits_total) {
  if (samples == nullptr || k > 30) return false;
  std::array<int32_t, kCaseSamples> residuals{};
  // The caller must supply at least 352 samples.
  experimental_order1_residuals(samples, kCaseSamples, residuals.data());
  // 64 KiB is too much for the stack of the threads that run this.
  auto buffer = std::make_unique<uint8_t[]>(kCaseBufferBytes);  // value-initialised: zeroed
  BitWriter w{buffer.get(), kCaseBufferBytes, 0, true};
  for (int32_t r : residuals) {
    const uint32_t u = experimental_zigzag32(r);
    const uint32_t q = u >> k;
    for (uint32_t i = 0; i < q; ++i) {
      // Any write that overflows the 64 KiB buffer makes the whole case fail.
      if (!w.write_bits(0, 1)) return false;
    }
    if (!w.write_bits(1, 1)) return false;
    if (k > 0 && !w.write_bits(u & ((1U << k) - 1U), k)) return false;
  }
  // Adds to the running total rather than replacing it.
  if (bits_total != nullptr) *bits_total += static_cast<uint32_t>(w.bit_position);
  // Decode within the written length only.
  BitReader r{buffer.get(), (w.bit_position + 7U) / 8U, 0, true};
  const uint64_t written = w.bit_position;
  for (uint32_t i = 0; i < kCaseSamples; ++i) {
    uint32_t q = 0;
    uint32_t bit = 0;
    for (;;) {
      // Every read is checked against the written bit count, so a missing stop bit ends the case
      // instead of reading past the data.
      if (r.bit_position >= written || !r.read_bits(1, &bit)) return false;
      if (bit == 1) break;
      ++q;
    }
    uint32_t low = 0;
    if (k > 0) {
      if (r.bit_position + k > written || !r.read_bits(k, &low)) return false;
    }
    const uint32_t u = (q << k) | low;
    if (experimental_unzigzag32(u) != residuals[i]) return false;
  }
  return true;
}

RiceSelftestResult Encoder::run_rice_residual_selftest() {
  // Four 352-sample signals: silence, a ramp from -176 to 175, a ±327 alternation and a parabola
  // between -512 and 512.
  std::array<std::array<int16_t, kCaseSamples>, 4> signals{};
  for (uint32_t i = 0; i < kCaseSamples; ++i) {
    signals[0][i] = 0;
    signals[1][i] = static_cast<int16_t>(static_cast<int32_t>(i) - 176);
    signals[2][i] = static_cast<int16_t>(i % 2 == 0 ? -327 : 327);
    const int32_t m = static_cast<int32_t>(i % 64) - 32;
    signals[3][i] = static_cast<int16_t>(m * m - 512);
  }
  RiceSelftestResult res;
  for (uint32_t s = 0; s < signals.size(); ++s) {
    for (uint32_t k = 0; k <= 8; ++k) {
      // Cases are numbered 1 to 36; signal 2 with k = 3 is case 22.
      const uint32_t number = 9U * s + k + 1U;
      if (!residual_roundtrip_case(signals[s].data(), k, &res.bits)) {
        res.ok = false;
        // On failure, tests counts the cases reached, including the failing one.
        res.tests = number;
        res.failed_case = number;
        res.message = "Rice residual selftest failed";
        return res;
      }
    }
  }
  res.ok = true;
  res.tests = 36;
  res.failed_case = 0;
  res.message = "Rice residual selftest ok";
  return res;
}

bool rice_selftest_verdict_cached() {
  // The static is initialised once, on first call, and later calls reuse that verdict.
  static const bool verdict = Encoder::run_rice_residual_selftest().ok;
  return verdict;
}

}  // namespace qoown::alac352
