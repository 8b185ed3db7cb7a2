#pragma once
// The worker's half of the READY/GO barrier: after writing phase "ready" the
// worker polls the go file every 5 ms until it accepts one, then waits for
// the common target on the steady clock; without an acceptable go file it
// starts on its own 6 s after the planned start (fail open). The clocks and
// the sleep come from a seam so the deadline logic runs in tests without
// waiting it out.
#include <atomic>
#include <cstdint>
#include <string>

namespace qov {

class WorkerBarrierClock {
 public:
  virtual ~WorkerBarrierClock() = default;
  virtual uint64_t steady_ns() const = 0;
  virtual uint64_t unix_ms() const = 0;
  virtual void sleep_ms(uint64_t ms) const = 0;  // the whole time, also across signals
  virtual void yield() const = 0;
};
// The machine's monotonic and wall clocks.
const WorkerBarrierClock& system_worker_barrier_clock();

// How long after the planned start a worker still waits for the go file.
inline constexpr uint64_t kGoDeadlineAfterStartMs = 6000;

struct WorkerGoWait {
  bool go_accepted = false;
  uint64_t target_qpc = 0;  // 0 without an accepted go file
  uint64_t go_seen_qpc = 0;
  bool stopped = false;  // the stop flag ended the wait early
};

// Polls go_path until it accepts a go file of this worker's epoch or the
// deadline (start_unix_ms + 6000, saturating) passes; then waits for the
// target. A go file of another launch is ignored and a malformed one refused,
// each reported once per reason. Returns early, with stopped set, once stop
// is set.
WorkerGoWait dualmono7_wait_for_go(const std::string& role, const std::string& sync_epoch, const std::string& go_path,
                                   uint64_t start_unix_ms, const WorkerBarrierClock& clock,
                                   const std::atomic<bool>& stop);

}  // namespace qov
