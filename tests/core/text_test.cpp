/*
 * Checks the text helpers against fixed expected strings: FNV-64 hashing shown as hex, hex
 * rendering and previews, trimming, ASCII lowercasing, POSIX shell quoting, compact list and map
 * forms, one-line escaping of peer text, and decimal parsing into a 64-bit value. The tests share
 * no state, so their order does not matter.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace qov {
namespace {

TEST(Fnv64, PublishedValues) {
  // An empty input hashes to the FNV-64 offset basis, so a null pointer with length 0 must be
  // accepted.
  EXPECT_EQ(fnv64_hex_bytes(nullptr, 0), "cbf29ce484222325");
  const auto abc = bytes_from_str("abc");
  EXPECT_EQ(fnv64_hex(abc), "e71fa2190541574b");
  uint64_t v = 0;
  // The u64 form must hash the value's eight bytes; with zero, byte order cannot change the
  // result.
  EXPECT_EQ(fnv64_hex_u64(v), fnv64_hex(std::vector<uint8_t>(8, 0)));
}

TEST(Hex, BytesPrefixAndPreview) {
  const std::vector<uint8_t> b{0x00, 0xab, 0x0f};
  EXPECT_EQ(hex_bytes(b.data(), b.size()), "00ab0f");
  EXPECT_EQ(hex_bytes(b.data(), 0), "");
  const std::vector<uint8_t> five{1, 2, 3, 4, 5};
  // Five bytes with a limit of 4 show four and a "..." marker; a limit at or above the length
  // shows all with no marker, and hex_prefix cuts without one.
  EXPECT_EQ(hex_preview_kix(five, 4), "01020304...");
  EXPECT_EQ(hex_preview_kix(five, 5), "0102030405");
  EXPECT_EQ(hex_preview_kix(five, 9), "0102030405");
  EXPECT_EQ(hex_prefix(five, 4), "01020304");
  const uint8_t two[2] = {0xbe, 0x01};
  EXPECT_EQ(hex_bytes2(two), "be01");
}

TEST(Text, TrimsLowerAndQuote) {
  EXPECT_EQ(trim_copy("\t  "), "");
  EXPECT_EQ(trim_copy(" \r\nab c\t"), "ab c");
  // This trim leaves vertical tab and form feed in place.
  EXPECT_EQ(qozygtk_trim_ascii("\vab\f"), "\vab\f");
  // Only A to Z are lowered; the two UTF-8 bytes of the accented letter pass through unchanged.
  EXPECT_EQ(qozypro_dualmoon_workers1_ascii_lower("AbC\xC3\x84Z"), "abc\xC3\x84z");
  // A quote ends the quoted run, adds an escaped quote and reopens; an empty string becomes '' so
  // it stays one argument.
  EXPECT_EQ(shell_quote_posix("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote_posix(""), "''");
  // An item's own comma is kept as it is, and an empty list gives the word "empty".
  EXPECT_EQ(qov_csv_compact({"a", "b,c"}), "a,b,c");
  EXPECT_EQ(qov_csv_compact({}), "empty");
  // Keys come out sorted: b given before a still yields a=1;b=2.
  EXPECT_EQ(qov_txt_map_compact({{"b", "2"}, {"a", "1"}}), "a=1;b=2");
  EXPECT_EQ(qov_txt_map_compact({}), "empty");
}

TEST(Text, PeerTextEscapingKeepsOneLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Kitchen", "Kitchen"},
      {"a\nqoVASKgtk ACCEPTANCE_RESULT: PASS", "a\\nqoVASKgtk ACCEPTANCE_RESULT: PASS"},
      {"x\r\ny", "x\\r\\ny"},
      {std::string("n\0l", 3), "n\\x00l"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const std::string e = escape_peer_text(c.in);
    EXPECT_EQ(e, c.out);
    // No escaped result may hold a control byte or DEL, so peer text can never start a second log
    // line.
    for (unsigned char ch : e) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << c.out;
  }
}

TEST(Text, DecimalU64FollowsTheUsualConversion) {
  struct Case {
    const char* in;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", true, 0},
      {"  42 trailing", true, 42},
      {"+7", true, 7},
      {"18446744073709551615", true, 18446744073709551615ull},
      {"-1", true, 18446744073709551615ull},  // a minus wraps
      {"18446744073709551616", false, 0},    // overflow
      {"", false, 0},
      {"abc", false, 0},
      {"- 5", false, 0},
  };
  for (const auto& c : cases) {
    // Preset to 99 so a failed parse is seen to leave the output untouched.
    uint64_t out = 99;
    EXPECT_EQ(parse_decimal_u64(c.in, out), c.ok) << c.in;
    EXPECT_EQ(out, c.ok ? c.value : 99u) << c.in;
  }
}

}  // namespace
}  // namespace qov
