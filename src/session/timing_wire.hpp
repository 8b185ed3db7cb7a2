#pragma once
// Replies of the timing responder. Every multi-byte field is big-endian.
//
// Timing request (receiver -> sender), at least 32 bytes:
//   0: 0x80   1: 0xD2   2-3: sequence   4-7: copied   8-23: not read
//   24-31: the receiver's transmit time, NTP 32.32
// Timing reply, 32 bytes:
//   0: 0x80   1: 0xD3   2-7: request bytes 2-7   8-15: request bytes 24-31
//   16-23: receive time   24-31: transmit time (a later reading)
// NTP server reply (RFC 5905 mode 4) to any other datagram of 48 bytes or
// more, 48 bytes:
//   0: (request byte 0 & 0x38) | 0x04   1: stratum 1   2: request byte 2
//   3: precision 0xEC   4-11: root delay and dispersion 0   12-15: "QONT"
//   16-23: reference time t1   24-31: request bytes 40-47   32-39: t1
//   40-47: transmit time t2
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qov {

inline constexpr std::size_t kTimingRequestMinBytes = 32;
inline constexpr std::size_t kNtpRequestMinBytes = 48;

// The reply due for one datagram, reading the wall clock twice; empty when
// none is due (shorter than 32 bytes, or not a timing request and shorter
// than 48 bytes).
std::vector<uint8_t> qo_a18_build_timing_response_kix(const uint8_t* request, std::size_t length);
// The same with the two NTP 32.32 readings given (first, then second).
std::vector<uint8_t> build_timing_response_at(const uint8_t* request, std::size_t length, uint64_t ntp_first,
                                              uint64_t ntp_second);

bool is_timing_request(const uint8_t* request, std::size_t length);

}  // namespace qov
