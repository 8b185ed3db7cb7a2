// The Play action through the real window: the route follows the three
// switches and the tree's selection, and each route logs what it started
// (a refused or failed launch is a line, never silence). The starts are
// recorded through the Play action's single-session seam and the supervisor
// hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <thread>

#include "diagnostics/tone_test_report.hpp"
#include "state/shared_state.hpp"
#include "ui/pair_launch_hook.hpp"
#include "ui/play_action.hpp"
#include "ui/receiver_tree.hpp"
#include "ui/tone_result_window.hpp"
#include "ui/window_test_fixture.hpp"

namespace qov {
namespace {

using test::clear_logged_lines;
using test::logged_lines_starting;
using test::WindowTest;

// These record what the Play action started. They are cleared before each table row.
std::vector<std::string> g_single_starts;
std::vector<std::string> g_pair_launches;
// The pair hook returns this value, which lets a row act out a launch that fails.
bool g_pair_hook_result = true;

// Records "ip|name"; the other arguments are not checked.
void record_single_start(const std::string& ip, const std::string& name, float, int, const std::string&, unsigned) {
  g_single_starts.push_back(ip + "|" + name);
}

// std::to_string prints six decimals, so -33 dB becomes "-33.000000", as in tone_pair.
bool record_pair_launch(const AirRxDevice& left, const AirRxDevice& right, AudioSourceMode source,
                        const std::string&, bool, int tone_channels, int, const std::string&, double volume_db,
                        uint32_t, bool recovery) {
  g_pair_launches.push_back(left.device_id + "|" + right.device_id + "|" + as_label(source) + "|" +
                            std::to_string(tone_channels) + "|" + std::to_string(volume_db) + "|" +
                            (recovery ? "recovery" : "first"));
  return g_pair_hook_result;
}

// The "igl" TXT entry is set only when given: "1" marks the group leader and "0" the other member.
AirRxDevice receiver(const std::string& name, const std::string& id, const std::string& ip, const char* igl) {
  AirRxDevice d;
  d.name = name;
  d.device_id = id;
  d.host = name + ".local";
  d.addrs = {ip};
  d.raop_port = 7000;
  d.airplay_port = 7000;
  if (igl != nullptr) d.txt["igl"] = igl;
  return d;
}

// Scan result: a single receiver and a stereo pair whose right member is
// the group leader.
void seed_receivers() {
  // Kitchen is device 0. Left (igl "0") and Right (igl "1") form the pair, so Right is the leader
  // that the probe route targets.
  std::vector<AirRxDevice> devices = {
      receiver("Kitchen", "AA:00:00:00:00:01", "127.0.0.21", nullptr),
      receiver("Left", "AA:00:00:00:00:02", "127.0.0.22", "0"),
      receiver("Right", "AA:00:00:00:00:03", "127.0.0.23", "1"),
  };
  StereoPairGroup g;
  g.group_name = "Living Room";
  g.left.device = devices[1];
  g.right.device = devices[2];
  g.left_present = true;
  g.right_present = true;
  {
    std::lock_guard lock(g_state.mu);
    g_state.devices = devices;
    g_state.stereo_pair_groups = {g};
  }
  // The tree is built from the same data that g_state holds, so row indexes match g_state.devices
  // and g_state.stereo_pair_groups.
  qozygtk_rebuild_receiver_tree(devices, {g});
}

// Depth-first search. Pair rows match on their pair index and all other kinds on their device
// index. The first match is written to out.
bool find_row(GtkTreeModel* model, GtkTreeIter* parent, int kind, int index, GtkTreeIter* out) {
  GtkTreeIter it;
  for (gboolean ok = gtk_tree_model_iter_children(model, &it, parent); ok; ok = gtk_tree_model_iter_next(model, &it)) {
    gint k = 0, device = -1, pair = -1;
    gtk_tree_model_get(model, &it, kTreeColKind, &k, kTreeColDeviceIndex, &device, kTreeColPairIndex, &pair, -1);
    if (k == kind && (kind == kTreeRowPair ? pair : device) == index) {
      *out = it;
      return true;
    }
    if (find_row(model, &it, kind, index, out)) return true;
  }
  return false;
}

enum class Pick { None, Single, Pair };

// Clears both the tree selection and the selection fields in g_state first, so a row never
// inherits the previous row's pick. None stops after the clearing.
void select_row(Pick pick) {
  GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(g_ui.receiver_tree_view));
  gtk_tree_selection_unselect_all(selection);
  {
    std::lock_guard lock(g_state.mu);
    g_state.selection_kind = 0;
    g_state.device_selected = false;
    g_state.pair_selected = false;
    g_state.swap_left_right = false;
  }
  if (pick == Pick::None) return;
  GtkTreeIter it;
  GtkTreeModel* model = GTK_TREE_MODEL(g_ui.receiver_tree_store);
  // Index 0 is Kitchen for a single row and "Living Room" for a pair row. A failed ASSERT returns
  // from this helper only.
  ASSERT_TRUE(pick == Pick::Single ? find_row(model, nullptr, kTreeRowSingle, 0, &it)
                                   : find_row(model, nullptr, kTreeRowPair, 0, &it));
  gtk_tree_selection_select_iter(selection, &it);
}

void set_check(GtkWidget* check, bool on) { gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), on ? TRUE : FALSE); }

