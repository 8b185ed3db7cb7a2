// The receiver panel, the gain sliders and the level meter in the real
// window (each case its own process and X server): tree rows and destination
// combos from injected lists, the selection table with Swap L/R and the
// selection label, the capture-endpoint combo and the Play reads, the gain
// handlers and wheel, the meter and leg labels, the scan admission, a real
// scan from the window's button against the test mDNS responder in a private
// network namespace, and a screenshot of a populated window with a moving
// meter.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <filesystem>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "diagnostics/level_meter.hpp"
#include "discovery/scan_thread.hpp"
#include "peer/mdns_responder.hpp"
#include "peer/private_netns.hpp"
#include "sources/channel_select.hpp"
#include "state/shared_state.hpp"
#include "support/real_component.hpp"
#include "ui/capture_controls.hpp"
#include "ui/gain_latch.hpp"
#include "ui/gain_sliders.hpp"
#include "ui/leg_meter_labels.hpp"
#include "ui/main_window.hpp"
#include "ui/level_meter_view.hpp"
#include "ui/receiver_selection.hpp"
#include "ui/receiver_tree.hpp"
#include "ui/scan_action.hpp"
#include "ui/window_rows.hpp"
#include "ui/window_test_fixture.hpp"

namespace qov {
namespace {

using test::combo_texts;
using test::logged_lines_starting;
using test::WindowTest;

// Builds one receiver record. An empty addr leaves addrs empty, so that receiver has no address;
// "Loft" in publish_scan is listed as "[2] Loft" with no address or port, and selecting it empties
// the IP entry.
AirRxDevice device(const std::string& name, const std::string& addr, const std::string& id) {
  AirRxDevice d;
  d.name = name;
  if (!addr.empty()) d.addrs.push_back(addr);
  d.device_id = id;
  return d;
}

// Builds a stereo-pair candidate whose topology_key is "gid-" plus the name, so "Living" gives
// "gid-Living", the key the pair-selection log line expects. The left leg is marked present;
// passing right_present=false gives a pair with only one leg, like "Half".
StereoPairGroup group(const std::string& name, const AirRxDevice& l, const AirRxDevice& r, bool right_present = true) {
  StereoPairGroup g;
  g.group_name = name;
  g.topology_key = "gid-" + name;
  g.left.device = l;
  g.right.device = r;
  g.left_present = true;
  g.right_present = right_present;
  return g;
}

// Three receivers; candidates: 0 complete, 1 with its left leg only, 2 complete.
void publish_scan() {
  // "Den <b>" holds markup characters, so the tree rows can show that the name appears exactly as
  // typed. "Loft" has neither an address nor a device id.
  const AirRxDevice a = device("Kitchen", "192.0.2.20", "AA:AA");
  const AirRxDevice b = device("Den <b>", "192.0.2.21", "BB:BB");
  const AirRxDevice c = device("Loft", "", "");
  // Writes under g_state.mu, the same mutex that rebuild_from_state and the selection checks lock.
  std::lock_guard lock(g_state.mu);
  g_state.devices = {a, b, c};
  // Pair 1 ("Half") has its right leg absent. The expected tree lists only pairs 0 and 2, and
  // selecting pair 1 by index is refused later.
  g_state.stereo_pair_groups = {group("Living", a, b), group("Half", c, c, false), group("Attic", b, a)};
  // Clears any earlier selection and the swap, so each case starts with nothing selected and swap
  // OFF.
  g_state.selection_kind = 0;
  g_state.device_selected = false;
  g_state.pair_selected = false;
  g_state.swap_left_right = false;
}

// Copies both lists under the lock and releases it before the GTK rebuild, so the tree and combos
// are built from a snapshot without g_state.mu held.
void rebuild_from_state() {
  std::vector<AirRxDevice> d;
  std::vector<StereoPairGroup> g;
  {
    std::lock_guard lock(g_state.mu);
    d = g_state.devices;
    g = g_state.stereo_pair_groups;
  }
  qozygtk_rebuild_receiver_tree(d, g);
}

// Every row as "indent label|kind|device|pair|tag".
std::vector<std::string> tree_rows() {
  // Walks the whole store depth-first. Each row becomes "label|kind|device|pair|tag" with two
  // spaces of indent per level, so a leg under a pair under a category starts with four spaces.
  std::vector<std::string> rows;
  GtkTreeModel* model = GTK_TREE_MODEL(g_ui.receiver_tree_store);
  // A std::function is used because the lambda has to call itself for each child level.
  std::function<void(GtkTreeIter*, int)> walk = [&](GtkTreeIter* parent, int depth) {
    GtkTreeIter it;
    // A null parent makes iter_children start at the top-level rows. The loop then moves through
    // the siblings at that level.
    for (gboolean ok = gtk_tree_model_iter_children(model, &it, parent); ok; ok = gtk_tree_model_iter_next(model, &it)) {
      gchar* label = nullptr;
      gchar* tag = nullptr;
      gint kind = 0, dev = 0, pair = 0;
      // String columns come back as new copies, which is why label and tag are freed once they
      // have been appended.
      gtk_tree_model_get(model, &it, kTreeColLabel, &label, kTreeColKind, &kind, kTreeColDeviceIndex, &dev,
                         kTreeColPairIndex, &pair, kTreeColTag, &tag, -1);
      rows.push_back(std::string(depth * 2, ' ') + label + "|" + std::to_string(kind) + "|" + std::to_string(dev) +
                     "|" + std::to_string(pair) + "|" + tag);
      g_free(label);
      g_free(tag);
      walk(&it, depth + 1);
    }
  };
  walk(nullptr, 0);
  return rows;
}

// Selects the row at a tree path ("0:1:0"), as a click does.
void click_row(const char* path) {
  // Clearing the selection first means the chosen row becomes a new selection even if it was
  // already selected, so the tree's selection handler runs for every click. Paths count from 0, so
  // "0:0:1" is the second child of the first pair under the first category.
  GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(g_ui.receiver_tree_view));
  gtk_tree_selection_unselect_all(sel);
  GtkTreeIter it;
  // On a path the store does not have, the helper stops before selecting anything, and the failure
  // message names the path.
  ASSERT_TRUE(gtk_tree_model_get_iter_from_string(GTK_TREE_MODEL(g_ui.receiver_tree_store), &it, path)) << path;
  gtk_tree_selection_select_iter(sel, &it);
}

// Both helpers copy GTK's borrowed C string into a std::string for comparing.
std::string label_text(GtkWidget* w) { return gtk_label_get_text(GTK_LABEL(w)); }
std::string entry(GtkWidget* w) { return gtk_entry_get_text(GTK_ENTRY(w)); }

TEST_F(WindowTest, TreeRowsAndDestinationCombosFromInjectedLists) {
  // With no receivers, each destination combo holds one placeholder row, and the ready log reports
  // valid=false.
  EXPECT_EQ(combo_texts(g_ui.left_destination_combo),
            std::vector<std::string>{"No HomePod / AirRx receiver discovered"});
  EXPECT_EQ(logged_lines_starting("qoVASKgtk DUALMONO7_LEG_DESTINATION_COMBOS_READY:").back(),
            "qoVASKgtk DUALMONO7_LEG_DESTINATION_COMBOS_READY: receiver_count=0 valid=false");
  publish_scan();
  rebuild_from_state();
  // Kind 0 marks category, hint and empty rows, 1 a single receiver, 2 a pair and 3 a leg. Leg
  // rows carry their pair's index and device -1; single rows carry the device index and pair -1.
  // An address is shown with ":7000" appended, and the pair indexes 0 and 2 skip the one-legged
  // "Half".
  const std::vector<std::string> want = {
      "Stereo Pair Candidates|0|-1|-1|category",
      "  Stereo Pair: Living  (2 RAOP legs, shared gid, swap OFF)|2|-1|0|pair",
      "    Left leg: Kitchen  192.0.2.20:7000  device_id=AA:AA|3|-1|0|left",
      "    Right leg: Den <b>  192.0.2.21:7000  device_id=BB:BB|3|-1|0|right",
      "    Single fallback: select an individual receiver below|0|-1|-1|hint",
      "  Stereo Pair: Attic  (2 RAOP legs, shared gid, swap OFF)|2|-1|2|pair",
      "    Left leg: Den <b>  192.0.2.21:7000  device_id=BB:BB|3|-1|2|left",
      "    Right leg: Kitchen  192.0.2.20:7000  device_id=AA:AA|3|-1|2|right",
      "    Single fallback: select an individual receiver below|0|-1|-1|hint",
      "Single Receiver Fallback|0|-1|-1|category",
      "  [0] Kitchen  192.0.2.20:7000  device_id=AA:AA|1|0|-1|single",
      "  [1] Den <b>  192.0.2.21:7000  device_id=BB:BB|1|1|-1|single",
      "  [2] Loft|1|2|-1|single",
  };
  EXPECT_EQ(tree_rows(), want);
  // Both destination combos list every receiver in device order, whatever the pair list holds.
  const std::vector<std::string> combo = {"[0] Kitchen  192.0.2.20:7000  device_id=AA:AA",
                                          "[1] Den <b>  192.0.2.21:7000  device_id=BB:BB", "[2] Loft"};
  EXPECT_EQ(combo_texts(g_ui.left_destination_combo), combo);
  EXPECT_EQ(combo_texts(g_ui.right_destination_combo), combo);
  // By default the left combo starts on row 0 and the right on row 1, so the two legs point at
  // different receivers.
  EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(g_ui.left_destination_combo)), 0);
  EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(g_ui.right_destination_combo)), 1);
  // Each combo row maps to a device index through this table; row 2 is device 2 ("Loft").
  ASSERT_EQ(g_dualmono7_destination_rows.size(), 3u);
  EXPECT_EQ(g_dualmono7_destination_rows[2].device_index, 2);
  EXPECT_EQ(logged_lines_starting("qoVASKgtk DUALMONO7_LEG_DESTINATION_COMBOS_READY:").back(),
            "qoVASKgtk DUALMONO7_LEG_DESTINATION_COMBOS_READY: receiver_count=3 left_active=0 right_active=1 "
            "per_leg_destination_selectors=true two_instance_workaround_replicated_in_one_shell=true");
  // Markup in a receiver name is shown as typed: the column renders "text".
  GtkTreeViewColumn* column = gtk_tree_view_get_column(GTK_TREE_VIEW(g_ui.receiver_tree_view), 0);
  // Only confirms that the view has a first column to render the labels.
  ASSERT_NE(column, nullptr);

  // A second scan with fewer receivers refreshes rows and combos; both combos
  // on 2 before: left falls back to 0, right to 1.
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_ui.left_destination_combo), 2);
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_ui.right_destination_combo), 2);
  {
    std::lock_guard lock(g_state.mu);
    g_state.devices = {device("Solo", "192.0.2.40", "")};
    g_state.stereo_pair_groups.clear();
  }
  rebuild_from_state();
  // Without pairs, the pair category holds a single "empty" placeholder row.
  EXPECT_EQ(tree_rows(), (std::vector<std::string>{"Stereo Pair Candidates|0|-1|-1|category",
                                                   "  No validated two-leg stereo pair yet|0|-1|-1|empty",
                                                   "Single Receiver Fallback|0|-1|-1|category",
                                                   "  [0] Solo  192.0.2.40:7000|1|0|-1|single"}));
  EXPECT_EQ(combo_texts(g_ui.left_destination_combo), std::vector<std::string>{"[0] Solo  192.0.2.40:7000"});
  // With one receiver only row 0 exists, so both combos end up on it.
  EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(g_ui.left_destination_combo)), 0);
  EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(g_ui.right_destination_combo)), 0);
  AirRxDevice l, r;
  std::string reason;
  // Both legs now name the same receiver, so building the two devices fails and the reason says
  // so.
  EXPECT_FALSE(qozygtk_dualmono7_devices_from_destination_combos(l, r, reason));
  EXPECT_EQ(reason, "left_and_right_destination_are_same_receiver");
}

