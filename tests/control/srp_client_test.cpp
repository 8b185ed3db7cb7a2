/*
 * Exercises the SRP-6a client against fixed published test vectors, against a separate Python
 * server run as a child process, and against a table of malformed inputs. Hex helpers turn the
 * grouped hex constants into bytes and turn results back into text for the peer. The peer is run
 * twice per case, once to produce B and once with the client's A to produce its own K, M1 and M2.
 * Small tests also pin down bn_to_padded and sha512_concat, which the client relies on.
 */
#include "control/srp_client.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes each byte as two lowercase digits, high nibble first, so {0xA5, 0x01} becomes "a501",
// which is the form the peer script is given.
std::string to_hex(const Bytes& b) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    out.push_back(kDigits[v >> 4]);
    out.push_back(kDigits[v & 15]);
  }
  return out;
}

// Drops every non-hex character first, so spaced groups such as "BEB25379 D1A8581E" parse as one
// run; a trailing odd digit is ignored because the loop needs two digits per byte.
Bytes from_hex(const std::string& hex) {
  std::string clean;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) clean.push_back(c);
  Bytes out;
  for (std::size_t i = 0; i + 1 < clean.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(clean.substr(i, 2), nullptr, 16)));
  return out;
}

// Copies the characters as raw bytes with no terminator, matching how user names and PINs are
// hashed.
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// RFC 5054 Appendix B.
const Bytes kRfcSalt = from_hex("BEB25379 D1A8581E B5A72767 3A2441EE");
// Client private key a, passed in so that A and everything after it is deterministic.
const Bytes kRfcA = from_hex(
    "60975527 035CF2AD 1989806F 0407210B C81EDC04 E2762A56 AFD529DD DA2D4393");
// Server public key B from the same vector set.
const Bytes kRfcBPublic = from_hex(
    "BD0C6151 2C692C0C B6D041FA 01BB152D 4916A1E7 7AF46AE1 05393011 BAF38964 DC46A067 0DD125B9 5A981652 236F99D9"
    "B681CBF8 7837EC99 6C6DA044 53728610 D0C6DDB5 8B318885 D7D82C7F 8DEB75CE 7BD4FBAA 37089E6F 9C6059F3 88838E7A"
    "00030B33 1EB76840 910440B1 B27AAEAE EB4012B7 D7665238 A8E3FB00 4B117B58");

// Passing &kRfcA fixes the private key, and the trace pointer exposes k, x, v, u and S so each can
// be compared with the vector values. The final 20-byte sizes match the SHA-1 output of this
// group's hash.
TEST(SrpClient, ReproducesRfc5054AppendixB) {
  qov::SrpProofKix out;
  qov::SrpClientTrace trace;
  std::string err;
  ASSERT_TRUE(qov::srp6a_client_compute(qov::srp_rfc5054_1024_sha1_group(), text_bytes("alice"),
                                        text_bytes("password123"), kRfcSalt, kRfcBPublic, out, err, &kRfcA, &trace))
      << err;
  EXPECT_EQ(trace.k, from_hex("7556AA04 5AEF2CDD 07ABAF0F 665C3E81 8913186F"));
  EXPECT_EQ(trace.x, from_hex("94B7555A ABE9127C C58CCF49 93DB6CF8 4D16C124"));
  EXPECT_EQ(trace.v,
            from_hex("7E273DE8 696FFC4F 4E337D05 B4B375BE B0DDE156 9E8FA00A 9886D812 9BADA1F1 822223CA 1A605B53"
                     "0E379BA4 729FDC59 F105B478 7E5186F5 C671085A 1447B52A 48CF1970 B4FB6F84 00BBF4CE BFBB1681"
                     "52E08AB5 EA53D15C 1AFF87B2 B9DA6E04 E058AD51 CC72BFC9 033B564E 26480D78 E955A5E2 9E7AB245"
                     "DB2BE315 E2099AFB"));
  EXPECT_EQ(out.client_public_key,
            from_hex("61D5E490 F6F1B795 47B0704C 436F523D D0E560F0 C64115BB 72557EC4 4352E890 3211C046 92272D8B"
                     "2D1A5358 A2CF1B6E 0BFCF99F 921530EC 8E393561 79EAE45E 42BA92AE ACED8251 71E1E8B9 AF6D9C03"
                     "E1327F44 BE087EF0 6530E69F 66615261 EEF54073 CA11CF58 58F0EDFD FE15EFEA B349EF5D 76988A36"
                     "72FAC47B 0769447B"));
  EXPECT_EQ(trace.u, from_hex("CE38B959 3487DA98 554ED47D 70A7AE5F 462EF019"));
  EXPECT_EQ(trace.premaster_secret,
            from_hex("B0DC82BA BCF30674 AE450C02 87745E79 90A3381F 63B387AA F271A10D 233861E3 59B48220 F7C4693C"
                     "9AE12B0A 6F67809F 0876E2D0 13800D6C 41BB59B6 D5979B5C 00A172B4 A2A5903A 0BDCAF8A 709585EB"
                     "2AFAFA8F 3499B200 210DCC1F 10EB3394 3CD67FC8 8A2F39A4 BE5BEC4E C0A3212D C346D7E4 74B29EDE"
                     "8A469FFE CA686E5A"));
  EXPECT_EQ(out.session_key.size(), 20u);
  EXPECT_EQ(out.client_proof.size(), 20u);
  EXPECT_EQ(out.expected_server_proof.size(), 20u);
}

