/*
 * Out-of-line helpers of the machine frame: the six-decimal level text, line appending, and the
 * refusal and error-tail texts that the machines build their lines and summaries from.
 */
#include "policy/machine_frame.hpp"

#include <cstdio>

namespace qov {

std::string policy_fixed6_text(double value) {
  char small[64];
  const int n = std::snprintf(small, sizeof small, "%f", value);
  // Most values fit in 64 bytes; otherwise the length n that snprintf returned sizes a second
  // buffer with room for the terminator, which resize then drops.
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  // Up to 309 integer digits for the largest doubles.
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%f", value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void policy_append_line(std::string& log, const std::string& line) {
  log.append(line);
  log.push_back('\n');
}

std::string policy_invalid_transition_text(const std::string& op, const char* expected_name,
                                           const char* actual_name) {
  std::string out = "invalid_transition op=";
  out += op;
  out += " expected=";
  out += expected_name;
  out += " actual=";
  out += actual_name;
  return out;
}

std::string policy_last_error_tail(const std::string& last_error) {
  if (last_error.empty()) return {};
  return " last_error=" + last_error;
}

}  // namespace qov