TEST_F(WindowTest, SelectionTableSwapAndTheSelectionLabel) {
  publish_scan();
  rebuild_from_state();
  test::clear_logged_lines();
  // Category, hint: no action.
  click_row("0");
  // Row "0" is the pair category and "0:0:2" is the hint row under pair 0. Neither selects
  // anything, so two no-action lines are logged and the label stays on its "none" text.
  click_row("0:0:2");
  EXPECT_EQ(logged_lines_starting("qoVASKgtk SELECT_TREE1_ROW_SELECTED_NO_ACTION:").size(), 2u);
  EXPECT_EQ(label_text(g_ui.selection_label),
            "Selected output: none. Select a single receiver or stereo pair from the tree.");

  // Single row [0].
  click_row("1:0");
  {
    // Path "1:0" is the first single row, so device 0 is selected as a single receiver;
    // selection_kind 0 is the single case.
    std::lock_guard lock(g_state.mu);
    EXPECT_EQ(g_state.selection_kind, 0u);
    EXPECT_TRUE(g_state.device_selected);
    EXPECT_EQ(g_state.selected_device_index, 0u);
    EXPECT_EQ(g_state.selected_node_name, "Kitchen");
  }
  // The IP entry receives the address with its port, and the nickname entry receives the receiver
  // name.
  EXPECT_EQ(entry(g_ui.ip_entry), "192.0.2.20:7000");
  EXPECT_EQ(entry(g_ui.nickname_entry), "Kitchen");
  EXPECT_EQ(label_text(g_ui.selection_label), "Selected single receiver: [0] Kitchen 192.0.2.20:7000");
  EXPECT_EQ(gtk_widget_get_tooltip_text(g_ui.selection_label),
            std::string("Selected single receiver: [0] Kitchen 192.0.2.20:7000"));
  // The autofill is logged once for this selection.
  ASSERT_EQ(logged_lines_starting("qoVASKgtk WIP016H_RECEIVER_DOUBLE_CLICK_AUTOFILL:").size(), 1u);
  EXPECT_EQ(logged_lines_starting("qoVASKgtk SELECT_TREE1_SINGLE_RECEIVER_SELECTED:").back(),
            "qoVASKgtk SELECT_TREE1_SINGLE_RECEIVER_SELECTED: device_index=0 "
            "action=legacy_single_receiver_playback_path_preserved");
  // A receiver without an address empties the IP entry and is still selected.
  click_row("1:2");
  // With no address, the IP entry is empty and the label ends with a space where the address would
  // be.
  EXPECT_EQ(entry(g_ui.ip_entry), "");
  EXPECT_EQ(label_text(g_ui.selection_label), "Selected single receiver: [2] Loft ");

  // Swap with a single receiver: ignored.
  gtk_button_clicked(GTK_BUTTON(g_ui.swap_lr_button));
  // Swap L/R applies only to a pair, so with a single receiver it is logged as ignored and nothing
  // changes.
  EXPECT_EQ(logged_lines_starting("qoVASKgtk SELECT_TREE1_SWAP_LR_IGNORED:").size(), 1u);

  // The right leg row of pair 0 selects the pair.
  click_row("0:0:1");
  // A leg row selects its whole pair rather than the leg's receiver alone. The IP entry is cleared
  // and the nickname takes the pair's row title.
  EXPECT_EQ(logged_lines_starting("qoVASKgtk DUALMONO7_LEG_ROW_SELECTED_AS_PAIR:").back(),
            "qoVASKgtk DUALMONO7_LEG_ROW_SELECTED_AS_PAIR: pair_index=0 "
            "reason=child_leg_click_must_not_fall_back_to_single_receiver pair_selection_authoritative=true");
  EXPECT_EQ(entry(g_ui.ip_entry), "");
  EXPECT_EQ(entry(g_ui.nickname_entry), "Stereo Pair: Living");
  EXPECT_EQ(logged_lines_starting("qoVASKgtk SELECT_TREE1_STEREO_PAIR_SELECTED:").back(),
            "qoVASKgtk SELECT_TREE1_STEREO_PAIR_SELECTED: pair_index=0 group_name=\"Living\" topology_key=gid-Living "
            "left_device_id=AA:AA right_device_id=BB:BB lr_role_proven=false user_swap_available=true "
            "media_dual_leg_enabled=wasapi_loopback pair_row_authoritative=true pair_row_authoritative=true "
            "leg_rows_select_pair=true");
  // With swap OFF, L and R follow the group's left and right legs: Kitchen on .20, Den on .21.
  EXPECT_EQ(label_text(g_ui.selection_label),
            "Selected stereo pair: Living | L=192.0.2.20:7000 | R=192.0.2.21:7000 | swap=OFF | "
            "media=wasapi_loopback_dual_leg_enabled");

  // Swap: the tree shows ON with the legs exchanged, the label follows.
  gtk_button_clicked(GTK_BUTTON(g_ui.swap_lr_button));
  // A second swap click on the selected pair flips it to swapped=true.
  EXPECT_EQ(logged_lines_starting("qoVASKgtk SELECT_TREE1_SWAP_LR:").back(),
            "qoVASKgtk SELECT_TREE1_SWAP_LR: pair_index=0 group_name=\"Living\" swapped=true "
            "role_authority=user_until_physical_lr_txt_or_companion_proof_exists media_dual_leg_enabled=wasapi_loopback");
  // Row 1 is Living's pair row and row 2 its left leg, now Den. Row 5 (Attic) keeps swap OFF,
  // because the swap belongs to the selected pair only.
  const std::vector<std::string> rows = tree_rows();
  EXPECT_EQ(rows[1], "  Stereo Pair: Living  (2 RAOP legs, shared gid, swap ON)|2|-1|0|pair");
  EXPECT_EQ(rows[2], "    Left leg: Den <b>  192.0.2.21:7000  device_id=BB:BB|3|-1|0|left");
  EXPECT_EQ(rows[5], "  Stereo Pair: Attic  (2 RAOP legs, shared gid, swap OFF)|2|-1|2|pair");
  EXPECT_EQ(label_text(g_ui.selection_label),
            "Selected stereo pair: Living | L=192.0.2.21:7000 | R=192.0.2.20:7000 | swap=ON | "
            "media=wasapi_loopback_dual_leg_enabled");
  // Clicking a leg of the selected pair keeps the swap; another pair, then
  // this one again, starts unswapped.
  click_row("0:0:0");
  {
    // Clicking a leg of the pair that is already selected leaves its swap on.
    std::lock_guard lock(g_state.mu);
    EXPECT_TRUE(g_state.swap_left_right);
  }
  // "0:1" is Attic, the second pair. Going back to "0:0" selects Living afresh, which resets the
  // swap to off.
  click_row("0:1");
  click_row("0:0");
  {
    std::lock_guard lock(g_state.mu);
    EXPECT_EQ(g_state.selected_pair_index, 0u);
    EXPECT_FALSE(g_state.swap_left_right);
  }
  // Swap twice: swapped=false and "OFF" again.
  gtk_button_clicked(GTK_BUTTON(g_ui.swap_lr_button));
  gtk_button_clicked(GTK_BUTTON(g_ui.swap_lr_button));
  EXPECT_NE(logged_lines_starting("qoVASKgtk SELECT_TREE1_SWAP_LR:").back().find(" swapped=false "),
            std::string::npos);
  EXPECT_EQ(tree_rows()[1], "  Stereo Pair: Living  (2 RAOP legs, shared gid, swap OFF)|2|-1|0|pair");

  // Stale indexes are refused and change nothing.
  qozygtk_select_single_receiver_from_tree(9);
  qozygtk_select_stereo_pair_from_tree(1);  // only one leg
  EXPECT_EQ(logged_lines_starting("qoVASKgtk SELECT_TREE1_SINGLE_SELECT_IGNORED:").back(),
            "qoVASKgtk SELECT_TREE1_SINGLE_SELECT_IGNORED: reason=device_index_out_of_range device_index=9");
  EXPECT_EQ(logged_lines_starting("qoVASKgtk SELECT_TREE1_PAIR_SELECT_IGNORED:").back(),
            "qoVASKgtk SELECT_TREE1_PAIR_SELECT_IGNORED: reason=pair_index_invalid_or_unresolved pair_index=1");
  // The lock is held to the end of the test. The earlier pair selection (kind 1) is still in place
  // because the refused calls changed nothing.
  std::lock_guard lock(g_state.mu);
  EXPECT_EQ(g_state.selection_kind, 1u);
  EXPECT_TRUE(g_state.pair_selected);
}

