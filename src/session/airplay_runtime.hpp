#pragma once
// The one control-plane runtime of the process: every RTSP request of a
// session passes through it. It owns the control client, the session sockets
// and its side threads (timing responder, event-connection worker,
// control/retransmit listener).
#include <cstdint>
#include <mutex>

#include "diagnostics/marker_proofs.hpp"

namespace qov {

class QoOwnedAirplayRuntime {
 public:
  QoOwnedAirplayRuntime() = default;
  ~QoOwnedAirplayRuntime();
  QoOwnedAirplayRuntime(const QoOwnedAirplayRuntime&) = delete;
  QoOwnedAirplayRuntime& operator=(const QoOwnedAirplayRuntime&) = delete;

  // Stops and joins the runtime's side threads and closes their sockets.
  // Idempotent; the process calls it before main returns so that no thread of
  // the runtime outlives the process-wide objects it reads.
  void shutdown_threads();

  uint64_t session_generation() const;

  // Copies M7 and M8 with their detail texts from a discovery proof into the
  // setup markers; the other markers stay. The runtime lives inside the
  // shared state, whose runtime_mu the caller holds.
  void set_discovery_endpoint_proof(const MMarkerProofs& proof);
  // A copy of the setup markers; the caller holds runtime_mu as above.
  MMarkerProofs setup_markers_copy() const;

 private:
  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  MMarkerProofs setup_markers_;
};

}  // namespace qov
