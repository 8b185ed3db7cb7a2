// The SETUP phase 1 body against its fixed byte layout, read back by two
// decoders that share no code with the writer: libplist and Python's plistlib.
#include "control/setup1_bplist.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace qov::airplay_bplist {
namespace {

// The device id is 17 characters and the UUID 36, which is why both are written below with the
// long string marker and a length byte of 0x11 or 0x24.
const std::string kDev = "AA:BB:CC:DD:EE:FF";
const std::string kUuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
// A value of 256 or more, so the port needs the two-byte integer form, 11 12 34. The rows below
// use 200 to force the one-byte form.
constexpr uint16_t kPort = 0x1234;  // 4660

// Hex of at most n bytes starting at from. It stops at the vector's end, so a window that runs
// past the end comes back short instead of reading beyond it.
std::string hex(const std::vector<uint8_t>& b, std::size_t from = 0, std::size_t n = std::string::npos) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (std::size_t i = from; i < b.size() && (n == std::string::npos || i < from + n); ++i) {
    out.push_back(d[b[i] >> 4]);
    out.push_back(d[b[i] & 15]);
  }
  return out;
}

std::string hex_text(const std::string& s) { return hex(std::vector<uint8_t>(s.begin(), s.end())); }

// The four values as libplist decodes them.
struct Decoded {
  bool ok = false;
  std::string device_id, session_uuid, timing_protocol;
  uint64_t timing_port = 0;
};

// plist_from_bin leaves root null when it cannot decode, which returns ok false. The port is read
// whenever the key exists, even if another check failed.
Decoded decode_with_libplist(const std::vector<uint8_t>& body) {
  Decoded d;
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(body.data()), static_cast<uint32_t>(body.size()), &root);
  if (root == nullptr) return d;
  // Copies the string that libplist allocated and then frees it. A node that is missing or not a
  // string makes the whole decode not ok.
  auto text = [&](const char* key, std::string& out) {
    plist_t n = plist_dict_get_item(root, key);
    if (n == nullptr || plist_get_node_type(n) != PLIST_STRING) return false;
    char* s = nullptr;
    plist_get_string_val(n, &s);
    out = s ? s : "";
    std::free(s);
    return true;
  };
  plist_t port = plist_dict_get_item(root, "timingPort");
  d.ok = plist_get_node_type(root) == PLIST_DICT && plist_dict_get_size(root) == 4 &&
         text("deviceID", d.device_id) && text("sessionUUID", d.session_uuid) &&
         text("timingProtocol", d.timing_protocol) && port != nullptr && plist_get_node_type(port) == PLIST_UINT;
  if (port != nullptr) plist_get_uint_val(port, &d.timing_port);
  plist_free(root);
  return d;
}

// A refusal is recorded as a test failure that carries the builder's reason, but whatever body was
// left is still returned.
std::vector<uint8_t> build_ok(const std::string& dev, const std::string& uuid, uint16_t port,
                              const std::string& proto) {
  std::vector<uint8_t> body;
  std::string reason;
  EXPECT_TRUE(build_setup1_brenk_shape_bplist(dev, uuid, port, proto, body, reason)) << reason;
  return body;
}

