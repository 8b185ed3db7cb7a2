/*
 * Tests the log sink, which stamps lines, filters them into the shared console log and can echo
 * them to standard output. The fixture clears the three console switches, the console log and the
 * two first-pass flags before and after each test, because all of them live in process-wide state.
 * console_lines copies the console while holding g_state.mu. Cases that must watch standard output
 * run in a child process. The last test checks the compactor's character budget directly.
 */
#include "core/log_sink.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/env.hpp"
#include "state/shared_state.hpp"
#include "support/child_process.hpp"

namespace qov {
namespace {

std::vector<std::string> console_lines() {
  std::lock_guard lock(g_state.mu);
  return {g_state.console_log.lines.begin(), g_state.console_log.lines.end()};
}

// The reason text is discarded; the switch names passed here are fixed names.
void set_switch(const char* name, const char* value) {
  std::string reason;
  if (value == nullptr) {
    env_unset(name, reason);
  } else {
    env_set(name, value, reason);
  }
}

class LogSink : public ::testing::Test {
 protected:
  // Both first-pass flags are reset because the pass tests expect to start with no pass posted.
  void SetUp() override {
    for (const char* s : {"QOZYGTK_CONSOLE_LOG", "QOZYGTK_VERBOSE", "QOZYGTK_GUI_VERBOSE_LOG"}) set_switch(s, nullptr);
    std::lock_guard lock(g_state.mu);
    g_state.console_log.clear();
    g_gui_first_m1_m10_pass_gate_seen.store(false);
    g_gui_first_m1_m10_pass_posted.store(false);
  }
  // Repeating the reset keeps a switch left on by one test from reaching the next test in the same
  // process.
  void TearDown() override { SetUp(); }
};

// Each row fixes all four classifiers at once: ERROR, FAIL or UNAVAILABLE set the error flag, some
// tags are retired, PT84_SENT and the cache-prime tag are hot-path, and log_line_console_needle
// gives a per-line number that is 0 for lines with no needle.
TEST_F(LogSink, TokenTables) {
  struct Case {
    std::string line;
    bool error, retired, hot;
    int needle;
  } cases[] = {
      {"AUDIO_RENDER_HEALTH_1S: x=1", false, true, false, 0},
      {"AUDIO_RENDER_HEALTH_1S: ERROR x=1", true, true, false, 33},
      {"qoAP_ PT84_SENT: ok=true", false, false, true, 0},
      {"qoVASKgtk BUILD_BANNER: x", false, false, false, 1},
      {"qoVASKgtk GUI_STATUS: FAIL", true, false, false, 16},
      {std::string("AUDIO_WORKER ") + kDdrCachePrimeTag + ": active=true", false, false, true, 17},
      {"WIP016H11H_LOG_TIMESTAMP_POLICY: a=b", false, false, false, 48},
      {"PCM_QUALITY_RESULT: ok", false, true, false, 0},
      {"SESSION UNAVAILABLE", true, false, false, 0},
      {"plain line", false, false, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_line_has_error_token(c.line), c.error) << c.line;
    EXPECT_EQ(log_line_has_retired_token(c.line), c.retired) << c.line;
    EXPECT_EQ(log_line_has_hot_path_token(c.line), c.hot) << c.line;
    EXPECT_EQ(log_line_console_needle(c.line), c.needle) << c.line;
  }
}

TEST_F(LogSink, DropsRetiredAndHotPathLines) {
  // Both entry points drop retired lines even with no switch set, so the console stays empty.
  tx_log("AUDIO_RENDER_HEALTH_1S: x=1");
  tx_alac_log("AUDIO_RENDER_HEALTH_1S: x=1");
  EXPECT_TRUE(console_lines().empty());

  set_switch("QOZYGTK_GUI_VERBOSE_LOG", "1");  // the console takes every kept line now
  tx_log("qoAP_ PT84_SENT: ok=true");
  tx_alac_log("qoAP_ PT84_SENT: ok=true");
  auto lines = console_lines();
  ASSERT_EQ(lines.size(), 1u) << "tx_alac_log drops hot-path lines that tx_log keeps";
  // rfind at position 0 is a prefix check: the kept line keeps its text and gains a log_utc stamp
  // after it.
  EXPECT_EQ(lines[0].rfind("qoAP_ PT84_SENT: ok=true log_utc=", 0), 0u);

  // With ERROR the same hot-path token gets through tx_alac_log, so the console now holds two
  // lines.
  tx_alac_log("qoAP_ PT84_SENT: ERROR send failed");
  EXPECT_EQ(console_lines().size(), 2u) << "an error token keeps a hot-path line";
}

TEST_F(LogSink, ConsoleFilterAndSwitches) {
  // With no switch set, a line without a needle stays out of the console, while the next ERROR
  // line, whose needle is 33, goes in.
  tx_log("qoVASKgtk QUIET: x=1");
  EXPECT_TRUE(console_lines().empty()) << "no needle, no switch: not pushed";

  tx_log("AUDIO_RENDER_HEALTH_1S: ERROR x=1");
  auto lines = console_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Besides log_utc, a kept line carries a log_ntp64 stamp in hex.
  EXPECT_NE(lines[0].find(" log_ntp64=0x"), std::string::npos) << "kept lines are stamped";

  // A line that already carries log_unix_ns is pushed unchanged and gets no second stamp.
  tx_log("already stamped log_unix_ns=5 ERROR");
  EXPECT_EQ(console_lines().back(), "already stamped log_unix_ns=5 ERROR");

  // QOZYGTK_VERBOSE also opens the console to lines without a needle, which brings the count to 3.
  set_switch("QOZYGTK_VERBOSE", "yes");
  tx_log("qoVASKgtk QUIET: x=2");
  EXPECT_EQ(console_lines().size(), 3u);
}

// Each case runs in a child so its switches and captured output stay out of this process; only
// QOZYGTK_CONSOLE_LOG or QOZYGTK_VERBOSE echo, and QOZYGTK_GUI_VERBOSE_LOG alone only widens the
// console.
TEST_F(LogSink, EchoesToStandardOutputOnlyWhenAsked) {
  struct Case {
    const char* console_log;
    const char* verbose;
    const char* gui_verbose;
    bool echoed;
  } cases[] = {
      {nullptr, nullptr, nullptr, false},
      {nullptr, nullptr, "1", false},
      {nullptr, "yes", nullptr, true},
      {"on", nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    const auto r = test::run_in_child([&] {
      set_switch("QOZYGTK_CONSOLE_LOG", c.console_log);
      set_switch("QOZYGTK_VERBOSE", c.verbose);
      set_switch("QOZYGTK_GUI_VERBOSE_LOG", c.gui_verbose);
      tx_log("qoVASKgtk QUIET: echo=1");
      tx_alac_log("qoVASKgtk QUIET: alac_echo=1");
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.output.find("echo=1 log_utc=") != std::string::npos, c.echoed) << r.output;
    EXPECT_EQ(r.output.find("alac_echo"), std::string::npos) << "tx_alac_log never echoes";
  }
}

// The 129-character chain line and a PASS line arrive in one call and are split at both \n and
// \r\n; the console gets the chain line and a PASS line cut to "TRANSPORT_RESULT: PASS", with no
// detail and no stamp.
TEST_F(LogSink, FirstPassPostedOncePerSession) {
  const std::string chain = kTransportChainLine;
  ASSERT_EQ(chain.size(), 129u);
  tx_log("qoVASKgtk REPORT:\n" + chain + "\r\nTRANSPORT_RESULT: PASS detail=1");
  auto lines = console_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], chain);
  EXPECT_EQ(lines[1], "TRANSPORT_RESULT: PASS");

  // The posted flag stays set, so with no switch a repeated chain and PASS add nothing.
  tx_log(chain + "\nTRANSPORT_RESULT: PASS again=1");
  EXPECT_EQ(console_lines().size(), 2u) << "a second pass in the same session is kept out of the console";

  set_switch("QOZYGTK_GUI_VERBOSE_LOG", "1");
  tx_log("TRANSPORT_RESULT: PASS third=1");
  EXPECT_EQ(console_lines().size(), 3u) << "verbose mode pushes the stamped line itself";
}

// Without the chain line first, PASS is filtered like any other line: it is stamped and pushed,
// and the posted flag stays false.
TEST_F(LogSink, PassBeforeChainIsAnOrdinaryLine) {
  tx_log("TRANSPORT_RESULT: PASS early=1");
  auto lines = console_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("TRANSPORT_RESULT: PASS early=1 log_utc=", 0), 0u);
  EXPECT_FALSE(g_gui_first_m1_m10_pass_posted.load());
}

TEST_F(LogSink, ConcurrentPassLinesPostOnce) {
  // gate_seen is set directly instead of sending the chain line; however the 400 calls from 8
  // threads interleave, the console must end with exactly 2 lines.
  g_gui_first_m1_m10_pass_gate_seen.store(true);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      for (int k = 0; k < 50; ++k) tx_log("TRANSPORT_RESULT: PASS n=1");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(console_lines().size(), 2u);
}

TEST_F(LogSink, TraceBanner) {
  set_switch("QOZYGTK_GUI_VERBOSE_LOG", "1");
  // The verbose switch is on so the banner is pushed; the banner puts the word between === markers
  // and is stamped like any other line.
  tx_trace_banner("scan");
  auto lines = console_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("=== scan === log_utc=", 0), 0u);
}

TEST(TelemetryCompactor, KeepsNewestWithinBudget) {
  // The budget counts each line's length plus one: "aaaa" makes 5 and "bbbb" makes 10, then "cc"
  // adds 3 to reach 13, so the oldest line is dropped and 5 + 3 = 8 remain.
  TokenAwareTelemetryCompactor c(10);
  c.push_line("aaaa");  // 5
  c.push_line("bbbb");  // 10
  EXPECT_EQ(c.lines.size(), 2u);
  c.push_line("cc");  // 13 -> drop oldest -> 8
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines.front(), "bbbb");
  EXPECT_EQ(c.chars, 8u);
  c.push_line(std::string(20, 'x'));  // a line over budget alone drops everything
  EXPECT_TRUE(c.lines.empty());
  EXPECT_EQ(c.chars, 0u);
}

}  // namespace
}  // namespace qov
