/*
 * Implements the AEAD over one OpenSSL EVP context per object. prepare allocates the context on
 * first use and sets up the cipher for one direction. seal and open then set the key and nonce,
 * feed the AAD and the data, finish, and write or check the tag. Any failure records its step and
 * marks the direction unknown, so the next call sets the cipher up again. Moves hand the context
 * over and leave the source empty, and release frees it.
 */
#include "core/chacha20_poly1305.hpp"

#include <openssl/evp.h>

#include <climits>
#include <utility>

namespace qov {

// Names are indexed by the enum value, so the array order must follow the enum; any value past the
// end yields Unknown.
const char* aead_failure_name(AeadFailure f) {
  static constexpr const char* kNames[] = {
      "none",  "arguments", "context allocation", "cipher init", "key and nonce", "aad", "encrypt",
      "final", "tag",       "length check"};
  const auto i = static_cast<std::size_t>(f);
  return i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "Unknown";
}

// The moved-from object gets a null context and direction -1, so its destructor frees nothing and
// any later use allocates a new context.
ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), direction_(std::exchange(other.direction_, -1)) {}

ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&& other) noexcept {
  // Without this self-move guard, release would free the very context that is about to be kept.
  if (this != &other) {
    release();
    ctx_ = std::exchange(other.ctx_, nullptr);
    direction_ = std::exchange(other.direction_, -1);
  }
  return *this;
}

ChaCha20Poly1305::~ChaCha20Poly1305() { release(); }

// direction_ is reset together with the pointer, so a null context never claims a prepared
// direction.
void ChaCha20Poly1305::release() {
  if (ctx_ != nullptr) EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
  direction_ = -1;
}

// Example: two seals in a row run EVP_CipherInit_ex once, while a seal, an open and another seal
// run it three times.
bool ChaCha20Poly1305::prepare(int encrypt, AeadFailure& failed) {
  if (ctx_ == nullptr) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr) {
      failed = AeadFailure::context_allocation;
      return false;
    }
  }
  if (direction_ == encrypt) return true;
  // The direction is cleared before init so that a failing init leaves the context marked as
  // unprepared.
  direction_ = -1;
  if (EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kAeadNonceBytes), nullptr) != 1) {
    failed = AeadFailure::cipher_init;
    return false;
  }
  direction_ = encrypt;
  return true;
}

namespace {

// The EVP calls take int lengths, hence the INT_MAX caps. A null aad is accepted only when aad_len
// is 0, and a null in or out only when n is 0.
bool arguments_fit(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, std::size_t aad_len, const uint8_t* in,
                   std::size_t n, const uint8_t* out, const uint8_t* tag) {
  return key != nullptr && nonce != nullptr && tag != nullptr && n <= INT_MAX && aad_len <= INT_MAX &&
         (aad != nullptr || aad_len == 0) && ((in != nullptr && out != nullptr) || n == 0);
}

}  // namespace

bool ChaCha20Poly1305::seal(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, std::size_t aad_len,
                            const uint8_t* in, std::size_t n, uint8_t* out, uint8_t* tag, AeadFailure& failed) {
  failed = AeadFailure::none;
  if (!arguments_fit(key, nonce, aad, aad_len, in, n, out, tag)) {
    failed = AeadFailure::arguments;
    return false;
  }
  if (!prepare(1, failed)) return false;
  // Every failure after prepare goes through this lambda, which stores the step and returns false.
  auto stop = [&](AeadFailure f) {
    failed = f;
    // A context left in the middle of an operation is set up afresh next time.
    direction_ = -1;
    return false;
  };
  // The cipher argument is null, so only the key and nonce are set on the cipher already prepared.
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key, nonce) != 1) return stop(AeadFailure::key_and_nonce);
  int len = 0;
  // The AAD is fed through an update with a null output buffer; when there is no AAD the step is
  // skipped.
  if (aad_len > 0 && EVP_EncryptUpdate(ctx_, nullptr, &len, aad, static_cast<int>(aad_len)) != 1)
    return stop(AeadFailure::aad);
  std::size_t produced = 0;
  // When n is 0 no data update runs, and the tag covers only the AAD.
  if (n > 0) {
    if (EVP_EncryptUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1) return stop(AeadFailure::update);
    produced = static_cast<std::size_t>(len);
  }
  // A stream cipher finishes without output; the buffer keeps it in bounds
  // should a library ever produce some.
  uint8_t tail[16];
  if (EVP_EncryptFinal_ex(ctx_, tail, &len) != 1) return stop(AeadFailure::final);
  produced += static_cast<std::size_t>(len);
  // The tag can be read only after the final step has run.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagBytes), tag) != 1)
    return stop(AeadFailure::tag);
  // Any other length would leave plaintext in a part of out.
  if (produced != n) return stop(AeadFailure::length_check);
  return true;
}

bool ChaCha20Poly1305::open(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, std::size_t aad_len,
                            const uint8_t* in, std::size_t n, const uint8_t* tag, uint8_t* out, AeadFailure& failed) {
  failed = AeadFailure::none;
  if (!arguments_fit(key, nonce, aad, aad_len, in, n, out, tag)) {
    failed = AeadFailure::arguments;
    return false;
  }
  if (!prepare(0, failed)) return false;
  auto stop = [&](AeadFailure f) {
    failed = f;
    direction_ = -1;
    return false;
  };
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, key, nonce) != 1) return stop(AeadFailure::key_and_nonce);
  int len = 0;
  if (aad_len > 0 && EVP_DecryptUpdate(ctx_, nullptr, &len, aad, static_cast<int>(aad_len)) != 1)
    return stop(AeadFailure::aad);
  std::size_t produced = 0;
  if (n > 0) {
    if (EVP_DecryptUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1) return stop(AeadFailure::update);
    produced = static_cast<std::size_t>(len);
  }
  // The set-tag control takes a mutable pointer.
  uint8_t expected[kAeadTagBytes];
  for (std::size_t i = 0; i < kAeadTagBytes; ++i) expected[i] = tag[i];
  // The expected tag must be set before the final step, because that step performs the check.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagBytes), expected) != 1)
    return stop(AeadFailure::tag);
  uint8_t tail[16];
  // A tag mismatch appears here as a failing final step.
  if (EVP_DecryptFinal_ex(ctx_, tail, &len) != 1) return stop(AeadFailure::final);
  produced += static_cast<std::size_t>(len);
  if (produced != n) return stop(AeadFailure::length_check);
  return true;
}

}  // namespace qov