// Layout arithmetic: 8 header bytes, 9 for the dictionary (marker plus eight one-byte refs) and 47
// for the four keys give 64. The values take 20 + 39 + 3 + 4 = 66, which ends at 130. The nine
// offsets end at 139, and the 32-byte trailer ends at 171.
TEST(Setup1Body, UsualInputsGiveTheFixedLayoutByteForByte) {
  const auto body = build_ok(kDev, kUuid, kPort, "NTP");
  ASSERT_EQ(body.size(), 171u);
  // Written out by hand from the layout: header, dictionary, four keys, the
  // four values, offset table and trailer.
  const std::string expected = hex_text("bplist00") + "d40102030405060708" + "58" + hex_text("deviceID") + "5b" +
                               hex_text("sessionUUID") + "5a" + hex_text("timingPort") + "5e" +
                               hex_text("timingProtocol") + "5f1011" + hex_text(kDev) + "5f1024" + hex_text(kUuid) +
                               "111234" + "53" + hex_text("NTP") + "08111a263140547b7e" + "000000000000" + "0101" +
                               "0000000000000009" + "0000000000000000" + "0000000000000082";
  EXPECT_EQ(hex(body), expected);
  // Offset table traced: dictionary at 8, keys at 17, 26, 38 and 49, then values at 64, 84, 123
  // and 126. The trailer points at 130 (0x82) as the table's start.
  EXPECT_EQ(hex(body, 130, 9), "08111a263140547b7e");

  // The public entry point must give the same bytes as the shape builder for the same inputs.
  std::vector<uint8_t> pub;
  std::string reason;
  ASSERT_TRUE(build_setup1_request(kDev, kUuid, kPort, "NTP", pub, reason));
  EXPECT_EQ(pub, body);
}

TEST(Setup1Body, PythonPlistlibReadsTheFourKeysBack) {
  const auto body = build_ok(kDev, kUuid, kPort, "NTP");
  // mkstemp replaces the X's with a unique name and opens the file. The file is unlinked before
  // the exit status is asserted, so it is removed even when Python fails.
  char path[] = "/tmp/qov_setup1_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  close(fd);
  // Keys are printed sorted, with repr for their values, so strings show in quotes and the port as
  // plain decimal 4660.
  const auto r = qov::test::run_program(
      {"/usr/bin/python3", "-c",
       "import plistlib,sys\n"
       "d=plistlib.load(open(sys.argv[1],'rb'),fmt=plistlib.FMT_BINARY)\n"
       "print('|'.join('%s=%r'%(k,d[k]) for k in sorted(d)))",
       path});
  unlink(path);
  ASSERT_TRUE(r.exited && r.exit_status == 0) << r.output;
  EXPECT_EQ(r.output, "deviceID='" + kDev + "'|sessionUUID='" + kUuid +
                          "'|timingPort=4660|timingProtocol='NTP'\n");
}

// One row per input shape: the layout it must give, what libplist reads
// back and how the byte-contract report describes it.
struct Setup1Case {
  const char* label;
  std::string dev, uuid;
  uint16_t port;
  std::string proto;
  std::size_t want_len;
  std::string want_offsets;      // the nine one-byte offsets
  std::string want_values_hex;   // objects 5..8 as written
  std::string want_report_tail;  // how the report ends
};

