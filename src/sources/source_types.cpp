#include "sources/source_types.hpp"

#include "core/startup_order.hpp"

namespace qov {

QOV_STARTUP_OBJECT(kStartupRowPipeWireDiagnostics) PipeWireDiagnostics g_pw_diag;

const char* audio_source_mode_name(AudioSourceMode m) {
  switch (m) {
    case kSourceAudioFile: return "Audio File";
    case kSourcePipeWireMonitor: return "PipeWire Output Monitor";
    case kSourceTestTone: return "Test Tone";
  }
  return "Unknown";
}

}  // namespace qov
