#pragma once
// The rule the four handshake machines share for a guarded move and for a
// failure, applied with the machine's own mutex held. Each machine builds its
// own line around the outcome, because each prints its own keys.
#include <string>

#include "core/text.hpp"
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

// Failure details, method labels and URIs may carry a receiver's words (a
// reason phrase, a host name); they are printed with control bytes escaped
// so that no receiver can split or forge a log line. The handshake's own
// texts hold no such bytes and print unchanged.
inline std::string handshake_printable(const std::string& text) { return escape_peer_text(text); }

inline std::string handshake_last_error_tail(const std::string& last_error) {
  return policy_last_error_tail(escape_peer_text(last_error));
}

}  // namespace qov
