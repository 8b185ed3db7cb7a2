#pragma once
// A policy machine driven through a table, for tests: one row per event, with
// the line the event appends ("" for none) and the machine's summary after it.
// Rows run in order from a reset with the reason "t" and all write into one
// text that already held a line, which must keep it and gain exactly the
// rows' lines in order.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qov::test {

template <typename M>
struct Step {
  const char* event;
  std::function<void(M&, std::string&)> call;
  std::string line;
  const char* summary;
};

template <typename M>
void run_table(const std::vector<Step<M>>& steps) {
  M m;
  m.reset("t");
  std::string log = "held\n";
  std::string expected = "held\n";
  for (const Step<M>& s : steps) {
    SCOPED_TRACE(s.event);
    s.call(m, log);
    if (!s.line.empty()) expected += s.line + "\n";
    EXPECT_EQ(log, expected);
    EXPECT_EQ(m.one_line("T"), s.summary);
  }
}

}  // namespace qov::test
