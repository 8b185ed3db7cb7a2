// The worker's wait at the READY/GO barrier: a table of go files on a
// controlled clock (accepted with a matching or empty epoch, ignored with
// another, refused when malformed, fail-open after the deadline, a go file
// that appears late, a stop), and the wait for a target on the real clock.
#include <gtest/gtest.h>

#include <functional>

#include "core/clock.hpp"
#include "dualmono/dualmono_test_support.hpp"
#include "dualmono/worker_barrier.hpp"
#include "state/shared_state.hpp"

namespace qov {
namespace {

using test::TempDir;
using test::write_whole;

// Steady and wall time move only when the waiter sleeps or yields.
class FakeClock final : public WorkerBarrierClock {
 public:
  FakeClock(uint64_t steady, uint64_t unix) : steady_(steady), unix_(unix) {}
  uint64_t steady_ns() const override { return steady_; }
  uint64_t unix_ms() const override { return unix_; }
  void sleep_ms(uint64_t ms) const override {
    advance_ns(ms == 0 ? 50000 : ms * 1000000);
    ++sleeps;
  }
  void yield() const override {
    advance_ns(20000);
    ++yields;
  }
  void advance_ns(uint64_t ns) const {
    steady_ += ns;
    sub_ms_ += ns;
    unix_ += sub_ms_ / 1000000;
    sub_ms_ %= 1000000;
    if (on_time) on_time(unix_);
  }
  std::function<void(uint64_t)> on_time;
  mutable uint64_t sleeps = 0;
  mutable uint64_t yields = 0;

 private:
  mutable uint64_t steady_;
  mutable uint64_t unix_;
  mutable uint64_t sub_ms_ = 0;
};

std::size_t console_count(const std::string& needle) {
  std::lock_guard lock(g_state.mu);
  std::size_t n = 0;
  for (const auto& l : g_state.console_log.lines) n += l.find(needle) != std::string::npos;
  return n;
}

class WorkerBarrier : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QOZYGTK_GUI_VERBOSE_LOG", "1", 1);
    std::lock_guard lock(g_state.mu);
    g_state.console_log.clear();
  }
  void TearDown() override { ::unsetenv("QOZYGTK_GUI_VERBOSE_LOG"); }
};

constexpr uint64_t kSteady0 = 100000000000;  // 100 s
constexpr uint64_t kUnix0 = 1700000000000;
constexpr uint64_t kStart = kUnix0 + 1800;  // planned start, as the supervisor plans it

TEST_F(WorkerBarrier, GoFileTable) {
  const struct {
    const char* name;
    std::string go;  // empty: no file
    bool accepted;
    uint64_t target;
    const char* ignored;  // the one report line's verdict, or ""
  } cases[] = {
      {"matching epoch", "sync_epoch=777_pipewire target_qpc=100300000000 reason=both_workers_ready\n", true,
       100300000000, ""},
      {"empty epoch", "sync_epoch= target_qpc=100300000000\n", true, 100300000000, ""},
      {"no epoch", "target_qpc=100300000000\n", true, 100300000000, ""},
      {"target passed", "sync_epoch=777_pipewire target_qpc=99000000000\n", true, 99000000000, ""},
      {"other epoch", "sync_epoch=1_pipewire target_qpc=100300000000\n", false, 0, "verdict=other_epoch"},
      {"target zero", "sync_epoch=777_pipewire target_qpc=0\n", false, 0, ""},
      {"no target", "sync_epoch=777_pipewire reason=both_workers_ready\n", false, 0, ""},
      {"target text", "sync_epoch=777_pipewire target_qpc=abc\n", false, 0, "verdict=refused"},
      {"negative target", "sync_epoch=777_pipewire target_qpc=-1\n", false, 0, "verdict=refused"},
      {"target decades ahead", "sync_epoch=777_pipewire target_qpc=18446744073709551615\n", false, 0,
       "verdict=refused reason=target_qpc_more_than_10s_ahead"},
      {"cut line", "sync_epoch=777_pipewire target_q", false, 0, ""},
      {"empty file", "", false, 0, ""},
  };
  for (const auto& c : cases) {
    SetUp();
    TempDir dir;
    const std::string go = dir.file("pair_sync_go.txt");
    write_whole(go, c.go);
    FakeClock clock(kSteady0, kUnix0);
    std::atomic<bool> stop{false};
    const WorkerGoWait w = dualmono7_wait_for_go("left", "777_pipewire", go, kStart, clock, stop);
    EXPECT_FALSE(w.stopped) << c.name;
    EXPECT_EQ(w.go_accepted, c.accepted) << c.name;
    EXPECT_EQ(w.target_qpc, c.target) << c.name;
    if (c.accepted) {
      // The wait ends at the target, not before it and not a millisecond after.
      EXPECT_GE(clock.steady_ns(), c.target) << c.name;
      EXPECT_LT(clock.steady_ns(), std::max(c.target, kSteady0) + 1000000) << c.name;
      EXPECT_EQ(console_count("DUALMOON_SYNC_GO_RECEIVED: role=left sync_epoch=777_pipewire go_seen_qpc=100000000000 "
                              "target_qpc=" + std::to_string(c.target)),
                1u)
          << c.name;
      EXPECT_EQ(console_count("GO_TIMEOUT_FAIL_OPEN"), 0u) << c.name;
    } else {
      // Fail open at the deadline, 6 s after the planned start.
      EXPECT_GE(clock.unix_ms(), kStart + 6000) << c.name;
      EXPECT_LT(clock.unix_ms(), kStart + 6000 + 10) << c.name;
      EXPECT_EQ(console_count("DUALMOON_SYNC_GO_TIMEOUT_FAIL_OPEN: role=left sync_epoch=777_pipewire sync_go_file=\"" +
                              go + "\" fallback=start_unix_ms"),
                1u)
          << c.name;
    }
    const std::size_t reports = console_count("DUALMOON_SYNC_GO_FILE_IGNORED: role=left");
    EXPECT_EQ(reports, *c.ignored != '\0' ? 1u : 0u) << c.name;  // once, not on every 5 ms poll
    if (*c.ignored != '\0') {
      EXPECT_EQ(console_count(c.ignored), 1u) << c.name;
    }
  }
}

