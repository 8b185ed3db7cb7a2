#include "session/airplay_runtime.hpp"

namespace qov {

QoOwnedAirplayRuntime::~QoOwnedAirplayRuntime() { shutdown_threads(); }

void QoOwnedAirplayRuntime::shutdown_threads() {
  std::lock_guard lock(mu_);
  // The side threads join here once the handshake that starts them exists.
}

uint64_t QoOwnedAirplayRuntime::session_generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void QoOwnedAirplayRuntime::set_discovery_endpoint_proof(const MMarkerProofs& proof) {
  setup_markers_.m7 = proof.m7;
  setup_markers_.m8 = proof.m8;
  setup_markers_.m7_detail = proof.m7_detail;
  setup_markers_.m8_detail = proof.m8_detail;
}

MMarkerProofs QoOwnedAirplayRuntime::setup_markers_copy() const { return setup_markers_; }

}  // namespace qov
