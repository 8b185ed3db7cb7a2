#include "control/frame_codec.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/failing_allocation.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

std::string to_hex(const Bytes& b) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    out.push_back(kDigits[v >> 4]);
    out.push_back(kDigits[v & 15]);
  }
  return out;
}

// A command argument for the peer: "-" stands for no bytes.
std::string arg_hex(const Bytes& b) { return b.empty() ? "-" : to_hex(b); }

Bytes from_hex(const std::string& hex) {
  Bytes out;
  std::string clean;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) clean.push_back(c);
  for (std::size_t i = 0; i + 1 < clean.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(clean.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes pattern(std::size_t n, uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 13);
  return b;
}

// Runs the Python peer with the commands (passed through a file: long frames
// exceed the size limit of one argument) and returns its output lines.
std::vector<std::string> run_peer(const std::vector<std::string>& commands) {
  char path[] = "/tmp/qov_frame_peer_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  std::string text;
  for (const auto& c : commands) text += c + "\n";
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  const auto result = qov::test::run_program({"/usr/bin/python3", QOV_FRAME_PEER_SCRIPT, std::string("@") + path});
  unlink(path);
  EXPECT_TRUE(result.exited && result.exit_status == 0) << result.output;
  std::vector<std::string> lines;
  std::istringstream in(result.output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
    "be it.";

// A fixed 64-byte SRP session key standing in for K.
const Bytes kSessionKey = pattern(64, 5);

// RFC 8439 section 2.8.2, the AEAD encryption example, through the primitive
// under both frame operations (the frame nonce rule cannot express its
// 07 00 00 00 nonce prefix, nor the 2-byte AAD rule its 12-byte AAD).
TEST(ChaChaPolyPrimitive, ReproducesRfc8439AeadVector) {
  Bytes key;
  for (int i = 0x80; i <= 0x9f; ++i) key.push_back(static_cast<uint8_t>(i));
  const Bytes nonce = from_hex("07000000 4041424344454647");
  const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes expected_ct = from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116");
  const Bytes expected_tag = from_hex("1ae10b594f09e26a7e902ecbd0600691");

  Bytes ct, tag;
  std::string err;
  ASSERT_TRUE(qov::chacha20_poly1305_seal(key, nonce, aad.data(), aad.size(), text_bytes(kSunscreen), ct, tag, err))
      << err;
  EXPECT_EQ(ct, expected_ct);
  EXPECT_EQ(tag, expected_tag);

  Bytes pt;
  ASSERT_TRUE(qov::chacha20_poly1305_open(key, nonce, aad.data(), aad.size(), expected_ct.data(), expected_ct.size(),
                                          expected_tag.data(), pt, err));
  EXPECT_EQ(pt, text_bytes(kSunscreen));

  Bytes bad_tag = expected_tag;
  bad_tag[15] ^= 0x01;
  EXPECT_FALSE(qov::chacha20_poly1305_open(key, nonce, aad.data(), aad.size(), expected_ct.data(), expected_ct.size(),
                                           bad_tag.data(), pt, err));
  EXPECT_TRUE(pt.empty());
  EXPECT_EQ(err, "ChaCha20-Poly1305 encrypted RTSP decrypt failed");
}

// RFC 8439 section 2.4.2 (ChaCha20 with block counter 1, which is where the
// AEAD starts its payload keystream) uses the nonce 00 00 00 00 | 00 00 00 4a
// 00 00 00 00: a zero prefix, so the frame codec reaches it with counter
// 0x4a000000. The ciphertext must match byte for byte; the frame's tag (AAD =
// its length bytes) is checked by the independent peer.
TEST(FrameCodec, ReproducesRfc8439CiphertextWhereTheNonceRuleAllows) {
  qov::RtspControlCipher c;
  c.write_key = pattern(0, 0);
  for (int i = 0; i < 32; ++i) c.write_key.push_back(static_cast<uint8_t>(i));
  c.read_key = c.write_key;
  c.write_counter = 0x4a000000ULL;
  std::string err;
  const Bytes frame = c.encrypt_frame(text_bytes(kSunscreen), err);
  ASSERT_EQ(frame.size(), 114u + 18u) << err;
  EXPECT_EQ(frame[0], 114);
  EXPECT_EQ(frame[1], 0);
  const Bytes expected_ct = from_hex(
      "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357"
      "1639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
      "5af90bbf74a35be6b40b8eedf2785e42874d");
  EXPECT_EQ(Bytes(frame.begin() + 2, frame.end() - 16), expected_ct);
  EXPECT_EQ(c.last_nonce, from_hex("00000000 0000004a00000000"));

  const auto lines = run_peer({"open", to_hex(c.write_key), std::to_string(0x4a000000ULL), to_hex(frame)});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], to_hex(text_bytes(kSunscreen)));
}

TEST(FrameCodec, KeyDerivationMatchesIndependentHkdf) {
  struct Row {
    const char* salt;
    const char* info;
  };
  const std::vector<Row> rows = {
      {"Control-Salt", "Control-Write-Encryption-Key"}, {"Control-Salt", "Control-Read-Encryption-Key"},
      {"Events-Salt", "Events-Write-Encryption-Key"},   {"Events-Salt", "Events-Read-Encryption-Key"},
  };
  std::vector<std::string> cmds;
  for (const auto& r : rows) cmds.insert(cmds.end(), {"hkdf", to_hex(kSessionKey), r.salt, r.info});
  const auto lines = run_peer(cmds);
  ASSERT_EQ(lines.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].info);
    EXPECT_EQ(to_hex(qov::hkdf_sha512_32(kSessionKey, text_bytes(rows[i].salt), text_bytes(rows[i].info))), lines[i]);
  }
  const Bytes control_write = from_hex(lines[0]);
  const Bytes control_read = from_hex(lines[1]);
  const Bytes events_write = from_hex(lines[2]);
  const Bytes events_read = from_hex(lines[3]);

  std::string err;
  qov::RtspControlCipher normal;
  ASSERT_TRUE(normal.install_from_pairing_session_key(kSessionKey, err, qov::RtspCipherDirection::normal_write_read));
  EXPECT_EQ(normal.write_key, control_write);
  EXPECT_EQ(normal.read_key, control_read);
  EXPECT_EQ(normal.direction_label(), "normal_write_read");

  qov::RtspControlCipher swapped;
  ASSERT_TRUE(swapped.install_from_pairing_session_key(kSessionKey, err, qov::RtspCipherDirection::swapped_read_write));
  EXPECT_EQ(swapped.write_key, control_read);
  EXPECT_EQ(swapped.read_key, control_write);
  EXPECT_EQ(swapped.direction_label(), "swapped_read_write");

  // The event connection: the sender seals with the key labelled for reading.
  qov::RtspControlCipher events;
  ASSERT_TRUE(events.install_from_pairing_session_key_labeled(kSessionKey, "Events-Salt", "Events-Read-Encryption-Key",
                                                              "Events-Write-Encryption-Key", err));
  EXPECT_EQ(events.write_key, events_read);
  EXPECT_EQ(events.read_key, events_write);
  EXPECT_EQ(events.direction_label(), "normal_write_read");
}