TEST_F(WindowTest, EndpointComboRowsAndThePlayReads) {
  {
    std::lock_guard lock(g_state.mu);
    // The third field marks Sink A as the default endpoint; its label gains "(default)".
    g_state.wasapi_endpoints = {{"qov_sink_a", "Sink A", true}, {"qov_sink_b", "Sink B", false}};
  }
  populate_wasapi_endpoint_combo();
  const std::vector<std::string> rows = combo_texts(g_ui.capture_endpoint_combo);
  // Twelve rows: four variants of the default monitor, then four for each of the two endpoints.
  // Rows 0-3 are the default monitor, 4-7 Sink A and 8-11 Sink B, each group in the order stereo,
  // 1/2 only, 2/2 only, mono mix.
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows[0], "Default PipeWire Output Monitor (Stereo L/R unchanged)");
  EXPECT_EQ(rows[3], "Default PipeWire Output Monitor - 1/2+2/2 mono mix");
  EXPECT_EQ(rows[4], "[0] Sink A (default) (Stereo L/R unchanged)");
  EXPECT_EQ(rows[8], "[1] Sink B (Stereo L/R unchanged)");
  EXPECT_EQ(rows[10], "[1] Sink B - 2/2 only -> [2/2,2/2]");
  EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(g_ui.capture_endpoint_combo)), 0);

  // Row 10 is Sink B's third variant, so the read gives ordinal 1, its id and channel_select 2.
  // That value is also stored in the global atomic the capture reads.
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_ui.capture_endpoint_combo), 10);
  WasapiEndpointSelection sel = selected_wasapi_endpoint_selection();
  EXPECT_EQ(sel.endpoint_ordinal, 1);
  EXPECT_EQ(sel.endpoint_id, "qov_sink_b");
  EXPECT_EQ(sel.channel_select, 2);
  EXPECT_FALSE(sel.follows_default);
  EXPECT_EQ(g_dualmono7_wasapi_channel_select.load(), 2);
  EXPECT_EQ(logged_lines_starting("qoVASKgtk WASAPI_ENDPOINT_SELECTION_CAPTURED:").back(),
            "qoVASKgtk WASAPI_ENDPOINT_SELECTION_CAPTURED: endpoint_ordinal=1 endpoint_id=\"qov_sink_b\" "
            "follows_default=false channel_select=source_channel_2_of_2 combo_label=\"[1] Sink B - 2/2 only -> "
            "[2/2,2/2]\" authority=stable_IMMDevice_ID_not_process_local_ordinal "
            "semantics=stereo_option_preserves_existing_loopback_partial_options_duplicate_selected_channel_to_stereo_"
            "container");
  // Row 3 is the default monitor's mono mix. It follows the default output, so it has no ordinal
  // (-1), an empty id and channel_select 3.
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_ui.capture_endpoint_combo), 3);
  sel = selected_wasapi_endpoint_selection();
  EXPECT_EQ(sel.endpoint_ordinal, -1);
  EXPECT_TRUE(sel.endpoint_id.empty());
  EXPECT_TRUE(sel.follows_default);
  EXPECT_EQ(sel.channel_select, 3);
  // A refresh puts the combo back on its first row; no active row gives the defaults.
  populate_wasapi_endpoint_combo();
  EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(g_ui.capture_endpoint_combo)), 0);
  // With no active row the read falls back to the defaults: ordinal -1 and channel 0 in the
  // global, and the log says the row was invalid.
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_ui.capture_endpoint_combo), -1);
  sel = selected_wasapi_endpoint_selection();
  EXPECT_EQ(sel.endpoint_ordinal, -1);
  EXPECT_EQ(g_dualmono7_wasapi_channel_select.load(), 0);
  EXPECT_EQ(logged_lines_starting("qoVASKgtk WASAPI_ENDPOINT_SELECTION_CAPTURED:").back(),
            "qoVASKgtk WASAPI_ENDPOINT_SELECTION_CAPTURED: active_row_invalid=true endpoint_policy=default_windows_output");

  // Stereo-sender controls with the window's defaults.
  qozygtk_dualmono7_capture_unified_shell_controls();
  EXPECT_TRUE(g_dualmono7_unified_shell_enabled.load());
  EXPECT_EQ(logged_lines_starting("qoVASKgtk DUALMONO7_UNIFIED_SHELL_CONTROLS_CAPTURED:").back(),
            "qoVASKgtk DUALMONO7_UNIFIED_SHELL_CONTROLS_CAPTURED: enabled=true left_select=source_channel_1_of_2 "
            "right_select=source_channel_2_of_2 left_gain=0.022387 right_gain=0.022387 one_process_preferred=false "
            "two_worker_process_model=true shared_wasapi_capture_clock=false independent_worker_capture_clocks=true "
            "supervisor_gain_meter_ipc=dualmoon_patch1_background_meter_ipc");

  // Destination combos: two receivers with one identity, then two distinct.
  {
    // Two receivers share device_id "SAME", and the third has none.
    std::lock_guard lock(g_state.mu);
    g_state.devices = {device("A", "192.0.2.50", "SAME"), device("A2", "192.0.2.51", "SAME"),
                       device("B", "192.0.2.52", "")};
  }
  rebuild_from_state();
  AirRxDevice l, r;
  std::string reason;
  // After the rebuild the combos sit on rows 0 and 1, two receivers with the same identity, so the
  // pair is refused.
  EXPECT_FALSE(qozygtk_dualmono7_devices_from_destination_combos(l, r, reason));
  EXPECT_EQ(reason, "left_and_right_destination_have_same_device_identity");
  // With the right combo on row 2 the identities differ; B's empty device id is shown as
  // "right_device_id=" with nothing after it.
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_ui.right_destination_combo), 2);
  EXPECT_TRUE(qozygtk_dualmono7_devices_from_destination_combos(l, r, reason));
  EXPECT_EQ(l.name, "A");
  EXPECT_EQ(r.name, "B");
  EXPECT_EQ(logged_lines_starting("qoVASKgtk DUALMONO7_LEG_DESTINATION_CAPTURED:").back(),
            "qoVASKgtk DUALMONO7_LEG_DESTINATION_CAPTURED: left_row=0 right_row=2 left_device_index=0 "
            "right_device_index=2 left_name=\"A\" right_name=\"B\" left_device_id=SAME right_device_id= "
            "topology=one_shell_two_independent_destinations");

  // Manual L/R entries.
  std::string error;
  // Only the left entry is filled, padded with a space and a tab, so the override is refused for a
  // missing right address.
  gtk_entry_set_text(GTK_ENTRY(g_ui.manual_left_ip_entry), " 192.0.2.60\t");
  EXPECT_FALSE(qozygtk_manual_dualmono_devices_from_ui(l, r, error, false));
  EXPECT_EQ(error, "manual L/R override requires both left_ip and right_ip; DUALMONO7 can autofill only when a "
                   "stereo-pair tree row is selected");
  // Once the padding is set aside the two addresses are equal, and equal addresses are refused.
  gtk_entry_set_text(GTK_ENTRY(g_ui.manual_right_ip_entry), "192.0.2.60");
  EXPECT_FALSE(qozygtk_manual_dualmono_devices_from_ui(l, r, error, false));
  EXPECT_EQ(error, "manual L/R override requires two different physical receiver IPs");
  // Two different addresses are accepted. Neither matches a listed receiver, so both are logged as
  // unresolved.
  gtk_entry_set_text(GTK_ENTRY(g_ui.manual_right_ip_entry), "192.0.2.61");
  EXPECT_TRUE(qozygtk_manual_dualmono_devices_from_ui(l, r, error, false));
  EXPECT_EQ(logged_lines_starting("qoVASKgtk DUALMONO7_MANUAL_TOPOLOGY_RESOLUTION_SUMMARY:").back(),
            "qoVASKgtk DUALMONO7_MANUAL_TOPOLOGY_RESOLUTION_SUMMARY: left_resolved=false right_resolved=false "
            "left_ip=192.0.2.60 right_ip=192.0.2.61 real_bonjour_identity_required_for_best_render=true");
}

