#pragma once
// The rule the four handshake machines share for a guarded move and for a
// failure, applied with the machine's own mutex held. Each machine builds its
// own line around the outcome, because each prints its own keys.
#include <string>

#include "policy/machine_frame.hpp"

namespace qov {

// When `state` equals `expected`: `state` becomes `next` and
// `last_transition` reads "<expected>-><next>:<op>"; true. Otherwise nothing
// but `last_error` changes (the invalid-transition text); false.
template <typename S>
bool handshake_move_locked(S& state, S expected, S next, const std::string& op, const char* (*name)(S),
                           std::string& last_transition, std::string& last_error) {
  if (state != expected) {
    last_error = policy_invalid_transition_text(op, name(expected), name(state));
    return false;
  }
  state = next;
  last_transition = std::string(name(expected)) + "->" + name(next) + ":" + op;
  return true;
}

// The fields every failure sets, whatever state the machine is in.
template <typename S, typename F>
void handshake_fail_locked(S& state, S terminal, F& failure, F f, const std::string& detail,
                           const char* (*failure_name)(F), std::string& last_transition, std::string& last_error) {
  state = terminal;
  failure = f;
  last_error = detail;
  last_transition = std::string("fail:") + failure_name(f);
}

}  // namespace qov
