#include "peer/rtsp/peer_frame_cipher.hpp"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace qov::testpeer {
namespace {

void nonce_for(uint64_t counter, uint8_t nonce[12]) {
  for (int i = 0; i < 4; ++i) nonce[i] = 0;
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

void wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

}  // namespace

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
  if (!installed() || sealed.size() != n + 16) {
    reason = "peer frame length or key wrong";
    return std::nullopt;
  }
  uint8_t nonce[12];
  nonce_for(read_counter_++, nonce);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  Bytes plain(n, 0);
  int len = 0;
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.get(), nullptr, nullptr, read_key_.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &len, length_bytes, 2) == 1;
  if (ok && n > 0) ok = EVP_DecryptUpdate(c.get(), plain.data(), &len, sealed.data(), static_cast<int>(n)) == 1;
  Bytes tag(sealed.end() - 16, sealed.end());
  if (ok) ok = EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1;
  int fin = 0;
  uint8_t dummy[16];
  if (ok) ok = EVP_DecryptFinal_ex(c.get(), dummy, &fin) == 1;
  if (!ok) {
    wipe(plain);
    reason = "peer frame authentication failed";
    return std::nullopt;
  }
  return plain;
}

Bytes PeerFrameCipher::seal(const Bytes& plaintext, std::string& reason) {
  if (!installed() || plaintext.size() > 0xFFFF) {
    reason = "peer frame too large or key missing";
    return {};
  }
  const uint8_t lb[2] = {static_cast<uint8_t>(plaintext.size() & 0xFF), static_cast<uint8_t>(plaintext.size() >> 8)};
  uint8_t nonce[12];
  nonce_for(write_counter_++, nonce);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  Bytes frame(2 + plaintext.size() + 16, 0);
  frame[0] = lb[0];
  frame[1] = lb[1];
  int len = 0, fin = 0;
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.get(), nullptr, nullptr, write_key_.data(), nonce) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &len, lb, 2) == 1;
  if (ok && !plaintext.empty())
    ok = EVP_EncryptUpdate(c.get(), frame.data() + 2, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
  if (ok) ok = EVP_EncryptFinal_ex(c.get(), frame.data() + 2 + plaintext.size(), &fin) == 1;
  if (ok) ok = EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, 16, frame.data() + 2 + plaintext.size()) == 1;
  if (!ok) {
    reason = "peer frame seal failed";
    return {};
  }
  return frame;
}

}  // namespace qov::testpeer
