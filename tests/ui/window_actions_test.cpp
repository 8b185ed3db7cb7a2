// The handler guard and the window's actions, driven through the real
// widgets: a throwing handler is reported and the window goes on; the
// option handlers write the shared state and log their lines.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/crash_context.hpp"
#include "discovery/host_ipv6_preflight.hpp"
#include "state/shared_state.hpp"
#include "ui/callback_guard.hpp"
#include "ui/play_action.hpp"
#include "ui/window_test_fixture.hpp"

namespace qov {
namespace {

using test::clear_logged_lines;
using test::logged_lines;
using test::logged_lines_starting;
using test::WindowTest;

// A plain copy of the crash-context record, so the assertions run on a snapshot without holding
// the record's mutex.
struct CrashContextCopy {
  uint64_t sequence;
  std::string phase, action, detail;
};
// Takes the record's lock only for the copy, so the four fields come from one consistent moment.
CrashContextCopy crash_context() {
  Patch5CrashContextState& r = crash_context_record();
  std::lock_guard lock(r.mu);
  return {r.sequence, r.phase, r.action, r.detail};
}

// A handler whose guarded body throws a std::exception with an embedded newline, to check how the
// guard's report escapes it.
void throwing_std_handler(GtkButton*, gpointer) {
  fix40_gtk_callback_guard("Test throwing action", [] { throw std::runtime_error("boom\nsecond line"); });
}
// Throws an int, a type outside std::exception, to reach the guard's branch for unknown
// exceptions.
void throwing_other_handler(GtkButton*, gpointer) {
  fix40_gtk_callback_guard("Test odd throw", [] { throw 42; });
}

// Returns the index of the first line that begins with prefix, or lines.size() when none does, so
// ordering checks must also assert that the index is below the size.
std::size_t index_of_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return i;
  }
  return lines.size();
}

// Two throwing buttons are packed into the real main box and clicked. Each click must add exactly
// one report line and update the crash context, and a real handler clicked afterwards must still
// run.
TEST_F(WindowTest, GuardReportsAThrowingHandlerAndTheWindowLivesOn) {
  GtkWidget* std_button = gtk_button_new_with_label("throw std");
  GtkWidget* odd_button = gtk_button_new_with_label("throw int");
  g_signal_connect(std_button, "clicked", G_CALLBACK(throwing_std_handler), nullptr);
  g_signal_connect(odd_button, "clicked", G_CALLBACK(throwing_other_handler), nullptr);
  gtk_box_pack_start(GTK_BOX(g_ui.main_box), std_button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(g_ui.main_box), odd_button, FALSE, FALSE, 0);
  clear_logged_lines();

  // The sequence is read before the click, so the number of crash-context updates made by the
  // click can be counted.
  const uint64_t before = crash_context().sequence;
  gtk_button_clicked(GTK_BUTTON(std_button));
  // Only lines with this prefix count; clear_logged_lines above keeps earlier build output out of
  // the count.
  std::vector<std::string> reports = logged_lines_starting("qoVASKgtk GTK_CALLBACK_EXCEPTION:");
  ASSERT_EQ(reports.size(), 1u);
  // The exception text cannot split the line; the snapshot shows the
  // exception context, taken after it was set.
  EXPECT_EQ(reports[0].rfind("qoVASKgtk GTK_CALLBACK_EXCEPTION: Test throwing action what=boom\\nsecond line "
                             "patch5_crash_context_seq=",
                             0),
            0u)
      << reports[0];
  // In the snapshot part, spaces and the backslash both become underscores, as the action and
  // detail values show.
  EXPECT_NE(reports[0].find(" patch5_phase=gtk_callback_exception patch5_action=Test_throwing_action "
                            "patch5_detail=boom_nsecond_line "),
            std::string::npos)
      << reports[0];
  // The record itself keeps the action text with its spaces and the detail with its escaped
  // newline, unlike the underscored copies in the log line.
  CrashContextCopy c = crash_context();
  EXPECT_EQ(c.sequence, before + 2);  // enter, exception; no leave
  EXPECT_EQ(c.phase, "gtk_callback_exception");
  EXPECT_EQ(c.action, "Test throwing action");
  EXPECT_EQ(c.detail, "boom\\nsecond line");

  gtk_button_clicked(GTK_BUTTON(odd_button));
  reports = logged_lines_starting("qoVASKgtk GTK_CALLBACK_EXCEPTION:");
  // The second report is appended after the first, so the count rises to two and the new one is
  // reports[1].
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].rfind("qoVASKgtk GTK_CALLBACK_EXCEPTION: Test odd throw unknown Vorn/SEH exception "
                             "patch5_crash_context_seq=",
                             0),
            0u)
      << reports[1];
  c = crash_context();
  EXPECT_EQ(c.phase, "gtk_callback_exception");
  EXPECT_EQ(c.action, "Test odd throw");
  EXPECT_EQ(c.detail, "unknown_kix_or_seh");

  // The window goes on: a real handler runs its body and leaves its label.
  gtk_button_clicked(GTK_BUTTON(main_window_buttons().refresh));
  EXPECT_EQ(logged_lines_starting("Refresh PipeWire Output Sinks: count=").size(), 1u);
  c = crash_context();
  EXPECT_EQ(c.phase, "gtk_callback_end");
  EXPECT_EQ(c.action, "leave");
  EXPECT_EQ(c.detail, "Refresh PipeWire Endpoints");
  // Drains pending GTK events with a limit of 5000, then checks that the window is still visible.
  ASSERT_TRUE(test::pump_pending(5000));
  EXPECT_TRUE(gtk_widget_get_visible(g_ui.window));
}

