// The receiver tree and the two destination combos, rebuilt from the lists of
// the last scan. Receiver texts reach the rows through receiver_labels, as
// plain text (the view's column renders "text", never markup).
#include "ui/receiver_tree.hpp"

#include "core/log_sink.hpp"
#include "discovery/stream_choice.hpp"
#include "state/shared_state.hpp"
#include "ui/receiver_labels.hpp"
#include "ui/receiver_selection.hpp"
#include "ui/ui_widgets.hpp"
#include "ui/window_helpers.hpp"
#include "ui/window_rows.hpp"

namespace qov {

// True only while qozygtk_rebuild_receiver_tree runs; apply_tree_selection ignores
// selection-changed events while it is set.
bool g_receiver_tree_rebuilding = false;

namespace {

bool prefer_ipv6_checked() { return toggle_active_or(g_ui.prefer_ipv6_check, false); }

void rebuild_destination_combos(const std::vector<AirRxDevice>& devices) {
  // Both combos are rebuilt or neither is.
  if (g_ui.left_destination_combo == nullptr || g_ui.right_destination_combo == nullptr) return;
  const bool prefer_ipv6 = prefer_ipv6_checked();
  // The active positions are read before the clear so destination_combo_positions can keep them
  // across the rebuild.
  const int prev_left = combo_active_index(g_ui.left_destination_combo);
  const int prev_right = combo_active_index(g_ui.right_destination_combo);
  auto* left = GTK_COMBO_BOX_TEXT(g_ui.left_destination_combo);
  auto* right = GTK_COMBO_BOX_TEXT(g_ui.right_destination_combo);
  gtk_combo_box_text_remove_all(left);
  gtk_combo_box_text_remove_all(right);
  // The row list is rebuilt in step with the combos: one entry per receiver, holding its device
  // index and label.
  g_dualmono7_destination_rows.clear();
  // With no receivers, each combo holds one placeholder at position 0 and
  // g_dualmono7_destination_rows stays empty, so the placeholder has no matching row entry.
  if (devices.empty()) {
    gtk_combo_box_text_append_text(left, "No HomePod / AirRx receiver discovered");
    gtk_combo_box_text_append_text(right, "No HomePod / AirRx receiver discovered");
    gtk_combo_box_set_active(GTK_COMBO_BOX(left), 0);
    gtk_combo_box_set_active(GTK_COMBO_BOX(right), 0);
    tx_log("qoVASKgtk DUALMONO7_LEG_DESTINATION_COMBOS_READY: receiver_count=0 valid=false");
    return;
  }
  for (std::size_t d = 0; d < devices.size(); ++d) {
    const std::string label = receiver_label_text(d, devices[d], prefer_ipv6);
    g_dualmono7_destination_rows.push_back({static_cast<int>(d), label});
    gtk_combo_box_text_append_text(left, label.c_str());
    gtk_combo_box_text_append_text(right, label.c_str());
  }
  const int n = static_cast<int>(devices.size());
  // For example, prev left 1 and right 1 with 3 receivers keeps left at 1 and moves right to 0.
  const DestinationComboPositions p = destination_combo_positions(n, prev_left, prev_right);
  gtk_combo_box_set_active(GTK_COMBO_BOX(left), p.left);
  gtk_combo_box_set_active(GTK_COMBO_BOX(right), p.right);
  tx_log("qoVASKgtk DUALMONO7_LEG_DESTINATION_COMBOS_READY: receiver_count=" + std::to_string(n) +
         " left_active=" + std::to_string(p.left) + " right_active=" + std::to_string(p.right) +
         " per_leg_destination_selectors=true two_instance_workaround_replicated_in_one_shell=true");
}

}  // namespace

void qozygtk_receiver_tree_append_row(GtkTreeIter* parent, GtkTreeIter* out, const std::string& label, int kind,
                                      int device_index, int pair_index, const char* tag) {
  if (g_ui.receiver_tree_store == nullptr) return;
  GtkTreeIter local;
  // out may be null when the caller needs no iterator to the new row; a local iterator then takes
  // the append.
  GtkTreeIter* it = out != nullptr ? out : &local;
  gtk_tree_store_append(g_ui.receiver_tree_store, it, parent);
  // Columns are set as label, kind, device index, pair index and tag; the trailing -1 ends GTK's
  // variadic list.
  gtk_tree_store_set(g_ui.receiver_tree_store, it, kTreeColLabel, label.c_str(), kTreeColKind, kind,
                     kTreeColDeviceIndex, device_index, kTreeColPairIndex, pair_index, kTreeColTag, tag, -1);
}

void qozygtk_rebuild_receiver_tree(const std::vector<AirRxDevice>& devices, const std::vector<StereoPairGroup>& groups) {
  if (g_ui.receiver_tree_store == nullptr) return;
  // Set before the clear, because clearing empties the selection, and that change would otherwise
  // reach apply_tree_selection.
  g_receiver_tree_rebuilding = true;
  gtk_tree_store_clear(g_ui.receiver_tree_store);
  const bool prefer_ipv6 = prefer_ipv6_checked();
  // The selection is copied so that the pair drawn swapped matches the shared state.
  ReceiverSelectionCopy sel;
  {
    std::lock_guard lock(g_state.mu);
    sel = receiver_selection_copy_locked();
  }

  GtkTreeIter pairs;
  qozygtk_receiver_tree_append_row(nullptr, &pairs, "Stereo Pair Candidates", kTreeRowNoAction, -1, -1, "category");
  bool any_pair = false;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const StereoPairGroup& g = groups[i];
    // A pair missing a member gets no row, so the pair indices in the tree are group indices and
    // may have gaps.
    if (!g.left_present || !g.right_present) continue;
    any_pair = true;
    const int pi = static_cast<int>(i);
    const bool swapped = pair_shown_swapped(sel, i);
    GtkTreeIter pair_row;
    qozygtk_receiver_tree_append_row(&pairs, &pair_row, stereo_pair_row_label(g, swapped), kTreeRowPair, -1, pi,
                                     "pair");
    // A swapped pair shows the group's right member under "Left leg", which matches the L/R of the
    // selection label.
    const AirRxDevice& left = swapped ? g.right.device : g.left.device;
    const AirRxDevice& right = swapped ? g.left.device : g.right.device;
    qozygtk_receiver_tree_append_row(&pair_row, nullptr, qozygtk_pair_tree_leg_text("Left leg", left, prefer_ipv6),
                                     kTreeRowLeg, -1, pi, "left");
    qozygtk_receiver_tree_append_row(&pair_row, nullptr, qozygtk_pair_tree_leg_text("Right leg", right, prefer_ipv6),
                                     kTreeRowLeg, -1, pi, "right");
    // The hint row has kind NoAction, so clicking it only logs.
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
    qozygtk_receiver_tree_append_row(&singles, nullptr, receiver_label_text(d, devices[d], prefer_ipv6),
                                     kTreeRowSingle, static_cast<int>(d), -1, "single");
  }
  if (devices.empty()) {
    qozygtk_receiver_tree_append_row(&singles, nullptr, "No receivers discovered", kTreeRowNoAction, -1, -1, "empty");
  }
  if (g_ui.receiver_tree_view != nullptr) gtk_tree_view_expand_all(GTK_TREE_VIEW(g_ui.receiver_tree_view));
  // The combos are rebuilt while the flag is still set.
  rebuild_destination_combos(devices);
  // The flag is cleared before the label update. The tree's own selection is not restored after
  // the clear, but the shared state keeps the selection and the label shows it.
  g_receiver_tree_rebuilding = false;
  qozygtk_update_receiver_selection_label();
}

}  // namespace qov
