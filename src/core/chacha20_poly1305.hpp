#pragma once
// The one ChaCha20-Poly1305 (RFC 8439) AEAD of the program, under both the
// encrypted control connections and the RTP audio sealing.
//
// An object keeps one OpenSSL cipher context for its whole life and only sets
// key and nonce per operation: setting up a new context per packet costs about
// as much as sealing a 1412-byte payload. A stream therefore keeps one object
// per direction. Not thread-safe; its owner serializes the calls.
#include <cstddef>
#include <cstdint>

struct evp_cipher_ctx_st;

namespace qov {

inline constexpr std::size_t kAeadKeyBytes = 32;
inline constexpr std::size_t kAeadNonceBytes = 12;
inline constexpr std::size_t kAeadTagBytes = 16;

// The step at which a seal or an open stopped.
enum class AeadFailure : uint8_t {
  none = 0,
  arguments = 1,           // a length beyond the library's int range, or a null buffer with a length
  context_allocation = 2,  // the cipher context could not be created
  cipher_init = 3,
  key_and_nonce = 4,
  aad = 5,
  update = 6,
  final = 7,  // for an open: the tag did not verify
  tag = 8,
  length_check = 9,  // the stream cipher produced another length than it was given
};
const char* aead_failure_name(AeadFailure f);

class ChaCha20Poly1305 {
 public:
  ChaCha20Poly1305() = default;
  // The context carries nothing from one operation to the next, so a copy
  // simply starts with a context of its own.
  ChaCha20Poly1305(const ChaCha20Poly1305&) noexcept {}
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) noexcept { return *this; }
  ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&& other) noexcept;
  // Freeing the context also cleanses the key schedule it holds.
  ~ChaCha20Poly1305();

  // Seals n bytes of in into out (n bytes; out may be in) and writes the
  // 16-byte tag. key: 32 bytes, nonce: 12 bytes. On failure false with the
  // step in failed; out then holds no usable ciphertext (the caller wipes it
  // if in was plaintext in place).
  bool seal(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, std::size_t aad_len, const uint8_t* in,
            std::size_t n, uint8_t* out, uint8_t* tag, AeadFailure& failed);
  // Opens n bytes of in into out (out may be in) against the 16-byte tag.
  // On failure (a tag mismatch is AeadFailure::final) out may hold
  // unauthenticated plaintext: the caller must wipe it.
  bool open(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, std::size_t aad_len, const uint8_t* in,
            std::size_t n, const uint8_t* tag, uint8_t* out, AeadFailure& failed);
  // Sets the context up for sealing ahead of the first seal, which would
  // otherwise pay for it; seals and opens behave the same either way.
  bool prepare_to_seal(AeadFailure& failed) { return prepare(1, failed); }

 private:
  // Makes the context ready for the direction (1 seal, 0 open); the cipher is
  // set up again only when the direction changes.
  bool prepare(int encrypt, AeadFailure& failed);
  void release();

  evp_cipher_ctx_st* ctx_ = nullptr;
  int direction_ = -1;
};

}  // namespace qov
