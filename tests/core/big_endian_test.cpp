/*
 * Checks the big-endian helpers, which put, read and append integers with the most significant
 * byte first. get_be_n reads any count from 0 to 8 bytes, and zero bytes yield 0. append_be_n
 * keeps only the low bytes it is asked for.
 */
#include "core/big_endian.hpp"

#include <gtest/gtest.h>

namespace qov {
namespace {

TEST(BigEndian, FieldsInNetworkOrder) {
  uint8_t b[4] = {};
  put_be16(b, 0x1234);
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(b[1], 0x34);
  put_be32(b, 0xA1B2C3D4u);
  EXPECT_EQ(b[0], 0xA1);
  EXPECT_EQ(b[3], 0xD4);

  const uint8_t wire[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  EXPECT_EQ(get_be16(wire), 0xFEDCu);
  EXPECT_EQ(get_be32(wire), 0xFEDCBA98u);
  EXPECT_EQ(get_be_n(wire, 8), 0xFEDCBA9876543210ull);
  // Reads the last three bytes only, starting at offset 5.
  EXPECT_EQ(get_be_n(wire + 5, 3), 0x543210u);
  EXPECT_EQ(get_be_n(wire, 0), 0u);

  std::vector<uint8_t> out = {0xAA};
  append_be16(out, 0x0102);
  append_be_n(out, 0x0A0B0C0D0E0F1011ull, 8);
  // A one-byte append keeps just the low byte 0x03, and the higher 0xFFFF bytes are dropped.
  append_be_n(out, 0xFFFF03, 1);
  EXPECT_EQ(out, (std::vector<uint8_t>{0xAA, 0x01, 0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x03}));
}

}  // namespace
}  // namespace qov
