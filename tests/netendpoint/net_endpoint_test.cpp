/*
 * Tests the endpoint helpers: parsing an IP text and port into an endpoint, display texts, scope
 * extraction, the text of a socket address, and the classification of address literals. Scoped
 * link-local cases use the loopback interface lo, so resolving an interface name to an index can
 * be checked on any host. Embedded-NUL cases check that the whole std::string is read, not just a
 * C-string prefix.
 */
#include "netendpoint/net_endpoint.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>

namespace qov {
namespace {

// if_nametoindex returns 0 when no interface of that name exists, and the parse test rejects that
// up front.
uint32_t lo_index() { return if_nametoindex("lo"); }

// Shows each NUL as \0, so a trace can tell apart texts that differ only after an embedded NUL.
std::string escape_for_trace(const std::string& s) {
  std::string out;
  for (const char c : s) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return out;
}

struct ParseCase {
  const char* label;
  std::string address;
  uint16_t port;
  bool ok;
  QoIpFamily family;
  std::string ip;
  uint32_t scope;  // UINT32_MAX means "the index of lo"
  std::string display;
};

// Sentinel for ParseCase::scope. It is swapped for the real lo index at check time, since that
// index varies by host.
constexpr uint32_t kLo = UINT32_MAX;

TEST(NetEndpointParse, Table) {
  ASSERT_NE(lo_index(), 0u) << "loopback interface must exist";
  const std::string lo = std::to_string(lo_index());
  // Rows pin these rules: empty text and port 0 fail, and brackets are accepted around IPv4 too. A
  // port in the text is accepted only after brackets, and the port argument overrides it (5000
  // wins over 7000). An unknown or empty scope still parses, giving scope 0 and no % in the
  // display. IPv4 with a scope, host names, short dotted forms and leading blanks fail.
  const ParseCase cases[] = {
      {"empty text", "", 7000, false, QoIpFamily::IPv4, "", 0, ""},
      {"port zero", "192.168.1.20", 0, false, QoIpFamily::IPv4, "", 0, ""},
      {"ipv4", "192.168.1.20", 7000, true, QoIpFamily::IPv4, "192.168.1.20", 0, "192.168.1.20:7000"},
      {"bracketed ipv4", "[192.168.1.20]", 7000, true, QoIpFamily::IPv4, "192.168.1.20", 0,
       "192.168.1.20:7000"},
      {"ipv4 with port in text", "192.168.1.20:7000", 7000, false, QoIpFamily::IPv4, "", 0, ""},
      {"bracketed ipv4 with trailing port", "[192.168.1.20]:7000", 5000, true, QoIpFamily::IPv4,
       "192.168.1.20", 0, "192.168.1.20:5000"},
      {"scoped by interface name", "fe80::1%lo", 7000, true, QoIpFamily::IPv6, "fe80::1", kLo,
       "[fe80::1%" + lo + "]:7000"},
      {"bracketed numeric scope", "[fe80::1%3]", 7000, true, QoIpFamily::IPv6, "fe80::1", 3,
       "[fe80::1%3]:7000"},
      {"bracketed scope and port", "[fe80::1%lo]:7000", 7001, true, QoIpFamily::IPv6, "fe80::1", kLo,
       "[fe80::1%" + lo + "]:7001"},
      {"unknown interface", "fe80::1%nosuchif0", 7000, true, QoIpFamily::IPv6, "fe80::1", 0,
       "[fe80::1]:7000"},
      {"empty scope", "fe80::1%", 7000, true, QoIpFamily::IPv6, "fe80::1", 0, "[fe80::1]:7000"},
      {"loopback v6", "::1", 7000, true, QoIpFamily::IPv6, "::1", 0, "[::1]:7000"},
      {"global v6", "2001:db8::5", 65535, true, QoIpFamily::IPv6, "2001:db8::5", 0,
       "[2001:db8::5]:65535"},
      {"unclosed bracket", "[::1", 7000, false, QoIpFamily::IPv4, "", 0, ""},
      {"ipv4 with scope", "10.0.0.1%2", 7000, false, QoIpFamily::IPv4, "", 0, ""},
      {"host name", "speaker.local", 7000, false, QoIpFamily::IPv4, "", 0, ""},
      {"short ipv4", "10.0.0", 7000, false, QoIpFamily::IPv4, "", 0, ""},
      {"leading blank", " 10.0.0.5", 7000, false, QoIpFamily::IPv4, "", 0, ""},
      {"lone bracket", "[", 7000, false, QoIpFamily::IPv4, "", 0, ""},
      {"empty brackets", "[]", 7000, false, QoIpFamily::IPv4, "", 0, ""},
      {"ipv4 with a NUL inside", std::string("10.0.0.1\0x", 10), 7000, false, QoIpFamily::IPv4, "", 0, ""},
      {"ipv6 with a NUL inside", std::string("::1\0x", 5), 7000, false, QoIpFamily::IPv4, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto ep = qonet_endpoint_from_ip_port(c.address, c.port, "");
    // ASSERT ends the whole test on a mismatch, so ep is never dereferenced when empty.
    ASSERT_EQ(ep.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(ep->family, c.family);
    EXPECT_EQ(ep->ip, c.ip);
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(ep->scope_id, c.scope == kLo ? lo_index() : c.scope);
    EXPECT_EQ(ep->display(), c.display);
    // The display helper must agree with the parsed endpoint's display for every text that parses.
    EXPECT_EQ(qonet_endpoint_display_from_ip_port(c.address, c.port), c.display);
  }
}

TEST(NetEndpointParse, HostIsCarriedUnchangedAndCopiesKeepAllFields) {
  const auto ep = qonet_endpoint_from_ip_port("2001:db8::5", 7000, "Kitchen.local");
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ(ep->host, "Kitchen.local");
  // The copy must keep every field, host included.
  const QoNetEndpoint copy = *ep;
  EXPECT_EQ(copy.family, QoIpFamily::IPv6);
  EXPECT_EQ(copy.ip, "2001:db8::5");
  EXPECT_EQ(copy.host, "Kitchen.local");
  EXPECT_EQ(copy.port, 7000);
  EXPECT_EQ(copy.scope_id, 0u);
}

TEST(NetEndpointDisplay, UnparsableTextsStillGiveAText) {
  // For a text that does not parse, or a port of 0, the display helper falls back to the text and
  // port joined by a colon.
  EXPECT_EQ(qonet_endpoint_display_from_ip_port("speaker.local", 7000), "speaker.local:7000");
  EXPECT_EQ(qonet_endpoint_display_from_ip_port("192.168.1.20", 0), "192.168.1.20:0");
  // A family value outside the enumeration displays as IPv4.
  QoNetEndpoint odd;
  odd.family = static_cast<QoIpFamily>(7);
  odd.ip = "10.0.0.1";
  odd.port = 7000;
  odd.scope_id = 9;
  EXPECT_EQ(odd.display(), "10.0.0.1:7000");
}

TEST(NetEndpointText, LocalUnspecifiedFragment) {
  // An out-of-range family renders as IPv4, as display does above.
  EXPECT_EQ(qonet_local_unspecified_kv(QoIpFamily::IPv6, 6001), "local=[::]:6001 local_family=ipv6");
  EXPECT_EQ(qonet_local_unspecified_kv(QoIpFamily::IPv4, 0), "local=0.0.0.0:0 local_family=ipv4");
  EXPECT_EQ(qonet_local_unspecified_kv(static_cast<QoIpFamily>(7), 6001),
            "local=0.0.0.0:6001 local_family=ipv4");
}

TEST(NetEndpointText, IpWithoutScope) {
  // The scope, the brackets and any port after them are dropped. A lone [ comes back as is, and a
  // text starting with % gives an empty result.
  const std::pair<const char*, const char*> cases[] = {
      {"fe80::1%3", "fe80::1"}, {"[fe80::1%eth0]:7000", "fe80::1"}, {"10.0.0.1", "10.0.0.1"},
      {"[", "["},               {"%x", ""},                          {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(qonet_ip_without_scope(in), want) << in;
}

TEST(NetEndpointScope, FromLiteral) {
  // For numeric suffixes, trailing characters give 0, a leading + or blank is accepted, and
  // 4294967297 wraps to 1 modulo 2^32. Interface names resolve through the interface table, and
  // unknown ones give 0.
  const std::pair<std::string, uint32_t> cases[] = {
      {"fe80::1%3", 3u},         {"fe80::1%lo", lo_index()}, {"fe80::1%nosuchif0", 0u},
      {"fe80::1%", 0u},          {"2001:db8::1", 0u},        {"fe80::1%3x", 0u},
      {"fe80::1%+7", 7u},        {"fe80::1% 5", 5u},         {"fe80::1%4294967297", 1u},
      // A NUL inside the suffix must not let a prefix of it pass for the whole.
      {std::string("fe80::1%3\0x", 11), 0u}, {std::string("fe80::1%lo\0x", 12), 0u},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(qonet_scope_id_from_literal(text), want) << escape_for_trace(text);
}

TEST(NetEndpointSockaddr, NamesPeerAndPort) {
  // port starts at 1 so the test can see the helper overwrite it.
  uint16_t port = 1;
  {
    sockaddr_storage ss{};
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(6002);
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &sin6.sin6_addr), 1);
    sin6.sin6_scope_id = 2;
    std::memcpy(&ss, &sin6, sizeof(sin6));
    EXPECT_EQ(qonet_sockaddr_ip_string(ss, &port), "fe80::1%2");
    EXPECT_EQ(port, 6002);
    // A zero scope id leaves out the % suffix.
    sin6.sin6_scope_id = 0;
    std::memcpy(&ss, &sin6, sizeof(sin6));
    EXPECT_EQ(qonet_sockaddr_ip_string(ss, &port), "fe80::1");
  }
  {
    sockaddr_storage ss{};
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(6003);
    ASSERT_EQ(inet_pton(AF_INET, "192.0.2.7", &sin.sin_addr), 1);
    std::memcpy(&ss, &sin, sizeof(sin));
    EXPECT_EQ(qonet_sockaddr_ip_string(ss, &port), "192.0.2.7");
    EXPECT_EQ(port, 6003);
  }
  {
    sockaddr_storage ss{};
    // A non-IP family yields an empty text and must leave port untouched, which the 4242 check
    // confirms.
    ss.ss_family = AF_UNIX;
    port = 4242;
    EXPECT_EQ(qonet_sockaddr_ip_string(ss, &port), "");
    EXPECT_EQ(port, 4242);
  }
}

TEST(NetEndpointClassify, Literals) {
  struct Case {
    std::string text;
    bool linklocal, normal_v4, v4, ula;
  };
  const Case cases[] = {
      {"fe80::1%2", true, false, false, false},
      {"febf::1", true, false, false, false},
      {"fec0::1", false, false, false, false},
      {"[fe80::1]", false, false, false, false},
      {"10.0.0.5", false, true, true, false},
      {"127.0.0.1", false, false, true, false},
      {"169.254.10.1", false, false, true, false},
      {"0.0.0.0", false, false, true, false},
      {" 10.0.0.5", false, false, false, false},
      {"10.0.0", false, false, false, false},
      {"fd12::1%3", false, false, false, true},
      {"[FC00::1]", false, false, false, true},
      {"Fd12::1", false, false, false, false},
      {"", false, false, false, false},
      {std::string("10.0.0.5\0x", 10), false, false, false, false},
      {std::string("fe80::1\0x", 9), false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(escape_for_trace(c.text));
    EXPECT_EQ(qozygtk_is_linklocal_ipv6_literal(c.text), c.linklocal);
    EXPECT_EQ(is_normal_ipv4(c.text), c.normal_v4);
    EXPECT_EQ(is_ipv4_literal(c.text), c.v4);
    EXPECT_EQ(is_ipv6_ula(c.text), c.ula);
  }
}

}  // namespace
}  // namespace qov
