#pragma once
// The console's line buffer: the newest log lines within a fixed budget of
// characters, oldest first. Eviction is by characters, not by lines: a new
// line always goes in first, then the oldest lines leave one by one until the
// budget holds again (a buffer exactly at its budget keeps everything). Each
// line counts its length plus one, for the newline it gets in the text view.
//
// The class has no lock of its own: the instance in g_state is guarded by
// g_state.mu, and every call on it is made with that mutex held.
#include <cstddef>
#include <deque>
#include <string>

namespace qov {

struct TokenAwareTelemetryCompactor {
  explicit TokenAwareTelemetryCompactor(std::size_t max_chars_in = 120000) : max_chars(max_chars_in) {}

  // Appends a copy and drops the oldest lines while over budget. A line
  // longer than the budget on its own empties the buffer, itself included.
  void push_line(const std::string& line) {
    lines.push_back(line);
    chars += line.size() + 1;
    while (chars > max_chars && !lines.empty()) {
      chars -= lines.front().size() + 1;
      lines.pop_front();
    }
  }

  // Every retained line, oldest first, each followed by "\n"; empty when
  // nothing is retained. One allocation: `chars` is the exact length.
  std::string text() const {
    std::string out;
    out.reserve(chars);
    for (const std::string& line : lines) {
      out += line;
      out += '\n';
    }
    return out;
  }

  // Drops every line; the budget stays.
  void clear() {
    lines.clear();
    chars = 0;
  }

  // The character count (not the number of lines).
  std::size_t size() const { return chars; }

  std::size_t max_chars;
  std::size_t chars = 0;
  std::deque<std::string> lines;
};

}  // namespace qov