// The two builders the fill uses: one row records its endpoint and channel at
// position `count`, the four variants of an endpoint mark only their stereo
// row, and without a combo nothing is appended or counted.
TEST_F(WindowTest, EndpointComboRowBuilders) {
  // Empties the combo and its row table so the builders' counts start from zero.
  gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(g_ui.capture_endpoint_combo));
  g_dualmono7_wasapi_endpoint_rows.clear();
  int count = 0;
  // -7 is a marker: it shows when the builders leave the selected row untouched.
  int selected = -7;
  // One row goes at position 0, so count becomes 1. The last argument is false, so selected stays
  // -7.
  qozygtk_dualmono7_append_wasapi_combo_row(5, "qov_sink_x", 2, "X two", count, selected, false);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(selected, -7);
  // Four variants go at positions 1-4, so count becomes 5. With the default flag true, selected is
  // set to 1, the position of Y's stereo row, which was the count before the call.
  qozygtk_dualmono7_append_wasapi_endpoint_variants(6, "qov_sink_y", "Y", true, count, selected);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(selected, 1);
  // Z's four variants take positions 5-8. Z is not the default, so selected stays 1.
  qozygtk_dualmono7_append_wasapi_endpoint_variants(7, "qov_sink_z", "Z", false, count, selected);
  EXPECT_EQ(count, 9);
  EXPECT_EQ(selected, 1);
  EXPECT_EQ(combo_texts(g_ui.capture_endpoint_combo),
            (std::vector<std::string>{"X two", "Y (Stereo L/R unchanged)", "Y - 1/2 only -> [1/2,1/2]",
                                      "Y - 2/2 only -> [2/2,2/2]", "Y - 1/2+2/2 mono mix", "Z (Stereo L/R unchanged)",
                                      "Z - 1/2 only -> [1/2,1/2]", "Z - 2/2 only -> [2/2,2/2]",
                                      "Z - 1/2+2/2 mono mix"}));
  // The table holds one entry per combo row, in the same order.
  ASSERT_EQ(g_dualmono7_wasapi_endpoint_rows.size(), 9u);
  const QoGtkDualmono5WasapiEndpointRow& x = g_dualmono7_wasapi_endpoint_rows[0];
  EXPECT_EQ(x.endpoint_ordinal, 5);
  EXPECT_EQ(x.endpoint_id, "qov_sink_x");
  EXPECT_EQ(x.channel_select, 2);
  EXPECT_EQ(x.combo_label, "X two");
  // Rows 5-8 are Z's, and channel_select equals the variant's place among its four: 0 stereo, 1
  // for 1/2 only, 2 for 2/2 only, 3 mono mix.
  for (int i = 0; i < 4; ++i) {
    const QoGtkDualmono5WasapiEndpointRow& z = g_dualmono7_wasapi_endpoint_rows[static_cast<std::size_t>(5 + i)];
    EXPECT_EQ(z.endpoint_ordinal, 7);
    EXPECT_EQ(z.endpoint_id, "qov_sink_z");
    EXPECT_EQ(z.channel_select, i);
  }

  GtkWidget* combo = g_ui.capture_endpoint_combo;
  // Without a combo, the call appends and counts nothing. The pointer is put back before the
  // checks so combo_texts and the fixture's teardown see the real combo.
  g_ui.capture_endpoint_combo = nullptr;
  qozygtk_dualmono7_append_wasapi_endpoint_variants(8, "qov_sink_w", "W", true, count, selected);
  g_ui.capture_endpoint_combo = combo;
  EXPECT_EQ(count, 9);
  EXPECT_EQ(selected, 1);
  EXPECT_EQ(g_dualmono7_wasapi_endpoint_rows.size(), 9u);
  EXPECT_EQ(combo_texts(g_ui.capture_endpoint_combo).size(), 9u);
}