TEST(FrameCodec, HmacSha512MatchesRfc4231AndEmptyInputs) {
  // RFC 4231 test case 2.
  EXPECT_EQ(to_hex(qov::hmac_sha512(text_bytes("Jefe"), text_bytes("what do ya want for nothing?"))),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaea"
            "b1a34d4a6b4b636e070a38bce737");
  // An empty key and empty data are valid HMAC inputs (an empty salt in HKDF).
  EXPECT_EQ(to_hex(qov::hmac_sha512({}, {})),
            "b936cee86c9f87aa5d3c6f2e84cb5a4239a5fe50480a6ec66b70ab5b1f4ac6730c6c515421b327ec1d69402e53dfb49ad7"
            "381eb067b338fd7b0cb22247225d47");
}

// Frames sealed here open in the independent peer, and the peer's frames open here.
TEST(FrameCodec, InteroperatesWithIndependentPeerBothWays) {
  const std::vector<std::size_t> sizes = {0, 1, 15, 16, 17, 114, 1000, 4096, 65535};
  std::string err;
  qov::RtspControlCipher sender;
  ASSERT_TRUE(sender.install_from_pairing_session_key(kSessionKey, err, qov::RtspCipherDirection::normal_write_read));

  std::vector<std::string> cmds;
  std::vector<Bytes> plaintexts;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    plaintexts.push_back(pattern(sizes[i], static_cast<uint8_t>(i)));
    const Bytes frame = sender.encrypt_frame(plaintexts.back(), err);
    ASSERT_EQ(frame.size(), sizes[i] + 18) << err;
    cmds.insert(cmds.end(), {"open", to_hex(sender.write_key), std::to_string(i), to_hex(frame)});
  }
  // The peer seals what the receiver would send back, with the read key.
  for (std::size_t i = 0; i < sizes.size(); ++i)
    cmds.insert(cmds.end(), {"seal", to_hex(sender.read_key), std::to_string(i), arg_hex(plaintexts[i])});
  // A frame at the wrong counter must not open in the peer either.
  const Bytes stray = sender.last_frame;
  cmds.insert(cmds.end(), {"open", to_hex(sender.write_key), "0", to_hex(stray)});

  const auto lines = run_peer(cmds);
  ASSERT_EQ(lines.size(), 2 * sizes.size() + 1);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(lines[i], to_hex(plaintexts[i]));
    const Bytes frame = from_hex(lines[sizes.size() + i]);
    ASSERT_EQ(frame.size(), sizes[i] + 18);
    const auto opened = sender.decrypt_frame(frame.data(), Bytes(frame.begin() + 2, frame.end()), err);
    ASSERT_TRUE(opened.has_value()) << err;
    EXPECT_EQ(*opened, plaintexts[i]);
  }
  EXPECT_EQ(lines.back(), "FAIL");
  EXPECT_EQ(sender.write_counter, sizes.size());
  EXPECT_EQ(sender.read_counter, sizes.size());
}

