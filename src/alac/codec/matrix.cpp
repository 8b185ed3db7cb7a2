/*
 * Converts between interleaved 16-bit stereo frames and the two 32-bit channel arrays the
 * predictor works on. On the way in it mixes left/right into U and V, and on the way out it undoes
 * that.
 */
#include "alac/codec/matrix.hpp"

namespace qov::alac {

void mix16(const int16_t* in, uint32_t stride, int32_t* u, int32_t* v, int32_t numSamples,
           int32_t mixbits, int32_t mixres) {
  if (numSamples <= 0) return;
  if (mixres != 0) {
    // This is the weight of the right channel: mixbits 2 with mixres 1 gives m2 3, so U = (L + 3R)
    // >> 2.
    const int32_t m2 = (1 << mixbits) - mixres;
    for (int32_t j = 0; j < numSamples; ++j, in += stride) {
      const int32_t l = in[0];
      const int32_t r = in[1];
      // The right shift floors: L 1 and R 0 give U (1 + 0) >> 2 = 0 and V 1.
      u[j] = (mixres * l + m2 * r) >> mixbits;
      v[j] = l - r;
    }
  } else {
    for (int32_t j = 0; j < numSamples; ++j, in += stride) {
      u[j] = in[0];
      v[j] = in[1];
    }
  }
}

void unmix16(const int32_t* u, const int32_t* v, int16_t* out, uint32_t stride, int32_t numSamples,
             int32_t mixbits, int32_t mixres) {
  if (numSamples <= 0) return;
  if (mixres != 0) {
    for (int32_t j = 0; j < numSamples; ++j, out += stride) {
      // 64-bit intermediates: a damaged unit may carry any 32-bit values here.
      const int64_t l = static_cast<int64_t>(u[j]) + v[j] - ((static_cast<int64_t>(mixres) * v[j]) >> mixbits);
      // Traced from the mix example, U 0 and V 1 give L = 0 + 1 - (1 >> 2) = 1 and R = 0; each
      // output keeps only the low 16 bits.
      out[0] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(l)));
      out[1] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(l - v[j])));
    }
  } else {
    for (int32_t j = 0; j < numSamples; ++j, out += stride) {
      // With no matrix, U and V are left and right, cut to their low 16 bits.
      out[0] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(u[j])));
      out[1] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v[j])));
    }
  }
}

}  // namespace qov::alac
