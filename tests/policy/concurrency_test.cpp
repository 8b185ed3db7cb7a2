// The machines that several threads of one session drive at once: the graph
// authority (session thread, heartbeat, health monitor, stream senders), the
// strict RTSP session machine (session thread, heartbeat, monitor) and the
// control-session health machine (session thread, heartbeat). Each test checks
// an invariant that a lost update or a torn read would break; run them under
// a thread sanitizer as well as under the CI sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include "policy/control_health.hpp"
#include "policy/graph_authority.hpp"
#include "policy/strict_rtsp_session.hpp"

namespace qov {
namespace {

using Auth = QoZyproWip016GraphAuthority;

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Senders bound to a generation must fall silent for good once a reset has
// begun a newer one, while the session thread keeps cycling passes and the
// heartbeat and monitor move the same authority.
TEST(PolicyConcurrency, StaleGenerationNeverEmitsWhileSessionCycles) {
  constexpr int kPasses = 300;
  Auth auth;
  std::atomic<uint64_t> bound_generation{0};  // what a fresh handle binds to
  std::atomic<uint64_t> newest_generation{0}; // published after each reset
  std::atomic<bool> done{false};
  std::atomic<uint64_t> violations{0};
  std::atomic<uint64_t> emitted{0};

  std::vector<std::thread> threads;
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        const uint64_t g = bound_generation.load(std::memory_order_acquire);
        for (int i = 0; g != 0 && i < 50; ++i) {
          const bool newer_exists = newest_generation.load(std::memory_order_acquire) > g;
          const bool may_send = auth.can_emit_media(g);
          if (may_send) emitted.fetch_add(1, std::memory_order_relaxed);
          if (newer_exists && may_send) violations.fetch_add(1, std::memory_order_relaxed);
        }
        // Leave the core to the session thread on a machine with few of them.
        std::this_thread::yield();
      }
    });
  }
  threads.emplace_back([&] {  // the feedback heartbeat: soft re-anchors
    uint16_t seq = 0;
    while (!done.load(std::memory_order_acquire)) {
      ++seq;
      if (auth.begin_soft_reanchor(seq, seq * 352u, "feedback_fail_streak_3")) {
        auth.finish_soft_reanchor(seq % 4 != 0, "feedback_fail_streak_3");
      }
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {  // the health monitor: an occasional rebuild
    int n = 0;
    while (!done.load(std::memory_order_acquire)) {
      if (++n % 64 == 0) auth.request_rebuild("receiver_render_poisoned_pt85_storm");
      (void)auth.one_line("graph_authority", 0);
      std::this_thread::yield();
    }
  });

  for (int pass = 1; pass <= kPasses; ++pass) {  // the session thread
    auth.reset(77, "full_recovery_cycle_" + std::to_string(pass));
    const uint64_t g = auth.generation();
    newest_generation.store(g, std::memory_order_release);
    auth.arm("session_engine_prime_before_connect");
    auth.prime("rtsp_connected_paired_setup_allowed");
    auth.start_running(static_cast<uint16_t>(pass), static_cast<uint32_t>(pass) * 352u,
                       "stream_handle_created_and_rtsp_state_playing", 1);
    bound_generation.store(g, std::memory_order_release);
    std::this_thread::yield();
    if (pass % 3 == 0) auth.stop("before_StreamHandle_close");
  }
  done.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();

  EXPECT_EQ(violations.load(), 0u);
  EXPECT_EQ(auth.generation(), static_cast<uint64_t>(kPasses));
  // The last pass stopped: nothing may emit for any generation.
  for (uint64_t g = 0; g <= auth.generation() + 1; ++g) EXPECT_FALSE(auth.can_emit_media(g));
}

// A stop issued while every other caller keeps moving the authority wins:
// no move is accepted after it, and every refusal is counted exactly once.
// However the threads are scheduled, every driver keeps going until it has
// made a fixed number of moves after it saw the stop, so the check after the
// stop is never left empty on a loaded machine.
TEST(PolicyConcurrency, StopWinsOverConcurrentMoves) {
  constexpr int kDrivers = 4;
  constexpr int kOpsPerDriver = 4000;
  constexpr int kOpsAfterStop = 600;
  Auth auth;
  auth.reset(5, "playback_worker_start");
  auth.arm("a");
  auth.start_running(1, 352, "run", 1);

  std::atomic<bool> stopped{false};
  std::atomic<uint64_t> refusals{0};
  std::atomic<uint64_t> accepted_after_stop{0};
  std::atomic<uint64_t> emitted_after_stop{0};
  std::latch start(kDrivers + 1);
  const uint64_t g = auth.generation();

  std::vector<std::thread> drivers;
  for (int d = 0; d < kDrivers; ++d) {
    drivers.emplace_back([&, d] {
      start.arrive_and_wait();
      int moves_after_stop = 0;
      int i = 0;
      while (moves_after_stop < kOpsAfterStop) {
        const bool after_stop = stopped.load(std::memory_order_acquire);
        if (!after_stop && i >= kOpsPerDriver) {
          // The session thread has not stopped the graph yet; wait for it.
          std::this_thread::yield();
          continue;
        }
        if (after_stop) ++moves_after_stop;
        ++i;
        bool ok = false;
        switch ((i + d) % 6) {
          case 0: ok = auth.arm("x"); break;
          case 1: ok = auth.prime("x"); break;
          case 2: ok = auth.start_running(static_cast<uint16_t>(i), 0, "x", 2); break;
          case 3: ok = auth.request_rebuild("x"); break;
          case 4: ok = auth.begin_soft_reanchor(static_cast<uint16_t>(i), 0, "x"); break;
          case 5: ok = auth.finish_soft_reanchor(true, "x"); break;
        }
        if (!ok) refusals.fetch_add(1, std::memory_order_relaxed);
        if (after_stop && ok) accepted_after_stop.fetch_add(1, std::memory_order_relaxed);
        if (after_stop && auth.can_emit_media(g)) emitted_after_stop.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  start.arrive_and_wait();
  std::this_thread::yield();
  auth.stop("before_StreamHandle_close");
  stopped.store(true, std::memory_order_release);
  for (auto& t : drivers) t.join();

  EXPECT_EQ(accepted_after_stop.load(), 0u);
  EXPECT_EQ(emitted_after_stop.load(), 0u);
  EXPECT_EQ(auth.phase(), Auth::Phase::Stopping);
  EXPECT_EQ(auth.illegal_transition_count(), refusals.load());
  EXPECT_FALSE(auth.can_emit_media(g));
}

// Session thread, heartbeat and monitor all tear the RTSP session down at
// once: exactly one of them moves it, the others write no-op lines.
TEST(PolicyConcurrency, ConcurrentTeardownMovesOnce) {
  constexpr int kRounds = 50;
  constexpr int kThreads = 3;
  for (int round = 0; round < kRounds; ++round) {
    BrenkMirrorRtspSessionMachine m;
    m.reset(1, "playback_worker_start");
    std::string setup;
    ASSERT_TRUE(m.set_connected(setup) && m.set_paired(setup) && m.process_setup_phase1(setup) &&
                m.process_setup_phase2(setup) && m.note_record_ok(setup) && m.start_playing(setup));

    std::vector<std::string> logs(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    const char* whys[kThreads] = {"user_or_source_stop", "feedback_failure_rebuild_threshold",
                                  "receiver_render_poisoned_pt85_storm"};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        std::string probe;
        (void)m.require_streaming_like("feedback", probe);
        m.note_feedback_ok();
        m.teardown(logs[t], whys[t]);
      });
    }
    for (auto& t : threads) t.join();
    std::string all;
    for (const auto& l : logs) all += l;
    EXPECT_EQ(count_of(all, "from=Playing to=TearingDown"), 1u) << all;
    EXPECT_EQ(count_of(all, "STATE_TEARDOWN_NOOP"), static_cast<size_t>(kThreads - 1)) << all;
    EXPECT_EQ(m.state(), BrenkMirrorRtspSessionMachine::State::TearingDown);
  }
}

// Feedback and FLUSH results that the heartbeat reports outside streaming are
// counted one by one, none lost to a race.
TEST(PolicyConcurrency, StaleEventsCountedExactly) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  BrenkMirrorRtspSessionMachine m;
  m.reset(2, "playback_worker_start");
  std::string log;
  ASSERT_TRUE(m.set_connected(log) && m.set_paired(log));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (t % 2 == 0) {
          m.note_feedback_ok();
        } else {
          m.note_flush_result(true);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.stale_event_count(), static_cast<uint64_t>(kThreads) * kEach);
  EXPECT_FALSE(m.feedback_ok());
  EXPECT_FALSE(m.flush_ok());
}

// The session thread's first feedback and the heartbeat's attempts land on
// one health machine: every miss counts and every line is written whole.
TEST(PolicyConcurrency, ControlHealthCountsEveryMiss) {
  constexpr int kThreads = 2;
  constexpr int kEach = 2000;
  QoZyproControlSessionHealthMachine m;
  m.reset(3, "playback_worker_start");
  std::vector<std::string> logs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        m.apply(QoZyproControlSessionHealthMachine::Event::FeedbackTimeout, logs[t]);
        (void)m.rebuild_required();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.feedback_miss_streak(), static_cast<uint32_t>(kThreads * kEach));
  EXPECT_EQ(m.state(), QoZyproControlSessionHealthMachine::State::RebuildRequired);
  size_t lines = 0;
  for (const auto& l : logs) lines += count_of(l, "qoAP_ WIP016H4_CONTROL_HEALTH_TRANSITION: session_id=3 ");
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEach));
  // Every streak value from 1 to the total was printed exactly once.
  std::vector<int> seen(kThreads * kEach + 1, 0);
  for (const auto& l : logs) {
    for (size_t pos = l.find("feedback_miss_streak="); pos != std::string::npos;
         pos = l.find("feedback_miss_streak=", pos + 1)) {
      const unsigned long v = std::strtoul(l.c_str() + pos + 21, nullptr, 10);
      ASSERT_LT(v, seen.size());
      ++seen[v];
    }
  }
  EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), 1), kThreads * kEach);
}

}  // namespace
}  // namespace qov
