// Time per 352-frame block of the escape encoder, the codec layer's encoder
// object and its two decoders, and libavcodec's own ALAC encoder on the same
// blocks, with the compressed sizes as counters (bytes_per_block).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "alac/codec/alac_decoder.hpp"
#include "alac/codec/alac_encoder.hpp"
#include "alac/codec/packet_decoder.hpp"
#include "alac/oracle_kvb_gold.hpp"
#include "alac/own_encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

namespace {

using qov::alac::ALACEncoder;
using qov::alac::AudioFormatDescription;

// Frames per block and per packet. Each block holds kFrames × 2 interleaved int16 samples, so 352
// gives 704 samples, or 1408 bytes of PCM.
constexpr uint32_t kFrames = 352;
// Blocks per material. The benchmarks cycle through them with n % kBlocks, so after block 63 the
// signal starts again from block 0.
constexpr int kBlocks = 64;

// These values are the benchmark argument, and DenseRange(0, 5) at the bottom runs each benchmark
// once per enumerator. kMaterialNames is indexed by the same argument, so it must stay in this
// order.
enum Material { kTone = 0, kMusic = 1, kNoise = 2, kSilence = 3, kSpeech = 4, kChord = 5 };
const char* const kMaterialNames[] = {"tone", "music", "noise", "silence", "speech", "chord"};

// kBlocks consecutive blocks of one material (a continuous signal).
std::vector<std::vector<int16_t>> material(int which) {
  std::vector<std::vector<int16_t>> blocks(kBlocks, std::vector<int16_t>(kFrames * 2, 0));
  // The xorshift state is shared by the noise and speech cases and carried across blocks, so the
  // noise does not repeat from block to block.
  uint32_t x = 2463534242U;
  const double two_pi = 6.283185307179586;
  for (int b = 0; b < kBlocks; ++b) {
    for (uint32_t i = 0; i < kFrames; ++i) {
      // Time runs on across block borders. Block 1, frame 0 gives t = 352 / 44100 ≈ 7.98 ms,
      // exactly where block 0 ended, so each block continues the same signal.
      const double t = static_cast<double>(b * kFrames + i) / 44100.0;
      double l = 0, r = 0;
      switch (which) {
        case kTone:
          // The tone peaks at 8192, a quarter of int16 full scale, and both channels are equal.
          l = r = 8192.0 * std::sin(two_pi * 1000.0 * t);
          break;
        case kMusic: {
          // The envelope swings between 0.1 and 1.0 twice a second.
          const double env = 0.55 + 0.45 * std::sin(two_pi * 2.0 * t);
          const double s = std::sin(two_pi * 220.0 * t) + 0.6 * std::sin(two_pi * 330.0 * t) +
                           0.4 * std::sin(two_pi * 440.0 * t) + 0.25 * std::sin(two_pi * 661.0 * t) +
                           0.15 * std::sin(two_pi * 1320.0 * t);
          // The partials sum to at most 1 + 0.6 + 0.4 + 0.25 + 0.15 = 2.4, so the peak is 6000 ×
          // 2.4 = 14400, inside the int16 range.
          l = 6000.0 * env * s;
          // The right channel mixes in a 275 Hz tone, so the two channels differ instead of being
          // copies.
          r = 6000.0 * env * (0.7 * s + 0.3 * std::sin(two_pi * 275.0 * t));
          break;
        }
        case kNoise:
          // One xorshift step per channel. The low 16 bits, read as int16, give full-scale noise,
          // and the two channels get different values.
          x ^= x << 13, x ^= x >> 17, x ^= x << 5;
          l = static_cast<int16_t>(x);
          x ^= x << 13, x ^= x >> 17, x ^= x << 5;
          r = static_cast<int16_t>(x);
          break;
        case kSpeech: {
          // Noise bursts shaped by a syllable-rate envelope, with pauses.
          x ^= x << 13, x ^= x >> 17, x ^= x << 5;
          // Clamping the 4 Hz sine at zero silences half of every 250 ms cycle; these are the
          // pauses.
          const double env = std::max(0.0, std::sin(two_pi * 4.0 * t));
          const double voiced = std::sin(two_pi * 140.0 * t) + 0.5 * std::sin(two_pi * 280.0 * t);
          // The voiced part peaks at 1.5 × 5000 = 7500, and the noise adds up to about 32768 / 12
          // ≈ 2730 on top.
          l = env * (5000.0 * voiced + static_cast<double>(static_cast<int16_t>(x)) / 12.0);
          // The right channel follows the left at 0.9, so the channels are strongly correlated.
          r = 0.9 * l;
          break;
        }
        case kChord: {
          // A major triad, steady.
          const double s = std::sin(two_pi * 440.0 * t) + std::sin(two_pi * 554.37 * t) + std::sin(two_pi * 659.26 * t);
          // The three sines sum to at most 3, so the left channel peaks near 21000 and the right
          // near 19500.
          l = 7000.0 * s;
          r = 6500.0 * s;
          break;
        }
        // kSilence has no case of its own and lands here, keeping l = r = 0 for every sample.
        default:
          break;
      }
      // lrint rounds to the nearest integer before the narrowing cast. Left samples go to even
      // indices and right samples to odd ones.
      blocks[b][2 * i] = static_cast<int16_t>(std::lrint(l));
      blocks[b][2 * i + 1] = static_cast<int16_t>(std::lrint(r));
    }
  }
  return blocks;
}

// The input layout given to Encode: interleaved 16-bit stereo, 2 channels × 2 bytes = 4 bytes per
// frame and per packet.
AudioFormatDescription pcm_format() {
  AudioFormatDescription f;
  f.mSampleRate = 44100;
  f.mFormatID = qov::alac::kAudioFormatLinearPCM;
  f.mFormatFlags = 12;
  f.mBytesPerPacket = 4;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 4;
  f.mChannelsPerFrame = 2;
  f.mBitsPerChannel = 16;
  return f;
}

// The output layout: one ALAC packet of kFrames stereo frames. It is also what InitializeEncoder
// receives.
AudioFormatDescription alac_format() {
  AudioFormatDescription f;
  f.mSampleRate = 44100;
  f.mFormatID = qov::alac::kAudioFormatAppleLossless;
  f.mFormatFlags = 1;
  f.mFramesPerPacket = kFrames;
  f.mChannelsPerFrame = 2;
  return f;
}

void BM_EscapeEncoder(benchmark::State& state) {
  // The blocks are built before the timed loop, so synthesizing them is not counted in the time.
  const auto blocks = material(static_cast<int>(state.range(0)));
  // The encoder is called as a static function. The buffer is reused for every block, and its
  // contents are not read back.
  std::array<uint8_t, 1412> out{};
  uint64_t bytes = 0, n = 0;
  for (auto _ : state) {
    const auto& b = blocks[n % kBlocks];
    const auto r = qoown::alac352::Encoder::encode_pcm16_interleaved_escape(b.data(), kFrames, out.data(), out.size());
    // Keeps the write to out from being dropped as unused.
    benchmark::DoNotOptimize(out.data());
    bytes += r.packet_bytes;
    ++n;
  }
  // The mean packet length over all timed iterations; n equals the iteration count.
  state.counters["bytes_per_block"] = static_cast<double>(bytes) / static_cast<double>(n);
  // Indexing the label this way relies on range(0) staying within 0..5.
  state.SetLabel(kMaterialNames[state.range(0)]);
}

void BM_CodecLayerEncoder(benchmark::State& state) {
  const auto blocks = material(static_cast<int>(state.range(0)));
  ALACEncoder enc;
  enc.SetFastMode(false);
  enc.SetFrameSize(kFrames);
  if (enc.InitializeEncoder(alac_format()) != 0) {
    state.SkipWithError("InitializeEncoder failed");
    return;
  }
  std::vector<uint8_t> out(65536);
  uint64_t bytes = 0, n = 0;
  for (auto _ : state) {
    const auto& b = blocks[n % kBlocks];
    // size goes in as the PCM byte count, 704 × 2 = 1408, and is read back below as the packet
    // length.
    int32_t size = static_cast<int32_t>(b.size() * 2);
    enc.Encode(pcm_format(), alac_format(), reinterpret_cast<const uint8_t*>(b.data()), out.data(), &size);
    benchmark::DoNotOptimize(out.data());
    bytes += static_cast<uint64_t>(size);
    ++n;
  }
  state.counters["bytes_per_block"] = static_cast<double>(bytes) / static_cast<double>(n);
  state.SetLabel(kMaterialNames[state.range(0)]);
}

// Encodes every block once, outside any timing, so the decoder benchmarks have real packets. Each
// packet vector is cut to the length Encode reported.
std::vector<std::vector<uint8_t>> encoded(int which) {
  const auto blocks = material(which);
  ALACEncoder enc;
  enc.InitializeEncoder(alac_format());
  std::vector<std::vector<uint8_t>> packets;
  for (const auto& b : blocks) {
    // A fresh 65536-byte buffer per block, so each stored packet owns its own bytes.
    std::vector<uint8_t> out(65536);
    int32_t size = static_cast<int32_t>(b.size() * 2);
    enc.Encode(pcm_format(), alac_format(), reinterpret_cast<const uint8_t*>(b.data()), out.data(), &size);
    out.resize(static_cast<size_t>(size));
    packets.push_back(out);
  }
  return packets;
}

void BM_OwnPacketDecoder(benchmark::State& state) {
  const auto packets = encoded(static_cast<int>(state.range(0)));
  const auto config = qov::alac::production_specific_config();
  // 704 samples = kFrames × 2 channels of decoded output.
  std::array<int16_t, 704> pcm{};
  uint64_t n = 0;
  for (auto _ : state) {
    const auto& p = packets[n % kBlocks];
    // Uses the same config that the cookie in BM_DecoderObject is written from.
    auto r = qov::alac::decode_packet16(p.data(), static_cast<uint32_t>(p.size()), config, pcm.data(), kFrames);
    benchmark::DoNotOptimize(r);
    ++n;
  }
  state.SetLabel(kMaterialNames[state.range(0)]);
}

void BM_DecoderObject(benchmark::State& state) {
  av_log_set_level(AV_LOG_QUIET);
  const auto packets = encoded(static_cast<int>(state.range(0)));
  // write_specific_config fills this buffer from the config, and Init reads all 24 bytes.
  uint8_t cookie[24];
  qov::alac::write_specific_config(qov::alac::production_specific_config(), cookie);
  qov::alac::ALACDecoder dec;
  if (dec.Init(cookie, 24) != 0) {
    state.SkipWithError("Init failed");
    return;
  }
  std::array<int16_t, 704> pcm{};
  uint64_t n = 0;
  for (auto _ : state) {
    auto p = packets[n % kBlocks];
    // A new bit reader per packet, so each packet is decoded from its first bit.
    qov::alac::BitBuffer bits;
    qov::alac::BitBufferInit(&bits, p.data(), static_cast<uint32_t>(p.size()));
    uint32_t frames = 0;
    // The channel count 2 and kFrames match how the packets were encoded; frames receives the
    // number of frames decoded.
    dec.Decode(&bits, reinterpret_cast<uint8_t*>(pcm.data()), kFrames, 2, &frames);
    benchmark::DoNotOptimize(pcm.data());
    ++n;
  }
  state.SetLabel(kMaterialNames[state.range(0)]);
}

// libavcodec's ALAC encoder reports a frame size of 4096, but driven through
// its API it accepts shorter frames and returns one packet per frame, so it
// is fed the same 352-frame blocks as the encoders above: time and bytes are
// per 352-frame packet, comparable one for one.
void BM_LibavcodecEncoder(benchmark::State& state) {
  av_log_set_level(AV_LOG_QUIET);
  const auto blocks = material(static_cast<int>(state.range(0)));
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
  // ctx stays null if no ALAC encoder is available, and the check below turns that into a skipped
  // run.
  AVCodecContext* ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  if (ctx == nullptr) {
    state.SkipWithError("no ALAC encoder");
    return;
  }
  ctx->sample_rate = 44100;
  // Planar 16-bit: each channel lives in its own plane, so the loop below splits the interleaved
  // block into data[0] and data[1].
  ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
  ctx->time_base = AVRational{1, 44100};
  av_channel_layout_default(&ctx->ch_layout, 2);
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    state.SkipWithError("avcodec_open2 failed");
  } else {
    frame->nb_samples = static_cast<int>(kFrames);
    frame->format = AV_SAMPLE_FMT_S16P;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    // Allocates the two planes from the nb_samples, format and layout set just above, which must
    // be set first.
    av_frame_get_buffer(frame, 0);
    uint64_t bytes = 0, n = 0, packets = 0;
    for (auto _ : state) {
      const auto& b = blocks[n % kBlocks];
      // The encoder may still reference the frame's buffer after a send; make_writable gives this
      // loop a buffer it may overwrite.
      av_frame_make_writable(frame);
      auto* l = reinterpret_cast<int16_t*>(frame->data[0]);
      auto* r = reinterpret_cast<int16_t*>(frame->data[1]);
      for (uint32_t i = 0; i < kFrames; ++i) {
        l[i] = b[2 * i];
        r[i] = b[2 * i + 1];
      }
      // pts counts samples in the 1/44100 time base, so frame n starts at n × 352.
      frame->pts = static_cast<int64_t>(n * kFrames);
      avcodec_send_frame(ctx, frame);
      // Drains every packet that is ready after this frame; with one packet per frame, this adds
      // exactly one.
      while (avcodec_receive_packet(ctx, pkt) == 0) {
        bytes += static_cast<uint64_t>(pkt->size);
        ++packets;
        av_packet_unref(pkt);
      }
      ++n;
    }
    // The counters only mean per-block figures if packets and frames match one for one.
    if (packets != n) state.SkipWithError("libavcodec did not return one packet per 352-frame frame");
    state.counters["bytes_per_block"] = static_cast<double>(bytes) / static_cast<double>(n);
  }
  state.SetLabel(kMaterialNames[state.range(0)]);
  // These are freed on both paths, including after a failed open.
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
}

