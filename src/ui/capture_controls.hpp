#pragma once
// The capture-endpoint combo and the Play-time reads of the dual-mono
// controls (stereo-sender switch, leg channels and gains, destination combos,
// manual L/R entries). GTK main thread only.
#include <atomic>
#include <string>

#include "discovery/records.hpp"

namespace qov {

struct WasapiEndpointSelection {
  int endpoint_ordinal = -1;
  std::string endpoint_id;
  int channel_select = 0;
  std::string combo_label;
  bool follows_default = true;
};

// Dual-mono globals captured at Play. Written on the GTK thread; the leg
// gains are also written by the live leg volume, hence atomics.
extern std::atomic<bool> g_dualmono7_unified_shell_enabled;
extern std::atomic<int> g_dualmono7_left_leg_channel_select;
extern std::atomic<int> g_dualmono7_right_leg_channel_select;
extern std::atomic<float> g_dualmono7_left_leg_gain;
extern std::atomic<float> g_dualmono7_right_leg_gain;

// Refills the capture-endpoint combo and its rows from g_state's sink list
// (the default output monitor first, then each sink in list order) and makes
// the default monitor's stereo row active.
void populate_wasapi_endpoint_combo();
// The four channel rows of one endpoint (stereo unchanged, channel 1, channel
// 2, mono mix), the first marked as selected when `select_stereo`.
void qozygtk_dualmono7_append_wasapi_endpoint_variants(int ordinal, const std::string& endpoint_id,
                                                       const std::string& base_label, bool select_stereo, int& count,
                                                       int& selected);
// One row: its label in the combo and its record in
// g_dualmono7_wasapi_endpoint_rows at position `count`, which then grows by
// one; `selected` takes that position when `select`. Nothing without a combo.
void qozygtk_dualmono7_append_wasapi_combo_row(int ordinal, const std::string& endpoint_id, int channel_select,
                                               const std::string& label, int& count, int& selected, bool select);
WasapiEndpointSelection selected_wasapi_endpoint_selection();
void qozygtk_dualmono7_capture_unified_shell_controls();
bool qozygtk_dualmono7_devices_from_destination_combos(AirRxDevice& left, AirRxDevice& right, std::string& reason);
bool qozygtk_manual_dualmono_devices_from_ui(AirRxDevice& left, AirRxDevice& right, std::string& error,
                                             bool prefer_ipv6);

}  // namespace qov
