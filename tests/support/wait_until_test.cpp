// The polling waits the tests share: they see a state another thread reaches,
// give up after the limit, and try once more after it.
#include "support/wait_until.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace qov::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitUntil, SeesAStateAnotherThreadReaches) {
  std::atomic<bool> set{false};
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    set = true;
  });
  const auto t0 = Clock::now();
  EXPECT_TRUE(wait_until([&] { return set.load(); }, 30000ms));
  EXPECT_LT(Clock::now() - t0, 20s) << "returns when the state is reached, not at the limit";
  t.join();
}

TEST(WaitUntil, GivesUpAfterTheLimitAndTriesOnceMoreAfterIt) {
  int calls = 0;
  const auto t0 = Clock::now();
  EXPECT_FALSE(wait_until([&] { return ++calls < 0; }, 50ms));
  EXPECT_GE(Clock::now() - t0, 50ms);
  EXPECT_GE(calls, 2);

  // A condition that first holds after the limit has passed still counts.
  const auto end = Clock::now() + 40ms;
  EXPECT_TRUE(wait_until([&] { return Clock::now() >= end; }, 40ms, 20ms));
}

TEST(WaitUntil, LockedVariantLetsTheWatchedThreadProgress) {
  std::mutex mu;
  int value = 0;  // guarded by mu
  std::thread writer([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(5ms);
      std::lock_guard<std::mutex> lock(mu);
      ++value;
    }
  });
  // The writer only gets the mutex between the tries.
  EXPECT_TRUE(wait_until_locked(mu, [&] { return value == 5; }, 30000ms));
  writer.join();
  EXPECT_FALSE(wait_until_locked(mu, [&] { return value == 6; }, 20ms));
}

}  // namespace
}  // namespace qov::test