// The codec layer's encoder object and libavcodec's ALAC encoder side by
// side on the same 352-frame blocks: batches of eight blocks timed in turn,
// thousands of rounds; for each batch the fastest of its runs counts, which
// keeps other load on the machine out of the comparison. Counters: ns per block of each,
// their ratio (ours over libavcodec's) and bytes per block of each.
void BM_SideBySideWithLibavcodec(benchmark::State& state) {
  av_log_set_level(AV_LOG_QUIET);
  const auto blocks = material(static_cast<int>(state.range(0)));
  ALACEncoder enc;
  enc.SetFastMode(false);
  enc.SetFrameSize(kFrames);
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
  AVCodecContext* ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  if (ctx != nullptr) {
    ctx->sample_rate = 44100;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
    ctx->time_base = AVRational{1, 44100};
    av_channel_layout_default(&ctx->ch_layout, 2);
  }
  // The checks short-circuit in order: a null ctx skips both initializations, and our encoder is
  // initialized before libavcodec's is opened.
  if (ctx == nullptr || enc.InitializeEncoder(alac_format()) != 0 || avcodec_open2(ctx, codec, nullptr) < 0) {
    state.SkipWithError("encoder set-up failed");
  } else {
    frame->nb_samples = static_cast<int>(kFrames);
    frame->format = AV_SAMPLE_FMT_S16P;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    av_frame_get_buffer(frame, 0);
    std::vector<uint8_t> out(65536);
    constexpr int kBatch = 8;
    // 1e18 ns is above any measured batch time, so the first run of each batch sets its figure.
    std::vector<double> best_ours(kBlocks / kBatch, 1e18), best_lavc(kBlocks / kBatch, 1e18);
    // pts is kept separate from the byte and packet counters, so it keeps rising across all 4000
    // runs without reuse.
    uint64_t ours_bytes = 0, lavc_bytes = 0, ours_n = 0, lavc_n = 0, pts = 0;
    for (auto _ : state) {
      for (int run = 0; run < 4000; ++run) {
        // run % 8 walks the eight batches in turn, so each batch gets 500 runs and both encoders
        // see its blocks in order.
        const size_t batch = static_cast<size_t>(run % (kBlocks / kBatch));
        const size_t first = batch * kBatch;
        auto t0 = std::chrono::steady_clock::now();
        for (size_t i = first; i < first + kBatch; ++i) {
          const auto& b = blocks[i];
          int32_t size = static_cast<int32_t>(b.size() * 2);
          enc.Encode(pcm_format(), alac_format(), reinterpret_cast<const uint8_t*>(b.data()), out.data(), &size);
          benchmark::DoNotOptimize(out.data());
          ours_bytes += static_cast<uint64_t>(size);
          ++ours_n;
        }
        auto t1 = std::chrono::steady_clock::now();
        // Keeps the fastest run of this batch, so slower runs disturbed by other load drop out.
        best_ours[batch] = std::min(best_ours[batch], std::chrono::duration<double, std::nano>(t1 - t0).count());
        t0 = std::chrono::steady_clock::now();
        for (size_t i = first; i < first + kBatch; ++i) {
          const auto& b = blocks[i];
          av_frame_make_writable(frame);
          auto* l = reinterpret_cast<int16_t*>(frame->data[0]);
          auto* r = reinterpret_cast<int16_t*>(frame->data[1]);
          // The same planar split as in BM_LibavcodecEncoder.
          for (uint32_t i = 0; i < kFrames; ++i) {
            l[i] = b[2 * i];
            r[i] = b[2 * i + 1];
          }
          frame->pts = static_cast<int64_t>(pts);
          pts += kFrames;
          avcodec_send_frame(ctx, frame);
          while (avcodec_receive_packet(ctx, pkt) == 0) {
            lavc_bytes += static_cast<uint64_t>(pkt->size);
            ++lavc_n;
            av_packet_unref(pkt);
          }
        }
        t1 = std::chrono::steady_clock::now();
        best_lavc[batch] = std::min(best_lavc[batch], std::chrono::duration<double, std::nano>(t1 - t0).count());
      }
    }
    double ours = 0, lavc = 0;
    // Sums the eight best batch times and divides by 64 blocks. For example, eight batches at 8000
    // ns each give 8 × 8000 / 64 = 1000 ns per block.
    for (double t : best_ours) ours += t / kBlocks;
    for (double t : best_lavc) lavc += t / kBlocks;
    state.counters["ours_ns"] = ours;
    state.counters["lavc_ns"] = lavc;
    // A value above 1 means our encoder is slower per block.
    state.counters["time_ratio"] = ours / lavc;
    state.counters["ours_bytes"] = static_cast<double>(ours_bytes) / static_cast<double>(ours_n);
    state.counters["lavc_bytes"] = static_cast<double>(lavc_bytes) / static_cast<double>(lavc_n);
    // A value above 1 means our packets are larger on average.
    state.counters["size_ratio"] = state.counters["ours_bytes"] / state.counters["lavc_bytes"];
  }
  state.SetLabel(kMaterialNames[state.range(0)]);
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
}

