// The listener's rules without a socket: who may ask for a retransmission,
// how a PT85 request is read, how a PT86 reply is classified, and the reply
// budget over an injected clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "session/pt85_listener_rules.hpp"

namespace qov {
namespace {

sockaddr_storage v4(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  inet_pton(AF_INET, ip, &s.sin_addr);
  std::memcpy(&ss, &s, sizeof s);
  return ss;
}

sockaddr_storage v6(const char* ip, uint16_t port, uint32_t scope = 0) {
  sockaddr_storage ss{};
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  s.sin6_port = htons(port);
  s.sin6_scope_id = scope;
  inet_pton(AF_INET6, ip, &s.sin6_addr);
  std::memcpy(&ss, &s, sizeof s);
  return ss;
}

TEST(Pt85Peer, OnlyTheReceiverOrTheListenersOwnStimulusSocketIsHeard) {
  struct Case {
    const char* receiver;  // as the handshake wrote it
    sockaddr_storage from;
    uint16_t stimulus_port;
    bool accepted, receiver_packet, ip_match, port_match, loopback;
    const char* acceptance;
    std::vector<std::string> record = {};  // the receiver's discovered addresses
  };
  const Case cases[] = {
      {"192.168.1.20", v4("192.168.1.20", 6002), 0, true, true, true, true, false, "receiver_ip_match"},
      {"192.168.1.20", v4("192.168.1.20", 40000), 0, true, true, true, false, false, "receiver_ip_match"},
      // The same host as an IPv4-mapped IPv6 source.
      {"192.168.1.20", v6("::ffff:192.168.1.20", 6002), 0, true, true, true, true, false, "receiver_ip_match"},
      // Another host on the receiver's control port: refused (no port-only match).
      {"192.168.1.20", v4("192.168.1.21", 6002), 0, false, false, false, false, false, "rejected_unexpected_peer"},
      // Any local process but our own stimulus socket: refused.
      {"192.168.1.20", v4("127.0.0.1", 6002), 0, false, false, false, false, true, "rejected_unexpected_peer"},
      {"192.168.1.20", v4("127.0.0.1", 50000), 50001, false, false, false, false, true, "rejected_unexpected_peer"},
      {"192.168.1.20", v4("127.0.0.1", 50001), 50001, true, false, false, false, true, "local_stimulus"},
      {"192.168.1.20", v6("::ffff:127.0.0.1", 50001), 50001, true, false, false, false, true, "local_stimulus"},
      // A scoped link-local receiver: same address on its own interface only.
      {"fe80::1%4", v6("fe80::1", 6002, 4), 0, true, true, true, true, false, "receiver_ip_match"},
      {"fe80::1%4", v6("fe80::1", 6002, 5), 0, false, false, false, false, false, "rejected_unexpected_peer"},
      {"::1", v6("::1", 6002), 0, true, true, true, true, true, "receiver_ip_match"},
      {"::1", v6("::2", 6002), 0, false, false, false, false, false, "rejected_unexpected_peer"},
      // Another address of the receiver's record is the receiver, on any port,
      // but no ip match: that is the address the session connected to.
      {"192.168.1.20", v4("192.168.1.21", 40000), 0, true, true, false, false, false, "receiver_record_address_match",
       {"192.168.1.20", "192.168.1.21"}},
      {"2001:db8::10", v6("2001:db8::11", 6002), 0, true, true, false, true, false, "receiver_record_address_match",
       {"2001:db8::10", "2001:db8::11"}},
      {"192.168.1.20", v4("192.168.1.20", 40000), 0, true, true, true, false, false, "receiver_ip_match",
       {"192.168.1.20", "192.168.1.21"}},
      // Hosts the record does not list stay refused.
      {"192.168.1.20", v4("192.168.1.22", 6002), 0, false, false, false, false, false, "rejected_unexpected_peer",
       {"192.168.1.20", "192.168.1.21"}},
      // A record naming loopback does not let local processes in, nor does an
      // unscoped link-local entry let in that address on every link.
      {"192.168.1.20", v4("127.0.0.1", 50000), 0, false, false, false, false, true, "rejected_unexpected_peer",
       {"192.168.1.20", "127.0.0.1"}},
      {"fe80::1%4", v6("fe80::2", 6002, 4), 0, false, false, false, false, false, "rejected_unexpected_peer",
       {"fe80::2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receiver);
    SCOPED_TRACE(c.acceptance);
    const auto filter = ReceiverAddressFilter::for_receiver(c.receiver, c.record);
    ASSERT_TRUE(filter);
    const Pt85PeerVerdict v = judge_pt85_peer(&*filter, c.from, 6002, c.stimulus_port);
    EXPECT_EQ(v.accepted, c.accepted);
    EXPECT_EQ(v.receiver_packet, c.receiver_packet);
    EXPECT_EQ(v.ip_match, c.ip_match);
    EXPECT_EQ(v.port_match, c.port_match);
    EXPECT_EQ(v.loopback, c.loopback);
    EXPECT_STREQ(v.acceptance, c.acceptance);
  }
  // No parsable receiver: only the stimulus socket.
  EXPECT_FALSE(judge_pt85_peer(nullptr, v4("192.168.1.20", 6002), 6002, 0).accepted);
  EXPECT_TRUE(judge_pt85_peer(nullptr, v4("127.0.0.1", 7), 6002, 7).accepted);
}

std::vector<uint8_t> request(std::size_t len, uint8_t b0, uint8_t b1, uint16_t first, uint16_t count) {
  std::vector<uint8_t> d(len, 0);
  if (len > 0) d[0] = b0;
  if (len > 1) d[1] = b1;
  const std::size_t at = len >= 12 ? 8 : 4;
  const uint8_t f[4] = {static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first), static_cast<uint8_t>(count >> 8),
                        static_cast<uint8_t>(count)};
  for (std::size_t i = 0; i < 4 && at + i < len; ++i) d[at + i] = f[i];
  return d;
}

TEST(Pt85Request, ShapesCountsAndRefusals) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool receiver;
    bool ok;
    uint16_t first;
    uint32_t count, capped;
    const char* shape;
    bool canonical;
    const char* label;
  };
  const Case cases[] = {
      {request(8, 0x80, 0xD5, 100, 3), true, true, 100, 3, 3, "homepod_receiver_8byte_offsets_4_6_marker", true,
       "brenk_a19_or_compact_pt85_request"},
      {request(8, 0x80, 0x55, 100, 3), true, true, 100, 3, 3, "homepod_receiver_8byte_offsets_4_6_markerless_tolerated",
       true, "brenk_a19_or_compact_pt85_request"},
      {request(9, 0x80, 0xD5, 7, 1), true, true, 7, 1, 1, "compat_receiver_offsets_4_6_visible_variant", true,
       "brenk_a19_or_compact_pt85_request"},
      {request(11, 0x80, 0xD5, 7, 1), true, true, 7, 1, 1, "compat_receiver_offsets_4_6_visible_variant", true,
       "brenk_a19_or_compact_pt85_request"},
      {request(10, 0x80, 0xD5, 7, 1), false, true, 7, 1, 1, "compat_lab_offsets_4_6", false, "local_lab_pt85_stimulus"},
      {request(12, 0x80, 0xD5, 65535, 3), true, true, 65535, 3, 3, "receiver_12byte_offsets_8_10_visible_variant_marker",
       false, "visible_receiver_pt85_variant"},
      {request(12, 0x80, 0xD5, 9, 1), false, true, 9, 1, 1, "local_stimulus_12byte_offsets_8_10_marker", true,
       "brenk_a19_or_compact_pt85_request"},
      {request(20, 0x80, 0x55, 9, 2), false, true, 9, 2, 2, "local_stimulus_12byte_offsets_8_10_markerless_tolerated",
       true, "brenk_a19_or_compact_pt85_request"},
      // Count 0 reads as 1; more than 512 is cut to 512.
      {request(8, 0x80, 0xD5, 5, 0), true, true, 5, 1, 1, "homepod_receiver_8byte_offsets_4_6_marker", true,
       "brenk_a19_or_compact_pt85_request"},
      {request(8, 0x80, 0xD5, 5, 600), true, true, 5, 600, 512, "homepod_receiver_8byte_offsets_4_6_marker", true,
       "brenk_a19_or_compact_pt85_request"},
      // Refused: too short, not version 2, extension, CSRC count, other types.
      {request(7, 0x80, 0xD5, 5, 1), true, false, 0, 0, 0, "", false, ""},
      {request(1, 0x80, 0xD5, 5, 1), true, false, 0, 0, 0, "", false, ""},
      {request(8, 0x40, 0xD5, 5, 1), true, false, 0, 0, 0, "", false, ""},
      {request(8, 0x90, 0xD5, 5, 1), true, false, 0, 0, 0, "", false, ""},
      {request(8, 0x81, 0xD5, 5, 1), true, false, 0, 0, 0, "", false, ""},
      {request(8, 0x80, 0xD4, 5, 1), true, false, 0, 0, 0, "", false, ""},
      {request(8, 0x80, 0xD6, 5, 1), true, false, 0, 0, 0, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "len=" << c.bytes.size() << " b0=" << int(c.bytes.empty() ? 0 : c.bytes[0])
                                    << " shape=" << c.shape);
    Pt85Request r;
    ASSERT_EQ(read_pt85_request(c.bytes.data(), c.bytes.size(), c.receiver, r), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.first_seq, c.first);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.capped, c.capped);
    EXPECT_EQ(r.shape, c.shape);
    EXPECT_EQ(r.canonical_offsets, c.canonical);
    EXPECT_EQ(r.label, c.label);
  }
}

