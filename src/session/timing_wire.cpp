/*
 * Builds the responder's reply to one datagram: a 32-byte timing reply to a timing request, a
 * 48-byte NTP server reply to anything else that is long enough, or nothing at all.
 */
#include "session/timing_wire.hpp"

#include <cstring>

#include "rtp/ntp_time.hpp"

namespace qov {
namespace {

// Writes the most significant byte first: 0x0102030405060708 is written as 01 02 03 04 05 06 07
// 08.
void put_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

}  // namespace

bool is_timing_request(const uint8_t* request, std::size_t length) {
  return request != nullptr && length >= kTimingRequestMinBytes && request[0] == 0x80 && request[1] == 0xD2;
}

std::vector<uint8_t> build_timing_response_at(const uint8_t* request, std::size_t length, uint64_t ntp_first,
                                              uint64_t ntp_second) {
  if (request == nullptr || length < kTimingRequestMinBytes) return {};
  if (is_timing_request(request, length)) {
    std::vector<uint8_t> r(32, 0);
    r[0] = 0x80;
    r[1] = 0xD3;
    std::memcpy(r.data() + 2, request + 2, 6);
    std::memcpy(r.data() + 8, request + 24, 8);
    put_be64(r.data() + 16, ntp_first);
    put_be64(r.data() + 24, ntp_second);
    return r;
  }
  if (length < kNtpRequestMinBytes) return {};
  std::vector<uint8_t> r(48, 0);
  // Keeps the request's version bits and sets mode 4: a request byte of 0x23 gives 0x24.
  r[0] = static_cast<uint8_t>((request[0] & 0x38) | 0x04);
  r[1] = 1;
  r[2] = request[2];
  r[3] = 0xEC;
  std::memcpy(r.data() + 12, "QONT", 4);
  put_be64(r.data() + 16, ntp_first);
  // The client's transmit time becomes the reply's origin time, which lets the client pair the
  // reply with its request.
  std::memcpy(r.data() + 24, request + 40, 8);
  put_be64(r.data() + 32, ntp_first);
  put_be64(r.data() + 40, ntp_second);
  return r;
}

std::vector<uint8_t> qo_a18_build_timing_response_kix(const uint8_t* request, std::size_t length) {
  if (request == nullptr || length < kTimingRequestMinBytes) return {};
  // This is checked before the clock is read, so a dropped datagram costs no clock reading.
  if (!is_timing_request(request, length) && length < kNtpRequestMinBytes) return {};
  const uint64_t first = unix_to_ntp_now();
  const uint64_t second = unix_to_ntp_now();
  return build_timing_response_at(request, length, first, second);
}

}  // namespace qov
