#pragma once
// The live PipeWire capture as a session's source: the capture settings
// from the buffer profile, the live source machine walked to LoopbackStarted,
// the capture-gap primer beside the capture, the capture itself on the
// calling thread with the block callback into the reservoir, then the
// primer's summary, the reservoir's end of source and the machine's end
// record. It takes pointers to the session thread's objects, so the session
// calls it with its own and the tests with theirs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "pipeline/buffer_profile.hpp"
#include "playback/capture_block_callback.hpp"
#include "playback/capture_gap_primer.hpp"
#include "playback/capture_heartbeat.hpp"
#include "sources/capture_consumer.hpp"
#include "sources/source_types.hpp"

namespace qov {

class PcmReservoir;
class StreamHandle;
class QoZyproWasapiSourceMachine;

// The capture entry the pump calls; empty: stream_wasapi_loopback_to_callback_stamped.
using LiveCaptureFn =
    std::function<WasapiLoopbackResult(const WasapiLoopbackConfig&, std::atomic<bool>&, const CaptureBlockCallback&)>;

struct LiveCapturePumpArgs {
  int32_t endpoint_ordinal = 0;
  std::string endpoint_id;  // empty: follow the default sink
  AirRxBufferProfile buffer_profile = kProfileMonitoring60;
  uint64_t source_block_frames = 352;
  uint64_t requested_prebuffer_frames = 2816;
  uint64_t effective_prebuffer_frames = 2816;
  StreamHandle* stream_handle = nullptr;  // null only in tests: no epoch reset, no governor
  PcmReservoir* reservoir = nullptr;
  QoZyproWasapiSourceMachine* live_source_machine = nullptr;
  std::atomic<bool>* capture_stop = nullptr;
  // Seams: the capture, the primer's settings (null: read from the
  // environment), the primer's clock (null: steady) and the log (empty: tx_log).
  LiveCaptureFn capture;
  const PrimerSettings* primer_settings = nullptr;
  const PrimerClock* primer_clock = nullptr;
  SessionLogFn log;
};

struct LiveCapturePumpOutcome {
  WasapiLoopbackResult result;
  PrimerSettings settings;
  uint64_t primer_packets = 0;
  uint64_t renderable_packets = 0;
};

// The settings of the session's capture: the endpoint, 44100 Hz stereo out
// of a 44100 Hz graph, blocks of source_block_frames, the profile's capture
// buffer and idle sleep, gain 1, reconnect allowed, 15 s link wait, every
// line to tx_log.
WasapiLoopbackConfig live_capture_config(int32_t endpoint_ordinal, const std::string& endpoint_id,
                                         AirRxBufferProfile profile, uint64_t source_block_frames);

// The "qoVASKgtk PUMP_BEGIN source=wasapi ..." line.
std::string live_capture_pump_begin_line(const LiveCapturePumpArgs& args);
// The "qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_SUMMARY:" line.
std::string live_capture_primer_summary_line(const PrimerSettings& settings, const CaptureHeartbeatState& heartbeat,
                                             const WasapiLoopbackResult& result);
// "WASAPI capture finished callbacks=.. frames=.. samples=.." and " error=.." when there is one.
std::string live_capture_finished_line(const WasapiLoopbackResult& result);

// Runs the whole live source on the calling thread; returns once the capture
// ended (stop, callback refusal, failure or stall) and the primer is joined.
// A primer that cannot start ends the source before the capture, with the
// reason as the capture's error. The reservoir's producer_done is set on
// every return; the primer is joined on every way out.
LiveCapturePumpOutcome run_live_capture_source(const LiveCapturePumpArgs& args);

}  // namespace qov
