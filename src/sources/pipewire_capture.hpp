#pragma once
// The live audio source: captures the monitor of a PipeWire output sink (the
// default sink unless the caller names one), natively or through a managed
// pw-loopback node, and hands it to the caller as interleaved stereo int16
// blocks at the output rate, one block per PipeWire buffer, on the caller's
// thread, until the caller stops it, the stream fails or the callback refuses
// a block. The call blocks its thread for the whole capture.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sources/capture_consumer.hpp"
#include "sources/source_types.hpp"

namespace qov {

// The entry of the session thread and the pair-source broker.
WasapiLoopbackResult stream_wasapi_loopback_to_callback_stamped(const WasapiLoopbackConfig& config,
                                                                std::atomic<bool>& stop,
                                                                const CaptureBlockCallback& on_block);
// The capture itself.
WasapiLoopbackResult stream_pipewire_sink_monitor_to_callback_stamped(const WasapiLoopbackConfig& config,
                                                                      std::atomic<bool>& stop,
                                                                      const CaptureBlockCallback& on_block);

// Older entries with the same behaviour.
using CaptureBlockCallbackNoInfo =
    std::function<bool(const std::vector<int16_t>& samples, uint32_t sample_rate, uint16_t channels)>;
WasapiLoopbackResult stream_wasapi_loopback_to_homepod_stamped(const WasapiLoopbackConfig& config,
                                                               std::atomic<bool>& stop,
                                                               const CaptureBlockCallback& on_block);
WasapiLoopbackResult stream_wasapi_loopback_to_callback(const WasapiLoopbackConfig& config, std::atomic<bool>& stop,
                                                        const CaptureBlockCallbackNoInfo& on_block);
WasapiLoopbackResult stream_wasapi_loopback_to_homepod(const WasapiLoopbackConfig& config, std::atomic<bool>& stop,
                                                       const CaptureBlockCallbackNoInfo& on_block);

// The capture mode named by QOV_PIPEWIRE_CAPTURE_MODE (trimmed): unset,
// "native" and "native-sink" are the native mode; any other value, the
// empty one included, asks for the managed loopback.
bool capture_mode_is_native(const std::optional<std::string>& mode_value);

// Most frames the real-time ring may hold: max(rate / 50, 16 packets), with
// 882 for a rate of 0 and 5632 for a packet size of 0.
uint64_t capture_frame_budget(uint32_t graph_sample_rate, uint32_t packet_frames);

// How the capture starts its default-sink watcher thread: a std::thread
// running body, unless a test replaces it (an empty function restores it).
// The capture catches what the starter throws (a thread the system cannot
// create throws std::system_error) and ends with an error result.
using CaptureThreadStarter = std::function<std::thread(std::function<void()> body)>;
void set_capture_watcher_starter_for_test(CaptureThreadStarter starter);

}  // namespace qov
