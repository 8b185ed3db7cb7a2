// The receiver selection: single and pair select with their lines, the
// selection-changed dispatch by row kind, Swap L/R and the selection label.
// Receiver texts are logged escaped and shown as plain text.
#include "ui/receiver_selection.hpp"

#include <string>
#include <vector>

#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "discovery/stream_choice.hpp"
#include "state/shared_state.hpp"
#include "ui/callback_guard.hpp"
#include "ui/display_text.hpp"
#include "ui/receiver_labels.hpp"
#include "ui/receiver_tree.hpp"
#include "ui/ui_widgets.hpp"
#include "ui/window_helpers.hpp"

namespace qov {

namespace {
// Reads the Prefer IPv6 check box, passing false to toggle_active_or as its fallback value.
bool prefer_ipv6_checked() { return toggle_active_or(g_ui.prefer_ipv6_check, false); }
}  // namespace

// Copies field by field and takes no lock itself, so every caller wraps it in a g_state.mu guard,
// as the label update and the tree rebuild do.
ReceiverSelectionCopy receiver_selection_copy_locked() {
  ReceiverSelectionCopy c;
  c.selection_kind = g_state.selection_kind;
  c.selected_device_index = g_state.selected_device_index;
  c.selected_pair_index = g_state.selected_pair_index;
  c.device_selected = g_state.device_selected;
  c.pair_selected = g_state.pair_selected;
  c.swap_left_right = g_state.swap_left_right;
  c.selected_node_name = g_state.selected_node_name;
  return c;
}

namespace {

void apply_tree_selection(GtkTreeSelection* selection) {
  // Clearing and appending rows during a rebuild fire selection-changed; this flag makes those
  // events return early, so a rebuild neither rewrites the selection nor logs.
  if (g_receiver_tree_rebuilding || selection == nullptr) return;
  GtkTreeModel* model = nullptr;
  GtkTreeIter it;
  // With no selected row (as right after a clear) or no model, the shared state is left unchanged.
  if (!gtk_tree_selection_get_selected(selection, &model, &it) || model == nullptr) return;
  gint kind = 0;
  // The -1 defaults make a row without a device or pair index fail the >= 0 checks below.
  gint device = -1;
  gint pair = -1;
  gtk_tree_model_get(model, &it, kTreeColKind, &kind, kTreeColDeviceIndex, &device, kTreeColPairIndex, &pair, -1);
  if (kind == kTreeRowSingle && device >= 0) {
    qozygtk_select_single_receiver_from_tree(static_cast<uint64_t>(device));
  } else if (kind == kTreeRowPair && pair >= 0) {
    qozygtk_select_stereo_pair_from_tree(static_cast<uint64_t>(pair));
  } else if (kind == kTreeRowLeg && pair >= 0) {
    qozygtk_select_stereo_pair_from_tree(static_cast<uint64_t>(pair));
    tx_log("qoVASKgtk DUALMONO7_LEG_ROW_SELECTED_AS_PAIR: pair_index=" + std::to_string(pair) +
           " reason=child_leg_click_must_not_fall_back_to_single_receiver pair_selection_authoritative=true");
  } else {
    tx_log("qoVASKgtk SELECT_TREE1_ROW_SELECTED_NO_ACTION: row_kind=" + std::to_string(kind) +
           " category_row=true select_pair_or_single_or_leg_row=true");
  }
}

}  // namespace

void on_receiver_tree_selection_changed(GtkTreeSelection* selection, gpointer) {
  // A selection that fails half way is left as far as it got; the label
  // follows the shared state at its next update.
  gtk_handler_contained("receiver_tree_selection", "selection_abandoned",
                        [selection] { apply_tree_selection(selection); });
}

void qozygtk_select_single_receiver_from_tree(uint64_t device_index) {
  const std::string d = std::to_string(device_index);
  {
    // The bounds check and the field writes share one lock, so the index written is valid for the
    // list at that moment.
    std::unique_lock lock(g_state.mu);
    if (device_index >= g_state.devices.size()) {
      lock.unlock();
      tx_log("qoVASKgtk SELECT_TREE1_SINGLE_SELECT_IGNORED: reason=device_index_out_of_range device_index=" + d);
      return;
    }
    // Kind 0 marks a single receiver; swap is reset because it applies only to pairs.
    g_state.selection_kind = 0;
    g_state.selected_device_index = device_index;
    g_state.device_selected = true;
    g_state.pair_selected = false;
    g_state.swap_left_right = false;
    g_state.selected_node_name = qozygtk_device_node_name_for_keyword(g_state.devices[device_index]);
  }
  // The scan thread may have published a shorter list in between.
  bool have = false;
  AirRxDevice device;
  {
    // The device is copied under a second lock so the entries and the log line are built without
    // holding the mutex; if the list shrank, have stays false and the entries are left as they
    // were.
    std::lock_guard lock(g_state.mu);
    if (device_index < g_state.devices.size()) {
      device = g_state.devices[device_index];
      have = true;
    }
  }
  if (have) {
    const bool prefer_ipv6 = prefer_ipv6_checked();
    const std::string endpoint = qozygtk_device_endpoint_text_for_entry(device, prefer_ipv6);
    const std::string name = qozygtk_device_node_name_for_keyword(device);
    // Receiver text passes through valid_utf8_text before it reaches the entry, since GTK entries
    // take UTF-8 text.
    if (g_ui.ip_entry != nullptr) gtk_entry_set_text(GTK_ENTRY(g_ui.ip_entry), valid_utf8_text(endpoint).c_str());
    if (g_ui.nickname_entry != nullptr) gtk_entry_set_text(GTK_ENTRY(g_ui.nickname_entry), valid_utf8_text(name).c_str());
    tx_log("qoVASKgtk WIP016H_RECEIVER_DOUBLE_CLICK_AUTOFILL: double_click_only=true index=" + d + " node_name=\"" +
           escape_peer_text(name) + "\" endpoint=\"" + escape_peer_text(endpoint) +
           "\" prefer_ipv6=" + (prefer_ipv6 ? "true" : "false") +
           " action=ip_field_and_nickname_populated source_combo=PipeWire_Output_Monitor endpoint_selection=preserved");
  } else {
    tx_log("qoVASKgtk WIP016H_RECEIVER_DOUBLE_CLICK_SELECT_IGNORED: reason=index_out_of_range index=" + d);
  }
  // This line is logged on both branches, and the label update follows either way.
  tx_log("qoVASKgtk SELECT_TREE1_SINGLE_RECEIVER_SELECTED: device_index=" + d +
         " action=legacy_single_receiver_playback_path_preserved");
  qozygtk_update_receiver_selection_label();
}

void qozygtk_select_stereo_pair_from_tree(uint64_t pair_index) {
  StereoPairGroup g;
  {
    std::unique_lock lock(g_state.mu);
    // Only pairs with both members present are accepted, the same test the tree uses before it
    // lists a pair.
    const bool accepted = pair_index < g_state.stereo_pair_groups.size() &&
                          g_state.stereo_pair_groups[pair_index].left_present &&
                          g_state.stereo_pair_groups[pair_index].right_present;
    if (!accepted) {
      lock.unlock();
      tx_log("qoVASKgtk SELECT_TREE1_PAIR_SELECT_IGNORED: reason=pair_index_invalid_or_unresolved pair_index=" +
             std::to_string(pair_index));
      return;
    }
    g = g_state.stereo_pair_groups[pair_index];
    // Reselecting the pair that is already selected keeps its swap; choosing another pair, or
    // coming from a single receiver, starts unswapped.
    const bool keep_swap =
        g_state.pair_selected && g_state.selected_pair_index == pair_index && g_state.swap_left_right;
    g_state.selection_kind = 1;
    g_state.selected_pair_index = pair_index;
    g_state.device_selected = false;
    g_state.pair_selected = true;
    g_state.swap_left_right = keep_swap;
    g_state.selected_node_name = g.group_name;
  }
  // A pair has no single endpoint, so the IP entry is cleared and the nickname shows the group
  // name instead.
  if (g_ui.ip_entry != nullptr) gtk_entry_set_text(GTK_ENTRY(g_ui.ip_entry), "");
  if (g_ui.nickname_entry != nullptr) {
    gtk_entry_set_text(GTK_ENTRY(g_ui.nickname_entry), valid_utf8_text("Stereo Pair: " + g.group_name).c_str());
  }
  tx_log("qoVASKgtk SELECT_TREE1_STEREO_PAIR_SELECTED: pair_index=" + std::to_string(pair_index) + " group_name=\"" +
         escape_peer_text(g.group_name) + "\" topology_key=" + escape_peer_text(g.topology_key) +
         " left_device_id=" + escape_peer_text(g.left.device.device_id) +
         " right_device_id=" + escape_peer_text(g.right.device.device_id) +
         " lr_role_proven=false user_swap_available=true media_dual_leg_enabled=wasapi_loopback "
         "pair_row_authoritative=true pair_row_authoritative=true leg_rows_select_pair=true");
  qozygtk_update_receiver_selection_label();
}

void on_receiver_swap_lr_clicked(GtkButton*, gpointer) {
  fix40_gtk_callback_guard("Swap stereo pair L/R", [] {
    std::size_t p = 0;
    std::string name;
    bool swapped = false;
    {
      std::unique_lock lock(g_state.mu);
      // Swap acts only while a pair is selected; the lock is released before logging, following
      // the rule of never logging under g_state.mu.
      if (g_state.selection_kind != 1 || !g_state.pair_selected) {
        lock.unlock();
        tx_log("qoVASKgtk SELECT_TREE1_SWAP_LR_IGNORED: reason=no_stereo_pair_selected");
        return;
      }
      g_state.swap_left_right = !g_state.swap_left_right;
      swapped = g_state.swap_left_right;
      p = g_state.selected_pair_index;
      // If the pair index is out of range, name stays empty and the log line is still written.
      if (p < g_state.stereo_pair_groups.size()) name = g_state.stereo_pair_groups[p].group_name;
    }
    tx_log("qoVASKgtk SELECT_TREE1_SWAP_LR: pair_index=" + std::to_string(p) + " group_name=\"" +
           escape_peer_text(name) + "\" swapped=" + (swapped ? "true" : "false") +
           " role_authority=user_until_physical_lr_txt_or_companion_proof_exists "
           "media_dual_leg_enabled=wasapi_loopback");
    // The lists are copied after the toggle, so the rebuilt pair row label and leg order show the
    // new swap state; the rebuild then ends by updating the label.
    std::vector<AirRxDevice> devices;
    std::vector<StereoPairGroup> groups;
    {
      std::lock_guard lock(g_state.mu);
      devices = g_state.devices;
      groups = g_state.stereo_pair_groups;
    }
    qozygtk_rebuild_receiver_tree(devices, groups);
  });
}

void qozygtk_update_receiver_selection_label() {
  // Returns early until the label widget exists.
  if (g_ui.selection_label == nullptr) return;
  ReceiverSelectionCopy sel;
  std::vector<AirRxDevice> devices;
  std::vector<StereoPairGroup> groups;
  {
    // The selection and both lists are copied under one lock, so the indices in the copy match the
    // lists used to build the text.
    std::lock_guard lock(g_state.mu);
    sel = receiver_selection_copy_locked();
    devices = g_state.devices;
    groups = g_state.stereo_pair_groups;
  }
  const std::string text = receiver_selection_label_text(sel, devices, groups, prefer_ipv6_checked());
  // Text, never markup: the label's text and its tooltip come from receivers.
  gtk_label_set_text(GTK_LABEL(g_ui.selection_label), text.c_str());
  gtk_widget_set_tooltip_text(g_ui.selection_label, text.c_str());
}

}  // namespace qov
