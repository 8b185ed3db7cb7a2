#pragma once
// An ALAC encoder behind FFmpeg's libavcodec, fed one block of interleaved
// 16-bit PCM per call. libavcodec reports a frame size of 4096 for ALAC but
// accepts shorter frames through its API and returns one packet per frame,
// so it can serve 352-frame packets. No lane of the encoder front end opens
// it (the reference lanes fail closed instead); it is kept as the front
// end's back end and as the yardstick its benchmarks compare against.
#include <cstdint>
#include <string>
#include <vector>

#include "alac/encoded_packet.hpp"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace qov {

struct AlacAvcodecBackend {
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int sample_format = -1;

  AlacAvcodecBackend() = default;
  ~AlacAvcodecBackend();
  AlacAvcodecBackend(const AlacAvcodecBackend&) = delete;
  AlacAvcodecBackend& operator=(const AlacAvcodecBackend&) = delete;

  bool is_open() const { return context != nullptr && frame != nullptr && packet != nullptr; }
  // Frees the packet, the frame and the codec context, in that order.
  void release();
};

// Opens the back end for the stream. A frame size the opened codec reports
// (above 0) replaces frames_per_packet. On success `backend` describes it;
// on failure `last_error` says which step failed and the handles are freed.
bool open_alac_avcodec_backend(AlacAvcodecBackend& be, uint32_t sample_rate, uint32_t channels,
                               uint32_t& frames_per_packet, std::string& backend, std::string& last_error);

// One block through the back end: the packets libavcodec returns for it
// (none when it holds the block back). A failure stores its text in
// last_error and returns the packets received so far.
std::vector<AlacEncodedPacket> send_one_frame(AlacAvcodecBackend& be, uint32_t channels, const int16_t* pcm,
                                              uint32_t frames, const std::string& origin, uint32_t real_input_frames,
                                              bool digital_silence, std::string& last_error);

// av_strerror's text for a libavutil error code, at most 63 characters.
std::string av_err_to_string_kix(int error);

}  // namespace qov
