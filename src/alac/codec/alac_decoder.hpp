#pragma once
// The codec layer's ALAC decoder object. Decoding is done by libavcodec's
// ALAC decoder, configured with the stream's magic cookie, so every check
// that holds a packet against its PCM through this object is made by an
// implementation independent of this system's encoders.
#include <cstdint>

#include "alac/codec/bit_buffer.hpp"
#include "alac/codec/codec_types.hpp"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace qov::alac {

class ALACDecoder {
 public:
  ALACDecoder();
  ~ALACDecoder();
  ALACDecoder(const ALACDecoder&) = delete;
  ALACDecoder& operator=(const ALACDecoder&) = delete;

  // Takes the cookie as a plain 24-byte ALACSpecificConfig or wrapped in a
  // 'frma' and/or 'alac' atom header. Accepts 16-bit streams of 1 or 2
  // channels and up to 4096 frames. 0 on success.
  int32_t Init(const void* inMagicCookie, uint32_t inMagicCookieSize);
  // Decodes the access unit that fills the bit buffer from its (byte-aligned)
  // position to its end into sampleBuffer: interleaved 16-bit samples in host
  // order, room for numSamples frames of numChannels channels. On success the
  // buffer's position is at its end and *outNumSamples holds the frames.
  int32_t Decode(BitBuffer* bits, uint8_t* sampleBuffer, uint32_t numSamples, uint32_t numChannels,
                 uint32_t* outNumSamples);

  const ALACSpecificConfig& config() const { return mConfig; }

 private:
  void release();

  ALACSpecificConfig mConfig;
  AVCodecContext* mContext = nullptr;
  AVPacket* mPacket = nullptr;
  AVFrame* mFrame = nullptr;
};

}  // namespace qov::alac
