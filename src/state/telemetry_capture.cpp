/*
 * Builds a TelemetrySnapshot: first the build id, then the window's choices, the console text and
 * the first receiver under g_state.mu, then the runtime's lifecycle summary under
 * g_state.runtime_mu in a separate scope.
 */
#include "state/telemetry_capture.hpp"

#include <mutex>

#include "core/build_identity.hpp"
#include "core/clock.hpp"
#include "state/shared_state.hpp"

namespace qov {

TelemetrySnapshot make_snapshot() {
  TelemetrySnapshot s;
  s.build_id = qozeqx_product_line();
  {
    std::lock_guard lock(g_state.mu);
    // The timestamp is taken under mu, with the fields it describes.
    s.unix_ms = now_unix_ms();
    s.source_mode = as_label(g_state.source_mode);
    s.buffer_profile = as_label(g_state.buffer_profile);
    s.airplay_audio_mode = telemetry_airplay_audio_mode(g_state.rtp_payload_type);
    s.audio_path = g_state.audio_path;
    s.logs = g_state.console_log.text();
    // With no scanned devices, receiver_summary keeps its default value.
    if (!g_state.devices.empty()) s.receiver_summary = g_state.devices.front().summary();
  }
  {
    std::lock_guard lock(g_state.runtime_mu);
    s.runtime_summary = g_state.runtime.lifecycle_summary();
  }
  return s;
}

}  // namespace qov
