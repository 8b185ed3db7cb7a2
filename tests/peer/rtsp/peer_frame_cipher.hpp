#pragma once
// The receiver's end of the encrypted RTSP connection: ChaCha20-Poly1305
// (RFC 8439) frames of 2 length bytes (little-endian, authenticated as AAD),
// ciphertext and a 16-byte tag, nonce = 4 zero bytes | u64 little-endian
// counter per direction. Keys come from K by HKDF-SHA-512 (RFC 5869). The
// receiver opens with the key the sender writes with and the other way round.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qov::testpeer {

using Bytes = std::vector<uint8_t>;

// RFC 5869 HKDF-SHA-512, first `length` bytes of the output.
Bytes peer_hkdf_sha512(const Bytes& ikm, const std::string& salt, const std::string& info, std::size_t length);

class PeerFrameCipher {
 public:
  ~PeerFrameCipher();
  // read_info/write_info name the labels as the receiver uses them.
  bool install(const Bytes& session_key, const std::string& salt, const std::string& read_info,
               const std::string& write_info, std::string& reason);
  bool installed() const { return read_key_.size() == 32 && write_key_.size() == 32; }

  // Opens one frame: the 2 length bytes and the n + 16 bytes that followed.
  std::optional<Bytes> open(const uint8_t length_bytes[2], const Bytes& sealed, std::string& reason);
  // A whole frame (length, ciphertext, tag).
  Bytes seal(const Bytes& plaintext, std::string& reason);
  // One message as receivers send it: frames of at most max_frame plaintext
  // bytes each, back to back (a long answer spans several frames). An empty
  // message is one empty frame. Empty on failure.
  Bytes seal_message(const Bytes& plaintext, std::size_t max_frame, std::string& reason);

  uint64_t read_counter() const { return read_counter_; }
  uint64_t write_counter() const { return write_counter_; }

 private:
  Bytes read_key_;
  Bytes write_key_;
  uint64_t read_counter_ = 0;
  uint64_t write_counter_ = 0;
};

}  // namespace qov::testpeer
