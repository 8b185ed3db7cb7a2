#pragma once
// The codec layer's ALAC encoder object: 16-bit stereo PCM in, one ALAC
// access unit (a channel-pair element and ID_END) out per call, with the
// magic cookie that describes the stream. Packets come from the shared
// non-fast stereo procedure (stereo_procedure.hpp) and carry its predictor
// history from call to call, so one object serves one stream in order.
#include <cstdint>
#include <vector>

#include "alac/codec/stereo_procedure.hpp"

namespace qov::alac {

inline constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636DU;  // 'lpcm'
inline constexpr uint32_t kAudioFormatAppleLossless = 0x616C6163U;  // 'alac'
inline constexpr uint32_t kAudioFormatFlagIsSignedInteger = 1U << 2;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 1U << 3;

struct AudioFormatDescription {
  double mSampleRate = 0;
  uint32_t mFormatID = 0;
  uint32_t mFormatFlags = 0;
  uint32_t mBytesPerPacket = 0;
  uint32_t mFramesPerPacket = 0;
  uint32_t mBytesPerFrame = 0;
  uint32_t mChannelsPerFrame = 0;
  uint32_t mBitsPerChannel = 0;
  uint32_t mReserved = 0;
};

class ALACEncoder {
 public:
  ALACEncoder();
  virtual ~ALACEncoder();
  ALACEncoder(const ALACEncoder&) = delete;
  ALACEncoder& operator=(const ALACEncoder&) = delete;

  // Only the non-fast procedure is offered; InitializeEncoder refuses an
  // encoder left in fast mode.
  void SetFastMode(bool fast) { mFastMode = fast; }
  bool GetFastMode() const { return mFastMode; }
  // Frames per packet, 1..4096; takes effect at InitializeEncoder.
  void SetFrameSize(uint32_t frameSize) { mFrameSize = frameSize; }
  uint32_t GetFrameSize() const { return mFrameSize; }

  // Accepts an "alac" description of 2 channels (16-bit source) at a sample
  // rate of 1..768000 Hz. 0 on success, kAlacParamError otherwise.
  int32_t InitializeEncoder(const AudioFormatDescription& output);
  // 24 (the ALACSpecificConfig) for one or two channels, 0 otherwise or
  // before a successful InitializeEncoder.
  uint32_t GetMagicCookieSize(uint32_t numChannels) const;
  // Writes the cookie when *ioSize holds at least its size and reports the
  // bytes written in *ioSize (0 when nothing was written).
  void GetMagicCookie(void* outCookie, uint32_t* ioSize) const;
  // The largest access unit this encoder writes: the escape form of a full
  // packet (1412 bytes for 352 stereo 16-bit frames). outBuffer must hold
  // this many bytes.
  uint32_t GetMaxOutputBytes() const { return mMaxOutputBytes; }

  // Encodes *ioNumBytes bytes of interleaved 16-bit stereo PCM (whole frames,
  // 1..frame size) into outBuffer; on success *ioNumBytes is the packet size.
  int32_t Encode(const AudioFormatDescription& input, const AudioFormatDescription& output,
                 const uint8_t* inBuffer, uint8_t* outBuffer, int32_t* ioNumBytes);

 private:
  bool mFastMode = false;
  bool mInitialized = false;
  uint32_t mFrameSize = kDefaultFrameLength;
  uint32_t mActiveFrameSize = 0;
  uint32_t mSampleRate = 0;
  uint32_t mNumChannels = 0;
  uint32_t mMaxOutputBytes = 0;
  StereoPredictorState mState;
  std::vector<int32_t> mMixU, mMixV, mPredU, mPredV;
  std::vector<uint8_t> mPacket;  // the packet is built here, then copied out
  std::vector<int16_t> mPcm;     // the input as aligned samples
};

}  // namespace qov::alac
