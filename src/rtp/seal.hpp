#pragma once
// ChaCha20-Poly1305 (RFC 8439) sealing of RTP audio payloads under the 32-byte
// stream key of a session.
//
// The receiver takes each packet's nonce from its 8-byte trailer, whose first
// two bytes carry the 16-bit sequence number little-endian. What the sender
// must never do is use one nonce twice under one key (that leaks the XOR of
// two plaintexts and lets the Poly1305 key be recovered). The sequence number
// alone would repeat every 65536 packets, about 8.7 minutes of audio, and
// again whenever a re-anchor hands out sequence numbers of packets that were
// discarded. The nonce is therefore a 64-bit counter per stream key whose low
// 16 bits always equal the packet's sequence number: it starts at the first
// packet's sequence number, grows by one per sealed packet while the sequence
// number does, and when the sequence number goes back (a re-anchor) or jumps,
// it moves forward to the next unused value with those low 16 bits. The
// higher six bytes stay zero until the first wrap or re-anchor.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/chacha20_poly1305.hpp"
#include "rtp/packet.hpp"

namespace qov {

using AudioStreamKey = std::array<uint8_t, 32>;

// The largest access unit whose sealed packet still fits one UDP datagram
// over IPv4 (65507 bytes of payload).
inline constexpr std::size_t kMaxAudioPayloadBytes = 65507 - kAudioWireOverhead;

// The nonce counter, the cipher context and the failure count of one stream
// key. One per key: a new key starts a new state. Not thread-safe; the stream
// that owns it seals under its own mutex.
class AudioSealState {
 public:
  // The counter value for the packet of sequence number seq: the smallest
  // value not below the next unused one whose low 16 bits equal seq (the
  // first call starts at seq itself). Values only grow, so none repeats.
  // False (and nothing issued) once the 64-bit space is used up, which the
  // caller must treat as a sealing failure.
  bool take_nonce(uint16_t seq, uint64_t& nonce_counter, std::string& reason);

  bool started() const { return started_; }
  uint64_t nonces_issued() const { return issued_; }
  // The next unused counter value (valid once started): what a packet whose
  // sequence number follows the last one gets.
  uint64_t next_nonce_counter() const { return next_; }
  uint64_t seal_failures() const { return seal_failures_; }
  void note_seal_failure() { ++seal_failures_; }
  // Kept for the life of the stream key: one context for all its packets.
  ChaCha20Poly1305& cipher() { return cipher_; }

 private:
  ChaCha20Poly1305 cipher_;
  bool started_ = false;
  bool exhausted_ = false;
  uint64_t next_ = 0;
  uint64_t issued_ = 0;
  uint64_t seal_failures_ = 0;
};

// Seals payload under key with the nonce of nonce_counter and the AAD of the
// header fields. On failure the result is false with a reason, and parts holds
// no ciphertext and a zero tag: no plaintext can leave through it.
bool encrypt_audio_payload_boundary(const AudioStreamKey& key, const RtpHeaderFields& fields, uint64_t nonce_counter,
                                    const std::vector<uint8_t>& payload, EncryptedAudioParts& parts,
                                    std::string& reason);

// Opens parts as a receiver does: the nonce from the trailer, the AAD from the
// header fields. Empty on any failure, a tag mismatch included.
std::vector<uint8_t> decrypt_audio_payload_boundary(const AudioStreamKey& key, const RtpHeaderFields& fields,
                                                    const EncryptedAudioParts& parts);

// Takes the next nonce of state, seals and assembles one wire packet. On
// failure the packet must be dropped: the result is false, out is left empty
// (no wire bytes) and the state counts the failure. The nonce trailer is the
// last 8 bytes of out.wire_bytes.
bool seal_audio_wire_packet(const AudioStreamKey& key, AudioSealState& state, uint64_t packet_index,
                            const RtpHeaderFields& fields, const std::vector<uint8_t>& payload, WirePacket& out,
                            std::string& reason);

}  // namespace qov
