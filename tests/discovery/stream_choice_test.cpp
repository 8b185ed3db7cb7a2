/*
 * Tests how a receiver's best streaming address, endpoint and target receiver are chosen, and how
 * its keyword name and shortened endpoint name are built. Small builders make receivers with only
 * the fields each rule looks at. Table tests run every case through several functions at once, so
 * all the choosers are checked against the same inputs. Those inputs are address order, IPv4
 * against IPv6, link-local scope, RAOP names and probe identities.
 */
#include "discovery/stream_choice.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <vector>

namespace qov {
namespace {

// Builds a receiver with only addresses and a RAOP port; 7000 is the default because most expected
// endpoints end in :7000.
AirRxDevice with_addrs(std::vector<std::string> addrs, uint16_t raop_port = 7000) {
  AirRxDevice d;
  d.addrs = std::move(addrs);
  d.raop_port = raop_port;
  return d;
}

// Marker for an empty optional, so tables can hold every expected result as a plain string.
const std::string kNone = "<none>";
std::string or_none(const std::optional<std::string>& s) { return s ? *s : kNone; }
// Endpoints are compared by display(), which puts brackets around IPv6 and adds ":port".
std::string ep_or_none(const std::optional<QoNetEndpoint>& e) { return e ? e->display() : kNone; }

TEST(StreamAddress, PreferenceTable) {
  // Endpoint display writes a scope as the numeric interface index, so the expected "fe80::1%lo"
  // endpoint is built from the index at run time.
  const std::string lo = std::to_string(if_nametoindex("lo"));
  struct Case {
    const char* label;
    std::vector<std::string> addrs;
    std::string v4, v6, any, ep4, ep6;
  };
  const Case cases[] = {
      {"link-local v4, scoped link-local v6, private v4",
       {"169.254.3.4", "fe80::1%lo", "192.168.1.20"},
       "192.168.1.20", "fe80::1%lo", "192.168.1.20", "192.168.1.20:7000", "[fe80::1%" + lo + "]:7000"},
      {"unscoped link-local v6 is never chosen",
       {"fe80::1", "192.168.1.20"},
       "192.168.1.20", kNone, "192.168.1.20", "192.168.1.20:7000", "192.168.1.20:7000"},
      {"only link-local v4 still wins rule two", {"169.254.3.4"}, "169.254.3.4", kNone, "169.254.3.4",
       "169.254.3.4:7000", "169.254.3.4:7000"},
      {"loopback v4", {"127.0.0.1"}, "127.0.0.1", kNone, "127.0.0.1", "127.0.0.1:7000", "127.0.0.1:7000"},
      {"global v6 before scoped link-local",
       {"fe80::2%1", "2001:db8::5", "10.0.0.5"},
       "10.0.0.5", "2001:db8::5", "10.0.0.5", "10.0.0.5:7000", "[2001:db8::5]:7000"},
      {"v6 only falls back from v4 preference", {"::1"}, kNone, "::1", "::1", "[::1]:7000", "[::1]:7000"},
      {"host name only", {"speaker.local"}, kNone, kNone, "speaker.local", kNone, kNone},
      {"no address", {}, kNone, kNone, kNone, kNone, kNone},
      // A NUL inside a text hides the rest from inet_pton; such a text is no literal.
      {"texts with a NUL inside", {std::string("10.0.0.5\0x", 10), std::string("::1\0x", 5)}, kNone, kNone,
       std::string("10.0.0.5\0x", 10), kNone, kNone},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output, because one loop checks every row.
    SCOPED_TRACE(c.label);
    const AirRxDevice d = with_addrs(c.addrs);
    EXPECT_EQ(or_none(preferred_stream_ipv4(d)), c.v4);
    EXPECT_EQ(or_none(preferred_stream_ipv6(d)), c.v6);
    EXPECT_EQ(or_none(preferred_stream_ip(d)), c.any);
    // The second argument is prefer_ipv6; with no usable IPv6 both endpoints are expected to
    // agree.
    EXPECT_EQ(ep_or_none(preferred_stream_endpoint(d, false)), c.ep4);
    EXPECT_EQ(ep_or_none(preferred_stream_endpoint(d, true)), c.ep6);
  }
}

// Checks that a RAOP port of 0 gives port 7000, and that the receiver's host and the address
// family are copied into the endpoint.
TEST(StreamAddress, EndpointPortAndHost) {
  AirRxDevice d = with_addrs({"192.168.1.20"}, 0);
  d.host = "Kitchen.local.";
  const auto ep = preferred_stream_endpoint(d, false);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->port, 7000);
  EXPECT_EQ(ep->host, "Kitchen.local.");
  EXPECT_EQ(ep->family, QoIpFamily::IPv4);
  d.raop_port = 5000;
  // The result is dereferenced without a check because an IPv4-only receiver must still give an
  // endpoint when IPv6 is preferred.
  EXPECT_EQ(preferred_stream_endpoint(d, true)->port, 5000);
  // With both families present and IPv6 preferred, the IPv6 address wins even though it is listed
  // second.
  const auto v6 = preferred_stream_endpoint(with_addrs({"10.0.0.1", "2001:db8::9"}), true);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->family, QoIpFamily::IPv6);
}

