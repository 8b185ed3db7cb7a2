#pragma once
// The source of a session and the PipeWire sinks the window can offer.
#include <cstdint>
#include <mutex>
#include <string>

namespace qov {

enum AudioSourceMode : uint32_t {
  kSourceAudioFile = 0,
  kSourcePipeWireMonitor = 1,
  kSourceTestTone = 2,
};
const char* audio_source_mode_name(AudioSourceMode m);

// One PipeWire output sink. The name keeps the word "wasapi" for the live
// capture source.
struct WasapiRenderEndpoint {
  std::string id;            // node name
  std::string display_name;  // node description
  bool is_default = false;
};

// Counters and texts of the live capture, for the capture diagnostics lines.
struct PipeWireDiagnostics {
  std::mutex mu;
  uint64_t callbacks = 0;
  uint64_t frames = 0;
  uint64_t ring_drops = 0;
  std::string node_name;
  std::string last_error;
};

extern PipeWireDiagnostics g_pw_diag;

}  // namespace qov
