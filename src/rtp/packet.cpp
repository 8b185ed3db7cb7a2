/*
 * Builds the byte pieces of one sealed RTP audio packet and joins them: the header, the AAD, the
 * 12-byte nonce from a counter and its 8-byte trailer, and the wire layout, with an envelope that
 * records what went in. The functions share no state and may be called in any order. The AAD holds
 * the same bytes as header bytes 4..11, since both write the timestamp and then the SSRC
 * big-endian. nonce_counter_from_trailer undoes the nonce and trailer builders, and one_line
 * renders an envelope as one log line.
 */
#include "rtp/packet.hpp"

#include <cstdio>

#include "core/big_endian.hpp"

namespace qov {

uint8_t normalize_airplay_audio_payload_type(uint32_t payload_type) {
  return payload_type == 103 ? 103 : 96;
}

RtpHeaderFields RtpHeaderFields::audio_runtime(uint16_t seq, uint32_t timestamp, uint32_t ssrc, bool marker,
                                               uint8_t payload_type) {
  RtpHeaderFields f;
  f.seq = seq;
  f.timestamp = timestamp;
  f.ssrc = ssrc;
  f.marker = marker;
  // Normalising here, before build_rtp_header masks the value to 7 bits, turns a value such as 231
  // into 96 rather than letting it reach the wire as 231 & 0x7F = 103.
  f.payload_type = normalize_airplay_audio_payload_type(payload_type);
  return f;
}

namespace {

const char* one_or_zero(bool b) { return b ? "1" : "0"; }

}  // namespace

std::array<uint8_t, kRtpHeaderLen> build_rtp_header(const RtpHeaderFields& fields) {
  std::array<uint8_t, kRtpHeaderLen> h{};
  h[0] = 0x80;  // version 2, no padding, no extension, no CSRC
  h[1] = static_cast<uint8_t>((fields.marker ? 0x80 : 0x00) | (fields.payload_type & 0x7F));
  put_be16(&h[2], fields.seq);
  put_be32(&h[4], fields.timestamp);
  put_be32(&h[8], fields.ssrc);
  return h;
}

std::array<uint8_t, 8> build_chacha20_poly1305_aad(uint32_t timestamp, uint32_t ssrc) {
  std::array<uint8_t, 8> aad{};
  put_be32(&aad[0], timestamp);
  put_be32(&aad[4], ssrc);
  return aad;
}

std::array<uint8_t, 12> build_audio_nonce12_from_counter(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  // Byte 4 + i takes bits 8i..8i+7, so counter 0x0102 gives n[4] = 0x02, n[5] = 0x01 and zeros
  // elsewhere; bytes 0..3 stay zero from the value initialisation.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

std::array<uint8_t, 12> build_audio_nonce12_from_seq(uint16_t seq) { return build_audio_nonce12_from_counter(seq); }

std::array<uint8_t, kAudioNonceTrailerLen> nonce_trailer8(const std::array<uint8_t, 12>& nonce12) {
  std::array<uint8_t, kAudioNonceTrailerLen> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = nonce12[4 + i];
  return t;
}

uint64_t nonce_counter_from_trailer(const std::array<uint8_t, kAudioNonceTrailerLen>& trailer) {
  uint64_t v = 0;
  // Walking from byte 7 down shifts byte 0 into the lowest bits, which undoes the little-endian
  // write: trailer 02 01 00 00 00 00 00 00 gives 0x0102.
  for (int i = 7; i >= 0; --i) v = (v << 8) | trailer[static_cast<std::size_t>(i)];
  return v;
}

WirePacket assemble_tag_then_nonce_wire_packet(uint64_t packet_index, const RtpHeaderFields& fields,
                                               uint64_t plain_payload_length, const EncryptedAudioParts& parts) {
  WirePacket w;
  w.header = build_rtp_header(fields);
  // This is the exact final size: a 1000-byte ciphertext gives 1000 + 12 + 24 = 1036, so the four
  // inserts below never reallocate.
  const std::size_t reserved = parts.ciphertext.size() + kAudioWireOverhead;
  w.wire_bytes.reserve(reserved);
  w.wire_bytes.insert(w.wire_bytes.end(), w.header.begin(), w.header.end());
  w.wire_bytes.insert(w.wire_bytes.end(), parts.ciphertext.begin(), parts.ciphertext.end());
  w.wire_bytes.insert(w.wire_bytes.end(), parts.tag.begin(), parts.tag.end());
  w.wire_bytes.insert(w.wire_bytes.end(), parts.nonce_trailer.begin(), parts.nonce_trailer.end());

  CryptoEnvelopeProof& e = w.envelope;
  e.packet_index = packet_index;
  e.seq = fields.seq;
  e.timestamp = fields.timestamp;
  e.ssrc = fields.ssrc;
  e.payload_type = fields.payload_type;
  e.marker = fields.marker;
  e.plain_payload_length = plain_payload_length;
  e.encrypted_payload_length = parts.ciphertext.size();
  e.tag_len = kAudioTagLen;
  e.nonce_len = kAudioNonceTrailerLen;
  e.trailer_len = kAudioTrailerLen;
  e.header_len = kRtpHeaderLen;
  e.wire_len = w.wire_bytes.size();
  // Both flags are computed, not assumed: the first compares the reserved size with the built
  // vector, and the second checks that sealing kept the plaintext length.
  e.wire_len_matches = reserved == e.wire_len;
  e.payload_len_preserved = parts.ciphertext.size() == plain_payload_length;
  return w;
}

std::string CryptoEnvelopeProof::one_line(const std::string& label) const {
  // Nine bytes fit the eight hex digits of any 32-bit SSRC plus the terminator; the digits are
  // lowercase, without leading zeros.
  char ssrc_hex[9];
  std::snprintf(ssrc_hex, sizeof ssrc_hex, "%x", static_cast<unsigned>(ssrc));
  std::string s = label;
  s += ": packet_index=" + std::to_string(packet_index);
  s += " seq=" + std::to_string(seq);
  s += " timestamp=" + std::to_string(timestamp);
  s += " ssrc=";
  s += ssrc_hex;
  s += " payload_type=" + std::to_string(static_cast<unsigned>(payload_type));
  s += " marker=";
  s += one_or_zero(marker);
  s += " plain_payload_length=" + std::to_string(plain_payload_length);
  s += " encrypted_payload_length=" + std::to_string(encrypted_payload_length);
  s += " tag_len=" + std::to_string(tag_len);
  s += " nonce_len=" + std::to_string(nonce_len);
  s += " wire_len=" + std::to_string(wire_len);
  s += " wire_len_matches=";
  s += one_or_zero(wire_len_matches);
  s += " payload_len_preserved=";
  s += one_or_zero(payload_len_preserved);
  s += " trailer_order=";
  s += trailer_order;
  return s;
}

}  // namespace qov
