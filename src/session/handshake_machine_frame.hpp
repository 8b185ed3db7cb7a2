#pragma once
// What the four handshake machines print alike. Their guarded move and
// failure are the policy frame's (policy_move_locked, policy_fail_locked).
#include <string>

#include "core/text.hpp"
#include "policy/machine_frame.hpp"

namespace qov {

// Failure details, method labels and URIs may carry a receiver's words (a
// reason phrase, a host name); they are printed with control bytes escaped
// so that no receiver can split or forge a log line. The handshake's own
// texts hold no such bytes and print unchanged.
inline std::string handshake_printable(const std::string& text) { return escape_peer_text(text); }

inline std::string handshake_last_error_tail(const std::string& last_error) {
  return policy_last_error_tail(escape_peer_text(last_error));
}

}  // namespace qov