void BM_ParityMirror(benchmark::State& state) {
  const auto blocks = material(static_cast<int>(state.range(0)));
  // Unlike the escape path, this candidate is called on an encoder instance.
  qoown::alac352::Encoder enc{};
  std::array<uint8_t, 1412> out{};
  uint64_t bytes = 0, n = 0;
  for (auto _ : state) {
    const auto& b = blocks[n % kBlocks];
    const auto r = enc.encode_pcm16_interleaved_ag0_compressed_candidate(b.data(), kFrames, out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    bytes += r.packet_bytes;
    ++n;
  }
  state.counters["bytes_per_block"] = static_cast<double>(bytes) / static_cast<double>(n);
  state.SetLabel(kMaterialNames[state.range(0)]);
}

void BM_OracleKvbGold(benchmark::State& state) {
  const auto blocks = material(static_cast<int>(state.range(0)));
  qoown::oraclekvbgold::Encoder enc;
  // reset runs before the first encode so the encoder starts from its initial state.
  enc.reset();
  std::array<uint8_t, 1412> out{};
  uint64_t bytes = 0, n = 0;
  for (auto _ : state) {
    const auto& b = blocks[n % kBlocks];
    const auto r = enc.encode(b.data(), kFrames, out.data(), out.size());  // includes its strict decode
    benchmark::DoNotOptimize(out.data());
    bytes += r.packet_bytes;
    ++n;
  }
  state.counters["bytes_per_block"] = static_cast<double>(bytes) / static_cast<double>(n);
  state.SetLabel(kMaterialNames[state.range(0)]);
}

void BM_LegacyCandidate(benchmark::State& state) {
  const auto blocks = material(static_cast<int>(state.range(0)));
  std::array<uint8_t, 1412> out{};
  uint64_t bytes = 0, n = 0;
  for (auto _ : state) {
    const auto& b = blocks[n % kBlocks];
    const auto r = qoown::alac352::Encoder::encode_pcm16_interleaved_ag0_legacy_candidate(b.data(), kFrames,
                                                                                        out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    bytes += r.encode_ok ? r.packet_bytes : 1412U;  // too large: the escape packet goes instead
    ++n;
  }
  state.counters["bytes_per_block"] = static_cast<double>(bytes) / static_cast<double>(n);
  state.SetLabel(kMaterialNames[state.range(0)]);
}

}  // namespace

// Each benchmark runs once for each material from 0 to 5, in enum order.
BENCHMARK(BM_ParityMirror)->DenseRange(0, 5);
BENCHMARK(BM_OracleKvbGold)->DenseRange(0, 5);
BENCHMARK(BM_LegacyCandidate)->DenseRange(0, 5);
BENCHMARK(BM_EscapeEncoder)->DenseRange(0, 5);
BENCHMARK(BM_CodecLayerEncoder)->DenseRange(0, 5);
BENCHMARK(BM_LibavcodecEncoder)->DenseRange(0, 5);
// Only one iteration, because the 4000-run loop inside does its own repetition and timing; results
// are reported in milliseconds.
BENCHMARK(BM_SideBySideWithLibavcodec)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnPacketDecoder)->DenseRange(0, 5);
BENCHMARK(BM_DecoderObject)->DenseRange(0, 5);
