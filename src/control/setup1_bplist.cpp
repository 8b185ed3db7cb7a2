/*
 * Builds the SETUP phase 1 binary property list by hand and describes such a body byte by byte.
 * encode_bplist_ascii and encode_port turn each key and value into object bytes.
 * build_setup1_brenk_shape_bplist lays out nine objects after the eight-byte header and records
 * where each begins, then appends a one-byte-per-entry offset table and the 32-byte trailer.
 * build_setup1_request only forwards to it. setup1_byte_contract_report reads a body back through
 * its trailer and offset table, so it can check what the builder produced.
 */
#include "control/setup1_bplist.hpp"

#include <algorithm>
#include <array>

#include "core/big_endian.hpp"
#include "core/text.hpp"

namespace qov::airplay_bplist {

namespace {

constexpr std::size_t kObjectCount = 9;
constexpr std::size_t kHeaderLen = 8;
constexpr std::size_t kTrailerLen = 32;
// One-byte offsets: the last object may start at 255 at the latest.
constexpr std::size_t kMaxObjectOffset = 0xFF;

// Integer object for the timing port. Ports below 256 take the one-byte form, so 80 gives 0x10
// 0x50. Larger ports get 0x11 and two big-endian bytes, so 7011 gives 0x11 0x1B 0x63.
std::vector<uint8_t> encode_port(uint16_t port) {
  std::vector<uint8_t> out;
  if (port < 256) {
    out.push_back(0x10);
    out.push_back(static_cast<uint8_t>(port));
  } else {
    out.push_back(0x11);
    append_be_n(out, port, 2);
  }
  return out;
}

}  // namespace

std::vector<uint8_t> encode_bplist_ascii(const std::string& text) {
  std::vector<uint8_t> out;
  const std::size_t n = text.size();
  // Lengths up to 14 fit in the marker itself: "timingProtocol" (14 characters) becomes 0x5E and
  // then its 14 bytes, 15 bytes in all.
  if (n < 15) {
    out.push_back(static_cast<uint8_t>(0x50 + n));
  } else {
    // Longer texts write 0x5F and then the length as a separate integer object of the smallest
    // width that holds it, so a 20-character text starts 0x5F 0x10 0x14.
    out.push_back(0x5F);
    if (n < 256) {
      out.push_back(0x10);
      out.push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xFFFF) {
      out.push_back(0x11);
      append_be_n(out, n, 2);
    } else if (n <= 0xFFFFFFFFull) {
      out.push_back(0x12);
      append_be_n(out, n, 4);
    } else {
      out.push_back(0x13);
      append_be_n(out, n, 8);
    }
  }
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

bool build_setup1_brenk_shape_bplist(const std::string& device_id, const std::string& session_uuid,
                                     uint16_t timing_port, const std::string& timing_protocol,
                                     std::vector<uint8_t>& body, std::string& reason) {
  // Cleared first, so a refusal below leaves the body empty.
  body.clear();
  // Index 0 is the top dictionary, written as fixed bytes. Indices 1 to 4 are the keys and 5 to 8
  // their values in the same order, so this order must be kept.
  const std::array<std::vector<uint8_t>, kObjectCount> objects = {
      std::vector<uint8_t>{0xD4, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
      encode_bplist_ascii("deviceID"),
      encode_bplist_ascii("sessionUUID"),
      encode_bplist_ascii("timingPort"),
      encode_bplist_ascii("timingProtocol"),
      encode_bplist_ascii(device_id),
      encode_bplist_ascii(session_uuid),
      encode_port(timing_port),
      encode_bplist_ascii(timing_protocol.empty() ? std::string("NTP") : timing_protocol),
  };

  std::array<std::size_t, kObjectCount> offsets{};
  // Objects start right after the header. Traced: the dictionary sits at 8 and, being 9 bytes,
  // puts "deviceID" at 17; the other keys follow at 26, 38 and 49, and the first value at 64. The
  // later offsets depend on the texts passed in.
  std::size_t at = kHeaderLen;
  for (std::size_t i = 0; i < kObjectCount; ++i) {
    offsets[i] = at;
    at += objects[i].size();
  }
  // Offsets only grow, so checking the last one covers all nine.
  if (offsets[kObjectCount - 1] > kMaxObjectOffset) {
    reason = "SETUP1 body refused: objects would begin past byte 255 (last object at " +
             std::to_string(offsets[kObjectCount - 1]) + ", deviceID_len=" + std::to_string(device_id.size()) +
             " sessionUUID_len=" + std::to_string(session_uuid.size()) + ")";
    return false;
  }

  const std::size_t table_offset = at;
  body.reserve(table_offset + kObjectCount + kTrailerLen);
  const char magic[] = "bplist00";
  // The literal carries a terminating NUL as a ninth byte; only the first eight bytes are copied.
  body.insert(body.end(), magic, magic + kHeaderLen);
  for (const auto& o : objects) body.insert(body.end(), o.begin(), o.end());
  for (std::size_t off : offsets) body.push_back(static_cast<uint8_t>(off));
  // Trailer, 32 bytes: six zero bytes, the two size bytes, then the object count, the top object
  // index and the table position as 8-byte big-endian integers.
  body.insert(body.end(), 6, 0x00);
  body.push_back(1);  // offset size
  body.push_back(1);  // object reference size
  append_be_n(body, kObjectCount, 8);
  append_be_n(body, 0, 8);  // top object
  append_be_n(body, table_offset, 8);
  return true;
}

bool build_setup1_request(const std::string& device_id, const std::string& session_uuid, uint16_t timing_port,
                          const std::string& timing_protocol, std::vector<uint8_t>& body, std::string& reason) {
  return build_setup1_brenk_shape_bplist(device_id, session_uuid, timing_port, timing_protocol, body, reason);
}

std::string setup1_byte_contract_report(const std::vector<uint8_t>& body, uint16_t expected_timing_port) {
  std::string out = "bplist_byte_order=big_endian object_refs=one_byte offset_int_size=one_byte";
  const std::size_t len = body.size();
  static const uint8_t kMagic[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  // Header plus trailer need at least 40 bytes. A body that is shorter or lacks the magic is
  // reported and not parsed further.
  if (len < 40 || !std::equal(kMagic, kMagic + 8, body.begin())) {
    out += " valid=false reason=bad_header_or_too_short body_len=" + std::to_string(len);
    return out;
  }
  const std::size_t trailer = len - kTrailerLen;
  const uint64_t offset_size = body[len - 26];
  const uint64_t ref_size = body[len - 25];
  const uint64_t num_objects = get_be_n(body.data() + len - 24, 8);
  const uint64_t top_object = get_be_n(body.data() + len - 16, 8);
  const uint64_t table_offset = get_be_n(body.data() + len - 8, 8);
  const bool trailer_ok =
      ref_size == 1 && offset_size == 1 && num_objects == kObjectCount && top_object == 0 && table_offset < len;
  out += " body_len=" + std::to_string(len);
  out += " trailer_offset=" + std::to_string(trailer);
  out += " offset_int_size=" + std::to_string(offset_size);
  out += " object_ref_size=" + std::to_string(ref_size);
  out += " num_objects_be64=" + std::to_string(num_objects);
  out += " top_object_be64=" + std::to_string(top_object);
  out += " offset_table_offset_be64=" + std::to_string(table_offset);
  out += std::string(" trailer_ok=") + (trailer_ok ? "true" : "false");
  // Written as a subtraction so that a hostile 64-bit offset cannot wrap.
  if (offset_size == 1 && table_offset <= trailer && trailer - table_offset >= kObjectCount) {
    out += " offset_table_hex=" + hex_bytes(body.data() + table_offset, kObjectCount);
    out += " expected_offsets=08111a263140547b7e";
  }
  const uint8_t hi = static_cast<uint8_t>(expected_timing_port >> 8);
  const uint8_t lo = static_cast<uint8_t>(expected_timing_port & 0xFF);
  // Scans the whole body for the first 0x11 followed by the port's two big-endian bytes and stops
  // at that match. Without such a sequence, the false result below is written.
  for (std::size_t i = 0; i + 2 < len; ++i) {
    if (body[i] == 0x11 && body[i + 1] == hi && body[i + 2] == lo) {
      out += " timingPort_marker=0x11 timingPort_be_hex=" + hex_bytes(body.data() + i + 1, 2);
      out += " timingPort_dec=" + std::to_string(expected_timing_port);
      out += " timingPort_big_endian_ok=true";
      return out;
    }
  }
  out += " timingPort_big_endian_ok=false expected_timingPort_dec=" + std::to_string(expected_timing_port);
  return out;
}

}  // namespace qov::airplay_bplist
