/*
 * Checks the crash-context breadcrumb that records phase, action and detail with a sequence
 * number, alongside the stop-audit and playback session fields. Each declaration bumps the
 * sequence, and text fields pass through a sanitizer that turns disallowed bytes into underscores
 * and empty text into none. Session and active-handle fields are read from the playback globals
 * once the probes are installed. The short snapshot uses plain keys, and the full snapshot uses
 * patch5_-prefixed keys plus thread ids.
 */
#include "core/crash_context.hpp"

#include <gtest/gtest.h>

#include "state/shared_state.hpp"
#include "diagnostics/stop_audit.hpp"
#include "playback/session_globals.hpp"

namespace qov {
namespace {

// Each test case runs in a process of its own under CTest, so the first case
// sees the record exactly as static construction left it.
TEST(CrashContext, ReadsProcessStartBeforeAnyDeclaration) {
  // The shared state, constructed before main, hands the breadcrumb its stop-audit texts.
  ASSERT_EQ(g_state.stream_type, 96u);
  // rfind with position 0 checks that the snapshot starts with this text.
  const std::string s = patch5_crash_context_short_snapshot();
  EXPECT_EQ(s.rfind("patch5_seq=0 phase=process_start action=none detail=none context_session_id=0 "
                    "active_handle=false active_session_id=0 stop_requested=false stop_sequence=0 "
                    "stop_session_id=0 stop_source=None stop_detail=none",
                    0),
            0u)
      << s;
}

TEST(CrashContext, DeclarationsAndSanitizing) {
  const uint64_t before = crash_context_record().sequence;
  // The space and both parentheses become underscores.
  patch5_set_crash_context("gtk_callback", "click", "play button (F5)");
  std::string s = patch5_crash_context_short_snapshot();
  EXPECT_NE(s.find(" phase=gtk_callback action=click detail=play_button__F5_ "), std::string::npos) << s;

  // An empty phase reads as unknown, while a null action and an empty detail read as none.
  patch5_set_crash_context("", nullptr, "");
  s = patch5_crash_context_short_snapshot();
  EXPECT_NE(s.find(" phase=unknown action=none detail=none "), std::string::npos) << s;

  patch5_enter_gtk_callback("tree-select");
  patch5_leave_gtk_callback("tree-select");
  // The two set calls plus enter and leave make four sequence steps.
  EXPECT_EQ(crash_context_record().sequence, before + 4);
  s = patch5_crash_context_snapshot();
  EXPECT_EQ(s.rfind("patch5_crash_context_seq=" + std::to_string(before + 4) +
                        " patch5_phase=gtk_callback_end patch5_action=leave patch5_detail=tree-select",
                    0),
            0u)
      << s;
  EXPECT_NE(s.find(" patch5_thread=tid=" ), std::string::npos);
  EXPECT_NE(s.find(" stop_thread="), std::string::npos);
}

// Letters, digits and -._/:= pass unchanged, and any other byte becomes one underscore. The
// two-byte é therefore becomes two underscores.
TEST(CrashContext, SanitizeToken) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a-b.c/d:e=f_g", "a-b.c/d:e=f_g"}, {"", "none"}, {"x y", "x_y"}, {"caf\xC3\xA9", "caf__"}, {"\n", "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(patch5_sanitize_token(c.in), c.out);
}

TEST(CrashContext, ReadsPublishedSessionThroughProbes) {
  // The probes must be installed before the snapshot can show the published session and handle,
  // and the globals are set back to zero and null afterwards.
  install_playback_crash_probes();
  g_current_playback_session_id.store(7);
  {
    std::lock_guard lock(g_active_handle_mu);
    // The handle is only tested for being non-null, and any non-null value reads as
    // active_handle=true.
    g_active_pair_left_handle = reinterpret_cast<StreamHandle*>(0x1);
    g_active_pair_session_id = 9;
  }
  patch5_set_crash_context("session", "run", "x");
  const std::string s = patch5_crash_context_short_snapshot();
  EXPECT_NE(s.find(" context_session_id=7 active_handle=true active_session_id=9 "), std::string::npos) << s;
  {
    std::lock_guard lock(g_active_handle_mu);
    g_active_pair_left_handle = nullptr;
    g_active_pair_session_id = 0;
  }
  g_current_playback_session_id.store(0);
}

// The text must be tid= followed by one or more decimal digits and nothing else.
TEST(CrashContext, ThreadIdText) {
  const std::string t = qozeqx_thread_id_text();
  ASSERT_EQ(t.rfind("tid=", 0), 0u);
  EXPECT_GT(t.size(), 4u);
  EXPECT_EQ(t.find_first_not_of("0123456789", 4), std::string::npos) << t;
}

}  // namespace
}  // namespace qov
