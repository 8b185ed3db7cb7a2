#pragma once
// The adaptive linear predictor of ALAC (mode 0): each sample is predicted
// from the previous numactive samples relative to the oldest of them, and the
// coefficients follow the sign of each residual, so encoder and decoder adapt
// the same table in lock step. coefs[0] weighs the most recent sample.
#include <cstdint>

namespace qov::alac {

// Fills numPairs coefficients with the start values for a denominator shift:
// (38, -29, -2) * 2^denshift / 16, then zeros. denshift 9 gives 1216, -928, -64.
void init_coefs(int16_t* coefs, uint32_t denshift, int32_t numPairs);

// Residuals pc[0..num) of the chanbits-bit samples in[0..num) for predictor
// order numactive (0: none, 31: first difference, 1..16: adaptive), adapting
// coefs in place. Returns false (nothing written) for an order, chanbits or
// denshift outside the format's range.
bool pc_block(const int32_t* in, int32_t* pc, int32_t num, int16_t* coefs, int32_t numactive,
              uint32_t chanbits, uint32_t denshift);
// The inverse: samples out[0..num) from residuals pc[0..num), adapting coefs
// exactly as pc_block did.
bool unpc_block(const int32_t* pc, int32_t* out, int32_t num, int16_t* coefs, int32_t numactive,
                uint32_t chanbits, uint32_t denshift);

}  // namespace qov::alac