// Builds a scroll event on the window's GdkWindow. The window is referenced because freeing the
// event releases that reference.
GdkEvent* scroll_event(GtkWidget* w, GdkScrollDirection dir, double delta_y) {
  GdkEvent* e = gdk_event_new(GDK_SCROLL);
  e->scroll.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(g_ui.window)));
  e->scroll.direction = dir;
  e->scroll.delta_y = delta_y;
  (void)w;
  return e;
}

// Reads a slider's current dB value.
double value(GtkWidget* scale) { return gtk_range_get_value(GTK_RANGE(scale)); }

TEST_F(WindowTest, GainSlidersSnapMirrorLatchAndWheel) {
  test::clear_logged_lines();
  // The latch revision is read first so that each later check counts only the handler runs from
  // this test.
  const uint64_t rev0 = g_alpha16_gain_latch_revision.load();
  // -31.55 lies between grid steps and is snapped to -31.5, which then drives both leg sliders and
  // all three labels.
  gtk_range_set_value(GTK_RANGE(g_ui.master_scale), -31.55);  // off the grid (784.5 steps): onto -31.5
  EXPECT_NEAR(value(g_ui.master_scale), -31.5, 1e-9);
  EXPECT_NEAR(value(g_ui.left_leg_scale), -31.5, 1e-9);
  EXPECT_NEAR(value(g_ui.right_leg_scale), -31.5, 1e-9);
  EXPECT_EQ(label_text(g_ui.master_label), "-31.5 dBFS  gain=0.026607  steps=1100  safe-default=-33.0 dBFS");
  EXPECT_EQ(label_text(g_ui.left_leg_label), "L leg -31.5 dBFS gain=0.026607");
  EXPECT_EQ(label_text(g_ui.right_leg_label), "R leg -31.5 dBFS gain=0.026607");
  // The volume is the gain in millionths: 0.026607 gives 26607. The leg gains are in
  // millidecibels: -31.5 dB gives -31500.
  EXPECT_EQ(g_state.playback.volume_micro(), 26607u);
  EXPECT_EQ(g_alpha16_left_gain_mdb.load(), -31500);
  EXPECT_EQ(g_alpha16_right_gain_mdb.load(), -31500);
  // A single set_value runs the gain work once, so the revision rises by one and one volume line
  // is logged.
  EXPECT_EQ(g_alpha16_gain_latch_revision.load(), rev0 + 1);  // the handler ran its work once
  ASSERT_EQ(logged_lines_starting("qoVASKgtk LIVE_SOFTWARE_VOLUME_SET").size(), 1u);
  EXPECT_EQ(logged_lines_starting("qoVASKgtk ALPHA17_GAIN_STATE_CHANGE:").back(),
            "qoVASKgtk ALPHA17_GAIN_STATE_CHANGE: scope=master revision=" + std::to_string(rev0 + 1) +
                " left_db=-31.500000 right_db=-31.500000 source=supervisor_live_gain_latch");
  // No playback session is active, so every active_* flag in the volume line is false.
  EXPECT_NE(logged_lines_starting("qoVASKgtk LIVE_SOFTWARE_VOLUME_SET").back().find(
                " active_handle=false active_single=false active_pair_left=false active_pair_right=false session_id="),
            std::string::npos);

  // A leg slider changes its own label only.
  gtk_range_set_value(GTK_RANGE(g_ui.left_leg_scale), -40.0);
  EXPECT_EQ(label_text(g_ui.left_leg_label), "L leg -40.0 dBFS gain=0.010000");
  EXPECT_NEAR(value(g_ui.master_scale), -31.5, 1e-9);
  EXPECT_EQ(g_state.playback.volume_micro(), 26607u);
  EXPECT_EQ(g_alpha16_gain_latch_revision.load(), rev0 + 1);

  // Wheel: three detents up from -33.0 give -31.5; one more at 0 changes nothing.
  gtk_range_set_value(GTK_RANGE(g_ui.master_scale), -33.0);
  test::clear_logged_lines();
  for (int i = 0; i < 3; ++i) {
    GdkEvent* e = scroll_event(g_ui.master_scale, GDK_SCROLL_UP, 0);
    EXPECT_TRUE(qozygtk_gain_slider_scroll_fine(g_ui.master_scale, &e->scroll, const_cast<char*>("master")));
    gdk_event_free(e);
  }
  EXPECT_NEAR(value(g_ui.master_scale), -31.5, 1e-9);
  EXPECT_EQ(logged_lines_starting("qoVASKgtk ALPHA17A_GAIN_FINE_WHEEL:").size(), 3u);
  EXPECT_EQ(logged_lines_starting("qoVASKgtk LIVE_SOFTWARE_VOLUME_SET").size(), 3u);
  // At 0.0, an up detent is logged with before and after both 0.0, and the scroll is still
  // reported as consumed.
  gtk_range_set_value(GTK_RANGE(g_ui.master_scale), 0.0);
  GdkEvent* up = scroll_event(g_ui.master_scale, GDK_SCROLL_UP, 0);
  EXPECT_TRUE(qozygtk_gain_slider_scroll_fine(g_ui.master_scale, &up->scroll, const_cast<char*>("master")));
  gdk_event_free(up);
  EXPECT_EQ(logged_lines_starting("qoVASKgtk ALPHA17A_GAIN_FINE_WHEEL:").back(),
            "qoVASKgtk ALPHA17A_GAIN_FINE_WHEEL: role=master detents=1 step_db=0.500000 before_db=0.000000 "
            "after_db=0.000000 gtk_default_scroll_consumed=true");
  // Smooth deltas -0.4 x3 on the right leg: one detent; a NaN delta is refused.
  gtk_range_set_value(GTK_RANGE(g_ui.right_leg_scale), -20.0);
  for (double d : {-0.4, -0.4, std::numeric_limits<double>::quiet_NaN(), -0.4}) {
    GdkEvent* e = scroll_event(g_ui.right_leg_scale, GDK_SCROLL_SMOOTH, d);
    EXPECT_TRUE(qozygtk_gain_slider_scroll_fine(g_ui.right_leg_scale, &e->scroll, const_cast<char*>("right")));
    gdk_event_free(e);
  }
  EXPECT_NEAR(value(g_ui.right_leg_scale), -19.5, 1e-9);
  EXPECT_EQ(label_text(g_ui.right_leg_label), "R leg -19.5 dBFS gain=0.105925");
  // Left/right scrolling: consumed, nothing changes.
  GdkEvent* side = scroll_event(g_ui.right_leg_scale, GDK_SCROLL_LEFT, 0);
  EXPECT_TRUE(qozygtk_gain_slider_scroll_fine(g_ui.right_leg_scale, &side->scroll, nullptr));
  gdk_event_free(side);
  EXPECT_NEAR(value(g_ui.right_leg_scale), -19.5, 1e-9);
  // Without a widget or event the handler returns FALSE and does nothing.
  EXPECT_FALSE(qozygtk_gain_slider_scroll_fine(nullptr, nullptr, nullptr));
}

