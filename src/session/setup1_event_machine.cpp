/*
 * Supplies the name tables and the locked bodies of the SETUP phase 1 machine: each member holds
 * mu_ for its whole work, hands the move or failure itself to the shared policy helpers, and
 * formats one prefixed line for the caller's text. Readers each lock on their own, while one_line
 * reads every field under a single lock.
 */
#include "session/setup1_event_machine.hpp"

#include <array>

#include "session/handshake_machine_frame.hpp"

namespace qov {

namespace {
using Machine = QoZyproSetup1EventSetup2Machine;
// Indexed by the enum's value, so names follow the enum's order; a new state needs its name here
// and kStateCount raised.
constexpr std::array<const char*, Machine::kStateCount> kStateNames = {
    "Idle",         "Setup1RequestBuilt",       "Setup1EncryptedSent", "Setup1ResponseRead", "Setup1Status200",
    "Setup1BplistParsed", "Setup1EventPortExtracted", "EventTcpConnecting", "EventTcpConnected", "EventReady",
    "Setup2Allowed", "Complete",                "Failed"};
constexpr std::array<const char*, Machine::kFailureCount> kFailureNames = {
    "None", "BuildFail", "SendFail", "Timeout", "Non200", "BadBplist", "MissingEventPort", "EventConnectFail"};
constexpr const char* kPrefix = "qoAP_ WIP016H4_SETUP1_EVENT_SETUP2_";
}  // namespace

using State = Machine::State;
using Failure = Machine::Failure;

const char* Machine::name(State state) { return policy_enum_name(kStateNames, state); }
const char* Machine::failure_name(Failure failure) { return policy_enum_name(kFailureNames, failure); }

// Complete counts as allowed too, so finishing the handshake does not close the gate.
bool Machine::setup2_allowed_locked() const { return state_ == State::Setup2Allowed || state_ == State::Complete; }

// Clears failure, port and error; last_transition becomes "reset:" plus the reason, e.g.
// "reset:retry".
void Machine::reset(uint64_t session_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::Idle;
  failure_ = Failure::None;
  session_id_ = session_id;
  event_port_ = 0;
  last_transition_ = "reset:" + reason;
  last_error_.clear();
}

void Machine::note_event_port(uint16_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  event_port_ = port;
}

bool Machine::transition(State expected, State next, const std::string& op, std::string& out) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string ids = "session_id=" + std::to_string(session_id_) + " op=" + op;
  // Captured before the move so a refused line reports the state found, e.g. "REJECT: session_id=7
  // op=send expected=Setup1RequestBuilt actual=Idle".
  const State actual = state_;
  if (!policy_move_locked(state_, expected, next, op, &Machine::name, last_transition_, last_error_)) {
    policy_append_line(out, std::string(kPrefix) + "REJECT: " + ids + " expected=" + name(expected) +
                                " actual=" + name(actual));
    return false;
  }
  policy_append_line(out, std::string(kPrefix) + "TRANSITION: " + ids + " from=" + name(expected) +
                              " to=" + name(next) + " event_port=" + std::to_string(event_port_));
  return true;
}

// The detail passes through handshake_printable before it is quoted; the false return lets a
// caller finish with return fail(...).
bool Machine::fail(Failure failure, const std::string& detail, std::string& out) {
  std::lock_guard<std::mutex> lock(mu_);
  policy_fail_locked(state_, State::Failed, failure_, failure, detail, &Machine::failure_name, last_transition_,
                        last_error_);
  policy_append_line(out, std::string(kPrefix) + "FAIL: session_id=" + std::to_string(session_id_) +
                              " failure=" + failure_name(failure) + " detail=\"" + handshake_printable(detail) +
                              "\" setup2_allowed=false");
  return false;
}

// Each reader locks on its own, so two calls in a row can see different moments.
State Machine::state() const { return policy_locked_read(mu_, state_); }
Failure Machine::failure() const { return policy_locked_read(mu_, failure_); }
uint64_t Machine::session_id() const { return policy_locked_read(mu_, session_id_); }
uint16_t Machine::event_port() const { return policy_locked_read(mu_, event_port_); }
// Calls the helper under this lock because mu_ is not recursive; one_line uses the same helper
// under its own lock.
bool Machine::setup2_allowed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return setup2_allowed_locked();
}
std::string Machine::last_transition() const { return policy_locked_read(mu_, last_transition_); }
std::string Machine::last_error() const { return policy_locked_read(mu_, last_error_); }

std::string Machine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  return tag + ": session_id=" + std::to_string(session_id_) + " state=" + name(state_) +
         " failure=" + failure_name(failure_) + " event_port=" + std::to_string(event_port_) +
         " setup2_allowed=" + policy_bool_text(setup2_allowed_locked()) + " last_transition=" + last_transition_ +
         handshake_last_error_tail(last_error_);
}

}  // namespace qov