class InstalledPair : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(a.install_from_pairing_session_key(kSessionKey, err, qov::RtspCipherDirection::normal_write_read));
    ASSERT_TRUE(b.install_from_pairing_session_key(kSessionKey, err, qov::RtspCipherDirection::swapped_read_write));
  }
  Bytes seal(qov::RtspControlCipher& c, const Bytes& pt) {
    std::string err;
    Bytes f = c.encrypt_frame(pt, err);
    EXPECT_FALSE(f.empty()) << err;
    return f;
  }
  std::optional<Bytes> open(qov::RtspControlCipher& c, const Bytes& frame, std::string& err) {
    return c.decrypt_frame(frame.data(), Bytes(frame.begin() + 2, frame.end()), err);
  }
  qov::RtspControlCipher a;  // normal_write_read
  qov::RtspControlCipher b;  // swapped_read_write: the other end of the same connection
};

// Memory running out at each step of building a frame in turn: no frame
// comes out, the write counter stays, and the next frame opens at the other
// end (a frame never sent must not use up its nonce).
TEST_F(InstalledPair, AFrameThatCannotBeBuiltLeavesTheCounter) {
  std::string err;
  bool built = false;
  for (unsigned allowed = 0; !built && allowed < 100; ++allowed) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    const uint64_t before = a.write_counter;
    Bytes frame;
    qov::test::fail_allocations_on_this_thread_after(allowed);
    try {
      frame = a.encrypt_frame(pattern(64, 9), err);
      built = true;
    } catch (const std::bad_alloc&) {
    }
    qov::test::fail_allocations_on_this_thread(false);
    if (built) {
      EXPECT_EQ(a.write_counter, before + 1);
    } else {
      EXPECT_EQ(a.write_counter, before);
      frame = seal(a, pattern(8, static_cast<uint8_t>(allowed)));
    }
    auto opened = open(b, frame, err);
    ASSERT_TRUE(opened.has_value()) << err;
  }
  EXPECT_TRUE(built) << "the frame never came out";
}

