#pragma once
// ChaCha20-Poly1305 frames of the encrypted control and event connections,
// and the HKDF-SHA512 derivation of their keys from the SRP session key.
//
// Frame on the wire: n as u16 little-endian | n bytes ciphertext | 16-byte tag.
// Nonce: 4 zero bytes | the direction's frame counter as u64 little-endian.
// AAD: the two length bytes exactly as on the wire. Each direction counts on
// its own from 0 after every install, one step per frame that passed the
// length checks, so a frame that fails to open still uses up its counter.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/chacha20_poly1305.hpp"

namespace qov {

enum class RtspCipherDirection : uint8_t {
  normal_write_read = 0,
  swapped_read_write = 1,
};

inline constexpr std::size_t kRtspCipherKeyBytes = 32;
inline constexpr std::size_t kRtspFrameTagBytes = 16;
inline constexpr std::size_t kRtspFrameMaxPlaintext = 65535;

class RtspControlCipher {
 public:
  RtspControlCipher() = default;
  RtspControlCipher(const RtspControlCipher& other) = default;
  RtspControlCipher& operator=(const RtspControlCipher& other);
  RtspControlCipher(RtspControlCipher&& other) noexcept = default;
  RtspControlCipher& operator=(RtspControlCipher&& other) noexcept;
  // Both keys are overwritten before their memory is released.
  ~RtspControlCipher();

  // One whole frame (n + 18 bytes); empty with the reason in err.
  std::vector<uint8_t> encrypt_frame(const std::vector<uint8_t>& plaintext, std::string& err);
  // length_bytes: the 2 length bytes as read; ciphertext_and_tag: the n + 16
  // bytes that followed. Nothing of a frame that fails to open is returned.
  std::optional<std::vector<uint8_t>> decrypt_frame(const uint8_t* length_bytes,
                                                    const std::vector<uint8_t>& ciphertext_and_tag,
                                                    std::string& err);
  // The control-connection install ("Control-Salt" labels).
  bool install_from_pairing_session_key(const std::vector<uint8_t>& key, std::string& err,
                                        RtspCipherDirection direction);
  // The install with caller-given labels (the event connection).
  bool install_from_pairing_session_key_labeled(const std::vector<uint8_t>& key, const std::string& salt,
                                                const std::string& write_info, const std::string& read_info,
                                                std::string& err);
  std::string direction_label() const;
  bool installed() const {
    return write_key.size() == kRtspCipherKeyBytes && read_key.size() == kRtspCipherKeyBytes;
  }

  std::vector<uint8_t> write_key;
  std::vector<uint8_t> read_key;
  RtspCipherDirection direction = RtspCipherDirection::normal_write_read;
  uint64_t write_counter = 0;
  uint64_t read_counter = 0;
  // Copies of the last seal, for diagnostics only; they never steer sealing or opening.
  uint64_t last_write_counter = 0;
  std::vector<uint8_t> last_length_bytes;
  std::vector<uint8_t> last_nonce;
  std::vector<uint8_t> last_ciphertext;
  std::vector<uint8_t> last_tag;
  std::vector<uint8_t> last_frame;

 private:
  // One cipher context per direction for the life of the connection.
  ChaCha20Poly1305 write_aead_;
  ChaCha20Poly1305 read_aead_;

  void replace_keys(std::vector<uint8_t> new_write, std::vector<uint8_t> new_read);
};

// HMAC-SHA512, 64 bytes (empty only when the crypto library fails).
std::vector<uint8_t> hmac_sha512(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data);
// RFC 5869 HKDF-SHA512 with L = 32: one expansion block, its first 32 bytes.
std::vector<uint8_t> hkdf_sha512_32(const std::vector<uint8_t>& ikm, const std::vector<uint8_t>& salt,
                                    const std::vector<uint8_t>& info);

// One-shot forms of the RFC 8439 AEAD (core/chacha20_poly1305) with any
// 12-byte nonce and AAD, with the codec's error texts: false with the seal/open
// error text on any failure; a failed open leaves plaintext empty.
bool chacha20_poly1305_seal(const std::vector<uint8_t>& key, const std::vector<uint8_t>& nonce, const uint8_t* aad,
                            std::size_t aad_len, const std::vector<uint8_t>& plaintext,
                            std::vector<uint8_t>& ciphertext, std::vector<uint8_t>& tag, std::string& err);
bool chacha20_poly1305_open(const std::vector<uint8_t>& key, const std::vector<uint8_t>& nonce, const uint8_t* aad,
                            std::size_t aad_len, const uint8_t* ciphertext, std::size_t n, const uint8_t* tag,
                            std::vector<uint8_t>& plaintext, std::string& err);

// The 12-byte AEAD nonce of frame counter c.
std::vector<uint8_t> rtsp_frame_nonce(uint64_t counter);

}  // namespace qov
