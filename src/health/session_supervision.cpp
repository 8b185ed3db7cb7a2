/*
 * Keeps one atomic end state per cycle. It moves from streaming to rebuild-requested and then to
 * teardown-after-rebuild, or from streaming straight to a plain teardown. Compare-exchange makes
 * racing callers agree on a single outcome.
 */
#include "health/session_supervision.hpp"

namespace qov {

void SessionCycleFlags::reset_for_cycle() {
  // This must run before the side threads start. A state left over from the previous cycle's
  // teardown would refuse every rebuild request.
  capture_stop.store(false);
  watcher_release.store(0);
  heartbeat_stop.store(false);
  monitor_stop.store(false);
  heartbeat_hard_fault.store(false);
  feedback_attempts.store(0);
  feedback_ok.store(0);
  feedback_fail.store(0);
  feedback_fail_streak.store(0);
  feedback_interval_ms.store(2000);
  end_state_.store(kStreaming);
}

bool SessionCycleFlags::request_rebuild() {
  uint32_t expected = kStreaming;
  // A repeat request counts again and raises capture_stop again. Once a teardown state is reached,
  // the exchange fails and nothing changes.
  if (end_state_.compare_exchange_strong(expected, kRebuildRequested) || expected == kRebuildRequested) {
    capture_stop.store(true);
    return true;
  }
  return false;
}

bool SessionCycleFlags::rebuild_requested() const {
  const uint32_t s = end_state_.load();
  return s == kRebuildRequested || s == kTeardownAfterRebuild;
}

bool SessionCycleFlags::begin_teardown() {
  uint32_t s = end_state_.load();
  for (;;) {
    if (s == kTeardownPlain || s == kTeardownAfterRebuild) return s == kTeardownAfterRebuild;
    const uint32_t next = s == kRebuildRequested ? kTeardownAfterRebuild : kTeardownPlain;
    // A failed weak exchange reloads s, so the loop re-decides from the state another thread
    // wrote.
    if (end_state_.compare_exchange_weak(s, next)) return next == kTeardownAfterRebuild;
  }
}

bool SessionCycleFlags::teardown_begun() const {
  const uint32_t s = end_state_.load();
  return s == kTeardownPlain || s == kTeardownAfterRebuild;
}

}  // namespace qov
