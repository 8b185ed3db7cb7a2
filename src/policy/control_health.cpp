/*
 * Turns each feedback outcome, socket error and protocol error into a health grade for one
 * session's control connection. apply is the only mutator: under mu_ it updates the miss and
 * semantic-error streaks, derives the new state from them, and always writes a transition line.
 * Readers of rebuild_required or one_line on another thread therefore see the grade and its
 * streaks together. reset and Stop both return the machine to Parked with zeroed streaks.
 */
#include "policy/control_health.hpp"

#include <array>

namespace qov {

namespace {
using Machine = QoZyproControlSessionHealthMachine;
constexpr std::array<const char*, Machine::kStateCount> kStateNames = {
    "Parked",          "ControlHealthy", "FeedbackMiss1", "FeedbackWeak",
    "ControlDegraded", "ControlSuspect", "ControlDead",   "RebuildRequired"};
constexpr std::array<const char*, Machine::kEventCount> kEventNames = {
    "FeedbackOk",        "FeedbackTimeout", "TcpSocketError", "EventChannelDead",
    "RtspSemanticError", "RtpStillFlowing", "Stop"};

// Maps the count of consecutive misses to a grade: 1 miss gives FeedbackMiss1, 2 FeedbackWeak, 3–4
// ControlDegraded, 5–6 ControlSuspect, and 7 or more RebuildRequired. ControlDead never comes from
// here, only from socket or event-channel errors.
Machine::State grade_for_miss_streak(uint32_t streak) {
  if (streak <= 1) return Machine::State::FeedbackMiss1;
  if (streak == 2) return Machine::State::FeedbackWeak;
  if (streak <= 4) return Machine::State::ControlDegraded;
  if (streak <= 6) return Machine::State::ControlSuspect;
  return Machine::State::RebuildRequired;
}
}  // namespace

using State = Machine::State;
using Event = Machine::Event;

const char* Machine::name(State state) { return policy_enum_name(kStateNames, state); }
const char* Machine::event_name(Event event) { return policy_enum_name(kEventNames, event); }

// Reads state_ without locking, so callers must already hold mu_; apply, rebuild_required and
// one_line each call it inside their own lock.
bool Machine::rebuild_required_locked() const {
  return state_ == State::ControlDead || state_ == State::RebuildRequired;
}

void Machine::reset(uint64_t session_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::Parked;
  session_id_ = session_id;
  feedback_miss_streak_ = 0;
  semantic_error_streak_ = 0;
  last_transition_ = "reset:" + reason;
}

void Machine::apply(Event event, std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  switch (event) {
    case Event::FeedbackOk:
      state_ = State::ControlHealthy;
      feedback_miss_streak_ = 0;
      semantic_error_streak_ = 0;
      break;
    case Event::FeedbackTimeout:
      // Saturate instead of wrapping back to "one miss" after 2^32 misses.
      if (feedback_miss_streak_ != UINT32_MAX) ++feedback_miss_streak_;
      state_ = grade_for_miss_streak(feedback_miss_streak_);
      break;
    // Both streaks are left as they are, so a later FeedbackTimeout regrades from the stored miss
    // streak and can move the machine out of ControlDead.
    case Event::TcpSocketError:
    case Event::EventChannelDead:
      state_ = State::ControlDead;
      break;
    case Event::RtspSemanticError:
      if (semantic_error_streak_ != UINT32_MAX) ++semantic_error_streak_;
      // The first protocol error since the last FeedbackOk or Stop gives ControlSuspect, and every
      // later one gives RebuildRequired, whatever the miss streak says.
      state_ = semantic_error_streak_ == 1 ? State::ControlSuspect : State::RebuildRequired;
      break;
    // The streak is not changed, so after one miss the next timeout still counts two misses and
    // grades FeedbackWeak. In any other state this event changes only the log.
    case Event::RtpStillFlowing:
      // Media still reaching the receiver softens a single miss only.
      if (state_ == State::FeedbackMiss1) state_ = State::FeedbackWeak;
      break;
    case Event::Stop:
      state_ = State::Parked;
      feedback_miss_streak_ = 0;
      semantic_error_streak_ = 0;
      break;
  }
  last_transition_ = std::string(name(from)) + "->" + name(state_) + ":" + event_name(event);
  policy_append_line(log, "qoAP_ WIP016H4_CONTROL_HEALTH_TRANSITION: session_id=" + std::to_string(session_id_) +
                              " event=" + event_name(event) + " from=" + name(from) + " to=" + name(state_) +
                              " feedback_miss_streak=" + std::to_string(feedback_miss_streak_) +
                              " semantic_error_streak=" + std::to_string(semantic_error_streak_) +
                              " rebuild_required=" + policy_bool_text(rebuild_required_locked()));
}

bool Machine::rebuild_required() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rebuild_required_locked();
}
State Machine::state() const { return policy_locked_read(mu_, state_); }
uint64_t Machine::session_id() const { return policy_locked_read(mu_, session_id_); }
uint32_t Machine::feedback_miss_streak() const { return policy_locked_read(mu_, feedback_miss_streak_); }
uint32_t Machine::semantic_error_streak() const { return policy_locked_read(mu_, semantic_error_streak_); }
std::string Machine::last_transition() const { return policy_locked_read(mu_, last_transition_); }

std::string Machine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  return tag + ": session_id=" + std::to_string(session_id_) + " state=" + name(state_) +
         " feedback_miss_streak=" + std::to_string(feedback_miss_streak_) +
         " semantic_error_streak=" + std::to_string(semantic_error_streak_) +
         " rebuild_required=" + policy_bool_text(rebuild_required_locked()) +
         " last_transition=" + last_transition_;
}

}  // namespace qov
