// The readers of receiver answers against bodies built with libplist, plus
// truncated, foreign and hostile bodies.
#include "control/bplist_readers.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace qov::airplay_bplist {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes to_bin(plist_t root) {
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(root, &bin, &len);
  Bytes out(bin, bin + len);
  std::free(bin);
  plist_free(root);
  return out;
}

// A dictionary built from (key, node) pairs; the nodes are handed over.
plist_t dict(std::initializer_list<std::pair<const char*, plist_t>> items) {
  plist_t d = plist_new_dict();
  for (const auto& [k, v] : items) plist_dict_set_item(d, k, v);
  return d;
}
plist_t u(uint64_t v) { return plist_new_uint(v); }
plist_t s(const char* v) { return plist_new_string(v); }
plist_t array(std::initializer_list<plist_t> items) {
  plist_t a = plist_new_array();
  for (plist_t i : items) plist_array_append_item(a, i);
  return a;
}
// Removes up to `drop` bytes from the end, clamped to the body size, so a drop larger than the
// body gives an empty body rather than erasing before the start. For example, 20 bytes with a drop
// of 5 leaves 15.
Bytes truncated(Bytes b, std::size_t drop) {
  b.erase(b.end() - static_cast<std::ptrdiff_t>(std::min(drop, b.size())), b.end());
  return b;
}
// Replaces the first occurrence of `from` in the body, so that a string
// node can be given bytes that libplist's own constructors refuse.
Bytes patched(Bytes b, const std::string& from, const std::string& to) {
  // Copies the replacement over the found bytes in place, so the body keeps its length and `to`
  // must be no longer than `from`. Replacing "7001" with the four bytes 7, 0, NUL, 1 keeps the
  // string node at length 4 while giving the reader an embedded NUL.
  auto it = std::search(b.begin(), b.end(), from.begin(), from.end());
  // When `from` is absent the test fails here and the body comes back unchanged.
  EXPECT_NE(it, b.end());
  if (it != b.end()) std::copy(to.begin(), to.end(), it);
  return b;
}

// A binary property list written object by object, for shapes that no
// well-behaved writer produces. Offsets and references are two bytes wide.
Bytes hand_bplist(const std::vector<Bytes>& objects) {
  // The eight-byte magic comes first, so the first object sits at offset 8.
  Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<std::size_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(out.size());
    out.insert(out.end(), o.begin(), o.end());
  }
  // The offset table follows the last object, one big-endian two-byte entry per object. Every
  // offset must therefore stay below 65536.
  const std::size_t table = out.size();
  for (std::size_t off : offsets) {
    out.push_back(static_cast<uint8_t>(off >> 8));
    out.push_back(static_cast<uint8_t>(off));
  }
  // The 32-byte trailer has six zero bytes, then an offset size of 2 and a reference size of 2,
  // then three big-endian 8-byte fields: object count, top object index 0 (the first object is the
  // root), and the table offset. One three-byte object gives 8 + 3 + 2 + 32 = 45 bytes, the
  // body_len expected for the array holding itself.
  out.insert(out.end(), 6, 0);
  out.push_back(2);
  out.push_back(2);
  for (uint64_t v : {uint64_t{objects.size()}, uint64_t{0}, uint64_t{table}}) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}
// Arrays nested n deep around an integer; `twice` makes every array hold
// its child twice, so the decoded tree doubles with every level.
Bytes nested_arrays(std::size_t n, bool twice) {
  // Object i is an array whose two-byte reference points at object i + 1, and the last object is
  // the integer 1. With n = 2 and twice false the objects are A1 00 01, A1 00 02, 10 01.
  std::vector<Bytes> objs;
  for (std::size_t i = 0; i < n; ++i) {
    const auto hi = static_cast<uint8_t>((i + 1) >> 8), lo = static_cast<uint8_t>(i + 1);
    // 0xA2 is a two-item array whose items both reference the same child. The body grows linearly,
    // but a decoder that expands references would build about 2^n leaves.
    objs.push_back(twice ? Bytes{0xA2, hi, lo, hi, lo} : Bytes{0xA1, hi, lo});
  }
  objs.push_back({0x10, 0x01});
  return hand_bplist(objs);
}