TEST(Pt86Reply, ClassifiedAgainstTheCachedPacket) {
  // A cached packet: RTP v2, seq 0x1234, ts 0x01020304, SSRC 0x0A0B0C0D, 8 payload bytes.
  std::vector<uint8_t> c = {0x80, 0x60, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D};
  for (int i = 0; i < 8; ++i) c.push_back(static_cast<uint8_t>(0xE0 + i));
  auto with = [&](std::vector<uint8_t> head) {
    head.insert(head.end(), c.begin(), c.end());
    return head;
  };
  struct Case {
    std::vector<uint8_t> reply;
    const char* shape;
    const char* source;
    std::size_t offset;
    bool exact_full, exact_at, exact8, shim;
  };
  std::vector<uint8_t> flipped = with({0x80, 0xD6, 0x12, 0x34});
  flipped.back() ^= 1;
  const Case cases[] = {
      {with({0x80, 0xD6, 0x12, 0x34}), "brenk_reference_4byte_pt86_wrapper_plus_exact_cached_full_audio_rtp",
       "original_audio_rtp_seq", 4, true, true, false, false},
      {with({0x80, 0xD6, 0x00, 0x07}), "brenk_reference_4byte_pt86_wrapper_plus_exact_cached_full_audio_rtp",
       "mismatch_not_original_audio_rtp_seq", 4, false, true, false, false},
      {flipped, "brenk_reference_4byte_pt86_wrapper_plus_exact_cached_full_audio_rtp", "original_audio_rtp_seq", 4,
       false, false, false, false},
      {with({0x80, 0xD6, 0x00, 0x01, 0, 0, 0, 0}),
       "legacy_8byte_pt86_header_plus_exact_cached_full_audio_rtp_not_brenk_reference",
       "local_rtx_reply_seq_or_legacy_reply_seq", 8, false, true, true, false},
      {with({0x80, 0xD6, 0x00, 0x01, 0, 0, 0, 0, 0x12, 0x34}),
       "suspect_kickstart_8byte_control_header_plus_extra_original_seq_shim_plus_cached_full_audio_rtp",
       "local_rtx_reply_seq_plus_extra_pt85_original_seq_shim", 10, false, true, false, true},
      {with({0x80, 0xD5, 0x12, 0x34}), "unknown_pt86_reply_shape", "unknown", 0, false, false, false, false},
      {{0x80, 0xD6}, "unknown_pt86_reply_shape", "unknown", 0, false, false, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.shape);
    const Pt86ReplyShape s = classify_pt86_reply(k.reply, c);
    EXPECT_EQ(s.shape, k.shape);
    EXPECT_EQ(s.header_seq_source, k.source);
    EXPECT_EQ(s.offset, k.offset);
    EXPECT_EQ(s.exact_full, k.exact_full);
    EXPECT_EQ(s.exact_at_offset, k.exact_at);
    EXPECT_EQ(s.exact_8byte, k.exact8);
    EXPECT_EQ(s.seq_shim, k.shim);
    EXPECT_EQ(s.cached_seq, 0x1234);
    EXPECT_EQ(s.cached_ts, 0x01020304u);
    EXPECT_EQ(s.cached_ssrc, 0x0A0B0C0Du);
  }
  // A cached packet too short for its fields reads them as 0.
  const Pt86ReplyShape tiny = classify_pt86_reply({0x80, 0xD6, 0, 1, 0x80}, {0x80});
  EXPECT_EQ(tiny.cached_seq, 0);
  EXPECT_EQ(tiny.shape, "unknown_pt86_reply_shape");
}

TEST(Pt86Budget, BurstThenSteadyRateOnTheInjectedClock) {
  constexpr uint64_t s = 1000000000ULL;
  Pt86ReplyBudget b(512, 1024);
  const uint64_t t0 = 5 * s;
  uint32_t taken = 0;
  while (b.take(t0)) ++taken;
  EXPECT_EQ(taken, 1024u);  // the full burst at once
  EXPECT_FALSE(b.take(t0));
  EXPECT_EQ(b.available(t0 + s / 4), 128u);  // 512 per second
  taken = 0;
  while (b.take(t0 + s / 4)) ++taken;
  EXPECT_EQ(taken, 128u);
  EXPECT_FALSE(b.take(t0 + s / 4 + s / 1024));  // half a reply's worth is not a reply
  EXPECT_TRUE(b.take(t0 + s / 4 + s / 512));
  // Time going backwards adds nothing; a long pause refills to the burst only.
  EXPECT_EQ(b.available(t0), 0u);
  EXPECT_EQ(b.available(t0 + 3600 * s), 1024u);
}

}  // namespace
}  // namespace qov
