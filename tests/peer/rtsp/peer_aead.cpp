/*
 * Wraps OpenSSL's EVP interface for ChaCha20-Poly1305 sealing and opening. Both functions check
 * lengths first, then create a context held by a unique_ptr so that every return path frees it.
 * Each selects the cipher, sets the 12-byte nonce length before passing the key and nonce, feeds
 * the AAD with a null output buffer, and then the data. Seal reads the 16-byte tag after
 * finalising. Open installs the expected tag before finalising, which is where verification
 * happens, and wipes its plaintext on any failure.
 */
#include "peer/rtsp/peer_aead.hpp"

#include <limits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace qov::testpeer {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP update calls take int lengths, so any length at or above INT_MAX is refused before the
// static_cast<int> calls. With a 32-bit int, a 2147483647-byte buffer fails. The key must be
// exactly 32 bytes.
bool lengths_ok(const Bytes& key, std::size_t aad_len, std::size_t data_len) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
  return key.size() == 32 && aad_len < kMax && data_len < kMax;
}

}  // namespace

std::optional<PeerSealed> peer_aead_seal(const Bytes& key, const uint8_t nonce[12], const uint8_t* aad,
                                         std::size_t aad_len, const uint8_t* plain, std::size_t plain_len) {
  if (!lengths_ok(key, aad_len, plain_len)) return std::nullopt;
  Ctx c(EVP_CIPHER_CTX_new());
  PeerSealed out;
  out.ciphertext.assign(plain_len, 0);
  out.tag.assign(16, 0);
  int len = 0;
  // The chained && stops at the first failing call, and a null context from EVP_CIPHER_CTX_new
  // leaves ok false without dereferencing it.
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key.data(), nonce) == 1;
  // An empty AAD or plaintext skips its update entirely; an empty plaintext still yields a tag
  // over the AAD alone.
  if (ok && aad_len > 0) ok = EVP_EncryptUpdate(c.get(), nullptr, &len, aad, static_cast<int>(aad_len)) == 1;
  if (ok && plain_len > 0)
    ok = EVP_EncryptUpdate(c.get(), out.ciphertext.data(), &len, plain, static_cast<int>(plain_len)) == 1;
  uint8_t tail[16];
  // The stream cipher emits no bytes here, so tail only satisfies the signature; the tag can be
  // read only after this call.
  if (ok) ok = EVP_EncryptFinal_ex(c.get(), tail, &len) == 1;
  if (ok) ok = EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.tag.data()) == 1;
  if (!ok) return std::nullopt;
  return out;
}

std::optional<Bytes> peer_aead_open(const Bytes& key, const uint8_t nonce[12], const uint8_t* aad,
                                    std::size_t aad_len, const uint8_t* cipher, std::size_t cipher_len,
                                    const uint8_t tag[16]) {
  if (!lengths_ok(key, aad_len, cipher_len)) return std::nullopt;
  Ctx c(EVP_CIPHER_CTX_new());
  Bytes plain(cipher_len, 0);
  uint8_t expected[16];
  // EVP_CIPHER_CTX_ctrl takes a non-const pointer, so the caller's const tag is copied into a
  // local buffer rather than cast.
  for (int i = 0; i < 16; ++i) expected[i] = tag[i];
  int len = 0;
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.data(), nonce) == 1;
  if (ok && aad_len > 0) ok = EVP_DecryptUpdate(c.get(), nullptr, &len, aad, static_cast<int>(aad_len)) == 1;
  if (ok && cipher_len > 0)
    ok = EVP_DecryptUpdate(c.get(), plain.data(), &len, cipher, static_cast<int>(cipher_len)) == 1;
  // The tag must be installed before EVP_DecryptFinal_ex, because the Poly1305 comparison happens
  // there and makes it fail on a mismatch.
  if (ok) ok = EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, 16, expected) == 1;
  uint8_t tail[16];
  if (ok) ok = EVP_DecryptFinal_ex(c.get(), tail, &len) == 1;
  if (!ok) {
    // OPENSSL_cleanse is used instead of memset so that the compiler cannot drop the wipe of the
    // rejected plaintext.
    if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace qov::testpeer
