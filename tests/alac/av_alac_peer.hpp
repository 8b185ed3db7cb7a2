#pragma once
// An independent ALAC decoder for tests: libavcodec used directly, configured
// from the stream's 24 cookie bytes. It shares no code with the system's
// encoders or codec layer.
#include <cstddef>
#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace qov::test {

class AvAlacPeer {
 public:
  // cookie24: the 24-byte ALACSpecificConfig (frame length, ..., sample rate).
  explicit AvAlacPeer(const uint8_t* cookie24);
  ~AvAlacPeer();
  AvAlacPeer(const AvAlacPeer&) = delete;
  AvAlacPeer& operator=(const AvAlacPeer&) = delete;

  bool ok() const { return ctx_ != nullptr; }
  // Decodes one access unit into interleaved 16-bit samples; false when the
  // library refuses it.
  bool decode(const uint8_t* packet, size_t bytes, std::vector<int16_t>& pcm);
  // Any depth: the samples as libavcodec gives them in 32-bit containers
  // (left-justified), interleaved.
  bool decode32(const uint8_t* packet, size_t bytes, std::vector<int32_t>& pcm);

 private:
  // Hands one access unit to the decoder and takes its frame into frame_;
  // false when the library refuses it.
  bool decode_frame(const uint8_t* packet, size_t bytes);

  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
};

}  // namespace qov::test
