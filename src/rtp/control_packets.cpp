/*
 * Builds and parses the fixed-layout control datagrams, writing every multi-byte field big-endian
 * through the core helpers. Each of the PT84 and PT85 builders comes in two forms: one takes an
 * explicit counter, and one draws the next value from its own process-wide atomic counter. The
 * PT85 parser accepts both the 12-byte layout its builder writes and a shorter 8-byte layout. PT86
 * replies wrap a cached packet's bytes behind a 4-byte header.
 */
#include "rtp/control_packets.hpp"

#include <atomic>

#include "core/big_endian.hpp"

namespace qov {
namespace {

// A function-local static, so the counter is created on first use and shared by all threads;
// `fetch_add` returns the old value, so the first packet carries the initial value.
std::atomic<uint16_t>& pt84_counter() {
  static std::atomic<uint16_t> counter{kPt84FirstCounter};
  return counter;
}

std::atomic<uint16_t>& pt85_counter() {
  static std::atomic<uint16_t> counter{kPt85FirstCounter};
  return counter;
}

}  // namespace

std::array<uint8_t, kPt84PacketLen> build_pt84_sync_packet_with_counter(uint16_t counter, uint32_t rtp_ts,
                                                                       uint64_t ntp64) {
  // Value-initialised, so every byte the builder does not write stays zero.
  std::array<uint8_t, kPt84PacketLen> p{};
  // The first byte is 0x90 here but 0x80 in the PT85 and PT86 headers.
  p[0] = 0x90;
  p[1] = 0xD4;  // marker set, payload type 84
  put_be16(&p[2], counter);
  put_be32(&p[4], rtp_ts);
  put_be32(&p[8], static_cast<uint32_t>(ntp64 >> 32));
  put_be32(&p[12], static_cast<uint32_t>(ntp64));
  // Bytes 16..19 repeat the RTP timestamp from bytes 4..7.
  put_be32(&p[16], rtp_ts);
  return p;
}

std::array<uint8_t, kPt84PacketLen> build_pt84_sync_packet(uint32_t rtp_ts, uint64_t ntp64) {
  // Relaxed ordering is enough because only distinct values are needed; the uint16_t wraps from
  // 65535 to 0.
  const uint16_t counter = pt84_counter().fetch_add(1, std::memory_order_relaxed);
  return build_pt84_sync_packet_with_counter(counter, rtp_ts, ntp64);
}

std::array<uint8_t, kPt85RequestLen> build_pt85_retransmit_request_with_counter(uint16_t counter, uint16_t first_seq,
                                                                               uint16_t count) {
  std::array<uint8_t, kPt85RequestLen> p{};
  p[0] = 0x80;
  p[1] = 0xD5;  // marker set, payload type 85
  put_be16(&p[2], counter);
  put_be16(&p[8], first_seq);
  // Bytes 4..7 stay zero, and the fields sit at 8..11, the full form the parser reads.
  put_be16(&p[10], count == 0 ? 1 : count);
  return p;
}

std::array<uint8_t, kPt85RequestLen> build_pt85_retransmit_request(uint16_t first_seq, uint16_t count) {
  const uint16_t counter = pt85_counter().fetch_add(1, std::memory_order_relaxed);
  return build_pt85_retransmit_request_with_counter(counter, first_seq, count);
}

bool parse_pt85_request(const uint8_t* data, std::size_t len, uint16_t& first_seq, uint16_t& count) {
  if (data == nullptr || len < 2) return false;
  // No extension and no CSRC list, so the fixed offsets below hold; the
  // padding bit is not examined.
  if ((data[0] & 0x1F) != 0) return false;
  // The marker bit is masked off, the rest must be payload type 85, and the top two bits must be
  // version 2.
  if ((data[1] & 0x7F) != 0x55 || (data[0] & 0xC0) != 0x80) return false;
  uint16_t first = 0;
  uint16_t n = 0;
  if (len >= 12) {
    first = get_be16(&data[8]);
    n = get_be16(&data[10]);
  } else if (len >= 8) {
    first = get_be16(&data[4]);
    n = get_be16(&data[6]);
  } else {
    return false;
  }
  first_seq = first;
  count = n == 0 ? 1 : n;
  return true;
}

bool parse_pt85_request(const std::vector<uint8_t>& datagram, uint16_t& first_seq, uint16_t& count) {
  return parse_pt85_request(datagram.data(), datagram.size(), first_seq, count);
}

std::vector<uint8_t> build_pt86_retransmit_reply(uint16_t seq, const WirePacket& cached) {
  std::vector<uint8_t> out;
  // The reserve covers the 4 header bytes, so the inserts below do not reallocate.
  out.reserve(cached.wire_bytes.size() + 4);
  out.push_back(0x80);
  out.push_back(0xD6);  // marker set, payload type 86
  append_be16(out, seq);
  out.insert(out.end(), cached.wire_bytes.begin(), cached.wire_bytes.end());
  return out;
}

}  // namespace qov
