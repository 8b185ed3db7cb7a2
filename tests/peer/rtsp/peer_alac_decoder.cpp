/*
 * Decodes ALAC access units to interleaved 16-bit PCM through libavcodec, and parses the 24-byte
 * cookie. open parses the cookie, allocates the context, packet and frame, builds the extradata
 * atom and opens the codec. decode then reuses the same packet and frame for each access unit,
 * draining every frame the decoder returns. close releases all three objects and is called from
 * open, from each open failure and from the destructor, so reopening a decoder frees the previous
 * stream first.
 */
#include "peer/rtsp/peer_alac_decoder.hpp"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include "peer/rtsp/peer_rtp_packets.hpp"

namespace qov::testpeer {

// Fields are read at fixed offsets: a big-endian frame length at 0, the bit depth byte at 5, the
// channel byte at 9 and a big-endian sample rate at 20. Any other size, including empty, fails
// without touching out.
bool peer_read_alac_cookie(const Bytes& cookie, PeerAlacCookie& out) {
  if (cookie.size() != 24) return false;
  out.frame_length = peer_be32(&cookie[0]);
  out.bit_depth = cookie[5];
  out.channels = cookie[9];
  out.sample_rate = peer_be32(&cookie[20]);
  return true;
}

PeerAlacDecoder::~PeerAlacDecoder() { close(); }

// The libavcodec free calls null their arguments, so close can run repeatedly. Zeroing channels_
// and sample_rate_ keeps the getters from reporting a stream that is gone.
void PeerAlacDecoder::close() {
  av_frame_free(&frame_);
  av_packet_free(&pkt_);
  avcodec_free_context(&ctx_);
  channels_ = 0;
  sample_rate_ = 0;
}

bool PeerAlacDecoder::open(const Bytes& cookie, std::string& reason) {
  close();
  PeerAlacCookie c;
  if (!peer_read_alac_cookie(cookie, c)) {
    reason = "ALAC cookie is " + std::to_string(cookie.size()) + " bytes, not 24";
    return false;
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
  if (codec == nullptr) {
    reason = "libavcodec has no ALAC decoder";
    return false;
  }
  ctx_ = avcodec_alloc_context3(codec);
  pkt_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  if (ctx_ == nullptr || pkt_ == nullptr || frame_ == nullptr) {
    reason = "libavcodec allocation failed";
    close();
    return false;
  }
  // The decoder reads the cookie from an "alac" atom: size, tag, version and
  // flags, then the 24 bytes.
  constexpr int kAtom = 36;
  // av_mallocz zeroes the buffer, including the padding libavcodec requires past the end of
  // extradata. Once the buffer is assigned, the context owns it and avcodec_free_context in close
  // releases it.
  auto* extra = static_cast<uint8_t*>(av_mallocz(kAtom + AV_INPUT_BUFFER_PADDING_SIZE));
  if (extra == nullptr) {
    reason = "libavcodec allocation failed";
    close();
    return false;
  }
  // The atom size of 36 sits big-endian in the first four bytes, followed by the tag and four zero
  // bytes of version and flags, so the cookie starts at offset 12.
  const uint8_t head[12] = {0, 0, 0, kAtom, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
  std::memcpy(extra, head, sizeof head);
  std::memcpy(extra + 12, cookie.data(), 24);
  ctx_->extradata = extra;
  ctx_->extradata_size = kAtom;
  ctx_->sample_rate = static_cast<int>(c.sample_rate);
  // The sample rate and channel layout come from the cookie so that the context carries them into
  // avcodec_open2. The getters then read back what the opened context reports.
  av_channel_layout_default(&ctx_->ch_layout, c.channels);
  if (avcodec_open2(ctx_, codec, nullptr) < 0) {
    reason = "libavcodec refused the ALAC cookie";
    close();
    return false;
  }
  channels_ = ctx_->ch_layout.nb_channels;
  sample_rate_ = ctx_->sample_rate;
  return true;
}

int PeerAlacDecoder::decode(const Bytes& access_unit, std::vector<int16_t>& pcm, std::string& reason) {
  if (ctx_ == nullptr) {
    reason = "ALAC decoder not open";
    return -1;
  }
  if (access_unit.empty()) {
    reason = "empty ALAC access unit";
    return -1;
  }
  // Releases the previous access unit's buffer before allocating a new one of the exact size;
  // av_new_packet also appends zeroed padding.
  av_packet_unref(pkt_);
  if (av_new_packet(pkt_, static_cast<int>(access_unit.size())) < 0) {
    reason = "libavcodec allocation failed";
    return -1;
  }
  std::memcpy(pkt_->data, access_unit.data(), access_unit.size());
  if (avcodec_send_packet(ctx_, pkt_) < 0) {
    reason = "libavcodec refused the ALAC access unit";
    return -1;
  }
  int frames = 0;
  for (;;) {
    const int r = avcodec_receive_frame(ctx_, frame_);
    // EAGAIN means the decoder wants more input and EOF means it is drained. Both end the loop
    // normally, leaving frames as the count for this access unit.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
    if (r < 0) {
      reason = "libavcodec could not decode the ALAC access unit";
      return -1;
    }
    const int ch = frame_->ch_layout.nb_channels;
    const int n = frame_->nb_samples;
    const auto fmt = static_cast<AVSampleFormat>(frame_->format);
    // Planar formats keep one buffer per channel, while packed formats use one buffer indexed by
    // i*ch+k; either way the output is interleaved per sample. 32-bit samples keep their top 16
    // bits, so 0x12345678 becomes 0x1234.
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < ch; ++k) {
        int16_t s = 0;
        switch (fmt) {
          case AV_SAMPLE_FMT_S16P: s = reinterpret_cast<const int16_t*>(frame_->extended_data[k])[i]; break;
          case AV_SAMPLE_FMT_S16: s = reinterpret_cast<const int16_t*>(frame_->extended_data[0])[i * ch + k]; break;
          case AV_SAMPLE_FMT_S32P:
            s = static_cast<int16_t>(reinterpret_cast<const int32_t*>(frame_->extended_data[k])[i] >> 16);
            break;
          case AV_SAMPLE_FMT_S32:
            s = static_cast<int16_t>(reinterpret_cast<const int32_t*>(frame_->extended_data[0])[i * ch + k] >> 16);
            break;
          default:
            av_frame_unref(frame_);
            reason = "ALAC decoder gave an unexpected sample format";
            return -1;
        }
        pcm.push_back(s);
      }
    }
    // frames counts samples per channel, not pcm entries: a stereo frame of 4096 samples adds 4096
    // here and 8192 values to pcm.
    frames += n;
    av_frame_unref(frame_);
  }
  return frames;
}

}  // namespace qov::testpeer
