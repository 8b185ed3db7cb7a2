/*
 * Wraps libavcodec's ALAC encoder for one stream. open_alac_avcodec_backend finds the encoder and
 * sets rate, channel layout and a 16-bit sample format. It then opens the codec and allocates one
 * reusable frame and one packet. send_one_frame copies each interleaved PCM block into that frame,
 * sends it and drains every packet the codec returns. A failed open step frees all three handles
 * through release, so is_open stays false until a later open succeeds.
 */
#include "alac/avcodec_backend.hpp"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace qov {

AlacAvcodecBackend::~AlacAvcodecBackend() { release(); }

// Each libav free call also nulls its handle, so a second release frees nothing twice and the
// destructor can follow a failed open.
void AlacAvcodecBackend::release() {
  if (packet != nullptr) av_packet_free(&packet);
  if (frame != nullptr) av_frame_free(&frame);
  if (context != nullptr) avcodec_free_context(&context);
  sample_format = -1;
}

// The buffer starts zeroed and is read up to 63 bytes, so the string ends at the first NUL even
// when av_strerror fills it.
std::string av_err_to_string_kix(int error) {
  char buf[64] = {};
  av_strerror(error, buf, sizeof buf);
  return std::string(buf, ::strnlen(buf, 63));
}

namespace {

// lists_any tells the caller whether the codec published any format at all; a null or empty list
// returns false with lists_any false.
bool codec_lists(const AVCodec* codec, AVSampleFormat wanted, bool* lists_any) {
  *lists_any = false;
  if (codec->sample_fmts == nullptr) return false;
  for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
    *lists_any = true;
    if (*f == wanted) return true;
  }
  return false;
}

bool fail(AlacAvcodecBackend& be, std::string& last_error, std::string text) {
  last_error = std::move(text);
  be.release();
  return false;
}

}  // namespace

bool open_alac_avcodec_backend(AlacAvcodecBackend& be, uint32_t sample_rate, uint32_t channels,
                               uint32_t& frames_per_packet, std::string& backend, std::string& last_error) {
  be.release();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
  if (codec == nullptr) return fail(be, last_error, "avcodec_find_encoder(AV_CODEC_ID_ALAC) failed");
  be.context = avcodec_alloc_context3(codec);
  if (be.context == nullptr) return fail(be, last_error, "avcodec_alloc_context3(ALAC) failed");
  be.context->sample_rate = static_cast<int>(sample_rate);
  be.context->time_base = AVRational{1, static_cast<int>(sample_rate)};
  be.context->bit_rate = 0;
  av_channel_layout_default(&be.context->ch_layout, static_cast<int>(channels));

  bool lists_any = false;
  AVSampleFormat fmt;
  // Planar 16-bit is taken when it is listed or when nothing is listed; otherwise interleaved
  // 16-bit; otherwise the first listed format, which send_one_frame rejects as unsupported.
  if (codec_lists(codec, AV_SAMPLE_FMT_S16P, &lists_any) || !lists_any) {
    fmt = AV_SAMPLE_FMT_S16P;
  } else if (codec_lists(codec, AV_SAMPLE_FMT_S16, &lists_any)) {
    fmt = AV_SAMPLE_FMT_S16;
  } else {
    fmt = codec->sample_fmts[0];
  }
  be.context->sample_fmt = fmt;
  const int rc = avcodec_open2(be.context, codec, nullptr);
  if (rc < 0) return fail(be, last_error, "avcodec_open2(ALAC) failed: " + av_err_to_string_kix(rc));
  // A positive codec frame size wins: a request of 352 against a reported 4096 leaves
  // frames_per_packet at 4096, and the description records both numbers.
  const uint32_t requested = frames_per_packet;
  if (be.context->frame_size > 0 && static_cast<uint32_t>(be.context->frame_size) != frames_per_packet)
    frames_per_packet = static_cast<uint32_t>(be.context->frame_size);
  be.frame = av_frame_alloc();
  be.packet = av_packet_alloc();
  if (be.frame == nullptr || be.packet == nullptr) return fail(be, last_error, "av_frame_alloc/av_packet_alloc failed");
  // Stored only after every allocation has succeeded; a failed open leaves it at -1 through
  // release.
  be.sample_format = static_cast<int>(fmt);
  const char* fmt_name = av_get_sample_fmt_name(fmt);
  backend = "ffmpeg/libavcodec ALAC sample_rate=" + std::to_string(sample_rate) +
            " channels=" + std::to_string(channels) + " requested_frames_per_packet=" + std::to_string(requested) +
            " selected_frames_per_packet=" + std::to_string(frames_per_packet) +
            " sample_fmt=" + (fmt_name != nullptr ? fmt_name : "unknown") +
            " ctx_frame_size=" + std::to_string(be.context->frame_size) +
            " rule=ctx_frame_size_controls_non_final_frames";
  return true;
}

