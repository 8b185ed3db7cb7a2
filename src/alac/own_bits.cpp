/*
 * Implements the field write and read of the MSB-first BitWriter and BitReader. Both fail through
 * their ok flag, which stays false afterwards, and neither touches a byte at or past its limit.
 */
#include "alac/own_bits.hpp"

namespace qoown::alac352 {

bool BitWriter::write_bits(uint32_t value, uint32_t count) {
  if (!ok || count > 32) {
    ok = false;
    return false;
  }
  if (count == 0) return true;
  const uint64_t end_bit = capacity * 8U;
  // Fast path: the whole field fits; OR it in byte by byte.
  if (data != nullptr && bit_position + count <= end_bit) {
    // 1U << 32 is undefined, so a 32-bit field is used whole; narrower values are masked to their
    // low count bits.
    const uint64_t v = count == 32 ? value : (value & ((1U << count) - 1U));
    const uint32_t shift = static_cast<uint32_t>(bit_position & 7U);
    const uint64_t byte = bit_position >> 3;
    // Places the field in a 40-bit window so that its first bit lands at offset shift in the first
    // byte. For example, position 13 and count 5 give shift 5, byte 1, v << 30 and two bytes: the
    // top three bits of v go into the low bits of byte 1 and the last two into the top of byte 2.
    const uint64_t window = v << (40U - shift - count);
    const uint32_t nbytes = (shift + count + 7U) >> 3;
    for (uint32_t i = 0; i < nbytes; ++i) data[byte + i] |= static_cast<uint8_t>(window >> (32U - 8U * i));
    bit_position += count;
    return true;
  }
  // Slow path when the field crosses the end or data is null. Bits go one at a time, most
  // significant first, so the bits before the end stay written when the call fails.
  for (uint32_t i = count; i-- > 0;) {
    if (data == nullptr || bit_position >= end_bit) {
      ok = false;
      return false;
    }
    if (((value >> i) & 1U) != 0) data[bit_position >> 3] |= static_cast<uint8_t>(0x80U >> (bit_position & 7U));
    ++bit_position;
  }
  return true;
}

bool BitReader::read_bits(uint32_t count, uint32_t* out) {
  if (!ok || count == 0 || count > 32 || out == nullptr) {
    ok = false;
    return false;
  }
  uint32_t v = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (data == nullptr || bit_position >= size * 8U) {
      ok = false;
      return false;
    }
    v = (v << 1) | ((data[bit_position >> 3] >> (7U - (bit_position & 7U))) & 1U);
    ++bit_position;
  }
  *out = v;
  return true;
}

}  // namespace qoown::alac352
