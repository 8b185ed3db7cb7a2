/*
 * Checks the environment helpers through one scratch variable. Each table row sets or unsets the
 * variable with set_or_unset, reads it back through the parsing helpers and compares the result
 * with its row. A final test runs reader threads against a writer thread that keeps setting and
 * unsetting variables, and checks that the readers keep going and the last write wins.
 */
#include "core/env.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qov {
namespace {

// Every table test writes only this name and unsets it at the end, so each row sees only the value
// it set itself.
constexpr const char* kVar = "QOV_TEST_ENV_VALUE";

// ASSERT_TRUE inside a void helper returns only from this helper, not from the calling test, so
// after a failed set the caller still goes on to its expectations.
void set_or_unset(const char* value) {
  std::string reason;
  if (value == nullptr) {
    ASSERT_TRUE(env_unset(kVar, reason)) << reason;
  } else {
    ASSERT_TRUE(env_set(kVar, value, reason)) << reason;
  }
}

// env_enabled accepts mixed-case spellings and words such as Debug and TRACE, while
// qoalac_raw_env_truthy accepts only the exact spellings marked true here; neither trims blanks,
// so " on" and "on " are both false.
TEST(Env, EnabledAndRawTruthyTable) {
  struct Case {
    const char* value;  // nullptr = unset
    bool enabled;
    bool raw;
  } cases[] = {
      {nullptr, false, false}, {"", false, false},      {"1", true, true},        {"ON", true, true},
      {"on", true, true},      {"On", true, false},     {"Debug", true, false},   {"TRACE", true, false},
      {"TRUE", true, true},    {"True", true, false},   {"Yes", true, false},     {"YES", true, true},
      {"debug", true, false},  {"2", false, false},     {"enable", false, false}, {" on", false, false},
      {"on ", false, false},   {"0", false, false},
  };
  for (const auto& c : cases) {
    set_or_unset(c.value);
    EXPECT_EQ(env_enabled(kVar), c.enabled) << (c.value ? c.value : "<unset>");
    EXPECT_EQ(qoalac_raw_env_truthy(kVar), c.raw) << (c.value ? c.value : "<unset>");
  }
  // Unsetting at the end keeps the value from leaking into the next test in the same process.
  set_or_unset(nullptr);
}

// A leading number is parsed and trailing junk is ignored ("12abc" gives 12), and leading blanks
// and a plus sign are allowed; zero, negatives, text without digits and values beyond int
// (99999999999) fall back to the default 3, while 2147483647 itself is kept.
TEST(Env, IntOrDefaultTable) {
  struct Case {
    const char* value;
    int expected;
  } cases[] = {
      {nullptr, 3}, {"", 3}, {"12abc", 12}, {" 7", 7}, {"0", 3}, {"-4", 3}, {"abc", 3},
      {"99999999999", 3}, {"+5", 5}, {"2147483647", 2147483647},
  };
  for (const auto& c : cases) {
    set_or_unset(c.value);
    EXPECT_EQ(qov_env_int_or_default(kVar, 3), c.expected) << (c.value ? c.value : "<unset>");
  }
  set_or_unset(nullptr);
}

// The raw reader keeps any parsed value, so "-1" wraps to UINT64_MAX and an overlong number
// saturates there; the clamped form caps both at 5000, and unset, empty or non-numeric input
// returns the fallback 650.
TEST(Env, U64AndClampedTable) {
  struct Case {
    const char* value;
    uint64_t raw;
    uint64_t clamped;  // fallback 650, bounds [0, 5000]
  } cases[] = {
      {nullptr, 650, 650},
      {"", 650, 650},
      {"7000", 7000, 5000},
      {"x", 650, 650},
      {"-1", UINT64_MAX, 5000},
      {"42junk", 42, 42},
      {"  12", 12, 12},
      {"99999999999999999999999", UINT64_MAX, 5000},
  };
  for (const auto& c : cases) {
    set_or_unset(c.value);
    EXPECT_EQ(qozypro_wip016e_env_u64(kVar, 650), c.raw) << (c.value ? c.value : "<unset>");
    EXPECT_EQ(env_u64_clamped(kVar, 650, 0, 5000), c.clamped) << (c.value ? c.value : "<unset>");
  }
  set_or_unset("5");
  // 5 is below the bounds [10, 20], so it is raised to 10.
  EXPECT_EQ(env_u64_clamped(kVar, 650, 10, 20), 10u);
  // An empty name reads as unset, and the fallback 650 comes back as it is even though it lies
  // outside [700, 800].
  EXPECT_EQ(env_u64_clamped("", 650, 700, 800), 650u) << "the fallback is not clamped";
  EXPECT_EQ(qozypro_wip016e_env_u64("", 9), 9u);
  set_or_unset(nullptr);
}

TEST(Env, RefusesBadNames) {
  std::string reason;
  // Empty names and names containing '=' are refused, and each refusal leaves a non-empty reason;
  // a null name reads as absent.
  EXPECT_FALSE(env_set("", "x", reason));
  EXPECT_FALSE(reason.empty());
  reason.clear();
  EXPECT_FALSE(env_set("A=B", "x", reason));
  EXPECT_FALSE(reason.empty());
  EXPECT_FALSE(env_get(nullptr).has_value());
}

// Readers on every thread while writers change the environment: the guarded
// layer keeps this defined (unguarded getenv against setenv can crash).
TEST(Env, ConcurrentReadersAndWriters) {
  // stop is set only after the writer has joined, so the readers overlap the whole write phase.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        (void)env_enabled("QOV_TEST_ENV_CHURN_0");
        (void)qov_env_int_or_default("QOV_TEST_ENV_CHURN_1", 1);
        reads.fetch_add(1);
      }
    });
  }
  std::thread writer([&] {
    std::string reason;
    for (int i = 0; i < 2000; ++i) {
      // Names cycle over 64 slots, so slots 0 and 1, the ones the readers poll, change about 31
      // times each.
      const std::string name = "QOV_TEST_ENV_CHURN_" + std::to_string(i % 64);
      ASSERT_TRUE(env_set(name.c_str(), std::to_string(i), reason));
      // Every third value is unset right after it is set, so readers see both present and absent
      // variables.
      if (i % 3 == 0) {
        ASSERT_TRUE(env_unset(name.c_str(), reason));
      }
    }
  });
  writer.join();
  stop.store(true);
  for (auto& t : readers) t.join();
  // A positive count only shows that the readers ran while the writer was active.
  EXPECT_GT(reads.load(), 0u);
  // The last write to slot 1 was i = 1985 (1985 % 64 == 1, not a multiple of 3).
  EXPECT_EQ(qov_env_int_or_default("QOV_TEST_ENV_CHURN_1", 1), 1985);
}

}  // namespace
}  // namespace qov
