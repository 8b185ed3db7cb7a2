/*
 * Tests the ChaCha20Poly1305 wrapper against one published AEAD example. Two helpers pass the
 * example's nonce, AAD and text to seal and open. Tests then check exact output, that a kept
 * object carries no state between calls, copying, moving and in-place use, and which argument
 * combinations are refused with AeadFailure::arguments.
 */
#include "core/chacha20_poly1305.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qov {
namespace {

using Bytes = std::vector<uint8_t>;

// Spaces are skipped and each pair of hex digits becomes one byte. An odd final digit is ignored,
// and a non-hex pair makes std::stoul throw.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// RFC 8439 section 2.8.2, the AEAD encryption example.
struct Rfc8439Example {
  Bytes key, nonce, aad, plaintext, ciphertext, tag;
  // The key is the 32 consecutive bytes 0x80 through 0x9f.
  Rfc8439Example() {
    for (int i = 0x80; i <= 0x9f; ++i) key.push_back(static_cast<uint8_t>(i));
    nonce = from_hex("07000000 4041424344454647");
    aad = from_hex("50515253c0c1c2c3c4c5c6c7");
    const std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only "
        "one tip for the future, sunscreen "
        "would be it.";
    plaintext.assign(text.begin(), text.end());
    ciphertext = from_hex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2"
        "b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803"
        "aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116");
    tag = from_hex("1ae10b594f09e26a7e902ecbd0600691");
  }
};

// The key is a parameter so a test can seal under a different key. The output buffer is sized to
// the plaintext and the tag to kAeadTagBytes. The failure reason is kept locally and discarded.
bool seal(ChaCha20Poly1305& aead, const Rfc8439Example& v, const Bytes& key, Bytes& out, Bytes& tag) {
  out.assign(v.plaintext.size(), 0);
  tag.assign(kAeadTagBytes, 0);
  AeadFailure failed = AeadFailure::none;
  return aead.seal(key.data(), v.nonce.data(), v.aad.data(), v.aad.size(), v.plaintext.data(), v.plaintext.size(),
                   out.data(), tag.data(), failed);
}

// Always opens under the example's key and ciphertext. Only the tag varies, so a test can pass a
// damaged one, and the failure reason goes back to the caller.
bool open(ChaCha20Poly1305& aead, const Rfc8439Example& v, const Bytes& tag, Bytes& out, AeadFailure& failed) {
  out.assign(v.ciphertext.size(), 0);
  return aead.open(v.key.data(), v.nonce.data(), v.aad.data(), v.aad.size(), v.ciphertext.data(), v.ciphertext.size(),
                   tag.data(), out.data(), failed);
}

TEST(ChaCha20Poly1305, ReproducesRfc8439Example) {
  const Rfc8439Example v;
  ChaCha20Poly1305 aead;
  Bytes ct, tag, pt;
  ASSERT_TRUE(seal(aead, v, v.key, ct, tag));
  EXPECT_EQ(ct, v.ciphertext);
  EXPECT_EQ(tag, v.tag);
  // Starts as a failure value so the next check proves a successful open overwrites it with none.
  AeadFailure failed = AeadFailure::arguments;
  ASSERT_TRUE(open(aead, v, v.tag, pt, failed));
  EXPECT_EQ(failed, AeadFailure::none);
  EXPECT_EQ(pt, v.plaintext);
}

