/*
 * Tests the mDNS wire layer: query encoding, DNS name reading with compression pointers, folding
 * of response records into `MdnsBrowseState`, drop accounting for malformed packets, size bounds,
 * and service-type classification. Expected packets come from the `Pkt` builder and the `srv`,
 * `ptr`, `txt`, `a_rec` and `aaaa_rec` helpers. `parse` runs `parse_mdns_packet` on a fresh state.
 * Tests that inspect log text set `QOZYGTK_MDNS_TRACE` or `QOZYGTK_CONSOLE_LOG` first, then
 * capture stderr or stdout around the parse.
 */
#include "discovery/mdns_wire.hpp"

#include <gtest/gtest.h>

#include "core/env.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace qov {
namespace {

using Bytes = std::vector<uint8_t>;

// Hand-written packets: the bytes below are laid out from RFC 1035 4.1,
// not produced by the code under test.
struct Pkt {
  // Bytes accumulate in call order; every appender returns `*this` so a packet is written as one
  // chain.
  Bytes b;
  Pkt& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Big-endian, as on the wire: 0x8001 becomes 0x80, 0x01.
  Pkt& u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  // The high 16 bits go first, so 120 becomes 00 00 00 78.
  Pkt& u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
  Pkt& raw(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Writes each dot-separated piece as a length byte plus text, then a zero terminator. For
  // example, "a.bc" becomes 1 'a' 2 'b' 'c' 0, which is six bytes. A trailing dot adds nothing. No
  // 63-byte limit is applied here, so tests can build oversized names.
  Pkt& name(const std::string& dotted) {
    std::size_t pos = 0;
    while (pos < dotted.size()) {
      std::size_t dot = dotted.find('.', pos);
      if (dot == std::string::npos) dot = dotted.size();
      u8(static_cast<uint8_t>(dot - pos));
      raw(dotted.substr(pos, dot - pos));
      pos = dot + 1;
    }
    return u8(0);
  }
  // The six 16-bit header fields in wire order make the fixed 12-byte header; the id defaults to
  // zero.
  Pkt& header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0, uint16_t id = 0) {
    return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  // Owner name, type, class, a fixed TTL of 120 and the rdata length. The caller must append
  // exactly `rdlen` bytes after it.
  Pkt& rr_head(const std::string& owner, uint16_t type, uint16_t cls, uint16_t rdlen) {
    return name(owner).u16(type).u16(cls).u32(120).u16(rdlen);
  }
};

// Response flags: the QR and AA bits set, with opcode and rcode zero.
constexpr uint16_t kResp = 0x8400;

// The encoded length of a name, needed up front for rdlength fields.
std::size_t name_len(const std::string& dotted) { return Pkt().name(dotted).b.size(); }

// rdlength is 6 bytes of priority, weight and port plus the encoded target; priority and weight
// are zero. The class defaults to IN with the cache-flush bit.
Pkt& srv(Pkt& p, const std::string& owner, uint16_t port, const std::string& target, uint16_t cls = 0x8001) {
  p.rr_head(owner, 33, cls, static_cast<uint16_t>(6 + name_len(target))).u16(0).u16(0).u16(port).name(target);
  return p;
}

// PTR records use plain class IN without the cache-flush bit.
Pkt& ptr(Pkt& p, const std::string& owner, const std::string& target) {
  p.rr_head(owner, 12, 1, static_cast<uint16_t>(name_len(target))).name(target);
  return p;
}

// rdlength sums one length byte plus the text for each string. For example, {"a=1", "flag"} gives
// 4 + 5 = 9.
Pkt& txt(Pkt& p, const std::string& owner, const std::vector<std::string>& strings) {
  uint16_t len = 0;
  for (const auto& s : strings) len = static_cast<uint16_t>(len + 1 + s.size());
  p.rr_head(owner, 16, 0x8001, len);
  for (const auto& s : strings) p.u8(static_cast<uint8_t>(s.size())).raw(s);
  return p;
}

// rdlength is fixed at 4, so `addr` must hold exactly four bytes.
Pkt& a_rec(Pkt& p, const std::string& owner, std::initializer_list<uint8_t> addr, uint16_t cls = 0x8001) {
  p.rr_head(owner, 1, cls, 4);
  for (uint8_t x : addr) p.u8(x);
  return p;
}

Pkt& aaaa_rec(Pkt& p, const std::string& owner, const Bytes& addr16) {
  p.rr_head(owner, 28, 0x8001, 16);
  p.b.insert(p.b.end(), addr16.begin(), addr16.end());
  return p;
}

// Scope id and family are passed through unchanged; the defaults model a packet heard over IPv4.
MdnsBrowseState parse(const Bytes& b, uint32_t scope = 0, const std::string& family = "ipv4") {
  MdnsBrowseState st;
  parse_mdns_packet(b, scope, family, st);
  return st;
}

TEST(MdnsQuery, EncodesQuestionsInOnePacket) {
  const Bytes qu = build_mdns_query({{"_raop._tcp.local", 12}}, true);
  // The QU question's class is 0x8001, i.e. IN with the unicast-response bit.
  const Bytes expect = Pkt()
                           .header(0, 1, 0)
                           .u8(5).raw("_raop").u8(4).raw("_tcp").u8(5).raw("local").u8(0)
                           .u16(0x000C).u16(0x8001)
                           .b;
  EXPECT_EQ(qu, expect);
  // The QM form leaves that bit clear, so its class bytes are 00 01.
  const Bytes qm = build_mdns_query({{"_raop._tcp.local", 12}}, false);
  EXPECT_EQ(qm[qm.size() - 2], 0x00);
  EXPECT_EQ(qm[qm.size() - 1], 0x01);

  // Three one-letter names take 3 bytes each plus 4 for type and class, giving 12 + 21 = 33 bytes.
  // Byte 5 is the low byte of the question count.
  const Bytes three = build_mdns_query({{"a", 12}, {"b", 33}, {"c", 16}}, false);
  EXPECT_EQ(three[4], 0);
  EXPECT_EQ(three[5], 3);
  EXPECT_EQ(three.size(), 12u + 3 * (3 + 4));
}

TEST(MdnsQuery, LabelSplittingEdges) {
  struct Case {
    std::string name;
    Bytes encoded_name;
  };
  const std::string seventy(70, 'x');
  // A 70-character piece comes out as one 63-byte label; the remaining seven characters are
  // dropped.
  Bytes long_label{63};
  long_label.insert(long_label.end(), 63, 'x');
  long_label.push_back(0);
  // An empty name encodes as a bare terminator. "a..b" writes a zero byte for the empty piece
  // between the dots, and a trailing dot adds no label.
  const Case cases[] = {
      {"", {0}},
      {"a.", {1, 'a', 0}},
      {"a..b", {1, 'a', 0, 1, 'b', 0}},
      {seventy, long_label},
  };
  for (const Case& c : cases) {
    const Bytes q = build_mdns_query({{c.name, 1}}, false);
    // The encoded name lies between the 12-byte header and the final four bytes of type and class.
    const Bytes name(q.begin() + 12, q.end() - 4);
    EXPECT_EQ(name, c.encoded_name) << "name=" << c.name;
  }
}

// A packet whose name at offset 12 is a chain of `pointers` compression
// pointers ending in the label "end".
Bytes pointer_chain(int pointers) {
  // Pointer i sits at offset 12 + 2i and targets the next two bytes. For two pointers: 12 points
  // to 14, 14 points to 16, and "end" starts at 16.
  Pkt p;
  p.header(0, 0, 0);
  for (int i = 0; i < pointers; ++i) {
    const uint16_t next = static_cast<uint16_t>(12 + 2 * (i + 1));
    p.u16(static_cast<uint16_t>(0xC000 | next));
  }
  p.name("end");
  return p.b;
}

TEST(MdnsName, ReadsLabelsPointersAndRefusesMalformations) {
  struct Case {
    const char* what;
    Bytes packet;
    std::size_t start;
    bool ok;
    std::string name;
    std::size_t end;
  };
  const Bytes chain12 = pointer_chain(12);
  const Bytes chain13 = pointer_chain(13);
  // 0xC00C at offset 12 points to itself.
  Bytes self = Pkt().header(0, 0, 0).u16(0xC00C).b;
  // "local" fills offsets 12 to 18. A label "abc" at 19 is followed by a pointer back to 12, so
  // reading from 19 gives "abc.local" and ends at 25.
  Bytes joined = Pkt().header(0, 0, 0).name("local").u8(3).raw("abc").u16(0xC00C).b;
  // Four 63-byte labels: 255 bytes of text read; one more byte does not.
  const std::string l63(63, 'n');
  // 4 × 64 + 1 = 257 wire bytes hold 4 × 63 + 3 dots = 255 characters, which is accepted; adding
  // ".x" makes 257 characters, which is refused.
  const Bytes name255 = Pkt().header(0, 0, 0).name(l63 + "." + l63 + "." + l63 + "." + l63).b;
  const Bytes name257 = Pkt().header(0, 0, 0).name(l63 + "." + l63 + "." + l63 + "." + l63 + ".x").b;
  // 63 + '.' + 194 bytes behind the pointer.
  const Bytes long_via_pointer =
      Pkt().header(0, 0, 0).name(l63 + "." + l63 + "." + l63 + ".ab").u8(63).raw(l63).u16(0xC00C).b;
  // A name running into the end of the packet without a terminator is still accepted, as is an
  // empty read at the very end. Label types 0x40 and 0x80 are refused.
  const Case cases[] = {
      {"plain", Pkt().header(0, 0, 0).name("a.bc").b, 12, true, "a.bc", 18},
      {"12 pointers", chain12, 12, true, "end", 14},
      {"13 pointers", chain13, 12, false, "", 12},
      {"self pointer", self, 12, false, "", 12},
      {"label then pointer", joined, 19, true, "abc.local", 25},
      {"unterminated at end", Pkt().header(0, 0, 0).u8(2).raw("ab").b, 12, true, "ab", 15},
      {"label past end", Pkt().header(0, 0, 0).u8(5).raw("ab").b, 12, false, "", 12},
      {"0x40 label type", Pkt().header(0, 0, 0).u8(0x40).raw("ab").b, 12, false, "", 12},
      {"0x80 label type", Pkt().header(0, 0, 0).u8(0x80).raw("ab").b, 12, false, "", 12},
      {"pointer byte at end", Pkt().header(0, 0, 0).u8(0xC0).b, 12, false, "", 12},
      {"offset at end", Pkt().header(0, 0, 0).b, 12, true, "", 12},
      {"255 bytes of text", name255, 12, true, l63 + "." + l63 + "." + l63 + "." + l63, 12 + 4 * 64 + 1},
      {"257 bytes of text", name257, 12, false, "", 12},
      {"too long through a pointer", long_via_pointer, 12 + 3 * 64 + 4, false, "", 12 + 3 * 64 + 4},
  };
  for (const Case& c : cases) {
    std::size_t off = c.start;
    std::string name = "untouched";
    const bool ok = dns_read_name_at(c.packet, off, name, 0);
    EXPECT_EQ(ok, c.ok) << c.what;
    EXPECT_EQ(off, c.end) << c.what;
    // On failure, both the offset and the output string must be left exactly as they were.
    EXPECT_EQ(name, c.ok ? c.name : "untouched") << c.what;
  }
}

TEST(MdnsParse, FoldsRecordsIntoState) {
  Pkt p;
  p.header(kResp, 1, 6);
  // A question in a response is stepped over without creating an instance.
  p.name("_airplay._tcp.local").u16(12).u16(0x8001);  // a question, skipped
  ptr(p, "_airplay._tcp.local", "Living Room._airplay._tcp.local");
  srv(p, "Living Room._airplay._tcp.local", 7001, "living.local");
  // Repeated keys keep the last value, a string without '=' gives an empty value, "=x" gives an
  // empty key, and an empty string adds nothing.
  txt(p, "Living Room._airplay._tcp.local", {"a=1", "a=2", "flag", "=x", ""});
  a_rec(p, "living.local", {10, 0, 0, 5});
  // A repeated A record is kept twice in the host's address list, not deduplicated.
  a_rec(p, "living.local", {10, 0, 0, 5});
  Bytes ll(16, 0);
  ll[0] = 0xfe;
  ll[1] = 0x80;
  ll[15] = 1;
  aaaa_rec(p, "living.local", ll);

  // Heard over IPv6 with scope 3, the link-local AAAA is stored as "fe80::1%3".
  const MdnsBrowseState st = parse(p.b, 3, "ipv6");
  EXPECT_EQ(st.malformed_drops, 0u);
  ASSERT_EQ(st.instances.size(), 1u);
  const MdnsPartial& e = st.instances.at("Living Room._airplay._tcp.local");
  EXPECT_EQ(e.record.full_name, "Living Room._airplay._tcp.local");
  EXPECT_EQ(e.record.instance_name, "Living Room._airplay._tcp.local");
  EXPECT_EQ(e.record.service_type, "_airplay._tcp.local.");
  EXPECT_EQ(e.record.host, "living.local");
  EXPECT_EQ(e.srv_target, "living.local");
  EXPECT_EQ(e.record.port, 7001);
  // Addresses are filed under the SRV target in `host_addrs`, not on the instance record.
  EXPECT_TRUE(e.record.addrs.empty());
  const TxtMap expect_txt{{"a", "2"}, {"flag", ""}, {"", "x"}};
  EXPECT_EQ(e.record.txt, expect_txt);
  const std::vector<std::string> addrs{"10.0.0.5", "10.0.0.5", "fe80::1%3"};
  EXPECT_EQ(st.host_addrs.at("living.local"), addrs);
}

TEST(MdnsParse, PortsServiceTypesAndAddressFilters) {
  Pkt p;
  p.header(kResp, 0, 8);
  // An SRV port of zero leads to the record's port being 7000.
  srv(p, "Den._airplay._tcp.local", 0, "den.local");
  ptr(p, "_airplay._tcp.local", "Den._airplay._tcp.local");  // keeps the SRV port
  // A service type outside the known ones is kept without a trailing dot and still gets port 7000.
  ptr(p, "_weird._udp.local", "Odd._weird._udp.local");
  // The instance name drops everything up to and including the '@'.
  ptr(p, "_raop._tcp.local", "AABBCCDDEEFF@Kitchen._raop._tcp.local");
  a_rec(p, "den.local", {127, 0, 0, 1});
  a_rec(p, "den.local", {169, 254, 1, 2});
  Bytes loop6(16, 0);
  loop6[15] = 1;
  aaaa_rec(p, "den.local", loop6);
  Bytes ll(16, 0);
  ll[0] = 0xfe;
  ll[1] = 0x80;
  ll[15] = 1;
  aaaa_rec(p, "den.local", ll);

  const MdnsBrowseState st = parse(p.b);  // over IPv4: no scope suffix
  EXPECT_EQ(st.instances.at("Den._airplay._tcp.local").record.port, 7000);
  const MdnsPartial& odd = st.instances.at("Odd._weird._udp.local");
  EXPECT_EQ(odd.record.service_type, "_weird._udp.local");
  EXPECT_EQ(odd.record.port, 7000);
  EXPECT_EQ(st.instances.at("AABBCCDDEEFF@Kitchen._raop._tcp.local").record.instance_name,
            "Kitchen._raop._tcp.local");
  const std::vector<std::string> addrs{"::1", "fe80::1"};
  EXPECT_EQ(st.host_addrs.at("den.local"), addrs);

  Pkt q;
  q.header(kResp, 0, 2);
  srv(q, "Den._airplay._tcp.local", 7002, "den.local");
  ptr(q, "_airplay._tcp.local", "Den._airplay._tcp.local");
  // A nonzero SRV port is kept as sent.
  EXPECT_EQ(parse(q.b).instances.at("Den._airplay._tcp.local").record.port, 7002);
}

TEST(MdnsParse, DropsMalformedPacketsWithTheirReason) {
  struct Case {
    const char* what;
    Bytes packet;
    uint64_t drops;
    std::size_t instances;  // folded before (or despite) the drop
    std::string message;    // the trace line's text after "MDNS_DROP malformed="
  };
  // The record with class 3 is counted as a drop, yet the SRV that follows it is still folded into
  // an instance.
  Bytes one_good_then_bad_class = [] {
    Pkt p;
    p.header(kResp, 0, 3);
    a_rec(p, "x.local", {10, 0, 0, 1}, 3);  // class CH
    srv(p, "A._raop._tcp.local", 7000, "a.local");
    return p.b;
  }();
  // The second record's owner name is a pointer to its own offset. The SRV before it has already
  // produced an instance.
  Bytes srv_then_loop = [] {
    Pkt p;
    p.header(kResp, 0, 2);
    srv(p, "A._raop._tcp.local", 7000, "a.local");
    const uint16_t here = static_cast<uint16_t>(p.b.size());
    p.u16(static_cast<uint16_t>(0xC000 | here)).u16(1).u16(1).u32(0).u16(0);
    return p.b;
  }();
  // rdlength 6 covers "k=v" with its length byte, then a string claiming 9 bytes where only one
  // remains.
  Bytes txt_overrun = [] {
    Pkt p;
    p.header(kResp, 0, 1);
    p.rr_head("B._airplay._tcp.local", 16, 1, 6).u8(3).raw("k=v").u8(9).raw("z");
    return p.b;
  }();
  // Neither an own query nor an answer count above the records present counts as a drop or writes
  // a trace line.
  const Case cases[] = {
      {"short header", Bytes(11, 0), 1, 0, "short_header family=ipv4"},
      {"nonzero id", Pkt().header(kResp, 0, 0, 0, 0, 7).b, 1, 0, "nonzero_id id=7"},
      {"opcode", Pkt().header(0x8800, 0, 0).b, 1, 0, "bad_opcode opcode=1"},
      {"rcode", Pkt().header(0x8403, 0, 0).b, 1, 0, "nonzero_rcode rcode=3"},
      {"own query", Pkt().header(0, 1, 0).name("_raop._tcp.local").u16(12).u16(1).b, 0, 0, ""},
      {"query with answers", Pkt().header(0, 0, 1).b, 1, 0, "query_with_answers"},
      {"question loop", Pkt().header(kResp, 1, 0).u16(0xC00C).u16(12).u16(1).b, 1, 0, "bad_question_name_or_compression_loop"},
      {"truncated question", Pkt().header(kResp, 1, 0).name("a").u16(12).b, 1, 0, "truncated_question"},
      {"question class", Pkt().header(kResp, 1, 0).name("a").u16(12).u16(0x8003).b, 1, 0, "bad_question_class class=32771"},
      {"rr name loop", srv_then_loop, 1, 1, "bad_rr_name_or_compression_loop"},
      {"truncated rr header", Pkt().header(kResp, 0, 1).u8(1).raw("a").b, 1, 0, "truncated_rr_header"},
      {"rdlen overflow", Pkt().header(kResp, 0, 1).rr_head("a", 16, 1, 50).u8(1).b, 1, 0, "rdlen_overflow"},
      {"bad rr class then good", one_good_then_bad_class, 1, 1, "bad_rr_class type=1 class=3"},
      {"ptr rdata", Pkt().header(kResp, 0, 1).rr_head("_raop._tcp.local", 12, 1, 1).u8(0x40).b, 1, 0, "bad_ptr_rdata_name"},
      {"srv header", Pkt().header(kResp, 0, 1).rr_head("A._raop._tcp.local", 33, 1, 3).u16(0).u8(0).b, 1, 0, "bad_srv_rdata_header"},
      {"srv target", Pkt().header(kResp, 0, 1).rr_head("A._raop._tcp.local", 33, 1, 7).u32(0).u16(0).u8(0x80).b,
       1, 0, "bad_srv_target_name"},
      {"txt string length", txt_overrun, 1, 1, "bad_txt_string_len"},
      {"fewer records than announced", Pkt().header(kResp, 0, 5).b, 0, 0, ""},
  };
  std::string reason;
  // With tracing on, every drop writes exactly one line to stderr.
  ASSERT_TRUE(env_set("QOZYGTK_MDNS_TRACE", "1", reason)) << reason;
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const MdnsBrowseState st = parse(c.packet);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st.malformed_drops, c.drops) << c.what;
    EXPECT_EQ(st.instances.size(), c.instances) << c.what;
    const std::string expect_trace =
        c.message.empty() ? "" : "qoVASKgtk WIP00008L_MDNS_SCAN: MDNS_DROP malformed=" + c.message + "\n";
    EXPECT_EQ(trace, expect_trace) << c.what;
  }
  ASSERT_TRUE(env_unset("QOZYGTK_MDNS_TRACE", reason));
  // The TXT strings before the overrun stay.
  EXPECT_EQ(parse(txt_overrun).instances.at("B._airplay._tcp.local").record.txt.at("k"), "v");
}

