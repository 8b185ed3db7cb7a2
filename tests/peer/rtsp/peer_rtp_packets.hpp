#pragma once
// The UDP packets a receiver sees and sends, written from RFC 3550 and the
// audio sealing the stream key is for: RTP audio packets (12-byte header,
// ChaCha20-Poly1305 ciphertext, 16-byte tag, 8-byte nonce trailer), the PT84
// time-sync packets on the control port, the PT85 retransmit requests a
// receiver sends and the PT86 replies that wrap a resent packet, and the
// 32-byte 0x80 0xD2 / 0xD3 timing exchange. Multi-byte fields big-endian.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qov::testpeer {

using Bytes = std::vector<uint8_t>;

struct PeerRtpHeader {
  uint8_t version = 0;
  bool padding = false;
  bool extension = false;
  uint8_t csrc_count = 0;
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
};

// False when fewer than 12 bytes.
bool peer_parse_rtp_header(const uint8_t* p, std::size_t n, PeerRtpHeader& out);

struct PeerOpenedAudio {
  PeerRtpHeader header;
  Bytes payload;                // the ALAC access unit
  Bytes trailer;                // the 8 bytes after the tag
  uint64_t nonce_counter = 0;   // the trailer as a 64-bit little-endian number
  // The trailer's first two bytes are seq little-endian. The higher six bytes
  // are zero until the sender's nonce counter passes a wrap or a re-anchor of
  // seq: a sender may not reuse a nonce, so they count upward from there.
  bool trailer_is_seq = false;
};

// Opens one audio packet with the 32-byte stream key: nonce = 4 zero bytes
// and the 8-byte trailer, additional data = header bytes 4..11 (timestamp and
// SSRC). False with a reason when the packet is too short, not version 2
// without extension or CSRC, or does not authenticate.
bool peer_open_audio_packet(const Bytes& stream_key, const uint8_t* p, std::size_t n, PeerOpenedAudio& out,
                            std::string& reason);

// PT84: 0x90 0xD4, counter, RTP time, NTP 32.32, the RTP time again.
struct PeerPt84 {
  bool well_formed = false;  // 20 bytes, 0x90 0xD4
  uint16_t counter = 0;
  uint32_t rtp_time = 0;
  uint64_t ntp = 0;
  uint32_t rtp_time_again = 0;
};
PeerPt84 peer_parse_pt84(const Bytes& d);

// A PT85 request of the given length: 8 to 11 bytes carry the first sequence
// number and the count at bytes 4 and 6, 12 or more at bytes 8 and 10 (bytes
// 4-7 zero); the rest is zero. Shorter lengths cut the 8-byte form.
Bytes peer_build_pt85(uint16_t first_seq, uint16_t count, std::size_t length, bool marker, uint16_t counter);

// PT86: 0x80 0xD6, sequence number, the resent audio packet unchanged.
struct PeerPt86 {
  bool well_formed = false;  // at least 4 bytes, 0x80 and payload type 86 with the marker
  uint16_t seq = 0;
  Bytes inner;  // the wrapped packet, byte for byte
};
PeerPt86 peer_parse_pt86(const Bytes& d);

// The system clock as NTP 32.32 time.
uint64_t peer_ntp_now();

// 32 bytes: 0x80 0xD2, seq, cookie (bytes 4-7), zeros, the transmit time at 24-31.
Bytes peer_build_timing_request(uint16_t seq, uint32_t cookie, uint64_t transmit_ntp);

// A reply is right when it is 32 bytes of 0x80 0xD3, copies request bytes 2-7,
// carries the request's transmit time at 8-15 as its origin, and its receive
// (16-23) and transmit (24-31) times are current (within slack_ntp of the
// window [sent_ntp, received_ntp]) and in order.
bool peer_check_timing_reply(const Bytes& request, const Bytes& reply, uint64_t sent_ntp, uint64_t received_ntp,
                             std::string& reason);

uint16_t peer_be16(const uint8_t* p);
uint32_t peer_be32(const uint8_t* p);
uint64_t peer_be64(const uint8_t* p);

}  // namespace qov::testpeer
