#pragma once
// ChaCha20-Poly1305 (RFC 8439) for the test receiver: one place for the EVP
// calls that the control frames, the event frames and the audio packets all
// use. 32-byte key, 12-byte nonce, 16-byte tag.
#include <cstdint>
#include <optional>
#include <vector>

namespace qov::testpeer {

using Bytes = std::vector<uint8_t>;

struct PeerSealed {
  Bytes ciphertext;
  Bytes tag;  // 16 bytes
};

// Nothing when the key or nonce has the wrong length or the library fails.
std::optional<PeerSealed> peer_aead_seal(const Bytes& key, const uint8_t nonce[12], const uint8_t* aad,
                                         std::size_t aad_len, const uint8_t* plain, std::size_t plain_len);

// Nothing when the tag does not verify (or any other failure); no plaintext
// of a failed open ever leaves.
std::optional<Bytes> peer_aead_open(const Bytes& key, const uint8_t nonce[12], const uint8_t* aad,
                                    std::size_t aad_len, const uint8_t* cipher, std::size_t cipher_len,
                                    const uint8_t tag[16]);

}  // namespace qov::testpeer
