#pragma once
// The loop of the feedback heartbeat: every interval one /feedback through the
// runtime, then the escalation of heartbeat_policy on failure (PT84 bursts,
// FLUSH re-anchor of the running stream, rebuild request). It tears nothing
// down: a rebuild marks the RTSP session order, the graph authority and the
// runtime's serializer, raises the cycle's rebuild request and ends the loop.
//
// The calls that leave the process go through `HeartbeatPorts`, so the whole
// escalation can be driven by a table without a receiver; the real ports
// (runtime_heartbeat_ports) speak to the receiver through g_state.runtime and
// the stream handle.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "health/session_supervision.hpp"
#include "policy/control_health.hpp"
#include "policy/graph_authority.hpp"
#include "policy/strict_rtsp_session.hpp"

namespace qov {

class StreamHandle;

struct HeartbeatPorts {
  // Held around every runtime request and the bookkeeping that follows it
  // (the runtime mutex first, then a machine's own mutex).
  std::mutex* runtime_mu = nullptr;
  std::function<bool(std::string& log)> send_feedback;
  std::function<bool(uint16_t seq, uint32_t rtptime, std::string& log)> send_flush_reanchor;
  std::function<void(std::string& log)> mark_recovering;
  std::function<bool(uint32_t count, uint32_t spacing_ms, std::string& detail)> send_pt84_burst;
  std::function<bool(uint16_t& seq, uint32_t& rtptime, const std::string& reason)> prepare_reanchor;
  std::function<void(bool flush_ok, const std::string& reason)> finish_reanchor;
  // Wakes the stream's media threads after a phase change of the graph.
  std::function<void()> notify_media;
  std::function<bool()> global_stop;
  std::function<std::string()> stop_audit;
  std::function<void(const std::string& line)> log;
  // One sleep step (100 ms nominal); a test passes a shorter one.
  std::function<void()> sleep_step;
};

// The ports of a real session: g_state.runtime under g_state.runtime_mu, the
// stream handle, g_state.stop_requested, the stop audit, tx_log and the
// health time base.
HeartbeatPorts runtime_heartbeat_ports(StreamHandle* handle);

// Upper bound of one heartbeat request's answer: the runtime mutex is held
// for one request at a time, so a Stop (which joins the heartbeat) and the
// monitor never wait behind a silent receiver longer than this, whatever the
// control connection's I/O time-out.
inline constexpr int kHeartbeatAnswerBoundMs = 3000;

struct HeartbeatLoopArgs {
  BrenkMirrorRtspSessionMachine* rtsp_session_machine = nullptr;
  QoZyproWip016GraphAuthority* graph_authority = nullptr;
  QoZyproControlSessionHealthMachine* control_health_machine = nullptr;
  SessionCycleFlags* flags = nullptr;
};

// Runs until the heartbeat or capture stop flag is set or a rebuild was
// requested; writes the start and exit lines.
void run_heartbeat_loop(const HeartbeatLoopArgs& args, const HeartbeatPorts& ports);

}  // namespace qov
