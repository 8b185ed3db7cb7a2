#pragma once
// The clock the file pumps pace on: the steady clock in production, a
// controlled one in tests, so a pump's whole schedule can run in
// milliseconds.
#include <cstdint>

#include "rtp/pacing.hpp"

namespace qov {

// The steady clock; sleeps on an absolute deadline (clock_nanosleep on
// CLOCK_MONOTONIC), resumed after each interruption by a signal, so sleep
// overruns never add up across blocks.
const PacketClock& file_pump_steady_clock();

}  // namespace qov
