#pragma once
// What the feedback heartbeat does after each /feedback, as plain functions of
// the beat's outcome: the backoff of the interval, the hard-dead tokens, when
// the OK line is written, and the escalation ladder of a failure streak (log
// only, PT84 burst, FLUSH re-anchor, rebuild). No I/O and no clock: the
// heartbeat thread carries the decisions out.
#include <cstdint>
#include <string_view>

#include "policy/control_health.hpp"

namespace qov {

inline constexpr uint32_t kFeedbackBaseIntervalMs = 2000;
inline constexpr uint32_t kFeedbackMaxIntervalMs = 8000;
inline constexpr uint32_t kFeedbackSleepStepMs = 100;
// A soft failure streak at this length asks for a rebuild.
inline constexpr uint32_t kFeedbackSoftRebuildStreak = 7;

// The interval after a soft failure: doubled, at most 8000, at least 2000.
uint32_t feedback_backoff_interval_ms(uint32_t interval_ms);
// The number of sleep steps of one interval: ceil(max(interval, step) / step).
uint32_t feedback_sleep_steps(uint32_t interval_ms, uint32_t step_ms = kFeedbackSleepStepMs);
// True for beats 1, 2, 3 and every multiple of 15.
bool feedback_ok_line_due(uint64_t beat);
// True when the failure text shows a dead control connection (a closed or
// reset socket, a read that ran into the I/O time-out, a failed send).
bool feedback_text_has_hard_dead_token(std::string_view text);

// What a failed beat leads to.
struct FeedbackFailurePlan {
  uint32_t next_interval_ms = kFeedbackBaseIntervalMs;
  QoZyproControlSessionHealthMachine::Event health_event = QoZyproControlSessionHealthMachine::Event::FeedbackTimeout;
  bool log_only = false;           // the first soft failure: the SOFT_FAULT line and nothing else
  uint32_t burst_packets = 0;      // 0 = no PT84 burst
  uint32_t burst_spacing_ms = 0;
  bool soft_reanchor = false;      // FLUSH re-anchor after the burst
  bool rebuild = false;            // ask for a full rebuild after the burst (if any)
};

// `streak` counts this failure (1 for the first); `hard` is the latched
// hard-dead flag; `interval_ms` the interval before this beat.
FeedbackFailurePlan plan_feedback_failure(uint32_t streak, bool hard, uint32_t interval_ms);

}  // namespace qov