// The kept context must carry nothing from one operation to the next: after
// sealing under another key, a failed open and a direction change, the same
// object still reproduces the published example, in place as well.
TEST(ChaCha20Poly1305, ReusedContextCarriesNothingOver) {
  const Rfc8439Example v;
  ChaCha20Poly1305 aead;
  Bytes ct, tag, pt;
  Bytes other_key = v.key;
  // Flipping every bit of the first key byte must change the ciphertext.
  other_key[0] ^= 0xFF;
  ASSERT_TRUE(seal(aead, v, other_key, ct, tag));
  EXPECT_NE(ct, v.ciphertext);

  Bytes bad_tag = v.tag;
  // A single flipped bit in the last tag byte must make open fail at the final check, not on its
  // arguments.
  bad_tag[15] ^= 0x01;
  AeadFailure failed = AeadFailure::none;
  EXPECT_FALSE(open(aead, v, bad_tag, pt, failed));
  EXPECT_EQ(failed, AeadFailure::final);
  // A good open straight after a failed one must still succeed on the same object.
  ASSERT_TRUE(open(aead, v, v.tag, pt, failed));
  EXPECT_EQ(pt, v.plaintext);

  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(seal(aead, v, v.key, ct, tag)) << round;
    EXPECT_EQ(ct, v.ciphertext) << round;
    EXPECT_EQ(tag, v.tag) << round;
  }

  // Input and output share one buffer, so each direction works in place.
  Bytes buffer = v.plaintext;
  ASSERT_TRUE(aead.seal(v.key.data(), v.nonce.data(), v.aad.data(), v.aad.size(), buffer.data(), buffer.size(),
                        buffer.data(), tag.data(), failed));
  EXPECT_EQ(buffer, v.ciphertext);
  ASSERT_TRUE(aead.open(v.key.data(), v.nonce.data(), v.aad.data(), v.aad.size(), buffer.data(), buffer.size(),
                        tag.data(), buffer.data(), failed));
  EXPECT_EQ(buffer, v.plaintext);

  // Copies and moved-to objects work on their own contexts.
  ChaCha20Poly1305 copy(aead);
  // aead is moved from here and is not used again.
  ChaCha20Poly1305 moved(std::move(aead));
  for (ChaCha20Poly1305* c : {&copy, &moved}) {
    ASSERT_TRUE(seal(*c, v, v.key, ct, tag));
    EXPECT_EQ(ct, v.ciphertext);
  }
}

// Rejects a null key, and null AAD or ciphertext pointers paired with a non-zero length, each with
// AeadFailure::arguments. Null data with zero length is accepted.
TEST(ChaCha20Poly1305, RefusesUnusableArguments) {
  const Rfc8439Example v;
  ChaCha20Poly1305 aead;
  uint8_t out[4] = {};
  uint8_t tag[kAeadTagBytes] = {};
  AeadFailure failed = AeadFailure::none;
  EXPECT_FALSE(aead.seal(nullptr, v.nonce.data(), nullptr, 0, v.plaintext.data(), 4, out, tag, failed));
  EXPECT_EQ(failed, AeadFailure::arguments);
  EXPECT_FALSE(aead.seal(v.key.data(), v.nonce.data(), nullptr, 3, v.plaintext.data(), 4, out, tag, failed));
  EXPECT_EQ(failed, AeadFailure::arguments);
  EXPECT_FALSE(aead.open(v.key.data(), v.nonce.data(), nullptr, 0, nullptr, 4, tag, out, failed));
  EXPECT_EQ(failed, AeadFailure::arguments);
  // An empty message still authenticates its AAD.
  EXPECT_TRUE(aead.seal(v.key.data(), v.nonce.data(), v.aad.data(), v.aad.size(), nullptr, 0, nullptr, tag, failed));
  EXPECT_TRUE(aead.open(v.key.data(), v.nonce.data(), v.aad.data(), v.aad.size(), nullptr, 0, tag, nullptr, failed));
  // Dropping the last AAD byte changes what the tag covers, so open must fail.
  EXPECT_FALSE(
      aead.open(v.key.data(), v.nonce.data(), v.aad.data(), v.aad.size() - 1, nullptr, 0, tag, nullptr, failed));
  EXPECT_STREQ(aead_failure_name(AeadFailure::context_allocation), "context allocation");
  // A value with no name maps to "Unknown".
  EXPECT_STREQ(aead_failure_name(static_cast<AeadFailure>(10)), "Unknown");
}

}  // namespace
}  // namespace qov
