#pragma once
// Residual-coding helpers of the own encoder (zigzag mapping, order-1
// residuals, Rice code length and the best Rice parameter) and the Rice
// residual self-test built on them.
#include <cstdint>

namespace qoown::alac352 {

struct RiceSelftestResult {
  bool ok = false;
  uint32_t tests = 0;
  uint32_t bits = 0;
  uint32_t failed_case = 0;
  const char* message = "";
};

uint32_t experimental_zigzag32(int32_t x);
int32_t experimental_unzigzag32(uint32_t u);
void experimental_order1_residuals(const int16_t* samples, uint32_t count, int32_t* out);
// Sum of k + 1 + (zigzag(r) >> k); 0xFFFFFFFF for a null sequence, k above
// 30 or a sum beyond 0xFFFFFFFE; 0 for count 0.
uint32_t experimental_rice_estimate_bits(const int32_t* residuals, uint32_t count, uint32_t k);
// The k in 0..min(max_k, 30) with the smallest estimate (ties: smaller k).
uint32_t experimental_best_rice_k(const int32_t* residuals, uint32_t count, uint32_t max_k);
// One self-test case over 352 samples: Rice-code the order-1 residuals,
// decode them again, compare.
bool residual_roundtrip_case(const int16_t* samples, uint32_t k, uint32_t* bits_total);
// The self-test's verdict is the same for every call; the escape encoder
// reads it from here, computed once per process.
bool rice_selftest_verdict_cached();

}  // namespace qoown::alac352
