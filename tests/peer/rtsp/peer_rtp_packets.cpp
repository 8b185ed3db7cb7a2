/*
 * Reads and writes the receiver's UDP packets without keeping any state. Big-endian readers and
 * writers sit under the other functions. An RTP header parser feeds the audio-packet opener, which
 * cuts a packet into header, ciphertext, tag and trailer and authenticates it with the stream key.
 * The remaining functions parse PT84 and PT86, build PT85 requests, and build the 32-byte timing
 * request and check its reply. The reply check compares against bytes that
 * peer_build_timing_request placed in the request, and against NTP times such as peer_ntp_now
 * gives.
 */
#include "peer/rtsp/peer_rtp_packets.hpp"

#include <chrono>

#include "peer/rtsp/peer_aead.hpp"

namespace qov::testpeer {

uint16_t peer_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t peer_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
// The high half comes from p[0..3] and the low half from p[4..7], so eight bytes must be readable.
uint64_t peer_be64(const uint8_t* p) { return (static_cast<uint64_t>(peer_be32(p)) << 32) | peer_be32(p + 4); }

namespace {
// Writes at and at+1 with no bounds check, so callers size the buffer before calling.
void put16(Bytes& b, std::size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put64(Bytes& b, std::size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
}  // namespace

bool peer_parse_rtp_header(const uint8_t* p, std::size_t n, PeerRtpHeader& out) {
  // Only the fixed 12 bytes are checked and read; any CSRC list or extension after them is left to
  // callers through csrc_count and extension.
  if (n < 12) return false;
  out.version = static_cast<uint8_t>(p[0] >> 6);
  out.padding = (p[0] & 0x20) != 0;
  out.extension = (p[0] & 0x10) != 0;
  out.csrc_count = static_cast<uint8_t>(p[0] & 0x0F);
  out.marker = (p[1] & 0x80) != 0;
  out.payload_type = static_cast<uint8_t>(p[1] & 0x7F);
  out.seq = peer_be16(p + 2);
  out.timestamp = peer_be32(p + 4);
  out.ssrc = peer_be32(p + 8);
  return true;
}

bool peer_open_audio_packet(const Bytes& stream_key, const uint8_t* p, std::size_t n, PeerOpenedAudio& out,
                            std::string& reason) {
  // Reset first, so a failed call never leaves fields from an earlier packet behind.
  out = PeerOpenedAudio{};
  // 36 bytes is 12 header, 16 tag and 8 trailer; an empty ciphertext is allowed, so n = 36 gives
  // cipher_len 0.
  if (n < 12 + 16 + 8) {
    reason = "audio packet shorter than header, tag and trailer";
    return false;
  }
  // The result is ignored because n was already checked to be at least 12.
  peer_parse_rtp_header(p, n, out.header);
  if (out.header.version != 2 || out.header.extension || out.header.csrc_count != 0) {
    reason = "audio packet is not plain RTP version 2";
    return false;
  }
  // For n = 400: cipher_len 364, the tag starts at byte 376 and the trailer at byte 392.
  const std::size_t cipher_len = n - 12 - 16 - 8;
  const uint8_t* tag = p + 12 + cipher_len;
  const uint8_t* trailer = tag + 16;
  out.trailer.assign(trailer, trailer + 8);
  // Walking from byte 7 down makes byte 0 the lowest, so a trailer starting 01 02 followed by
  // zeros gives 0x0201.
  for (int i = 7; i >= 0; --i) out.nonce_counter = (out.nonce_counter << 8) | trailer[i];
  out.trailer_is_seq = (out.nonce_counter & 0xFFFF) == out.header.seq;
  uint8_t nonce[12] = {0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = trailer[i];
  // The additional data is the 8 header bytes from offset 4, the timestamp and SSRC, so any change
  // to them fails authentication.
  auto plain = peer_aead_open(stream_key, nonce, p + 4, 8, p + 12, cipher_len, tag);
  if (!plain) {
    reason = "audio packet does not authenticate under the stream key";
    return false;
  }
  out.payload = std::move(*plain);
  return true;
}

PeerPt84 peer_parse_pt84(const Bytes& d) {
  PeerPt84 out;
  // Under 20 bytes everything stays zero; over 20 the fields are still read but well_formed stays
  // false.
  if (d.size() < 20) return out;
  // 0xD4 is the marker bit (0x80) plus payload type 84.
  out.well_formed = d.size() == 20 && d[0] == 0x90 && d[1] == 0xD4;
  out.counter = peer_be16(&d[2]);
  out.rtp_time = peer_be32(&d[4]);
  out.ntp = peer_be64(&d[8]);
  out.rtp_time_again = peer_be32(&d[16]);
  return out;
}

Bytes peer_build_pt85(uint16_t first_seq, uint16_t count, std::size_t length, bool marker, uint16_t counter) {
  // The buffer is at least 8 bytes so the writes at 2..7 stay in bounds, then it is cut to length.
  // With length 6, first_seq survives at bytes 4-5 and count is cut off.
  Bytes b(length < 8 ? 8 : length, 0);
  b[0] = 0x80;
  // With the marker set this gives 0x80 | 85 = 0xD5.
  b[1] = static_cast<uint8_t>((marker ? 0x80 : 0x00) | 85);
  put16(b, 2, counter);
  // Lengths of 12 or more put the fields at 8 and 10, so bytes 4-7 stay zero.
  const std::size_t at = length >= 12 ? 8 : 4;
  put16(b, at, first_seq);
  put16(b, at + 2, count);
  b.resize(length);
  return b;
}

PeerPt86 peer_parse_pt86(const Bytes& d) {
  PeerPt86 out;
  if (d.size() < 4) return out;
  // 0xD6 is the marker bit with type 86; seq and inner are filled even when the first two bytes do
  // not match.
  out.well_formed = d[0] == 0x80 && d[1] == 0xD6;
  out.seq = peer_be16(&d[2]);
  // Everything after byte 4 is kept, so a 4-byte packet gives an empty inner.
  out.inner.assign(d.begin() + 4, d.end());
  return out;
}

uint64_t peer_ntp_now() {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const int64_t sec = ns / 1000000000;
  const uint64_t rem = static_cast<uint64_t>(ns - sec * 1000000000);
  // 2208988800 seconds separate the NTP era start (1900) from the Unix epoch. The fraction is
  // rem·2^32/10^9, and rem < 10^9 keeps rem << 32 below 2^62. For example, rem = 500000000 gives a
  // fraction of 0x80000000.
  return ((static_cast<uint64_t>(sec) + 2208988800ULL) << 32) | ((rem << 32) / 1000000000ULL);
}

Bytes peer_build_timing_request(uint16_t seq, uint32_t cookie, uint64_t transmit_ntp) {
  // Zero-filled, so bytes 8-23 stay zero and only the transmit time is set at 24-31.
  Bytes b(32, 0);
  b[0] = 0x80;
  b[1] = 0xD2;
  put16(b, 2, seq);
  b[4] = static_cast<uint8_t>(cookie >> 24);
  b[5] = static_cast<uint8_t>(cookie >> 16);
  b[6] = static_cast<uint8_t>(cookie >> 8);
  b[7] = static_cast<uint8_t>(cookie);
  put64(b, 24, transmit_ntp);
  return b;
}

bool peer_check_timing_reply(const Bytes& request, const Bytes& reply, uint64_t sent_ntp, uint64_t received_ntp,
                             std::string& reason) {
  // The checks run in order and only the first failure is reported.
  if (request.size() < 32) {
    reason = "request shorter than 32 bytes";
    return false;
  }
  if (reply.size() != 32) {
    reason = "reply is " + std::to_string(reply.size()) + " bytes, not 32";
    return false;
  }
  if (reply[0] != 0x80 || reply[1] != 0xD3) {
    reason = "reply does not begin 80 d3";
    return false;
  }
  for (std::size_t i = 2; i < 8; ++i)
    if (reply[i] != request[i]) {
      reason = "reply bytes 2-7 differ from the request";
      return false;
    }
  // Reply bytes 8-15 must equal request bytes 24-31, the transmit time the request carried.
  for (std::size_t i = 0; i < 8; ++i)
    if (reply[8 + i] != request[24 + i]) {
      reason = "reply origin is not the request's transmit time";
      return false;
    }
  const uint64_t rx = peer_be64(&reply[16]);
  const uint64_t tx = peer_be64(&reply[24]);
  if (tx < rx) {
    reason = "reply transmit time before its receive time";
    return false;
  }
  // Both ends read the same system clock on loopback; two seconds of slack
  // covers a loaded machine without letting a stale or zero time through.
  constexpr uint64_t kSlack = 2ULL << 32;
  // kSlack is 2 seconds in 32.32 form: rx may be up to 2 s before sent_ntp and tx up to 2 s after
  // received_ntp.
  if (rx + kSlack < sent_ntp || tx > received_ntp + kSlack) {
    reason = "reply times are not current";
    return false;
  }
  return true;
}

}  // namespace qov::testpeer
