/*
 * Exercises infer_stereo_pair_groups, which turns merged receivers into StereoPairGroup entries,
 * along with the topology text and key helpers tested beside it. The tests follow its passes: a
 * shared group id in TXT pairs two physical members, receivers whose normalized names match form a
 * name cluster with left and right slots, and a lone receiver whose name or TXT hints at a pair
 * becomes a unified endpoint with placeholder legs. A device used as a leg in the gid pass is not
 * reused by the later passes, and the output lists gid groups, then name clusters, then unified
 * endpoints. Evidence strings are compared exactly, so they record why each group was formed.
 */
#include "discovery/stereo_pairs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qov {
namespace {

// A receiver seen on AirPlay and RAOP with an IPv4 address: a physical member.
AirRxDevice physical(const std::string& name, const std::string& hex12, const std::string& ip) {
  AirRxDevice d;
  d.name = name;
  d.airplay_full_name = name + "._airplay._tcp.local.";
  d.raop_full_name = hex12 + "@" + name + "._raop._tcp.local.";
  d.raop_id = hex12;
  std::string colon;
  // Splits the 12 hex digits into colon-separated pairs, so 0A0000000001 becomes
  // 0A:00:00:00:00:01, used for both ids; an empty ip leaves addrs empty.
  for (std::size_t i = 0; i < 12; i += 2) colon += (i ? ":" : "") + hex12.substr(i, 2);
  d.device_id = d.raop_device_id = colon;
  if (!ip.empty()) d.addrs = {ip};
  return d;
}

// Calls inference with an empty first argument, so every test below depends on the devices alone.
std::vector<StereoPairGroup> infer(const std::vector<AirRxDevice>& devs) { return infer_stereo_pair_groups({}, devs); }

TEST(TopologyText, Helpers) {
  // Trim removes all six ASCII whitespace characters; lower-casing changes only ASCII letters, so
  // the multi-byte Ä stays as it is while B becomes b.
  EXPECT_EQ(qozypro_topology_trim(" \t\v\f\r\nKitchen \n"), "Kitchen");
  EXPECT_EQ(qozypro_topology_lower("KiTchen-ÄB"), "kitchen-Äb");
  // A trailing (2) and a final side word or L/R letter after a space, underscore or dash are
  // dropped; a name that is only a side word stays, and one that trims to nothing becomes unknown.
  const std::pair<const char*, const char*> norm[] = {
      {"Kitchen Left (2)", "Kitchen"}, {"Bath R", "Bath"}, {"Den_right", "Den"}, {"Den-right", "Den"},
      {"Left", "Left"},                {"  ", "unknown"},  {"(2)", "unknown"},  {"Hall (2)", "Hall"},
      {"Office L", "Office"},          {"Living Room", "Living Room"},
  };
  for (const auto& [in, want] : norm) EXPECT_EQ(qozypro_topology_normalize_group_name(in), want) << in;
  // Pairing does not count as a pair mark, while Pair, upper-case STEREO and a (2) suffix without
  // a space all do.
  const std::pair<const char*, bool> marks[] = {
      {"Pairing Lab", false}, {"My Pair", true}, {"HiFi(2)", true}, {"Big STEREO", true}, {"Kitchen", false},
  };
  for (const auto& [in, want] : marks) EXPECT_EQ(qozypro_topology_name_marks_pair(in), want) << in;

  // Each assignment below adds a stronger key: deviceid beats raop_deviceid, raopid, host, ip and
  // name in that order; values are lower-cased, and an empty device still gets the name: key.
  AirRxDevice d;
  d.name = "Kitchen";
  EXPECT_EQ(qozypro_topology_device_key(d), "name:kitchen");
  d.addrs = {"10.0.0.5"};
  EXPECT_EQ(qozypro_topology_device_key(d), "ip:10.0.0.5");
  d.host = "K.Local.";
  EXPECT_EQ(qozypro_topology_device_key(d), "host:k.local.");
  d.raop_id = "QOSCAN";
  EXPECT_EQ(qozypro_topology_device_key(d), "raopid:qoscan");
  d.raop_device_id = "AA:BB:CC:DD:EE:0F";
  EXPECT_EQ(qozypro_topology_device_key(d), "raop_deviceid:aa:bb:cc:dd:ee:0f");
  d.device_id = "AA:BB:CC:DD:EE:FF";
  EXPECT_EQ(qozypro_topology_device_key(d), "deviceid:aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(qozypro_topology_device_key(AirRxDevice{}), "name:");

  // The label joins name, first address with the AirPlay port, and device_id; an empty device
  // prints unnamed, and a missing name falls back to the cleaned AirPlay full name.
  EXPECT_EQ(qozypro_topology_compact_leg_label(d, false), "Kitchen 10.0.0.5:7000 device_id=AA:BB:CC:DD:EE:FF");
  AirRxDevice anon;
  EXPECT_EQ(qozypro_topology_compact_leg_label(anon, false), "unnamed");
  anon.raop_device_id = "01:02:03:04:05:06";
  anon.airplay_full_name = "Air._airplay._tcp.local.";
  EXPECT_EQ(qozypro_topology_compact_leg_label(anon, true), "Air raop_device_id=01:02:03:04:05:06");

  // Hint keys match case-sensitively and need a non-empty value, so GID and an empty pair give
  // nothing; hits are written in gid, stereoRole, igl order, which is not the map's key order.
  std::string hints;
  EXPECT_FALSE(qozypro_txt_has_any_pair_hint({{"GID", "x"}, {"pair", ""}}, hints));
  EXPECT_EQ(hints, "");
  EXPECT_TRUE(qozypro_txt_has_any_pair_hint({{"igl", "1"}, {"gid", "G"}, {"stereoRole", "L"}}, hints));
  EXPECT_EQ(hints, "gid=G,stereoRole=L,igl=1");
}

// Group ids match across key spellings (gid, GroupID) and letter case, and the group key uses the
// lower-cased value; left goes to the first member in input order, which the evidence marks as
// unproven.
TEST(StereoPairs, PassTwoGroupIdentifier) {
  AirRxDevice a = physical("Den A", "0A0000000001", "10.0.0.1");
  AirRxDevice b = physical("Den B", "0A0000000002", "10.0.0.2");
  a.txt = {{"gid", "ABC"}};
  b.txt = {{"GroupID", "abc"}};
  const auto groups = infer({a, b});
  ASSERT_EQ(groups.size(), 1u);
  const StereoPairGroup& g = groups[0];
  EXPECT_EQ(g.topology_key, "gid:abc");
  EXPECT_EQ(g.group_name, "Den A");
  EXPECT_EQ(g.evidence, "same_gid_two_physical_raop_airplay_members;lr_role_unproven_user_swappable;gid=abc");
  EXPECT_TRUE(g.left_present && g.right_present);
  EXPECT_FALSE(g.unified_pair_endpoint_only);
  EXPECT_EQ(g.left.device.name, "Den A");
  EXPECT_EQ(g.left.role, AirplayReceiverChannelRole::left);
  // A leg key is the group key followed by the member's own device key.
  EXPECT_EQ(g.left.topology_key, "gid:abc:deviceid:0a:00:00:00:00:01");
  EXPECT_EQ(g.left.evidence,
            "default_left_by_discovery_gid_order_not_physical_proof;Den A 10.0.0.1:7000 device_id=0A:00:00:00:00:01");
  EXPECT_EQ(g.right.role, AirplayReceiverChannelRole::right);
  EXPECT_EQ(g.right.evidence,
            "default_right_by_discovery_gid_order_not_physical_proof;Den B 10.0.0.2:7000 device_id=0A:00:00:00:00:02");
  EXPECT_TRUE(g.left.observed_physical && g.right.observed_physical);
  EXPECT_FALSE(g.left.unified_pair_placeholder || g.right.unified_pair_placeholder);

  // Stable: the same input gives the same keys and evidence.
  const auto again = infer({a, b});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].summary(), g.summary());
}

