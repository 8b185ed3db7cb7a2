/*
 * Drives merge_records_to_devices, which folds browsed Bonjour records for the AirPlay, RAOP and
 * companion-link services into one AirRxDevice per receiver. The tests pin down the join rules
 * (host, address or device identity), which record wins when several supply the same field, how
 * ports and transport are chosen, the order of the output list, and that a probe record enriches
 * an already browsed receiver instead of becoming a second one. merge_addresses is checked
 * separately as an order-keeping list union.
 */
#include "discovery/service_merge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qov {
namespace {

// Builds a record from the given fields only; addrs and txt default to empty and every other field
// keeps its default.
BonjourRecord rec(std::string type, std::string full, std::string host, uint16_t port,
                  std::vector<std::string> addrs = {}, TxtMap txt = {}) {
  BonjourRecord r;
  r.service_type = std::move(type);
  r.full_name = std::move(full);
  r.host = std::move(host);
  r.port = port;
  r.addrs = std::move(addrs);
  r.txt = std::move(txt);
  return r;
}

const char* kAir = "_airplay._tcp.local.";
const char* kRaop = "_raop._tcp.local.";
const char* kComp = "_companion-link._tcp.local.";

// The three hosts differ in case and trailing dots, and the companion record carries neither
// address nor deviceid, yet all three still end up in one receiver.
TEST(MergeRecords, ThreeServicesBecomeOneReceiverInAnyOrder) {
  const BonjourRecord air = rec(kAir, "Kitchen._airplay._tcp.local.", "Kitchen.local.", 7000, {"192.168.1.20"},
                                {{"deviceid", "aa:bb:cc:dd:ee:ff"}, {"model", "AudioAccessory5,1"},
                                 {"features", "0x1,0x2"}, {"srcvers", "700.1"}});
  const BonjourRecord raop = rec(kRaop, "AABBCCDDEEFF@Kitchen._raop._tcp.local.", "KITCHEN.local", 7000,
                                 {"fe80::1%2", "192.168.1.20"},
                                 {{"am", "RaopModel"}, {"ft", "0x9"}, {"vs", "600"}, {"tp", "UDP"}});
  const BonjourRecord comp = rec(kComp, "Kitchen._companion-link._tcp.local.", "kitchen.local..", 49152, {},
                                 {{"rpMd", "CompModel"}});
  // Four input orders check that every merged field is independent of arrival order except host,
  // which is checked separately below.
  const std::vector<std::vector<BonjourRecord>> orders = {
      {air, raop, comp}, {comp, raop, air}, {raop, comp, air}, {comp, air, raop}};
  for (const auto& order : orders) {
    const auto devs = merge_records_to_devices(order);
    ASSERT_EQ(devs.size(), 1u);
    const AirRxDevice& d = devs[0];
    SCOPED_TRACE(d.summary());
    EXPECT_EQ(d.airplay_full_name, "Kitchen._airplay._tcp.local.");
    EXPECT_EQ(d.raop_full_name, "AABBCCDDEEFF@Kitchen._raop._tcp.local.");
    EXPECT_EQ(d.companion_full_name, "Kitchen._companion-link._tcp.local.");
    EXPECT_EQ(d.device_id, "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(d.raop_device_id, "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(d.raop_id, "AABBCCDDEEFF");
    EXPECT_EQ(d.model, "AudioAccessory5,1");  // AirPlay wins over RAOP and companion
    EXPECT_EQ(d.features, "0x1,0x2");
    EXPECT_EQ(d.srcvers, "700.1");
    EXPECT_EQ(d.raop_am, "RaopModel");
    EXPECT_EQ(d.raop_features, "0x9");
    EXPECT_EQ(d.raop_srcvers, "600");
    EXPECT_EQ(d.raop_transport, "UDP");
    EXPECT_EQ(d.companion_port, 49152);
    EXPECT_EQ(d.raw_services.size(), 3u);
    // The name is the full name with its service suffix and RAOP id prefix removed.
    EXPECT_EQ(d.name, "Kitchen");
    // The host text of the AirPlay or RAOP record that came last.
    std::string want_host;
    for (const auto& r : order)
      if (r.service_type == kAir || r.service_type == kRaop) want_host = r.host;
    EXPECT_EQ(d.host, want_host);
  }
}

TEST(MergeRecords, KeysAndOrder) {
  const std::vector<BonjourRecord> recs = {
      rec(kRaop, "Z@NoHost._raop._tcp.local.", "", 7000, {}),                              // name:
      rec(kAir, "IpTwo._airplay._tcp.local.", "", 7000, {"10.0.0.2"}),                       // ip:10.0.0.2
      rec(kAir, "IpTwelve._airplay._tcp.local.", "10.0.0.12.", 7000, {}),                    // ip:10.0.0.12
      rec(kAir, "Id._airplay._tcp.local.", "", 7000, {}, {{"deviceid", "01-02-03-04-05-0A"}}),  // id:
      rec(kAir, "Zed._airplay._tcp.local.", "zed.local.", 7000, {}),                         // host:zed.local
      rec(kAir, "Mixed._airplay._tcp.local.", "", 7000, {"fe80::5%2", "10.0.0.3"}),          // ip:10.0.0.3
      rec("_sleep-proxy._udp.local.", "Sleep._sleep-proxy._udp.local.", "sleep.local.", 1, {}),
  };
  const auto devs = merge_records_to_devices(recs);
  std::vector<std::string> names;
  for (const auto& d : devs) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "Id", "IpTwelve", "IpTwo", "Mixed", "NoHost"}));
  // The deviceid TXT value is normalized from dashes to upper-case colon form.
  EXPECT_EQ(devs[1].device_id, "01:02:03:04:05:0A");
  // The host is kept as received, trailing dot included, although its join key uses the bare
  // address.
  EXPECT_EQ(devs[2].host, "10.0.0.12.");
}

