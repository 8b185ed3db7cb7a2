#pragma once
// Takes a telemetry snapshot from the shared state.
#include "diagnostics/telemetry_snapshot.hpp"

namespace qov {

// Reads the window's choices, the first receiver of the last scan and the
// console text under g_state.mu, releases it, then reads the runtime's
// lifecycle summary under g_state.runtime_mu: never both at once, so it may
// run on any thread without joining the lock order. Logs nothing.
TelemetrySnapshot make_snapshot();

}  // namespace qov
