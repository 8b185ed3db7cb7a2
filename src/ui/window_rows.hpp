#pragma once
// The rows behind the capture-endpoint combo and the two destination combos,
// in combo order (position in the combo = position in the list). Rebuilt by
// every fill of their combos; GTK main thread only, no lock.
#include <string>
#include <vector>

namespace qov {

struct QoGtkDualmono5WasapiEndpointRow {
  int endpoint_ordinal = -1;  // -1: the default output monitor
  std::string endpoint_id;    // the sink's node name; empty for the default monitor
  int channel_select = 0;     // 0..3
  std::string combo_label;
};

struct QoGtkDualmono6DestinationRow {
  int device_index = 0;  // into g_state.devices at the time of the rebuild
  std::string label;
};

extern std::vector<QoGtkDualmono5WasapiEndpointRow> g_dualmono7_wasapi_endpoint_rows;
extern std::vector<QoGtkDualmono6DestinationRow> g_dualmono7_destination_rows;

}  // namespace qov
