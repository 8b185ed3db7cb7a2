#pragma once
// Polling waits for tests that watch another thread or process reach a state
// which has no notification of its own. The limit only guards against a hang
// (pass a generous one: the machine may be loaded by parallel builds); the
// condition is always tried once more after the limit has passed, so a slow
// last step is not reported as a time-out. Header-only.
#include <chrono>
#include <mutex>
#include <thread>

namespace qov::test {

inline constexpr std::chrono::microseconds kWaitPollStep = std::chrono::milliseconds(2);

// True as soon as `done()` holds; false when it still fails after `limit`.
template <typename Pred>
bool wait_until(Pred&& done, std::chrono::milliseconds limit, std::chrono::microseconds step = kWaitPollStep) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const bool late = std::chrono::steady_clock::now() >= end;
    if (done()) return true;
    if (late) return false;
    std::this_thread::sleep_for(step);
  }
}

// The same with `done()` evaluated under `mu`, which is never held while
// sleeping, so the thread being watched can make progress.
template <typename Pred>
bool wait_until_locked(std::mutex& mu, Pred&& done, std::chrono::milliseconds limit,
                       std::chrono::microseconds step = kWaitPollStep) {
  return wait_until(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return done();
      },
      limit, step);
}

}  // namespace qov::test
