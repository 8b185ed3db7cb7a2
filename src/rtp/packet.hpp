#pragma once
// The RTP audio packet as it goes to a receiver's data port: a 12-byte RTP
// header, the ALAC access unit sealed with ChaCha20-Poly1305, the 16-byte
// Poly1305 tag and an 8-byte nonce trailer from which the receiver takes the
// nonce. Every multi-byte field on the wire is big-endian except the trailer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qov {

inline constexpr std::size_t kRtpHeaderLen = 12;
inline constexpr std::size_t kAudioTagLen = 16;
inline constexpr std::size_t kAudioNonceTrailerLen = 8;
// Tag and nonce trailer together follow the ciphertext.
inline constexpr std::size_t kAudioTrailerLen = kAudioTagLen + kAudioNonceTrailerLen;
inline constexpr std::size_t kAudioWireOverhead = kRtpHeaderLen + kAudioTrailerLen;

inline constexpr const char* kAudioTrailerOrder = "tag_then_nonce";
inline constexpr const char* kAudioAadLayout = "AAD = RTP timestamp u32 big-endian || SSRC u32 big-endian";
// The nonce is a 64-bit counter that never repeats under one stream key; its
// low 16 bits follow the sequence number while that advances by one.
inline constexpr const char* kAudioNonceLayout =
    "nonce12 = 00000000 || counter_le64; counter starts at the first packet's seq16 and grows by one per "
    "sealed packet, never repeating under one stream key; trailer = nonce12[4..12]";

// 103 stays 103 (buffered ALAC); anything else is realtime ALAC, 96.
uint8_t normalize_airplay_audio_payload_type(uint32_t payload_type);

// The header values of one audio packet.
struct RtpHeaderFields {
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t payload_type = 96;
  bool marker = false;

  static RtpHeaderFields audio_runtime(uint16_t seq, uint32_t timestamp, uint32_t ssrc, bool marker,
                                       uint8_t payload_type);
};

// The result of sealing one payload.
struct EncryptedAudioParts {
  std::vector<uint8_t> ciphertext;
  std::array<uint8_t, kAudioTagLen> tag{};
  // Bytes 4..11 of the 12-byte nonce: the 64-bit nonce counter, little-endian.
  std::array<uint8_t, kAudioNonceTrailerLen> nonce_trailer{};
};

// What one sealed packet is made of, carried inside its WirePacket.
struct CryptoEnvelopeProof {
  uint64_t packet_index = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  bool marker = false;
  uint64_t plain_payload_length = 0;
  uint64_t encrypted_payload_length = 0;
  uint64_t tag_len = 0;
  uint64_t nonce_len = 0;
  uint64_t trailer_len = 0;
  uint64_t header_len = kRtpHeaderLen;
  uint64_t wire_len = 0;
  bool wire_len_matches = false;
  bool payload_len_preserved = false;
  // Constant texts: views of the literals above, so that sealing a packet
  // allocates nothing for them.
  std::string_view trailer_order = kAudioTrailerOrder;
  std::string_view aad_layout = kAudioAadLayout;
  std::string_view nonce_layout = kAudioNonceLayout;

  std::string one_line(const std::string& label) const;
};

// One sealed audio packet exactly as sent; copies are deep.
struct WirePacket {
  std::array<uint8_t, kRtpHeaderLen> header{};
  std::vector<uint8_t> wire_bytes;
  CryptoEnvelopeProof envelope;
};

std::array<uint8_t, kRtpHeaderLen> build_rtp_header(const RtpHeaderFields& fields);
// The additional authenticated data: header bytes 4..11.
std::array<uint8_t, 8> build_chacha20_poly1305_aad(uint32_t timestamp, uint32_t ssrc);
// 4 zero bytes, then the 64-bit counter little-endian.
std::array<uint8_t, 12> build_audio_nonce12_from_counter(uint64_t counter);
// The nonce of a counter equal to the sequence number: 4 zero bytes, seq
// little-endian, 6 zero bytes.
std::array<uint8_t, 12> build_audio_nonce12_from_seq(uint16_t seq);
std::array<uint8_t, kAudioNonceTrailerLen> nonce_trailer8(const std::array<uint8_t, 12>& nonce12);
uint64_t nonce_counter_from_trailer(const std::array<uint8_t, kAudioNonceTrailerLen>& trailer);

// Header, ciphertext, tag, nonce trailer, in that order, with the envelope
// that describes them.
WirePacket assemble_tag_then_nonce_wire_packet(uint64_t packet_index, const RtpHeaderFields& fields,
                                               uint64_t plain_payload_length, const EncryptedAudioParts& parts);

}  // namespace qov
