#pragma once
// ALAC decoding for the test receiver through libavcodec's own decoder, so
// what the receiver hears never depends on the sender's codec code. The
// 24-byte magic cookie of SETUP phase 2 (ALACSpecificConfig) becomes the
// decoder's extradata, wrapped in the 36-byte "alac" atom libavcodec reads.
#include <cstdint>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace qov::testpeer {

using Bytes = std::vector<uint8_t>;

class PeerAlacDecoder {
 public:
  PeerAlacDecoder() = default;
  ~PeerAlacDecoder();
  PeerAlacDecoder(const PeerAlacDecoder&) = delete;
  PeerAlacDecoder& operator=(const PeerAlacDecoder&) = delete;

  // Opens the decoder for one stream; false with a reason for a cookie that is
  // not 24 bytes or that libavcodec refuses.
  bool open(const Bytes& cookie, std::string& reason);
  bool is_open() const { return ctx_ != nullptr; }
  int channels() const { return channels_; }
  int sample_rate() const { return sample_rate_; }

  // Decodes one access unit and appends its frames to pcm as interleaved
  // 16-bit samples (wider streams keep their top 16 bits). Returns the frames
  // added, or -1 with a reason.
  int decode(const Bytes& access_unit, std::vector<int16_t>& pcm, std::string& reason);

 private:
  void close();
  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  int channels_ = 0;
  int sample_rate_ = 0;
};

// The cookie's frame length, bit depth, channels and sample rate; false when
// it is not 24 bytes.
struct PeerAlacCookie {
  uint32_t frame_length = 0;
  uint8_t bit_depth = 0;
  uint8_t channels = 0;
  uint32_t sample_rate = 0;
};
bool peer_read_alac_cookie(const Bytes& cookie, PeerAlacCookie& out);

}  // namespace qov::testpeer
