/*
 * Implements the profile lifecycle machine: capture, commit, lock_running, request_next and
 * release_after_stop each take mu_, set their state through move_locked and append one lifecycle
 * line, whatever the state was before. Profiles are printed by the source-policy machine's profile
 * names in double quotes. reset sets the session id that heads every line and clears all three
 * profiles.
 */
#include "policy/policy_lifecycle.hpp"

#include <array>

namespace qov {

using Machine = QoZyproPolicyLifecycleMachine;
using State = Machine::State;
using ProfileKind = Machine::ProfileKind;

namespace {
constexpr std::array<const char*, Machine::kStateCount> kStateNames = {
    "EditableInUI",       "CapturedAtPlayPressed", "CommittedForSession",
    "LockedDuringRunning", "PendingNextSession",   "ReleasedAfterStop"};

// Wraps the source-policy machine's name for a profile in double quotes, the form that every
// lifecycle line and the summary use.
std::string quoted(ProfileKind p) {
  return std::string("\"") + QoZyproSourcePolicySelectionMachine::profile_name(p) + "\"";
}
}  // namespace

const char* Machine::name(State state) { return policy_enum_name(kStateNames, state); }

void Machine::reset(uint64_t session_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  session_id_ = session_id;
  state_ = State::EditableInUI;
  requested_ = ProfileKind::None;
  effective_ = ProfileKind::None;
  pending_next_ = ProfileKind::None;
  last_transition_ = "reset:" + reason;
}

// Called with mu_ held. The returned head has no newline; each caller appends its own keys, and
// policy_append_line then adds one.
std::string Machine::move_locked(State next, const char* op) {
  const State previous = state_;
  state_ = next;
  last_transition_ = std::string(name(previous)) + "->" + name(next) + ":" + op;
  return "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=" + std::to_string(session_id_) + " from=" + name(previous) +
         " to=" + name(next);
}

// Both profiles are stored as given; the effective one is what commit and lock_running later print
// as active_session_policy.
void Machine::capture(ProfileKind requested, ProfileKind effective, std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  requested_ = requested;
  effective_ = effective;
  policy_append_line(log, move_locked(State::CapturedAtPlayPressed, "capture") + " requested_profile=" +
                              quoted(requested) + " effective_profile=" + quoted(effective) +
                              " applies_to_current_session=true");
}

void Machine::commit(std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  policy_append_line(log,
                     move_locked(State::CommittedForSession, "commit") + " active_session_policy=" + quoted(effective_));
}

void Machine::lock_running(std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  policy_append_line(log, move_locked(State::LockedDuringRunning, "running") +
                              " active_session_policy=" + quoted(effective_) + " mutable_mid_session=false");
}

void Machine::request_next(ProfileKind profile, std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_next_ = profile;
  // The head that move_locked returns is dropped: the state and last_transition still change, but
  // this line carries no from and to pairs.
  move_locked(State::PendingNextSession, "ui_change");
  // This line names what changes and what stays, not the states.
  policy_append_line(log, "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=" + std::to_string(session_id_) +
                              " ui_requested_change=" + quoted(profile) +
                              " active_session_policy=" + quoted(effective_) + " applies_to_next_session=true");
}

void Machine::release_after_stop(std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  // The three profiles stay stored after the stop; only reset clears them.
  policy_append_line(log, move_locked(State::ReleasedAfterStop, "stop") + " policy_released=true");
}

State Machine::state() const { return policy_locked_read(mu_, state_); }
std::string Machine::last_transition() const { return policy_locked_read(mu_, last_transition_); }

std::string Machine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  return tag + ": session_id=" + std::to_string(session_id_) + " state=" + name(state_) +
         " requested=" + quoted(requested_) + " effective=" + quoted(effective_) +
         " pending_next=" + quoted(pending_next_) + " last_transition=" + last_transition_;
}

}  // namespace qov
