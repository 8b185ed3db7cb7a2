// The session's side of the live capture: one second of captured audio
// (126 blocks of 352 frames) through the block callback into the reservoir,
// and the callback's time per block (p50/p99 as counters). The reservoir is
// emptied between iterations, outside the timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "core/log_sink.hpp"
#include "pipeline/pcm_reservoir.hpp"
#include "playback/capture_block_callback.hpp"
#include "playback/capture_heartbeat.hpp"
#include "policy/live_source_machine.hpp"

namespace qov {
namespace {

// 126 blocks of 352 frames make 44352 frames, so each iteration feeds slightly more than one
// second (about 1.006 s) of audio.
constexpr int kBlocksPerSecond = 126;  // ceil(44100 / 352)

// The offset is in frames, so block i starts at frame i*352 and the 1 kHz sine stays continuous
// across blocks; each sample is written to both interleaved channels.
std::vector<int16_t> tone_block(uint32_t offset) {
  std::vector<int16_t> v(352 * 2);
  for (uint32_t i = 0; i < 352; ++i) {
    const auto s = static_cast<int16_t>(16000.0 * std::sin(2.0 * 3.141592653589793 * 1000.0 * (i + offset) / 44100.0));
    v[2 * i] = s;
    v[2 * i + 1] = s;
  }
  return v;
}

void BM_CaptureBlockCallbackPerAudioSecond(benchmark::State& state) {
  std::vector<std::vector<int16_t>> blocks;
  // All blocks are built before the loop, so generating the sine is never timed.
  for (int i = 0; i < kBlocksPerSecond; ++i) blocks.push_back(tone_block(static_cast<uint32_t>(i) * 352));
  PrimerSettings settings;
  CaptureHeartbeatState heartbeat;
  heartbeat.init(settings.ramp_frames);
  PcmReservoir reservoir;
  QoZyproWasapiSourceMachine machine;
  machine.reset("bench");
  std::string text;
  machine.transition(QoZyproWasapiSourceMachine::State::SourceIdle,
                     QoZyproWasapiSourceMachine::State::LoopbackStarted, "bench", text);
  std::atomic<bool> stop{false};
  CaptureBlockBindings b;
  b.heartbeat = &heartbeat;
  b.settings = &settings;
  b.reservoir = &reservoir;
  b.live_source_machine = &machine;
  b.capture_stop = &stop;
  b.log = [](const std::string& line) { benchmark::DoNotOptimize(line.data()); };  // lines built, not written
  WasapiLoopbackBlockInfo info;
  info.source_generation = 1;
  std::vector<int64_t> ns;
  // Reserving 1 << 20 stamps, enough for about 8300 iterations, keeps push_back from reallocating
  // inside the timed loop.
  ns.reserve(1 << 20);
  for (auto _ : state) {
    for (const auto& block : blocks) {
      // Each callback is timed on its own; these two clock reads also count in the iteration time.
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(on_capture_block(b, block, 44100, 2, info));
      ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    }
    // Emptying the reservoir with timing paused means every iteration pushes into an empty
    // reservoir.
    state.PauseTiming();
    {
      std::lock_guard<std::mutex> lock(reservoir.mu);
      reservoir.ring.pop_samples(reservoir.ring.queued_samples());
    }
    state.ResumeTiming();
  }
  // The percentiles pool the blocks of all iterations; with 126 stamps, p50 is index 63 and p99 is
  // index 124.
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    state.counters["block_p50_ns"] = static_cast<double>(ns[ns.size() / 2]);
    state.counters["block_p99_ns"] = static_cast<double>(ns[ns.size() * 99 / 100]);
  }
  // Each iteration is one second of captured audio, so this counter counts audio seconds.
  state.counters["audio_seconds"] = benchmark::Counter(static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CaptureBlockCallbackPerAudioSecond)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qov
