#pragma once
// 16-bit RTP sequence number arithmetic (RFC 3550 serial-number style): the
// distance a - b is taken modulo 65536 into -32768..32767, so a distance of
// exactly 32768 counts as "before".
#include <cstdint>

namespace qov {

inline int qozypro_rtp_seq_delta_signed(uint16_t a, uint16_t b) {
  const int d = static_cast<int>(static_cast<uint16_t>(a - b));
  return d > 32767 ? d - 65536 : d;
}

inline bool qozypro_rtp_seq_after(uint16_t a, uint16_t b) { return qozypro_rtp_seq_delta_signed(a, b) > 0; }
inline bool qozypro_rtp_seq_before(uint16_t a, uint16_t b) { return qozypro_rtp_seq_delta_signed(a, b) < 0; }
inline bool qozypro_rtp_seq_same(uint16_t a, uint16_t b) { return a == b; }

}  // namespace qov