TEST_F(WindowTest, PlayRoutesOverTheSwitchesAndTheSelection) {
  set_play_single_session_start_for_test(record_single_start);
  seed_receivers();
  struct Row {
    const char* name;
    bool stereo_mode, unified, manual;
    Pick pick;
    bool tone;
    bool hook_installed, hook_result;
    std::vector<std::string> singles;  // ip|keyword
    std::vector<std::string> pairs;    // left|right|source|channels|dB|kind
    const char* route_line;            // the line that names the route; null: the single route has none
    bool one_destination = false;      // both destination combos on one receiver
  };
  // Left's id, then Right's id, the Test Tone source, 2 channels, -33 dB, and a first (not
  // recovery) launch.
  const std::string tone_pair = "AA:00:00:00:00:02|AA:00:00:00:00:03|Test Tone|2|-33.000000|first";
  // "|" in the nothing-selected row is the start made from the IP and nickname entries, both
  // cleared to empty for every row.
  const Row rows[] = {
      {"single row", false, false, false, Pick::Single, true, true, true, {"127.0.0.21:7000|Kitchen"}, {}, nullptr},
      {"nothing selected: the entries", false, false, false, Pick::None, false, true, true, {"|"}, {}, nullptr},
      {"pair row, pair mode off: group leader probe", false, false, false, Pick::Pair, true, true, true,
       {"127.0.0.23|"}, {},
       "qoVASKgtk DUALMONO7_LEADER_ONLY_PROBE_BEGIN: "},
      {"pair row, pair mode: two workers", true, false, false, Pick::Pair, true, true, true, {}, {tone_pair},
       "qoVASKgtk DUALMOON_TONETEST_WORKERS1_DISCOVERED_PAIR_SUPERVISOR_SELECTED: "},
      {"pair row, live monitor: blocked", true, false, false, Pick::Pair, false, true, true, {}, {},
       "qoVASKgtk DUALMONO7_PLAY_BLOCKED_FOR_LIVE_MONITOR_PAIR: "},
      {"manual L/R filled from the pair, launch fails", true, false, true, Pick::Pair, true, true, false, {},
       {tone_pair},
       "qoVASKgtk DUALMONO7_MANUAL_SUPERVISOR_SELECTED: "},
      {"stereo sender without two destinations: blocked", false, true, false, Pick::Single, true, true, true, {}, {},
       "qoVASKgtk DUALMONO7_PLAY_BLOCKED_NO_VALID_TWO_LEG_DESTINATION: ", true},
      {"stereo sender beats manual without stereo mode", false, true, true, Pick::Pair, true, true, true, {}, {},
       "qoVASKgtk DUALMONO7_PLAY_BLOCKED_NO_VALID_TWO_LEG_DESTINATION: ", true},
      {"no supervisor: refused with a line", true, false, false, Pick::Pair, true, false, true, {}, {},
       "qoVASKgtk DUALMONO7_SUPERVISOR_UNAVAILABLE: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    g_single_starts.clear();
    g_pair_launches.clear();
    g_pair_hook_result = r.hook_result;
    // A null hook models a missing supervisor, which the last row expects to be refused with a
    // line.
    set_dualmono_pair_launch_hook(r.hook_installed ? record_pair_launch : nullptr);
    // All six entries are emptied so text from an earlier row cannot feed this one.
    for (GtkWidget* e : {g_ui.ip_entry, g_ui.nickname_entry, g_ui.manual_left_ip_entry, g_ui.manual_right_ip_entry,
                         g_ui.manual_left_name_entry, g_ui.manual_right_name_entry}) {
      gtk_entry_set_text(GTK_ENTRY(e), "");
    }
    set_check(g_ui.stereo_mode_check, r.stereo_mode);
    set_check(g_ui.stereo_sender_check, r.unified);
    set_check(g_ui.manual_override_check, r.manual);
    select_row(r.pick);
    // The scan filled the destination combos with two different receivers;
    // one receiver on both legs is no two-leg destination.
    gtk_combo_box_set_active(GTK_COMBO_BOX(g_ui.left_destination_combo), 0);
    // Index 0 on both combos puts both legs on one receiver.
    gtk_combo_box_set_active(GTK_COMBO_BOX(g_ui.right_destination_combo), r.one_destination ? 0 : 1);
    {
      std::lock_guard lock(g_state.mu);
      g_state.test_tone_enabled = r.tone;
    }
    clear_logged_lines();
    gtk_button_clicked(GTK_BUTTON(main_window_buttons().play));

    EXPECT_EQ(g_single_starts, r.singles);
    EXPECT_EQ(g_pair_launches, r.pairs);
    // Every route, refused or not, logs exactly one route decision line.
    EXPECT_EQ(logged_lines_starting("qoVASKgtk DUALMONO7_PLAY_ROUTE_DECISION: ").size(), 1u);
    if (r.route_line != nullptr) {
      EXPECT_EQ(logged_lines_starting(r.route_line).size(), 1u) << r.route_line;
    }
  }
  // Both seams are reset so that later tests use the real starts.
  set_dualmono_pair_launch_hook(nullptr);
  set_play_single_session_start_for_test(nullptr);
}

// The top-level windows titled as the tone result window, newest last.
std::vector<GtkWidget*> tone_result_windows() {
  std::vector<GtkWidget*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    // Only windows with exactly this title are counted.
    if (title != nullptr && std::string(title) == "WIP016H11 1000 Hz / 100 s Test Result") {
      out.push_back(GTK_WIDGET(l->data));
    }
  }
  g_list_free(all);
  return out;
}

