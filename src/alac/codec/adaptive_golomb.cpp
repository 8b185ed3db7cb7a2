#include "alac/codec/adaptive_golomb.hpp"

#include <bit>
#include <cstring>

#include "alac/codec/codec_types.hpp"

namespace qov::alac {

namespace {

constexpr uint32_t kQbShift = 9;
constexpr uint32_t kMaxPrefix = 9;      // nine one-bits mark an escaped value
constexpr uint32_t kRunEscapeBits = 16;  // an escaped zero-run count
constexpr uint32_t kMaxZeroRun = 65535;
constexpr uint32_t kMeanClamp = 65535;

inline uint32_t lead(uint32_t m) { return static_cast<uint32_t>(std::countl_zero(m)); }

// Rice parameter of a value for the current mean.
inline uint32_t value_k(uint32_t mean, uint32_t kb) {
  const uint32_t k = 31U - lead((mean >> kQbShift) + 3U);
  return k < kb ? k : kb;
}

// Rice parameter and modulus of a zero-run count for the current mean.
inline void run_k(uint32_t mean, uint32_t wb, uint32_t* k, uint32_t* m) {
  *k = lead(mean) - 24U + ((mean + 16U) >> 6);
  *m = ((1U << *k) - 1U) & wb;
}

// One code: q one-bits and a zero, then the remainder in k or k-1 bits; or,
// when q reaches the prefix limit, nine one-bits and the raw number. With the
// stream's parameters (k <= 14, 17-bit escapes) a code is at most 26 bits and
// goes out as one field; wider ones take two.
inline void put_code(BitBuffer* bs, uint32_t n, uint32_t k, uint32_t m, uint32_t escape_bits) {
  constexpr uint32_t kOnes = (1U << kMaxPrefix) - 1U;
  const uint32_t q = n / m;
  if (q >= kMaxPrefix) {
    if (escape_bits <= 32U - kMaxPrefix) {
      BitBufferWriteFast(bs, (kOnes << escape_bits) | (n & ((1U << escape_bits) - 1U)), kMaxPrefix + escape_bits);
    } else {
      BitBufferWriteFast(bs, kOnes, kMaxPrefix);
      BitBufferWriteFast(bs, n, escape_bits);
    }
    return;
  }
  const uint32_t prefix = ((1U << q) - 1U) << 1;  // q ones and a zero
  const uint32_t r = n - q * m;
  const uint32_t tail_bits = r == 0 ? k - 1U : k;
  const uint32_t tail = r == 0 ? 0U : r + 1U;
  if (q + 1U + tail_bits <= 32U) {
    BitBufferWriteFast(bs, (prefix << tail_bits) | tail, q + 1U + tail_bits);
  } else {
    BitBufferWriteFast(bs, prefix, q + 1U);
    BitBufferWriteFast(bs, tail, tail_bits);
  }
}

// Reads one code. Returns false when the code runs past the buffer.
inline bool get_code(BitBuffer* bs, uint32_t k, uint32_t m, uint32_t escape_bits, uint32_t* n) {
  const uint32_t byteIdx = bs->bitPos >> 3;
  if (std::endian::native == std::endian::little && !bs->overrun &&
      static_cast<uint64_t>(byteIdx) + 8U <= bs->byteSize) {
    // Well inside the buffer: at least 57 bits lie ahead, more than the
    // widest code (9 + 32), so the whole code is read from one window.
    uint64_t w;
    std::memcpy(&w, bs->data + byteIdx, 8);
    w = __builtin_bswap64(w) << (bs->bitPos & 7U);
    const auto ones = static_cast<uint32_t>(std::countl_one(w));
    if (ones >= kMaxPrefix) {
      *n = static_cast<uint32_t>((w << kMaxPrefix) >> (64U - escape_bits));
      bs->bitPos += kMaxPrefix + escape_bits;
      return true;
    }
    uint32_t v = ones * m;
    uint32_t used = ones + 1U;
    if (k > 1) {
      const auto extra = static_cast<uint32_t>((w << used) >> (64U - k));
      if (extra > 1) {
        v += extra - 1U;
        used += k;
      } else {
        used += k - 1U;
      }
    }
    bs->bitPos += used;
    *n = v;
    return true;
  }
  // The prefix: up to nine one-bits, ended by a zero unless all nine are ones.
  const uint32_t peek = BitBufferPeek(bs, kMaxPrefix);
  const uint32_t ones = lead(~(peek << (32U - kMaxPrefix)));
  const uint32_t q = ones > kMaxPrefix ? kMaxPrefix : ones;
  if (q >= kMaxPrefix) {
    BitBufferAdvance(bs, kMaxPrefix);
    const uint32_t raw = BitBufferRead(bs, static_cast<uint8_t>(escape_bits));
    if (bs->overrun) return false;
    *n = raw;
    return true;
  }
  BitBufferAdvance(bs, q + 1U);
  if (bs->overrun) return false;
  uint32_t v = q * m;
  if (k > 1) {
    const uint32_t extra = BitBufferPeek(bs, static_cast<uint8_t>(k));
    if (extra > 1) {
      v += extra - 1U;
      BitBufferAdvance(bs, k);
    } else {
      BitBufferAdvance(bs, k - 1U);
    }
    if (bs->overrun) return false;
  }
  *n = v;
  return true;
}

}  // namespace

void set_ag_params(AGParamRec* params, uint32_t m, uint32_t p, uint32_t k, uint32_t f, uint32_t s,
                   uint32_t maxrun) {
  params->mb = m;
  params->mb0 = m;
  params->pb = p;
  params->kb = k;
  params->wb = k >= 32 ? 0xFFFFFFFFU : ((1U << k) - 1U);
  params->qb = (1U << kQbShift) - p;
  params->fw = f;
  params->sw = s;
  params->maxrun = maxrun;
}

namespace {

// Where the coder's codes go: written to a bit buffer, or only counted.
struct CodeWriter {
  BitBuffer* bs;
  void code(uint32_t n, uint32_t k, uint32_t m, uint32_t escape_bits) { put_code(bs, n, k, m, escape_bits); }
  bool overrun() const { return bs->overrun; }
};

// The writer of the coder's hot path: codes gather left-aligned in a 64-bit
// register, and after each code the whole bytes go out with one unconditional
// 8-byte store into a scratch buffer, so no code waits for an earlier store
// and nothing branches on the fill level.
constexpr uint32_t kScratchBytes = 4096;

struct ScratchWriter {
  uint8_t* out;
  uint64_t acc = 0;  // pending bits, left-aligned
  uint32_t n = 0;    // pending bits, below 8 between codes

