/*
 * Checks the TLV8 encoders and parsers against tables of exact wire bytes. The list encoder is
 * expected to split any value longer than 255 bytes into consecutive items of the same type, with
 * every item full except the last. Both parsers must return the same map keyed by type, joining
 * fragments and repeated types in wire order. Damaged bodies keep only the items before the first
 * one that cannot be read whole. The map encoder must write types in ascending order and produce
 * the same bytes as the list encoder given those items in that order.
 */
#include "control/tlv8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is seed + 7*i, truncated to 8 bits, so seed 3 gives 3, 10, 17, and the bytes are not all
// alike, which lets the byte comparisons catch a misplaced slice.
Bytes filled(std::size_t n, uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Does no bounds check, so the caller must keep from + n within b.size().
Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Items are listed in encoding order, while parsed is a map and so is compared by type regardless
// of where a type first appeared.
struct EncodeCase {
  std::string name;
  qov::Tlv8Items items;
  Bytes wire;              // exact expected bytes
  qov::Tlv8Map parsed;     // what the wire parses back to
};

// Lengths sit around the 255-byte item limit: 384 = 255 + 129 (0x81), 255 fits one item, 256 = 255
// + 1, and 510 is two full items.
const Bytes k384 = filled(384, 3);
const Bytes k255 = filled(255, 9);
const Bytes k256 = filled(256, 11);
const Bytes k510 = filled(510, 13);

std::vector<EncodeCase> encode_cases() {
  return {
      {"live_m1",
       {{0, {0x00}}, {6, {0x01}}, {19, {0x10, 0x00, 0x00, 0x00}}},
       {0x00, 0x01, 0x00, 0x06, 0x01, 0x01, 0x13, 0x04, 0x10, 0x00, 0x00, 0x00},
       {{0, {0x00}}, {6, {0x01}}, {19, {0x10, 0x00, 0x00, 0x00}}}},
      {"srp_public_key_384",
       {{3, k384}},
       cat({{0x03, 0xFF}, slice(k384, 0, 255), {0x03, 0x81}, slice(k384, 255, 129)}),
       {{3, k384}}},
      {"exactly_255_is_one_item", {{5, k255}}, cat({{0x05, 0xFF}, k255}), {{5, k255}}},
      {"256_is_255_plus_1",
       {{5, k256}},
       cat({{0x05, 0xFF}, slice(k256, 0, 255), {0x05, 0x01}, slice(k256, 255, 1)}),
       {{5, k256}}},
      {"510_is_two_full_items",
       {{1, k510}},
       cat({{0x01, 0xFF}, slice(k510, 0, 255), {0x01, 0xFF}, slice(k510, 255, 255)}),
       {{1, k510}}},
      {"empty_value", {{7, {}}}, {0x07, 0x00}, {{7, {}}}},
      {"repeated_type_joins",
       {{6, {0x04}}, {4, {0xAA, 0xBB}}, {6, {0x05}}},
       {0x06, 0x01, 0x04, 0x04, 0x02, 0xAA, 0xBB, 0x06, 0x01, 0x05},
       {{4, {0xAA, 0xBB}}, {6, {0x04, 0x05}}}},
      {"m3_shape",
       {{6, {0x03}}, {3, k384}, {4, filled(64, 1)}},
       cat({{0x06, 0x01, 0x03}, {0x03, 0xFF}, slice(k384, 0, 255), {0x03, 0x81}, slice(k384, 255, 129),
            {0x04, 0x40}, filled(64, 1)}),
       {{3, k384}, {4, filled(64, 1)}, {6, {0x03}}}},
  };
}

// Each case pins the exact list-encoder bytes and requires both parsers to agree on what those
// bytes mean.
TEST(Tlv8, EncodesAndParsesTable) {
  for (const auto& c : encode_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes wire = qov::tlv8_encode_kix(c.items);
    EXPECT_EQ(wire, c.wire);
    EXPECT_EQ(qov::parse_tlv8_kix(wire), c.parsed);
    EXPECT_EQ(qov::tlv8_parse(wire), c.parsed);
  }
  EXPECT_EQ(qov::tlv8_encode_kix({{3, k384}}).size(), 388u);  // 2 + 255 + 2 + 129
  // Adds the 3-byte type 6 item and a 2 + 64 item to the 388 above: 3 + 388 + 66 = 457.
  EXPECT_EQ(qov::tlv8_encode_kix({{6, {0x03}}, {3, k384}, {4, filled(64, 1)}}).size(), 457u);
}

struct ParseCase {
  std::string name;
  Bytes body;
  qov::Tlv8Map parsed;
};

// An item whose length runs past the end is dropped along with everything after it, and a lone
// trailing type byte is ignored. In truncated_fragment_keeps_first, the second fragment claims 129
// bytes but only 100 follow, so only the first 255 survive. A zero-length item followed by more of
// the same type leaves just the later bytes.
TEST(Tlv8, ParsesDamagedBodiesTable) {
  const std::vector<ParseCase> cases = {
      {"empty_body", {}, {}},
      {"one_byte_body", {0x06}, {}},
      {"truncated_second_item", {0x06, 0x01, 0x02, 0x03, 0x05, 0x10, 0x11}, {{6, {0x02}}}},
      {"trailing_single_byte", {0x06, 0x01, 0x02, 0x09}, {{6, {0x02}}}},
      {"interleaved_joins", {0x06, 0x01, 0x04, 0x04, 0x02, 0xAA, 0xBB, 0x06, 0x01, 0x05},
       {{4, {0xAA, 0xBB}}, {6, {0x04, 0x05}}}},
      {"truncated_fragment_keeps_first",
       cat({{0x03, 0xFF}, slice(k384, 0, 255), {0x03, 0x81}, slice(k384, 255, 100)}),
       {{3, slice(k384, 0, 255)}}},
      {"zero_length_then_value", {0x02, 0x00, 0x02, 0x01, 0x7F}, {{2, {0x7F}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qov::parse_tlv8_kix(c.body), c.parsed);
    EXPECT_EQ(qov::tlv8_parse(c.body), c.parsed);
  }
}

// Types are inserted as 19, 6, 0 but must come out as 0, 6, 19, which is the live_m1 wire.
TEST(Tlv8, MapEncoderWritesAscendingTypesAndMatchesListEncoder) {
  qov::Tlv8Map m;
  m[19] = {0x10, 0x00, 0x00, 0x00};
  m[6] = {0x01};
  m[0] = {0x00};
  EXPECT_EQ(qov::tlv8_encode(m),
            (Bytes{0x00, 0x01, 0x00, 0x06, 0x01, 0x01, 0x13, 0x04, 0x10, 0x00, 0x00, 0x00}));

  qov::Tlv8Map big;
  big[4] = k510;
  big[3] = k256;
  // An empty value is still written as a two-byte header, so the map and list encoders must agree
  // on it.
  big[1] = {};
  EXPECT_EQ(qov::tlv8_encode(big), qov::tlv8_encode_kix({{1, {}}, {3, k256}, {4, k510}}));
  EXPECT_EQ(qov::parse_tlv8_kix(qov::tlv8_encode(big)), big);
}

TEST(Tlv8, LongValuesSplitAndJoinAtEveryLength) {
  for (std::size_t n : {1u, 254u, 255u, 256u, 509u, 510u, 511u, 765u, 1000u, 4096u}) {
    SCOPED_TRACE(n);
    const Bytes value = filled(n, static_cast<uint8_t>(n));
    const Bytes wire = qov::tlv8_encode_kix({{9, value}});
    // Number of items is ceil(n / 255). For n = 511 that is 3 items of 255, 255 and 1, so 517 wire
    // bytes. For n = 765 it is exactly 3 full items.
    const std::size_t items = (n + 254) / 255;
    ASSERT_EQ(wire.size(), n + 2 * items);
    // Every fragment header carries the type and a length; all but the last are full.
    std::size_t p = 0;
    for (std::size_t i = 0; i < items; ++i) {
      ASSERT_EQ(wire[p], 9);
      const std::size_t len = wire[p + 1];
      // With 4096 bytes there are 17 items: 16 of 255 bytes, then 4096 - 4080 = 16.
      EXPECT_EQ(len, i + 1 < items ? 255u : n - 255 * (items - 1));
      p += 2 + len;
    }
    EXPECT_EQ(p, wire.size());
    const auto parsed = qov::parse_tlv8_kix(wire);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed.at(9), value);
  }
}

}  // namespace
