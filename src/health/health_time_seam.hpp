#pragma once
// The time base of the health threads. The heartbeat sleeps its interval in
// steps of this length (100 ms nominal: a stop is seen within one step) and
// the monitor's tick waits ten steps. A test scales the whole supervision
// down, so a 44-second recovery path runs in a few seconds; nothing in the
// product changes it.
#include <atomic>
#include <cstdint>

namespace qov {

inline constexpr uint32_t kHealthSleepStepUsNominal = 100000;

uint32_t health_sleep_step_us();
void set_health_sleep_step_us_for_test(uint32_t us);  // 0 = nominal

}  // namespace qov
