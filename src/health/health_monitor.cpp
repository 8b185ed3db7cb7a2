/*
 * Converts the health monitor's arguments into MonitorSessionArgs and runs the generic monitor
 * loop with runtime ports built from the stream handle and the reservoir. The pointers are passed
 * on as they stand, so every object they point to must outlive the loop.
 */
#include "health/health_monitor.hpp"

#include "health/monitor_run.hpp"

namespace qov {

void run_master_clock_health_monitor(HealthMonitorArgs args) {
  MonitorSessionArgs m;
  m.graph_authority = args.graph_authority;
  m.rtsp_session_machine = args.rtsp_session_machine;
  m.buffer_governor_machine = args.buffer_governor_machine;
  m.flags = args.flags;
  m.monitor_ticks = args.monitor_ticks;
  // Without a continuity record, the mutex and detail pointers keep the defaults
  // MonitorSessionArgs gives them.
  if (args.render_continuity != nullptr) {
    m.render_continuity_mutex = &args.render_continuity->mu;
    m.render_continuity_detail = &args.render_continuity->detail;
  }
  m.session_id = args.session_id;
  m.buffer_profile = static_cast<uint32_t>(args.buffer_profile);
  m.source_mode = static_cast<uint32_t>(args.source_mode);
  m.stream_type = args.stream_type;
  m.packet_frames = args.packet_frames;
  m.sample_rate = args.sample_rate;
  m.render_risk_windows = args.render_risk_windows;
  m.max_render_risk_streak = args.max_render_risk_streak;
  run_monitor_loop(m, runtime_monitor_ports(args.stream_handle, args.reservoir));
}

}  // namespace qov