// Depth-first, with the root itself checked first; returns the first widget of the type, or
// nullptr.
GtkWidget* first_of_type(GtkWidget* root, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
  for (GtkWidget* child : test::children_of(root)) {
    if (GtkWidget* found = first_of_type(child, type)) return found;
  }
  return nullptr;
}

// A report published by a session thread opens its own result window on
// the GTK thread, with the heading and the report (bytes that are not UTF-8
// shown as replacement characters); Close destroys only that window.
TEST_F(WindowTest, ToneResultWindowOpensForEachPublishedReport) {
  const std::string first = "WIP016H11 100s TONE TEST RESULT\nverdict=INTERRUPTED_BY_USER_BEFORE_100S";
  const std::string second = std::string("verdict=PASS name=\"Caf\xC3\xA9 \xFF\"");
  // Both reports are published from another thread. The windows appear only after the main loop is
  // pumped on the GTK thread.
  std::thread session([&] {
    qozypro_h11_publish_100s_tone_report(first);
    qozypro_h11_publish_100s_tone_report(second);
  });
  session.join();
  ASSERT_TRUE(test::pump_until([] { return tone_result_windows().size() == 2; }, 5000));
  const std::vector<GtkWidget*> windows = tone_result_windows();
  // The valid é bytes are kept, while the lone 0xFF becomes U+FFFD, encoded as EF BF BD.
  const std::vector<std::string> expected_texts = {first, "verdict=PASS name=\"Caf\xC3\xA9 \xEF\xBF\xBD\""};
  std::vector<std::string> texts;
  for (GtkWidget* w : windows) {
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(w)), GTK_WINDOW(g_ui.window));
    gint width = 0, height = 0;
    gtk_window_get_default_size(GTK_WINDOW(w), &width, &height);
    EXPECT_EQ(width, 760);
    EXPECT_EQ(height, 520);
    EXPECT_NE(test::find_label(w, "1000 Hz pure-tone test: exact 100-second payload math and result"), nullptr);
    GtkWidget* view = first_of_type(w, GTK_TYPE_TEXT_VIEW);
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(gtk_text_view_get_editable(GTK_TEXT_VIEW(view)));
    texts.push_back(test::buffer_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view))));
  }
  // Both lists are sorted, so the check does not depend on the order of toplevel windows.
  std::sort(texts.begin(), texts.end());
  std::vector<std::string> sorted_expected = expected_texts;
  std::sort(sorted_expected.begin(), sorted_expected.end());
  EXPECT_EQ(texts, sorted_expected);
  // Each report is also logged as one record.
  EXPECT_EQ(logged_lines_starting("verdict=PASS name=").size(), 1u);

  // Closing one result window must leave the other result window and the main window in place.
  GtkWidget* close = test::find_button(windows[0], "Close");
  ASSERT_NE(close, nullptr);
  gtk_button_clicked(GTK_BUTTON(close));
  EXPECT_TRUE(test::pump_until([] { return tone_result_windows().size() == 1; }, 5000));
  EXPECT_EQ(tone_result_windows().size(), 1u);
  EXPECT_NE(g_ui.window, nullptr);
}

}  // namespace
}  // namespace qov
