// Least form of the receiver selection: the shared-state fields and the two
// entries that Play reads. Its lines, the Swap L/R action and the selection
// label come with the receiver panel.
#include "ui/receiver_selection.hpp"

#include <string>

#include "discovery/stream_choice.hpp"
#include "state/shared_state.hpp"
#include "ui/receiver_labels.hpp"
#include "ui/receiver_tree.hpp"
#include "ui/ui_widgets.hpp"

namespace qov {

void on_receiver_tree_selection_changed(GtkTreeSelection* selection, gpointer) {
  if (g_receiver_tree_rebuilding || selection == nullptr) return;
  GtkTreeModel* model = nullptr;
  GtkTreeIter it;
  if (!gtk_tree_selection_get_selected(selection, &model, &it) || model == nullptr) return;
  gint kind = 0;
  gint device = -1;
  gint pair = -1;
  gtk_tree_model_get(model, &it, kTreeColKind, &kind, kTreeColDeviceIndex, &device, kTreeColPairIndex, &pair, -1);
  if (kind == kTreeRowSingle && device >= 0) {
    qozygtk_select_single_receiver_from_tree(static_cast<uint64_t>(device));
  } else if ((kind == kTreeRowPair || kind == kTreeRowLeg) && pair >= 0) {
    qozygtk_select_stereo_pair_from_tree(static_cast<uint64_t>(pair));
  }
}

void qozygtk_select_single_receiver_from_tree(uint64_t device_index) {
  AirRxDevice device;
  {
    std::lock_guard lock(g_state.mu);
    if (device_index >= g_state.devices.size()) return;
    device = g_state.devices[device_index];
    g_state.selection_kind = 0;
    g_state.selected_device_index = device_index;
    g_state.device_selected = true;
    g_state.pair_selected = false;
    g_state.swap_left_right = false;
    g_state.selected_node_name = qozygtk_device_node_name_for_keyword(device);
  }
  const bool prefer_ipv6 = g_ui.prefer_ipv6_check != nullptr &&
                           gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(g_ui.prefer_ipv6_check));
  if (g_ui.ip_entry != nullptr) {
    gtk_entry_set_text(GTK_ENTRY(g_ui.ip_entry), qozygtk_device_endpoint_text_for_entry(device, prefer_ipv6).c_str());
  }
  if (g_ui.nickname_entry != nullptr) {
    gtk_entry_set_text(GTK_ENTRY(g_ui.nickname_entry), qozygtk_device_node_name_for_keyword(device).c_str());
  }
}

void qozygtk_select_stereo_pair_from_tree(uint64_t pair_index) {
  std::string group_name;
  {
    std::lock_guard lock(g_state.mu);
    if (pair_index >= g_state.stereo_pair_groups.size()) return;
    const StereoPairGroup& g = g_state.stereo_pair_groups[pair_index];
    if (!g.left_present || !g.right_present) return;
    const bool keep_swap = g_state.pair_selected && g_state.selected_pair_index == pair_index;
    g_state.selection_kind = 1;
    g_state.selected_pair_index = pair_index;
    g_state.device_selected = false;
    g_state.pair_selected = true;
    g_state.swap_left_right = keep_swap && g_state.swap_left_right;
    g_state.selected_node_name = g.group_name;
    group_name = g.group_name;
  }
  if (g_ui.ip_entry != nullptr) gtk_entry_set_text(GTK_ENTRY(g_ui.ip_entry), "");
  if (g_ui.nickname_entry != nullptr) {
    gtk_entry_set_text(GTK_ENTRY(g_ui.nickname_entry), ("Stereo Pair: " + group_name).c_str());
  }
}

}  // namespace qov