// With no host or address, the AirPlay deviceid TXT and the 12-hex RAOP prefix normalize to the
// same MAC, and that identity alone joins the two records in either order.
TEST(MergeRecords, IdentityJoinWithoutHostOrAddress) {
  const BonjourRecord air = rec(kAir, "Den._airplay._tcp.local.", "", 7000, {}, {{"deviceid", "0a:0b:0c:0d:0e:0f"}});
  const BonjourRecord raop = rec(kRaop, "0A0B0C0D0E0F@Den._raop._tcp.local.", "", 7000, {});
  for (const auto& order : {std::vector<BonjourRecord>{air, raop}, std::vector<BonjourRecord>{raop, air}}) {
    const auto devs = merge_records_to_devices(order);
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].device_id, "0A:0B:0C:0D:0E:0F");
    EXPECT_EQ(devs[0].raop_device_id, "0A:0B:0C:0D:0E:0F");
  }
}

// Each port comes from its own service's record whatever the order, and the transport defaults to
// UDP when no tp key exists.
TEST(MergeRecords, PortsAndTransport) {
  const BonjourRecord raop5000 = rec(kRaop, "AABBCCDDEEFF@P._raop._tcp.local.", "p.local.", 5000, {});
  const BonjourRecord air7000 = rec(kAir, "P._airplay._tcp.local.", "p.local.", 7000, {});
  for (const auto& order : {std::vector<BonjourRecord>{raop5000, air7000}, std::vector<BonjourRecord>{air7000, raop5000}}) {
    const auto devs = merge_records_to_devices(order);
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].raop_port, 5000);
    EXPECT_EQ(devs[0].airplay_port, 7000);
    EXPECT_EQ(devs[0].raop_transport, "UDP");
  }
  // With no RAOP record, raop_port takes the AirPlay port, here 7100.
  const auto air_only = merge_records_to_devices({rec(kAir, "Q._airplay._tcp.local.", "q.local.", 7100, {})});
  EXPECT_EQ(air_only[0].airplay_port, 7100);
  EXPECT_EQ(air_only[0].raop_port, 7100);

  // A RAOP port of 0 is treated as missing, so the AirPlay port 7000 fills it, and the AirPlay
  // record's tp reaches raop_transport through the merged TXT.
  const auto tcp = merge_records_to_devices(
      {rec(kAir, "T._airplay._tcp.local.", "t.local.", 7000, {}, {{"tp", "TCP"}}),
       rec(kRaop, "AABBCCDDEEFF@T._raop._tcp.local.", "t.local.", 0, {})});
  EXPECT_EQ(tcp[0].raop_transport, "TCP");  // from the merged TXT
  EXPECT_EQ(tcp[0].raop_port, 7000);
  // When both records carry tp, the RAOP record's value is kept.
  const auto tp_wins = merge_records_to_devices(
      {rec(kAir, "T._airplay._tcp.local.", "t.local.", 7000, {}, {{"tp", "TCP"}}),
       rec(kRaop, "AABBCCDDEEFF@T._raop._tcp.local.", "t.local.", 7000, {}, {{"tp", "UDP,TCP"}})});
  EXPECT_EQ(tp_wins[0].raop_transport, "UDP,TCP");
}

