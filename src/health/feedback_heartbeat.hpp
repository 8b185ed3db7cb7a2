#pragma once
// The feedback heartbeat of a streaming session: a thread the session thread
// starts once the stream runs and its first /feedback was sent, and joins in
// the teardown after setting `flags.heartbeat_stop`.
#include <cstdint>

#include "health/session_supervision.hpp"
#include "pipeline/stream_handle.hpp"
#include "policy/control_health.hpp"
#include "policy/graph_authority.hpp"
#include "policy/strict_rtsp_session.hpp"

namespace qov {

// What the session thread hands the heartbeat; every object outlives the
// thread (they belong to the session thread's cycle and are destroyed only
// after the join).
struct FeedbackHeartbeatArgs {
  BrenkMirrorRtspSessionMachine* rtsp_session_machine = nullptr;
  QoZyproWip016GraphAuthority* graph_authority = nullptr;
  QoZyproControlSessionHealthMachine* control_health_machine = nullptr;
  SessionCycleFlags* flags = nullptr;
  StreamHandle* stream_handle = nullptr;
  uint64_t session_id = 0;
};

// The heartbeat's work. It returns once `flags->heartbeat_stop` is set. A
// rebuild is asked for only through `flags->request_rebuild()`. What it
// throws (a line that cannot be built for want of memory) is caught where
// the session's thread body begins, which then ends the session in order.
void run_feedback_heartbeat(FeedbackHeartbeatArgs args);

}  // namespace qov