TEST_F(WindowTest, MeterAreaDrawsTheLevelRecordAndLegLabelsFollowOnceASecond) {
  // Starts the level record from empty, so only the block below is measured.
  g_level_meter.reset();
  std::vector<int16_t> block;
  // 352 interleaved stereo frames: the left sample is -32768 (full scale) and the right is 0.
  for (int i = 0; i < 352; ++i) {
    block.push_back(-32768);  // left: full scale
    block.push_back(0);       // right: silence
  }
  qozygtk_publish_stereo_meter_from_pcm16(block);
  // The RGB24 surface matches the meter's requested 420x96, so the drawing is laid out as it would
  // be in the window.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 420, 96);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_set_size_request(g_ui.meter_area, 420, 96);
  draw_stereo_level_meter(g_ui.meter_area, cr, nullptr);
  cairo_destroy(cr);
  // Flushes pending drawing before the raw pixel bytes are read.
  cairo_surface_flush(surface);
  // Each RGB24 pixel takes 4 bytes at y*stride + x*4. The mask drops the unused top byte, leaving
  // 0xRRGGBB.
  const auto px = [&](int x, int y) {
    uint32_t v = 0;
    std::memcpy(&v, cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface) + x * 4, 4);
    return v & 0xffffff;
  };
  // Allows each colour channel to differ by up to 2, for rounding.
  const auto near_rgb = [](uint32_t got, uint32_t want) {
    for (int shift : {0, 8, 16}) {
      if (std::abs(static_cast<int>((got >> shift) & 0xff) - static_cast<int>((want >> shift) & 0xff)) > 2) return false;
    }
    return true;
  };
  // y=27 falls in the left bar and y=57 in the right bar, so full scale shows the fill colour and
  // silence shows the empty track.
  EXPECT_TRUE(near_rgb(px(100, 27), 0x1f61f2u)) << std::hex << px(100, 27);  // left filled (0.12, 0.38, 0.95)
  EXPECT_TRUE(near_rgb(px(100, 57), 0x0f141au)) << std::hex << px(100, 57);  // right empty track (0.06, 0.08, 0.10)
  cairo_surface_destroy(surface);

  // -20.25 is shown with one decimal as -20.2.
  g_dualmono7_left_leg_meter_db.store(-20.25f);
  g_dualmono7_left_leg_peak_db.store(-6.0f);
  // The window's 1 s timer (or a direct call once the second has passed)
  // shows the new values; a change within the same second waits.
  EXPECT_TRUE(test::pump_until(
      [] {
        // Called directly on each pump until a second has passed since the last label refresh.
        dualmoon_meter_text_refresh_1hz(nullptr);
        return label_text(g_ui.left_meter_label) == "L -20.2 / -6.0";
      },
      5000));
  // The right leg's values are not set here and read -110.0.
  EXPECT_EQ(label_text(g_ui.right_meter_label), "R -110.0 / -110.0");
  g_dualmono7_left_leg_meter_db.store(-10.0f);
  // A call within the same second returns TRUE, which keeps the timer running, and leaves the
  // label as it was.
  EXPECT_TRUE(dualmoon_meter_text_refresh_1hz(nullptr));  // within the second: unchanged
  EXPECT_EQ(label_text(g_ui.left_meter_label), "L -20.2 / -6.0");
  // Puts the left leg back to -110.0, the value the untouched right leg shows.
  g_dualmono7_left_leg_meter_db.store(-110.0f);
  g_dualmono7_left_leg_peak_db.store(-110.0f);
}