// A UUID of 165 characters puts the device value at 64 to 84, the UUID at 84 to 252 (3 marker
// bytes plus 165) and the port at 252 to 255. The protocol then starts at exactly 255, the last
// offset a single byte can hold, and the body is 300 bytes long.
TEST(Setup1Body, LayoutDecodeAndReportTable) {
  const std::string long_uuid_ok(165, 'U');  // last object exactly at byte 255
  const std::string usual_tail =
      " body_len=171 trailer_offset=139 offset_int_size=1 object_ref_size=1 num_objects_be64=9 top_object_be64=0"
      " offset_table_offset_be64=130 trailer_ok=true offset_table_hex=08111a263140547b7e"
      " expected_offsets=08111a263140547b7e timingPort_marker=0x11 timingPort_be_hex=1234 timingPort_dec=4660"
      " timingPort_big_endian_ok=true";
  // Lengths traced from 171: a 14-character id uses a one-byte marker and saves 5 bytes (166). A
  // 15-character id saves 2 (169). A port below 256 is written as 10 c8 and saves 1 (170). Two
  // empty strings of one byte each give 114, with the values at 64, 65, 66 and 69. An empty
  // protocol is written as NTP.
  const std::vector<Setup1Case> cases = {
      {"usual", kDev, kUuid, kPort, "NTP", 171, "08111a263140547b7e",
       "5f1011" + hex_text(kDev) + "5f1024" + hex_text(kUuid) + "111234" + "534e5450", usual_tail},
      {"empty protocol is NTP", kDev, kUuid, kPort, "", 171, "08111a263140547b7e",
       "5f1011" + hex_text(kDev) + "5f1024" + hex_text(kUuid) + "111234" + "534e5450", usual_tail},
      {"port below 256", kDev, kUuid, 200, "NTP", 170, "08111a263140547b7d",
       "5f1011" + hex_text(kDev) + "5f1024" + hex_text(kUuid) + "10c8" + "534e5450",
       " timingPort_big_endian_ok=false expected_timingPort_dec=200"},
      {"device id of 14", "AABBCCDDEEFF01", kUuid, kPort, "NTP", 166, "08111a2631404f7679",
       "5e" + hex_text("AABBCCDDEEFF01") + "5f1024" + hex_text(kUuid) + "111234" + "534e5450",
       " timingPort_big_endian_ok=true"},
      {"device id of 15", "AABBCCDDEEFF012", kUuid, kPort, "NTP", 169, "08111a26314052797c",
       "5f100f" + hex_text("AABBCCDDEEFF012") + "5f1024" + hex_text(kUuid) + "111234" + "534e5450",
       " timingPort_big_endian_ok=true"},
      {"empty ids", "", "", kPort, "NTP", 114, "08111a263140414245", "5050" "111234" "534e5450",
       " timingPort_big_endian_ok=true"},
      {"last object exactly at byte 255", kDev, long_uuid_ok, kPort, "NTP", 300, "08111a26314054fcff", "",
       " timingPort_big_endian_ok=true"},
      // Refused (want_len 0): one more byte would put the last object at 256,
      // where a one-byte offset would wrap to 0.
      {"last object at byte 256", kDev, long_uuid_ok + "U", kPort, "NTP", 0, "", "", ""},
      {"device id of 300", std::string(300, 'D'), kUuid, kPort, "NTP", 0, "", "", ""},
      {"port below 256 moves the limit by one", kDev, long_uuid_ok + "U", 200, "NTP", 300, "08111a26314054fdff",
       "", " timingPort_big_endian_ok=false expected_timingPort_dec=200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The body starts holding a stray byte, so the checks show that the builder replaces its
    // output rather than appending to it, and that it leaves the output empty when it refuses.
    std::vector<uint8_t> body{0xEE};
    std::string reason;
    const bool built = build_setup1_brenk_shape_bplist(c.dev, c.uuid, c.port, c.proto, body, reason);
    if (c.want_len == 0) {
      EXPECT_FALSE(built);
      EXPECT_TRUE(body.empty());
      EXPECT_NE(reason.find("past byte 255"), std::string::npos) << reason;
      continue;
    }
    ASSERT_TRUE(built) << reason;
    ASSERT_EQ(body.size(), c.want_len);
    // The trailer is always 32 bytes and the offset table nine one-byte entries, so the table
    // starts 41 bytes before the end.
    const std::size_t table = body.size() - 32 - 9;
    EXPECT_EQ(hex(body, table, 9), c.want_offsets);
    if (!c.want_values_hex.empty()) {
      // The header, dictionary and four fixed keys always end at byte 64, so the values run from
      // 64 up to the table.
      EXPECT_EQ(hex(body, 64, table - 64), c.want_values_hex);
    }

    const Decoded d = decode_with_libplist(body);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.device_id, c.dev);
    EXPECT_EQ(d.session_uuid, c.uuid);
    EXPECT_EQ(d.timing_port, c.port);
    EXPECT_EQ(d.timing_protocol, c.proto.empty() ? "NTP" : c.proto);

    // The report is compared on its fixed opening and its closing text. When the port was written
    // as one byte, the report ends by flagging the big-endian check false and giving the expected
    // decimal.
    const std::string report = setup1_byte_contract_report(body, c.port);
    EXPECT_EQ(report.rfind("bplist_byte_order=big_endian object_refs=one_byte offset_int_size=one_byte", 0), 0u);
    ASSERT_GE(report.size(), c.want_report_tail.size());
    EXPECT_EQ(report.substr(report.size() - c.want_report_tail.size()), c.want_report_tail) << report;
  }
}