std::vector<AlacEncodedPacket> send_one_frame(AlacAvcodecBackend& be, uint32_t channels, const int16_t* pcm,
                                              uint32_t frames, const std::string& origin, uint32_t real_input_frames,
                                              bool digital_silence, std::string& last_error) {
  std::vector<AlacEncodedPacket> out;
  if (!be.is_open()) {
    last_error = "ffmpeg/libavcodec ALAC back end is not open";
    return out;
  }
  const uint64_t samples = static_cast<uint64_t>(frames) * channels;
  int32_t peak = 0;
  double rms = 0;
  const bool no_pcm = pcm == nullptr || samples == 0;
  // Peak and RMS run over every interleaved value: {3, -4} gives peak 4 and RMS sqrt((9 + 16) /
  // 2), about 3.54. The sum is a long double, and the magnitude of -32768 still fits in 32 bits.
  if (!no_pcm) {
    long double sum = 0;
    for (uint64_t i = 0; i < samples; ++i) {
      const int32_t s = pcm[i];
      const int32_t m = s < 0 ? -s : s;
      if (m > peak) peak = m;
      sum += static_cast<long double>(s) * s;
    }
    rms = std::sqrt(static_cast<double>(sum / static_cast<long double>(samples)));
  }

  AVFrame* f = be.frame;
  // The frame is unreferenced and given a fresh buffer on each call, so a buffer the codec still
  // holds from the last block is never written over.
  av_frame_unref(f);
  f->nb_samples = static_cast<int>(frames);
  f->format = be.context->sample_fmt;
  f->sample_rate = be.context->sample_rate;
  av_channel_layout_copy(&f->ch_layout, &be.context->ch_layout);
  int rc = av_frame_get_buffer(f, 0);
  if (rc < 0) {
    last_error = "av_frame_get_buffer failed: " + av_err_to_string_kix(rc);
    return out;
  }
  rc = av_frame_make_writable(f);
  if (rc < 0) {
    last_error = "av_frame_make_writable failed: " + av_err_to_string_kix(rc);
    return out;
  }
  const auto fmt = static_cast<AVSampleFormat>(be.context->sample_fmt);
  // Planar output splits the channels: value i of channel c comes from pcm[i * channels + c]. A
  // missing block is written as zeros in either layout and marked low_energy.
  if (fmt == AV_SAMPLE_FMT_S16P) {
    for (uint32_t c = 0; c < channels; ++c) {
      auto* plane = reinterpret_cast<int16_t*>(f->data[c]);
      for (uint32_t i = 0; i < frames; ++i) plane[i] = no_pcm ? 0 : pcm[static_cast<uint64_t>(i) * channels + c];
    }
  } else if (fmt == AV_SAMPLE_FMT_S16) {
    if (no_pcm) {
      std::memset(f->data[0], 0, static_cast<size_t>(samples) * sizeof(int16_t));
    } else {
      std::memcpy(f->data[0], pcm, static_cast<size_t>(samples) * sizeof(int16_t));
    }
  } else {
    const char* name = av_get_sample_fmt_name(fmt);
    last_error = std::string("unsupported ALAC sample_fmt for direct Vorn bridge: ") + (name != nullptr ? name : "unknown");
    return out;
  }
  rc = avcodec_send_frame(be.context, f);
  if (rc < 0) {
    last_error = "avcodec_send_frame(ALAC) failed: " + av_err_to_string_kix(rc);
    return out;
  }
  // Drains until the codec asks for more input or reports the end; a real error stops the loop but
  // keeps the packets already received.
  for (;;) {
    rc = avcodec_receive_packet(be.context, be.packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) {
      last_error = "avcodec_receive_packet(ALAC) failed: " + av_err_to_string_kix(rc);
      break;
    }
    AlacEncodedPacket p;
    p.payload.assign(be.packet->data, be.packet->data + be.packet->size);
    p.frames = frames;
    p.origin = origin;
    p.real_input_frames = real_input_frames;
    p.zero_pad_frames = 0;
    p.source_peak = peak;
    p.source_rms = rms;
    p.low_energy = no_pcm;
    p.digital_silence = digital_silence;
    // Every packet of this call gets the same frame count, peak, RMS and flags;
    // final_pcm_real_packet is set whenever real_input_frames is nonzero.
    p.final_pcm_real_packet = real_input_frames != 0;
    out.push_back(std::move(p));
    av_packet_unref(be.packet);
  }
  return out;
}

}  // namespace qov