TEST_F(WindowTest, ScanWhileOneRunsIsRefusedWithItsLabel) {
  // With the busy flag set by hand, both scan requests are refused, each logged with its own
  // label.
  g_scan_busy.store(true);
  on_scan_impl_async("Combined Scan");
  on_scan_impl_async("Tray Bonjour Scan");
  const std::vector<std::string> lines = logged_lines_starting("qoVASKgtk SCAN_ALREADY_RUNNING:");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "qoVASKgtk SCAN_ALREADY_RUNNING: duplicate click ignored label=Combined Scan",
                       "qoVASKgtk SCAN_ALREADY_RUNNING: duplicate click ignored label=Tray Bonjour Scan"}));
  // No scan thread was started for either refused request.
  std::lock_guard lock(g_scan_thread_mu);
  EXPECT_FALSE(g_scan_thread.joinable());
  // Clears the flag so nothing after this case sees a scan in progress.
  g_scan_busy.store(false);
}

// A speaker of a two-speaker room as the test responder advertises it: the
// group id both carry is what pairs the two.
test::FakeReceiver room_speaker(const std::string& name, const std::string& host, const std::string& id,
                                const std::string& ip) {
  // Both speakers carry the same "gid" TXT value, which is what the scan pairs them by. Each has
  // one IPv4 address.
  test::FakeReceiver r;
  r.name = name;
  r.device_id = id;
  r.host = host;
  r.ipv4 = {ip};
  r.airplay_txt = {{"model", "AudioAccessory5,1"}, {"gid", "D3N-ROOM"}};
  r.raop_txt = {{"am", "AudioAccessory5,1"}, {"tp", "UDP"}};
  return r;
}

