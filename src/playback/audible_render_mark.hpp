#pragma once
// The diagnostic mark the Stop button writes before it releases: one line
// with the level meter, the published stream handles, the stop audit and the
// crash context at the moment of the press. It changes nothing.
#include <atomic>
#include <cstdint>

namespace qov {

// Running mark number: each mark adds one and prints the new value.
extern std::atomic<uint64_t> g_patch5_audible_mark_sequence;

// Logs "qoAP_ KSGAP7_PATCH10C_AUDIBLE_RENDER_FAILURE_MARK: ...". GTK thread.
void patch5_emit_audible_render_failure_mark(const char* reason);

}  // namespace qov
