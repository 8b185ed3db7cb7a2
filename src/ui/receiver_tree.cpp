// Least form of the receiver tree: the rows, kinds and indexes that the
// selection and the Play action read. The destination combos, the selection
// label refresh and the swapped leg order are added with the receiver panel.
#include "ui/receiver_tree.hpp"

#include "discovery/stream_choice.hpp"
#include "ui/receiver_labels.hpp"
#include "ui/ui_widgets.hpp"

namespace qov {

bool g_receiver_tree_rebuilding = false;

void qozygtk_receiver_tree_append_row(GtkTreeIter* parent, GtkTreeIter* out, const std::string& label, int kind,
                                      int device_index, int pair_index, const char* tag) {
  if (g_ui.receiver_tree_store == nullptr) return;
  GtkTreeIter local;
  GtkTreeIter* it = out != nullptr ? out : &local;
  gtk_tree_store_append(g_ui.receiver_tree_store, it, parent);
  gtk_tree_store_set(g_ui.receiver_tree_store, it, kTreeColLabel, label.c_str(), kTreeColKind, kind,
                     kTreeColDeviceIndex, device_index, kTreeColPairIndex, pair_index, kTreeColTag, tag, -1);
}

void qozygtk_rebuild_receiver_tree(const std::vector<AirRxDevice>& devices, const std::vector<StereoPairGroup>& groups) {
  if (g_ui.receiver_tree_store == nullptr) return;
  g_receiver_tree_rebuilding = true;
  gtk_tree_store_clear(g_ui.receiver_tree_store);
  const bool prefer_ipv6 = g_ui.prefer_ipv6_check != nullptr &&
                           gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(g_ui.prefer_ipv6_check));
  auto device_label = [&](const AirRxDevice& d) {
    std::string text = qozygtk_device_node_name_for_keyword(d);
    const std::string ep = qozygtk_device_endpoint_text_for_entry(d, prefer_ipv6);
    if (!ep.empty()) text += "  " + ep;
    if (!d.device_id.empty()) text += "  device_id=" + d.device_id;
    return text;
  };

  GtkTreeIter pairs;
  qozygtk_receiver_tree_append_row(nullptr, &pairs, "Stereo Pair Candidates", kTreeRowNoAction, -1, -1, "category");
  bool any_pair = false;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const StereoPairGroup& g = groups[i];
    if (!g.left_present || !g.right_present) continue;
    any_pair = true;
    const int pi = static_cast<int>(i);
    GtkTreeIter pair_row;
    qozygtk_receiver_tree_append_row(&pairs, &pair_row,
                                     "Stereo Pair: " + g.group_name + "  (2 RAOP legs, shared gid, swap OFF)",
                                     kTreeRowPair, -1, pi, "pair");
    qozygtk_receiver_tree_append_row(&pair_row, nullptr, "Left leg: " + device_label(g.left.device), kTreeRowLeg, -1,
                                     pi, "left");
    qozygtk_receiver_tree_append_row(&pair_row, nullptr, "Right leg: " + device_label(g.right.device), kTreeRowLeg,
                                     -1, pi, "right");
    qozygtk_receiver_tree_append_row(&pair_row, nullptr, "Single fallback: select an individual receiver below",
                                     kTreeRowNoAction, -1, -1, "hint");
  }
  if (!any_pair) {
    qozygtk_receiver_tree_append_row(&pairs, nullptr, "No validated two-leg stereo pair yet", kTreeRowNoAction, -1, -1,
                                     "empty");
  }
  GtkTreeIter singles;
  qozygtk_receiver_tree_append_row(nullptr, &singles, "Single Receiver Fallback", kTreeRowNoAction, -1, -1,
                                   "category");
  for (std::size_t d = 0; d < devices.size(); ++d) {
    qozygtk_receiver_tree_append_row(&singles, nullptr, "[" + std::to_string(d) + "] " + device_label(devices[d]),
                                     kTreeRowSingle, static_cast<int>(d), -1, "single");
  }
  if (devices.empty()) {
    qozygtk_receiver_tree_append_row(&singles, nullptr, "No receivers discovered", kTreeRowNoAction, -1, -1, "empty");
  }
  if (g_ui.receiver_tree_view != nullptr) gtk_tree_view_expand_all(GTK_TREE_VIEW(g_ui.receiver_tree_view));
  g_receiver_tree_rebuilding = false;
}

}  // namespace qov