TEST_F(WorkerBarrier, GoFileThatAppearsLateIsTakenThen) {
  TempDir dir;
  const std::string go = dir.file("go.txt");
  FakeClock clock(kSteady0, kUnix0);
  bool written = false;
  clock.on_time = [&](uint64_t unix) {
    if (!written && unix >= kUnix0 + 2000) {
      written = true;
      write_whole(go, "sync_epoch=777_pipewire target_qpc=102500000000\n");
    }
  };
  std::atomic<bool> stop{false};
  const WorkerGoWait w = dualmono7_wait_for_go("right", "777_pipewire", go, kStart, clock, stop);
  EXPECT_TRUE(w.go_accepted);
  EXPECT_GE(w.go_seen_qpc, kSteady0 + 2000000000);
  EXPECT_LT(w.go_seen_qpc, kSteady0 + 2010000000);  // seen within a poll or two
  EXPECT_GE(clock.steady_ns(), 102500000000u);
}

TEST_F(WorkerBarrier, WithoutAGoPathTheWorkerStartsOnItsOwnDeadline) {
  FakeClock clock(kSteady0, kUnix0);
  std::atomic<bool> stop{false};
  const WorkerGoWait w = dualmono7_wait_for_go("left", "777_pipewire", "", kStart, clock, stop);
  EXPECT_FALSE(w.go_accepted);
  EXPECT_GE(clock.unix_ms(), kStart + 6000);
  // A planned start in the past: the deadline passed already, no wait at all.
  FakeClock late(kSteady0, kUnix0);
  const WorkerGoWait w2 = dualmono7_wait_for_go("left", "e", "", kUnix0 - 7000, late, stop);
  EXPECT_FALSE(w2.go_accepted);
  EXPECT_EQ(late.unix_ms(), kUnix0);
}

TEST_F(WorkerBarrier, APlannedStartAtTheEndOfTimeDoesNotWrap) {
  TempDir dir;
  write_whole(dir.file("go"), "sync_epoch=e target_qpc=100000000001\n");
  FakeClock clock(kSteady0, kUnix0);
  std::atomic<bool> stop{false};
  const WorkerGoWait w = dualmono7_wait_for_go("left", "e", dir.file("go"), UINT64_MAX - 10, clock, stop);
  EXPECT_TRUE(w.go_accepted);  // start + 6000 would wrap to a deadline long past
}

TEST_F(WorkerBarrier, StopEndsEveryWait) {
  TempDir dir;
  std::atomic<bool> stop{false};
  FakeClock polling(kSteady0, kUnix0);
  polling.on_time = [&](uint64_t unix) {
    if (unix >= kUnix0 + 1000) stop.store(true);
  };
  WorkerGoWait w = dualmono7_wait_for_go("left", "e", dir.file("none"), kStart, polling, stop);
  EXPECT_TRUE(w.stopped);
  EXPECT_LT(polling.unix_ms(), kUnix0 + 1010);

  stop.store(false);
  write_whole(dir.file("go"), "sync_epoch=e target_qpc=105000000000\n");
  FakeClock target(kSteady0, kUnix0);
  target.on_time = [&](uint64_t unix) {
    if (unix >= kUnix0 + 1000) stop.store(true);
  };
  w = dualmono7_wait_for_go("left", "e", dir.file("go"), kStart, target, stop);
  EXPECT_TRUE(w.stopped);
  EXPECT_TRUE(w.go_accepted);
  EXPECT_LT(target.steady_ns(), 105000000000u);
}

TEST_F(WorkerBarrier, RealClockWaitEndsAtTheTarget) {
  TempDir dir;
  const uint64_t target = steady_clock_ns() + 300000000;
  write_whole(dir.file("go"), "sync_epoch=e target_qpc=" + std::to_string(target) + "\n");
  std::atomic<bool> stop{false};
  const WorkerGoWait w =
      dualmono7_wait_for_go("left", "e", dir.file("go"), now_unix_ms(), system_worker_barrier_clock(), stop);
  const uint64_t left_at = steady_clock_ns();
  EXPECT_TRUE(w.go_accepted);
  EXPECT_GE(left_at, target);
  EXPECT_LT(left_at, target + 2000000000);  // a hang guard only: the machine may be loaded
}

}  // namespace
}  // namespace qov
