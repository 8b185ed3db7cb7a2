/*
 * Implements the listener rules declared alongside: a token bucket kept in reply-nanoseconds, a
 * peer judgment that tries the receiver's record before the loopback stimulus port, a PT85 reader
 * that picks shape and label texts from datagram length and origin, and a PT86 audit classifier
 * that looks for the cached packet at offset 4, 8 or 10 of the reply. Every function works only on
 * values passed in; only the budget keeps state between calls, and its clock is the caller's.
 */
#include "session/pt85_listener_rules.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "core/big_endian.hpp"
#include "netendpoint/net_endpoint.hpp"
#include "rtp/control_packets.hpp"

namespace qov {
namespace {

// One whole reply equals this many units of level_ and capacity_, so refills at per_second_ units
// per nanosecond add one reply per 1/per_second_ seconds.
constexpr uint64_t kNsPerSecond = 1000000000ULL;

bool is_ipv4_loopback_one(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET) {
    sockaddr_in s{};
    std::memcpy(&s, &from, sizeof s);
    return ntohl(s.sin_addr.s_addr) == 0x7F000001u;
  }
  if (from.ss_family == AF_INET6) {
    sockaddr_in6 s{};
    std::memcpy(&s, &from, sizeof s);
    static const uint8_t kMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    return std::memcmp(s.sin6_addr.s6_addr, kMapped, 16) == 0;
  }
  return false;
}

}  // namespace

// The bucket starts full: level_ begins at capacity_, for example burst 1024 gives 1.024e12 units,
// so 1024 replies can go at once.
Pt86ReplyBudget::Pt86ReplyBudget(uint32_t per_second, uint32_t burst)
    : per_second_(per_second), capacity_(static_cast<uint64_t>(burst) * kNsPerSecond), level_(capacity_) {}

void Pt86ReplyBudget::refill(uint64_t now_ns) {
  // The first call only records the clock, so nothing is added for time before the budget was
  // first used.
  if (!started_) {
    started_ = true;
    last_ns_ = now_ns;
    return;
  }
  // A clock that stands still or steps back adds nothing and keeps the older last_ns_; per_second_
  // 0 never refills, which also keeps the division below from being by zero.
  if (now_ns <= last_ns_ || per_second_ == 0) return;
  uint64_t elapsed = now_ns - last_ns_;
  last_ns_ = now_ns;
  // Beyond this the bucket is full anyway; the cap keeps the product small.
  const uint64_t full_after = capacity_ / per_second_ + 1;
  if (elapsed > full_after) elapsed = full_after;
  level_ = std::min(capacity_, level_ + elapsed * per_second_);
}

bool Pt86ReplyBudget::take(uint64_t now_ns) {
  refill(now_ns);
  // A whole reply-unit must be left; a partial level is kept for later refills.
  if (level_ < kNsPerSecond) return false;
  level_ -= kNsPerSecond;
  return true;
}

uint32_t Pt86ReplyBudget::available(uint64_t now_ns) {
  refill(now_ns);
  // Rounds down: a level of 1.5e9 reports one reply.
  return static_cast<uint32_t>(level_ / kNsPerSecond);
}

Pt85PeerVerdict judge_pt85_peer(const ReceiverAddressFilter* receiver, const sockaddr_storage& from,
                                uint16_t receiver_control_port, uint16_t stimulus_port) {
  Pt85PeerVerdict v;
  uint16_t port = 0;
  const std::string ip = qonet_sockaddr_ip_string(from, &port);
  // Reported only; acceptance below never reads it, and an address written in another text form is
  // not counted.
  v.loopback = ip == "127.0.0.1" || ip == "::1" || ip == "::ffff:127.0.0.1";
  // The receiver is heard from every address of its record, but only the
  // address the session connected to is an ip match.
  if (receiver != nullptr && receiver->matches(from)) {
    v.accepted = true;
    v.receiver_packet = true;
    v.ip_match = receiver->matches_connection(from);
    // Reported only: a receiver address is accepted from any source port.
    v.port_match = port == receiver_control_port;
    v.acceptance = v.ip_match ? "receiver_ip_match" : "receiver_record_address_match";
    return v;
  }
  // Only the listener's own socket may stand in for the receiver: any other
  // local process could otherwise make the sender blast replies at a port of
  // its choosing.
  if (stimulus_port != 0 && port == stimulus_port && is_ipv4_loopback_one(from)) {
    v.accepted = true;
    v.acceptance = "local_stimulus";
    return v;
  }
  // Any other sender keeps the defaults: not accepted, acceptance "rejected_unexpected_peer".
  return v;
}