// The report takes any bytes: short, foreign and hostile trailers are
// described, never read out of bounds.
TEST(Setup1Report, ForeignAndDamagedBodies) {
  const auto usual = build_ok(kDev, kUuid, kPort, "NTP");
  auto wrong_count = usual;
  // The trailer starts at 139, and its object count is the big-endian 8 bytes at 147 to 154.
  // Setting the last of them to 10 claims ten objects where there are nine.
  wrong_count[171 - 24 + 7] = 10;  // nine objects claimed as ten
  auto hostile_table = usual;
  // Fills the trailer's last eight bytes, the offset table position, with 0xFF so it points far
  // past any body.
  for (int i = 0; i < 8; ++i) hostile_table[171 - 8 + i] = 0xFF;
  std::vector<uint8_t> bad_magic = usual;
  // Changes the last character of the magic, so the body no longer starts with bplist00.
  bad_magic[7] = '1';
  struct Row {
    const char* label;
    std::vector<uint8_t> body;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  // The report must describe each damaged body without reading past its end. A hostile table
  // position suppresses only the table dump, and the port check is still reported.
  const std::vector<Row> rows = {
      {"39 bytes", std::vector<uint8_t>(usual.begin(), usual.begin() + 39),
       {" valid=false reason=bad_header_or_too_short body_len=39"}, {"trailer_ok", "timingPort"}},
      {"not bplist00", bad_magic, {" valid=false reason=bad_header_or_too_short body_len=171"}, {"trailer_ok"}},
      {"empty", {}, {" valid=false reason=bad_header_or_too_short body_len=0"}, {}},
      {"ten objects claimed", wrong_count,
       {" num_objects_be64=10 ", " trailer_ok=false", " offset_table_hex=08111a263140547b7e"}, {}},
      {"offset table far past the end", hostile_table,
       {" offset_table_offset_be64=18446744073709551615 trailer_ok=false", " timingPort_big_endian_ok=true"},
       {"offset_table_hex"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const std::string report = setup1_byte_contract_report(r.body, kPort);
    EXPECT_EQ(report.rfind("bplist_byte_order=big_endian object_refs=one_byte offset_int_size=one_byte", 0), 0u);
    for (const auto& h : r.has) EXPECT_NE(report.find(h), std::string::npos) << h << " in " << report;
    for (const auto& l : r.lacks) EXPECT_EQ(report.find(l), std::string::npos) << l << " in " << report;
  }
}

// String markers traced: an empty string is the single byte 50. Up to 14 characters, the length
// goes in the marker's low nibble (5e). From 15 on, 5f is followed by an integer, one byte up to
// 255 and two bytes from 256, so 256 characters take 4 header bytes.
TEST(Setup1Ascii, MarkerForms) {
  EXPECT_EQ(hex(encode_bplist_ascii("")), "50");
  EXPECT_EQ(hex(encode_bplist_ascii("NTP")), "534e5450");
  EXPECT_EQ(hex(encode_bplist_ascii(std::string(14, 'a'))).substr(0, 2), "5e");
  EXPECT_EQ(hex(encode_bplist_ascii(std::string(15, 'a'))).substr(0, 6), "5f100f");
  EXPECT_EQ(hex(encode_bplist_ascii(std::string(255, 'a'))).substr(0, 6), "5f10ff");
  EXPECT_EQ(hex(encode_bplist_ascii(std::string(256, 'a'))).substr(0, 8), "5f110100");
  EXPECT_EQ(encode_bplist_ascii(std::string(256, 'a')).size(), 4u + 256u);
}

}  // namespace
}  // namespace qov::airplay_bplist