// The profile combo's changed handler rewrites the playback buffer sizes only when no session is
// active. With a session active, it logs a pending-policy line and leaves the sizes as they are.
TEST_F(WindowTest, BufferProfileHandlerIdleAndBusy) {
  clear_logged_lines();
  // Non-default sizes are set first so the handler's write can be seen: when idle, 1760/88352
  // become 352/2816.
  g_state.playback.set_buffer_profile(1760, 88352);
  g_signal_emit_by_name(g_ui.profile_combo, "changed");
  EXPECT_EQ(g_state.playback.push_frames(), 352u);
  EXPECT_EQ(g_state.playback.prebuffer_frames(), 2816u);
  {
    std::lock_guard lock(g_state.mu);
    EXPECT_EQ(g_state.buffer_profile, kProfileMonitoring60);
  }
  std::vector<std::string> lines = logged_lines_starting("qoVASKgtk LIVE_BUFFER_PROFILE_SET");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" active_session=false reason=gtk_changed policy=applied_to_idle_playback_control"),
            std::string::npos);
  // The lifecycle line belongs only to the busy case.
  EXPECT_TRUE(logged_lines_starting("qoAP_ WIP016H10_POLICY_LIFECYCLE:").empty());

  // While a session runs it keeps its values.
  g_state.playback_active.store(true);
  g_state.playback.set_buffer_profile(1760, 88352);
  g_signal_emit_by_name(g_ui.profile_combo, "changed");
  g_state.playback_active.store(false);
  // The sizes set just before the emit survive, which shows the handler did not change them during
  // the session.
  EXPECT_EQ(g_state.playback.push_frames(), 1760u);
  EXPECT_EQ(g_state.playback.prebuffer_frames(), 88352u);
  lines = logged_lines_starting("qoVASKgtk LIVE_BUFFER_PROFILE_SET");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" active_session=true reason=gtk_changed "
                          "policy=WIP016H10_policy_lifecycle_pending_next_session_no_midstream_mutation"),
            std::string::npos);
  lines = logged_lines_starting("qoAP_ WIP016H10_POLICY_LIFECYCLE:");
  // One lifecycle line, naming the requested profile and stating that the active policy stayed.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" ui_requested_change=\"Monitoring_60ms\" active_session_policy_unchanged=true"),
            std::string::npos);
}

