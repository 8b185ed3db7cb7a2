/*
 * Implements the receiver network machine: transition moves only from the expected state, fail and
 * invalidate move from any state, and reset starts a session with its id. Every operation holds
 * mu_ for its whole run and appends one line, prefixed by kPrefix and carrying the session id, to
 * the caller's text. Invalidated and Failed both keep the why as last error; only invalidate's
 * line asks for a fresh discovery.
 */
#include "policy/receiver_network_epoch.hpp"

#include <array>

namespace qov {

namespace {
using Machine = QoZyproReceiverNetworkEpochMachine;
// One name per State in enumerator order; values 9 and up print "Unknown".
constexpr std::array<const char*, Machine::kStateCount> kStateNames = {
    "Idle", "Refreshing", "Fresh", "EndpointBound", "Pairing", "SetupRecord", "Streaming", "Invalidated", "Failed"};
constexpr const char* kPrefix = "qoAP_ RC3A_RECEIVER_NETWORK_FSM_";
}  // namespace

using State = Machine::State;

const char* Machine::name(State state) { return policy_enum_name(kStateNames, state); }

void Machine::reset(uint64_t session_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::Idle;
  session_id_ = session_id;
  last_transition_ = "reset:" + reason;
  // Only reset sets the session id; every later line and the summary report it.
  last_error_.clear();
}

bool Machine::transition(State expected, State next, const std::string& op, std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  // Built once under the lock, so the TRANSITION line and the REJECT line carry the same session
  // id and op.
  const std::string ids = "session_id=" + std::to_string(session_id_) + " op=" + op;
  return policy_guarded_transition_locked(
      state_, last_transition_, last_error_, expected, next, op, &name, log,
      [&] { return std::string(kPrefix) + "TRANSITION: " + ids + " from=" + name(expected) + " to=" + name(next); },
      [&](State actual) {
        return std::string(kPrefix) + "REJECT: " + ids + " expected=" + name(expected) + " actual=" + name(actual);
      });
}

void Machine::fail(const std::string& why, std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  state_ = State::Failed;
  last_error_ = why;
  last_transition_ = std::string(name(from)) + "->Failed:" + why;
  policy_append_line(log, std::string(kPrefix) + "FAILED: session_id=" + std::to_string(session_id_) +
                              " from=" + name(from) + " why=\"" + why + "\"");
}

void Machine::invalidate(const std::string& why, std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  state_ = State::Invalidated;
  last_error_ = why;
  // The why ends last_transition as given and is also the last error, so one_line shows it twice.
  last_transition_ = std::string(name(from)) + "->Invalidated:" + why;
  policy_append_line(log, std::string(kPrefix) + "INVALIDATED: session_id=" + std::to_string(session_id_) +
                              " from=" + name(from) + " why=\"" + why + "\" fresh_discovery_required=true");
}

State Machine::state() const { return policy_locked_read(mu_, state_); }
uint64_t Machine::session_id() const { return policy_locked_read(mu_, session_id_); }
std::string Machine::last_transition() const { return policy_locked_read(mu_, last_transition_); }
std::string Machine::last_error() const { return policy_locked_read(mu_, last_error_); }

std::string Machine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  return tag + ": session_id=" + std::to_string(session_id_) + " state=" + name(state_) +
         " last_transition=" + last_transition_ + policy_last_error_tail(last_error_);
}

}  // namespace qov
