/*
 * Encodes and decodes TLV8 bodies. Both encoders first total the exact output size with
 * encoded_size and reserve it, then let append_item write each value as fragments of at most 255
 * bytes. The parser walks the body item by item and appends each value to the map entry of its
 * type, so a value's fragments join back together.
 */
#include "control/tlv8.hpp"

#include <algorithm>

namespace qov {

namespace {

// A single length byte caps one fragment at 255 bytes.
constexpr std::size_t kTlv8MaxFragment = 255;

void append_item(std::vector<uint8_t>& out, uint8_t type, const std::vector<uint8_t>& value) {
  // An empty value still gets one item of length 0, so its type appears in the output.
  if (value.empty()) {
    out.push_back(type);
    out.push_back(0);
    return;
  }
  std::size_t done = 0;
  while (done < value.size()) {
    // Example: a 300-byte value becomes a 255-byte item followed by a 45-byte item of the same
    // type.
    const std::size_t n = std::min(value.size() - done, kTlv8MaxFragment);
    out.push_back(type);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), value.begin() + static_cast<std::ptrdiff_t>(done),
               value.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
  }
}

std::size_t encoded_size(std::size_t value_size) {
  if (value_size == 0) return 2;
  // Adds two header bytes per fragment. A 300-byte value needs 300 + 2*2 = 304 bytes, and a value
  // of exactly 255 bytes needs 257.
  return value_size + 2 * ((value_size + kTlv8MaxFragment - 1) / kTlv8MaxFragment);
}

}  // namespace

std::vector<uint8_t> tlv8_encode_kix(const Tlv8Items& items) {
  std::size_t total = 0;
  for (const auto& item : items) total += encoded_size(item.second.size());
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const auto& [type, value] : items) append_item(out, type, value);
  return out;
}

std::vector<uint8_t> tlv8_encode(const Tlv8Map& items) {
  std::size_t total = 0;
  for (const auto& item : items) total += encoded_size(item.second.size());
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const auto& [type, value] : items) append_item(out, type, value);
  return out;
}

Tlv8Map parse_tlv8_kix(const std::vector<uint8_t>& body) {
  Tlv8Map out;
  std::size_t p = 0;
  // A complete two-byte header is required; a single trailing byte is ignored.
  while (p + 2 <= body.size()) {
    const uint8_t type = body[p];
    const std::size_t length = body[p + 1];
    if (p + 2 + length > body.size()) break;
    // operator[] creates the entry even for a zero-length item, so an empty value still shows its
    // type in the map.
    auto& value = out[type];
    value.insert(value.end(), body.begin() + static_cast<std::ptrdiff_t>(p + 2),
                 body.begin() + static_cast<std::ptrdiff_t>(p + 2 + length));
    p += 2 + length;
  }
  return out;
}

Tlv8Map tlv8_parse(const std::vector<uint8_t>& body) { return parse_tlv8_kix(body); }

}  // namespace qov
