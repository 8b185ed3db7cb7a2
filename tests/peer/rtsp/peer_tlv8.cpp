/*
 * Encodes ordered TLV8 items and decodes them into a map keyed by type, in which every run of a
 * type is joined to the earlier ones.
 */
#include "peer/rtsp/peer_tlv8.hpp"

#include <algorithm>

namespace qov::testpeer {

Bytes tlv8_write(const std::vector<std::pair<uint8_t, Bytes>>& items) {
  Bytes out;
  for (const auto& [type, value] : items) {
    // An empty value still gets one item of length zero.
    if (value.empty()) {
      out.push_back(type);
      out.push_back(0);
      continue;
    }
    for (std::size_t off = 0; off < value.size();) {
      // A 300-byte value becomes runs of 255 and 45 bytes, both with the same type.
      const std::size_t n = std::min<std::size_t>(255, value.size() - off);
      out.push_back(type);
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), value.begin() + static_cast<std::ptrdiff_t>(off),
                 value.begin() + static_cast<std::ptrdiff_t>(off + n));
      off += n;
    }
  }
  return out;
}

bool tlv8_read(const Bytes& body, std::map<uint8_t, Bytes>& out) {
  out.clear();
  std::size_t p = 0;
  while (p + 2 <= body.size()) {
    const uint8_t type = body[p];
    const std::size_t len = body[p + 1];
    // An item running past the end stops the read; out keeps the items read before it.
    if (p + 2 + len > body.size()) return false;
    // operator[] appends, so runs of one type are joined even when other types come between them.
    Bytes& v = out[type];
    v.insert(v.end(), body.begin() + static_cast<std::ptrdiff_t>(p + 2),
             body.begin() + static_cast<std::ptrdiff_t>(p + 2 + len));
    p += 2 + len;
  }
  // A single trailing byte ends the loop without reaching the end, which gives false.
  return p == body.size();
}

}  // namespace qov::testpeer
