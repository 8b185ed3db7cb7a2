/*
 * Keeps the event channel's state for one handshake attempt behind a single mutex. `reset` picks
 * the starting state, `transition` moves only from an expected state, and `fail` moves to Dead
 * from any state. Each step appends one line starting with kPrefix to the caller's text and
 * reports the setup-2 gate as it stands after the step. Each reader takes the mutex separately, so
 * two reads can see different moments, while `one_line` gives one consistent snapshot.
 */
#include "session/event_channel_machine.hpp"

#include <array>

#include "session/handshake_machine_frame.hpp"

namespace qov {

namespace {
using Machine = QoZyproEventChannelMachine;
// Keep these in the enum's order and count: a missing entry would still compile and leave a null
// pointer at the end of the array.
constexpr std::array<const char*, Machine::kStateCount> kStateNames = {
    "NotRequired", "Connecting", "Connected", "EncryptedReady", "Alive", "Weak", "Dead"};
constexpr std::array<const char*, Machine::kFailureCount> kFailureNames = {
    "None", "ConnectFail", "EncryptFail", "KeepaliveFail", "ClosedByPeer", "Timeout"};
constexpr const char* kPrefix = "qoAP_ WIP016H4_EVENT_CHANNEL_";
}  // namespace

using State = Machine::State;
using Failure = Machine::Failure;

const char* Machine::name(State state) { return policy_enum_name(kStateNames, state); }
const char* Machine::failure_name(Failure failure) { return policy_enum_name(kFailureNames, failure); }

// The caller must hold `mu_`.
bool Machine::ready_for_setup2_locked() const {
  if (!required_) return true;
  return state_ == State::Connected || state_ == State::EncryptedReady || state_ == State::Alive;
}

// Also clears the failure and the last error, so an earlier attempt's Dead state does not carry
// over into a new session.
void Machine::reset(uint64_t session_id, bool required, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  required_ = required;
  session_id_ = session_id;
  state_ = required ? State::Connecting : State::NotRequired;
  failure_ = Failure::None;
  last_transition_ = "reset:" + reason;
  last_error_.clear();
}

bool Machine::transition(State expected, State next, const std::string& op, std::string& out) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string ids = "session_id=" + std::to_string(session_id_) + " op=" + op;
  // Captured before the move so a REJECT line shows the state that blocked it.
  const State actual = state_;
  // When the move is refused, only a REJECT line is appended and false is returned.
  if (!policy_move_locked(state_, expected, next, op, &Machine::name, last_transition_, last_error_)) {
    policy_append_line(out, std::string(kPrefix) + "REJECT: " + ids + " expected=" + name(expected) +
                                " actual=" + name(actual));
    return false;
  }
  policy_append_line(out, std::string(kPrefix) + "TRANSITION: " + ids + " from=" + name(expected) +
                              " to=" + name(next) + " required=" + policy_bool_text(required_) +
                              " ready_for_setup2=" + policy_bool_text(ready_for_setup2_locked()));
  return true;
}

bool Machine::fail(Failure failure, const std::string& detail, std::string& out) {
  std::lock_guard<std::mutex> lock(mu_);
  policy_fail_locked(state_, State::Dead, failure_, failure, detail, &Machine::failure_name, last_transition_,
                        last_error_);
  policy_append_line(out, std::string(kPrefix) + "FAIL: session_id=" + std::to_string(session_id_) +
                              " failure=" + failure_name(failure) + " detail=\"" + handshake_printable(detail) +
                              "\" ready_for_setup2=" + policy_bool_text(!required_));
  // Always false, so a caller can write `return fail(...)` on an error path.
  return false;
}

State Machine::state() const { return policy_locked_read(mu_, state_); }
Failure Machine::failure() const { return policy_locked_read(mu_, failure_); }
uint64_t Machine::session_id() const { return policy_locked_read(mu_, session_id_); }
bool Machine::required() const { return policy_locked_read(mu_, required_); }
bool Machine::ready_for_setup2() const {
  // `mu_` is not recursive, so this locks once and calls the `_locked` helper instead of any
  // public reader.
  std::lock_guard<std::mutex> lock(mu_);
  return ready_for_setup2_locked();
}
std::string Machine::last_transition() const { return policy_locked_read(mu_, last_transition_); }
std::string Machine::last_error() const { return policy_locked_read(mu_, last_error_); }

std::string Machine::one_line(const std::string& tag) const {
  // A single lock covers every field in the line, so they all come from the same moment.
  std::lock_guard<std::mutex> lock(mu_);
  return tag + ": session_id=" + std::to_string(session_id_) + " state=" + name(state_) +
         " failure=" + failure_name(failure_) + " required=" + policy_bool_text(required_) +
         " ready_for_setup2=" + policy_bool_text(ready_for_setup2_locked()) + " last_transition=" +
         last_transition_ + handshake_last_error_tail(last_error_);
}

}  // namespace qov
