#pragma once
// Adaptive Golomb-Rice coding of prediction residuals (the ALAC entropy
// coder). Each value is coded with a Rice parameter derived from a running
// mean of recent magnitudes; while the mean is small, runs of zero values are
// coded as one count. Codes whose prefix would reach nine one-bits are
// escaped: nine one-bits followed by the raw value.
#include <cstdint>

#include "alac/codec/bit_buffer.hpp"

namespace qov::alac {

struct AGParamRec {
  uint32_t mb = 0;      // initial mean (history)
  uint32_t mb0 = 0;
  uint32_t pb = 0;      // history multiplier
  uint32_t kb = 0;      // Rice limit
  uint32_t wb = 0;      // (1 << kb) - 1
  uint32_t qb = 0;      // (1 << 9) - pb
  uint32_t fw = 0;      // frame width
  uint32_t sw = 0;      // sector width
  uint32_t maxrun = 0;
};

void set_ag_params(AGParamRec* params, uint32_t m, uint32_t p, uint32_t k, uint32_t f, uint32_t s,
                   uint32_t maxrun);

// Appends the code of numSamples values of pc to bitstream. bitSize is the
// width of an escaped value (17 for 16-bit channel pairs); a value whose code
// number does not fit in bitSize bits is refused. outNumBits receives the bits
// written. Returns kAlacNoErr, kAlacParamError or kAlacBitstreamError (the
// buffer ran out; its overrun flag is set).
int32_t dyn_comp(const AGParamRec* params, const int32_t* pc, BitBuffer* bitstream, int32_t numSamples,
                 int32_t bitSize, uint32_t* outNumBits);
// The bits dyn_comp would write for the same values, without writing them:
// what an encoder's trial codings need. Same refusals, except that there is
// no buffer to run out of.
int32_t dyn_comp_bits(const AGParamRec* params, const int32_t* pc, int32_t numSamples, int32_t bitSize,
                      uint32_t* outNumBits);
// Decodes numSamples values into pc. Refuses (kAlacBitstreamError) a code
// that runs past the buffer or a zero run that would carry past numSamples.
int32_t dyn_decomp(const AGParamRec* params, BitBuffer* bitstream, int32_t* pc, int32_t numSamples,
                   int32_t maxSize, uint32_t* outNumBits);

// True when coding these values would put a +32768 directly after a zero
// run. Its code number is 65535, and decoders part ways on it: the format
// clamps the adaptive mean only above 65535, libavcodec already at 65535 plus
// the run's offset, so the values after it decode differently. Encoders use
// this to keep every unit readable alike by both.
bool dyn_comp_has_ambiguous_clamp(const AGParamRec* params, const int32_t* pc, int32_t numSamples);

}  // namespace qov::alac
