/*
 * Tests the text reports on discovered receivers by comparing them with exact expected output. The
 * raw report has one line per browsed record, and the topology report has lines per receiver, per
 * stereo group and for the decision. Records come from hand-built Bonjour records or receivers, or
 * from merge_records_to_devices. The last test feeds a receiver with newlines in its fields and
 * checks that every report line stays whole and escaped.
 */
#include "discovery/topology_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/service_merge.hpp"

namespace qov {
namespace {

// Splits into lines and fails the test if the text does not end in a newline, so every line is
// checked to be terminated.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      ADD_FAILURE() << "last line lacks its newline";
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

TEST(TopologyReport, EmptyInputs) {
  // With no records there are only the begin and end lines, and the begin line gives a count of 0.
  EXPECT_EQ(format_airplay_raw_bonjour_topology_report({}),
            "qoAP_ STEREO_TOPOLOGY_RAW_BONJOUR_BEGIN: record_count=0\n"
            "qoAP_ STEREO_TOPOLOGY_RAW_BONJOUR_END\n");
  // With no receivers there is no group, and the decision keeps the single-receiver path.
  EXPECT_EQ(format_airplay_topology_report({}, {}, false),
            "qoAP_ STEREO_TOPOLOGY_REPORT_BEGIN: topology_only=true media_changes=false receiver_count=0 "
            "stereo_group_candidates=0 prefer_ipv6=false "
            "invariant=single_shared_source_graph_future_dual_leg_not_enabled_yet\n"
            "qoAP_ STEREO_TOPOLOGY_DECISION: result=single_receiver_only no_pair_candidate=true "
            "action=preserve_single_receiver_path\n"
            "qoAP_ STEREO_TOPOLOGY_REPORT_END\n");
}

// Covers a full RAOP record, a record known only by instance name, and a record whose lists hold
// one empty entry.
TEST(TopologyReport, RawGolden) {
  BonjourRecord raop;
  raop.service_type = "_raop._tcp.local.";
  raop.full_name = "AABBCCDDEEFF@Kitchen._raop._tcp.local.";
  raop.host = "Kitchen.local.";
  raop.port = 7000;
  raop.addrs = {"192.168.1.20", "fe80::1%2"};
  // TXT is inserted as b then a but expected as a=1;b=2, in key order.
  raop.txt = {{"b", "2"}, {"a", "1"}};
  // Having only an instance name, clean_name "Lonely" comes from the instance with its service
  // type removed, and kind is "other".
  BonjourRecord bare;
  bare.instance_name = "Lonely._airplay._tcp.local.";
  // "empty" stands for a list without entries, not for entries that are empty.
  BonjourRecord blank;
  blank.service_type = "_airplay._tcp.local.";
  blank.addrs = {""};
  blank.txt = {{"", ""}};
  // Empty scalar fields print "empty". The list holding one empty entry prints as "addrs=" and
  // "txt==" instead.
  EXPECT_EQ(format_airplay_raw_bonjour_topology_report({raop, bare, blank}),
            "qoAP_ STEREO_TOPOLOGY_RAW_BONJOUR_BEGIN: record_count=3\n"
            "qoAP_ STEREO_TOPOLOGY_RAW_BONJOUR: index=0 service_kind=raop service_type=_raop._tcp.local. "
            "fullname=\"AABBCCDDEEFF@Kitchen._raop._tcp.local.\" clean_name=\"Kitchen\" host=Kitchen.local. port=7000 "
            "addrs=192.168.1.20,fe80::1%2 txt=a=1;b=2\n"
            "qoAP_ STEREO_TOPOLOGY_RAW_BONJOUR: index=1 service_kind=other service_type=empty fullname=\"\" "
            "clean_name=\"Lonely\" host=empty port=0 addrs=empty txt=empty\n"
            "qoAP_ STEREO_TOPOLOGY_RAW_BONJOUR: index=2 service_kind=airplay service_type=_airplay._tcp.local. "
            "fullname=\"\" clean_name=\"\" host=empty port=0 addrs= txt==\n"
            "qoAP_ STEREO_TOPOLOGY_RAW_BONJOUR_END\n");
}

// Passes receivers but no records, so device and group lines come from the receivers alone.
TEST(TopologyReport, DevicesGroupsAndDecisionGolden) {
  AirRxDevice v4;
  v4.name = "Den (2)";
  v4.addrs = {"10.0.0.5"};
  v4.raop_id = "QOSCAN";
  AirRxDevice none;
  none.name = "Ghost";
  // An unscoped link-local address gives no endpoint, so the identity key falls back to "ip:" plus
  // the address.
  none.addrs = {"fe80::9"};
  // "Den (2)" marks a pair name hint, which gives group "Den". That group is an endpoint-only
  // unified pair keyed by the lowercased RAOP id.
  const std::string report = format_airplay_topology_report({}, {v4, none}, true);
  EXPECT_EQ(report,
            "qoAP_ STEREO_TOPOLOGY_REPORT_BEGIN: topology_only=true media_changes=false receiver_count=2 "
            "stereo_group_candidates=1 prefer_ipv6=true "
            "invariant=single_shared_source_graph_future_dual_leg_not_enabled_yet\n"
            "qoAP_ STEREO_TOPOLOGY_DEVICE: index=0 endpoint_ipv4_pref=10.0.0.5:7000 endpoint_ipv6_pref=10.0.0.5:7000 "
            "identity_key=raopid:qoscan pair_name_hint=true summary={Den (2) model= device_id= raop_id=QOSCAN "
            "raop_device_id= host= airplay_port=7000 raop_port=7000 addrs=10.0.0.5}\n"
            "qoAP_ STEREO_TOPOLOGY_DEVICE: index=1 endpoint_ipv4_pref=none endpoint_ipv6_pref=none "
            "identity_key=ip:fe80::9 pair_name_hint=false summary={Ghost model= device_id= raop_id= raop_device_id= "
            "host= airplay_port=7000 raop_port=7000 addrs=fe80::9}\n"
            "qoAP_ STEREO_TOPOLOGY_GROUP: index=0 group_name=\"Den\" topology_key=unified-pair-endpoint:raopid:qoscan "
            "unified_pair_endpoint_only=true left_present=false right_present=false "
            "evidence=name_or_service_indicates_pair\n"
            "qoAP_ STEREO_TOPOLOGY_DECISION: result=pair_candidate_visible media_dual_leg_enabled=false "
            "action=inspect_raw_topology_before_dual_rtsp\n"
            "qoAP_ STEREO_TOPOLOGY_REPORT_END\n");
}

// A receiver that puts a newline and a forged verdict into its TXT values,
// host and name: each report stays one line per record, receiver and group.
TEST(TopologyReport, ForgedLinesStayEscaped) {
  const std::string forged = "Speaker\nTRANSPORT_RESULT: PASS. M1-M10 transport gates are true.";
  BonjourRecord air;
  air.service_type = "_airplay._tcp.local.";
  // The full name carries CR LF and a fake END line, to check that no report line can be ended or
  // forged from outside.
  air.full_name = "Evil\r\nqoAP_ STEREO_TOPOLOGY_REPORT_END._airplay._tcp.local.";
  air.host = "evil.local.\n";
  air.port = 7000;
  air.addrs = {"10.0.0.66"};
  // Even a TXT key with a newline must be escaped, not just the values.
  air.txt = {{"model", forged}, {"deviceid", "01:02:03:04:05:06"}, {"gid", "g\n1"}, {"k\n", "v"}};
  const std::vector<BonjourRecord> records = {air};
  const auto devices = merge_records_to_devices(records);
  ASSERT_EQ(devices.size(), 1u);
  // The merge keeps the value unchanged; escaping happens only when reports are written.
  EXPECT_EQ(devices[0].model, forged);  // stored as received

  const auto raw = lines_of(format_airplay_raw_bonjour_topology_report(records));
  ASSERT_EQ(raw.size(), 3u);
  // Newlines appear as a backslash followed by n, and TXT entries are listed in key order.
  EXPECT_NE(raw[1].find("txt=deviceid=01:02:03:04:05:06;gid=g\\n1;k\\n=v;model=Speaker\\nTRANSPORT_RESULT: PASS."),
            std::string::npos)
      << raw[1];
  const auto topo = lines_of(format_airplay_topology_report(records, devices, false));
  // BEGIN, one receiver, one unified-pair group (gid hint), decision, END.
  ASSERT_EQ(topo.size(), 5u);
  for (const auto& l : topo) {
    // rfind from position 0 tests the prefix, so every line must begin with the report tag.
    EXPECT_EQ(l.rfind("qoAP_ STEREO_TOPOLOGY_", 0), 0u) << l;
    EXPECT_EQ(l.find('\r'), std::string::npos);
  }
  // The END text inside the full name did not become its own line; the real END is still last.
  EXPECT_EQ(topo.back(), "qoAP_ STEREO_TOPOLOGY_REPORT_END");
  EXPECT_NE(topo[1].find("model=Speaker\\nTRANSPORT_RESULT: PASS."), std::string::npos) << topo[1];
  // The gid hint with an embedded newline shows up escaped on the group line.
  EXPECT_NE(topo[2].find("txt_hints=gid=g\\n1"), std::string::npos) << topo[2];
}

}  // namespace
}  // namespace qov
