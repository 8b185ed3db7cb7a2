#include "core/thread_start.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <new>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/contained.hpp"
#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "core/scope_exit.hpp"
#include "support/failing_allocation.hpp"

namespace qov {
namespace {

// A start the system refuses gives false, an empty thread object and the
// reason naming the thread; any other start runs its body. Nothing throws.
// Three starts of one name per row: a refusal may let the first few through.
TEST(ThreadStart, RefusedStartsAreResultsAndOthersRun) {
  struct Row {
    const char* name;
    std::vector<std::string> refused;
    unsigned allowed;
    std::vector<bool> started;
  };
  const std::vector<Row> rows = {
      {"nothing refused", {}, 0, {true, true, true}},
      {"another thread refused", {"capture gap primer"}, 0, {true, true, true}},
      {"this thread refused", {"capture gap primer", "pair source bridge"}, 0, {false, false, false}},
      {"this thread refused after two starts", {"pair source bridge"}, 2, {true, true, false}},
      {"another thread refused after one start", {"capture gap primer"}, 1, {true, true, true}},
  };
  const std::string refusal = "pair source bridge thread could not start: thread start refused for test: " +
                              std::make_error_code(std::errc::resource_unavailable_try_again).message();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_refused_thread_starts_for_test(row.refused, row.allowed);
    const ScopeExit clear([] { set_refused_thread_starts_for_test({}); });
    std::vector<bool> started;
    for (std::size_t i = 0; i < row.started.size(); ++i) {
      std::atomic<int> runs{0};
      std::thread t;
      std::string reason = "untouched";
      const bool ok = start_named_thread(t, "pair source bridge", [&runs] { runs.fetch_add(1); }, reason);
      started.push_back(ok);
      EXPECT_EQ(t.joinable(), ok);
      if (t.joinable()) t.join();
      EXPECT_EQ(runs.load(), ok ? 1 : 0);
      EXPECT_EQ(reason, ok ? "untouched" : refusal);
    }
    EXPECT_EQ(started, row.started);
  }
}

// The lines the log sink hands on, kept for one test (the sink hands every
// line on while QOZYGTK_GUI_VERBOSE_LOG is set).
struct PushedLines {
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static void push(const std::string* given, std::size_t n) {
    std::lock_guard lock(mu());
    for (std::size_t i = 0; i < n; ++i) {
      std::string line = given[i];
      if (const std::size_t at = line.find(" log_utc="); at != std::string::npos) line.erase(at);
      lines().push_back(std::move(line));
    }
  }
};

// The net under every thread body: what a body lets through ends its thread
// with one line naming the thread and the exception's text, never the
// process; with no memory left for the line, the thread ends all the same.
TEST(ThreadStart, TheNetEndsAThreadThatLetsAnExceptionThrough) {
  struct Row {
    const char* name;
    void (*body)();
    const char* line;  // null: no line can be written
  };
  const Row rows[] = {
      {"memory runs out", [] { throw std::bad_alloc(); },
       "qoVASKgtk THREAD_BODY_EXCEPTION: thread=\"net check\" what=\"std::bad_alloc\" action=end_thread"},
      {"a library's text that would split the line", [] { throw std::runtime_error("first\nsecond"); },
       "qoVASKgtk THREAD_BODY_EXCEPTION: thread=\"net check\" what=\"first\\nsecond\" action=end_thread"},
      {"not a std::exception", [] { throw 7; },
       "qoVASKgtk THREAD_BODY_EXCEPTION: thread=\"net check\" what=\"unknown exception\" action=end_thread"},
      {"no memory for the line",
       [] {
         test::fail_allocations_on_this_thread(true);
         throw std::bad_alloc();
       },
       nullptr},
  };
  std::string reason;
  ASSERT_TRUE(env_set("QOZYGTK_GUI_VERBOSE_LOG", "1", reason)) << reason;
  const ScopeExit unset([] {
    std::string ignored;
    env_unset("QOZYGTK_GUI_VERBOSE_LOG", ignored);
    set_log_console_push(nullptr);
  });
  set_log_console_push(&PushedLines::push);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(PushedLines::mu());
      PushedLines::lines().clear();
    }
    std::thread t;
    std::string why;
    ASSERT_TRUE(start_named_thread(t, "net check", row.body, why)) << why;
    t.join();
    std::vector<std::string> lines;
    {
      std::lock_guard lock(PushedLines::mu());
      for (const std::string& l : PushedLines::lines())
        if (l.find("THREAD_BODY_EXCEPTION") != std::string::npos) lines.push_back(l);
    }
    if (row.line == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{row.line});
    }
  }
}

TEST(ScopeExit, RunsOnReturnAndOnException) {
  int runs = 0;
  { const ScopeExit done([&runs] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  try {
    const ScopeExit done([&runs] { ++runs; });
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
}

// The handler gets the exception's text while the exception lives: a text
// the exception owns (a long runtime_error message on the heap) reads whole,
// where a pointer kept past the catch would read freed memory.
TEST(RunContained, TheHandlerReadsTheTextOfWhatWasThrown) {
  const std::string long_text(200, 'x');
  struct Row {
    const char* name;
    std::function<void()> work;
    const char* unknown;
    bool handled;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"nothing thrown", [] {}, "unknown exception", false, ""},
      {"a message of its own", [&long_text] { throw std::runtime_error(long_text); }, "unknown exception", true,
       long_text},
      {"out of memory", [] { throw std::bad_alloc(); }, "unknown exception", true, std::bad_alloc().what()},
      {"not a std::exception", [] { throw 7; }, "non-standard exception", true, "non-standard exception"},
      {"not a std::exception, no text", [] { throw 7; }, nullptr, true, "(null)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bool handled = false;
    std::string text;
    run_contained(row.work,
                  [&](const char* what) noexcept {
                    handled = true;
                    text = what != nullptr ? what : "(null)";
                  },
                  row.unknown);
    EXPECT_EQ(handled, row.handled);
    EXPECT_EQ(text, row.text);
  }
}

}  // namespace
}  // namespace qov
