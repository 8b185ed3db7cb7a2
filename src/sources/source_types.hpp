#pragma once
// The records that pass between the live capture and its callers (the
// session thread and the pair-source broker), the source a session plays,
// and the PipeWire sinks the window can offer. The names keep the word
// "wasapi" for the live capture source, which is the PipeWire sink monitor.
#include <cstdint>
#include <functional>
#include <string>

namespace qov {

enum class AudioSourceMode : uint32_t {
  AudioFile = 0,
  PipeWireOutputMonitor = 1,
  TestTone = 2,
};
// "Audio File", "PipeWire Output Monitor", "Test Tone"; "Unknown" beyond.
const char* as_label(AudioSourceMode mode);

using CaptureLogger = std::function<void(const std::string&)>;

// The settings of one capture. endpoint_ordinal, output_channels, the graph_*
// shape fields, capture_buffer_ms and idle_sleep_ms are carried for the
// callers' lines; the capture's behaviour does not depend on them.
struct WasapiLoopbackConfig {
  int32_t endpoint_ordinal = 0;
  std::string endpoint_id;  // node name of the sink; empty = follow the default sink
  uint32_t output_sample_rate = 44100;  // 0 = 44100
  uint16_t output_channels = 2;
  uint32_t packet_frames = 352;       // sizes the real-time frame budget only
  uint32_t graph_sample_rate = 48000;  // rate asked of PipeWire; 0 = 44100
  uint16_t graph_channels = 2;
  uint16_t graph_bits_per_sample = 32;
  bool graph_float = true;
  uint32_t capture_buffer_ms = 60;
  uint32_t idle_sleep_ms = 2;
  float gain = 1.0f;  // not finite or not above 0 counts as 1
  bool allow_reconnect = true;
  uint32_t link_wait_ms = 15000;  // 0 = 15000
  CaptureLogger logger;           // receives every line of the capture; may be called from two threads
};

inline constexpr uint32_t kCaptureFlagDiscontinuity = 1u << 0;
inline constexpr uint32_t kCaptureFlagSilent = 1u << 1;

// The metadata handed with each delivered block.
struct WasapiLoopbackBlockInfo {
  uint64_t source_generation = 0;
  bool source_epoch_first_block = false;
  uint64_t device_position = 0;
  uint64_t qpc_100ns = 0;
  int64_t qpc_us = 0;
  uint32_t source_sample_rate = 0;
  uint32_t graph_sample_rate = 0;
  uint16_t graph_channels = 0;
  uint16_t graph_bits_per_sample = 0;
  bool graph_float = false;
  bool native_format_match = false;
  uint32_t source_frames = 0;
  uint32_t output_frames = 0;
  uint32_t capture_flags = 0;  // kCaptureFlagDiscontinuity | kCaptureFlagSilent
  bool source_qpc_valid = false;
  bool data_discontinuity = false;
  bool silent = false;
};

// What one capture returns.
struct WasapiLoopbackResult {
  uint64_t blocks = 0;
  uint64_t source_generation_changes = 0;
  uint64_t endpoint_generation_changes = 0;
  uint64_t last_source_generation = 1;
  uint64_t frames = 0;
  uint64_t samples = 0;
  uint64_t discontinuities = 0;
  std::string endpoint_label;
  std::string error;  // empty after a clean end
};

// One PipeWire output sink.
struct WasapiRenderEndpoint {
  std::string id;            // the node name; never empty
  std::string display_name;  // description, else nick, else the node name
  bool is_default = false;
};

}  // namespace qov
