// The bridge's local pacing: a late wake is made up by the blocks behind it,
// a long stall restarts the pacing at now.
#include <gtest/gtest.h>

#include <cstdint>

#include "playback/reservoir_bridge.hpp"

namespace qov {
namespace {

TEST(ReservoirBridgePacing, LateWakesAreMadeUpLongStallsRestartAtNow) {
  // 352 frames: floor(352e6 / 44100) = 7981 us.
  EXPECT_EQ(bridge_block_period_us(352), 7981u);
  constexpr int64_t d = 7981000;
  constexpr int64_t t0 = 1000000000;
  struct Case {
    const char* what;
    int64_t now;
    int64_t next;
  };
  const Case cases[] = {
      {"woken early (a stop)", t0 - 5000000, t0 + d},
      {"on time", t0, t0 + d},
      {"late by one block", t0 + d + 1, t0 + d},
      // A 40 ms stall: the next blocks go at once until the pacing caught up.
      {"late by five blocks", t0 + 5 * d, t0 + d},
      {"late by exactly 125 blocks (998 ms)", t0 + 125 * d, t0 + d},
      // More than 125 blocks behind: the lost time is given up.
      {"late by 125 blocks and 1 ns", t0 + 125 * d + 1, t0 + 125 * d + 1 + d},
      {"a two-second stall", t0 + 2000000000, t0 + 2000000000 + d},
  };
  for (const Case& c : cases) EXPECT_EQ(bridge_next_deadline_ns(t0, c.now, d), c.next) << c.what;

  // Catching up after a 40 ms stall: one block per wake until the deadline is
  // ahead of the clock again, then one block per period.
  int64_t deadline = t0;
  const int64_t now = t0 + 5 * d;
  int immediate = 0;
  for (int i = 0; i < 10; ++i) {
    deadline = bridge_next_deadline_ns(deadline, now, d);
    if (deadline <= now) ++immediate;
  }
  EXPECT_EQ(immediate, 5);
  EXPECT_EQ(deadline, t0 + 10 * d);
}

}  // namespace
}  // namespace qov