// The member without an address is not treated as physical, so the gid pass, which needs two such
// members, forms no group here.
TEST(StereoPairs, PassTwoNeedsTwoPhysicalMembers) {
  AirRxDevice a = physical("Den", "0A0000000001", "10.0.0.1");
  AirRxDevice b = physical("Den", "0A0000000002", "");  // no usable address
  a.txt = b.txt = {{"gid", "g"}};
  const auto groups = infer({a, b});
  // No gid group; both fall to the name cluster "den", and their gid hint
  // still marks each as a grouped receiver of its own.
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].topology_key, "name-cluster:den");
  EXPECT_EQ(groups[1].topology_key, "unified-pair-endpoint:deviceid:0a:00:00:00:00:01");
  EXPECT_EQ(groups[2].topology_key, "unified-pair-endpoint:deviceid:0a:00:00:00:00:02");

  // Three physical members: the first two pair, the third is not consumed.
  AirRxDevice c = physical("Third Stereo", "0A0000000003", "10.0.0.3");
  b.addrs = {"10.0.0.2"};
  c.txt = {{"gid", "g"}};
  const auto three = infer({a, b, c});
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0].topology_key, "gid:g");
  EXPECT_EQ(three[0].right.device.name, "Den");
  // The unconsumed third member has both a gid hint and Stereo in its name, and its endpoint
  // evidence names the pair reason followed by the hints.
  EXPECT_EQ(three[1].topology_key, "unified-pair-endpoint:deviceid:0a:00:00:00:00:03");
  EXPECT_EQ(three[1].evidence, "name_or_service_indicates_pair;txt_hints=gid=g");

  // A leg of a gid group forms no other group, even named "stereo".
  a.name = "Den Stereo";
  // Every group returned has the gid key, so the renamed leg produces no name cluster or endpoint
  // of its own.
  for (const auto& g : infer({a, b})) EXPECT_EQ(g.topology_key, "gid:g");
}