// Picks which of the three readers a row calls.
enum class Reader { setup1, setup2, info };

// One case of the table: the reader, its body, and the expected return value, error text and
// outputs.
struct Row {
  const char* label;
  Reader reader;
  Bytes body;
  bool ok;
  std::string error;  // expected error text after the call ("keep" when untouched)
  // Expected results; the initial values are sentinels, so "left as it was"
  // shows as the sentinel.
  uint16_t event_port = 1;
  // Same values as kSentinel, so a row that does not name SETUP2 results expects the output left
  // exactly as the loop set it.
  Setup2Result s2 = {11, 12, 13, 14, 15};
  GetInfoIdentity info = {"", "", "", ""};
};

// Must equal the Row default for s2, because the loop starts every output from this value.
const Setup2Result kSentinel = {11, 12, 13, 14, 15};

// Each row runs one reader on one body, and every output field is compared, whether the row
// concerns it or not.
TEST(BplistReaders, AnswersBuiltWithLibplist) {
  // Reused for the truncation rows of both SETUP readers, whose expected body_len is derived from
  // its size.
  const Bytes setup1_ok = to_bin(dict({{"eventPort", u(7000)}}));
  // Forty levels would expand to about 2^40 nodes, far beyond the node limit in the expected text,
  // while the body stays small.
  const Bytes doubling = nested_arrays(40, true);
  // Six hundred levels exceed the depth limit of 512. The 500-deep row stays under it, decodes,
  // and then fails only because the root is an array.
  const Bytes too_deep = nested_arrays(600, false);
  const std::vector<Row> rows = {
      // SETUP phase 1
      {"eventPort integer", Reader::setup1, setup1_ok, true, "keep", 7000},
      {"eventPort decimal text", Reader::setup1, to_bin(dict({{"eventPort", s("7000")}})), true, "keep", 7000},
      {"eventPort text with blank and letter", Reader::setup1, to_bin(dict({{"eventPort", s(" 7000x")}})), true,
       "keep", 7000},
      {"eventPort minus one", Reader::setup1, to_bin(dict({{"eventPort", s("-1")}})), false,
       "SETUP1 response missing valid eventPort"},
      {"eventPort 65536", Reader::setup1, to_bin(dict({{"eventPort", s("65536")}})), false,
       "SETUP1 response missing valid eventPort"},
      {"eventPort 0", Reader::setup1, to_bin(dict({{"eventPort", u(0)}})), false,
       "SETUP1 response missing valid eventPort"},
      {"eventPort too many digits", Reader::setup1, to_bin(dict({{"eventPort", s("99999999999999999999999")}})),
       false, "SETUP1 response missing valid eventPort"},
      {"eventPort boolean", Reader::setup1, to_bin(dict({{"eventPort", plist_new_bool(1)}})), false,
       "SETUP1 response missing valid eventPort"},
      {"eventPort no digits", Reader::setup1, to_bin(dict({{"eventPort", s("port")}})), false,
       "SETUP1 response missing valid eventPort"},
      {"eventPort text holding a NUL byte", Reader::setup1,
       patched(to_bin(dict({{"eventPort", s("7001")}})), "7001", std::string("70\0" "1", 4)), true, "keep", 70},
      {"root is an array", Reader::setup1, to_bin(array({u(7000)})), false,
       "SETUP1 response root is not a dictionary"},
      {"truncated", Reader::setup1, truncated(setup1_ok, 5), false,
       "libplist failed to parse binary plist; body_len=" + std::to_string(setup1_ok.size() - 5)},
      {"empty body", Reader::setup1, {}, false, "libplist failed to parse binary plist; body_len=0"},
      {"XML instead of binary", Reader::setup1,
       Bytes{'<', '?', 'x', 'm', 'l', ' ', 'v', 'e', 'r', 's', 'i', 'o', 'n', '=', '"', '1', '"', '?', '>'}, false,
       "libplist failed to parse binary plist; body_len=19"},
      // Hostile shapes: refused before the decoder can recurse or expand.
      {"doubling chain of 40 arrays", Reader::setup1, doubling, false,
       "binary plist refused: nesting deeper than 512 or more than 262144 decoded nodes; body_len=" +
           std::to_string(doubling.size())},
      {"arrays nested 600 deep", Reader::setup2, too_deep, false,
       "binary plist refused: nesting deeper than 512 or more than 262144 decoded nodes; body_len=" +
           std::to_string(too_deep.size())},
      {"arrays nested 500 deep decode", Reader::setup1, nested_arrays(500, false), false,
       "SETUP1 response root is not a dictionary"},
      {"array holding itself", Reader::info, hand_bplist({{0xA1, 0x00, 0x00}}), false,
       "libplist failed to parse binary plist; body_len=45"},
      {"reference past the last object", Reader::info, hand_bplist({{0xA1, 0x00, 0x05}, {0x10, 0x01}}), false,
       "libplist failed to parse binary plist; body_len=49"},
      {"dictionary count beyond the body", Reader::setup1, hand_bplist({{0xDF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),
       false, "libplist failed to parse binary plist; body_len=52"},
      // SETUP phase 2
      {"streams[0] with every key", Reader::setup2,
       to_bin(dict({{"streams", array({dict({{"dataPort", u(6001)},
                                             {"controlPort", s("6002")},
                                             {"timingPort", u(6003)},
                                             {"streamID", u(0x1122334455667788ULL)},
                                             {"streamConnectionID", u(4294967297ULL)}})})}})),
       true, "keep", 1, {6001, 6002, 6003, 0x1122334455667788ULL, 1}},
      {"ports at the root", Reader::setup2, to_bin(dict({{"dataPort", u(6001)}, {"controlPort", u(6002)}})), true,
       "keep", 1, {6001, 6002, 13, 14, 15}},
      {"empty streams array read at the root", Reader::setup2,
       to_bin(dict({{"streams", array({})}, {"dataPort", u(1)}, {"controlPort", u(65535)}})), true, "keep", 1,
       {1, 65535, 13, 14, 15}},
      {"streams[0] not a dictionary read at the root", Reader::setup2,
       to_bin(dict({{"streams", array({u(5)})}, {"dataPort", u(7)}, {"controlPort", u(8)}, {"streamID", s("123")}})),
       true, "keep", 1, {7, 8, 13, 123, 15}},
      {"timingPort above 65535 left alone", Reader::setup2,
       to_bin(dict({{"dataPort", u(7)}, {"controlPort", u(8)}, {"timingPort", u(70000)}})), true, "keep", 1,
       {7, 8, 13, 14, 15}},
      {"timingPort 0 stored", Reader::setup2,
       to_bin(dict({{"dataPort", u(7)}, {"controlPort", u(8)}, {"timingPort", u(0)}})), true, "keep", 1,
       {7, 8, 0, 14, 15}},
      {"missing dataPort writes nothing", Reader::setup2, to_bin(dict({{"controlPort", u(8)}})), false,
       "SETUP2 response missing valid dataPort"},
      {"controlPort above 65535 writes nothing", Reader::setup2,
       to_bin(dict({{"dataPort", u(7)}, {"controlPort", u(70000)}})), false,
       "SETUP2 response missing valid controlPort"},
      {"SETUP2 root is a string", Reader::setup2, to_bin(s("x")), false, "SETUP2 response root is not a dictionary"},
      {"SETUP2 truncated", Reader::setup2, truncated(setup1_ok, 1), false,
       "libplist failed to parse binary plist; body_len=" + std::to_string(setup1_ok.size() - 1)},
      // GET /info
      {"deviceID with colons", Reader::info,
       to_bin(dict({{"deviceID", s("aa:bb:cc:dd:ee:0f")}, {"model", s("Rx1,1")}, {"features", u(0x1C340405F8A00ULL)},
                    {"sourceVersion", s("366.0")}})),
       true, "", 1, kSentinel, {"AA:BB:CC:DD:EE:0F", "Rx1,1", "496155702036992", "366.0"}},
      {"deviceid bare digits and fallbacks", Reader::info,
       to_bin(dict({{"deviceid", s("aabbccddee0f")}, {"am", s("Rx2,1")}, {"ft", s("0x5A7FFFF7,0x1E")},
                    {"vs", s("220.68")}})),
       true, "", 1, kSentinel, {"AA:BB:CC:DD:EE:0F", "Rx2,1", "0x5A7FFFF7,0x1E", "220.68"}},
      {"empty model falls back to am, srcvers", Reader::info,
       to_bin(dict({{"deviceID", s("AABBCCDDEE0F")}, {"model", s("")}, {"am", s("Rx3,1")}, {"srcvers", s("1.2")}})),
       true, "", 1, kSentinel, {"AA:BB:CC:DD:EE:0F", "Rx3,1", "", "1.2"}},
      {"14 hex digits", Reader::info, to_bin(dict({{"deviceID", s("aa:bb:cc:dd:ee:ff:01")}, {"model", s("M")}})),
       false, "GET /info did not expose deviceID/deviceid", 1, kSentinel, {"", "M", "", ""}},
      {"deviceID of the wrong kind", Reader::info, to_bin(dict({{"deviceID", plist_new_bool(0)}})), false,
       "GET /info did not expose deviceID/deviceid"},
      {"info root is an array", Reader::info, to_bin(array({})), false,
       "GET /info response root is not a dictionary"},
  };
  // Every row gets fresh outputs, so a row cannot pass on values left by an earlier one.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // Starting from "keep" shows whether a reader wrote the error text. SETUP readers leave it
    // alone on success, while the info reader empties it.
    std::string error = "keep";
    bool ok = false;
    // Starts at 1, the Row default, so "left as it was" and "set to 1" look the same; no row
    // expects a port of 1.
    uint16_t event_port = 1;
    Setup2Result s2 = kSentinel;
    // Default-constructed, so it is compared against the empty strings in Row's default info.
    GetInfoIdentity info;
    // Only one reader runs per row, so the outputs of the other two readers must still equal their
    // start values.
    switch (r.reader) {
      case Reader::setup1: ok = parse_setup1_event_port(r.body, event_port, error); break;
      case Reader::setup2: ok = parse_setup2_stream(r.body, s2, error); break;
      case Reader::info: ok = parse_get_info_identity(r.body, info, error); break;
    }
    // All five Setup2Result fields are compared one by one. The rows show that a failed SETUP2
    // read, such as a missing dataPort, writes none of them, and that an out-of-range timingPort
    // is skipped while the valid ports are still stored.
    EXPECT_EQ(ok, r.ok);
    EXPECT_EQ(error, r.error);
    EXPECT_EQ(event_port, r.event_port);
    EXPECT_EQ(s2.data_port, r.s2.data_port);
    EXPECT_EQ(s2.control_port, r.s2.control_port);
    EXPECT_EQ(s2.timing_port, r.s2.timing_port);
    EXPECT_EQ(s2.stream_id, r.s2.stream_id);
    EXPECT_EQ(s2.stream_connection_id, r.s2.stream_connection_id);
    // The info rows expect a device ID normalised to upper-case colon form from either spelling. A
    // rejected ID, such as one with 14 hex digits, leaves device_id empty while model is still
    // filled.
    EXPECT_EQ(info.device_id, r.info.device_id);
    EXPECT_EQ(info.model, r.info.model);
    EXPECT_EQ(info.features, r.info.features);
    EXPECT_EQ(info.source_version, r.info.source_version);
  }
}

// A device ID already held survives an answer that lacks one. The call still succeeds, fills model
// and empties the error text.
TEST(BplistReaders, InfoKeepsAKnownDeviceIdWhenTheAnswerHasNone) {
  GetInfoIdentity info;
  info.device_id = "01:02:03:04:05:06";
  std::string error = "old";
  EXPECT_TRUE(parse_get_info_identity(to_bin(dict({{"model", s("M")}})), info, error));
  EXPECT_EQ(info.device_id, "01:02:03:04:05:06");
  EXPECT_EQ(info.model, "M");
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace qov::airplay_bplist