// A receiver with every identity field set: AirPlay, RAOP and companion names, RAOP id and device
// ids. Only the port varies, which lets tier 1 be tested on the port alone.
AirRxDevice full_identity(const std::string& name, const std::string& ip, uint16_t port) {
  AirRxDevice d = with_addrs({ip}, port);
  d.name = name;
  d.airplay_full_name = name + "._airplay._tcp.local.";
  d.raop_full_name = "AABBCCDDEEFF@" + name + "._raop._tcp.local.";
  d.companion_full_name = name + "._companion-link._tcp.local.";
  d.raop_id = "AABBCCDDEEFF";
  d.device_id = d.raop_device_id = "AA:BB:CC:DD:EE:FF";
  return d;
}

// A receiver named after its own address and carrying the QOSCAN RAOP id; in the tier table it
// ranks below named receivers.
AirRxDevice probe(const std::string& ip) {
  AirRxDevice d = with_addrs({ip});
  d.name = ip;
  d.raop_full_name = "QOSCAN@" + ip + "._raop._tcp.local.";
  d.raop_id = "QOSCAN";
  return d;
}

// Has a RAOP service name but no ids or other service names.
AirRxDevice raop_only(const std::string& name, const std::string& ip) {
  AirRxDevice d = with_addrs({ip});
  d.name = name;
  d.raop_full_name = "112233445566@" + name + "._raop._tcp.local.";
  return d;
}

// Has only an AirPlay service name, so it has no RAOP name.
AirRxDevice airplay_only(const std::string& name, const std::string& ip) {
  AirRxDevice d = with_addrs({ip});
  d.name = name;
  d.airplay_full_name = name + "._airplay._tcp.local.";
  return d;
}