// Covers three option handlers: the hidden schema combo, the hidden Type103 probe check and the
// IPv6 preference check.
TEST_F(WindowTest, Setup2Type103AndIpv6Handlers) {
  clear_logged_lines();
  {
    std::lock_guard lock(g_state.mu);
    // A non-zero preset makes the handler's write of index 0 visible.
    g_state.setup2_candidate_schema = 5;
  }
  g_signal_emit_by_name(g_ui.setup2_schema_combo, "changed");
  {
    std::lock_guard lock(g_state.mu);
    EXPECT_EQ(g_state.setup2_candidate_schema, 0);
  }
  // The whole line is compared, not just a prefix, and exactly one such line must exist.
  EXPECT_EQ(logged_lines_starting("AP2_SETUP2_CANDIDATE_SCHEMA_GUI_SELECTED:"),
            std::vector<std::string>{
                "AP2_SETUP2_CANDIDATE_SCHEMA_GUI_SELECTED: index=0 label=\"Auto: production D Type96/PT96\" "
                "lab_ap2_t103_compiled=false applies_to_next_playback_session=true "
                "current_active_stream_unchanged=true production_type96_unchanged=true"});

  // The hidden probe cannot be switched on: it flips back, and the nested
  // run and the first run each log the toggle line.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_ui.t103_probe_check), TRUE);
  EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(g_ui.t103_probe_check)));
  {
    std::lock_guard lock(g_state.mu);
    // The shared flag follows the flipped-back check and stays false.
    EXPECT_FALSE(g_state.type103_contract_probe);
  }
  EXPECT_EQ(logged_lines_starting("qoAP_T103_CONTRACT_PROBE_TOGGLE: enabled=false").size(), 2u);

  // The host probe result is read before toggling because it decides whether a warning line is
  // expected below.
  const bool ready = qozygtk_probe_host_ipv6_preflight().ready_for_ipv6_preference();
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_ui.prefer_ipv6_check), TRUE);
  EXPECT_TRUE(g_state.prefer_ipv6.load());
  const std::vector<std::string> lines = logged_lines();
  const std::size_t sel = index_of_prefix(lines, "qoVASKgtk IP_FAMILY_GUI_SELECTED: prefer_ipv6_endpoint=true ");
  const std::size_t audit = index_of_prefix(lines, "qoVASKgtk HOST_IPV6_PREFLIGHT:");
  const std::size_t prompt = index_of_prefix(lines, "qoVASKgtk HOST_IPV6_PROMPT:");
  // sel and prompt are asserted present; a missing audit line would sit at lines.size() and fail
  // the audit < prompt check.
  ASSERT_LT(sel, lines.size());
  EXPECT_LT(sel, audit);
  EXPECT_LT(audit, prompt);
  ASSERT_LT(prompt, lines.size());
  // One warning appears only when the host is not ready for an IPv6 preference.
  EXPECT_EQ(logged_lines_starting("qoVASKgtk HOST_IPV6_PREFLIGHT_WARNING:").size(), ready ? 0u : 1u);
  // The check stays on either way; switching it off logs no warning.
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(g_ui.prefer_ipv6_check)));
  // Cleared so the switch-off lines are counted on their own.
  clear_logged_lines();
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_ui.prefer_ipv6_check), FALSE);
  EXPECT_FALSE(g_state.prefer_ipv6.load());
  EXPECT_EQ(logged_lines_starting("qoVASKgtk IP_FAMILY_GUI_SELECTED: prefer_ipv6_endpoint=false ").size(), 1u);
  EXPECT_TRUE(logged_lines_starting("qoVASKgtk HOST_IPV6_PREFLIGHT_WARNING:").empty());
}

// Collects the address and name passed to the injected session start, joined as ip|name; the test
// reads only its size.
std::vector<std::string> g_started_sessions;
// Matches the start hook's signature; the unnamed parameters are ignored.
void record_single_start(const std::string& ip, const std::string& name, float, int, const std::string&, unsigned) {
  g_started_sessions.push_back(ip + "|" + name);
}

