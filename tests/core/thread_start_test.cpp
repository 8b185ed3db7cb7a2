#include "core/thread_start.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <new>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/contained.hpp"
#include "core/scope_exit.hpp"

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
