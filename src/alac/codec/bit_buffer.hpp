#pragma once
// MSB-first bit buffer over caller-owned bytes, the reader and writer of every
// ALAC access unit in the codec layer.
//
// Unlike a plain cursor, every access is bounded by the buffer's size: a read
// or write that would cross the end touches nothing beyond it, sets `overrun`
// and leaves the position where it was. Callers check `overrun` once after a
// run of accesses. Writes replace the bits they cover (they do not OR), so a
// buffer rewound to a saved state can be written over.
#include <bit>
#include <cstdint>
#include <cstring>

namespace qov::alac {

struct BitBuffer {
  uint8_t* data = nullptr;
  uint32_t byteSize = 0;
  uint32_t bitPos = 0;  // index of the next bit, counted from data[0]'s top bit
  bool overrun = false;
};

void BitBufferInit(BitBuffer* bits, uint8_t* buffer, uint32_t byteSize);
// Reads numBits (0..32) bits, most significant first. Returns 0 and sets
// overrun when fewer bits remain.
uint32_t BitBufferRead(BitBuffer* bits, uint8_t numBits);
// Reads numBits (0..32) bits without moving; bits beyond the end read as 0.
uint32_t BitBufferPeek(const BitBuffer* bits, uint8_t numBits);
// Moves the position forward by numBits; overrun when that crosses the end.
void BitBufferAdvance(BitBuffer* bits, uint32_t numBits);
// Writes the low numBits (0..32) bits of value, most significant first.
void BitBufferWrite(BitBuffer* bits, uint32_t value, uint32_t numBits);
// The same, inline for the coder's hot loops: fields well inside the buffer
// are replaced in one 64-bit big-endian window, the rest go the long way.
inline void BitBufferWriteFast(BitBuffer* bits, uint32_t value, uint32_t numBits) {
  const uint32_t byteIdx = bits->bitPos >> 3;
  if constexpr (std::endian::native == std::endian::little) {
    if (numBits >= 1 && numBits <= 32 && !bits->overrun && static_cast<uint64_t>(byteIdx) + 8U <= bits->byteSize) {
      const uint32_t down = 64U - (bits->bitPos & 7U) - numBits;
      const uint64_t mask = ((uint64_t{1} << numBits) - 1U) << down;
      uint64_t w;
      std::memcpy(&w, bits->data + byteIdx, 8);
      w = __builtin_bswap64(w);
      w = (w & ~mask) | ((static_cast<uint64_t>(value) << down) & mask);
      w = __builtin_bswap64(w);
      std::memcpy(bits->data + byteIdx, &w, 8);
      bits->bitPos += numBits;
      return;
    }
  }
  BitBufferWrite(bits, value, numBits);
}
uint32_t BitBufferGetPosition(const BitBuffer* bits);
// Bits left before the end of the buffer.
uint32_t BitBufferRemaining(const BitBuffer* bits);
// Moves to the next byte boundary (nothing when already there); with
// addZeros the skipped bits are written as 0.
void BitBufferByteAlign(BitBuffer* bits, int32_t addZeros);

}  // namespace qov::alac
