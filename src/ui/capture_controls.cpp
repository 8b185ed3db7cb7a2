// The capture choices that Play reads: the capture-endpoint combo rows, the
// stereo-sender switch, leg channels and gains, the destination rows and the
// manual entries, with their refusal texts and lines.
#include "ui/capture_controls.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "discovery/stream_choice.hpp"
#include "sources/channel_select.hpp"
#include "state/manual_address_resolution.hpp"
#include "state/shared_state.hpp"
#include "ui/ui_widgets.hpp"
#include "ui/volume_grid.hpp"
#include "ui/window_helpers.hpp"
#include "ui/window_rows.hpp"

namespace qov {

// Defaults to true until qozygtk_dualmono7_capture_unified_shell_controls stores the stereo-sender
// switch.
std::atomic<bool> g_dualmono7_unified_shell_enabled{true};
// The defaults 1 and 2 match the values stored when a leg combo has no active row.
std::atomic<int> g_dualmono7_left_leg_channel_select{1};
std::atomic<int> g_dualmono7_right_leg_channel_select{2};
// 10^(-33/20): the safe start of every slider.
std::atomic<float> g_dualmono7_left_leg_gain{0.022387212f};
std::atomic<float> g_dualmono7_right_leg_gain{0.022387212f};

// Appends one combo entry and its matching row in g_dualmono7_wasapi_endpoint_rows. The two lists
// grow together, so combo index a names rows[a]. count is the index the new row takes, and
// selected records it when select is true. With no combo, nothing is appended and count stays
// unchanged.
void qozygtk_dualmono7_append_wasapi_combo_row(int ordinal, const std::string& endpoint_id, int channel_select,
                                               const std::string& label, int& count, int& selected, bool select) {
  if (g_ui.capture_endpoint_combo == nullptr) return;
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(g_ui.capture_endpoint_combo), label.c_str());
  g_dualmono7_wasapi_endpoint_rows.push_back({ordinal, endpoint_id, channel_select, label});
  if (select) selected = count;
  ++count;
}

// Four rows per endpoint with channel_select 0 to 3, and only the stereo row can be selected. For
// example, the default endpoint takes rows 0 to 3, sink [0] rows 4 to 7, and sink [1] rows 8 to
// 11.
void qozygtk_dualmono7_append_wasapi_endpoint_variants(int ordinal, const std::string& endpoint_id,
                                                       const std::string& base_label, bool select_stereo, int& count,
                                                       int& selected) {
  qozygtk_dualmono7_append_wasapi_combo_row(ordinal, endpoint_id, 0, base_label + " (Stereo L/R unchanged)", count,
                                            selected, select_stereo);
  qozygtk_dualmono7_append_wasapi_combo_row(ordinal, endpoint_id, 1, base_label + " - 1/2 only -> [1/2,1/2]", count,
                                            selected, false);
  qozygtk_dualmono7_append_wasapi_combo_row(ordinal, endpoint_id, 2, base_label + " - 2/2 only -> [2/2,2/2]", count,
                                            selected, false);
  qozygtk_dualmono7_append_wasapi_combo_row(ordinal, endpoint_id, 3, base_label + " - 1/2+2/2 mono mix", count,
                                            selected, false);
}

void populate_wasapi_endpoint_combo() {
  if (g_ui.capture_endpoint_combo == nullptr) return;
  // The combo and the row list are emptied together to keep their indices aligned.
  gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(g_ui.capture_endpoint_combo));
  g_dualmono7_wasapi_endpoint_rows.clear();
  int count = 0;
  int selected = 0;
  // Ordinal -1 with an empty id marks the default-monitor rows. This is the only call that passes
  // true, so selected ends at 0.
  qozygtk_dualmono7_append_wasapi_endpoint_variants(-1, "", "Default PipeWire Output Monitor", true, count, selected);
  std::vector<WasapiRenderEndpoint> sinks;
  {
    // The sink list is copied under mu so the lock is not held while GTK builds the combo.
    std::lock_guard lock(g_state.mu);
    sinks = g_state.wasapi_endpoints;
  }
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    std::string base = "[" + std::to_string(i) + "] " + sinks[i].display_name;
    if (sinks[i].is_default) base += " (default)";
    qozygtk_dualmono7_append_wasapi_endpoint_variants(static_cast<int>(i), sinks[i].id, base, false, count, selected);
  }
  // Always activates row 0, the default monitor in stereo.
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_ui.capture_endpoint_combo), selected);
}