bool read_pt85_request(const uint8_t* data, std::size_t len, bool receiver_packet, Pt85Request& out) {
  uint16_t first = 0;
  uint16_t count = 0;
  if (!parse_pt85_request(data, len, first, count)) return false;
  Pt85Request r;
  r.first_seq = first;
  r.count = count;
  // A request for 600 numbers serves 512; the rest is the truncated part.
  r.capped = std::min<uint32_t>(count, kPt85MaxServedPerRequest);
  // Reading data[1] relies on parse_pt85_request having accepted the datagram, which refuses ones
  // shorter than 8 bytes.
  r.marker = (data[1] & 0x80) != 0;
  const char* suffix = r.marker ? "_marker" : "_markerless_tolerated";
  // Shape depends on length first, then origin: 12 bytes or more splits by receiver or stimulus;
  // shorter stimulus packets are the lab form; shorter receiver packets split on exactly 8 bytes.
  // Only some branches add the marker suffix.
  if (len >= 12) {
    if (receiver_packet) {
      r.shape = std::string("receiver_12byte_offsets_8_10_visible_variant") + suffix;
      r.canonical_offsets = false;
      r.label = "visible_receiver_pt85_variant";
    } else {
      r.shape = std::string("local_stimulus_12byte_offsets_8_10") + suffix;
      r.canonical_offsets = true;
      r.label = "brenk_a19_or_compact_pt85_request";
    }
  } else if (!receiver_packet) {
    r.shape = "compat_lab_offsets_4_6";
    r.canonical_offsets = false;
    r.label = "local_lab_pt85_stimulus";
  } else if (len == 8) {
    r.shape = std::string("homepod_receiver_8byte_offsets_4_6") + suffix;
    r.canonical_offsets = true;
    r.label = "brenk_a19_or_compact_pt85_request";
  } else {
    r.shape = "compat_receiver_offsets_4_6_visible_variant";
    r.canonical_offsets = true;
    r.label = "brenk_a19_or_compact_pt85_request";
  }
  out = std::move(r);
  return true;
}

// Seq, timestamp and SSRC are read only as far as each buffer's length allows; the shape stays
// unknown unless the reply starts 0x80 with payload type 86 and the cached packet has at least two
// bytes.
Pt86ReplyShape classify_pt86_reply(const std::vector<uint8_t>& r, const std::vector<uint8_t>& c) {
  Pt86ReplyShape s;
  if (c.size() >= 4) s.cached_seq = get_be16(&c[2]);
  if (c.size() >= 8) s.cached_ts = get_be32(&c[4]);
  if (c.size() >= 12) s.cached_ssrc = get_be32(&c[8]);
  if (r.size() >= 4) s.reply_header_seq = get_be16(&r[2]);
  const bool pt86 = r.size() >= 2 && r[0] == 0x80 && (r[1] & 0x7F) == 86;
  if (!pt86 || c.size() < 2) return s;
  // Whether the reply's own header carries the cached packet's sequence number; needs four bytes
  // of both.
  const bool header_is_original = r.size() >= 4 && c.size() >= 4 && s.reply_header_seq == s.cached_seq;
  auto exact_from = [&](std::size_t off) {
    return r.size() == c.size() + off && std::equal(c.begin(), c.end(), r.begin() + static_cast<std::ptrdiff_t>(off));
  };
  // A layout needs the reply exactly off bytes longer than the cache, longer than off + 11 (so the
  // cache is at least 12 bytes), and the cache's first two bytes at off; a 100-byte cache with a
  // 104-byte reply can match only offset 4.
  auto layout = [&](std::size_t off, std::size_t more_than) {
    return r.size() == c.size() + off && r.size() > more_than && r[off] == c[0] && r[off + 1] == c[1];
  };
  // Each offset needs a different reply length, so at most one branch can match for a given pair.
  if (layout(4, 15)) {
    s.shape = "brenk_reference_4byte_pt86_wrapper_plus_exact_cached_full_audio_rtp";
    s.header_seq_source = header_is_original ? "original_audio_rtp_seq" : "mismatch_not_original_audio_rtp_seq";
    s.offset = 4;
    s.exact_at_offset = exact_from(4);
    // Only the 4-byte layout can be exact_full, and only with the original sequence number in its
    // header.
    s.exact_full = header_is_original && s.exact_at_offset;
  } else if (layout(8, 19)) {
    s.shape = "legacy_8byte_pt86_header_plus_exact_cached_full_audio_rtp_not_brenk_reference";
    s.header_seq_source = header_is_original ? "original_audio_rtp_seq" : "local_rtx_reply_seq_or_legacy_reply_seq";
    s.offset = 8;
    s.exact_at_offset = exact_from(8);
    s.exact_8byte = s.exact_at_offset;
  } else if (layout(10, 21)) {
    s.shape = "suspect_kickstart_8byte_control_header_plus_extra_original_seq_shim_plus_cached_full_audio_rtp";
    s.header_seq_source = "local_rtx_reply_seq_plus_extra_pt85_original_seq_shim";
    s.offset = 10;
    s.exact_at_offset = exact_from(10);
    s.seq_shim = true;
  }
  return s;
}

}  // namespace qov
