/*
 * Converts the pair record to and from its fixed byte layout, checks a decoded header, and
 * computes the pair clock's start values. Encoding and decoding walk the same offsets field by
 * field, so a record read back equals the one written. decode leaves all validation to
 * pair_record_header_ok, which the reader calls afterwards.
 */
#include "sources/pair_record.hpp"

#include <type_traits>

#include "rtp/ntp_time.hpp"

namespace qov {

namespace {

// Goes through the unsigned type and writes the low byte first, so an int16_t sample of -2 is
// stored as FE FF.
template <typename T>
void put_le(uint8_t* p, T v) {
  using U = std::make_unsigned_t<T>;
  U x = static_cast<U>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    p[i] = static_cast<uint8_t>(x & 0xFF);
    x = static_cast<U>(x >> 8);
  }
}

template <typename T>
T get_le(const uint8_t* p) {
  using U = std::make_unsigned_t<T>;
  U x = 0;
  // Reads from the last byte down, shifting each earlier byte in below the bytes already read; the
  // bytes 34 12 give 0x1234.
  for (std::size_t i = sizeof(T); i-- > 0;) x = static_cast<U>((x << 8) | p[i]);
  return static_cast<T>(x);
}

// The header takes offsets 0 to 43. 704 samples at 2 bytes each put the reserved word at 44 + 1408
// = 1452, and the assert ties that to the 1456-byte record size.
constexpr std::size_t kPcmOffset = 44;
constexpr std::size_t kReservedOffset = kPcmOffset + 2 * kAlpha09PairRecordSamples;
static_assert(kReservedOffset + 4 == kAlpha09PairRecordBytes);

// 64 ms in NTP 32.32: floor(0.064 x 2^32).
constexpr uint64_t kNtp64Ms = 0x10624DD2ULL;
constexpr uint64_t kPairStartLeadNs = 64000000ULL;

}  // namespace

PairRecordBytes encode_pair_record(const QoAlpha09PairPcmRecord& r) {
  PairRecordBytes b{};
  uint8_t* p = b.data();
  put_le<uint32_t>(p + 0, r.magic);
  put_le<uint32_t>(p + 4, r.version);
  put_le<uint64_t>(p + 8, r.serial);
  put_le<uint64_t>(p + 16, r.pair_start_mono_ns);
  put_le<uint64_t>(p + 24, r.pair_start_ntp64);
  put_le<uint32_t>(p + 32, r.base_rtp_ts);
  put_le<uint16_t>(p + 36, r.base_rtp_seq);
  put_le<uint16_t>(p + 38, r.frames);
  put_le<uint32_t>(p + 40, r.flags);
  for (std::size_t i = 0; i < kAlpha09PairRecordSamples; ++i) put_le<int16_t>(p + kPcmOffset + 2 * i, r.pcm[i]);
  put_le<uint32_t>(p + kReservedOffset, r.reserved);
  return b;
}

QoAlpha09PairPcmRecord decode_pair_record(const uint8_t* p) {
  QoAlpha09PairPcmRecord r;
  r.magic = get_le<uint32_t>(p + 0);
  r.version = get_le<uint32_t>(p + 4);
  r.serial = get_le<uint64_t>(p + 8);
  r.pair_start_mono_ns = get_le<uint64_t>(p + 16);
  r.pair_start_ntp64 = get_le<uint64_t>(p + 24);
  r.base_rtp_ts = get_le<uint32_t>(p + 32);
  r.base_rtp_seq = get_le<uint16_t>(p + 36);
  r.frames = get_le<uint16_t>(p + 38);
  r.flags = get_le<uint32_t>(p + 40);
  for (std::size_t i = 0; i < kAlpha09PairRecordSamples; ++i) r.pcm[i] = get_le<int16_t>(p + kPcmOffset + 2 * i);
  r.reserved = get_le<uint32_t>(p + kReservedOffset);
  return r;
}

bool pair_record_header_ok(const QoAlpha09PairPcmRecord& r, std::string& reason) {
  // Packing magic and version into one value lets a single comparison reject a wrong value in
  // either field; frames must also equal 352.
  const uint64_t head = (static_cast<uint64_t>(r.version) << 32) | r.magic;
  const uint64_t want = (static_cast<uint64_t>(kAlpha09PairRecordVersion) << 32) | kAlpha09PairRecordMagic;
  if (head == want && r.frames == kAlpha09PairRecordFrames) return true;
  reason = "magic=" + std::to_string(r.magic) + " version=" + std::to_string(r.version) +
           " frames=" + std::to_string(r.frames);
  return false;
}

uint64_t pair_clock_ntp_of_unix_ns(int64_t unix_ns) {
  // The epoch offset shifted left by 32 puts whole seconds in the high half with a zero fraction.
  if (unix_ns <= 0) return kNtpUnixEpochOffsetSeconds << 32;
  return unix_ns_to_ntp64(unix_ns);
}

PairClockStart pair_clock_arm(uint64_t steady_now_ns, int64_t unix_ns) {
  // The steady value gains 64,000,000 ns and the NTP value gains the 64 ms fraction; in the NTP
  // sum, any overflow of the fraction carries into the seconds half.
  return {steady_now_ns + kPairStartLeadNs, pair_clock_ntp_of_unix_ns(unix_ns) + kNtp64Ms};
}

}  // namespace qov