// The scan button runs the real browse: the test responder in a namespace of
// this process's own publishes two speakers, and the window's tree lists both
// and the pair their group id makes, once the console refresh sees the new
// lists.
TEST(WindowScanTest, ScanButtonListsTheRespondersReceiversAndTheirPair) {
  // There is no fixture here. The namespace has to be entered before GTK or any other thread
  // starts, so this case builds and finishes the window itself.
  std::string reason;
  // First, while this process has no other thread: every thread started
  // later (GTK's, the scan's) is inside the namespace.
  QOV_REQUIRE_COMPONENT(test::enter_private_netns(reason), "private network namespace", reason);
  // Set before the window is built and the scan runs.
  ASSERT_TRUE(env_set("QOZYGTK_ENABLE_TCP_RAOP_FALLBACK", "off", reason)) << reason;
  test::keep_every_log_line();
  // Fails with a hint when there is no X display to open.
  ASSERT_TRUE(test::init_gtk_for_test()) << "no X display: the window tests run under tests/ui/with_xvfb.sh";
  build_main_window();
  ASSERT_NE(g_ui.window, nullptr);

  test::ResponderOptions opts;
  opts.receivers = {room_speaker("Den Left", "den-left.local", "D3:00:00:00:00:01", "10.79.0.31"),
                    room_speaker("Den Right", "den-right.local", "D3:00:00:00:00:02", "10.79.0.32")};
  // volunteer_additionals is turned on for this responder.
  opts.volunteer_additionals = true;
  test::MdnsTestResponder responder(opts);
  ASSERT_TRUE(responder.start(reason)) << reason;

  // A browse duration of 2 seconds, the value the scan reads from this entry.
  gtk_entry_set_text(GTK_ENTRY(g_ui.duration_entry), "2");
  test::clear_logged_lines();
  // Starts the same scan a click on the window's button would.
  gtk_button_clicked(GTK_BUTTON(main_window_buttons().bonjour_scan));
  // Hang guard only: a 2 s browse and the console's refresh tick.
  ASSERT_TRUE(test::pump_until([] { return tree_rows().size() > 2; }, 60000)) << "the tree never filled";
  // Waits for the scan thread to finish before the responder is stopped, so the browse cannot lose
  // its answers partway through.
  ASSERT_TRUE(test::pump_until([] { return !g_scan_busy.load(); }, 30000));
  responder.stop();
  // At least one answer was sent, and exactly one scan thread was started.
  EXPECT_GT(responder.answers_sent(), 0u);
  EXPECT_EQ(logged_lines_starting("qoVASKgtk SCAN_THREAD_START: label=").size(), 1u);

  // The browse hands its instances over sorted by name, so the RAOP
  // instances ("<device id>@<name>") come first and give each receiver its
  // name: the text behind the at sign, whose service suffix stays (names
  // read from the wire have no trailing dot to cut at). Left sorts first.
  const std::string left = "Den Left._raop._tcp.local  10.79.0.31:7000  device_id=D3:00:00:00:00:01";
  const std::string right = "Den Right._raop._tcp.local  10.79.0.32:7000  device_id=D3:00:00:00:00:02";
  // The pair takes its title from the left leg, the name that sorts first.
  const std::vector<std::string> want = {
      "Stereo Pair Candidates|0|-1|-1|category",
      "  Stereo Pair: Den Left._raop._tcp.local  (2 RAOP legs, shared gid, swap OFF)|2|-1|0|pair",
      "    Left leg: " + left + "|3|-1|0|left",
      "    Right leg: " + right + "|3|-1|0|right",
      "    Single fallback: select an individual receiver below|0|-1|-1|hint",
      "Single Receiver Fallback|0|-1|-1|category",
      "  [0] " + left + "|1|0|-1|single",
      "  [1] " + right + "|1|1|-1|single",
  };
  // The console refresh after the scan's end shows the final lists.
  EXPECT_TRUE(test::pump_until([&want] { return tree_rows() == want; }, 10000));
  // Repeated after the wait so that a mismatch prints the full difference.
  EXPECT_EQ(tree_rows(), want);

  // Both destination combos offer the two receivers in the list's order.
  const std::vector<std::string> combo_want = {"[0] " + left, "[1] " + right};
  // Both combos list the two receivers in the tree's single-row order.
  EXPECT_EQ(test::combo_texts(g_ui.left_destination_combo), combo_want);
  EXPECT_EQ(test::combo_texts(g_ui.right_destination_combo), combo_want);
  // Ends the GUI this case built; 0 means it finished without error.
  EXPECT_EQ(finish_gui_after_main_loop(), 0);
}

TEST_F(WindowTest, ScreenshotWithReceiversAndAMovingMeter) {
  publish_scan();
  rebuild_from_state();
  // Selects Living's pair row so the screenshot shows a selection.
  click_row("0:0");
  // The window must be mapped before it can be drawn or read back.
  ASSERT_TRUE(test::pump_until([] { return gtk_widget_get_mapped(g_ui.window) != FALSE; }, 5000));
  // A meter that moves: a new block every few frames, louder each time.
  std::vector<int16_t> block(704);
  for (int step = 0; step < 20; ++step) {
    // The amplitude grows by 800 each step, from 800 at step 0 to 16000 at step 19. Left samples
    // alternate +amp and -amp from frame to frame; right samples are amp/3, for example 266 at
    // step 0.
    const int16_t amp = static_cast<int16_t>(800 * (step + 1));
    for (std::size_t i = 0; i < block.size(); i += 2) {
      block[i] = (i / 2) % 2 == 0 ? amp : static_cast<int16_t>(-amp);
      block[i + 1] = static_cast<int16_t>(amp / 3);
    }
    qozygtk_publish_stereo_meter_from_pcm16(block);
    // Each block is drawn before the next is published, so the meter is seen moving frame by
    // frame.
    ASSERT_TRUE(test::pump_until_drawn(g_ui.meter_area, 10000)) << "block " << step << " was not drawn";
  }
  GdkWindow* gdk_window = gtk_widget_get_window(g_ui.window);
  ASSERT_NE(gdk_window, nullptr);
  // Reads back the whole window from the X server as the screenshot.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_window, 0, 0, gdk_window_get_width(gdk_window),
                                               gdk_window_get_height(gdk_window));
  ASSERT_NE(shot, nullptr);
  // Creates the output directory if it does not exist before the PNG is saved.
  std::filesystem::create_directories(QOV_UI_SCREENSHOT_DIR);
  const std::string path = std::string(QOV_UI_SCREENSHOT_DIR) + "/qovask_receivers_and_meter.png";
  EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr));
  // The left bar is drawn filled (blue) in the window's meter.
  GtkAllocation a;
  gtk_widget_get_allocation(g_ui.meter_area, &a);
  int mx = 0, my = 0;
  // Converts the point (60, 27) inside the meter to window coordinates so the screenshot pixel
  // under the left bar can be found.
  ASSERT_TRUE(gtk_widget_translate_coordinates(g_ui.meter_area, g_ui.window, 60, 27, &mx, &my));
  // Pixel address: row stride times y plus channels times x. The first three bytes are red, green
  // and blue.
  const guchar* p = gdk_pixbuf_get_pixels(shot) + my * gdk_pixbuf_get_rowstride(shot) +
                    mx * gdk_pixbuf_get_n_channels(shot);
  // Checks for the same fill colour (0x1f, 0x61, 0xf2) that the off-screen meter test finds in the
  // left bar, each channel within 2.
  EXPECT_NEAR(p[0], 0x1f, 2);
  EXPECT_NEAR(p[1], 0x61, 2);
  EXPECT_NEAR(p[2], 0xf2, 2);
  // Releases the screenshot once it has been saved and checked.
  g_object_unref(shot);
  std::printf("screenshot: %s\n", path.c_str());
}

}  // namespace
}  // namespace qov
