#pragma once
// The record of a pair pipe: one 352-frame block of the pair's stereo PCM
// plus the pair clock, 1456 bytes, every field little-endian. The supervisor
// writes each block into the pipes of both legs of a stereo pair; record
// serial n is RTP packet n of each leg, with sequence number base + n and
// timestamp base + 352 n, due at T(n) = pair start + n x 352 / 44100 s.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qov {

inline constexpr std::size_t kAlpha09PairRecordBytes = 1456;
inline constexpr uint32_t kAlpha09PairRecordMagic = 0x51303950;  // the bytes "P90Q"
inline constexpr uint32_t kAlpha09PairRecordVersion = 1;
inline constexpr uint16_t kAlpha09PairRecordFrames = 352;
inline constexpr std::size_t kAlpha09PairRecordSamples = 2 * kAlpha09PairRecordFrames;

// Record flags: captured PCM, captured PCM after a data discontinuity, silence.
inline constexpr uint32_t kAlpha09PairFlagCaptured = 0;
inline constexpr uint32_t kAlpha09PairFlagDiscontinuity = 1;
inline constexpr uint32_t kAlpha09PairFlagSilence = 2;

struct QoAlpha09PairPcmRecord {
  uint32_t magic = kAlpha09PairRecordMagic;
  uint32_t version = kAlpha09PairRecordVersion;
  uint64_t serial = 0;
  uint64_t pair_start_mono_ns = 0;
  uint64_t pair_start_ntp64 = 0;
  uint32_t base_rtp_ts = 0;
  uint16_t base_rtp_seq = 0;
  uint16_t frames = kAlpha09PairRecordFrames;
  uint32_t flags = kAlpha09PairFlagCaptured;
  std::array<int16_t, kAlpha09PairRecordSamples> pcm{};  // interleaved, left first
  uint32_t reserved = 0;
};

using PairRecordBytes = std::array<uint8_t, kAlpha09PairRecordBytes>;

PairRecordBytes encode_pair_record(const QoAlpha09PairPcmRecord& record);
// Takes every field as it stands; the checks are the reader's.
QoAlpha09PairPcmRecord decode_pair_record(const uint8_t* bytes);

// The header check of a reader: magic and version as one 64-bit value, and
// 352 frames. False with the fault line's values in reason.
bool pair_record_header_ok(const QoAlpha09PairPcmRecord& record, std::string& reason);

// The pair clock as the broker arms it for its first record.
struct PairClockStart {
  uint64_t pair_start_mono_ns = 0;
  uint64_t pair_start_ntp64 = 0;
};
// NTP 32.32 of a system-clock reading in nanoseconds since 1970; a reading at
// or before the epoch gives the epoch itself.
uint64_t pair_clock_ntp_of_unix_ns(int64_t unix_ns);
// 64 ms after the given readings: the steady start and its NTP time.
PairClockStart pair_clock_arm(uint64_t steady_now_ns, int64_t unix_ns);

}  // namespace qov
