/*
 * Records, for the log, which services the chosen receiver record offered, by walking a locked
 * state machine from DiscoveryIdle through Browsing and the per-service states, or by marking the
 * endpoint stale. The free function drives the member transitions in a fixed order, and each
 * transition names the state it expects. mark_stale forces EndpointStale from whatever state the
 * machine is in and keeps its reason as the last error. One mutex guards the state, the
 * last-transition text and the last error, and reset returns the machine to DiscoveryIdle so a new
 * pass can start.
 */
#include "policy/receiver_selection.hpp"

#include <array>

namespace qov {

namespace {
using Machine = QoZyproBonjourReceiverSelectionMachine;
// Indexed by the State enumerator's value, so the order must match the enum declaration and the
// length must equal kStateCount.
constexpr std::array<const char*, Machine::kStateCount> kStateNames = {
    "DiscoveryIdle",    "Browsing",         "AirPlayFound",  "RaopFound",
    "CompanionFound",   "MergedPhysicalDevice", "EndpointRanked", "EndpointSelected",
    "EndpointFresh",    "EndpointStale",    "RefreshRequired", "Failed"};
}  // namespace

using State = Machine::State;

const char* Machine::name(State state) { return policy_enum_name(kStateNames, state); }

void Machine::reset(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::DiscoveryIdle;
  last_transition_ = "reset:" + reason;
  last_error_.clear();
}

// The check and the move are done inside the shared helper under this lock. The first lambda
// builds the line for an accepted move; the second receives the actual state and builds the line
// for a refused one.
bool Machine::transition(State expected, State next, const std::string& op, std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  return policy_guarded_transition_locked(
      state_, last_transition_, last_error_, expected, next, op, &name, log,
      [&] {
        return "qoAP_ WIP016H4_BONJOUR_SELECTION_TRANSITION: op=" + op + " from=" + name(expected) +
               " to=" + name(next) + " endpoint_fresh=" + policy_bool_text(next == State::EndpointFresh);
      },
      [&](State actual) {
        return "qoAP_ WIP016H4_BONJOUR_SELECTION_REJECT: op=" + op + " expected=" + name(expected) +
               " actual=" + name(actual);
      });
}

void Machine::mark_stale(const std::string& why, std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  state_ = State::EndpointStale;
  last_error_ = why;
  last_transition_ = std::string(name(from)) + "->EndpointStale:" + why;
  policy_append_line(log, std::string("qoAP_ WIP016H4_BONJOUR_ENDPOINT_STALE: from=") + name(from) + " why=\"" +
                              why + "\" refresh_required=true");
}

State Machine::state() const { return policy_locked_read(mu_, state_); }
bool Machine::endpoint_fresh() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ == State::EndpointFresh;
}
std::string Machine::last_transition() const { return policy_locked_read(mu_, last_transition_); }
std::string Machine::last_error() const { return policy_locked_read(mu_, last_error_); }

std::string Machine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  return tag + ": state=" + name(state_) +
         " endpoint_fresh=" + policy_bool_text(state_ == State::EndpointFresh) +
         " last_transition=" + last_transition_ + policy_last_error_tail(last_error_);
}

void receiver_selection_record_choice(Machine& machine, const ReceiverSelectionServices& services,
                                      std::string& log) {
  // This expects DiscoveryIdle, so the machine must be new or reset before each pass; the results
  // of the transitions here are not checked.
  machine.transition(State::DiscoveryIdle, State::Browsing, "receiver_selection_begin", log);
  if (services.airplay_full_name.empty()) {
    // A record built from a manually entered address carries no AirPlay name.
    machine.mark_stale("airplay_record_missing_or_manual", log);
    return;
  }
  machine.transition(State::Browsing, State::AirPlayFound, "airplay_record_present", log);
  // RAOP counts as present when either its name or its port is set, so an empty name with port
  // 7000 still moves to RaopFound. With neither set, the pass ends in AirPlayFound and no stale
  // mark is made.
  if (services.raop_full_name.empty() && services.raop_port == 0) return;
  machine.transition(State::AirPlayFound, State::RaopFound, "raop_record_present", log);
  if (services.companion_full_name.empty()) {
    machine.mark_stale("companion_record_missing_but_raop_usable", log);
    return;
  }
  machine.transition(State::RaopFound, State::CompanionFound, "companion_record_present", log);
  machine.transition(State::CompanionFound, State::MergedPhysicalDevice, "merged_airplay_raop_companion", log);
}

}  // namespace qov