TEST_F(WindowTest, TestToneToggleAndStop) {
  // Play now records into g_started_sessions instead of starting a real session; the hook is
  // cleared at the end of the test.
  set_play_single_session_start_for_test(record_single_start);
  // The single-receiver route, so that the tone's Play is visible.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_ui.stereo_mode_check), FALSE);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_ui.stereo_sender_check), FALSE);
  // Index 0 of the tone channel combo is the mono entry, which gives tone_channels 1 below.
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_ui.tone_channel_combo), 0);
  clear_logged_lines();

  // Switching the toggle on relabels it, adds the active style class, sets the tone flag and runs
  // Play, which records one session start.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_ui.test_tone_toggle), TRUE);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(g_ui.test_tone_toggle)), "Stop Test Tone");
  EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(g_ui.test_tone_toggle), "qov-test-tone-active"));
  {
    std::lock_guard lock(g_state.mu);
    EXPECT_TRUE(g_state.test_tone_enabled);
    EXPECT_EQ(g_state.tone_channels, 1u);
    EXPECT_EQ(g_state.source_mode, AudioSourceMode::TestTone);  // written by the Play it ran
  }
  EXPECT_EQ(logged_lines_starting("qoAP_ WIP09_TEST_TONE_BUTTON: active=true color=lime frequency_hz=1000 "
                                  "level_dbfs=-6 duration_seconds=100 channel_mode=mono "
                                  "action=start_playback_with_test_tone_source")
                .size(),
            1u);
  // Exactly one start reached the injected hook.
  EXPECT_EQ(g_started_sessions.size(), 1u);

  // Stop: crash context, the audible-render mark, then the release; the
  // toggle keeps its state.
  clear_logged_lines();
  gtk_button_clicked(GTK_BUTTON(main_window_buttons().stop));
  const std::vector<std::string> lines = logged_lines();
  const std::size_t ctx = index_of_prefix(lines, "qoVASKgtk KSGAP7_PATCH10C_GTK_CRASH_CONTEXT:");
  const std::size_t mark = index_of_prefix(lines, "qoAP_ KSGAP7_PATCH10C_AUDIBLE_RENDER_FAILURE_MARK: mark_seq=1 "
                                                  "reason=gtk_stop_button_pre_release diagnostic_only=true");
  const std::size_t release = index_of_prefix(lines, "Stop Streaming / Release HomePod requested.");
  // Each index is asserted below lines.size() before the order is compared, because a missing line
  // would read as lines.size().
  ASSERT_LT(release, lines.size());
  ASSERT_LT(mark, lines.size());
  ASSERT_LT(ctx, lines.size());
  EXPECT_LT(ctx, mark);
  EXPECT_LT(mark, release);
  // The context line carries the phase, the action with underscores, and the detail pre_release.
  EXPECT_NE(lines[ctx].find(" phase=gtk_stop_button action=Stop_Release_HomePod detail=pre_release "),
            std::string::npos);
  // Stop sets the shared stop_requested flag.
  EXPECT_TRUE(g_state.stop_requested.load());
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(g_ui.test_tone_toggle)));
  {
    std::lock_guard lock(g_state.mu);
    EXPECT_TRUE(g_state.test_tone_enabled);
  }

  // Switched off: the flag clears, a stop is requested (harmless idle).
  clear_logged_lines();
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_ui.test_tone_toggle), FALSE);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(g_ui.test_tone_toggle)), "Test Tone 1 kHz / 100s");
  EXPECT_FALSE(gtk_style_context_has_class(gtk_widget_get_style_context(g_ui.test_tone_toggle), "qov-test-tone-active"));
  {
    std::lock_guard lock(g_state.mu);
    EXPECT_FALSE(g_state.test_tone_enabled);
  }
  // The off line names no frequency or channel mode, only action=stop_playback.
  EXPECT_EQ(logged_lines_starting("qoAP_ WIP09_TEST_TONE_BUTTON: active=false color=default action=stop_playback")
                .size(),
            1u);
  EXPECT_EQ(logged_lines_starting("Stop Streaming / Release HomePod requested.").size(), 1u);
  // Still one: switching the tone off starts no session.
  EXPECT_EQ(g_started_sessions.size(), 1u);

  // Stereo: channels 2.
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_ui.tone_channel_combo), 1);
  clear_logged_lines();
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_ui.test_tone_toggle), TRUE);
  {
    std::lock_guard lock(g_state.mu);
    EXPECT_EQ(g_state.tone_channels, 2u);
  }
  // at(0) throws if no active=true line was logged, which fails the test instead of reading past
  // the end.
  EXPECT_EQ(logged_lines_starting("qoAP_ WIP09_TEST_TONE_BUTTON: active=true").at(0).find("channel_mode=stereo") !=
                std::string::npos,
            true);
  // Clears the injected start hook.
  set_play_single_session_start_for_test(nullptr);
}

}  // namespace
}  // namespace qov
