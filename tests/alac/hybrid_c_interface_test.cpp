// The oracle-gated hybrid encoder, the C-callable interface and the
// command-line self-test with its environment matrix.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "alac/av_alac_peer.hpp"
#include "alac/c_interface.hpp"
#include "alac/own_encoder.hpp"
#include "alac/signal_blocks.hpp"
#include "core/env.hpp"

namespace qoown::alac352 {
namespace {

// Environment switch that lets the hybrid encoder build the compressed candidate; the tests below
// show that "1", "TRUE" and "yes" turn it on for the encoder and that "on" does not.
const char* const kEnable = "QOALAC352_ENABLE_COMPRESSED_SEND";
// Second switch; with the first one on, it turns the external-oracle block into an internal
// override, so a compressed packet is sent.
const char* const kAllow = "QOALAC352_ALLOW_INTERNAL_ORACLE_COMPRESSED";

// Fixture that unsets both switches before and after each test, so no test sees a value left
// behind by another.
class Env : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // Unset failures are ignored; only the reason string would say why.
  static void clear() {
    std::string reason;
    qov::env_unset(kEnable, reason);
    qov::env_unset(kAllow, reason);
  }
  // ASSERT_TRUE inside a helper returns only from this helper on failure, so the calling test
  // keeps running after the fatal failure is recorded.
  static void set(const char* name, const char* value) {
    std::string reason;
    ASSERT_TRUE(qov::env_set(name, value, reason)) << reason;
  }
};

// The fixed seed makes every call return the same 352-frame music-like block, interleaved as 704
// samples.
std::vector<int16_t> music() {
  qov::test::SignalRng rng(12);
  return qov::test::make_block(qov::test::BlockKind::MusicLike, 352, rng);
}

using HybridEnv = Env;

// With no switches set and default options, the hybrid path analyses a compressed candidate and
// still emits the escape packet.
TEST_F(HybridEnv, DefaultOptionsSendTheEscapePacketWithTheEstimate) {
  Encoder enc{};
  std::array<uint8_t, 1412> out{};
  const auto pcm = music();
  const EncodeResult r = enc.encode_pcm16_interleaved_wip00002_hybrid(pcm.data(), 352, out.data(), out.size(), {});
  EXPECT_TRUE(r.encode_ok);
  EXPECT_EQ(r.packet_bytes, 1412U);
  EXPECT_TRUE(r.used_escape);
  EXPECT_STREQ(r.packet_mode, "escape_fallback");
  EXPECT_STREQ(r.fallback_reason, "QOALAC352_ENABLE_COMPRESSED_SEND_not_enabled");
  EXPECT_FALSE(r.compressed_send_env_enabled);
  // The escape size in bits: 1412 bytes × 8 = 11296.
  EXPECT_EQ(r.escape_bits, 11296U);
  EXPECT_TRUE(r.compressed_candidate_analyzed);
  EXPECT_STREQ(r.message, "WIP00008E oracle-gated hybrid: decision logged, escape fallback emitted");

  // 704 zero samples are 352 silent stereo frames; they drive both channel k values to 0.
  const std::vector<int16_t> silence(704, 0);
  const EncodeResult s = enc.encode_pcm16_interleaved_wip00002_hybrid(silence.data(), 352, out.data(), out.size(), {});
  EXPECT_EQ(s.left_k, 0U);
  EXPECT_EQ(s.right_k, 0U);
  // The 896-bit candidate (112 bytes) is smaller than the 11296-bit escape packet, yet with the
  // switch off the escape form is still the one sent.
  EXPECT_EQ(s.candidate_bits, 896U);
  EXPECT_TRUE(s.compressed_candidate_smaller);

  // Without the escape fallback and without compressed send, there is nothing to emit: the call
  // fails, writes zero bytes and reports the oracle block.
  EncodeOptions blocked;
  blocked.allow_escape_fallback = false;
  const EncodeResult b = enc.encode_pcm16_interleaved_wip00002_hybrid(pcm.data(), 352, out.data(), out.size(), blocked);
  EXPECT_FALSE(b.encode_ok);
  EXPECT_EQ(b.packet_bytes, 0U);
  EXPECT_STREQ(b.packet_mode, "blocked_no_escape");
  EXPECT_TRUE(b.compressed_send_blocked_by_oracle);
}

// Walks the switch states in order, an unaccepted value, then enable only, then enable plus allow,
// checking the send decision at each step.
TEST_F(HybridEnv, SwitchesDecideBetweenOracleBlockAndInternalOverride) {
  const auto pcm = music();
  std::array<uint8_t, 1412> out{};
  set(kEnable, "on");  // not a value these switches accept
  // Each step uses a new Encoder, so no decision is made by an encoder that has already seen a
  // block.
  Encoder e0{};
  EXPECT_STREQ(e0.encode_pcm16_interleaved_wip00002_hybrid(pcm.data(), 352, out.data(), out.size(), {}).fallback_reason,
               "QOALAC352_ENABLE_COMPRESSED_SEND_not_enabled");
  set(kEnable, "1");
  Encoder e1{};
  // With the enable switch alone, the candidate is built and round-trips internally, but sending
  // it needs an external reference oracle, so the escape packet goes out.
  const EncodeResult r1 = e1.encode_pcm16_interleaved_wip00002_hybrid(pcm.data(), 352, out.data(), out.size(), {});
  EXPECT_TRUE(r1.used_escape);
  EXPECT_STREQ(r1.fallback_reason, "external_reference_oracle_required");
  EXPECT_TRUE(r1.compressed_send_blocked_by_oracle);
  EXPECT_TRUE(r1.compressed_internal_roundtrip_ok);
  EXPECT_TRUE(r1.compressed_send_env_enabled);
  EXPECT_GT(r1.ag0_candidate_bytes, 0U);
  set(kAllow, "yes");
  Encoder e2{};
  // The buffer is zeroed so the decode below can only succeed on bytes this call wrote.
  out.fill(0);
  const EncodeResult r2 = e2.encode_pcm16_interleaved_wip00002_hybrid(pcm.data(), 352, out.data(), out.size(), {});
  EXPECT_TRUE(r2.encode_ok);
  EXPECT_TRUE(r2.used_ag0_compressed);
  EXPECT_STREQ(r2.message, "WIP00008E AG0 compressed packet emitted by explicit internal-oracle lab override");
  EXPECT_LT(r2.packet_bytes, 1412U);
  // The same 24 cookie bytes that configure the libavcodec peer in the other test file.
  const uint8_t cookie[24] = {0x00, 0x00, 0x01, 0x60, 0x00, 0x10, 0x28, 0x0A, 0x0E, 0x02, 0x00, 0xFF,
                              0x00, 0x00, 0x05, 0x84, 0x00, 0x15, 0x88, 0x80, 0x00, 0x00, 0xAC, 0x44};
  qov::test::AvAlacPeer peer(cookie);
  std::vector<int16_t> got;
  ASSERT_TRUE(peer.decode(out.data(), r2.packet_bytes, got));
  // The compressed packet sent under the override must decode bit-exactly to the input block.
  EXPECT_EQ(got, pcm);
  EXPECT_TRUE(Encoder::runtime_flags().compressed_send_enabled);
}

// Covers the C-callable functions: their return codes on null and unsupported input, their fixed
// strings, and byte equality with the C++ encoder.
TEST(CInterface, FunctionsTable) {
  EXPECT_STREQ(qoalac352_encoder_version(), "qoOWN_ALAC352_ENCODER_wip00008I_plus_lab_alac32_capability");
  uint8_t cookie[24];
  EXPECT_EQ(qoalac352_make_magic_cookie(cookie), 24U);
  EXPECT_EQ(qoalac352_make_magic_cookie(nullptr), 0U);
  char fmtp[64];
  EXPECT_EQ(qoalac352_make_raop_fmtp(fmtp, sizeof fmtp), 1);
  EXPECT_STREQ(fmtp, "352 0 16 40 10 14 2 255 1412 1411200 44100");
  // A null profile yields the same 1412-byte maximum as the 16-bit escape packet.
  EXPECT_EQ(qoalacx_escape_packet_max_bytes(nullptr), 1412U);
  // The two profiles differ only in their fourth field, the value describe_capability reports as
  // bit_depth; 24 is accepted and 12 is refused by every capability call here.
  const AlacCapabilityProfile deep{0, 0, 0, 24, 0, 0};
  const AlacCapabilityProfile twelve{0, 0, 0, 12, 0, 0};
  EXPECT_EQ(qoalacx_escape_packet_max_bytes(&deep), 2116U);
  EXPECT_EQ(qoalacx_escape_packet_max_bytes(&twelve), 0U);
  EXPECT_EQ(qoalacx_describe_capability(nullptr, nullptr), 0);
  qoalacx_capability_description d{};
  EXPECT_EQ(qoalacx_describe_capability(&deep, &d), 1);
  EXPECT_EQ(d.bit_depth, 24U);
  EXPECT_EQ(qoalacx_describe_capability(&twelve, &d), 0);
  EXPECT_EQ(qoalacx_make_raop_fmtp(&twelve, fmtp, sizeof fmtp), 0);
  EXPECT_EQ(qoalac352_rice_selftest(), 1);

  const auto pcm = music();
  std::array<uint8_t, 1412> a{}, b{};
  // Starting from 7 shows that the call overwrites the output size with the packet length.
  size_t bytes = 7;
  EXPECT_EQ(qoalac352_encode_pcm16_interleaved_escape(pcm.data(), a.data(), a.size(), &bytes), 1);
  EXPECT_EQ(bytes, 1412U);
  ASSERT_TRUE(Encoder::encode_pcm16_interleaved_escape(pcm.data(), 352, b.data(), b.size()).encode_ok);
  EXPECT_EQ(a, b);
  // A null output-size pointer or a null PCM pointer makes the call return 0; after the null-PCM
  // call the size is 0.
  EXPECT_EQ(qoalac352_encode_pcm16_interleaved_escape(pcm.data(), a.data(), a.size(), nullptr), 0);
  EXPECT_EQ(qoalac352_encode_pcm16_interleaved_escape(nullptr, a.data(), a.size(), &bytes), 0);
  EXPECT_EQ(bytes, 0U);
  int used_escape = -1, analyzed = -1;
  // The C hybrid wrapper reports its flags as ints; with no switches set, it sends the plain
  // escape packet, byte-equal to b.
  EXPECT_EQ(qoalac352_encode_pcm16_interleaved_wip00003_hybrid(pcm.data(), a.data(), a.size(), &bytes, &used_escape,
                                                               &analyzed),
            1);
  EXPECT_EQ(used_escape, 1);
  EXPECT_EQ(analyzed, 1);
  EXPECT_EQ(a, b);
  std::vector<int32_t> p32(704);
  // Puts each 16-bit sample in the top half of a 32-bit one, e.g. -1 → 0xFFFF0000 = -65536; the
  // unsigned cast keeps the left shift well defined for negative samples, and the 32-bit escape
  // path must give the same bytes.
  for (size_t i = 0; i < p32.size(); ++i) p32[i] = static_cast<int32_t>(static_cast<uint32_t>(pcm[i]) << 16);
  EXPECT_EQ(qoalacx_encode_pcm32_interleaved_escape(p32.data(), nullptr, a.data(), a.size(), &bytes), 1);
  EXPECT_EQ(a, b);
}

using SelftestEnv = Env;

// Runs the CLI self-test under each switch pair; exit code 3 marks the pairs where the encoder
// sends compressed but the self-test does not pick compressed mode.
TEST_F(SelftestEnv, ExitCodeMatrix) {
  struct Case {
    const char* enable;
    const char* allow;
    int exit_code;
  };
  const Case cases[] = {
      {nullptr, nullptr, 0},  // escape mode, escape packet
      {"1", nullptr, 0},      // candidate built, external oracle required: escape
      {"1", "1", 0},          // compressed mode: compressed packet
      {"TRUE", "true", 0},
      {"yes", "yes", 3},      // the encoder sends compressed, but "yes" does not select compressed mode here
      {"1", "YES", 3},
  };
  for (const Case& c : cases) {
    // Each case starts from both switches unset, so an unset entry is not left over from the case
    // before.
    clear();
    if (c.enable != nullptr) set(kEnable, c.enable);
    if (c.allow != nullptr) set(kAllow, c.allow);
    // The failure message names the pair as enable/allow, with "-" for a switch left unset.
    EXPECT_EQ(qoalac352_run_selftest_cli(false), c.exit_code)
        << (c.enable ? c.enable : "-") << "/" << (c.allow ? c.allow : "-");
  }
}

}  // namespace
}  // namespace qoown::alac352
