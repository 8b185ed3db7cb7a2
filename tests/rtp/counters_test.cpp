// The process-wide PT84 and PT85 counters. This program builds no other
// control packets, so the first values seen are the process's first.
#include <gtest/gtest.h>

#include "rtp/control_packets.hpp"

namespace qov {
namespace {

uint16_t counter_of(const std::array<uint8_t, kPt84PacketLen>& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }
uint16_t counter_of(const std::array<uint8_t, kPt85RequestLen>& p) {
  return static_cast<uint16_t>(p[2] << 8 | p[3]);
}

TEST(ControlPacketCounters, Pt84StartsAtOneAndWraps) {
  EXPECT_EQ(counter_of(build_pt84_sync_packet(1, 2)), 1);
  EXPECT_EQ(counter_of(build_pt84_sync_packet(1, 2)), 2);
  uint16_t last = 2;
  for (int i = 0; i < 65533; ++i) last = counter_of(build_pt84_sync_packet(1, 2));
  EXPECT_EQ(last, 65535);
  EXPECT_EQ(counter_of(build_pt84_sync_packet(1, 2)), 0);
  EXPECT_EQ(counter_of(build_pt84_sync_packet(1, 2)), 1);
}

TEST(ControlPacketCounters, Pt85StartsAtB003) {
  const auto first = build_pt85_retransmit_request(100, 0);
  EXPECT_EQ(counter_of(first), 0xB003);
  EXPECT_EQ(first[10], 0x00);
  EXPECT_EQ(first[11], 0x01);
  EXPECT_EQ(counter_of(build_pt85_retransmit_request(100, 5)), 0xB004);
}

}  // namespace
}  // namespace qov
