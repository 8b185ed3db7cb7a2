// The monitor's ports in a real session.
#include <chrono>
#include <thread>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "health/health_time_seam.hpp"
#include "health/monitor_run.hpp"
#include "pipeline/pcm_reservoir.hpp"
#include "pipeline/stream_handle.hpp"
#include "state/shared_state.hpp"

namespace qov {

// Builds the ports for a real session by binding each one to a lambda over the given stream
// handle, the reservoir and the global shared state. Either pointer may be null: snapshot ports
// then return value-initialized snapshots, action ports do nothing, and ports that return a bool
// return false. The lambdas hold copies of the two pointers, so the handle and the reservoir must
// outlive every use of the returned ports.
MonitorPorts runtime_monitor_ports(StreamHandle* handle, PcmReservoir* reservoir) {
  MonitorPorts p;
  // The null check runs on every call, so a missing handle yields an empty snapshot each time
  // instead of failing.
  p.stream_snapshot = [handle] { return handle != nullptr ? handle->health_snapshot() : QoStreamHealthSnapshot{}; };
  p.rtx_snapshot = [] { return qozygtk_rtx_health_snapshot(); };
  p.shadow_snapshot = [] { return rc2a::snapshot(); };
  p.take_reservoir_view = [reservoir] {
    // Taking the view empties the reservoir's energy window, so a second call within the same
    // second sees an empty window.
    return reservoir != nullptr ? take_reservoir_health_view(*reservoir) : ReservoirHealthView{};
  };
  // This port returns only the cache record through cache_target(); it does not go through
  // take_reservoir_health_view.
  p.reservoir_cache = [reservoir] { return reservoir != nullptr ? reservoir->cache_target() : HanoiCacheTarget{}; };
  p.apply_governor_decision = [handle](const QoZyproRuntimeBufferGovernorMachine::Decision& d) {
    if (handle == nullptr) return;
    // The decision's action enum is passed to the handle as a plain int, together with the
    // governor's frame thresholds.
    handle->apply_wasapi_latency_governor_decision(static_cast<int>(d.action), d.trim_frames, d.target_frames,
                                                   d.soft_high_frames, d.hard_high_frames, d.emergency_high_frames);
  };
  p.request_reprime = [handle](uint64_t ceiling_frames, uint64_t packet_frames, const std::string& reason) {
    return handle != nullptr &&
           handle->request_wasapi_ddr_spsc_reprime_on_clock_starved(ceiling_frames, packet_frames, reason);
  };
  p.pt84_burst = [handle](uint32_t count, uint32_t spacing_ms, std::string& detail) {
    return handle != nullptr && handle->send_pt84_resync_burst(count, spacing_ms, detail);
  };
  p.notify_media = [handle] {
    if (handle == nullptr) return;
    handle->audio_worker_cv.notify_all();
    handle->sender_cv.notify_all();
  };
  p.runtime_mu = &g_state.runtime_mu;
  // The monitor calls this only while holding runtime_mu (see render_poisoned_recovery), so the
  // runtime state is changed under that lock.
  p.mark_recovering = [](std::string& log) { g_state.runtime.mark_control_recovering_owned(log); };
  p.note_render_poisoned = [](uint64_t session_id, uint64_t requested, uint64_t fulfilled, const std::string& why) {
    rc2a::note_receiver_render_poisoned(session_id, requested, fulfilled, why);
  };
  p.shadow_line = [](const char* label) { return rc2a::snapshot_line(label); };
  p.capture_diagnostics = [] { return pipewire_diagnostic_snapshot(); };
  p.experiment30_ack = [handle] { return handle != nullptr && handle->latch_audio_file_experiment30_survival_pass(); };
  p.global_stop = [] { return g_state.stop_requested.load(); };
  p.env = [](const char* name) { return env_get(name); };
  p.log = [](const std::string& line) { tx_log(line); };
  // The loop runs up to ten of these steps between ticks, so tick spacing is ten times
  // health_sleep_step_us().
  p.sleep_step = [] { std::this_thread::sleep_for(std::chrono::microseconds(health_sleep_step_us())); };
  p.steady_ns = [] { return steady_clock_ns(); };
  return p;
}

}  // namespace qov