WasapiEndpointSelection selected_wasapi_endpoint_selection() {
  WasapiEndpointSelection sel;
  const int a = combo_active_index(g_ui.capture_endpoint_combo);
  // A -1 (no active row) or an index past the rows takes the fallback path below.
  if (a >= 0 && static_cast<std::size_t>(a) < g_dualmono7_wasapi_endpoint_rows.size()) {
    const QoGtkDualmono5WasapiEndpointRow& row = g_dualmono7_wasapi_endpoint_rows[static_cast<std::size_t>(a)];
    sel.endpoint_ordinal = row.endpoint_ordinal;
    sel.endpoint_id = row.endpoint_id;
    sel.channel_select = row.channel_select;
    sel.combo_label = row.combo_label;
    // True only for the default rows appended with ordinal -1 and an empty id.
    sel.follows_default = row.endpoint_id.empty() && row.endpoint_ordinal < 0;
    // Published for other threads; relaxed, since only the value itself is shared.
    g_dualmono7_wasapi_channel_select.store(sel.channel_select, std::memory_order_relaxed);
    tx_log("qoVASKgtk WASAPI_ENDPOINT_SELECTION_CAPTURED: endpoint_ordinal=" + std::to_string(sel.endpoint_ordinal) +
           " endpoint_id=\"" + escape_peer_text(sel.endpoint_id) + "\" follows_default=" +
           (sel.follows_default ? "true" : "false") +
           " channel_select=" + dualmono7_channel_select_name(sel.channel_select) + " combo_label=\"" +
           escape_peer_text(sel.combo_label) +
           "\" authority=stable_IMMDevice_ID_not_process_local_ordinal "
           "semantics=stereo_option_preserves_existing_loopback_partial_options_duplicate_selected_channel_to_stereo_"
           "container");
    return sel;
  }
  // An invalid row stores channel select 0 and returns a default-constructed selection.
  g_dualmono7_wasapi_channel_select.store(0, std::memory_order_relaxed);
  tx_log("qoVASKgtk WASAPI_ENDPOINT_SELECTION_CAPTURED: active_row_invalid=true endpoint_policy=default_windows_output");
  return sel;
}

void qozygtk_dualmono7_capture_unified_shell_controls() {
  g_dualmono7_unified_shell_enabled.store(toggle_active_or(g_ui.stereo_sender_check, true));
  const int l = combo_active_index(g_ui.left_channel_combo);
  const int r = combo_active_index(g_ui.right_channel_combo);
  // -1 (no active row) falls back to channel select 1 for the left leg and 2 for the right.
  g_dualmono7_left_leg_channel_select.store(l >= 0 ? l : 1);
  g_dualmono7_right_leg_channel_select.store(r >= 0 ? r : 2);
  // With a scale missing, the previous gain is kept, which at first is 10^(-33/20).
  if (g_ui.left_leg_scale != nullptr) {
    g_dualmono7_left_leg_gain.store(
        qozygtk_volume_gain_from_db(qozygtk_volume_db_snap(gtk_range_get_value(GTK_RANGE(g_ui.left_leg_scale)))));
  }
  if (g_ui.right_leg_scale != nullptr) {
    g_dualmono7_right_leg_gain.store(
        qozygtk_volume_gain_from_db(qozygtk_volume_db_snap(gtk_range_get_value(GTK_RANGE(g_ui.right_leg_scale)))));
  }
  // Two %.6f gains make about 40 characters, for example " left_gain=0.022387
  // right_gain=0.022387", well within 96; snprintf truncates anything longer.
  char gains[96];
  std::snprintf(gains, sizeof(gains), " left_gain=%.6f right_gain=%.6f",
                static_cast<double>(g_dualmono7_left_leg_gain.load()),
                static_cast<double>(g_dualmono7_right_leg_gain.load()));
  tx_log(std::string("qoVASKgtk DUALMONO7_UNIFIED_SHELL_CONTROLS_CAPTURED: enabled=") +
         (g_dualmono7_unified_shell_enabled.load() ? "true" : "false") +
         " left_select=" + dualmono7_channel_select_name(g_dualmono7_left_leg_channel_select.load()) +
         " right_select=" + dualmono7_channel_select_name(g_dualmono7_right_leg_channel_select.load()) + gains +
         " one_process_preferred=false two_worker_process_model=true shared_wasapi_capture_clock=false "
         "independent_worker_capture_clocks=true supervisor_gain_meter_ipc=dualmoon_patch1_background_meter_ipc");
}

