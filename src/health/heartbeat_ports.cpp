// The heartbeat's ports in a real session: the runtime of g_state under its
// runtime mutex, and the session's stream handle.
#include <chrono>
#include <thread>

#include "control/rtsp_client.hpp"
#include "core/log_sink.hpp"
#include "diagnostics/stop_audit.hpp"
#include "health/health_time_seam.hpp"
#include "health/heartbeat_loop.hpp"
#include "pipeline/stream_handle.hpp"
#include "state/shared_state.hpp"

namespace qov {

// Each handle-facing lambda captures the handle pointer by value, so the handle must outlive the
// ports. With a null handle the burst and prepare ports return false and the other handle ports do
// nothing.
HeartbeatPorts runtime_heartbeat_ports(StreamHandle* handle) {
  HeartbeatPorts p;
  p.runtime_mu = &g_state.runtime_mu;
  p.send_feedback = [](std::string& log) {
    // The scoped bound lasts only for this one runtime call and caps its answer wait at
    // kHeartbeatAnswerBoundMs.
    ScopedRtspAnswerBound bound(kHeartbeatAnswerBoundMs);
    return g_state.runtime.send_feedback_owned(log);
  };
  p.send_flush_reanchor = [](uint16_t seq, uint32_t rtptime, std::string& log) {
    ScopedRtspAnswerBound bound(kHeartbeatAnswerBoundMs);
    return g_state.runtime.send_flush_reanchor_owned(seq, rtptime, log);
  };
  p.mark_recovering = [](std::string& log) { g_state.runtime.mark_control_recovering_owned(log); };
  p.send_pt84_burst = [handle](uint32_t count, uint32_t spacing_ms, std::string& detail) {
    return handle != nullptr && handle->send_pt84_resync_burst(count, spacing_ms, detail);
  };
  p.prepare_reanchor = [handle](uint16_t& seq, uint32_t& rtptime, const std::string& reason) {
    return handle != nullptr && handle->prepare_soft_rtp_reanchor_for_flush(seq, rtptime, reason);
  };
  p.finish_reanchor = [handle](bool flush_ok, const std::string& reason) {
    if (handle != nullptr) handle->finish_soft_rtp_reanchor_after_flush(flush_ok, reason);
  };
  // Wakes both the audio worker and the sender through their condition variables, so either can
  // see the new graph phase.
  p.notify_media = [handle] {
    if (handle == nullptr) return;
    handle->audio_worker_cv.notify_all();
    handle->sender_cv.notify_all();
  };
  p.global_stop = [] { return g_state.stop_requested.load(); };
  p.stop_audit = [] { return stop_audit_snapshot(); };
  p.log = [](const std::string& line) { tx_log(line); };
  // The step length is read on every sleep, so a test change takes effect from the next step.
  p.sleep_step = [] { std::this_thread::sleep_for(std::chrono::microseconds(health_sleep_step_us())); };
  return p;
}

}  // namespace qov