TEST(StereoPairs, PassFourNameClusterSlots) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
    std::string want_left, want_right;
    std::string group_name;
  };
  // Side words decide the slots; with identical names the first input takes left, and with two
  // right words the test expects Den-right on the left even though Den_right came first.
  const Case cases[] = {
      {"left and right words", {"Kitchen Right", "Kitchen Left"}, "Kitchen Left", "Kitchen Right", "Kitchen"},
      {"unknown sides in order", {"Kitchen", "Kitchen"}, "Kitchen#0", "Kitchen#1", "Kitchen"},
      {"both right", {"Den_right", "Den-right"}, "Den-right", "Den_right", "Den"},
      {"third is dropped", {"Bath L", "Bath R", "Bath"}, "Bath L", "Bath R", "Bath"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<AirRxDevice> devs;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      // The index completes the 12 hex digits and the address, giving each member a distinct
      // identity.
      AirRxDevice d = physical(c.names[i], "0B000000000" + std::to_string(i), "10.0.1." + std::to_string(i + 1));
      d.airplay_full_name = d.raop_full_name = "";  // the side comes from the name only
      d.host = "h" + std::to_string(i) + ".local.";
      devs.push_back(d);
    }
    const auto groups = infer(devs);
    ASSERT_EQ(groups.size(), 1u);
    const auto& g = groups[0];
    EXPECT_EQ(g.group_name, c.group_name);
    EXPECT_EQ(g.topology_key, "name-cluster:" + qozypro_topology_lower(c.group_name));
    EXPECT_EQ(g.evidence, "two_or_more_distinct_physical_receivers_share_normalized_name;lr_role_unproven_user_swappable");
    auto label = [&](const AirplayReceiverLeg& leg) {
      // For identical names the label appends the last character of device_id, which is the input
      // index, to show which input took each slot.
      if (c.names.size() >= 2 && c.names[0] == c.names[1]) return leg.device.name + "#" + leg.device.device_id.substr(16);
      return leg.device.name;
    };
    EXPECT_EQ(label(g.left), c.want_left);
    EXPECT_EQ(label(g.right), c.want_right);
    EXPECT_EQ(g.left.role, AirplayReceiverChannelRole::left);
    EXPECT_EQ(g.right.role, AirplayReceiverChannelRole::right);
    EXPECT_EQ(g.left.evidence, "distinct_bonjour_device_in_name_cluster");
    EXPECT_EQ(g.left.topology_key, g.topology_key + ":" + qozypro_topology_device_key(g.left.device));
  }

  // One identity key twice: no group.
  AirRxDevice same = physical("Hall L", "0C0000000001", "10.0.2.1");
  // The copy keeps the device_id, so despite the different side words both share one identity key
  // and no cluster forms.
  AirRxDevice same2 = same;
  same2.name = "Hall R";
  EXPECT_TRUE(infer({same, same2}).empty());

  // Nameless, hostless receivers cluster under "unknown".
  AirRxDevice n1 = physical("", "0D0000000001", "10.0.3.1");
  AirRxDevice n2 = physical("", "0D0000000002", "10.0.3.2");
  const auto unk = infer({n1, n2});
  ASSERT_EQ(unk.size(), 1u);
  EXPECT_EQ(unk[0].topology_key, "name-cluster:unknown");
  EXPECT_EQ(unk[0].group_name, "unknown");
}

