#pragma once
// The consumer side of one live capture, on the caller's thread: it drains
// the real-time ring, folds each slot to stereo, resamples, applies the gain,
// converts to int16, publishes the block's metadata and hands the block to
// the caller's callback; between slots it watches for the capture's terminal
// conditions (stop, reconnect time-out, default-sink change, a dead loopback
// child, a stalled stream). Plain code: PipeWire reaches it only through the
// capture state the stream callbacks fill, and time through a seam.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sources/capture_ring.hpp"
#include "sources/source_types.hpp"

namespace qov {

struct PipeWireDiagnostics;
struct DefaultSinkWatch;

using CaptureBlockCallback =
    std::function<bool(const std::vector<int16_t>& samples, uint32_t sample_rate, uint16_t channels,
                       const WasapiLoopbackBlockInfo& info)>;

// The consumer's clock: steady microseconds and the idle sleep of one pass.
struct CaptureClock {
  std::function<int64_t()> now_us;
  std::function<void()> idle_sleep;  // about 1 ms
};
const CaptureClock& steady_capture_clock();

struct CaptureConsumer {
  CaptureConsumer(PipeWireCaptureData& d, const WasapiLoopbackConfig& cfg, std::atomic<bool>& stop_flag,
                  const CaptureBlockCallback& callback)
      : data(d), config(cfg), stop(stop_flag), on_block(callback) {}

  PipeWireCaptureData& data;
  const WasapiLoopbackConfig& config;
  std::atomic<bool>& stop;
  const CaptureBlockCallback& on_block;
  bool managed = false;                  // reading a managed pw-loopback node
  std::function<bool()> loopback_alive;  // managed mode: whether the child still runs
  DefaultSinkWatch* watch = nullptr;     // set while following the default sink
  // The reason the connection to the daemon was lost, empty while it holds.
  std::function<std::string()> connection_lost;
  PipeWireDiagnostics* diagnostics = nullptr;
  const CaptureClock* clock = nullptr;  // null = the steady clock
};

// Runs the loop until stop, a terminal condition or a refused block, and
// fills blocks, frames, samples, discontinuities and last_source_generation
// of `result`. A terminal condition leaves `failed` and `error` in the
// capture state; a refused block raises `stop` and leaves no error. An
// exception of the callback or of the loop's own work is a terminal
// condition too (failed, with the reason); nothing is thrown.
void run_capture_consumer(CaptureConsumer& consumer, WasapiLoopbackResult& result);

// The fold of one slot to interleaved stereo float: channel 0 left, channel 1
// right (channel 0 again for mono); samples that are not finite count as 0
// and are counted. RMS and peak cover every channel of the slot.
struct StereoFold {
  uint64_t sanitized = 0;
  float raw_rms_db = -120.0f;
  float raw_peak_db = -120.0f;
};
StereoFold fold_slot_to_stereo(const float* samples, uint32_t frames, uint16_t channels, std::vector<float>& out);

// The capture's end line, from its result and state.
std::string capture_end_line(const PipeWireCaptureData& data, const WasapiLoopbackResult& result);

}  // namespace qov
