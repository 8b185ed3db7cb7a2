// Stream profile, magic cookie and fmtp text: byte tables and the cookie
// contract checks. The cookie is also cross-checked against the codec
// layer's encoder object and accepted by libavcodec.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "alac/av_alac_peer.hpp"
#include "alac/codec/alac_encoder.hpp"
#include "alac/own_encoder.hpp"
#include "alac/stream_profile.hpp"

namespace qoown::alac352 {
namespace {

// Expected 24-byte cookie for the default profile; the encoder object and
// Encoder::make_magic_cookie must vend exactly these bytes.
const std::vector<uint8_t> kProduction = {0x00, 0x00, 0x01, 0x60, 0x00, 0x10, 0x28, 0x0A, 0x0E, 0x02, 0x00, 0xFF,
                                          0x00, 0x00, 0x05, 0x84, 0x00, 0x15, 0x88, 0x80, 0x00, 0x00, 0xAC, 0x44};

// The buffer is prefilled with 0xEE so bytes the maker leaves unwritten show up in comparisons; a
// zero return means refusal and yields an empty vector, otherwise the vector is trimmed to the
// length written.
std::vector<uint8_t> cookie_of(const AlacCapabilityProfile& p) {
  std::vector<uint8_t> out(24, 0xEE);
  const uint32_t n = make_magic_cookie_ex(out.data(), p);
  if (n == 0) return {};
  out.resize(n);
  return out;
}

// Refusal becomes the literal text "<refused>" so the table can compare refused and accepted
// profiles as strings.
std::string fmtp_of(const AlacCapabilityProfile& p) {
  char buf[160];
  return make_raop_fmtp_ex(buf, sizeof buf, p) ? std::string(buf) : std::string("<refused>");
}

// Zero fields select the defaults (352 frames, 44100 Hz, 2 channels, 16 bits), so only the
// all-default profile is reported as production; any explicit deviation such as 351 frames stays
// supported but is classed as lab-only.
TEST(StreamProfile, VerdictTable) {
  struct Case {
    AlacCapabilityProfile in;
    bool supported;
    bool production;
    uint64_t escape;
    const char* reason;
  };
  const Case cases[] = {
      {{}, true, true, 1412, "production_alac352_s16_homepod_contract"},
      {{351, 0, 0, 0, 0, 0}, true, false, 1412,
       "lab_alac_variable_depth_profile_supported_not_homepod_production_contract"},
      {{4096, 0, 8, 32, 0, 0}, true, false, 131080,
       "lab_alac_variable_depth_profile_supported_not_homepod_production_contract"},
      {{4097, 0, 9, 0, 0, 0}, false, false, 0, "unsupported_frame_length"},
      {{0, 768001, 0, 0, 0, 0}, false, false, 1412, "unsupported_sample_rate"},
      {{0, 0, 9, 0, 0, 0}, false, false, 6340, "unsupported_channel_count"},
      {{0, 0, 0, 18, 0, 0}, false, false, 0, "unsupported_bit_depth_expected_16_20_24_or_32"},
      {{0, 0, 0, 24, 999, 0}, true, false, 2116,
       "lab_alac_variable_depth_profile_supported_not_homepod_production_contract"},
  };
  for (const Case& c : cases) {
    const AlacCapabilityVerdict v = describe_capability_profile(c.in);
    EXPECT_EQ(v.supported, c.supported) << c.reason;
    EXPECT_EQ(v.production, c.production) << c.reason;
    EXPECT_STREQ(v.reason, c.reason);
    // The 4097-frame case is the one whose escape size is not asserted; its table value is never
    // checked.
    if (c.in.frames_per_packet != 4097) {
      EXPECT_EQ(v.escape_max_bytes, c.escape) << c.reason;
    }
  }
  // Only a 32-bit depth sets is_32bit.
  EXPECT_TRUE(describe_capability_profile({0, 0, 0, 32, 0, 0}).is_32bit);
  // Normalizing an empty profile fills every field, including the derived escape size and average
  // bit rate.
  const AlacCapabilityProfile n = alacx_normalize_profile({});
  EXPECT_EQ(n.frames_per_packet, 352U);
  EXPECT_EQ(n.sample_rate, 44100U);
  EXPECT_EQ(n.channels, 2U);
  EXPECT_EQ(n.bit_depth, 16U);
  EXPECT_EQ(n.escape_max_bytes, 1412U);
  EXPECT_EQ(n.avg_bitrate, 1411200U);
  EXPECT_EQ(escape_packet_max_bytes({}), 1412U);
  // An unsupported bit depth gives an escape size of 0, while an unsupported rate or channel count
  // still reports a size in the table above.
  EXPECT_EQ(escape_packet_max_bytes({0, 0, 0, 18, 0, 0}), 0U);
  EXPECT_EQ(escape_packet_max_bytes({0, 0, 0, 24, 5, 0}), 2116U);  // the profile's own value is ignored
}

TEST(StreamProfile, CookieAndFmtpTables) {
  struct Case {
    AlacCapabilityProfile in;
    std::vector<uint8_t> cookie;
    const char* fmtp;
  };
  // Production cookie with only the four maxFrameBytes bytes replaced, matching the explicit 1000
  // in the profile and in the fmtp text.
  std::vector<uint8_t> given = kProduction;
  given[12] = 0x00, given[13] = 0x00, given[14] = 0x03, given[15] = 0xE8;  // maxFrameBytes 1000
  const Case cases[] = {
      {{}, kProduction, "352 0 16 40 10 14 2 255 1412 1411200 44100"},
      {{352, 44100, 2, 24, 0, 0},
       {0x00, 0x00, 0x01, 0x60, 0x00, 0x18, 0x28, 0x0A, 0x0E, 0x02, 0x00, 0xFF, 0x00, 0x00, 0x08, 0x44, 0x00, 0x20,
        0x4C, 0xC0, 0x00, 0x00, 0xAC, 0x44},
       "352 0 24 40 10 14 2 255 2116 2116800 44100"},
      {{0, 0, 0, 0, 1000, 0}, given, "352 0 16 40 10 14 2 255 1000 1411200 44100"},
      {{0, 0, 0, 18, 0, 0}, {}, "<refused>"},
  };
  // Cookie and fmtp must agree per case: a refused profile gives both an empty cookie and
  // "<refused>".
  for (const Case& c : cases) {
    EXPECT_EQ(cookie_of(c.in), c.cookie) << c.fmtp;
    EXPECT_EQ(fmtp_of(c.in), c.fmtp);
  }
  // A null destination is refused with 0 rather than written.
  EXPECT_EQ(make_magic_cookie_ex(nullptr, {}), 0U);
  std::array<uint8_t, 24> c{};
  EXPECT_EQ(Encoder::make_magic_cookie(c.data()), 24U);
  EXPECT_EQ(std::vector<uint8_t>(c.begin(), c.end()), kProduction);
  EXPECT_EQ(qov::qo_t103_raop_fmtp(), "352 0 16 40 10 14 2 255 1412 1411200 44100");
  EXPECT_EQ(qov::qo_t103_raop_fmtp().size(), 42U);

  char small[43];
  // With room for only 42 bytes the call reports failure but still writes 41 characters plus a
  // terminator, so the final digit is dropped.
  EXPECT_FALSE(Encoder::make_raop_fmtp(small, 42));  // 42 characters need 43 bytes
  EXPECT_EQ(std::string(small), "352 0 16 40 10 14 2 255 1412 1411200 4410");
  EXPECT_TRUE(Encoder::make_raop_fmtp(small, 43));
  // A null buffer or zero capacity is refused outright.
  EXPECT_FALSE(Encoder::make_raop_fmtp(nullptr, 43));
  EXPECT_FALSE(Encoder::make_raop_fmtp(small, 0));
}

// Builds the production stream through the ALACEncoder object rather than the table makers: 44100
// Hz, 2 channels, 352 frames per packet.
TEST(StreamProfile, ProductionCookieMatchesTheEncoderObjectAndOpensLibavcodec) {
  qov::alac::ALACEncoder enc;
  qov::alac::AudioFormatDescription out;
  out.mSampleRate = 44100;
  out.mFormatID = qov::alac::kAudioFormatAppleLossless;
  out.mFormatFlags = 1;
  out.mFramesPerPacket = 352;
  out.mChannelsPerFrame = 2;
  ASSERT_EQ(enc.InitializeEncoder(out), 0);
  // The buffer is sized from GetMagicCookieSize for 2 channels, so a size change there shows up as
  // a length mismatch against kProduction.
  std::vector<uint8_t> vended(enc.GetMagicCookieSize(2));
  uint32_t size = static_cast<uint32_t>(vended.size());
  enc.GetMagicCookie(vended.data(), &size);
  EXPECT_EQ(vended, kProduction);
  qov::test::AvAlacPeer peer(kProduction.data());
  // libavcodec must accept the same bytes as a decoder cookie.
  EXPECT_TRUE(peer.ok());
}

// Arguments after the cookie are expected frame length, sample rate, channels, the reason output
// and the expected bit depth.
TEST(CookieContract, ExactCheckReasons) {
  std::string reason;
  EXPECT_TRUE(qov::qov_validate_alac_cookie352_contract(kProduction, 352, 44100, 2, &reason, 16));
  EXPECT_EQ(reason,
            "exact_encoder_vended_cookie_contract_ok frameLength=352 bitDepth=16 expectedBitDepth=16 pb=40 mb=10 "
            "kb=14 channels=2 maxRun=255 sampleRate=44100");
  // Zero frame length and rate are tolerated (see no_sizes below), so the mismatch here comes from
  // the requested channel count; the mismatch text also lists compatibleVersion.
  EXPECT_FALSE(qov::qov_validate_alac_cookie352_contract(kProduction, 0, 0, 1, &reason, 16));
  EXPECT_EQ(reason,
            "cookie_contract_mismatch frameLength=352 compatibleVersion=0 bitDepth=16 expectedBitDepth=16 pb=40 "
            "mb=10 kb=14 channels=2 maxRun=255 sampleRate=44100");
  std::vector<uint8_t> longer = kProduction;
  longer.push_back(0);
  // The size check is exact and names the actual length, 25.
  EXPECT_FALSE(qov::qov_validate_alac_cookie352_contract(longer, 352, 44100, 2, &reason, 16));
  EXPECT_EQ(reason, "cookie_size_not_exact_24_for_stereo_25");
  std::vector<uint8_t> no_sizes = kProduction;
  std::fill(no_sizes.begin() + 12, no_sizes.begin() + 20, 0);  // maxFrameBytes and avgBitRate are not compared
  // Zeroing maxFrameBytes and avgBitRate still passes, as does a channel count of 0.
  EXPECT_TRUE(qov::qov_validate_alac_cookie352_contract(no_sizes, 0, 0, 0, &reason, 16));
  // The reason pointer may be null; an expected bit depth of 24 against a 16-bit cookie fails.
  EXPECT_FALSE(qov::qov_validate_alac_cookie352_contract(no_sizes, 0, 0, 0, nullptr, 24));
}

TEST(CookieContract, AtomAwareChecks) {
  // An 'alac' atom: the 36-byte size covers the 12-byte header (size, type, four zero bytes) plus
  // the 24-byte config.
  std::vector<uint8_t> alac_atom = {0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
  alac_atom.insert(alac_atom.end(), kProduction.begin(), kProduction.end());
  // A 12-byte 'frma' atom naming alac, followed by the alac atom, so the config starts at 12 + 12
  // = 24.
  std::vector<uint8_t> frma = {0, 0, 0, 12, 'f', 'r', 'm', 'a', 'a', 'l', 'a', 'c'};
  frma.insert(frma.end(), alac_atom.begin(), alac_atom.end());
  std::vector<uint8_t> no_sizes = kProduction;
  std::fill(no_sizes.begin() + 12, no_sizes.begin() + 20, 0);
  std::vector<uint8_t> mono = kProduction;
  mono[9] = 1;
  std::vector<uint8_t> bare_long = kProduction;
  bare_long.push_back(0);
  // Drops the last byte, so the atom claims 36 bytes but only 35 are present.
  std::vector<uint8_t> short_atom(alac_atom.begin(), alac_atom.end() - 1);

  struct Case {
    const char* name;
    std::vector<uint8_t> cookie;
    int ok;
    uint32_t found;
    uint64_t offset;
    const char* reason;
  };
  // A bare 25-byte cookie is neither accepted nor treated as a found config, yet it reports a
  // contract mismatch rather than not-found; a truncated atom or a 23-byte cookie reports
  // not-found.
  const Case cases[] = {
      {"plain", kProduction, 1, 1, 0, "alac352_magic_cookie_contract_ok"},
      {"alac atom", alac_atom, 1, 1, 12, "alac352_magic_cookie_contract_ok"},
      {"frma+alac", frma, 1, 1, 24, "alac352_magic_cookie_contract_ok"},
      {"no sizes", no_sizes, 1, 1, 0, "alac352_magic_cookie_contract_ok"},
      {"mono", mono, 0, 1, 0, "alac352_magic_cookie_contract_mismatch"},
      {"25 bytes", bare_long, 0, 0, 0, "alac352_magic_cookie_contract_mismatch"},
      {"short atom", short_atom, 0, 0, 0, "alac_specific_config_not_found"},
      {"23 bytes", std::vector<uint8_t>(kProduction.begin(), kProduction.end() - 1), 0, 0, 0,
       "alac_specific_config_not_found"},
  };
  for (const Case& c : cases) {
    qoalac352_cookie_contract_result r;
    // The result struct is optional: the second call with null must return the same verdict.
    EXPECT_EQ(qoalac352_validate_magic_cookie_contract(c.cookie.data(), c.cookie.size(), 0, &r), c.ok) << c.name;
    EXPECT_EQ(r.ok, static_cast<uint32_t>(c.ok)) << c.name;
    EXPECT_EQ(r.config_found, c.found) << c.name;
    EXPECT_EQ(r.config_offset, c.offset) << c.name;
    EXPECT_STREQ(r.reason, c.reason) << c.name;
    // Parsed fields are checked only when a config window was located.
    if (c.found == 1) {
      EXPECT_EQ(r.frame_length, 352U);
      EXPECT_EQ(r.sample_rate, 44100U);
      EXPECT_EQ(r.kb, 14);
    }
    EXPECT_EQ(qoalac352_validate_magic_cookie_contract(c.cookie.data(), c.cookie.size(), 0, nullptr), c.ok);
  }
  qoalac352_cookie_contract_result r;
  EXPECT_EQ(qoalac352_validate_magic_cookie_contract(nullptr, 24, 0, &r), 0);
  EXPECT_STREQ(r.reason, "missing_cookie");
  // Passing 351 as the third argument makes even the production cookie fail, while 0 above accepts
  // it.
  EXPECT_EQ(qoalac352_validate_magic_cookie_contract(kProduction.data(), 24, 351, &r), 0);

  // Against a profile, with a search for the config window in longer cookies.
  EXPECT_TRUE(qoalacx_validate_magic_cookie_contract(kProduction.data(), 24, nullptr, &r));
  EXPECT_STREQ(r.reason, "alacx_magic_cookie_contract_ok");
  // The profile-aware variant also searches wrapped cookies and reports where the config was
  // found.
  EXPECT_TRUE(qoalacx_validate_magic_cookie_contract(frma.data(), frma.size(), nullptr, &r));
  EXPECT_EQ(r.config_offset, 24U);
  const AlacCapabilityProfile deep{352, 44100, 2, 24, 0, 0};
  const auto deep_cookie = cookie_of(deep);
  // The 24-bit cookie passes only against its own profile; the 16-bit production cookie fails
  // against it.
  EXPECT_TRUE(qoalacx_validate_magic_cookie_contract(deep_cookie.data(), 24, &deep, &r));
  EXPECT_FALSE(qoalacx_validate_magic_cookie_contract(kProduction.data(), 24, &deep, &r));
  EXPECT_STREQ(r.reason, "alacx_magic_cookie_contract_mismatch");
  std::vector<uint8_t> junk(40, 0xAB);
  // 40 bytes of filler contain no recognizable config window.
  EXPECT_FALSE(qoalacx_validate_magic_cookie_contract(junk.data(), junk.size(), nullptr, &r));
  EXPECT_STREQ(r.reason, "alac_specific_config_not_found");
  // A null cookie is reported as missing before any search.
  EXPECT_FALSE(qoalacx_validate_magic_cookie_contract(nullptr, 0, nullptr, &r));
  EXPECT_STREQ(r.reason, "missing_cookie");
}

}  // namespace
}  // namespace qoown::alac352
