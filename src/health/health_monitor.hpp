#pragma once
// The one-second master-clock health monitor of a streaming session: started
// by the session thread after the heartbeat, joined in the teardown after
// setting `flags.monitor_stop`.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "health/session_supervision.hpp"
#include "pipeline/buffer_profile.hpp"
#include "pipeline/pcm_reservoir.hpp"
#include "pipeline/stream_handle.hpp"
#include "policy/graph_authority.hpp"
#include "policy/runtime_buffer_governor.hpp"
#include "policy/strict_rtsp_session.hpp"
#include "sources/source_types.hpp"

namespace qov {

// The render-continuity marker (M11) the monitor keeps for the session's
// final record.
struct RenderContinuityRecord {
  std::mutex mu;
  bool ok = true;  // starting value; the final record may clear it
  std::string detail = "M11 pending: no render-health windows observed yet";
};

struct HealthMonitorArgs {
  QoZyproWip016GraphAuthority* graph_authority = nullptr;
  BrenkMirrorRtspSessionMachine* rtsp_session_machine = nullptr;
  QoZyproRuntimeBufferGovernorMachine* buffer_governor_machine = nullptr;
  StreamHandle* stream_handle = nullptr;
  PcmReservoir* reservoir = nullptr;
  SessionCycleFlags* flags = nullptr;
  RenderContinuityRecord* render_continuity = nullptr;
  std::atomic<uint64_t>* monitor_ticks = nullptr;
  uint64_t session_id = 0;
  AirRxBufferProfile buffer_profile = kProfileMonitoring60;
  AudioSourceMode source_mode = AudioSourceMode::TestTone;
  uint32_t stream_type = 96;
  uint64_t packet_frames = 352;
  uint64_t effective_prebuffer_frames = 2816;
  uint64_t sample_rate = 44100;
  // The monitor's own counters, printed in its detail text.
  uint64_t render_risk_windows = 0;
  uint32_t max_render_risk_streak = 0;
};

// The monitor's work. It returns once `flags->monitor_stop` is set. A
// rebuild or an idle park ends the cycle through `flags->request_rebuild()`
// or by raising `flags->capture_stop`. What it throws is caught where the
// session's thread body begins, which then ends the session in order.
void run_master_clock_health_monitor(HealthMonitorArgs args);

}  // namespace qov