// A lone receiver named with (2) becomes an endpoint-only group with the suffix dropped from its
// name; both legs are unknown placeholders sharing one key suffix, and neither present flag is
// set.
TEST(StereoPairs, PassFiveUnifiedEndpoint) {
  AirRxDevice living = physical("Living Room (2)", "0E0000000001", "10.0.4.1");
  auto groups = infer({living});
  ASSERT_EQ(groups.size(), 1u);
  const auto& g = groups[0];
  EXPECT_EQ(g.group_name, "Living Room");
  EXPECT_EQ(g.topology_key, "unified-pair-endpoint:deviceid:0e:00:00:00:00:01");
  EXPECT_EQ(g.evidence, "name_or_service_indicates_pair");
  EXPECT_TRUE(g.unified_pair_endpoint_only);
  EXPECT_FALSE(g.left_present || g.right_present);
  for (const auto* leg : {&g.left, &g.right}) {
    EXPECT_EQ(leg->role, AirplayReceiverChannelRole::unknown);
    EXPECT_TRUE(leg->unified_pair_placeholder);
    EXPECT_FALSE(leg->observed_physical);
    EXPECT_EQ(leg->topology_key, g.topology_key + ":unresolved_physical_legs");
    EXPECT_EQ(leg->evidence, "single_grouped_service_observed_physical_left_right_members_unresolved");
  }

  // A lower-case gid hint alone also marks an endpoint, and the evidence then names the TXT reason
  // and lists the hint.
  AirRxDevice hinted = physical("Office", "0E0000000002", "10.0.4.2");
  hinted.txt = {{"gid", "Xy-1"}};
  groups = infer({hinted});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].evidence, "txt_contains_group_or_pair_hints;txt_hints=gid=Xy-1");

  // Upper-case GID is no hint and Office carries no pair mark, so no group is formed.
  AirRxDevice upper = physical("Office", "0E0000000003", "10.0.4.3");
  upper.txt = {{"GID", "x"}};
  EXPECT_TRUE(infer({upper}).empty());

  // Same identity twice: one unified group only. Name empty: the RAOP name.
  AirRxDevice nameless = physical("", "0E0000000004", "10.0.4.4");
  nameless.raop_full_name = "0E0000000004@Loft Stereo._raop._tcp.local.";
  // The duplicate identity is reported once, and with an empty name the group name comes from the
  // cleaned RAOP full name, whose Stereo word is this device's only pair mark.
  groups = infer({nameless, nameless});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].group_name, "Loft Stereo");
}

// Inputs list the endpoint candidate first and the gid pair last, yet the output follows pass
// order rather than input or name order.
TEST(StereoPairs, OutputOrderAcrossPasses) {
  AirRxDevice u = physical("Zeta Stereo", "0F0000000001", "10.0.5.1");
  AirRxDevice k1 = physical("Kitchen Left", "0F0000000002", "10.0.5.2");
  AirRxDevice k2 = physical("Kitchen Right", "0F0000000003", "10.0.5.3");
  AirRxDevice g1 = physical("Zz One", "0F0000000004", "10.0.5.4");
  AirRxDevice g2 = physical("Zz Two", "0F0000000005", "10.0.5.5");
  // The groupId spelling is also read as a group id.
  g1.txt = g2.txt = {{"groupId", "Q"}};
  const auto groups = infer({u, k1, k2, g1, g2});
  std::vector<std::string> keys;
  for (const auto& g : groups) keys.push_back(g.topology_key);
  // The gid legs also carry the hint, but are consumed.
  EXPECT_EQ(keys, (std::vector<std::string>{"gid:q", "name-cluster:kitchen",
                                            "unified-pair-endpoint:deviceid:0f:00:00:00:00:01"}));
  // Empty input gives no groups.
  EXPECT_TRUE(infer({}).empty());
}

}  // namespace
}  // namespace qov
