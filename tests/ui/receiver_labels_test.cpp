// Row, leg, combo and selection label texts of the receiver panel, and the
// destination combos' kept positions.
#include <gtest/gtest.h>

#include "ui/display_text.hpp"
#include "ui/receiver_labels.hpp"

namespace qov {
namespace {

// Fills only the name, address list and device id; the other fields keep their defaults, and the
// expectations below read port 7000 wherever no port is set.
AirRxDevice device(const std::string& name, std::vector<std::string> addrs, const std::string& id) {
  AirRxDevice d;
  d.name = name;
  d.addrs = std::move(addrs);
  d.device_id = id;
  return d;
}

// Both present flags are set so the group is a full pair; the same device may fill both legs, and
// the labels below never compare them.
StereoPairGroup pair(const std::string& name, const AirRxDevice& l, const AirRxDevice& r) {
  StereoPairGroup g;
  g.group_name = name;
  g.left.device = l;
  g.right.device = r;
  g.left_present = true;
  g.right_present = true;
  return g;
}

// With IPv4 preferred, the IPv4 literal wins. With IPv6 preferred, the global address is chosen in
// brackets and the link-local fe80 entry, though listed first, is passed over. A device with only
// the other family falls back to it, and no address at all gives an empty text.
TEST(ReceiverLabels, EndpointTextFollowsThePreferredFamilyAndFallsBack) {
  const AirRxDevice both = device("Kitchen", {"fe80::1%1", "2001:db8::20", "192.0.2.20"}, "");
  EXPECT_EQ(qozygtk_device_endpoint_text_for_entry(both, false), "192.0.2.20:7000");
  EXPECT_EQ(qozygtk_device_endpoint_text_for_entry(both, true), "[2001:db8::20]:7000");
  AirRxDevice v6only = device("Den", {"2001:db8::21"}, "");
  v6only.raop_port = 7100;
  EXPECT_EQ(qozygtk_device_endpoint_text_for_entry(v6only, false), "[2001:db8::21]:7100");
  EXPECT_EQ(qozygtk_device_endpoint_text_for_entry(device("None", {}, ""), true), "");
  // An address text that is no literal still shows, on the RAOP port.
  AirRxDevice odd = device("Odd", {"not-an-address"}, "");
  // A zero port still prints as 7000.
  odd.raop_port = 0;
  EXPECT_EQ(qozygtk_device_endpoint_text_for_entry(odd, false), "not-an-address:7000");
}

// The row reads "[index] name", then the endpoint and "device_id=" parts, each after two spaces. A
// part whose value is empty is left out entirely, so "Bare" shrinks to "[12] Bare".
TEST(ReceiverLabels, RowAndLegAndPairTexts) {
  const AirRxDevice kitchen = device("Kitchen", {"192.0.2.20"}, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(receiver_label_text(0, kitchen, false), "[0] Kitchen  192.0.2.20:7000  device_id=AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(receiver_label_text(12, device("Bare", {}, ""), false), "[12] Bare");
  EXPECT_EQ(qozygtk_pair_tree_leg_text("Left leg", kitchen, false),
            "Left leg: Kitchen  192.0.2.20:7000  device_id=AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(qozygtk_pair_tree_leg_text("Right leg", device("R", {}, "11:22"), false), "Right leg: R  device_id=11:22");
  // The swap flag changes only the closing ON/OFF word of the pair row.
  const StereoPairGroup g = pair("Living Room", kitchen, kitchen);
  EXPECT_EQ(stereo_pair_row_label(g, false), "Stereo Pair: Living Room  (2 RAOP legs, shared gid, swap OFF)");
  EXPECT_EQ(stereo_pair_row_label(g, true), "Stereo Pair: Living Room  (2 RAOP legs, shared gid, swap ON)");
}

TEST(ReceiverLabels, ReceiverTextsAreShownPlainAndEscapedNeverAsMarkup) {
  // Markup stays literal text (the views set text, not markup); control bytes
  // are escaped and bytes outside UTF-8 become U+FFFD.
  const AirRxDevice evil = device("<b>Big</b>\n&amp;\x01", {}, "id\\x\xff");
  // Traced: the newline becomes the two characters \n, byte 0x01 becomes \x01, the id's backslash
  // is doubled, and 0xff becomes U+FFFD (EF BF BD). The tags and &amp; stay as typed.
  EXPECT_EQ(receiver_label_text(1, evil, false), "[1] <b>Big</b>\\n&amp;\\x01  device_id=id\\\\x\xEF\xBF\xBD");
  StereoPairGroup g = pair("G\r\n<i>", evil, evil);
  EXPECT_EQ(stereo_pair_row_label(g, false), "Stereo Pair: G\\r\\n<i>  (2 RAOP legs, shared gid, swap OFF)");
  // A lone lead byte 0xc3 at the end becomes one U+FFFD, while the complete two-byte é before it
  // is kept.
  EXPECT_EQ(receiver_display_text("caf\xc3\xa9 \xc3"), "caf\xc3\xa9 \xEF\xBF\xBD");
  // Unlike the display text, this only repairs UTF-8: the backslash and newline pass through
  // unescaped.
  EXPECT_EQ(valid_utf8_text("a\\b\n\xfe"), "a\\b\n\xEF\xBF\xBD");
}

// Each case is {receiver count, previous left, previous right} with the expected left and right.
// Valid previous choices are kept. An out-of-range left falls to 0 and an out-of-range right to 1,
// as in {2,5,7} giving 0,1 and {4,3,-1} giving 3,1. A right equal to the left moves to the lowest
// other index, as in {3,2,2} giving 2,0. Only with a single receiver do both legs share index 0.
TEST(ReceiverLabels, DestinationPositionsKeepValidChoicesAndNeverPointBothLegsAtOneReceiver) {
  const struct {
    int n, prev_left, prev_right, left, right;
  } cases[] = {
      {1, -1, -1, 0, 0}, {1, 0, 0, 0, 0},  {2, -1, -1, 0, 1}, {3, 2, 2, 2, 0}, {3, 0, 0, 0, 1},
      {3, 1, 2, 1, 2},   {2, 5, 7, 0, 1},  {4, 3, -1, 3, 1},  {2, 1, 1, 1, 0}, {3, -1, 0, 0, 1},
  };
  for (const auto& c : cases) {
    const DestinationComboPositions p = destination_combo_positions(c.n, c.prev_left, c.prev_right);
    EXPECT_EQ(p.left, c.left) << c.n << " " << c.prev_left << " " << c.prev_right;
    EXPECT_EQ(p.right, c.right) << c.n << " " << c.prev_left << " " << c.prev_right;
  }
}

TEST(ReceiverLabels, SelectionLabelForNothingSingleAndPairWithSwap) {
  const std::vector<AirRxDevice> devices = {device("Kitchen", {"192.0.2.20"}, "K"), device("Bare", {}, "")};
  const std::vector<StereoPairGroup> groups = {
      pair("Living", device("L", {"192.0.2.31"}, "l"), device("R", {"192.0.2.32"}, "r"))};
  ReceiverSelectionCopy sel;
  EXPECT_EQ(receiver_selection_label_text(sel, devices, groups, false),
            "Selected output: none. Select a single receiver or stereo pair from the tree.");
  sel.device_selected = true;
  sel.selected_device_index = 0;
  EXPECT_EQ(receiver_selection_label_text(sel, devices, groups, false),
            "Selected single receiver: [0] Kitchen 192.0.2.20:7000");
  // Bare has no address, so the label keeps the space before the missing endpoint.
  sel.selected_device_index = 1;  // the blank stays without an endpoint
  EXPECT_EQ(receiver_selection_label_text(sel, devices, groups, false), "Selected single receiver: [1] Bare ");
  // With two devices, index 2 is out of range and gives the same text as no selection.
  sel.selected_device_index = 2;  // stale index: nothing
  EXPECT_EQ(receiver_selection_label_text(sel, devices, groups, false), kSelectionLabelNone);

  // The pair is shown only when selection_kind is 1 and pair_selected is set; the label then shows
  // groups[0], Living, with each leg's endpoint.
  sel = {};
  sel.selection_kind = 1;
  sel.pair_selected = true;
  EXPECT_EQ(receiver_selection_label_text(sel, devices, groups, false),
            "Selected stereo pair: Living | L=192.0.2.31:7000 | R=192.0.2.32:7000 | swap=OFF | "
            "media=wasapi_loopback_dual_leg_enabled");
  EXPECT_FALSE(pair_shown_swapped(sel, 0));
  // Swapping exchanges the two endpoints between L= and R= and turns swap=ON.
  sel.swap_left_right = true;
  EXPECT_EQ(receiver_selection_label_text(sel, devices, groups, false),
            "Selected stereo pair: Living | L=192.0.2.32:7000 | R=192.0.2.31:7000 | swap=ON | "
            "media=wasapi_loopback_dual_leg_enabled");
  EXPECT_TRUE(pair_shown_swapped(sel, 0));
  // The swapped view is reported for group 0 only; group 1 stays false although the swap flag is
  // on.
  EXPECT_FALSE(pair_shown_swapped(sel, 1));
  sel.selection_kind = 0;  // a pair flag without the pair kind shows no pair
  EXPECT_FALSE(pair_shown_swapped(sel, 0));
  EXPECT_EQ(receiver_selection_label_text(sel, devices, groups, false), kSelectionLabelNone);
}

}  // namespace
}  // namespace qov
