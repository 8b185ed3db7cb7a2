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

// Appends one line and its newline; what the text already holds stays.
void policy_append_line(std::string& log, const std::string& line);

// The refusal text of a guarded move: names, never numbers.
std::string policy_invalid_transition_text(const std::string& op, const char* expected_name,
                                           const char* actual_name);

// The " last_error=<text>" tail of a summary, empty when there is no error.
std::string policy_last_error_tail(const std::string& last_error);

}  // namespace qov
