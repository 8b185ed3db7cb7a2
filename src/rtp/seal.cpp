/*
 * Seals and opens RTP audio payloads with ChaCha20-Poly1305, using the RTP timestamp and SSRC as
 * additional data and a 12-byte nonce built from a 64-bit counter. seal_audio_wire_packet is the
 * sending path: it takes a counter from AudioSealState::take_nonce, seals through seal_parts with
 * the state's long-lived cipher context, then assembles the wire packet. take_nonce must therefore
 * run before each seal. The two boundary functions seal with a counter the caller gives, and open
 * with the counter read back from the trailer.
 */
#include "rtp/seal.hpp"

#include <limits>

#include "core/secure_wipe.hpp"

namespace qov {
namespace {

// Runs when a seal fails: the in-place buffer may still hold plaintext or partial ciphertext, so
// both it and the tag are zeroed.
void wipe_parts(EncryptedAudioParts& parts) {
  wipe_bytes(parts.ciphertext);
  parts.tag.fill(0);
}

}  // namespace

bool AudioSealState::take_nonce(uint16_t seq, uint64_t& nonce_counter, std::string& reason) {
  if (!started_) {
    started_ = true;
    // The first packet anchors the counter at its own sequence number, so the first nonce has zero
    // high bytes.
    next_ = seq;
  }
  // Forward distance from the next unused value to the next one carrying seq
  // in its low 16 bits; 0 while the sequence number advances by one.
  const uint64_t skip = static_cast<uint16_t>(seq - static_cast<uint16_t>(next_));
  // Example: next_ 0x10005 and seq 3 give skip 65534 and counter 0x20003. The sum must not wrap
  // past the 64-bit maximum, and once exhausted_ is set it stays set, so every later call fails.
  if (exhausted_ || skip > std::numeric_limits<uint64_t>::max() - next_) {
    exhausted_ = true;
    reason = "audio nonce space of this stream key is used up";
    return false;
  }
  next_ += skip;
  nonce_counter = next_;
  ++issued_;
  // The maximum value can be issued once; incrementing it would wrap to 0 and hand out old values
  // again.
  if (next_ == std::numeric_limits<uint64_t>::max()) {
    exhausted_ = true;
  } else {
    ++next_;
  }
  return true;
}

namespace {

bool seal_parts(ChaCha20Poly1305& aead, const AudioStreamKey& key, const RtpHeaderFields& fields,
                uint64_t nonce_counter, const std::vector<uint8_t>& payload, EncryptedAudioParts& parts,
                std::string& reason) {
  // Cleared before the size check, so the early return also leaves no ciphertext and a zero tag.
  parts.ciphertext.clear();
  parts.tag.fill(0);
  const auto nonce = build_audio_nonce12_from_counter(nonce_counter);
  parts.nonce_trailer = nonce_trailer8(nonce);
  if (payload.size() > kMaxAudioPayloadBytes) {
    reason = "audio payload of " + std::to_string(payload.size()) + " bytes exceeds " +
             std::to_string(kMaxAudioPayloadBytes);
    return false;
  }
  const auto aad = build_chacha20_poly1305_aad(fields.timestamp, fields.ssrc);
  // Sealing runs in place on this copy, so the ciphertext has the payload's length.
  parts.ciphertext = payload;
  AeadFailure failed = AeadFailure::none;
  if (!aead.seal(key.data(), nonce.data(), aad.data(), aad.size(), parts.ciphertext.data(), parts.ciphertext.size(),
                 parts.ciphertext.data(), parts.tag.data(), failed)) {
    wipe_parts(parts);
    reason = std::string("audio sealing failed at ") + aead_failure_name(failed);
    return false;
  }
  return true;
}

}  // namespace

bool encrypt_audio_payload_boundary(const AudioStreamKey& key, const RtpHeaderFields& fields, uint64_t nonce_counter,
                                    const std::vector<uint8_t>& payload, EncryptedAudioParts& parts,
                                    std::string& reason) {
  ChaCha20Poly1305 aead;
  return seal_parts(aead, key, fields, nonce_counter, payload, parts, reason);
}

std::vector<uint8_t> decrypt_audio_payload_boundary(const AudioStreamKey& key, const RtpHeaderFields& fields,
                                                    const EncryptedAudioParts& parts) {
  if (parts.ciphertext.size() > kMaxAudioPayloadBytes) return {};
  std::vector<uint8_t> plain = parts.ciphertext;
  const auto aad = build_chacha20_poly1305_aad(fields.timestamp, fields.ssrc);
  const auto nonce = build_audio_nonce12_from_counter(nonce_counter_from_trailer(parts.nonce_trailer));
  ChaCha20Poly1305 aead;
  AeadFailure failed = AeadFailure::none;
  if (!aead.open(key.data(), nonce.data(), aad.data(), aad.size(), plain.data(), plain.size(), parts.tag.data(),
                 plain.data(), failed)) {
    // Unauthenticated plaintext must not outlive the failed tag check.
    wipe_bytes(plain);
    return {};
  }
  return plain;
}

bool seal_audio_wire_packet(const AudioStreamKey& key, AudioSealState& state, uint64_t packet_index,
                            const RtpHeaderFields& fields, const std::vector<uint8_t>& payload, WirePacket& out,
                            std::string& reason) {
  out = WirePacket{};
  uint64_t nonce_counter = 0;
  // The counter is consumed even if sealing then fails: resealing the same seq gets a value 65536
  // higher.
  if (!state.take_nonce(fields.seq, nonce_counter, reason)) {
    state.note_seal_failure();
    return false;
  }
  EncryptedAudioParts parts;
  if (!seal_parts(state.cipher(), key, fields, nonce_counter, payload, parts, reason)) {
    state.note_seal_failure();
    return false;
  }
  out = assemble_tag_then_nonce_wire_packet(packet_index, fields, payload.size(), parts);
  return true;
}

}  // namespace qov
