/*
 * Checks the heartbeat policy functions alone, without the loop: the plan for a failed beat from
 * its streak, hard flag and current interval, the clamped backoff, the conversion of intervals
 * into 100 ms sleep steps, which beats write an OK line, and which error texts count as a dead
 * connection. Each check feeds plain values and compares the returned figures.
 */
#include "health/heartbeat_policy.hpp"

#include <gtest/gtest.h>

namespace qov {
namespace {

using Event = QoZyproControlSessionHealthMachine::Event;

// The escalation ladder: streak x soft/hard -> what the beat does.
TEST(HeartbeatPolicy, DecisionTable) {
  // Inputs are streak, hard and interval_before; every other field is the expected plan.
  struct Row {
    uint32_t streak;
    bool hard;
    uint32_t interval_before;
    uint32_t next_interval;
    Event event;
    bool log_only;
    uint32_t burst;
    uint32_t spacing;
    bool reanchor;
    bool rebuild;
  };
  // Soft rows: log only at streak 1, a 3@30 burst from 2, a FLUSH at 4 and 6, rebuild from 7 on.
  // Hard rows always rebuild with the interval back at 2000, adding a 6@20 burst at streaks 3 and
  // 4 but not at 1.
  const Row rows[] = {
      {1, false, 2000, 4000, Event::FeedbackTimeout, true, 0, 0, false, false},
      {2, false, 4000, 8000, Event::FeedbackTimeout, false, 3, 30, false, false},
      {3, false, 8000, 8000, Event::FeedbackTimeout, false, 3, 30, false, false},
      {4, false, 8000, 8000, Event::FeedbackTimeout, false, 3, 30, true, false},
      {5, false, 8000, 8000, Event::FeedbackTimeout, false, 3, 30, false, false},
      {6, false, 8000, 8000, Event::FeedbackTimeout, false, 3, 30, true, false},
      {7, false, 8000, 8000, Event::FeedbackTimeout, false, 3, 30, false, true},
      {9, false, 8000, 8000, Event::FeedbackTimeout, false, 3, 30, false, true},
      // After a successful FLUSH the interval restarts at 2000.
      {2, false, 2000, 4000, Event::FeedbackTimeout, false, 3, 30, false, false},
      // A dead connection: rebuild at once, a 6@20 burst first once earlier beats failed.
      {1, true, 2000, 2000, Event::TcpSocketError, false, 0, 0, false, true},
      {1, true, 8000, 2000, Event::TcpSocketError, false, 0, 0, false, true},
      {3, true, 8000, 2000, Event::TcpSocketError, false, 6, 20, false, true},
      {4, true, 8000, 2000, Event::TcpSocketError, false, 6, 20, false, true},
  };
  for (const Row& r : rows) {
    // Tags any failing expectation with the row's streak and hard flag.
    SCOPED_TRACE("streak=" + std::to_string(r.streak) + " hard=" + (r.hard ? "1" : "0"));
    const FeedbackFailurePlan p = plan_feedback_failure(r.streak, r.hard, r.interval_before);
    EXPECT_EQ(p.next_interval_ms, r.next_interval);
    EXPECT_EQ(p.health_event, r.event);
    EXPECT_EQ(p.log_only, r.log_only);
    EXPECT_EQ(p.burst_packets, r.burst);
    EXPECT_EQ(p.burst_spacing_ms, r.spacing);
    EXPECT_EQ(p.soft_reanchor, r.reanchor);
    EXPECT_EQ(p.rebuild, r.rebuild);
  }
}

TEST(HeartbeatPolicy, BackoffAndSleepSteps) {
  EXPECT_EQ(feedback_backoff_interval_ms(2000), 4000u);
  EXPECT_EQ(feedback_backoff_interval_ms(4000), 8000u);
  EXPECT_EQ(feedback_backoff_interval_ms(8000), 8000u);
  // Intervals below 2000 rise to 2000, and the largest uint32 clamps to 8000 rather than wrapping.
  EXPECT_EQ(feedback_backoff_interval_ms(0), 2000u);
  EXPECT_EQ(feedback_backoff_interval_ms(500), 2000u);
  EXPECT_EQ(feedback_backoff_interval_ms(0xFFFFFFFFu), 8000u);
  EXPECT_EQ(feedback_sleep_steps(2000), 20u);
  EXPECT_EQ(feedback_sleep_steps(8000), 80u);
  // Steps round up to whole 100 ms: 2050 gives 21, and 0 or 50 still give one step.
  EXPECT_EQ(feedback_sleep_steps(2050), 21u);
  EXPECT_EQ(feedback_sleep_steps(0), 1u);
  EXPECT_EQ(feedback_sleep_steps(50), 1u);
}

TEST(HeartbeatPolicy, OkLineBeats) {
  // Due on beats 1 to 3 and on each multiple of 15.
  for (uint64_t b : {1u, 2u, 3u, 15u, 30u, 45u, 150u}) EXPECT_TRUE(feedback_ok_line_due(b)) << b;
  for (uint64_t b : {4u, 5u, 14u, 16u, 29u, 31u, 149u}) EXPECT_FALSE(feedback_ok_line_due(b)) << b;
}

TEST(HeartbeatPolicy, HardDeadTokens) {
  // Each hard text holds a dead-connection token; the soft list shows matching is case-sensitive
  // and needs the whole token, so "socket dead" alone, wsa=10052 or a plain 500 stays soft.
  const char* hard[] = {
      "encrypted RTSP frame length read failed for POST cseq=9 recv=-1 errno=11",
      "peer closed recv=0 errno=0",
      "RTSP send failed errno=32",
      "RTSP socket dead before send: so_error=104",
      "zero_byte_send_failed errno=32",
      "wsa=10053",
      "wsa=10054",
      "WSAECONNABORTED",
      "WSAECONNRESET",
  };
  for (const char* t : hard) EXPECT_TRUE(feedback_text_has_hard_dead_token(t)) << t;
  const char* soft[] = {
      "",
      "M6 FEEDBACK_CONTROL_ONLY_OK: false encrypted /feedback failed: 500",
      "recv=10 bytes",
      "LENGTH READ FAILED",
      "wsa=10052",
      "socket dead",
  };
  for (const char* t : soft) EXPECT_FALSE(feedback_text_has_hard_dead_token(t)) << t;
}

}  // namespace
}  // namespace qov