// BN_hex2bn returns the count of hex digits it read: 768 digits is 384 bytes, or 3072 bits, and
// the value is compared with OpenSSL's own copy of the prime.
TEST(SrpClient, PairSetupGroupIsTheRfc3526Prime) {
  BIGNUM* reference = BN_get_rfc3526_prime_3072(nullptr);
  ASSERT_NE(reference, nullptr);
  BIGNUM* ours = nullptr;
  ASSERT_EQ(BN_hex2bn(&ours, qov::srp_pair_setup_group().n_hex), 768);
  EXPECT_EQ(BN_cmp(reference, ours), 0);
  EXPECT_EQ(qov::srp_pair_setup_group().generator, 5u);
  EXPECT_EQ(qov::srp_pair_setup_group().hash, qov::SrpHash::sha512);
  BN_free(reference);
  BN_free(ours);
}

// Runs the peer script with the given arguments and splits its stdout on whitespace. A failed run
// is only recorded, so the caller still gets the words and its size checks report the failure.
std::vector<std::string> run_peer(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", QOV_SRP_PEER_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = qov::test::run_program(argv);
  EXPECT_TRUE(result.exited && result.exit_status == 0) << result.output;
  std::vector<std::string> words;
  std::istringstream in(result.output);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// One peer scenario: the peer builds its verifier from pin_server and its B from b_priv (hex),
// while the client uses pin_client. fixed_a chooses the call that takes a fixed private key over
// the random-key wrapper.
struct PeerCase {
  std::string pin_client;  // what the client computes with
  std::string pin_server;  // what the peer's verifier was made from
  Bytes salt;
  std::string b_priv;
  bool fixed_a;
};

// The 3072-bit group with SHA-512 against the independent server: the server
// makes B from its verifier, the client answers, and the server's own K, M1
// and M2 (from S = (A * v^u)^b) must equal the client's.
TEST(SrpClient, PairSetupMatchesIndependentServer) {
  const std::string n_hex = qov::srp_pair_setup_group().n_hex;
  const std::vector<PeerCase> cases = {
      {"4826", "4826", from_hex("00112233445566778899aabbccddeeff"), "7b3c1f", false},
      {"4826", "4826", from_hex("a5"), "0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {"0000", "0000", from_hex("00000000000000000000000000000001"), "ffee", false},
      {"1234", "4826", from_hex("00112233445566778899aabbccddeeff"), "5a5a5a5a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin_client + "/" + c.pin_server + " salt=" + to_hex(c.salt));
    // The same group, user name, PIN, salt and b go to both peer runs, so the server side rebuilds
    // the same verifier and the same B.
    const std::vector<std::string> common = {n_hex, "5", "sha512", "Pair-Setup", c.pin_server, to_hex(c.salt),
                                             c.b_priv};
    std::vector<std::string> args = {"pubkey"};
    args.insert(args.end(), common.begin(), common.end());
    const auto b_words = run_peer(args);
    ASSERT_EQ(b_words.size(), 1u);
    const Bytes server_public = from_hex(b_words[0]);
    // B is expected padded to the full 384-byte length of N.
    ASSERT_EQ(server_public.size(), 384u);

    qov::SrpProofKix out;
    std::string err;
    // Only used when c.fixed_a is set; it covers a 32-byte private key supplied by the caller.
    const Bytes fixed_a = from_hex("3fa9c2d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90");
    if (c.fixed_a) {
      ASSERT_TRUE(qov::srp6a_client_compute(qov::srp_pair_setup_group(), text_bytes("Pair-Setup"),
                                            text_bytes(c.pin_client), c.salt, server_public, out, err, &fixed_a))
          << err;
    } else {
      ASSERT_TRUE(qov::srp_pair_setup_client_proof(c.pin_client, c.salt, server_public, out, err)) << err;
    }
    // A is padded to 384 bytes like B, and the proofs and key are 64-byte SHA-512 outputs.
    EXPECT_EQ(out.client_public_key.size(), 384u);
    EXPECT_EQ(out.client_proof.size(), 64u);
    EXPECT_EQ(out.expected_server_proof.size(), 64u);
    EXPECT_EQ(out.session_key.size(), 64u);

    // In server mode the peer also gets A and prints K, M1 and M2 in that order.
    args = {"server"};
    args.insert(args.end(), common.begin(), common.end());
    args.push_back(to_hex(out.client_public_key));
    const auto s_words = run_peer(args);
    ASSERT_EQ(s_words.size(), 3u);
    // For the case with PIN 1234 against 4826, all three values must differ rather than merely
    // fail to parse.
    const bool same_pin = c.pin_client == c.pin_server;
    EXPECT_EQ(to_hex(out.session_key) == s_words[0], same_pin);
    EXPECT_EQ(to_hex(out.client_proof) == s_words[1], same_pin);
    EXPECT_EQ(to_hex(out.expected_server_proof) == s_words[2], same_pin);
  }
}

// B is an arbitrary nonzero value. Both calls share every input except the random private key, so
// differing A and K show that a new key is drawn on each call.
TEST(SrpClient, FreshPrivateKeyEachCall) {
  const Bytes server_public(384, 0x42);
  qov::SrpProofKix one, two;
  std::string err;
  ASSERT_TRUE(qov::srp_pair_setup_client_proof("4826", from_hex("01"), server_public, one, err)) << err;
  ASSERT_TRUE(qov::srp_pair_setup_client_proof("4826", from_hex("01"), server_public, two, err)) << err;
  EXPECT_NE(one.client_public_key, two.client_public_key);
  EXPECT_NE(one.session_key, two.session_key);
}

// Hand-made bad inputs as one table, each refused with its own text and no
// result left behind.
TEST(SrpClient, RefusedInputsTable) {
  BIGNUM* n = nullptr;
  ASSERT_GT(BN_hex2bn(&n, qov::srp_pair_setup_group().n_hex), 0);
  // N padded to its own length, which reduces to zero mod N.
  const Bytes n_bytes = qov::bn_to_padded(n, 384);
  BIGNUM* two_n = BN_new();
  BN_lshift1(two_n, n);
  // Size 0 gives the minimal encoding, so a B longer than N still reaches the mod-N check.
  const Bytes two_n_bytes = qov::bn_to_padded(two_n, 0);

  // B = k*v mod N makes the base zero; k and v come from a trace and the
  // product from OpenSSL directly.
  Bytes base_zero_b;
  {
    qov::SrpProofKix probe;
    qov::SrpClientTrace trace;
    std::string err;
    // k and v do not depend on B, so this probe with an arbitrary B yields them. The user name,
    // PIN and salt must match the loop below, or k*v would not cancel the base there.
    ASSERT_TRUE(qov::srp6a_client_compute(qov::srp_pair_setup_group(), text_bytes("Pair-Setup"), text_bytes("4826"),
                                          from_hex("01"), Bytes(384, 0x42), probe, err, nullptr, &trace));
    BIGNUM* k = BN_bin2bn(trace.k.data(), static_cast<int>(trace.k.size()), nullptr);
    BIGNUM* v = BN_bin2bn(trace.v.data(), static_cast<int>(trace.v.size()), nullptr);
    BIGNUM* kv = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    // BN_mod_mul returns 1 on success; kv is then padded to 384 bytes like any B.
    ASSERT_EQ(BN_mod_mul(kv, k, v, n, ctx), 1);
    base_zero_b = qov::bn_to_padded(kv, 384);
    BN_free(k);
    BN_free(v);
    BN_free(kv);
    BN_CTX_free(ctx);
  }
  BN_free(n);
  BN_free(two_n);

  static const char kBadHex[] = "XYZ";
  static const char kEmptyHex[] = "";
  // A group whose N cannot be parsed, and one whose N is empty; both must be refused before any
  // arithmetic.
  const qov::SrpGroup bad_group{kBadHex, 5, qov::SrpHash::sha512};
  const qov::SrpGroup empty_group{kEmptyHex, 5, qov::SrpHash::sha512};
  const qov::SrpGroup& good = qov::srp_pair_setup_group();

  struct Case {
    const char* name;
    const qov::SrpGroup* group;
    Bytes b;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"b_empty", &good, {}, "server public key B is invalid"},
      {"b_all_zero", &good, Bytes(384, 0), "server public key B is invalid"},
      {"b_equals_n", &good, n_bytes, "server public key B mod N is zero"},
      {"b_twice_n", &good, two_n_bytes, "server public key B mod N is zero"},
      {"base_zero", &good, base_zero_b, "SRP base is zero"},
      {"n_not_hex", &bad_group, Bytes(384, 0x42), "failed to parse SRP N"},
      {"n_empty", &empty_group, Bytes(384, 0x42), "failed to parse SRP N"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qov::SrpProofKix out;
    // Prefilled so that the check below proves a refusal clears earlier output instead of leaving
    // it in place.
    out.session_key = Bytes(64, 7);
    std::string err;
    EXPECT_FALSE(qov::srp6a_client_compute(*c.group, text_bytes("Pair-Setup"), text_bytes("4826"), from_hex("01"),
                                           c.b, out, err));
    EXPECT_EQ(err, c.err);
    EXPECT_TRUE(out.session_key.empty());
    EXPECT_TRUE(out.client_public_key.empty());
    EXPECT_TRUE(out.client_proof.empty());
  }
}

// bn_to_padded pads on the left with zeros up to size. A number longer than size keeps its minimal
// length, zero with size 0 gives no bytes, and a null number gives no bytes whatever the size.
TEST(SrpClient, BnToPaddedTable) {
  struct Case {
    const char* hex;  // nullptr: a null number
    std::size_t size;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"0", 0, {}},
      {"0", 4, {0, 0, 0, 0}},
      {"0102", 4, {0, 0, 1, 2}},
      {"0102", 2, {1, 2}},
      {"0102", 1, {1, 2}},  // longer than size: minimal length, not truncated
      {"FF", 0, {0xFF}},
      {nullptr, 8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex ? c.hex : "null");
    BIGNUM* n = nullptr;
    if (c.hex) {
      ASSERT_GT(BN_hex2bn(&n, c.hex), 0);
    }
    EXPECT_EQ(qov::bn_to_padded(n, c.size), c.expected);
    // BN_free accepts the null number from the last row.
    BN_free(n);
  }
}

// The empty list must hash like empty input, and an empty middle part must add nothing, so "a", {}
// and "bc" give the digest of "abc".
TEST(SrpClient, Sha512ConcatHashesTheJoinedParts) {
  EXPECT_EQ(to_hex(qov::sha512_concat({})),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd"
            "47417a81a538327af927da3e");
  const std::string abc =
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643c"
      "e80e2a9ac94fa54ca49f";
  EXPECT_EQ(to_hex(qov::sha512_concat({text_bytes("abc")})), abc);
  EXPECT_EQ(to_hex(qov::sha512_concat({text_bytes("a"), {}, text_bytes("bc")})), abc);
}

}  // namespace
