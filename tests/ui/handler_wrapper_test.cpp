// The plain containment of the handlers outside the guard: a body that
// throws gives GTK the fallback, one escaped line names the handler, the
// text and the fallback's action, and a line that cannot be built for want
// of memory is dropped; nothing ever leaves the wrapper.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "state/shared_state.hpp"
#include "support/failing_allocation.hpp"
#include "ui/callback_guard.hpp"

namespace qov {
namespace {

// A throw can never reach GTK: the compiler holds the wrapper to it.
static_assert(noexcept(gtk_handler_contained("t", 0, "a", [] { return 1; })));
static_assert(noexcept(gtk_handler_contained("t", "a", [] {})));

constexpr const char* kPrefix = "qoVASKgtk GTK_HANDLER_EXCEPTION:";

std::vector<std::string> exception_lines() {
  std::vector<std::string> out;
  std::lock_guard lock(g_state.mu);
  for (std::string line : g_state.console_log.lines) {
    if (line.rfind(kPrefix, 0) != 0) continue;
    const auto stamp = line.find(" log_utc=");
    if (stamp != std::string::npos) line.erase(stamp);
    out.push_back(line);
  }
  return out;
}

class HandlerWrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    ASSERT_TRUE(env_set("QOZYGTK_GUI_VERBOSE_LOG", "1", reason)) << reason;
    std::lock_guard lock(g_state.mu);
    g_state.console_log.clear();
  }
};

// A text that would split the line (newline), end the quoted value early
// (quote) or be read as an escape (backslash).
constexpr const char* kAwkwardText = "first\nsecond \"quoted\" back\\slash";

struct Case {
  const char* name;
  int (*body)();
  bool throws;
  const char* line;  // null: nothing may be logged
};

const Case kCases[] = {
    {"a body that returns", [] { return 7; }, false, nullptr},
    {"memory ran out in the body", []() -> int { throw std::bad_alloc(); }, true,
     "qoVASKgtk GTK_HANDLER_EXCEPTION: handler=test_handler what=\"std::bad_alloc\" action=test_fallback"},
    {"a library error with an awkward text", []() -> int { throw std::runtime_error(kAwkwardText); }, true,
     "qoVASKgtk GTK_HANDLER_EXCEPTION: handler=test_handler "
     "what=\"first\\nsecond \\x22quoted\\x22 back\\\\slash\" action=test_fallback"},
    {"not a std::exception", []() -> int { throw 42; }, true,
     "qoVASKgtk GTK_HANDLER_EXCEPTION: handler=test_handler what=\"non-standard exception\" action=test_fallback"},
    // The body's string cannot be made, nor can the line after it.
    {"no memory left for the line",
     []() -> int {
       test::fail_allocations_on_this_thread(true);
       const std::string text(64, 'x');
       return static_cast<int>(text.size());
     },
     true, nullptr},
};

TEST_F(HandlerWrapper, ReturnsTheFallbackAndLogsOneLineWhenItCan) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const bool returns_a_value : {true, false}) {
      SCOPED_TRACE(returns_a_value ? "value form" : "void form");
      {
        std::lock_guard lock(g_state.mu);
        g_state.console_log.clear();
      }
      int result = 0;
      bool body_finished = false;
      if (returns_a_value) {
        result = gtk_handler_contained("test_handler", -1, "test_fallback", c.body);
      } else {
        gtk_handler_contained("test_handler", "test_fallback", [&] {
          c.body();
          body_finished = true;
        });
      }
      test::fail_allocations_on_this_thread(false);

      if (returns_a_value) {
        EXPECT_EQ(result, c.throws ? -1 : 7);
      } else {
        EXPECT_EQ(body_finished, !c.throws);
      }
      const std::vector<std::string> lines = exception_lines();
      if (c.line == nullptr) {
        EXPECT_TRUE(lines.empty()) << lines.front();
      } else {
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
      }
    }
  }
}

}  // namespace
}  // namespace qov
