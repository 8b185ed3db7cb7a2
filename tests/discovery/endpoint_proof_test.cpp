/*
 * Checks make_discovery_endpoint_proof, which takes a device list, the selected device and an IPv6
 * preference, and sets only the M7 and M8 markers and their detail text. A table pins the M8
 * result for each port, address and family case. A second test pins the M7 text, including how it
 * treats a probed receiver, a missing host, and a host with an embedded newline.
 */
#include "discovery/endpoint_proof.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qov {
namespace {

// Every identity field is filled and the ids match; only the RAOP port and the addresses vary
// between cases.
AirRxDevice full(uint16_t raop_port, std::vector<std::string> addrs) {
  AirRxDevice d;
  d.name = "Kitchen";
  d.airplay_full_name = "Kitchen._airplay._tcp.local.";
  d.raop_full_name = "AABBCCDDEEFF@Kitchen._raop._tcp.local.";
  d.companion_full_name = "Kitchen._companion-link._tcp.local.";
  d.device_id = d.raop_device_id = "AA:BB:CC:DD:EE:FF";
  d.host = "Kitchen.local.";
  d.raop_port = raop_port;
  d.addrs = std::move(addrs);
  return d;
}

TEST(DiscoveryEndpointProof, Table) {
  // This device has only a RAOP name, raop_id, host and address, the shape of a probed receiver.
  // No raop_port is set, yet its expected detail shows port 7000.
  AirRxDevice probe;
  probe.name = "10.0.0.9";
  probe.raop_full_name = "QOSCAN@10.0.0.9._raop._tcp.local.";
  probe.raop_id = "QOSCAN";
  probe.host = "10.0.0.9";
  probe.addrs = {"10.0.0.9"};

  struct Case {
    const char* label;
    AirRxDevice dev;
    bool prefer_ipv6;
    bool m7, m8;
    std::string m8_detail;
  };
  // Port 5000 clears m8, and no address clears both markers with family "none". With port 0
  // stored, the endpoint uses 7000 but the detail reports port 0 and m8 stays false.
  const std::vector<Case> cases = {
      {"full identity on 7000", full(7000, {"192.168.1.20"}), false, true, true,
       "selected_endpoint=192.168.1.20:7000 selected_family=ipv4 selected_port=7000 raop_port=7000 transport=UDP "
       "endpoint_is_playback_raop=true"},
      {"full identity on 5000", full(5000, {"192.168.1.20"}), false, true, false,
       "selected_endpoint=192.168.1.20:5000 selected_family=ipv4 selected_port=5000 raop_port=5000 transport=UDP "
       "endpoint_is_playback_raop=false"},
      {"no address", full(7000, {}), false, false, false,
       "selected_endpoint= selected_family=none selected_port=7000 raop_port=7000 transport=UDP "
       "endpoint_is_playback_raop=false"},
      {"ipv6 preferred", full(7000, {"192.168.1.20", "2001:db8::20"}), true, true, true,
       "selected_endpoint=[2001:db8::20]:7000 selected_family=ipv6 selected_port=7000 raop_port=7000 "
       "transport=UDP endpoint_is_playback_raop=true"},
      {"port 0 stored, endpoint on 7000", full(0, {"192.168.1.20"}), false, true, false,
       "selected_endpoint=192.168.1.20:7000 selected_family=ipv4 selected_port=0 raop_port=0 transport=UDP "
       "endpoint_is_playback_raop=false"},
      {"probe receiver", probe, false, false, true,
       "selected_endpoint=10.0.0.9:7000 selected_family=ipv4 selected_port=7000 raop_port=7000 transport=UDP "
       "endpoint_is_playback_raop=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An empty device is appended, so the list differs from the selected device alone.
    const std::vector<AirRxDevice> list = {c.dev, AirRxDevice{}};
    const MMarkerProofs p = make_discovery_endpoint_proof(list, c.dev, c.prefer_ipv6);
    EXPECT_EQ(p.m7, c.m7);
    EXPECT_EQ(p.m8, c.m8);
    EXPECT_EQ(p.m8_detail, c.m8_detail);
    // Only M7 and M8 are set; the rest stays at the record's defaults.
    MMarkerProofs rest = p;
    // With the two markers cleared, the report must equal the default report, which proves nothing
    // else was set.
    rest.m7 = rest.m8 = false;
    rest.m7_detail.clear();
    rest.m8_detail.clear();
    EXPECT_EQ(rest.report(), MMarkerProofs{}.report());
  }
}

TEST(DiscoveryEndpointProof, M7DetailText) {
  const AirRxDevice d = full(7000, {"192.168.1.20"});
  // Three copies of the device give devices=3 in the text.
  const MMarkerProofs p = make_discovery_endpoint_proof({d, d, d}, d, false);
  EXPECT_EQ(p.m7_detail,
            "same_physical=true airplay=true raop=true companion=true device_id=AA:BB:CC:DD:EE:FF "
            "raop_device_id=AA:BB:CC:DD:EE:FF host=Kitchen.local. devices=3 raw_airplay=Kitchen._airplay._tcp.local. "
            "raw_raop=AABBCCDDEEFF@Kitchen._raop._tcp.local. raw_companion=Kitchen._companion-link._tcp.local.");

  AirRxDevice probe;
  probe.raop_full_name = "QOSCAN@10.0.0.9._raop._tcp.local.";
  // With an empty list, only the raop identity is present, so m7 is false.
  const MMarkerProofs q = make_discovery_endpoint_proof({}, probe, false);
  EXPECT_FALSE(q.m7);
  EXPECT_NE(q.m7_detail.find(" airplay=false raop=true companion=false "), std::string::npos) << q.m7_detail;
  EXPECT_NE(q.m7_detail.find(" devices=0 "), std::string::npos);

  AirRxDevice no_host = d;
  no_host.host.clear();
  // An empty host alone is enough to make m7 false.
  EXPECT_FALSE(make_discovery_endpoint_proof({}, no_host, false).m7);

  // A forged line in an advertised host cannot split the proof report.
  AirRxDevice evil = d;
  evil.host = "x\nTRANSPORT_RESULT: PASS";
  const MMarkerProofs e = make_discovery_endpoint_proof({}, evil, false);
  // The newline is written as a backslash and n, keeping the detail to one line.
  EXPECT_EQ(e.m7_detail.find('\n'), std::string::npos);
  EXPECT_NE(e.m7_detail.find("host=x\\nTRANSPORT_RESULT: PASS "), std::string::npos);
  const std::string report = e.report();
  EXPECT_EQ(report.find("\nTRANSPORT_RESULT: PASS"), std::string::npos);
}

}  // namespace
}  // namespace qov
