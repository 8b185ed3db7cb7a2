#pragma once
// Stereo matrixing of 16-bit channel pairs: left/right to the weighted sum U
// and the difference V, and back.
#include <cstdint>

namespace qov::alac {

// Reads numSamples frames from in (left at in[0], right at in[1], stride
// values per frame). mixres 0 passes left and right through; otherwise
// U = (mixres*L + (2^mixbits - mixres)*R) >> mixbits and V = L - R.
void mix16(const int16_t* in, uint32_t stride, int32_t* u, int32_t* v, int32_t numSamples,
           int32_t mixbits, int32_t mixres);
// The exact inverse: L = U + V - ((mixres*V) >> mixbits), R = L - V, each
// stored as a 16-bit value (stride values per output frame).
void unmix16(const int32_t* u, const int32_t* v, int16_t* out, uint32_t stride, int32_t numSamples,
             int32_t mixbits, int32_t mixres);

}  // namespace qov::alac