TEST_F(InstalledPair, OppositeDirectionsOpenEachOthersFrames) {
  std::string err;
  for (int i = 0; i < 3; ++i) {
    const Bytes pt = pattern(40 + i, static_cast<uint8_t>(i));
    auto ab = open(b, seal(a, pt), err);
    ASSERT_TRUE(ab.has_value()) << err;
    EXPECT_EQ(*ab, pt);
    auto ba = open(a, seal(b, pt), err);
    ASSERT_TRUE(ba.has_value()) << err;
    EXPECT_EQ(*ba, pt);
  }
  // Same direction on both ends cannot talk: the keys differ.
  qov::RtspControlCipher c;
  ASSERT_TRUE(c.install_from_pairing_session_key(kSessionKey, err, qov::RtspCipherDirection::normal_write_read));
  EXPECT_FALSE(open(c, seal(a, pattern(10, 1)), err).has_value());
}

TEST_F(InstalledPair, SizeLimitsAndNonces) {
  std::string err;
  const Bytes empty_frame = seal(a, {});
  ASSERT_EQ(empty_frame.size(), 18u);
  EXPECT_EQ(empty_frame[0], 0);
  EXPECT_EQ(empty_frame[1], 0);
  EXPECT_EQ(a.last_nonce, Bytes(12, 0));
  auto opened = open(b, empty_frame, err);
  ASSERT_TRUE(opened.has_value()) << err;
  EXPECT_TRUE(opened->empty());

  const Bytes max_frame = seal(a, pattern(65535, 3));
  EXPECT_EQ(max_frame.size(), 65553u);
  EXPECT_EQ(max_frame[0], 0xFF);
  EXPECT_EQ(max_frame[1], 0xFF);
  EXPECT_EQ(a.last_nonce, from_hex("00000000 0100000000000000"));
  EXPECT_EQ(a.last_frame, max_frame);
  EXPECT_EQ(a.last_tag, Bytes(max_frame.end() - 16, max_frame.end()));

  EXPECT_TRUE(a.encrypt_frame(pattern(65536, 4), err).empty());
  EXPECT_EQ(err, "encrypted RTSP plaintext frame too large");
  EXPECT_EQ(a.write_counter, 2u);
  seal(a, pattern(5, 5));
  EXPECT_EQ(a.last_write_counter, 2u);
  EXPECT_EQ(a.last_nonce, from_hex("00000000 0200000000000000"));
}

