#pragma once
// The one way into the lab-only Experiment-30 engine, for tests alone. The
// product never sets a handle's engine flag (its constructors and
// configure_audio_file_experiment30_governor clear it), so the engine's paths
// in the translator and the audio worker run only when a test switches it on
// here. The worker reads the flag once as it starts: the switch must come
// before the first push or flush, and refuses once the worker runs.
#include <mutex>

#include "pipeline/stream_handle.hpp"

namespace qov::test {

inline bool switch_experiment30_engine_on(StreamHandle& h) {
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.audio_worker_running) return false;
  h.experiment30_engine_enabled = true;
  return true;
}

}  // namespace qov::test
