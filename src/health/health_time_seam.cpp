/*
 * Keeps the health sleep step in one relaxed atomic. A test setter of 0 restores the 100 ms
 * nominal step.
 */
#include "health/health_time_seam.hpp"

namespace qov {

namespace {
std::atomic<uint32_t> g_health_sleep_step_us{kHealthSleepStepUsNominal};
}

uint32_t health_sleep_step_us() { return g_health_sleep_step_us.load(std::memory_order_relaxed); }

void set_health_sleep_step_us_for_test(uint32_t us) {
  g_health_sleep_step_us.store(us == 0 ? kHealthSleepStepUsNominal : us, std::memory_order_relaxed);
}

}  // namespace qov