// One crafted datagram can name hundreds of instances; the browse keeps at
// most 512 instances, 512 hosts, 32 addresses a host and 64 TXT keys an
// instance, tells it once on the log, and still updates what it holds.
TEST(MdnsParse, BrowseStateIsBounded) {
  // Names like "i007._raop._tcp.local".
  auto inst = [](int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "i%03d", i);
    return std::string(buf) + "._raop._tcp.local";
  };
  Pkt flood;
  flood.header(kResp, 0, 600);
  // 600 PTR records: the first 512 instances are kept and 88 are capped.
  for (int i = 0; i < 600; ++i) ptr(flood, "_raop._tcp.local", inst(i));

  Pkt hosts;
  hosts.header(kResp, 0, 600 + 40);
  for (int i = 0; i < 600; ++i) a_rec(hosts, "h" + std::to_string(i) + ".local", {10, 0, 1, 1});
  for (int i = 0; i < 40; ++i) a_rec(hosts, "h0.local", {10, 0, 2, static_cast<uint8_t>(i + 1)});

  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) keys.push_back("k" + std::to_string(i) + "=v");
  Pkt txts;
  txts.header(kResp, 0, 4);
  // 100 keys: k0 to k63 fit, and 36 are capped.
  txt(txts, inst(0), keys);
  // k0 is already present, so it updates; k99 would be a new key past the bound, which adds one
  // more to the capped count.
  txt(txts, inst(0), {"k0=changed", "k99=late"});
  srv(txts, inst(1), 7005, "one.local");
  // inst(599) was never kept, so its SRV is capped.
  srv(txts, inst(599), 7005, "late.local");

  std::string reason;
  ASSERT_TRUE(env_set("QOZYGTK_CONSOLE_LOG", "1", reason)) << reason;
  testing::internal::CaptureStdout();
  MdnsBrowseState st;
  parse_mdns_packet(flood.b, 0, "ipv4", st);
  parse_mdns_packet(hosts.b, 0, "ipv4", st);
  parse_mdns_packet(txts.b, 0, "ipv4", st);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(env_unset("QOZYGTK_CONSOLE_LOG", reason));

  EXPECT_EQ(st.malformed_drops, 0u);
  ASSERT_EQ(st.instances.size(), 512u);
  EXPECT_EQ(st.instances.count(inst(511)), 1u);
  EXPECT_EQ(st.instances.count(inst(512)), 0u);
  EXPECT_EQ(st.host_addrs.size(), 512u);
  EXPECT_EQ(st.host_addrs.at("h0.local").size(), 32u);
  EXPECT_EQ(st.host_addrs.at("h0.local").back(), "10.0.2.31");
  const MdnsPartial& first = st.instances.at(inst(0));
  EXPECT_EQ(first.record.txt.size(), 64u);
  EXPECT_EQ(first.record.txt.at("k0"), "changed");  // a known key still updates
  EXPECT_EQ(first.record.txt.count("k64"), 0u);
  EXPECT_EQ(first.record.txt.count("k99"), 0u);
  EXPECT_EQ(st.instances.at(inst(1)).record.port, 7005);  // a known instance still updates
  // 88 instances, 88 hosts, 9 addresses (h0.local had one already), 36 + 1 TXT keys and one SRV past the bounds.
  EXPECT_EQ(st.capped_records, 88u + 88u + 9u + 37u + 1u);

  // Counts every occurrence of the cap marker across all three packets; only the first bound
  // reached is logged.
  std::size_t lines = 0;
  for (std::size_t at = out.find("MDNS_BROWSE_CAP_REACHED"); at != std::string::npos;
       at = out.find("MDNS_BROWSE_CAP_REACHED", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << out;
  // The logged name is the first instance refused. hosts=0 shows the line was written during the
  // PTR packet, before any A record.
  EXPECT_NE(out.find("qoVASKgtk MDNS_BROWSE_CAP_REACHED: bound=instances instances=512 hosts=0 max_instances=512 "
                     "max_hosts=512 max_addrs_per_host=32 max_txt_keys=64 name=\"i512._raop._tcp.local\" "
                     "further_records=ignored"),
            std::string::npos)
      << out;
}

TEST(MdnsServiceType, ExactAndFoldedClassification) {
  struct Case {
    std::string name;
    std::string type;
    std::string cls;
  };
  // The service-type name matches exact lower-case text and adds a trailing dot. Classification
  // also accepts "_RAOP", and when both types appear, RAOP is chosen.
  const Case cases[] = {
      {"Living Room._airplay._tcp.local", "_airplay._tcp.local.", "airplay"},
      {"x._RAOP._tcp.local", "", "raop"},
      {"a@b._raop._tcp.local", "_raop._tcp.local.", "raop"},
      {"Phone._companion-link._tcp.local", "_companion-link._tcp.local.", "companion"},
      {"_raop._tcp and _airplay._tcp", "_raop._tcp.local.", "raop"},
      {"printer._ipp._tcp.local.", "", "other"},
      {"", "", "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service_type_from_dns_name(c.name), c.type) << c.name;
    EXPECT_EQ(classify_service_type(c.name), c.cls) << c.name;
  }
}

}  // namespace
}  // namespace qov