// Damaged frames as one table: each is refused with the codec's text, hands
// out nothing, and leaves the read counter where the table says.
TEST_F(InstalledPair, DamagedFramesAreRefusedTable) {
  struct Case {
    const char* name;
    void (*damage)(Bytes& length_bytes, Bytes& body);
    const char* err;
    uint64_t counter_step;  // 1 when the frame used up its counter value
  };
  const std::vector<Case> cases = {
      {"tag_byte_changed", [](Bytes&, Bytes& body) { body.back() ^= 0x80; },
       "ChaCha20-Poly1305 encrypted RTSP decrypt failed", 1},
      {"ciphertext_byte_changed", [](Bytes&, Bytes& body) { body[0] ^= 0x01; },
       "ChaCha20-Poly1305 encrypted RTSP decrypt failed", 1},
      {"body_one_byte_short", [](Bytes&, Bytes& body) { body.pop_back(); }, "encrypted RTSP frame length mismatch", 0},
      {"body_one_byte_long", [](Bytes&, Bytes& body) { body.push_back(0); }, "encrypted RTSP frame length mismatch",
       0},
      {"length_field_larger", [](Bytes& len, Bytes&) { len[0] += 1; }, "encrypted RTSP frame length mismatch", 0},
      {"length_and_body_both_shorter",
       [](Bytes& len, Bytes& body) {
         len[0] -= 1;
         body.erase(body.begin());
       },
       "ChaCha20-Poly1305 encrypted RTSP decrypt failed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = seal(a, pattern(64, 9));
    Bytes len(frame.begin(), frame.begin() + 2);
    Bytes body(frame.begin() + 2, frame.end());
    c.damage(len, body);
    const uint64_t before = b.read_counter;
    std::string err;
    const auto opened = b.decrypt_frame(len.data(), body, err);
    EXPECT_FALSE(opened.has_value());
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(b.read_counter, before + c.counter_step);
    if (c.counter_step == 0) {
      // The sender's counter moved on; keep the two ends in step for the next row.
      b.read_counter += 1;
    }
  }
  // After a frame that failed its tag check, the next frame (counter + 1) opens.
  std::string err;
  const Bytes bad = seal(a, pattern(8, 1));
  Bytes body(bad.begin() + 2, bad.end());
  body[3] ^= 0x10;
  EXPECT_FALSE(b.decrypt_frame(bad.data(), body, err).has_value());
  const auto next = open(b, seal(a, pattern(8, 2)), err);
  ASSERT_TRUE(next.has_value()) << err;
  EXPECT_EQ(*next, pattern(8, 2));
}

TEST(FrameCodec, UninstalledCipherRefusesWithoutTouchingCounters) {
  qov::RtspControlCipher c;
  std::string err;
  EXPECT_TRUE(c.encrypt_frame(pattern(4, 1), err).empty());
  EXPECT_EQ(err, "control cipher is not installed");
  const uint8_t len[2] = {0, 0};
  err.clear();
  EXPECT_FALSE(c.decrypt_frame(len, Bytes(16, 0), err).has_value());
  EXPECT_EQ(err, "control cipher is not installed");
  EXPECT_EQ(c.write_counter, 0u);
  EXPECT_EQ(c.read_counter, 0u);
  // One key only is not installed either.
  c.write_key = Bytes(32, 1);
  EXPECT_TRUE(c.encrypt_frame(pattern(4, 1), err).empty());
  EXPECT_EQ(err, "control cipher is not installed");
}

TEST(FrameCodec, InstallsResetCountersAndLabeledInstallClearsLastFrame) {
  std::string err;
  qov::RtspControlCipher c;
  ASSERT_TRUE(c.install_from_pairing_session_key(kSessionKey, err, qov::RtspCipherDirection::normal_write_read));
  Bytes f = c.encrypt_frame(pattern(3, 1), err);
  f = c.encrypt_frame(pattern(3, 1), err);
  c.read_counter = 7;
  ASSERT_TRUE(c.install_from_pairing_session_key(kSessionKey, err, qov::RtspCipherDirection::swapped_read_write));
  EXPECT_EQ(c.write_counter, 0u);
  EXPECT_EQ(c.read_counter, 0u);
  // The control install keeps the copies of the last seal.
  EXPECT_EQ(c.last_write_counter, 1u);
  EXPECT_EQ(c.last_frame, f);

  ASSERT_TRUE(c.install_from_pairing_session_key_labeled(kSessionKey, "Events-Salt", "Events-Read-Encryption-Key",
                                                         "Events-Write-Encryption-Key", err));
  EXPECT_EQ(c.direction, qov::RtspCipherDirection::normal_write_read);
  EXPECT_EQ(c.last_write_counter, 0u);
  EXPECT_TRUE(c.last_length_bytes.empty());
  EXPECT_TRUE(c.last_nonce.empty());
  EXPECT_TRUE(c.last_ciphertext.empty());
  EXPECT_TRUE(c.last_tag.empty());
  EXPECT_TRUE(c.last_frame.empty());

  // Any K length is derived from, an empty one included.
  qov::RtspControlCipher e;
  EXPECT_TRUE(e.install_from_pairing_session_key({}, err, qov::RtspCipherDirection::normal_write_read));
  EXPECT_EQ(e.write_key.size(), 32u);
}

}  // namespace
