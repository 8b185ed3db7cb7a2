#pragma once
// The one non-fast stereo encoding procedure for 16-bit channel pairs. The
// codec layer's encoder object runs it for every packet, and every own
// encoder that must produce the same packets builds on this same routine, so
// their output is equal by construction.
//
// Per block: a stereo-matrix search over the first eighth of the block (mix
// resolutions 0..4, order-8 prediction, adaptive-Golomb cost), a predictor
// order search (orders 4 and 8, eight adaptation passes over a thirty-second,
// cost over an eighth), then either the compressed channel pair or, when that
// would not be smaller, the verbatim (escape) form. The predictor coefficients
// of orders 4 and 8 and the last mix resolution carry over from block to
// block, so packets depend on every block seen before, in order.
#include <array>
#include <cstdint>

#include "alac/codec/bit_buffer.hpp"
#include "alac/codec/codec_types.hpp"

namespace qov::alac {

// The history of one channel pair that the procedure carries between blocks.
struct StereoPredictorState {
  int16_t lastMixRes = 0;
  int16_t coefsU[kMaxCoefs][kMaxCoefs] = {};  // row r: coefficients of order r + 1
  int16_t coefsV[kMaxCoefs][kMaxCoefs] = {};
};

// Start values: every row of both tables from init_coefs (denshift 9), mix
// resolution 0.
void init_stereo_predictor_state(StereoPredictorState& state);

// Working arrays of one call; nothing in them carries between calls.
struct StereoWork {
  int32_t* mixU = nullptr;
  int32_t* mixV = nullptr;
  int32_t* predU = nullptr;
  int32_t* predV = nullptr;
  uint32_t capacityFrames = 0;
};

// Bits the procedure may write for a block before it falls back to escape:
// the bound for the output bit buffer after the element tag.
constexpr uint32_t stereo16_max_bits(uint32_t frames) {
  return 12U + 4U + 32U + 16U + 2U * (16U + 16U * kMaxCoefs) + frames * 2U * 51U;
}

// Storage for blocks of up to N frames (N = 352 for the production stream).
template <uint32_t N>
struct StereoWorkStorage {
  std::array<int32_t, N> mixU{}, mixV{}, predU{}, predV{};
  StereoWork view() {
    return StereoWork{mixU.data(), mixV.data(), predU.data(), predV.data(), N};
  }
};

enum class StereoStage : uint8_t {
  None,
  MixResU,     // a cost trial of the matrix search failed (U)
  MixResV,
  OrderU,      // a cost trial of the order search failed
  OrderV,
  FinalU,      // the final coding of a channel failed
  FinalV,
  Escape,      // the verbatim form did not fit the output
  BadInput,
};

struct StereoEncodeOutcome {
  int32_t status = kAlacNoErr;
  StereoStage failed = StereoStage::None;
  bool escape = false;       // the verbatim form was written
  bool compressedTried = false;
  bool ambiguousCodeAvoided = false;  // escape taken so all decoders agree
  int32_t mixRes = 0;
  int32_t numU = 4;
  int32_t numV = 4;
  uint32_t bitsU = 0;        // bits of the last adaptive-Golomb coding of U
  uint32_t bitsV = 0;
  uint32_t minBits = 0;      // estimated compressed size that made the decision
  uint32_t escapeBits = 0;
};

// How encode_stereo16 sizes its trials and when a block is partial.
struct StereoEncodeOptions {
  // true: trial lengths are at least one frame, so very short blocks still
  // run the searches on their first frame; false: frames/8 and frames/32 as
  // they are (0 for short blocks).
  bool trialsAtLeastOneFrame = false;
  // Blocks of any other length carry the explicit frame count.
  uint32_t frameLength = kDefaultFrameLength;
};

// Appends one channel-pair element body (everything after the 3-bit element
// tag and the 4-bit instance, before ID_END) to `bits`. pcm holds `frames`
// interleaved left/right frames, 1 <= frames <= work.capacityFrames. `bits`
// needs stereo16_max_bits(frames) free bits. The state advances whatever the
// outcome.
StereoEncodeOutcome encode_stereo16(StereoPredictorState& state, const int16_t* pcm, uint32_t frames,
                                    BitBuffer* bits, const StereoWork& work, const StereoEncodeOptions& options);

}  // namespace qov::alac
