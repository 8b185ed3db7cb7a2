/*
 * Bounded MSB-first bit access over a caller-owned byte array. Read, Write and Advance check the
 * remaining bit count before moving the position; on failure they set overrun and leave the
 * position as it was. Read and Write share two access paths. On little-endian hosts, a field whose
 * start byte has eight buffer bytes from it goes through one byte-swapped 64-bit word. Any other
 * field uses a five-byte window. BitBufferInit must run first, since it resets the position and
 * the flag.
 */
#include "alac/codec/bit_buffer.hpp"

#include <bit>
#include <cstring>

namespace qov::alac {

namespace {

// n of 64 or more is special-cased because shifting 1ULL by 64 is undefined.
inline uint64_t low_mask(uint32_t n) { return n >= 64 ? ~0ULL : ((1ULL << n) - 1ULL); }

}  // namespace

void BitBufferInit(BitBuffer* bits, uint8_t* buffer, uint32_t byteSize) {
  bits->data = buffer;
  // A null buffer gets size 0, so every later access finds no bits remaining instead of touching
  // memory.
  bits->byteSize = buffer != nullptr ? byteSize : 0;
  bits->bitPos = 0;
  bits->overrun = false;
}

uint32_t BitBufferRemaining(const BitBuffer* bits) {
  // The product is formed in 64 bits because byteSize * 8 can exceed 32 bits.
  const uint64_t total = static_cast<uint64_t>(bits->byteSize) * 8U;
  return bits->bitPos >= total ? 0U : static_cast<uint32_t>(total - bits->bitPos);
}

uint32_t BitBufferPeek(const BitBuffer* bits, uint8_t numBits) {
  if (numBits == 0 || numBits > 32) return 0;
  const uint32_t byteIdx = bits->bitPos >> 3;
  const uint32_t shift = bits->bitPos & 7U;
  // shift + numBits is at most 39, so the field lies inside the swapped word. Example: bitPos 13
  // and numBits 5 give byteIdx 1 and shift 5, and the field is (w >> 54) & 31.
  if (std::endian::native == std::endian::little && static_cast<uint64_t>(byteIdx) + 8U <= bits->byteSize) {
    uint64_t w;
    std::memcpy(&w, bits->data + byteIdx, 8);
    w = __builtin_bswap64(w);
    return static_cast<uint32_t>((w >> (64U - shift - numBits)) & low_mask(numBits));
  }
  // Near the end: gather the (at most five) bytes the field touches into a
  // 40-bit window, zeros past the end.
  uint64_t window = 0;
  for (uint32_t i = 0; i < 5; ++i) {
    const uint64_t idx = static_cast<uint64_t>(byteIdx) + i;
    const uint64_t byte = idx < bits->byteSize ? bits->data[idx] : 0U;
    window = (window << 8) | byte;
  }
  // Still at most 39 bits, so the field fits the 40-bit window: shift 3 with numBits 32 shifts
  // down by 5.
  return static_cast<uint32_t>((window >> (40U - shift - numBits)) & low_mask(numBits));
}

uint32_t BitBufferRead(BitBuffer* bits, uint8_t numBits) {
  if (numBits == 0) return 0;
  // Checking before Peek keeps the position unchanged on failure, and Peek's zero-padding never
  // reaches a caller.
  if (numBits > 32 || BitBufferRemaining(bits) < numBits) {
    bits->overrun = true;
    return 0;
  }
  const uint32_t v = BitBufferPeek(bits, numBits);
  bits->bitPos += numBits;
  return v;
}

void BitBufferAdvance(BitBuffer* bits, uint32_t numBits) {
  if (BitBufferRemaining(bits) < numBits) {
    bits->overrun = true;
    return;
  }
  bits->bitPos += numBits;
}

void BitBufferWrite(BitBuffer* bits, uint32_t value, uint32_t numBits) {
  if (numBits == 0) return;
  if (numBits > 32 || BitBufferRemaining(bits) < numBits) {
    bits->overrun = true;
    return;
  }
  const uint32_t byteIdx = bits->bitPos >> 3;
  const uint32_t shift = bits->bitPos & 7U;
  if (std::endian::native == std::endian::little && static_cast<uint64_t>(byteIdx) + 8U <= bits->byteSize) {
    // Replace the field inside one big-endian 64-bit window.
    uint64_t w;
    std::memcpy(&w, bits->data + byteIdx, 8);
    w = __builtin_bswap64(w);
    const uint32_t down64 = 64U - shift - numBits;
    const uint64_t m64 = low_mask(numBits) << down64;
    w = (w & ~m64) | ((static_cast<uint64_t>(value) << down64) & m64);
    w = __builtin_bswap64(w);
    std::memcpy(bits->data + byteIdx, &w, 8);
    bits->bitPos += numBits;
    return;
  }
  const uint32_t down = 40U - shift - numBits;
  const uint64_t v = (static_cast<uint64_t>(value) & low_mask(numBits)) << down;
  const uint64_t m = low_mask(numBits) << down;
  // This is the number of bytes the field touches: shift 6 with numBits 5 gives (6 + 5 + 7) >> 3 =
  // 2.
  const uint32_t nbytes = (shift + numBits + 7U) >> 3;
  for (uint32_t i = 0; i < nbytes; ++i) {
    // Window byte i occupies bits 39-8i down to 32-8i, so shifting by 32-8i brings it to the low 8
    // bits.
    const uint32_t sh = 32U - 8U * i;
    const auto vb = static_cast<uint8_t>(v >> sh);
    const auto mb = static_cast<uint8_t>(m >> sh);
    uint8_t& b = bits->data[byteIdx + i];
    b = static_cast<uint8_t>((b & static_cast<uint8_t>(~mb)) | vb);
  }
  bits->bitPos += numBits;
}

uint32_t BitBufferGetPosition(const BitBuffer* bits) { return bits->bitPos; }

void BitBufferByteAlign(BitBuffer* bits, int32_t addZeros) {
  // bitPos 13 has 13 & 7 = 5, so pad is (8 - 5) & 7 = 3; an aligned position gives 0.
  const uint32_t pad = (8U - (bits->bitPos & 7U)) & 7U;
  if (pad == 0) return;
  if (addZeros != 0) {
    BitBufferWrite(bits, 0, pad);
  } else {
    BitBufferAdvance(bits, pad);
  }
}

}  // namespace qov::alac
