#pragma once
// The packets of a receiver's control port: PT84 time sync (sent), PT85
// retransmit requests (received, and built for loopback stimulus) and PT86
// retransmit replies (sent).
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtp/packet.hpp"

namespace qov {

inline constexpr std::size_t kPt84PacketLen = 20;
inline constexpr std::size_t kPt85RequestLen = 12;
inline constexpr uint16_t kPt84FirstCounter = 1;
inline constexpr uint16_t kPt85FirstCounter = 0xB003;

// The PT84 packet with a given counter value.
std::array<uint8_t, kPt84PacketLen> build_pt84_sync_packet_with_counter(uint16_t counter, uint32_t rtp_ts,
                                                                       uint64_t ntp64);
// Takes the next value of the process-wide PT84 counter (first 1, wrapping at
// 65536); concurrent builders each get a distinct value.
std::array<uint8_t, kPt84PacketLen> build_pt84_sync_packet(uint32_t rtp_ts, uint64_t ntp64);

// A requested count of 0 is written as 1.
std::array<uint8_t, kPt85RequestLen> build_pt85_retransmit_request_with_counter(uint16_t counter, uint16_t first_seq,
                                                                               uint16_t count);
// Takes the next value of the process-wide PT85 counter (first 0xB003).
std::array<uint8_t, kPt85RequestLen> build_pt85_retransmit_request(uint16_t first_seq, uint16_t count);

// Recognises a PT85 request in a datagram from the network: the short form
// (8 to 11 bytes, first and count at bytes 4..7) and the full form (12 bytes
// or more, at bytes 8..11). A count of 0 comes back as 1. On false the
// out-parameters are left unchanged.
bool parse_pt85_request(const uint8_t* data, std::size_t len, uint16_t& first_seq, uint16_t& count);
bool parse_pt85_request(const std::vector<uint8_t>& datagram, uint16_t& first_seq, uint16_t& count);

// 80 D6, the sequence number, then the cached packet's bytes unchanged.
std::vector<uint8_t> build_pt86_retransmit_reply(uint16_t seq, const WirePacket& cached);

}  // namespace qov
