// The live capture's two costs: the real-time process callback per buffer
// (its p50 and p99 as counters), and the consumer side (fold, resample,
// convert, publish) per second of captured audio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "sources/capture_consumer.hpp"
#include "sources/capture_diagnostics.hpp"
#include "sources/capture_ring.hpp"

namespace qov {
namespace {

std::vector<float> sine_block(uint32_t frames, uint32_t rate, uint32_t offset) {
  std::vector<float> v(frames * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    const float s = 0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * static_cast<float>(i + offset) / rate);
    v[2 * i] = s;
    v[2 * i + 1] = -s;
  }
  return v;
}

CaptureBufferView view_of(const std::vector<float>& v) {
  CaptureBufferView view;
  view.data = reinterpret_cast<const uint8_t*>(v.data());
  view.maxsize = view.chunk_size = static_cast<uint32_t>(v.size() * 4);
  view.stream_time_ns = 1;
  return view;
}

// One process callback per iteration, on 1024-frame stereo buffers at 48 kHz
// (PipeWire's usual quantum); the consumer side gives each slot back between
// iterations, outside the timing.
void BM_CaptureProcessCallback(benchmark::State& state) {
  const uint32_t frames = static_cast<uint32_t>(state.range(0));
  auto d = std::make_unique<PipeWireCaptureData>();
  d->frame_budget = 5632;
  capture_note_format(*d, kSpaAudioFormatF32LE, 48000, 2);
  const std::vector<float> block = sine_block(frames, 48000, 0);
  const CaptureBufferView view = view_of(block);
  std::vector<int64_t> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    capture_accept_buffer(*d, view, 1);
    const auto t1 = std::chrono::steady_clock::now();
    ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    capture_ring_pop(*d);
  }
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    state.counters["p50_ns"] = static_cast<double>(ns[ns.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(ns[ns.size() * 99 / 100]);
    state.counters["max_ns"] = static_cast<double>(ns.back());
  }
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_CaptureProcessCallback)->Arg(256)->Arg(1024)->Arg(4096);

// One second of captured audio through the consumer loop per iteration:
// 1024-frame slots at `rate`, delivered as 44100 Hz int16 to a callback that
// keeps nothing.
void BM_CaptureConsumerPerAudioSecond(benchmark::State& state) {
  const uint32_t rate = static_cast<uint32_t>(state.range(0));
  const uint32_t slot_frames = 1024;
  const uint32_t slots = (rate + slot_frames - 1) / slot_frames;
  std::vector<std::vector<float>> blocks;
  for (uint32_t i = 0; i < slots; ++i) blocks.push_back(sine_block(slot_frames, rate, i * slot_frames));
  WasapiLoopbackConfig config;
  config.output_sample_rate = 44100;
  config.graph_sample_rate = rate;
  int64_t now = 1;
  const CaptureClock clock{[&now] { return now; }, [&now] { now += 1000; }};
  PipeWireDiagnostics diag;
  for (auto _ : state) {
    state.PauseTiming();
    auto d = std::make_unique<PipeWireCaptureData>();
    d->frame_budget = 1u << 30;
    capture_note_format(*d, kSpaAudioFormatF32LE, rate, 2);
    for (const auto& b : blocks) capture_accept_buffer(*d, view_of(b), 1);
    std::atomic<bool> stop{false};
    uint32_t delivered = 0;
    const CaptureBlockCallback on_block = [&](const std::vector<int16_t>& s, uint32_t, uint16_t,
                                              const WasapiLoopbackBlockInfo&) {
      benchmark::DoNotOptimize(s.data());
      return ++delivered < slots;
    };
    CaptureConsumer consumer(*d, config, stop, on_block);
    consumer.clock = &clock;
    consumer.diagnostics = &diag;
    WasapiLoopbackResult result;
    state.ResumeTiming();
    run_capture_consumer(consumer, result);
    benchmark::DoNotOptimize(result.frames);
  }
  state.counters["audio_seconds"] = benchmark::Counter(static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations() * slots * slot_frames);
}
BENCHMARK(BM_CaptureConsumerPerAudioSecond)->Arg(44100)->Arg(48000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qov