// Each row fixes which tier decides. Tier 1 is a full identity on port 7000, tier 2 a RAOP name
// with an endpoint, tier 3 a receiver that is not a probe, and tier 4 a probe with IPv4 (any
// endpoint when IPv6 is preferred). Tier 5 is the first receiver.
TEST(ChooseDevice, TierTable) {
  struct Case {
    const char* label;
    std::vector<AirRxDevice> list;
    bool prefer_ipv6;
    std::string want;  // name of the receiver chosen, kNone for none
  };
  const std::vector<Case> cases = {
      {"empty list", {}, false, kNone},
      {"tier 1 passes over a full identity on port 5000",
       {full_identity("A", "10.0.0.1", 5000), full_identity("B", "10.0.0.2", 7000)}, false, "B"},
      {"tier 2: RAOP name before an earlier AirPlay-only receiver",
       {airplay_only("A", "10.0.0.1"), raop_only("B", "10.0.0.2")}, false, "B"},
      {"tier 3: not pseudo without RAOP name before a probe",
       {probe("10.0.0.9"), airplay_only("A", "10.0.0.1")}, false, "A"},
      {"tier 2 beats tier 3 only with an endpoint",
       {raop_only("B", "speaker.local"), airplay_only("A", "10.0.0.1")}, false, "A"},
      {"tier 4 v4: first probe with IPv4", {probe("fd00::9"), probe("10.0.0.9")}, false, "10.0.0.9"},
      {"tier 4 v6: first probe with any endpoint", {probe("fd00::9"), probe("10.0.0.9")}, true, "fd00::9"},
      {"tier 5: first receiver", {probe("no.addr"), probe("also.none")}, false, "no.addr"},
      {"v6 preference only picks the address, not the tier",
       {full_identity("A", "10.0.0.1", 7000), full_identity("B", "2001:db8::2", 7000)}, true, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = prefer_raop_endpoint_device(c.list, c.prefer_ipv6);
    EXPECT_EQ(got ? got->name : kNone, c.want);
    // With an empty name and address, choose_device must reach the same tier result as
    // prefer_raop_endpoint_device.
    const auto via_choose = choose_device(c.list, "", "", c.prefer_ipv6);
    EXPECT_EQ(via_choose ? via_choose->name : kNone, c.want);
  }
}

// choose_device tries an exact address text first, then a case-insensitive name part, then the
// tiers; a miss at one step moves on to the next.
TEST(ChooseDevice, AddressThenNameThenTiers) {
  AirRxDevice kitchen = full_identity("Kitchen Speaker", "10.0.0.1", 7000);
  AirRxDevice den = raop_only("Den", "10.0.0.2");
  den.addrs.push_back("fe80::2%2");
  const std::vector<AirRxDevice> list = {kitchen, den};
  EXPECT_EQ(choose_device(list, "", "10.0.0.2", false)->name, "Den");
  EXPECT_EQ(choose_device(list, "", "fe80::2%2", false)->name, "Den");
  // No scope or bracket normalisation: these fall through to the tiers.
  EXPECT_EQ(choose_device(list, "", "fe80::2", false)->name, "Kitchen Speaker");
  EXPECT_EQ(choose_device(list, "", "[fe80::2%2]", false)->name, "Kitchen Speaker");
  EXPECT_EQ(choose_device(list, "DEN", "", false)->name, "Den");
  // The address misses, so "speaker" matches part of "Kitchen Speaker" regardless of case.
  EXPECT_EQ(choose_device(list, "speaker", "10.9.9.9", false)->name, "Kitchen Speaker");
  EXPECT_EQ(choose_device(list, "nomatch", "", false)->name, "Kitchen Speaker");
  // Skips the IPv6-only probe for the first receiver with an IPv4 address; an empty list gives no
  // receiver.
  EXPECT_EQ(prefer_ipv4_device({probe("fd00::1"), probe("10.0.0.4")})->name, "10.0.0.4");
  EXPECT_FALSE(prefer_ipv4_device({}).has_value());
}

// Each assignment adds a source that must win over all set before it. The order is name, then
// host, then the RAOP instance without its id prefix, then the AirPlay instance, else empty.
TEST(DeviceKeyword, FallbackChain) {
  AirRxDevice d;
  EXPECT_EQ(qozygtk_device_node_name_for_keyword(d), "");
  d.airplay_full_name = "Air._airplay._tcp.local.";
  EXPECT_EQ(qozygtk_device_node_name_for_keyword(d), "Air");
  d.raop_full_name = "AABBCCDDEEFF@Raop._raop._tcp.local.";
  EXPECT_EQ(qozygtk_device_node_name_for_keyword(d), "Raop");
  d.host = "h.local.";
  EXPECT_EQ(qozygtk_device_node_name_for_keyword(d), "h.local.");
  d.name = "Named";
  EXPECT_EQ(qozygtk_device_node_name_for_keyword(d), "Named");
}

// A 100-character name cut to 96 keeps 45 head characters, "..." and the last 48. A name already
// at the limit is unchanged. A limit of 5 just truncates, and a limit of 8 keeps 1 head and 4 tail
// characters around "...".
TEST(ShortenEndpointName, Limits) {
  std::string hundred;
  // A repeating a-z pattern makes each cut position show up as a distinct substring.
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>('a' + i % 26);
  const std::string s = qo_shorten_endpoint_name(hundred, 96);
  ASSERT_EQ(s.size(), 96u);
  EXPECT_EQ(s.substr(45, 3), "...");
  EXPECT_EQ(s.substr(0, 45), hundred.substr(0, 45));
  EXPECT_EQ(s.substr(48), hundred.substr(52));
  EXPECT_EQ(qo_shorten_endpoint_name(hundred.substr(0, 96), 96), hundred.substr(0, 96));
  EXPECT_EQ(qo_shorten_endpoint_name(hundred, 5), "abcde");
  EXPECT_EQ(qo_shorten_endpoint_name(hundred, 8), hundred.substr(0, 1) + "..." + hundred.substr(96));
}

}  // namespace
}  // namespace qov
