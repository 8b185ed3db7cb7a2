#pragma once
// The block callback a live-capture session hands to the PipeWire capture.
// Per captured block, on the session thread: follows the capture's source
// generation (a new capture source resets the stream's source epoch), keeps
// the heartbeat the capture-gap primer watches, counts silent, all-zero and
// audible blocks, applies the capture row's channel select, fades the audio
// that returns after a bridged gap in from -42 dB, ingests the block into the
// session's reservoir and feeds the live source machine. The block as
// received is never changed; one copy carries the select and the ramp.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "playback/capture_heartbeat.hpp"
#include "sources/capture_consumer.hpp"
#include "sources/source_types.hpp"

namespace qov {

class PcmReservoir;
class StreamHandle;
class QoZyproWasapiSourceMachine;

using SessionLogFn = std::function<void(const std::string&)>;

// Pointers to the session thread's locals; they outlive the capture.
struct CaptureBlockBindings {
  CaptureHeartbeatState* heartbeat = nullptr;
  const PrimerSettings* settings = nullptr;  // ramp_enabled, ramp_ms, ramp_frames
  StreamHandle* stream_handle = nullptr;
  PcmReservoir* reservoir = nullptr;
  QoZyproWasapiSourceMachine* live_source_machine = nullptr;
  std::atomic<bool>* capture_stop = nullptr;
  std::function<int64_t()> now_us;  // empty: the steady clock
  SessionLogFn log;                 // empty: tx_log
};

// One block; true while capture_stop is down (read after all the work).
bool on_capture_block(const CaptureBlockBindings& bindings, const std::vector<int16_t>& block, uint32_t sample_rate,
                      uint16_t channels, const WasapiLoopbackBlockInfo& info);

// The callback object the capture stores (it holds its own copy of the bindings).
CaptureBlockCallback make_capture_block_callback(const CaptureBlockBindings& bindings);
// The capture's logger: every line unchanged to tx_log.
CaptureLogger make_capture_logger();

// sqrt(mean of s^2) / 32768 over all samples, summed in extended precision; 0
// for an empty block.
double capture_block_level(const std::vector<int16_t>& block);

}  // namespace qov
