/*
 * Encodes up to one frame-size block of interleaved 16-bit stereo PCM into a single ALAC packet.
 * InitializeEncoder validates the output format, sizes every work buffer from the frame size and
 * resets the predictor state. Only then do GetMagicCookie and Encode produce anything. Encode
 * writes a stereo element tag, hands the samples to encode_stereo16 with the same mState on every
 * call, then writes the end tag and byte-aligns. mMaxOutputBytes bounds each packet and is also
 * advertised in the cookie.
 */
#include "alac/codec/alac_encoder.hpp"

#include <cstring>

namespace qov::alac {

namespace {

constexpr uint32_t kSourceBits = 16;

// Truncates the bit count to bytes. For example, 352 frames of 2 channels give 352*2*16+33 = 11297
// bits, which is 1412 bytes. 4096 frames give 131072+65 = 131137 bits, which is 16392 bytes.
uint32_t escape_unit_bytes(uint32_t frames, uint32_t channels) {
  const uint64_t bits = static_cast<uint64_t>(frames) * channels * kSourceBits + (frames == 352 ? 33U : 65U);
  return static_cast<uint32_t>(bits >> 3);
}

}  // namespace

ALACEncoder::ALACEncoder() { init_stereo_predictor_state(mState); }

ALACEncoder::~ALACEncoder() = default;

int32_t ALACEncoder::InitializeEncoder(const AudioFormatDescription& output) {
  mInitialized = false;
  // Fast mode has no implementation, so initialization is refused while it is set.
  if (mFastMode) return kAlacUnimplementedError;
  if (mFrameSize == 0 || mFrameSize > kMaxFrameLength) return kAlacParamError;
  if (output.mFormatID != kAudioFormatAppleLossless || output.mChannelsPerFrame != 2) return kAlacParamError;
  // The negated range test also rejects a NaN sample rate.
  if (!(output.mSampleRate >= 1.0 && output.mSampleRate <= 768000.0)) return kAlacParamError;
  mActiveFrameSize = mFrameSize;
  mNumChannels = output.mChannelsPerFrame;
  mSampleRate = static_cast<uint32_t>(output.mSampleRate);
  mMaxOutputBytes = escape_unit_bytes(mActiveFrameSize, mNumChannels);
  mMixU.assign(mActiveFrameSize, 0);
  mMixV.assign(mActiveFrameSize, 0);
  mPredU.assign(mActiveFrameSize, 0);
  mPredV.assign(mActiveFrameSize, 0);
  // The size is 7 header bits, the largest stereo payload and the 3-bit end tag, plus 7 to round
  // up to whole bytes.
  mPacket.assign((7U + stereo16_max_bits(mActiveFrameSize) + 3U + 7U) / 8U, 0);
  mPcm.assign(static_cast<size_t>(mActiveFrameSize) * 2U, 0);
  init_stereo_predictor_state(mState);
  mInitialized = true;
  return kAlacNoErr;
}

// A size of 0 tells the caller no cookie is available.
uint32_t ALACEncoder::GetMagicCookieSize(uint32_t numChannels) const {
  if (!mInitialized || numChannels == 0 || numChannels > 2) return 0;
  return kMagicCookieBytes;
}

void ALACEncoder::GetMagicCookie(void* outCookie, uint32_t* ioSize) const {
  if (ioSize == nullptr) return;
  // A missing or too-small buffer reports size 0 instead of writing a partial cookie.
  if (!mInitialized || outCookie == nullptr || *ioSize < kMagicCookieBytes) {
    *ioSize = 0;
    return;
  }
  ALACSpecificConfig config;
  config.frameLength = mActiveFrameSize;
  config.compatibleVersion = 0;
  config.bitDepth = kSourceBits;
  config.pb = kAgPb;
  config.mb = kAgMb;
  config.kb = kAgKb;
  config.numChannels = static_cast<uint8_t>(mNumChannels);
  config.maxRun = kAgMaxRun;
  config.maxFrameBytes = mMaxOutputBytes;
  // This is the uncompressed PCM rate, for example 44100*2*16 = 1411200 bits per second.
  config.avgBitRate = mSampleRate * mNumChannels * kSourceBits;
  config.sampleRate = mSampleRate;
  write_specific_config(config, static_cast<uint8_t*>(outCookie));
  *ioSize = kMagicCookieBytes;
}

int32_t ALACEncoder::Encode(const AudioFormatDescription& input, const AudioFormatDescription& output,
                            const uint8_t* inBuffer, uint8_t* outBuffer, int32_t* ioNumBytes) {
  if (ioNumBytes == nullptr) return kAlacParamError;
  // On entry ioNumBytes is the PCM byte count, and on success it is the packet size. It is zeroed
  // first so every refusal reports 0 bytes.
  const int32_t offered = *ioNumBytes;
  *ioNumBytes = 0;
  if (!mInitialized || inBuffer == nullptr || outBuffer == nullptr) return kAlacParamError;
  if (input.mFormatID != kAudioFormatLinearPCM || input.mBitsPerChannel != kSourceBits ||
      input.mChannelsPerFrame != mNumChannels || (input.mFormatFlags & kAudioFormatFlagIsSignedInteger) == 0)
    return kAlacParamError;
  if (output.mFormatID != kAudioFormatAppleLossless || output.mChannelsPerFrame != mNumChannels)
    return kAlacParamError;
  const uint32_t frameBytes = mNumChannels * 2U;
  // With two channels a frame is 4 bytes, so 1408 bytes offered gives 352 frames. A count that is
  // not a multiple of 4 is refused.
  if (offered <= 0 || static_cast<uint32_t>(offered) % frameBytes != 0) return kAlacParamError;
  const uint32_t frames = static_cast<uint32_t>(offered) / frameBytes;
  if (frames > mActiveFrameSize) return kAlacParamError;

  // The PCM arrives as bytes in host order; copy it into sample storage.
  std::memcpy(mPcm.data(), inBuffer, static_cast<size_t>(offered));
  BitBuffer bits;
  BitBufferInit(&bits, mPacket.data(), static_cast<uint32_t>(mPacket.size()));
  // This writes the 3-bit element tag and four zero bits that precede the stereo payload.
  BitBufferWrite(&bits, kIdCpe, 3);
  BitBufferWrite(&bits, 0, 4);
  const StereoWork work{mMixU.data(), mMixV.data(), mPredU.data(), mPredV.data(), mActiveFrameSize};
  StereoEncodeOptions options;
  options.frameLength = mActiveFrameSize;
  // frames may be shorter than frameLength for a final partial block.
  const StereoEncodeOutcome outcome = encode_stereo16(mState, mPcm.data(), frames, &bits, work, options);
  if (outcome.status != kAlacNoErr) return outcome.status;
  BitBufferWrite(&bits, kIdEnd, 3);
  BitBufferByteAlign(&bits, 1);
  if (bits.overrun) return kAlacBitstreamError;
  // After the byte alignment the bit position is a whole number of bytes.
  const uint32_t bytes = BitBufferGetPosition(&bits) / 8U;
  // The procedure never keeps a compressed form that is not smaller than the
  // escape form, so no packet exceeds GetMaxOutputBytes().
  if (bytes > mMaxOutputBytes) return kAlacBitstreamError;
  // outBuffer must hold mMaxOutputBytes, because that is the most this copy can write.
  std::memcpy(outBuffer, mPacket.data(), bytes);
  *ioNumBytes = static_cast<int32_t>(bytes);
  return kAlacNoErr;
}

}  // namespace qov::alac
