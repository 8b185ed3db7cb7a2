/*
 * Wraps libavcodec's ALAC decoder as a test reference. The constructor builds extradata from a
 * 24-byte cookie, takes the channel count and sample rate from it and opens the codec. On any
 * failure ctx_ stays null, which ok() reports. decode and decode32 both go through decode_frame,
 * which copies one access unit into a packet, sends it and receives one frame. They then
 * interleave the planar result and unref the frame so it can take the next unit; only the first
 * frame a unit yields is read.
 */
#include "alac/av_alac_peer.hpp"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace qov::test {

AvAlacPeer::AvAlacPeer(const uint8_t* cookie24) {
  av_log_set_level(AV_LOG_QUIET);  // refusals of damaged units are expected here
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
  if (codec == nullptr) return;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (ctx == nullptr) return;
  // The buffer is zero-filled and padded as libavcodec requires for extradata. The context takes
  // ownership once it is assigned below.
  auto* extra = static_cast<uint8_t*>(av_mallocz(36 + AV_INPUT_BUFFER_PADDING_SIZE));
  // A 12-byte atom header whose size field, 36, counts the header plus the 24 cookie bytes.
  const uint8_t atom[12] = {0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
  std::memcpy(extra, atom, 12);
  std::memcpy(extra + 12, cookie24, 24);
  ctx->extradata = extra;
  ctx->extradata_size = 36;
  const int channels = cookie24[9];
  // A big-endian 32-bit read; for example, bytes 00 00 BB 80 give 48000.
  ctx->sample_rate = (cookie24[20] << 24) | (cookie24[21] << 16) | (cookie24[22] << 8) | cookie24[23];
  av_channel_layout_default(&ctx->ch_layout, channels);
  // If opening fails, the context is freed and ctx_ stays null, so decode_frame refuses every
  // unit.
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return;
  }
  ctx_ = ctx;
  pkt_ = av_packet_alloc();
  frame_ = av_frame_alloc();
}

// The av_*_free functions accept pointers to null, so a peer that never opened tears down without
// further checks.
AvAlacPeer::~AvAlacPeer() {
  av_frame_free(&frame_);
  av_packet_free(&pkt_);
  avcodec_free_context(&ctx_);
}

bool AvAlacPeer::decode_frame(const uint8_t* packet, size_t bytes) {
  if (ctx_ == nullptr || bytes == 0) return false;
  // av_new_packet allocates the payload with libavcodec's padding; the caller's bytes are copied
  // in because the packet does not borrow them.
  if (av_new_packet(pkt_, static_cast<int>(bytes)) < 0) return false;
  std::memcpy(pkt_->data, packet, bytes);
  int rc = avcodec_send_packet(ctx_, pkt_);
  // The packet is released right after sending, so pkt_ is empty again for the next unit whatever
  // the outcome.
  av_packet_unref(pkt_);
  if (rc < 0) return false;
  return avcodec_receive_frame(ctx_, frame_) >= 0;
}

bool AvAlacPeer::decode(const uint8_t* packet, size_t bytes, std::vector<int16_t>& pcm) {
  pcm.clear();
  if (!decode_frame(packet, bytes)) return false;
  const int ch = frame_->ch_layout.nb_channels;
  const int n = frame_->nb_samples;
  bool good = frame_->format == AV_SAMPLE_FMT_S16P;
  if (good) {
    // Planar to interleaved: sample i of channel c lands at i * ch + c, so with ch = 2, i = 3, c =
    // 1 it lands at index 7.
    pcm.resize(static_cast<size_t>(n) * ch);
    for (int c = 0; c < ch; ++c) {
      const auto* plane = reinterpret_cast<const int16_t*>(frame_->extended_data[c]);
      for (int i = 0; i < n; ++i) pcm[static_cast<size_t>(i) * ch + c] = plane[i];
    }
  }
  // The frame is released on both paths so that frame_ can receive the next unit.
  av_frame_unref(frame_);
  return good;
}

bool AvAlacPeer::decode32(const uint8_t* packet, size_t bytes, std::vector<int32_t>& pcm) {
  pcm.clear();
  if (!decode_frame(packet, bytes)) return false;
  const int ch = frame_->ch_layout.nb_channels;
  const int n = frame_->nb_samples;
  const bool s16 = frame_->format == AV_SAMPLE_FMT_S16P;
  const bool good = s16 || frame_->format == AV_SAMPLE_FMT_S32P;
  if (good) {
    pcm.resize(static_cast<size_t>(n) * ch);
    for (int c = 0; c < ch; ++c) {
      for (int i = 0; i < n; ++i) {
        pcm[static_cast<size_t>(i) * ch + c] =
            s16 ? static_cast<int32_t>(reinterpret_cast<const int16_t*>(frame_->extended_data[c])[i]) * 65536
                : reinterpret_cast<const int32_t*>(frame_->extended_data[c])[i];
      }
    }
  }
  av_frame_unref(frame_);
  return good;
}

}  // namespace qov::test
