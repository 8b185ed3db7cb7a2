// The window's plain rules, without a display: the duration reading, the
// theme guard, the tray decision, the Play route and group leader, the
// console's update decision and receiver text, the fixed lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/env.hpp"
#include "pipeline/buffer_profile.hpp"
#include "ui/action_lines.hpp"
#include "ui/console_text.hpp"
#include "ui/entry_number.hpp"
#include "ui/play_route.hpp"
#include "ui/scan_action.hpp"
#include "ui/startup_lines.hpp"
#include "ui/tray_rules.hpp"

namespace qov {
namespace {

// Null, empty and digit-free texts read as 0. Spaces and tabs anywhere are skipped, so "1\t0 0"
// reads 100. Reading stops at any other character, a newline included: "4x5" gives 4 and "12\n3"
// gives 12. A leading sign gives 0. Every larger value, even a 21-digit one, is clamped to 86400.
TEST(UiRules, DurationEntryReading) {
  struct Case {
    const char* text;
    unsigned value;
  };
  const Case cases[] = {
      {nullptr, 0},     {"", 0},           {"abc", 0},        {"0", 0},          {"12", 12},
      {"1 2", 12},      {" \t7", 7},       {"1\t0 0", 100},   {"30s", 30},       {"4x5", 4},
      {"86400", 86400}, {"86401", 86400},  {"100000", 86400}, {"999999999999999999999", 86400},
      {"-5", 0},        {"+5", 0},         {"12\n3", 12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entry_uint_clamped_from_text(c.text), c.value) << (c.text != nullptr ? c.text : "(null)");
  }
  // A zero duration scans for 5 seconds; any other value passes through unchanged.
  EXPECT_EQ(scan_seconds_for_duration(0), 5u);
  EXPECT_EQ(scan_seconds_for_duration(12), 12u);
  EXPECT_EQ(scan_seconds_for_duration(86400), 86400u);
}

// The value matches "win32" in any letter case, either alone or followed by a colon and a variant.
// A leading space, a longer word such as "win32dark", or win32 after a colon is kept.
TEST(UiRules, ThemeGuardRemovesOnlyTheWindowsTheme) {
  for (const char* removed : {"win32", "Win32", "WIN32", "win32:dark", "WiN32:"}) {
    EXPECT_TRUE(gtk_theme_value_is_win32(removed)) << removed;
  }
  for (const char* kept : {"Adwaita", "win32dark", "", "win3", " win32", "adwaita:win32"}) {
    EXPECT_FALSE(gtk_theme_value_is_win32(kept)) << kept;
  }
}

// Unforced, only an X11 display creates the icon. A forced value among "TRUE", "On", "yes", "1"
// and "0" creates it on any display, while "debug" and " 1" with its leading space do not.
TEST(UiRules, TrayIconDecision) {
  struct Case {
    std::optional<std::string> forced;
    const char* display;
    bool create;
  };
  const Case cases[] = {
      {std::nullopt, "GdkX11Display", true},   {std::nullopt, "GdkWaylandDisplay", false},
      {std::nullopt, "", false},               {std::string("TRUE"), "GdkWaylandDisplay", true},
      {std::string("On"), "", true},           {std::string("yes"), "GdkWaylandDisplay", true},
      {std::string("1"), "GdkWaylandDisplay", true},
      {std::string("0"), "GdkX11Display", true},  // the variable forces, never forbids
      {std::string("debug"), "GdkWaylandDisplay", false},
      {std::string(" 1"), "GdkWaylandDisplay", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_icon_should_be_created(c.forced, c.display), c.create)
        << (c.forced ? *c.forced : "(unset)") << " " << c.display;
  }
}

// Across the eight rows, legacy always equals s and unified equals u. The route is ManualLr
// exactly when s and m are both set, and manual_lr is true only there. Otherwise u alone gives
// DestinationCombos, and the rest fall to Selection.
TEST(UiRules, PlayRouteTable) {
  struct Row {
    bool s, u, m;
    PlayRoute route;
    bool legacy, manual_lr, unified, pair_mode;
  };
  const Row rows[] = {
      {true, true, false, PlayRoute::DestinationCombos, true, false, true, false},
      {true, true, true, PlayRoute::ManualLr, true, true, true, false},
      {true, false, false, PlayRoute::Selection, true, false, false, true},
      {true, false, true, PlayRoute::ManualLr, true, true, false, false},
      {false, true, false, PlayRoute::DestinationCombos, false, false, true, false},
      {false, true, true, PlayRoute::DestinationCombos, false, false, true, false},
      {false, false, false, PlayRoute::Selection, false, false, false, false},
      {false, false, true, PlayRoute::Selection, false, false, false, false},
  };
  for (const Row& r : rows) {
    const PlayRouteDecision d = play_route_decide(r.s, r.u, r.m);
    const std::string where = std::to_string(r.s) + std::to_string(r.u) + std::to_string(r.m);
    EXPECT_EQ(d.route, r.route) << where;
    EXPECT_EQ(d.legacy, r.legacy) << where;
    EXPECT_EQ(d.manual_lr, r.manual_lr) << where;
    EXPECT_EQ(d.unified, r.unified) << where;
    // pair_mode is compared only on Selection rows; it is true only for s set with u and m clear.
    if (r.route == PlayRoute::Selection) {
      EXPECT_EQ(d.pair_mode, r.pair_mode) << where;
    }
  }
  // The source mode prints by its shown name, here "Test Tone", followed by the decision's flags.
  EXPECT_EQ(play_route_decision_line(play_route_decide(true, true, false), AudioSourceMode::TestTone),
            "qoVASKgtk DUALMONO7_PLAY_ROUTE_DECISION: source=Test Tone legacy=true manual_lr=false unified=true "
            "per_leg_authority=true");
}

// A null igl leaves the TXT key absent, which is distinct from a present but empty value.
AirRxDevice member(const std::string& id, const char* igl) {
  AirRxDevice d;
  d.device_id = id;
  if (igl != nullptr) d.txt["igl"] = igl;
  return d;
}

// Only the exact spellings "1", "true", "TRUE", "yes" and "YES" mark a leader; mixed case and "on"
// do not. A missing key reads as an empty text.
TEST(UiRules, GroupLeaderTexts) {
  for (const char* yes : {"1", "true", "TRUE", "yes", "YES"}) {
    EXPECT_TRUE(receiver_is_group_leader(member("a", yes))) << yes;
  }
  for (const char* no : {"True", "Yes", "0", "", "on", " 1"}) {
    EXPECT_FALSE(receiver_is_group_leader(member("a", no))) << no;
  }
  EXPECT_FALSE(receiver_is_group_leader(member("a", nullptr)));
  EXPECT_EQ(receiver_igl_text(member("a", nullptr)), "");
  EXPECT_EQ(receiver_igl_text(member("a", "TRUE")), "TRUE");
}

// Each case pairs the left and right igl values with the swap flag and the expected device ids. A
// leader leg wins whatever the swap, and the group's left member wins when both legs lead. With no
// recognised leader, the leg shown on the right wins, which after a swap is the group's left
// member. "True" and "Yes" count as no leader.
TEST(UiRules, GroupLeaderChoice) {
  struct Case {
    const char* left_igl;
    const char* right_igl;
    bool swap;
    const char* leader;
    const char* non_leader;
  };
  const Case cases[] = {
      {"1", nullptr, false, "L", "R"},      {"1", "1", true, "L", "R"},          {nullptr, "yes", false, "R", "L"},
      {nullptr, "yes", true, "R", "L"},     {nullptr, nullptr, false, "R", "L"},  // right leg
      {nullptr, nullptr, true, "L", "R"},  // the right leg after the swap is the group's left member
      {"True", "Yes", false, "R", "L"},
  };
  for (const Case& c : cases) {
    StereoPairGroup g;
    g.left.device = member("L", c.left_igl);
    g.right.device = member("R", c.right_igl);
    AirRxDevice leader;
    AirRxDevice non_leader;
    choose_group_leader(g, c.swap, leader, non_leader);
    EXPECT_EQ(leader.device_id, c.leader);
    EXPECT_EQ(non_leader.device_id, c.non_leader);
  }
}

// An identical text needs nothing. A new text that begins with the whole old text is appended; any
// other change, longer or not, is replaced, as in "a\nb\n" becoming "a\nc\nd\n".
TEST(UiRules, ConsoleUpdateDecision) {
  struct Case {
    const char* old_text;
    const char* new_text;
    ConsoleUpdate kind;
  };
  const Case cases[] = {
      {"", "", ConsoleUpdate::None},
      {"a\n", "a\n", ConsoleUpdate::None},
      {"", "a\n", ConsoleUpdate::Append},
      {"a\n", "a\nb\n", ConsoleUpdate::Append},
      {"a\nb\n", "b\nc\n", ConsoleUpdate::Replace},   // the oldest line was dropped
      {"a\nb\n", "", ConsoleUpdate::Replace},         // cleared
      {"a\nb\n", "a\n", ConsoleUpdate::Replace},      // shorter
      {"a\nb\n", "a\nc\nd\n", ConsoleUpdate::Replace},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(console_update_kind(c.old_text, c.new_text), c.kind) << c.old_text << "|" << c.new_text;
  }
}

// With no receivers and no groups, only the two header lines remain; devices follow as "[i]" rows
// and groups as "[Pn]" rows under their own header.
TEST(UiRules, ReceiverTextOfTheConsoleRefresh) {
  EXPECT_EQ(console_receiver_text({}, {}),
            "-- Output receiver selector --\n"
            "Selectable tree mode: single receiver fallback or validated stereo pair group.\n");
  AirRxDevice a;
  a.name = "Kitchen";
  AirRxDevice b;
  b.name = "Den";
  StereoPairGroup g;
  g.group_name = "Pair";
  const std::string text = console_receiver_text({a, b}, {g});
  EXPECT_EQ(text, "-- Output receiver selector --\n"
                  "Selectable tree mode: single receiver fallback or validated stereo pair group.\n"
                  "[0] " + a.summary() + "\n[1] " + b.summary() +
                      "\n-- Stereo topology candidates (qoVASK; pair row authoritative, WASAPI loopback sender "
                      "topology) --\n[P0] " +
                      g.summary() + "\n");
  // A receiver whose name changes changes the text (the tree is rebuilt).
  b.name = "Den 2";
  EXPECT_NE(console_receiver_text({a, b}, {g}), text);
}

// Combo index 1 alone selects the 2000 ms profile, and every other index, out-of-range ones
// included, selects 60 ms. Tone index 0 alone is one channel; all others are two.
TEST(UiRules, ActionLines) {
  EXPECT_EQ(profile_for_combo_index(1), kProfileMusicStreaming2000);
  for (int i : {-1, 0, 2, 7}) EXPECT_EQ(profile_for_combo_index(i), kProfileMonitoring60) << i;
  EXPECT_EQ(tone_channels_for_combo_index(0), 1u);
  for (int i : {-1, 1, 2}) EXPECT_EQ(tone_channels_for_combo_index(i), 2u) << i;

  // Monitoring pushes 352 frames with a 2816-frame prebuffer, that is 8 × 352; the idle session's
  // line says the change applied.
  const LatencyProfileSpec mon = latency_profile_spec(kProfileMonitoring60);
  EXPECT_EQ(live_buffer_profile_set_line(mon, false),
            "qoVASKgtk LIVE_BUFFER_PROFILE_SET label=Monitoring_60ms push_frames=352 requested_prebuffer_frames=2816 "
            "wasapi_effective_prebuffer_frames=2816 active_session=false reason=gtk_changed "
            "policy=applied_to_idle_playback_control");
  // The music profile pushes 1760 frames (5 × 352) with an 88352-frame prebuffer (251 × 352);
  // during an active session the policy text defers the change to the next session.
  const LatencyProfileSpec music = latency_profile_spec(kProfileMusicStreaming2000);
  EXPECT_EQ(live_buffer_profile_set_line(music, true),
            "qoVASKgtk LIVE_BUFFER_PROFILE_SET label=MusicStreaming_2000ms push_frames=1760 "
            "requested_prebuffer_frames=88352 wasapi_effective_prebuffer_frames=88352 active_session=true "
            "reason=gtk_changed policy=WIP016H10_policy_lifecycle_pending_next_session_no_midstream_mutation");
  // The session id prints bare and the requested label in quotes.
  EXPECT_EQ(policy_lifecycle_pending_line(7, "Monitoring_60ms"),
            "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=7 ui_requested_change=\"Monitoring_60ms\" "
            "active_session_policy_unchanged=true applies_to_next_session=true mutable_mid_session=false");
  EXPECT_EQ(test_tone_button_on_line("mono"),
            "qoAP_ WIP09_TEST_TONE_BUTTON: active=true color=lime frequency_hz=1000 level_dbfs=-6 "
            "duration_seconds=100 channel_mode=mono action=start_playback_with_test_tone_source");
  EXPECT_EQ(ip_family_gui_selected_line(true),
            "qoVASKgtk IP_FAMILY_GUI_SELECTED: prefer_ipv6_endpoint=true gui_authority=true "
            "ipv4_fallback_allowed=true applies_to_next_playback_session=true current_active_stream_unchanged=true");
}

TEST(UiRules, StartupLinesReadTheirSwitches) {
  const std::vector<std::string> lines = gui_build_ready_lines();
  ASSERT_EQ(lines.size(), 10u);  // start-up lines 9 to 18
  EXPECT_EQ(lines[0].rfind("qoAP_ VERSION_PROOF: version=", 0), 0u);
  EXPECT_NE(lines[0].find(" gui_title=qoVASK session_health=true strict_guard=true disk_silent=true crash_disk=false"),
            std::string::npos);
  EXPECT_EQ(lines[8],
            "qoVASKgtk CODEC_BACKEND_DROPDOWN_READY: modes=prod0_4 lab_guarded=true env_force_own=false "
            "env_oracle_gate=false");
  std::string reason;
  // "Yes" and "trace" both turn their switch on in the rebuilt line.
  ASSERT_TRUE(env_set("QOZYGTK_FORCE_OWN_ALAC352", "Yes", reason)) << reason;
  ASSERT_TRUE(env_set("QOALAC352_GUI_ORACLE_GATEOK_FULL_CHAIN", "trace", reason)) << reason;
  EXPECT_EQ(gui_build_ready_lines()[8],
            "qoVASKgtk CODEC_BACKEND_DROPDOWN_READY: modes=prod0_4 lab_guarded=true env_force_own=true "
            "env_oracle_gate=true");
  // The variables are removed so later tests see the defaults again; the results of the removals
  // are not checked.
  env_unset("QOZYGTK_FORCE_OWN_ALAC352", reason);
  env_unset("QOALAC352_GUI_ORACLE_GATEOK_FULL_CHAIN", reason);
  // The five lines end in "Ready.", which the process test expects just before the tray's line.
  const std::vector<std::string> ready = gui_ready_lines();
  ASSERT_EQ(ready.size(), 5u);  // 20 to 24
  EXPECT_EQ(ready.back(), "Ready.");
}

}  // namespace
}  // namespace qov
