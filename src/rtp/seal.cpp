#include "rtp/seal.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>

namespace qov {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

void wipe_parts(EncryptedAudioParts& parts) {
  if (!parts.ciphertext.empty()) OPENSSL_cleanse(parts.ciphertext.data(), parts.ciphertext.size());
  parts.ciphertext.clear();
  parts.tag.fill(0);
}

}  // namespace

bool AudioSealState::take_nonce(uint16_t seq, uint64_t& nonce_counter, std::string& reason) {
  if (!started_) {
    started_ = true;
    next_ = seq;
  }
  if (exhausted_) {
    reason = "audio nonce space of this stream key is used up";
    return false;
  }
  nonce_counter = next_;
  ++issued_;
  if (next_ == std::numeric_limits<uint64_t>::max()) {
    exhausted_ = true;
  } else {
    ++next_;
  }
  return true;
}

bool encrypt_audio_payload_boundary(const AudioStreamKey& key, const RtpHeaderFields& fields, uint64_t nonce_counter,
                                    const std::vector<uint8_t>& payload, EncryptedAudioParts& parts,
                                    std::string& reason) {
  parts.ciphertext.clear();
  parts.tag.fill(0);
  parts.nonce_trailer = nonce_trailer8(build_audio_nonce12_from_counter(nonce_counter));
  if (payload.size() > kMaxAudioPayloadBytes) {
    reason = "audio payload of " + std::to_string(payload.size()) + " bytes exceeds " +
             std::to_string(kMaxAudioPayloadBytes);
    return false;
  }
  const auto aad = build_chacha20_poly1305_aad(fields.timestamp, fields.ssrc);
  const auto nonce = build_audio_nonce12_from_counter(nonce_counter);
  parts.ciphertext = payload;

  auto fail = [&](const char* step) {
    wipe_parts(parts);
    reason = std::string("audio sealing failed at ") + step;
    return false;
  };

  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("context allocation");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1) return fail("cipher init");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1)
    return fail("iv length");
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return fail("key and nonce");
  int len = 0;
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return fail("aad");
  int produced = 0;
  if (!parts.ciphertext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), parts.ciphertext.data(), &len, parts.ciphertext.data(),
                          static_cast<int>(parts.ciphertext.size())) != 1)
      return fail("encrypt");
    produced = len;
  }
  uint8_t final_block[16];
  if (EVP_EncryptFinal_ex(ctx.get(), final_block, &len) != 1) return fail("final");
  produced += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(parts.tag.size()), parts.tag.data()) != 1)
    return fail("tag");
  // A stream cipher produces exactly the payload's length; anything else
  // means a part of the buffer may still hold plaintext.
  if (produced < 0 || static_cast<std::size_t>(produced) != payload.size()) return fail("length check");
  return true;
}

std::vector<uint8_t> decrypt_audio_payload_boundary(const AudioStreamKey& key, const RtpHeaderFields& fields,
                                                    const EncryptedAudioParts& parts) {
  if (parts.ciphertext.size() > kMaxAudioPayloadBytes) return {};
  std::vector<uint8_t> plain = parts.ciphertext;
  const auto aad = build_chacha20_poly1305_aad(fields.timestamp, fields.ssrc);
  const auto nonce = build_audio_nonce12_from_counter(nonce_counter_from_trailer(parts.nonce_trailer));
  auto fail = [&plain]() {
    if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    return std::vector<uint8_t>{};
  };

  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail();
  if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1) return fail();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1)
    return fail();
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return fail();
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return fail();
  int produced = 0;
  if (!plain.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1)
      return fail();
    produced = len;
  }
  std::array<uint8_t, kAudioTagLen> tag = parts.tag;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
    return fail();
  uint8_t final_block[16];
  if (EVP_DecryptFinal_ex(ctx.get(), final_block, &len) != 1) return fail();
  produced += len;
  if (produced < 0 || static_cast<std::size_t>(produced) > plain.size()) return fail();
  plain.resize(static_cast<std::size_t>(produced));
  return plain;
}

bool seal_audio_wire_packet(const AudioStreamKey& key, AudioSealState& state, uint64_t packet_index,
                            const RtpHeaderFields& fields, const std::vector<uint8_t>& payload, WirePacket& out,
                            std::string& reason) {
  out = WirePacket{};
  uint64_t nonce_counter = 0;
  if (!state.take_nonce(fields.seq, nonce_counter, reason)) {
    state.note_seal_failure();
    return false;
  }
  EncryptedAudioParts parts;
  if (!encrypt_audio_payload_boundary(key, fields, nonce_counter, payload, parts, reason)) {
    state.note_seal_failure();
    return false;
  }
  out = assemble_tag_then_nonce_wire_packet(packet_index, fields, payload.size(), parts);
  return true;
}

}  // namespace qov
