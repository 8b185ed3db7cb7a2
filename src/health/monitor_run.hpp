#pragma once
// The tick loop of the one-second master-clock health monitor. Once per tick,
// in a fixed order: the one-second line, the buffer governor's observation
// and decision (handed to the stream for the live capture), the frame-quantum
// audit, the ten-second governor line, the sequence-wrap watch, counter-reset
// events, the five-second aggregate and lines, the idle park, the
// render-continuity text, the PT85/PT84 policies and the render-poisoned
// verdict. It tears nothing down: it may only raise the cycle's capture stop
// (idle park) or ask for a rebuild (legacy sequence-wrap rekey, render
// poisoned).
//
// Everything outside the session's own machines goes through MonitorPorts,
// so a table of ticks can be run from scripted snapshots.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/rc2a.hpp"
#include "health/master_clock_health_line.hpp"
#include "health/session_supervision.hpp"
#include "pipeline/stream_health_snapshot.hpp"
#include "policy/graph_authority.hpp"
#include "policy/runtime_buffer_governor.hpp"
#include "policy/strict_rtsp_session.hpp"
#include "rtp/rtx_cache.hpp"
#include "sources/capture_diagnostics.hpp"

namespace qov {

class StreamHandle;
class PcmReservoir;

inline constexpr const char* kIdleParkSecondsEnv = "QOZYPRO_RC2A6_IDLE_PARK_SECONDS";
inline constexpr const char* kLegacySeq16RekeyEnv = "QOZYPRO_KSGAP6_ENABLE_LEGACY_SEQ16_PREWRAP_REKEY";

struct MonitorPorts {
  std::function<QoStreamHealthSnapshot()> stream_snapshot;
  std::function<QoRtxHealthSnapshot()> rtx_snapshot;
  std::function<rc2a::Snapshot()> shadow_snapshot;
  // The reservoir's cache record and energy window (the window is consumed).
  std::function<ReservoirHealthView()> take_reservoir_view;
  // The reservoir's cache record only (the block the PT85 stage prints).
  std::function<HanoiCacheTarget()> reservoir_cache;
  std::function<void(const QoZyproRuntimeBufferGovernorMachine::Decision&)> apply_governor_decision;
  std::function<bool(uint64_t ceiling_frames, uint64_t packet_frames, const std::string& reason)> request_reprime;
  std::function<bool(uint32_t count, uint32_t spacing_ms, std::string& detail)> pt84_burst;
  std::function<void()> notify_media;
  // Held around the runtime's recovering mark.
  std::mutex* runtime_mu = nullptr;
  std::function<void(std::string& log)> mark_recovering;
  std::function<void(uint64_t session_id, uint64_t requested, uint64_t fulfilled, const std::string& why)>
      note_render_poisoned;
  std::function<std::string(const char* label)> shadow_line;
  std::function<PipeWireDiagnosticSnapshot()> capture_diagnostics;
  std::function<bool()> experiment30_ack;
  std::function<bool()> global_stop;
  std::function<std::optional<std::string>(const char* name)> env;
  std::function<void(const std::string& line)> log;
  std::function<void()> sleep_step;  // 100 ms nominal; a tick waits ten
  std::function<uint64_t()> steady_ns;
};

// The ports of a real session: the handle, the reservoir, the process-wide
// retransmit cache and shadow record, g_state, the environment, tx_log and
// the health time base.
MonitorPorts runtime_monitor_ports(StreamHandle* handle, PcmReservoir* reservoir);

struct MonitorSessionArgs {
  QoZyproWip016GraphAuthority* graph_authority = nullptr;
  BrenkMirrorRtspSessionMachine* rtsp_session_machine = nullptr;
  QoZyproRuntimeBufferGovernorMachine* buffer_governor_machine = nullptr;
  SessionCycleFlags* flags = nullptr;
  std::atomic<uint64_t>* monitor_ticks = nullptr;
  std::mutex* render_continuity_mutex = nullptr;
  std::string* render_continuity_detail = nullptr;
  uint64_t session_id = 0;
  uint32_t buffer_profile = 1;
  uint32_t source_mode = 2;
  uint32_t stream_type = 96;
  uint64_t packet_frames = 352;
  uint64_t sample_rate = 44100;
  uint64_t render_risk_windows = 0;
  uint32_t max_render_risk_streak = 0;
};

// Runs until the monitor or capture stop flag is set, an idle park, or a
// render-poisoned recovery; always ends with the exit line.
void run_monitor_loop(const MonitorSessionArgs& args, const MonitorPorts& ports);

}  // namespace qov
