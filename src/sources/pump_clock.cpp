/*
 * Supplies the clock the file pumps use in production: a single process-wide steady-clock instance
 * whose sleeps wait for absolute monotonic deadlines.
 */
#include "sources/pump_clock.hpp"

#include <time.h>

#include <cerrno>

#include "core/clock.hpp"

namespace qov {

namespace {

class FilePumpSteadyClock final : public PacketClock {
 public:
  int64_t now_ns() const override { return static_cast<int64_t>(steady_clock_ns()); }
  void sleep_until_ns(int64_t deadline_ns) const override {
    // A deadline of zero or below returns at once; a sleep cut short by a signal retries the same
    // absolute deadline.
    if (deadline_ns <= 0) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline_ns / 1000000000);
    ts.tv_nsec = static_cast<long>(deadline_ns % 1000000000);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
};

}  // namespace

const PacketClock& file_pump_steady_clock() {
  static const FilePumpSteadyClock clock;
  return clock;
}

}  // namespace qov