  void put(uint32_t value, uint32_t len) {  // 1 <= len <= 32, value < 2^len
    acc |= static_cast<uint64_t>(value) << (64U - n - len);
    n += len;
    const uint64_t be = __builtin_bswap64(acc);
    std::memcpy(out, &be, 8);
    const uint32_t whole = n >> 3;
    out += whole;
    acc <<= whole * 8U;  // whole is at most 4: n stays below 40
    n &= 7U;
  }
  void code(uint32_t v, uint32_t k, uint32_t m, uint32_t escape_bits) {
    constexpr uint32_t kOnes = (1U << kMaxPrefix) - 1U;
    const uint32_t q = v / m;
    if (q >= kMaxPrefix) {
      if (escape_bits <= 32U - kMaxPrefix) {
        put((kOnes << escape_bits) | (v & ((1U << escape_bits) - 1U)), kMaxPrefix + escape_bits);
      } else {
        put(kOnes, kMaxPrefix);
        put(v, escape_bits);
      }
      return;
    }
    const uint32_t r = v - q * m;
    const uint32_t tail_bits = r == 0 ? k - 1U : k;
    const uint32_t tail = r == 0 ? 0U : r + 1U;
    const uint32_t prefix = ((1U << q) - 1U) << 1;
    if (q + 1U + tail_bits <= 32U) {
      put((prefix << tail_bits) | tail, q + 1U + tail_bits);
    } else {
      put(prefix, q + 1U);
      if (tail_bits != 0) put(tail, tail_bits);
    }
  }
  static bool overrun() { return false; }
};

struct CodeCounter {
  uint32_t bits = 0;
  // The same lengths put_code writes: the escape form, or q ones and a zero
  // followed by k - 1 bits for a zero remainder and k bits otherwise.
  void code(uint32_t n, uint32_t k, uint32_t m, uint32_t escape_bits) {
    const uint32_t q = n / m;
    if (q >= kMaxPrefix) {
      bits += kMaxPrefix + escape_bits;
      return;
    }
    bits += q + 1U + k - (n - q * m == 0 ? 1U : 0U);
  }
  static bool overrun() { return false; }
};

template <class Sink>
int32_t code_values(const AGParamRec* params, const int32_t* pc, Sink& sink, uint32_t count, int32_t bitSize) {
  const uint64_t limit = bitSize >= 32 ? 0xFFFFFFFFULL : ((1ULL << bitSize) - 1ULL);
  uint32_t mean = params->mb;
  uint32_t zmode = 0;
  uint32_t c = 0;
  while (c < count) {
    const int32_t x = pc[c];
    // 2|x| for x >= 0, 2|x| - 1 for x < 0
    const uint32_t u = (static_cast<uint32_t>(x) << 1) ^ static_cast<uint32_t>(x >> 31);
    const uint32_t n = u - zmode;
    if (n > limit) return kAlacParamError;
    const uint32_t k = value_k(mean, params->kb);
    sink.code(n, k, (1U << k) - 1U, static_cast<uint32_t>(bitSize));
    ++c;
    zmode = 0;
    if (n > kMeanClamp) {
      mean = kMeanClamp;
    } else {
      mean = mean + params->pb * u - ((params->pb * mean) >> kQbShift);
    }
    if ((mean << 2) < (1U << kQbShift) && c < count) {
      uint32_t run = 0;
      while (c < count && pc[c] == 0 && run < kMaxZeroRun) {
        ++run;
        ++c;
      }
      uint32_t kz = 0, mz = 0;
      run_k(mean, params->wb, &kz, &mz);
      sink.code(run, kz, mz, kRunEscapeBits);
      zmode = run >= kMaxZeroRun ? 0U : 1U;
      mean = 0;
    }
    if (sink.overrun()) return kAlacBitstreamError;
  }
  return kAlacNoErr;
}

bool valid_comp_args(const AGParamRec* params, const int32_t* pc, int32_t numSamples, int32_t bitSize) {
  if (params == nullptr || numSamples < 0 || bitSize < 1 || bitSize > 32 || params->kb < 1 || params->kb > 31)
    return false;
  return numSamples == 0 || pc != nullptr;
}

}  // namespace

int32_t dyn_comp(const AGParamRec* params, const int32_t* pc, BitBuffer* bitstream, int32_t numSamples,
                 int32_t bitSize, uint32_t* outNumBits) {
  if (outNumBits != nullptr) *outNumBits = 0;
  if (bitstream == nullptr || !valid_comp_args(params, pc, numSamples, bitSize)) return kAlacParamError;
  const uint32_t start = BitBufferGetPosition(bitstream);
  // Each value takes at most one value code (nine ones and bitSize bits) and
  // one zero-run code (nine ones and 16 bits). When that fits the scratch
  // buffer and the stream, the codes are written there and copied over.
  const uint64_t worst_bits = static_cast<uint64_t>(numSamples) *
                              (2U * kMaxPrefix + kRunEscapeBits + static_cast<uint32_t>(bitSize));
  if (!bitstream->overrun && worst_bits + 8U <= 8ULL * (kScratchBytes - 16U) &&
      worst_bits <= BitBufferRemaining(bitstream)) {
    uint8_t scratch[kScratchBytes];
    const uint32_t lead = start & 7U;
    uint8_t* const first = bitstream->data + (start >> 3);
    ScratchWriter w{scratch};
    if (lead != 0) {
      w.acc = static_cast<uint64_t>(*first >> (8U - lead)) << (64U - lead);
      w.n = lead;
    }
    const int32_t s = code_values(params, pc, w, static_cast<uint32_t>(numSamples), bitSize);
    // Whole bytes, then the last partial byte merged with the bits after it;
    // on a refused value the codes before it stay written, as below.
    const auto whole = static_cast<uint32_t>(w.out - scratch);
    std::memcpy(first, scratch, whole);
    if (w.n != 0) {
      const auto keep = static_cast<uint8_t>((1U << (8U - w.n)) - 1U);
      first[whole] = static_cast<uint8_t>((static_cast<uint8_t>(w.acc >> 56) & ~keep) | (first[whole] & keep));
    }
    bitstream->bitPos = (start & ~7U) + whole * 8U + w.n;
    if (s != kAlacNoErr) return s;
    if (outNumBits != nullptr) *outNumBits = bitstream->bitPos - start;
    return kAlacNoErr;
  }
  CodeWriter sink{bitstream};
  const int32_t s = code_values(params, pc, sink, static_cast<uint32_t>(numSamples), bitSize);
  if (s != kAlacNoErr) return s;
  if (bitstream->overrun) return kAlacBitstreamError;
  if (outNumBits != nullptr) *outNumBits = BitBufferGetPosition(bitstream) - start;
  return kAlacNoErr;
}

int32_t dyn_comp_bits(const AGParamRec* params, const int32_t* pc, int32_t numSamples, int32_t bitSize,
                      uint32_t* outNumBits) {
  if (outNumBits != nullptr) *outNumBits = 0;
  if (!valid_comp_args(params, pc, numSamples, bitSize)) return kAlacParamError;
  CodeCounter sink;
  const int32_t s = code_values(params, pc, sink, static_cast<uint32_t>(numSamples), bitSize);
  if (s != kAlacNoErr) return s;
  if (outNumBits != nullptr) *outNumBits = sink.bits;
  return kAlacNoErr;
}

bool dyn_comp_has_ambiguous_clamp(const AGParamRec* params, const int32_t* pc, int32_t numSamples) {
  if (params == nullptr || pc == nullptr || numSamples <= 0) return false;
  const auto count = static_cast<uint32_t>(numSamples);
  bool candidate = false;
  for (uint32_t i = 0; i < count && !candidate; ++i) candidate = pc[i] == 32768;
  if (!candidate) return false;
  uint32_t mean = params->mb;
  uint32_t zmode = 0;
  uint32_t c = 0;
  while (c < count) {
    const int32_t x = pc[c];
    const uint32_t u = (static_cast<uint32_t>(x) << 1) ^ static_cast<uint32_t>(x >> 31);
    const uint32_t n = u - zmode;
    if (zmode == 1 && n == kMeanClamp) return true;
    ++c;
    zmode = 0;
    mean = n > kMeanClamp ? kMeanClamp : mean + params->pb * u - ((params->pb * mean) >> kQbShift);
    if ((mean << 2) < (1U << kQbShift) && c < count) {
      uint32_t run = 0;
      while (c < count && pc[c] == 0 && run < kMaxZeroRun) {
        ++run;
        ++c;
      }
      zmode = run >= kMaxZeroRun ? 0U : 1U;
      mean = 0;
    }
  }
  return false;
}

int32_t dyn_decomp(const AGParamRec* params, BitBuffer* bitstream, int32_t* pc, int32_t numSamples,
                   int32_t maxSize, uint32_t* outNumBits) {
  if (outNumBits != nullptr) *outNumBits = 0;
  if (params == nullptr || bitstream == nullptr || numSamples < 0 || maxSize < 1 || maxSize > 32 ||
      params->kb < 1 || params->kb > 31)
    return kAlacParamError;
  if (numSamples > 0 && pc == nullptr) return kAlacParamError;
  if (bitstream->overrun) return kAlacBitstreamError;
  const uint32_t start = BitBufferGetPosition(bitstream);
  const auto count = static_cast<uint32_t>(numSamples);
  uint32_t mean = params->mb;
  uint32_t zmode = 0;
  uint32_t c = 0;
  while (c < count) {
    const uint32_t k = value_k(mean, params->kb);
    uint32_t n = 0;
    if (!get_code(bitstream, k, (1U << k) - 1U, static_cast<uint32_t>(maxSize), &n)) return kAlacBitstreamError;
    const uint32_t nd = n + zmode;
    const uint32_t mag = (nd >> 1) + (nd & 1U);  // (nd + 1) >> 1 without overflow
    pc[c] = (nd & 1U) != 0 ? static_cast<int32_t>(0U - mag) : static_cast<int32_t>(mag);
    ++c;
    zmode = 0;
    if (n > kMeanClamp) {
      mean = kMeanClamp;
    } else {
      mean = mean + params->pb * nd - ((params->pb * mean) >> kQbShift);
    }
    if ((mean << 2) < (1U << kQbShift) && c < count) {
      uint32_t kz = 0, mz = 0;
      run_k(mean, params->wb, &kz, &mz);
      uint32_t run = 0;
      if (!get_code(bitstream, kz, mz, kRunEscapeBits, &run)) return kAlacBitstreamError;
      if (run > count - c) return kAlacBitstreamError;
      for (uint32_t i = 0; i < run; ++i) pc[c++] = 0;
      zmode = run >= kMaxZeroRun ? 0U : 1U;
      mean = 0;
    }
  }
  if (outNumBits != nullptr) *outNumBits = BitBufferGetPosition(bitstream) - start;
  return kAlacNoErr;
}

}  // namespace qov::alac