TEST(MergeRecords, ProbeRecordJoinsBrowsedReceiver) {
  const BonjourRecord raop = rec(kRaop, "AABBCCDDEEFF@Kitchen._raop._tcp.local.", "kitchen.local.", 7000,
                                 {"192.168.1.20"}, {{"am", "Real"}, {"ft", "0x1"}});
  const BonjourRecord pseudo = rec(kRaop, "QOSCAN@192.168.1.20._raop._tcp.local.", "192.168.1.20", 7001,
                                   {"192.168.1.20"}, {{"am", "Probe"}, {"ft", "0x2"}, {"extra", "1"}, {"tp", "TCP"}});
  // The probe record shares only its address with the browsed receiver, yet it merges into that
  // receiver while the browsed full name and host stay.
  const auto devs = merge_records_to_devices({raop, pseudo});
  ASSERT_EQ(devs.size(), 1u);
  const AirRxDevice& d = devs[0];
  EXPECT_EQ(d.raop_full_name, "AABBCCDDEEFF@Kitchen._raop._tcp.local.");
  EXPECT_EQ(d.host, "kitchen.local.");
  EXPECT_EQ(d.txt.at("am"), "Real");    // pseudo only adds absent keys
  EXPECT_EQ(d.txt.at("extra"), "1");
  EXPECT_EQ(d.raop_port, 7001);         // its port still overwrites
  // The raop_* fields follow the probe record, which came last, while model stays Real because the
  // kept TXT am is the browsed value.
  EXPECT_EQ(d.raop_am, "Probe");
  EXPECT_EQ(d.raop_features, "0x2");
  EXPECT_EQ(d.raop_transport, "TCP");
  EXPECT_EQ(d.model, "Real");
  EXPECT_EQ(d.raw_services.size(), 2u);

  // A lone probe record still becomes a device: its name is the address from its full name,
  // raop_id is QOSCAN, and since that is not 12 hex digits no device id results.
  const auto alone = merge_records_to_devices({pseudo});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].name, "192.168.1.20");
  EXPECT_EQ(alone[0].raop_id, "QOSCAN");
  EXPECT_EQ(alone[0].device_id, "");
}

// The first list is kept as given, duplicates included, and each second-list entry not yet present
// is appended once.
TEST(MergeAddresses, UnionKeepsFirstList) {
  EXPECT_EQ(merge_addresses({"a", "a", "b"}, {"b", "c", "c"}), (std::vector<std::string>{"a", "a", "b", "c"}));
  EXPECT_EQ(merge_addresses({}, {}), std::vector<std::string>{});
  EXPECT_TRUE(merge_records_to_devices({}).empty());
}

}  // namespace
}  // namespace qov
