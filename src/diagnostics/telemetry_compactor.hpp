#pragma once
// A bounded buffer of log lines, oldest first. The owner's mutex guards it.
#include <cstddef>
#include <deque>
#include <string>

namespace qov {

struct TokenAwareTelemetryCompactor {
  explicit TokenAwareTelemetryCompactor(std::size_t max_chars_in = 120000) : max_chars(max_chars_in) {}

  // Appends a copy and drops the oldest lines while over budget.
  void push_line(const std::string& line) {
    lines.push_back(line);
    chars += line.size() + 1;
    while (chars > max_chars && !lines.empty()) {
      chars -= lines.front().size() + 1;
      lines.pop_front();
    }
  }
  void clear() {
    lines.clear();
    chars = 0;
  }

  std::size_t max_chars;
  std::size_t chars = 0;
  std::deque<std::string> lines;
};

}  // namespace qov
