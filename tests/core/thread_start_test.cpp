#include "core/thread_start.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/scope_exit.hpp"

namespace qov {
namespace {

// A start the system refuses gives false, an empty thread object and the
// reason naming the thread; any other start runs its body. Nothing throws.
TEST(ThreadStart, RefusedStartsAreResultsAndOthersRun) {
  struct Row {
    const char* name;
    std::vector<std::string> refused;
    bool started;
  };
  const std::vector<Row> rows = {
      {"nothing refused", {}, true},
      {"another thread refused", {"capture gap primer"}, true},
      {"this thread refused", {"capture gap primer", "pair source bridge"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_refused_thread_starts_for_test(row.refused);
    const ScopeExit clear([] { set_refused_thread_starts_for_test({}); });
    std::atomic<int> runs{0};
    std::thread t;
    std::string reason = "untouched";
    const bool ok = start_named_thread(t, "pair source bridge", [&runs] { runs.fetch_add(1); }, reason);
    EXPECT_EQ(ok, row.started);
    EXPECT_EQ(t.joinable(), row.started);
    if (t.joinable()) t.join();
    EXPECT_EQ(runs.load(), row.started ? 1 : 0);
    EXPECT_EQ(reason, row.started ? "untouched"
                                  : "pair source bridge thread could not start: thread start refused for test: " +
                                        std::make_error_code(std::errc::resource_unavailable_try_again).message());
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

}  // namespace
}  // namespace qov
