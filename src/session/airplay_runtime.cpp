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

}  // namespace qov
