#pragma once
// The MSB-first bit writer and reader of the own encoders and verifiers.
// Bit n of a buffer lies in byte n / 8 under the mask 0x80 >> (n mod 8).
// The writer only ORs one-bits into the caller's buffer, so the caller zeroes
// the whole buffer first; once a write or read fails, `ok` stays false.
#include <cstdint>

namespace qoown::alac352 {

struct BitWriter {
  uint8_t* data = nullptr;
  uint64_t capacity = 0;
  uint64_t bit_position = 0;
  bool ok = true;

  // Appends the low count (0..32) bits of value. A bit at or beyond the
  // capacity fails the call; the bits before it stay written.
  bool write_bits(uint32_t value, uint32_t count);
};

struct BitReader {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t bit_position = 0;
  bool ok = true;

  // Reads count (1..32) bits into *out. At the end of the data the call fails,
  // ok becomes false and *out is left as it was.
  bool read_bits(uint32_t count, uint32_t* out);
};

}  // namespace qoown::alac352
