/*
 * Builds the receiver panel's display strings and the destination combos' positions from plain
 * values, without touching any widget. The endpoint text comes from a chain of fallbacks and is
 * reused by the tree rows, the combo rows and the selection label. Each row text passes through
 * receiver_display_text as one whole string. pair_shown_swapped and receiver_selection_label_text
 * read a ReceiverSelectionCopy, where selection_kind 1 means a pair and 0 means a single receiver.
 */
#include "ui/receiver_labels.hpp"

#include "discovery/stream_choice.hpp"
#include "netendpoint/net_endpoint.hpp"
#include "ui/display_text.hpp"

namespace qov {

std::string qozygtk_device_endpoint_text_for_entry(const AirRxDevice& device, bool prefer_ipv6) {
  // Tries the preferred family first, then IPv4, then IPv6, and returns the first stream endpoint
  // found.
  if (auto ep = preferred_stream_endpoint(device, prefer_ipv6)) return ep->display();
  if (auto ep = preferred_stream_endpoint(device, false)) return ep->display();
  if (auto ep = preferred_stream_endpoint(device, true)) return ep->display();
  if (device.addrs.empty()) return "";
  // A zero RAOP port is taken as unknown, and 7000 is used in its place.
  const uint16_t port = device.raop_port == 0 ? 7000 : device.raop_port;
  if (auto ep = qonet_endpoint_from_ip_port(device.addrs.front(), port, device.host)) return ep->display();
  return device.addrs.front() + ":" + std::to_string(port);
}

namespace {

// Node name, endpoint and device id as the tree and the combos show them;
// the whole text is made safe at once (own parts hold nothing it changes).
std::string device_tail(const AirRxDevice& device, bool prefer_ipv6) {
  std::string text = qozygtk_device_node_name_for_keyword(device);
  const std::string ep = qozygtk_device_endpoint_text_for_entry(device, prefer_ipv6);
  // Parts are separated by two spaces, and an empty endpoint or device id drops its part together
  // with the separator.
  if (!ep.empty()) text += "  " + ep;
  if (!device.device_id.empty()) text += "  device_id=" + device.device_id;
  return text;
}

}  // namespace

std::string qozygtk_pair_tree_leg_text(const std::string& caption, const AirRxDevice& device, bool prefer_ipv6) {
  return receiver_display_text(caption + ": " + device_tail(device, prefer_ipv6));
}

std::string receiver_label_text(std::size_t index, const AirRxDevice& device, bool prefer_ipv6) {
  return receiver_display_text("[" + std::to_string(index) + "] " + device_tail(device, prefer_ipv6));
}

std::string stereo_pair_row_label(const StereoPairGroup& group, bool swapped) {
  return receiver_display_text("Stereo Pair: " + group.group_name + "  (2 RAOP legs, shared gid, swap " +
                               (swapped ? "ON" : "OFF") + ")");
}

DestinationComboPositions destination_combo_positions(int n, int prev_left, int prev_right) {
  DestinationComboPositions p;
  // Worked cases: n=3 with prev -1/-1 gives left 0, right 1. n=3 with prev 2/2 keeps both at 2,
  // then the clash check moves right to 0. n=1 gives 0/0, since the check needs n >= 2.
  p.left = (prev_left >= 0 && prev_left < n) ? prev_left : 0;
  p.right = (prev_right >= 0 && prev_right < n) ? prev_right : (n >= 2 ? 1 : 0);
  if (n >= 2 && p.left == p.right) p.right = p.left == 0 ? 1 : 0;
  return p;
}

bool pair_shown_swapped(const ReceiverSelectionCopy& sel, std::size_t pair_index) {
  // Only the selected pair's row is drawn swapped; every other pair row is drawn unswapped.
  return sel.selection_kind == 1 && sel.pair_selected && sel.selected_pair_index == pair_index && sel.swap_left_right;
}

std::string receiver_selection_label_text(const ReceiverSelectionCopy& sel, const std::vector<AirRxDevice>& devices,
                                          const std::vector<StereoPairGroup>& groups, bool prefer_ipv6) {
  // The index checks run against the lists passed in, which may be shorter than when the selection
  // was made; an index out of range falls through to the none text.
  if (sel.selection_kind == 1 && sel.pair_selected && sel.selected_pair_index < groups.size()) {
    const StereoPairGroup& g = groups[sel.selected_pair_index];
    // With swap on, the L text shows the group's right member and R shows its left member.
    const AirRxDevice& l = sel.swap_left_right ? g.right.device : g.left.device;
    const AirRxDevice& r = sel.swap_left_right ? g.left.device : g.right.device;
    return receiver_display_text("Selected stereo pair: " + g.group_name +
                                 " | L=" + qozygtk_device_endpoint_text_for_entry(l, prefer_ipv6) +
                                 " | R=" + qozygtk_device_endpoint_text_for_entry(r, prefer_ipv6) +
                                 " | swap=" + (sel.swap_left_right ? "ON" : "OFF") +
                                 " | media=wasapi_loopback_dual_leg_enabled");
  }
  if (sel.selection_kind == 0 && sel.device_selected && sel.selected_device_index < devices.size()) {
    const AirRxDevice& d = devices[sel.selected_device_index];
    return receiver_display_text("Selected single receiver: [" + std::to_string(sel.selected_device_index) + "] " +
                                 qozygtk_device_node_name_for_keyword(d) + " " +
                                 qozygtk_device_endpoint_text_for_entry(d, prefer_ipv6));
  }
  return kSelectionLabelNone;
}

}  // namespace qov
