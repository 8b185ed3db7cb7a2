#pragma once
// The texts of the receiver panel as plain functions of the scan's lists:
// the endpoint text of a receiver, the row labels of the receiver tree and the
// destination combos, the combos' kept positions, and the selection label.
// Every text that came from a receiver is shown through
// receiver_display_text, so a name cannot inject markup or break a row.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "discovery/records.hpp"

namespace qov {

// The endpoint text the IP entry and the labels show: the preferred stream
// endpoint (preferred family, then IPv4, then IPv6), else the first address
// on the RAOP port (7000 when 0); "" for a receiver without any address.
std::string qozygtk_device_endpoint_text_for_entry(const AirRxDevice& device, bool prefer_ipv6);

// caption ": " node name ["  " endpoint] ["  device_id=" id].
std::string qozygtk_pair_tree_leg_text(const std::string& caption, const AirRxDevice& device, bool prefer_ipv6);
// "[d] " node name ["  " endpoint] ["  device_id=" id]: the single rows and
// both destination combos.
std::string receiver_label_text(std::size_t index, const AirRxDevice& device, bool prefer_ipv6);
// "Stereo Pair: <group>  (2 RAOP legs, shared gid, swap ON|OFF)".
std::string stereo_pair_row_label(const StereoPairGroup& group, bool swapped);

// Active positions of the two destination combos after a rebuild with n > 0
// receivers, from the positions before it (-1 for none): a position still in
// range is kept, else left 0 and right 1 (0 with one receiver); two receivers
// or more never leave both on one position.
struct DestinationComboPositions {
  int left = 0;
  int right = 0;
};
DestinationComboPositions destination_combo_positions(int n, int prev_left, int prev_right);

// The seven selection fields of the shared state, copied under its mutex.
struct ReceiverSelectionCopy {
  uint32_t selection_kind = 0;
  std::size_t selected_device_index = 0;
  std::size_t selected_pair_index = 0;
  bool device_selected = false;
  bool pair_selected = false;
  bool swap_left_right = false;
  std::string selected_node_name;
};

// True when the pair row of candidate i is shown swapped.
bool pair_shown_swapped(const ReceiverSelectionCopy& sel, std::size_t pair_index);

inline constexpr const char* kSelectionLabelNone =
    "Selected output: none. Select a single receiver or stereo pair from the tree.";
// The selection label's text (also its tooltip).
std::string receiver_selection_label_text(const ReceiverSelectionCopy& sel, const std::vector<AirRxDevice>& devices,
                                          const std::vector<StereoPairGroup>& groups, bool prefer_ipv6);

}  // namespace qov
