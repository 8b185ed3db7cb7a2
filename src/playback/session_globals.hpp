#pragma once
// The published stream handles of the running session and the session
// thread's handle. StreamHandle is the pipeline's per-receiver stream.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qov {

class StreamHandle;

extern std::mutex g_active_handle_mu;
extern StreamHandle* g_active_handle;
extern uint64_t g_active_handle_session_id;
extern StreamHandle* g_active_pair_left_handle;
extern StreamHandle* g_active_pair_right_handle;
extern uint64_t g_active_pair_session_id;

extern std::atomic<uint64_t> g_current_playback_session_id;
extern std::thread g_playback_thread;

// Lets the crash-context breadcrumb read the session id and the published
// handles. Idempotent.
void install_playback_crash_probes();

// Joins a session thread that is still joinable.
void join_playback_thread();

}  // namespace qov
