#include "health/health_monitor.hpp"

#include <chrono>
#include <thread>

namespace qov {

// The monitor's place in the session: from the source phase to the teardown.
// Its one-second tick (governor, PT84 policies, render-poisoned recovery,
// health lines) is the health subsystem's; until it is in, the thread only
// keeps its place and ends within 20 ms of its stop.
void run_master_clock_health_monitor(HealthMonitorArgs args) {
  if (args.flags == nullptr) return;
  while (!args.flags->monitor_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace qov
