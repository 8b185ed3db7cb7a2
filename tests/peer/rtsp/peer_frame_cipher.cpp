/*
 * Derives two 32-byte keys, one per direction, from a session key with HKDF-SHA-512, and seals and
 * opens length-prefixed frames with peer_aead_seal and peer_aead_open. Each direction has its own
 * counter, which becomes the nonce and advances once per open or seal attempt. Both ends must
 * therefore handle frames in the same order. install() resets both counters, and old key bytes are
 * overwritten on reinstall and on destruction.
 */
#include "peer/rtsp/peer_frame_cipher.hpp"

#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "peer/rtsp/peer_aead.hpp"

namespace qov::testpeer {
namespace {

// For example, counter 1 gives 00 00 00 00 01 00 00 00 00 00 00 00: four zero bytes, then the
// counter in little-endian order.
void nonce_for(uint64_t counter, uint8_t nonce[12]) {
  for (int i = 0; i < 4; ++i) nonce[i] = 0;
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// OPENSSL_cleanse zeroes the bytes in a way the compiler will not drop, and the vector is then
// emptied.
void wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

}  // namespace

// Any OpenSSL failure returns an empty vector, which installed() treats as a missing key. The
// salt, info and key are copied because OSSL_PARAM takes non-const pointers. The key copy is wiped
// once the derivation is done.
Bytes peer_hkdf_sha512(const Bytes& ikm, const std::string& salt, const std::string& info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return {};
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (kctx == nullptr) return {};
  char digest[] = "SHA512";
  std::string s = salt, i = info;
  Bytes key = ikm;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.data(), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, s.data(), s.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, i.data(), i.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(length, 0);
  const bool ok = EVP_KDF_derive(kctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(kctx);
  wipe(key);
  return ok ? out : Bytes{};
}

PeerFrameCipher::~PeerFrameCipher() {
  wipe(read_key_);
  wipe(write_key_);
}

bool PeerFrameCipher::install(const Bytes& session_key, const std::string& salt, const std::string& read_info,
                              const std::string& write_info, std::string& reason) {
  wipe(read_key_);
  wipe(write_key_);
  // Each key is 32 bytes, the ChaCha20 key size; installed() checks both sizes.
  read_key_ = peer_hkdf_sha512(session_key, salt, read_info, 32);
  write_key_ = peer_hkdf_sha512(session_key, salt, write_info, 32);
  read_counter_ = 0;
  write_counter_ = 0;
  if (!installed()) {
    reason = "peer key derivation failed";
    return false;
  }
  return true;
}

std::optional<Bytes> PeerFrameCipher::open(const uint8_t length_bytes[2], const Bytes& sealed, std::string& reason) {
  const std::size_t n = static_cast<std::size_t>(length_bytes[0]) | (static_cast<std::size_t>(length_bytes[1]) << 8);
  // sealed must be exactly the n ciphertext bytes plus the 16-byte tag that the length bytes
  // announce.
  if (!installed() || sealed.size() != n + 16) {
    reason = "peer frame length or key wrong";
    return std::nullopt;
  }
  uint8_t nonce[12];
  // The read counter advances before the result is known, so a frame that fails authentication
  // still uses up its nonce.
  nonce_for(read_counter_++, nonce);
  auto plain = peer_aead_open(read_key_, nonce, length_bytes, 2, sealed.data(), n, sealed.data() + n);
  if (!plain) reason = "peer frame authentication failed";
  return plain;
}

Bytes PeerFrameCipher::seal(const Bytes& plaintext, std::string& reason) {
  // The length must fit the 2-byte prefix. For example, 300 bytes encode as 2C 01.
  if (!installed() || plaintext.size() > 0xFFFF) {
    reason = "peer frame too large or key missing";
    return {};
  }
  const uint8_t lb[2] = {static_cast<uint8_t>(plaintext.size() & 0xFF), static_cast<uint8_t>(plaintext.size() >> 8)};
  uint8_t nonce[12];
  nonce_for(write_counter_++, nonce);
  const auto sealed = peer_aead_seal(write_key_, nonce, lb, 2, plaintext.data(), plaintext.size());
  if (!sealed) {
    reason = "peer frame seal failed";
    return {};
  }
  Bytes frame{lb[0], lb[1]};
  frame.insert(frame.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
  frame.insert(frame.end(), sealed->tag.begin(), sealed->tag.end());
  return frame;
}

Bytes PeerFrameCipher::seal_message(const Bytes& plaintext, std::size_t max_frame, std::string& reason) {
  // The clamp turns 0 into 1, so the loop always advances, and caps the value at 0xFFFF. For
  // example, 5000 bytes with max_frame 4096 give frames of 4096 and 904 bytes. The do-while turns
  // an empty message into one empty frame. A failure discards all output, although frames sealed
  // before it have already advanced the write counter.
  max_frame = std::clamp<std::size_t>(max_frame, 1, 0xFFFF);
  Bytes out;
  std::size_t off = 0;
  do {
    const std::size_t n = std::min(max_frame, plaintext.size() - off);
    const Bytes part(plaintext.begin() + static_cast<std::ptrdiff_t>(off),
                     plaintext.begin() + static_cast<std::ptrdiff_t>(off + n));
    const Bytes frame = seal(part, reason);
    if (frame.empty()) return {};
    out.insert(out.end(), frame.begin(), frame.end());
    off += n;
  } while (off < plaintext.size());
  return out;
}

}  // namespace qov::testpeer
