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

// Set by the session thread of a dual-mono worker fed by the pair pipe when
// its session asked for a network rebuild; the worker then exits with 75 so
// that the supervisor relaunches the pair.
extern std::atomic<bool> g_alpha15_worker_pair_transport_fault;

// Lets the crash-context breadcrumb read the session id and the published
// handles. Idempotent.
void install_playback_crash_probes();

// Joins a session thread that is still joinable (under g_playback_thread_mu,
// session_start.hpp).
void join_playback_thread();

}  // namespace qov