bool qozygtk_dualmono7_devices_from_destination_combos(AirRxDevice& left, AirRxDevice& right, std::string& reason) {
  if (g_ui.left_destination_combo == nullptr || g_ui.right_destination_combo == nullptr) {
    reason = "destination_combo_missing";
    return false;
  }
  const int l = combo_active_index(g_ui.left_destination_combo);
  const int r = combo_active_index(g_ui.right_destination_combo);
  const int n = static_cast<int>(g_dualmono7_destination_rows.size());
  // Checking the larger index against n covers both combos; -1 means no active row.
  if (l < 0 || r < 0 || std::max(l, r) >= n) {
    reason = "destination_combo_index_out_of_range";
    return false;
  }
  // Each destination row maps a combo row to an index into g_state.devices.
  const int dl = g_dualmono7_destination_rows[static_cast<std::size_t>(l)].device_index;
  const int dr = g_dualmono7_destination_rows[static_cast<std::size_t>(r)].device_index;
  std::vector<AirRxDevice> devices;
  {
    std::lock_guard lock(g_state.mu);
    // A copy is taken under mu, because a scan can replace the devices after the rows were built;
    // the indices are checked against this copy.
    devices = g_state.devices;
  }
  if (dl < 0 || dr < 0 || static_cast<std::size_t>(std::max(dl, dr)) >= devices.size()) {
    reason = "destination_device_index_out_of_range";
    return false;
  }
  // The same device index on both sides is refused before any identity comparison.
  if (dl == dr) {
    reason = "left_and_right_destination_are_same_receiver";
    return false;
  }
  left = devices[static_cast<std::size_t>(dl)];
  right = devices[static_cast<std::size_t>(dr)];
  // The identity falls back to raop_id when device_id is empty. Two different indices with the
  // same identity are refused, while two empty identities pass.
  const std::string lid = left.device_id.empty() ? left.raop_id : left.device_id;
  const std::string rid = right.device_id.empty() ? right.raop_id : right.device_id;
  if (!lid.empty() && lid == rid) {
    reason = "left_and_right_destination_have_same_device_identity";
    return false;
  }
  // reason is emptied on success so the caller cannot see a stale refusal.
  reason.clear();
  tx_log("qoVASKgtk DUALMONO7_LEG_DESTINATION_CAPTURED: left_row=" + std::to_string(l) +
         " right_row=" + std::to_string(r) + " left_device_index=" + std::to_string(dl) +
         " right_device_index=" + std::to_string(dr) + " left_name=\"" +
         escape_peer_text(qozygtk_device_node_name_for_keyword(left)) + "\" right_name=\"" +
         escape_peer_text(qozygtk_device_node_name_for_keyword(right)) + "\" left_device_id=" +
         escape_peer_text(left.device_id) + " right_device_id=" + escape_peer_text(right.device_id) +
         " topology=one_shell_two_independent_destinations");
  return true;
}

bool qozygtk_manual_dualmono_devices_from_ui(AirRxDevice& left, AirRxDevice& right, std::string& error,
                                             bool prefer_ipv6) {
  const std::string left_ip = qozygtk_trim_ascii(entry_text(g_ui.manual_left_ip_entry));
  const std::string right_ip = qozygtk_trim_ascii(entry_text(g_ui.manual_right_ip_entry));
  if (left_ip.empty() || right_ip.empty()) {
    error = "manual L/R override requires both left_ip and right_ip; DUALMONO7 can autofill only when a "
            "stereo-pair tree row is selected";
    return false;
  }
  // The comparison uses the trimmed texts, so "a" and "a " count as the same IP.
  if (left_ip == right_ip) {
    error = "manual L/R override requires two different physical receiver IPs";
    return false;
  }
  // Both sides are resolved even if the first fails. An unresolved side is logged as false but
  // does not fail the call, which returns true either way.
  const bool left_resolved = qozygtk_resolve_manual_ip_to_discovered_device(
      left_ip, entry_text(g_ui.manual_left_name_entry), "LEFT", prefer_ipv6, left);
  const bool right_resolved = qozygtk_resolve_manual_ip_to_discovered_device(
      right_ip, entry_text(g_ui.manual_right_name_entry), "RIGHT", prefer_ipv6, right);
  tx_log(std::string("qoVASKgtk DUALMONO7_MANUAL_TOPOLOGY_RESOLUTION_SUMMARY: left_resolved=") +
         (left_resolved ? "true" : "false") + " right_resolved=" + (right_resolved ? "true" : "false") +
         " left_ip=" + escape_peer_text(left_ip) + " right_ip=" + escape_peer_text(right_ip) +
         " real_bonjour_identity_required_for_best_render=true");
  error.clear();
  return true;
}

}  // namespace qov
