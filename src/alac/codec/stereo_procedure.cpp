/*
 * Encodes one 16-bit stereo block as an ALAC channel-pair element body, in either compressed or
 * verbatim form. encode_stereo16 first mixes a trial prefix at each mix resolution and keeps the
 * one whose two predicted channels cost the fewest adaptive-Golomb bits. It then adapts the
 * order-4 and order-8 coefficient rows on a shorter prefix and costs each order. The compressed
 * body is written only when its estimate beats the escape size. The function rewinds to the saved
 * bit position and writes the escape form when the written body is not smaller or holds a code
 * that decoders read two ways. The mix resolution and the coefficient rows passed to pc_block live
 * in StereoPredictorState, so each call depends on the blocks before it.
 */
#include "alac/codec/stereo_procedure.hpp"

#include "alac/codec/adaptive_golomb.hpp"
#include "alac/codec/dynamic_predictor.hpp"
#include "alac/codec/matrix.hpp"

namespace qov::alac {

namespace {

constexpr uint32_t kChanBits = 17;  // 16-bit samples after stereo matrixing
// Prediction mode, written in the high nibble of each channel's mode/shift byte.
constexpr uint32_t kMode = 0;
// Starting minimum, so the first trial whose cost is below 2^31 always replaces it.
constexpr uint32_t kStartCost = 1U << 31;
// The matrix search predicts with the order-8 coefficient row, index kTrialOrder - 1.
constexpr int32_t kTrialOrder = 8;

// Both length parameters of the adaptive-Golomb setup get the same count n; every costing or
// coding pass calls this first.
void set_params_for(AGParamRec* ag, uint32_t n) { set_ag_params(ag, kAgMb, kAgPb, kAgKb, n, n, kAgMaxRun); }

// Header of the verbatim form: 12 reserved bits, then a 4-bit field with the partial flag in bit 3
// and the escape flag in bit 0 (partial gives 9, full gives 1). Next comes the 32-bit frame count
// when partial, then 2 * frames interleaved samples as raw 16-bit patterns.
void write_escape_body(BitBuffer* bits, const int16_t* pcm, uint32_t frames, bool partial) {
  BitBufferWrite(bits, 0, 12);
  BitBufferWrite(bits, (partial ? 8U : 0U) | 1U, 4);
  if (partial) BitBufferWrite(bits, frames, 32);
  for (uint32_t i = 0; i < 2U * frames; ++i)
    BitBufferWrite(bits, static_cast<uint16_t>(pcm[i]), 16);
}

}  // namespace

// Every one of the kMaxCoefs rows of both tables is initialised with kMaxCoefs entries, including
// rows for orders never searched.
void init_stereo_predictor_state(StereoPredictorState& state) {
  state.lastMixRes = 0;
  for (uint32_t r = 0; r < kMaxCoefs; ++r) {
    init_coefs(state.coefsU[r], kDenShift, static_cast<int32_t>(kMaxCoefs));
    init_coefs(state.coefsV[r], kDenShift, static_cast<int32_t>(kMaxCoefs));
  }
}

StereoEncodeOutcome encode_stereo16(StereoPredictorState& st, const int16_t* pcm, uint32_t frames, BitBuffer* bits,
                                    const StereoWork& work, const StereoEncodeOptions& options) {
  StereoEncodeOutcome out;
  // Bad input is refused before anything is written or the state is touched.
  if (pcm == nullptr || bits == nullptr || frames == 0 || frames > work.capacityFrames ||
      work.mixU == nullptr || work.mixV == nullptr || work.predU == nullptr || work.predV == nullptr) {
    out.status = kAlacParamError;
    out.failed = StereoStage::BadInput;
    return out;
  }
  // Copy of the buffer position, so the escape path can rewind over a compressed body already
  // written.
  const BitBuffer start = *bits;
  const auto n = static_cast<int32_t>(frames);
  // Trial lengths: t (one eighth) for costing, c (one thirty-second) for adaptation. For 352
  // frames, t = 44 and c = 11; for 7 frames both are 0 unless the options raise them to 1.
  int32_t t = n / 8;
  int32_t c = n / 32;
  if (options.trialsAtLeastOneFrame) {
    if (t < 1) t = 1;
    if (c < 1) c = 1;
  }
  // A block of any length other than the stream's frame length carries an explicit 32-bit frame
  // count.
  const bool partial = frames != options.frameLength;
  AGParamRec ag;
  uint32_t bits1 = 0, bits2 = 0;
  // Returns a copy of out that keeps the fields filled so far, with the failing stage and status
  // set.
  auto fail = [&](StereoStage stage, int32_t status) {
    out.status = status;
    out.failed = stage;
    return out;
  };

  // Matrix search on the first eighth of the block.
  uint32_t minBits = kStartCost;
  // The previous block's resolution is kept only if no trial cost falls below kStartCost.
  int32_t bestRes = st.lastMixRes;
  // Resolutions 0 through kMaxMixRes inclusive. Each trial overwrites mixU/mixV and predU/predV,
  // so after the loop they hold the last resolution's trial.
  for (int32_t r = 0; r <= static_cast<int32_t>(kMaxMixRes); ++r) {
    mix16(pcm, 2, work.mixU, work.mixV, t, kMixBits, r);
    pc_block(work.mixU, work.predU, t, st.coefsU[kTrialOrder - 1], kTrialOrder, kChanBits, kDenShift);
    pc_block(work.mixV, work.predV, t, st.coefsV[kTrialOrder - 1], kTrialOrder, kChanBits, kDenShift);
    set_params_for(&ag, static_cast<uint32_t>(t));
    int32_t s = dyn_comp_bits(&ag, work.predU, t, kChanBits, &bits1);
    if (s != kAlacNoErr) return fail(StereoStage::MixResU, s);
    out.bitsU = bits1;
    s = dyn_comp_bits(&ag, work.predV, t, kChanBits, &bits2);
    if (s != kAlacNoErr) return fail(StereoStage::MixResV, s);
    out.bitsV = bits2;
    // Strict comparison: on a tie the lower resolution stays.
    if (bits1 + bits2 < minBits) {
      minBits = bits1 + bits2;
      bestRes = r;
    }
  }
  // Stored for the next block, which starts its search fallback from it.
  st.lastMixRes = static_cast<int16_t>(bestRes);
  out.mixRes = bestRes;
  // The whole block is remixed with the chosen resolution; only the order search's first c
  // residuals are refreshed from this mix.
  mix16(pcm, 2, work.mixU, work.mixV, n, kMixBits, bestRes);

  // Predictor order search. The costed residuals are the latest predictor
  // output: the first c from the adaptation passes, the rest from the last
  // matrix trial.
  uint32_t minU = kStartCost, minV = kStartCost;
  int32_t numU = 4, numV = 4;
  for (int32_t order = 4; order <= 8; order += 4) {
    // Eight passes over the same c samples, each adapting the row of this order. With c = 0, no
    // adaptation happens.
    for (int pass = 0; pass < 8; ++pass) {
      pc_block(work.mixU, work.predU, c, st.coefsU[order - 1], order, kChanBits, kDenShift);
      pc_block(work.mixV, work.predV, c, st.coefsV[order - 1], order, kChanBits, kDenShift);
    }
    set_params_for(&ag, static_cast<uint32_t>(t));
    int32_t s = dyn_comp_bits(&ag, work.predU, t, kChanBits, &bits1);
    if (s != kAlacNoErr) return fail(StereoStage::OrderU, s);
    out.bitsU = bits1;
    // Trial bits are scaled by 8 from the eighth to the whole block, plus 16 bits per coefficient.
    // Example: 300 bits at order 4 give 2400 + 64 = 2464. Order 8 wins only when it is strictly
    // cheaper.
    const uint32_t costU = bits1 * 8U + 16U * static_cast<uint32_t>(order);
    if (costU < minU) {
      minU = costU;
      numU = order;
    }
    set_params_for(&ag, static_cast<uint32_t>(t));
    s = dyn_comp_bits(&ag, work.predV, t, kChanBits, &bits2);
    if (s != kAlacNoErr) return fail(StereoStage::OrderV, s);
    out.bitsV = bits2;
    const uint32_t costV = bits2 * 8U + 16U * static_cast<uint32_t>(order);
    if (costV < minV) {
      minV = costV;
      numV = order;
    }
  }
  out.numU = numU;
  out.numV = numV;

  // Verbatim size: 32 bits per stereo frame, 16 header bits and 32 for a partial count. For 352
  // full frames that is 11264 + 16 = 11280.
  const uint32_t escapeBits = 32U * frames + (partial ? 32U : 0U) + 16U;
  // The 64 bits are the fixed compressed header: 16 flag bits, the mix bits and resolution bytes,
  // and two bytes per channel for mode/shift and pb/order.
  const uint32_t estimate = minU + minV + 64U + (partial ? 32U : 0U);
  out.escapeBits = escapeBits;
  out.minBits = estimate;
  bool escape = true;
  if (estimate < escapeBits) {
    out.compressedTried = true;
    BitBufferWrite(bits, 0, 12);
    BitBufferWrite(bits, partial ? 8U : 0U, 4);
    if (partial) BitBufferWrite(bits, frames, 32);
    BitBufferWrite(bits, kMixBits, 8);
    BitBufferWrite(bits, static_cast<uint32_t>(bestRes), 8);
    const uint32_t modeShift = (kMode << 4) | kDenShift;
    BitBufferWrite(bits, modeShift, 8);
    // The pb factor goes in the top three bits and the predictor order in the low five.
    BitBufferWrite(bits, (kPbFactor << 5) | static_cast<uint32_t>(numU), 8);
    // Coefficients of the chosen row, written as 16-bit two's-complement patterns.
    for (int32_t i = 0; i < numU; ++i) BitBufferWrite(bits, static_cast<uint16_t>(st.coefsU[numU - 1][i]), 16);
    BitBufferWrite(bits, modeShift, 8);
    BitBufferWrite(bits, (kPbFactor << 5) | static_cast<uint32_t>(numV), 8);
    for (int32_t i = 0; i < numV; ++i) BitBufferWrite(bits, static_cast<uint16_t>(st.coefsV[numV - 1][i]), 16);

    // The final prediction runs over the full block with the chosen row, so that row adapts once
    // more before the next block.
    pc_block(work.mixU, work.predU, n, st.coefsU[numU - 1], numU, kChanBits, kDenShift);
    set_params_for(&ag, frames);
    int32_t s = dyn_comp(&ag, work.predU, bits, n, kChanBits, &bits1);
    if (s != kAlacNoErr) return fail(StereoStage::FinalU, s);
    out.bitsU = bits1;
    pc_block(work.mixV, work.predV, n, st.coefsV[numV - 1], numV, kChanBits, kDenShift);
    set_params_for(&ag, frames);
    s = dyn_comp(&ag, work.predV, bits, n, kChanBits, &bits2);
    if (s != kAlacNoErr) return fail(StereoStage::FinalV, s);
    out.bitsV = bits2;
    // Measured from the saved start; a compressed body exactly as large as the escape form is also
    // replaced.
    escape = BitBufferGetPosition(bits) - BitBufferGetPosition(&start) >= escapeBits;
    // A code that decoders read two ways is never sent; the verbatim form
    // is read alike by all of them.
    if (!escape && (dyn_comp_has_ambiguous_clamp(&ag, work.predU, n) ||
                    dyn_comp_has_ambiguous_clamp(&ag, work.predV, n))) {
      escape = true;
      out.ambiguousCodeAvoided = true;
    }
  }
  // Restoring the copy resets the write position, so the verbatim body overwrites the compressed
  // bits.
  if (escape) {
    *bits = start;
    write_escape_body(bits, pcm, frames, partial);
    // Only the verbatim write checks overrun; the caller must supply stereo16_max_bits(frames)
    // free bits.
    if (bits->overrun) return fail(StereoStage::Escape, kAlacBitstreamError);
  }
  out.escape = escape;
  return out;
}

}  // namespace qov::alac
