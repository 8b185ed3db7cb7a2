// The console line buffer: character budget, eviction order, text form.
#include "diagnostics/telemetry_compactor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qov {
namespace {

TEST(TelemetryCompactorText, BudgetIsStrictAndTheOldestLeaveFirst) {
  TokenAwareTelemetryCompactor c(10);
  c.push_line("abcd");
  c.push_line("efgh");
  // 5 + 5 = 10: exactly at the budget, both stay.
  EXPECT_EQ(c.size(), 10u);
  EXPECT_EQ(c.text(), "abcd\nefgh\n");
  c.push_line("i");  // 12 > 10: the first line goes, 7 remain
  EXPECT_EQ(c.size(), 7u);
  EXPECT_EQ(c.text(), "efgh\ni\n");
  EXPECT_EQ(c.max_chars, 10u);
}

TEST(TelemetryCompactorText, EdgeCases) {
  struct Case {
    const char* name;
    std::size_t budget;
    std::initializer_list<const char*> pushes;
    std::string text;
    std::size_t chars;
  };
  const Case cases[] = {
      {"empty buffer", 10, {}, "", 0},
      {"empty line counts one", 10, {""}, "\n", 1},
      {"line over budget alone empties all", 10, {"ab", "0123456789"}, "", 0},
      {"line of exactly budget-1 fits", 10, {"xy", "012345678"}, "012345678\n", 10},
      {"several evicted by one push", 11, {"a", "b", "c", "0123456"}, "c\n0123456\n", 10},
  };
  for (const Case& k : cases) {
    TokenAwareTelemetryCompactor c(k.budget);
    for (const char* p : k.pushes) c.push_line(p);
    EXPECT_EQ(c.text(), k.text) << k.name;
    EXPECT_EQ(c.size(), k.chars) << k.name;
    EXPECT_EQ(c.text().size(), c.size()) << k.name;
  }
}

TEST(TelemetryCompactorText, ClearKeepsTheBudget) {
  TokenAwareTelemetryCompactor c(8);
  c.push_line("abc");
  c.clear();
  EXPECT_EQ(c.text(), "");
  EXPECT_EQ(c.size(), 0u);
  c.push_line("abcdefg");  // 8: fits the unchanged budget
  EXPECT_EQ(c.text(), "abcdefg\n");
  c.push_line("h");  // 10 > 8
  EXPECT_EQ(c.text(), "h\n");
}

TEST(TelemetryCompactorText, LongRunStaysWithinBudget) {
  // A day of console lines must not grow the buffer past its budget; the
  // retained text is always the newest suffix of what was pushed.
  TokenAwareTelemetryCompactor c(120000);
  std::string last;
  for (int i = 0; i < 20000; ++i) {
    last = "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), '.');
    c.push_line(last);
    ASSERT_LE(c.size(), 120000u);
  }
  const std::string text = c.text();
  EXPECT_EQ(text.size(), c.size());
  EXPECT_GT(c.size(), 120000u - 200u);  // full up to less than one line
  EXPECT_EQ(text.substr(text.size() - last.size() - 1), last + "\n");
  EXPECT_EQ(c.lines.front().rfind("line ", 0), 0u);
}

}  // namespace
}  // namespace qov
