/*
 * Defines the running session's published stream handles, all guarded by g_active_handle_mu,
 * together with the session thread object. It also feeds the crash-context probes from these
 * globals. The probes read the session id atomically and the handles under the mutex.
 */
#include "playback/session_globals.hpp"

#include "core/crash_context.hpp"
#include "core/startup_order.hpp"
#include "playback/session_start.hpp"

namespace qov {

std::mutex g_active_handle_mu;
StreamHandle* g_active_handle = nullptr;
uint64_t g_active_handle_session_id = 0;
StreamHandle* g_active_pair_left_handle = nullptr;
StreamHandle* g_active_pair_right_handle = nullptr;
uint64_t g_active_pair_session_id = 0;

std::atomic<uint64_t> g_current_playback_session_id{0};
QOV_STARTUP_OBJECT(kStartupRowPlaybackThread) std::thread g_playback_thread;
std::atomic<bool> g_alpha15_worker_pair_transport_fault{false};

namespace {
uint64_t current_session_id() { return g_current_playback_session_id.load(); }

void active_handles(bool& active, uint64_t& session_id) {
  std::lock_guard lock(g_active_handle_mu);
  active = g_active_handle != nullptr || g_active_pair_left_handle != nullptr || g_active_pair_right_handle != nullptr;
  // When a single handle is published, its session id is reported; otherwise the pair's id is
  // reported.
  session_id = g_active_handle != nullptr ? g_active_handle_session_id : g_active_pair_session_id;
}
}  // namespace

void install_playback_crash_probes() { install_crash_context_session_probes(current_session_id, active_handles); }

void join_playback_thread() {
  std::lock_guard lock(g_playback_thread_mu);
  if (g_playback_thread.joinable()) g_playback_thread.join();
}

}  // namespace qov
