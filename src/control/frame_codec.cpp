/*
 * Seals and opens the length-prefixed ChaCha20-Poly1305 frames of the control and event
 * connections, and derives their two 32-byte keys from a pairing session key with HKDF-SHA512. An
 * install derives a write key and a read key, stores them through replace_keys and resets both
 * counters. encrypt_frame and decrypt_frame then each turn their direction's counter into the
 * nonce and use the two length bytes as AAD. seal_with and open_with check the key and nonce
 * sizes, call the per-direction AEAD and map its failures to the codec's error texts.
 */
#include "control/frame_codec.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <exception>

#include "core/secure_wipe.hpp"

namespace qov {

namespace {

constexpr char kErrNotInstalled[] = "control cipher is not installed";
constexpr char kErrTooLarge[] = "encrypted RTSP plaintext frame too large";
constexpr char kErrLengthMismatch[] = "encrypted RTSP frame length mismatch";
constexpr char kErrCtx[] = "EVP_CIPHER_CTX_new failed";
constexpr char kErrSeal[] = "ChaCha20-Poly1305 encrypted RTSP frame failed";
constexpr char kErrOpen[] = "ChaCha20-Poly1305 encrypted RTSP decrypt failed";
constexpr char kErrLabeledLengths[] = "labeled RTSP cipher key derivation returned invalid key lengths";
constexpr char kErrControlLengths[] = "RTSP cipher key derivation returned invalid key lengths";

// Copies the characters without the terminating zero, so "Control-Salt" gives 12 bytes.
std::vector<uint8_t> label_bytes(const char* text) {
  std::vector<uint8_t> out;
  for (const char* p = text; *p != '\0'; ++p) out.push_back(static_cast<uint8_t>(*p));
  return out;
}

std::vector<uint8_t> label_bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A pointer OpenSSL accepts for an empty buffer (some entry points treat a
// null key as "keep the previous key").
const uint8_t* nonnull(const std::vector<uint8_t>& v) {
  static const uint8_t kEmpty = 0;
  return v.empty() ? &kEmpty : v.data();
}

}  // namespace

namespace {

bool seal_with(ChaCha20Poly1305& aead, const std::vector<uint8_t>& key, const std::vector<uint8_t>& nonce,
               const uint8_t* aad, std::size_t aad_len, const std::vector<uint8_t>& plaintext,
               std::vector<uint8_t>& ciphertext, std::vector<uint8_t>& tag, std::string& err) {
  // Outputs are cleared first, so a key that is not 32 bytes or a nonce of the wrong length leaves
  // both empty.
  ciphertext.clear();
  tag.clear();
  if (key.size() != kRtspCipherKeyBytes || nonce.size() != kAeadNonceBytes) {
    err = kErrSeal;
    return false;
  }
  ciphertext.assign(plaintext.size(), 0);
  tag.assign(kRtspFrameTagBytes, 0);
  // Only a failed context allocation gets its own text; every other AEAD failure gets the generic
  // seal text.
  AeadFailure failed = AeadFailure::none;
  if (!aead.seal(key.data(), nonce.data(), aad, aad_len, plaintext.data(), plaintext.size(), ciphertext.data(),
                 tag.data(), failed)) {
    ciphertext.clear();
    tag.clear();
    err = failed == AeadFailure::context_allocation ? kErrCtx : kErrSeal;
    return false;
  }
  return true;
}

bool open_with(ChaCha20Poly1305& aead, const std::vector<uint8_t>& key, const std::vector<uint8_t>& nonce,
               const uint8_t* aad, std::size_t aad_len, const uint8_t* ciphertext, std::size_t n, const uint8_t* tag,
               std::vector<uint8_t>& plaintext, std::string& err) {
  plaintext.clear();
  if (key.size() != kRtspCipherKeyBytes || nonce.size() != kAeadNonceBytes) {
    err = kErrOpen;
    return false;
  }
  // Sized to n before opening so the AEAD can write n plaintext bytes in place; after a size
  // failure it stays empty.
  plaintext.assign(n, 0);
  AeadFailure failed = AeadFailure::none;
  if (!aead.open(key.data(), nonce.data(), aad, aad_len, ciphertext, n, tag, plaintext.data(), failed)) {
    // The stream cipher has already produced unauthenticated plaintext; it
    // must not outlive the failed tag check.
    wipe_bytes(plaintext);
    err = failed == AeadFailure::context_allocation ? kErrCtx : kErrOpen;
    return false;
  }
  return true;
}

}  // namespace

bool chacha20_poly1305_seal(const std::vector<uint8_t>& key, const std::vector<uint8_t>& nonce, const uint8_t* aad,
                            std::size_t aad_len, const std::vector<uint8_t>& plaintext,
                            std::vector<uint8_t>& ciphertext, std::vector<uint8_t>& tag, std::string& err) {
  // Each one-shot call uses a fresh AEAD context, unlike the cipher object, which keeps one
  // context per direction.
  ChaCha20Poly1305 aead;
  return seal_with(aead, key, nonce, aad, aad_len, plaintext, ciphertext, tag, err);
}

bool chacha20_poly1305_open(const std::vector<uint8_t>& key, const std::vector<uint8_t>& nonce, const uint8_t* aad,
                            std::size_t aad_len, const uint8_t* ciphertext, std::size_t n, const uint8_t* tag,
                            std::vector<uint8_t>& plaintext, std::string& err) {
  ChaCha20Poly1305 aead;
  return open_with(aead, key, nonce, aad, aad_len, ciphertext, n, tag, plaintext, err);
}

std::vector<uint8_t> rtsp_frame_nonce(uint64_t counter) {
  // Four zero bytes, then the counter low byte first in bytes 4..11. For example, counter 0x0102
  // gives 00 00 00 00 02 01 00 00 00 00 00 00.
  std::vector<uint8_t> nonce(12, 0);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

std::vector<uint8_t> hmac_sha512(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  // Sized to the library's largest digest and trimmed to out_len only when HMAC succeeds with
  // exactly 64 bytes.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE, 0);
  unsigned int out_len = 0;
  // nonnull passes a valid pointer even for an empty key or empty data.
  if (HMAC(EVP_sha512(), nonnull(key), static_cast<int>(key.size()), nonnull(data), data.size(), out.data(),
           &out_len) == nullptr ||
      out_len != 64) {
    wipe_bytes(out);
    return out;
  }
  out.resize(out_len);
  return out;
}

std::vector<uint8_t> hkdf_sha512_32(const std::vector<uint8_t>& ikm, const std::vector<uint8_t>& salt,
                                    const std::vector<uint8_t>& info) {
  // Extract step: PRK = HMAC(salt, ikm). With L = 32 the expand step needs one block, T1 =
  // HMAC(PRK, info || 0x01), and its first 32 bytes are the key. An HMAC size failure returns an
  // empty key.
  WipedBytes prk(hmac_sha512(salt, ikm));
  if (prk.get().size() != 64) return {};
  std::vector<uint8_t> block_input(info);
  block_input.push_back(0x01);
  WipedBytes t1(hmac_sha512(prk.get(), block_input));
  if (t1.get().size() != 64) return {};
  return std::vector<uint8_t>(t1.get().begin(), t1.get().begin() + kRtspCipherKeyBytes);
}

RtspControlCipher& RtspControlCipher::operator=(const RtspControlCipher& other) {
  if (this == &other) return *this;
  // Goes through replace_keys so this object's old keys are wiped before the copies replace them;
  // the two AEAD contexts are not copied.
  replace_keys(other.write_key, other.read_key);
  direction = other.direction;
  write_counter = other.write_counter;
  read_counter = other.read_counter;
  last_write_counter = other.last_write_counter;
  last_length_bytes = other.last_length_bytes;
  last_nonce = other.last_nonce;
  last_ciphertext = other.last_ciphertext;
  last_tag = other.last_tag;
  last_frame = other.last_frame;
  return *this;
}

RtspControlCipher& RtspControlCipher::operator=(RtspControlCipher&& other) noexcept {
  if (this == &other) return *this;
  // Old keys are wiped before the moved-in ones replace them, and the source's keys are cleared so
  // the source reports not installed.
  wipe_bytes(write_key);
  wipe_bytes(read_key);
  write_key = std::move(other.write_key);
  read_key = std::move(other.read_key);
  other.write_key.clear();
  other.read_key.clear();
  direction = other.direction;
  write_counter = other.write_counter;
  read_counter = other.read_counter;
  last_write_counter = other.last_write_counter;
  last_length_bytes = std::move(other.last_length_bytes);
  last_nonce = std::move(other.last_nonce);
  last_ciphertext = std::move(other.last_ciphertext);
  last_tag = std::move(other.last_tag);
  last_frame = std::move(other.last_frame);
  return *this;
}

RtspControlCipher::~RtspControlCipher() {
  wipe_bytes(write_key);
  wipe_bytes(read_key);
}

void RtspControlCipher::replace_keys(std::vector<uint8_t> new_write, std::vector<uint8_t> new_read) {
  wipe_bytes(write_key);
  wipe_bytes(read_key);
  write_key = std::move(new_write);
  read_key = std::move(new_read);
}

std::string RtspControlCipher::direction_label() const {
  return direction == RtspCipherDirection::swapped_read_write ? "swapped_read_write" : "normal_write_read";
}

std::vector<uint8_t> RtspControlCipher::encrypt_frame(const std::vector<uint8_t>& plaintext, std::string& err) {
  if (!installed()) {
    err = kErrNotInstalled;
    return {};
  }
  // 65535 is the largest length the two little-endian length bytes can hold.
  if (plaintext.size() > kRtspFrameMaxPlaintext) {
    err = kErrTooLarge;
    return {};
  }
  // The counter moves on only once the frame is whole: a frame that could not
  // be built (memory running out, a failed seal) is never sent, so the next
  // one must take its nonce, or the receiver could open none after it.
  const uint64_t c = write_counter;

  // For example, 300 bytes of plaintext gives 0x2C, 0x01 both on the wire and as AAD, and a frame
  // of 2 + 300 + 16 = 318 bytes.
  const uint8_t length_bytes[2] = {static_cast<uint8_t>(plaintext.size() & 0xFF),
                                   static_cast<uint8_t>((plaintext.size() >> 8) & 0xFF)};
  // The diagnostic copies are reset before sealing, so after a failed seal they hold the attempt's
  // length bytes and nonce but no ciphertext, tag or frame.
  last_length_bytes.assign(length_bytes, length_bytes + 2);
  last_nonce = rtsp_frame_nonce(c);
  last_ciphertext.clear();
  last_tag.clear();
  last_frame.clear();

  std::vector<uint8_t> ciphertext;
  std::vector<uint8_t> tag;
  if (!seal_with(write_aead_, write_key, last_nonce, length_bytes, 2, plaintext, ciphertext, tag, err)) return {};

  std::vector<uint8_t> frame;
  frame.reserve(2 + ciphertext.size() + tag.size());
  frame.insert(frame.end(), length_bytes, length_bytes + 2);
  frame.insert(frame.end(), ciphertext.begin(), ciphertext.end());
  frame.insert(frame.end(), tag.begin(), tag.end());
  last_ciphertext = std::move(ciphertext);
  last_tag = std::move(tag);
  last_frame = frame;
  last_write_counter = c;
  write_counter = c + 1;
  return frame;
}

std::optional<std::vector<uint8_t>> RtspControlCipher::decrypt_frame(const uint8_t* length_bytes,
                                                                     const std::vector<uint8_t>& ciphertext_and_tag,
                                                                     std::string& err) {
  if (!installed()) {
    err = kErrNotInstalled;
    return std::nullopt;
  }
  if (length_bytes == nullptr) {
    err = kErrLengthMismatch;
    return std::nullopt;
  }
  // The length bytes are little-endian: 0x2C, 0x01 gives n = 300, so exactly 316 bytes must
  // follow, with the tag starting at offset 300.
  const std::size_t n = static_cast<std::size_t>(length_bytes[0]) | (static_cast<std::size_t>(length_bytes[1]) << 8);
  if (ciphertext_and_tag.size() != n + kRtspFrameTagBytes) {
    err = kErrLengthMismatch;
    return std::nullopt;
  }
  const uint64_t c = read_counter;
  // The counter advances before opening, so a frame that fails its tag still uses up its nonce and
  // the next frame is opened with the following counter.
  read_counter = c + 1;

  const uint8_t aad[2] = {length_bytes[0], length_bytes[1]};
  std::vector<uint8_t> plaintext;
  if (!open_with(read_aead_, read_key, rtsp_frame_nonce(c), aad, 2, ciphertext_and_tag.data(), n,
                 ciphertext_and_tag.data() + n, plaintext, err)) {
    return std::nullopt;
  }
  return plaintext;
}

bool RtspControlCipher::install_from_pairing_session_key(const std::vector<uint8_t>& key, std::string& err,
                                                         RtspCipherDirection dir) {
  try {
    // Both keys share one salt and differ only in their info label. With swapped_read_write, the
    // key derived from the read label becomes the write key and the other becomes the read key.
    const std::vector<uint8_t> salt = label_bytes("Control-Salt");
    std::vector<uint8_t> wk = hkdf_sha512_32(key, salt, label_bytes("Control-Write-Encryption-Key"));
    std::vector<uint8_t> rk = hkdf_sha512_32(key, salt, label_bytes("Control-Read-Encryption-Key"));
    direction = dir;
    if (dir == RtspCipherDirection::swapped_read_write) {
      replace_keys(std::move(rk), std::move(wk));
    } else {
      replace_keys(std::move(wk), std::move(rk));
    }
    // Counters restart at 0 for the new keys. An empty derived key is still stored, so installed()
    // is false and the install reports the length error.
    write_counter = 0;
    read_counter = 0;
    if (!installed()) {
      err = kErrControlLengths;
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    // An allocation failure while building labels or keys comes back as the exception's text.
    err = e.what();
    return false;
  }
}

bool RtspControlCipher::install_from_pairing_session_key_labeled(const std::vector<uint8_t>& key,
                                                                 const std::string& salt,
                                                                 const std::string& write_info,
                                                                 const std::string& read_info, std::string& err) {
  try {
    const std::vector<uint8_t> salt_bytes = label_bytes(salt);
    std::vector<uint8_t> wk = hkdf_sha512_32(key, salt_bytes, label_bytes(write_info));
    std::vector<uint8_t> rk = hkdf_sha512_32(key, salt_bytes, label_bytes(read_info));
    // Unlike the control install, this one always sets the normal direction and also clears the
    // diagnostic copies of the last seal.
    replace_keys(std::move(wk), std::move(rk));
    direction = RtspCipherDirection::normal_write_read;
    write_counter = 0;
    read_counter = 0;
    last_write_counter = 0;
    last_length_bytes.clear();
    last_nonce.clear();
    last_ciphertext.clear();
    last_tag.clear();
    last_frame.clear();
    if (!installed()) {
      err = kErrLabeledLengths;
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    err = e.what();
    return false;
  }
}

}  // namespace qov
