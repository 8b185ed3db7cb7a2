#pragma once
// What every playback policy machine shares.
//
// A machine is a plain class whose first member is its mutex; every public
// operation holds that mutex for its whole run and never calls out of the
// machine, so a machine may be called with any lock of the caller held. A
// machine never logs: an operation that has something to say appends one line
// (ending in "\n") to the text its caller passes last, and the caller hands the
// collected text to the log sink. Enumerations are stored as unsigned 32-bit
// numbers and printed by name; a number past a name table prints "Unknown",
// so a corrupt or future value is visible in the log instead of refused.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>

namespace qov {

inline constexpr const char* kPolicyUnknownName = "Unknown";

// The enumerator's identifier from a table in enumerator order, "Unknown" at
// and beyond the end of the table.
template <typename E, std::size_t N>
constexpr const char* policy_enum_name(const std::array<const char*, N>& table, E value) {
  const auto v = static_cast<std::uint64_t>(static_cast<std::underlying_type_t<E>>(value));
  return v < N ? table[static_cast<std::size_t>(v)] : kPolicyUnknownName;
}

inline const char* policy_bool_text(bool value) { return value ? "true" : "false"; }

// A level in a line: six decimals, as "%f" prints it ("nan", "inf" kept).
std::string policy_fixed6_text(double value);

// Appends one line and its newline; what the text already holds stays.
void policy_append_line(std::string& log, const std::string& line);

// The refusal text of a guarded move: names, never numbers.
std::string policy_invalid_transition_text(const std::string& op, const char* expected_name, const char* actual_name);

// The " last_error=<text>" tail of a summary, empty when there is no error.
std::string policy_last_error_tail(const std::string& last_error);

// The body of every plain getter: a copy of one member read under the
// machine's mutex (`mutable`, so const getters can lock it).
template <typename T>
T policy_locked_read(std::mutex& mu, const T& member) {
  std::lock_guard<std::mutex> lock(mu);
  return member;
}

// The guarded move, called with the machine's mutex held. When `state`
// equals `expected`: `state` becomes `next` and `last_transition` reads
// "<expected>-><next>:<op>"; true. Otherwise nothing but `last_error` changes
// (the invalid-transition text); false. The machine builds its own line
// around the outcome, since each prints its own keys.
template <typename State>
bool policy_move_locked(State& state, State expected, State next, const std::string& op, const char* (*name)(State),
                        std::string& last_transition, std::string& last_error) {
  if (state != expected) {
    last_error = policy_invalid_transition_text(op, name(expected), name(state));
    return false;
  }
  state = next;
  last_transition = std::string(name(expected)) + "->" + name(next) + ":" + op;
  return true;
}

// The same move with its line: moved_line() is appended after a move,
// refused_line(actual) after a refusal (a machine that counts refusals does
// so there).
template <typename State, typename MovedLine, typename RefusedLine>
bool policy_guarded_transition_locked(State& state, std::string& last_transition, std::string& last_error,
                                      State expected, State next, const std::string& op,
                                      const char* (*name)(State), std::string& log, MovedLine&& moved_line,
                                      RefusedLine&& refused_line) {
  const State actual = state;
  if (!policy_move_locked(state, expected, next, op, name, last_transition, last_error)) {
    policy_append_line(log, refused_line(actual));
    return false;
  }
  policy_append_line(log, moved_line());
  return true;
}

// The fields every failure sets, from whatever state the machine is in: the
// terminal state, the failure kind, the detail as last error, and
// "fail:<kind>" as last transition.
template <typename State, typename Failure>
void policy_fail_locked(State& state, State terminal, Failure& failure, Failure kind, const std::string& detail,
                        const char* (*failure_name)(Failure), std::string& last_transition,
                        std::string& last_error) {
  state = terminal;
  failure = kind;
  last_error = detail;
  last_transition = std::string("fail:") + failure_name(kind);
}

}  // namespace qov
