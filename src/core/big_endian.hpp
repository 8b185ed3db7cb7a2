#pragma once
// Big-endian (network order) fields of the wire formats: RTP headers and
// control packets, DNS messages, ALAC cookies, binary property lists.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qov {

inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t get_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// An unsigned field of n bytes (n at most 8).
inline uint64_t get_be_n(const uint8_t* p, std::size_t n) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Appends the low n bytes of v (n at most 8), most significant first.
inline void append_be_n(std::vector<uint8_t>& out, uint64_t v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void append_be16(std::vector<uint8_t>& out, uint16_t v) { append_be_n(out, v, 2); }

}  // namespace qov
