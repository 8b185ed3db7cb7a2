#include "sources/source_types.hpp"

namespace qov {

PipeWireDiagnostics g_pw_diag;

const char* audio_source_mode_name(AudioSourceMode m) {
  switch (m) {
    case kSourceAudioFile: return "Audio File";
    case kSourcePipeWireMonitor: return "PipeWire Output Monitor";
    case kSourceTestTone: return "Test Tone";
  }
  return "Unknown";
}

}  // namespace qov
