#include "health/heartbeat_policy.hpp"

#include <algorithm>
#include <array>

namespace qov {

namespace {
// Texts the control client and the runtime write when the connection itself
// is gone; anything else (an error status, a refused state) is soft.
constexpr std::array<std::string_view, 9> kHardDeadTokens = {
    "recv=0",   "length read failed", "RTSP send failed", "RTSP socket dead before send", "zero_byte_send_failed",
    "wsa=10053", "wsa=10054",         "WSAECONNABORTED",  "WSAECONNRESET"};
}  // namespace

uint32_t feedback_backoff_interval_ms(uint32_t interval_ms) {
  const uint64_t doubled = static_cast<uint64_t>(interval_ms) * 2;
  return static_cast<uint32_t>(std::clamp<uint64_t>(doubled, kFeedbackBaseIntervalMs, kFeedbackMaxIntervalMs));
}

uint32_t feedback_sleep_steps(uint32_t interval_ms, uint32_t step_ms) {
  if (step_ms == 0) step_ms = kFeedbackSleepStepMs;
  const uint32_t span = std::max(interval_ms, step_ms);
  return (span + step_ms - 1) / step_ms;
}

bool feedback_ok_line_due(uint64_t beat) { return beat <= 3 || beat % 15 == 0; }

bool feedback_text_has_hard_dead_token(std::string_view text) {
  for (std::string_view token : kHardDeadTokens)
    if (text.find(token) != std::string_view::npos) return true;
  return false;
}

FeedbackFailurePlan plan_feedback_failure(uint32_t streak, bool hard, uint32_t interval_ms) {
  using Event = QoZyproControlSessionHealthMachine::Event;
  FeedbackFailurePlan p;
  if (hard) {
    // A dead connection never recovers by waiting: rebuild in this beat, after
    // a burst when the receiver has already missed earlier beats.
    p.next_interval_ms = kFeedbackBaseIntervalMs;
    p.health_event = Event::TcpSocketError;
    if (streak >= 2) {
      p.burst_packets = 6;
      p.burst_spacing_ms = 20;
    }
    p.rebuild = true;
    return p;
  }
  p.next_interval_ms = feedback_backoff_interval_ms(interval_ms);
  p.health_event = Event::FeedbackTimeout;
  if (streak <= 1) {
    p.log_only = true;
    return p;
  }
  p.burst_packets = 3;
  p.burst_spacing_ms = 30;
  if (streak == 4 || streak == 6) p.soft_reanchor = true;
  if (streak >= kFeedbackSoftRebuildStreak) p.rebuild = true;
  return p;
}

}  // namespace qov
