#pragma once
// The rules of the control/retransmit listener, apart from its socket: who
// may ask for a retransmission, how a PT85 request is read, how a PT86 reply
// is classified for the audit lines, and the per-session reply budget. Pure
// code, time passed in.
//
// Who may ask. A PT86 reply is a copy of an audio packet of about 1.4 KB
// sent to whoever asked, up to 512 of them per request: answering any
// address would make the sender a reflection amplifier towards any host
// that a forged request names as its source. So a request is answered only
// when it comes from the session's own receiver (the address the handshake
// used, or another address of the receiver's record in that family; the
// port may differ, receivers ask from several sockets), or from the
// listener's own loopback stimulus socket (a lab check, off by default),
// and the reply goes back to that source only.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "session/receiver_address_filter.hpp"

namespace qov {

// Sequence numbers served per request at most; the part of a larger count
// above it is reported as truncated and never served.
inline constexpr uint32_t kPt85MaxServedPerRequest = 512;
// Replies after every this many served numbers of one request are followed
// by a 1 ms pause, so one request cannot fill the socket buffer at once.
inline constexpr uint32_t kPt86PauseEvery = 64;

// Reply budget of one session. A stream carries 44100 / 352 = 125.3 packets
// per second; 512 replies per second let a receiver win back four times the
// stream's own rate (a four-second hole every second), far more than any
// real loss, while bounding what a misbehaving or spoofed receiver request
// can make the sender emit to about 0.7 MB/s. The burst of 1024 lets two
// full requests (512 each) through back to back.
inline constexpr uint32_t kPt86RepliesPerSecond = 512;
inline constexpr uint32_t kPt86ReplyBurst = 1024;

// Token bucket over an injected steady clock: starts full; `take` spends
// one reply when one is left.
class Pt86ReplyBudget {
 public:
  Pt86ReplyBudget(uint32_t per_second, uint32_t burst);
  bool take(uint64_t now_ns);
  // Whole replies available at now_ns (refills first).
  uint32_t available(uint64_t now_ns);

 private:
  void refill(uint64_t now_ns);

  uint64_t per_second_;
  uint64_t capacity_;  // in reply-nanoseconds: one reply = 1e9
  uint64_t level_;
  uint64_t last_ns_ = 0;
  bool started_ = false;
};

// How the sender of one control datagram is judged.
struct Pt85PeerVerdict {
  bool accepted = false;
  bool receiver_packet = false;  // from the session's receiver (any address of its record)
  bool ip_match = false;    // from the very address the session connected to
  bool port_match = false;  // source port equals the receiver's control port
  bool loopback = false;    // source text is 127.0.0.1, ::1 or ::ffff:127.0.0.1
  // "receiver_ip_match", "receiver_record_address_match" (another address of
  // the receiver's record), "local_stimulus"
  const char* acceptance = "rejected_unexpected_peer";
};

// receiver: the session's receiver (nothing when its text did not parse:
// then only the stimulus socket is heard). stimulus_port: local port of the
// listener's own stimulus socket, 0 when it has none.
Pt85PeerVerdict judge_pt85_peer(const ReceiverAddressFilter* receiver, const sockaddr_storage& from,
                                uint16_t receiver_control_port, uint16_t stimulus_port);

// One PT85 request as read.
struct Pt85Request {
  uint16_t first_seq = 0;
  uint32_t count = 1;   // 0 on the wire reads as 1
  uint32_t capped = 1;  // min(count, kPt85MaxServedPerRequest)
  bool marker = false;
  bool canonical_offsets = false;
  std::string shape;  // the parse-shape text
  std::string label;  // the request-shape label
};

// A datagram that is not a PT85 request (shorter than 8 bytes, not RTP
// version 2, extension or CSRC bits set, another payload type) gives false.
bool read_pt85_request(const uint8_t* data, std::size_t len, bool receiver_packet, Pt85Request& out);

// Audit classification of a PT86 reply R against the cached packet C.
struct Pt86ReplyShape {
  std::string shape = "unknown_pt86_reply_shape";
  std::string header_seq_source = "unknown";
  std::size_t offset = 0;
  bool exact_at_offset = false;
  bool exact_full = false;   // 4-byte wrapper, original seq in the header, exact copy
  bool exact_8byte = false;
  bool seq_shim = false;
  uint16_t reply_header_seq = 0;
  uint16_t cached_seq = 0;
  uint32_t cached_ts = 0;
  uint32_t cached_ssrc = 0;
};
Pt86ReplyShape classify_pt86_reply(const std::vector<uint8_t>& reply, const std::vector<uint8_t>& cached);

}  // namespace qov
