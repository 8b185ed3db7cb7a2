#include "policy/machine_frame.hpp"

namespace qov {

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
