/*
 * Copies the session, graph, control-health and flag handles into the heartbeat loop's arguments
 * and runs that loop on the ports of the stream handle.
 */
#include "health/feedback_heartbeat.hpp"

#include "health/heartbeat_loop.hpp"

namespace qov {

void run_feedback_heartbeat(FeedbackHeartbeatArgs args) {
  HeartbeatLoopArgs loop;
  loop.rtsp_session_machine = args.rtsp_session_machine;
  loop.graph_authority = args.graph_authority;
  loop.control_health_machine = args.control_health_machine;
  loop.flags = args.flags;
  run_heartbeat_loop(loop, runtime_heartbeat_ports(args.stream_handle));
}

}  // namespace qov
