/*
 * Wraps libavcodec's ALAC decoder behind an Init/Decode pair. Init finds and checks the cookie's
 * config, rebuilds it as an 'alac' atom for the library and opens a codec context. Decode sends
 * the rest of the bit buffer as one packet, receives one frame and re-interleaves it as 16-bit
 * samples. The context, packet and frame are allocated together in Init and freed together by
 * release, so Decode refuses to run until an Init has succeeded.
 */
#include "alac/codec/alac_decoder.hpp"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace qov::alac {

namespace {

// libavcodec takes the config inside its 'alac' atom: a 12-byte header
// (size 36, type, version/flags 0) in front of the 24 config bytes.
constexpr int kAtomExtradataBytes = 36;

}  // namespace

ALACDecoder::ALACDecoder() = default;

ALACDecoder::~ALACDecoder() { release(); }

// The av_*_free calls set their pointer back to null. This lets release run before every Init and
// again from the destructor without freeing twice.
void ALACDecoder::release() {
  if (mFrame != nullptr) av_frame_free(&mFrame);
  if (mPacket != nullptr) av_packet_free(&mPacket);
  if (mContext != nullptr) avcodec_free_context(&mContext);
}

int32_t ALACDecoder::Init(const void* inMagicCookie, uint32_t inMagicCookieSize) {
  // A repeated Init tears down the previous context first. Clearing mConfig keeps a failed Init
  // from leaving a stale channel count for Decode to match.
  release();
  mConfig = ALACSpecificConfig{};
  const auto* cookie = static_cast<const uint8_t*>(inMagicCookie);
  const int64_t offset = locate_specific_config(cookie, inMagicCookieSize);
  if (offset < 0) return kAlacParamError;
  const ALACSpecificConfig config = read_specific_config(cookie + offset);
  // Only 16-bit streams of one or two channels with compatibleVersion 0 get past this point;
  // anything else is refused before the library is touched.
  if (config.frameLength == 0 || config.frameLength > kMaxFrameLength || config.compatibleVersion != 0 ||
      config.bitDepth != 16 || config.numChannels == 0 || config.numChannels > 2 || config.sampleRate == 0)
    return kAlacParamError;

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
  if (codec == nullptr) return kAlacUnimplementedError;
  mContext = avcodec_alloc_context3(codec);
  mPacket = av_packet_alloc();
  mFrame = av_frame_alloc();
  if (mContext == nullptr || mPacket == nullptr || mFrame == nullptr) {
    release();
    return kAlacMemFullError;
  }
  // Zeroed padding is added because the library may read past the end of extradata.
  auto* extradata = static_cast<uint8_t*>(av_mallocz(kAtomExtradataBytes + AV_INPUT_BUFFER_PADDING_SIZE));
  if (extradata == nullptr) {
    release();
    return kAlacMemFullError;
  }
  // The atom header is a big-endian size of 36 in four bytes, the type 'alac' and four zero
  // version/flag bytes. The 24 config bytes at offset 12 then end exactly at byte 36.
  const uint8_t header[12] = {0, 0, 0, kAtomExtradataBytes, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
  std::memcpy(extradata, header, sizeof header);
  write_specific_config(config, extradata + 12);
  // The context now owns extradata, and avcodec_free_context in release frees it.
  mContext->extradata = extradata;
  mContext->extradata_size = kAtomExtradataBytes;
  mContext->sample_rate = static_cast<int>(config.sampleRate);
  av_channel_layout_default(&mContext->ch_layout, config.numChannels);
  if (avcodec_open2(mContext, codec, nullptr) < 0) {
    release();
    return kAlacParamError;
  }
  mConfig = config;
  return kAlacNoErr;
}

int32_t ALACDecoder::Decode(BitBuffer* bits, uint8_t* sampleBuffer, uint32_t numSamples, uint32_t numChannels,
                            uint32_t* outNumSamples) {
  if (outNumSamples != nullptr) *outNumSamples = 0;
  if (mContext == nullptr) return kAlacParamError;
  if (bits == nullptr || bits->data == nullptr || sampleBuffer == nullptr || outNumSamples == nullptr ||
      numChannels != mConfig.numChannels || numSamples == 0 || (bits->bitPos & 7U) != 0)
    return kAlacParamError;
  const uint32_t first = bits->bitPos >> 3;
  if (first >= bits->byteSize) return kAlacBitstreamError;
  // Everything from the byte position to the buffer's end is treated as one access unit.
  const uint32_t length = bits->byteSize - first;

  // A padded private copy: the library reads ahead of the packet's end.
  if (av_new_packet(mPacket, static_cast<int>(length)) < 0) return kAlacMemFullError;
  std::memcpy(mPacket->data, bits->data + first, length);
  int rc = avcodec_send_packet(mContext, mPacket);
  // The packet is unreferenced whether sending succeeded or not, so mPacket can be reused on the
  // next call.
  av_packet_unref(mPacket);
  if (rc < 0) return kAlacDecoderError;
  // A frame is expected straight after each packet. A not-yet-ready result counts as a decoder
  // error here.
  rc = avcodec_receive_frame(mContext, mFrame);
  if (rc < 0) return kAlacDecoderError;

  int32_t status = kAlacNoErr;
  const int frames = mFrame->nb_samples;
  const auto fmt = static_cast<AVSampleFormat>(mFrame->format);
  // A frame longer than the caller's room, or with a channel count other than the one asked for,
  // is refused rather than truncated.
  if (frames <= 0 || static_cast<uint32_t>(frames) > numSamples ||
      mFrame->ch_layout.nb_channels != static_cast<int>(numChannels)) {
    status = kAlacDecoderError;
  } else if (fmt == AV_SAMPLE_FMT_S16P || fmt == AV_SAMPLE_FMT_S16) {
    auto* out = reinterpret_cast<int16_t*>(sampleBuffer);
    for (int ch = 0; ch < static_cast<int>(numChannels); ++ch) {
      for (int i = 0; i < frames; ++i) {
        int16_t v;
        // For planar output, each channel has its own plane. For packed output, frame i, channel
        // ch sits at sample i*numChannels+ch, so in stereo frame 3's right channel is sample 7.
        if (fmt == AV_SAMPLE_FMT_S16P) {
          std::memcpy(&v, mFrame->extended_data[ch] + static_cast<size_t>(i) * 2U, 2);
        } else {
          std::memcpy(&v, mFrame->extended_data[0] + (static_cast<size_t>(i) * numChannels + ch) * 2U, 2);
        }
        // memcpy avoids assuming sampleBuffer is aligned for int16_t.
        std::memcpy(out + static_cast<size_t>(i) * numChannels + ch, &v, 2);
      }
    }
    *outNumSamples = static_cast<uint32_t>(frames);
    // This marks the whole unit as consumed, matching what the caller sent.
    bits->bitPos = bits->byteSize * 8U;
  } else {
    status = kAlacDecoderError;
  }
  // The frame is released on every path after a successful receive, including the refusals above.
  av_frame_unref(mFrame);
  return status;
}

}  // namespace qov::alac
