/*
 * Keeps process-wide atomic function pointers and a frame count that tests may set to replace
 * parts of a session. Each getter loads its atomic and falls back to the real browse, health
 * runner or tone length when the value is unset. Using atomics lets a test install a seam on one
 * thread while the session thread reads it.
 */
#include "playback/session_seams.hpp"

#include "diagnostics/tone_test_report.hpp"
#include "state/scan_publish.hpp"

namespace qov {

namespace {
std::atomic<SessionBrowseFn> g_browse{nullptr};
std::atomic<HeartbeatRunner> g_heartbeat{nullptr};
std::atomic<MonitorRunner> g_monitor{nullptr};
// Zero means unset, so a test cannot ask for a zero-frame tone.
std::atomic<uint64_t> g_tone_frames{0};
std::atomic<SessionFaultHook> g_fault{nullptr};
}  // namespace

void set_session_fault_hook_for_test(SessionFaultHook hook) { g_fault.store(hook); }

void session_fault_point(const char* point) {
  // With no hook installed this does nothing; an exception thrown by a hook propagates to the
  // caller.
  if (const SessionFaultHook h = g_fault.load()) h(point);
}

void set_session_browse_for_test(SessionBrowseFn fn) { g_browse.store(fn); }

std::vector<BonjourRecord> session_browse(uint32_t seconds, const std::string& label, const std::atomic<bool>* stop) {
  // The pointer is loaded once, so the null check and the call use the same function even if a
  // test swaps it meanwhile.
  const SessionBrowseFn fn = g_browse.load();
  if (fn != nullptr) return fn(seconds, label, stop);
  return collect_bonjour_records_with_brenk_logs(seconds, label, stop);
}

void set_session_health_runners_for_test(HeartbeatRunner heartbeat, MonitorRunner monitor) {
  // The two pointers are stored separately, so a reader between the stores can see the new
  // heartbeat runner alongside the old monitor runner.
  g_heartbeat.store(heartbeat);
  g_monitor.store(monitor);
}

HeartbeatRunner session_heartbeat_runner() {
  const HeartbeatRunner r = g_heartbeat.load();
  return r != nullptr ? r : &run_feedback_heartbeat;
}

MonitorRunner session_monitor_runner() {
  const MonitorRunner r = g_monitor.load();
  return r != nullptr ? r : &run_master_clock_health_monitor;
}

void set_test_tone_frames_for_test(uint64_t frames) { g_tone_frames.store(frames); }

uint64_t test_tone_total_frames() {
  const uint64_t f = g_tone_frames.load();
  return f != 0 ? f : kToneTotalFrames;
}

}  // namespace qov
