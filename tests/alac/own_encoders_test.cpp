// The own compressed encoders and the packet verifiers: the parity mirror,
// the codec layer's encoder object and qoALACenc_OracleKVBGold give equal
// bytes for the same block sequence; every packet of every own encoder
// decodes bit-exactly with libavcodec; damaged packets are refused by each
// verifier with its reason text.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "alac/av_alac_peer.hpp"
#include "alac/codec/alac_encoder.hpp"
#include "alac/codec/packet_decoder.hpp"
#include "alac/oracle_kvb_gold.hpp"
#include "alac/own_encoder.hpp"
#include "alac/packet_verifiers.hpp"
#include "alac/reference_encoder.hpp"
#include "alac/signal_blocks.hpp"
#include "core/env.hpp"

namespace qoown::alac352 {
namespace {

using qov::test::BlockKind;
using qov::test::SignalRng;

// The 24-byte cookie given to the libavcodec peer and to the reference oracle in every test below.
const uint8_t kCookie[24] = {0x00, 0x00, 0x01, 0x60, 0x00, 0x10, 0x28, 0x0A, 0x0E, 0x02, 0x00, 0xFF,
                             0x00, 0x00, 0x05, 0x84, 0x00, 0x15, 0x88, 0x80, 0x00, 0x00, 0xAC, 0x44};

// Builds the format descriptions that ALACEncoder::Encode takes: the ALAC output at 352 frames per
// packet, or the interleaved 16-bit stereo PCM input at one frame of 4 bytes (2 channels × 2
// bytes) per packet.
qov::alac::AudioFormatDescription fmt(bool alac) {
  qov::alac::AudioFormatDescription f;
  f.mSampleRate = 44100;
  f.mChannelsPerFrame = 2;
  if (alac) {
    f.mFormatID = qov::alac::kAudioFormatAppleLossless;
    f.mFormatFlags = 1;
    f.mFramesPerPacket = 352;
  } else {
    f.mFormatID = qov::alac::kAudioFormatLinearPCM;
    f.mFormatFlags = 12;
    f.mBytesPerPacket = 4;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 4;
    f.mBitsPerChannel = 16;
  }
  return f;
}

// Runs the codec layer's encoder on one block and returns exactly the packet bytes, or an empty
// vector when Encode returns nonzero.
std::vector<uint8_t> object_packet(qov::alac::ALACEncoder& enc, const std::vector<int16_t>& pcm) {
  std::vector<uint8_t> out(65536);
  // Encode takes the input size in bytes and replaces it with the packet size, e.g. 704 samples →
  // 1408 bytes in.
  int32_t size = static_cast<int32_t>(pcm.size() * 2);
  if (enc.Encode(fmt(false), fmt(true), reinterpret_cast<const uint8_t*>(pcm.data()), out.data(), &size) != 0) return {};
  out.resize(static_cast<size_t>(size));
  return out;
}

// Sets an environment variable for one scope and unsets it on destruction; it does not restore an
// earlier value, and set/unset failures are ignored.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    std::string reason;
    qov::env_set(name, value, reason);
  }
  ~ScopedEnv() {
    std::string reason;
    qov::env_unset(name_, reason);
  }

 private:
  // Only the pointer is stored, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
};

// One instance of each encoder serves the whole loop, so any state they carry from block to block
// has to move in step for the bytes to stay equal.
TEST(OwnEncoders, MirrorObjectAndGoldAgreeAndEveryPacketDecodesWithLibavcodec) {
  qov::test::AvAlacPeer peer(kCookie);
  ASSERT_TRUE(peer.ok());
  Encoder mirror{};
  qoown::oraclekvbgold::Encoder gold;
  gold.reset();
  qov::alac::ALACEncoder object;
  ASSERT_EQ(object.InitializeEncoder(fmt(true)), 0);
  SignalRng rng(2024);
  std::array<uint8_t, 1412> m{}, g{}, legacy{};
  std::vector<int16_t> got;
  size_t compressed = 0, escapes = 0;
  // 100000 random blocks; the counters below check that both the compressed and the escape path
  // are hit many times.
  for (int b = 0; b < 100000; ++b) {
    // The kind is drawn uniformly from every BlockKind before Count.
    const auto kind = static_cast<BlockKind>(rng.below(static_cast<uint32_t>(BlockKind::Count)));
    // Full blocks and partial blocks of 32 frames or more: there the three
    // encoders run the same trial lengths.
    const uint32_t frames = rng.below(10) == 0 ? 32 + rng.below(321) : 352;
    // The fourth argument grows by 352 with each block index.
    const auto pcm = qov::test::make_block(kind, frames, rng, static_cast<uint64_t>(b) * 352U);
    const EncodeResult mr = mirror.encode_pcm16_interleaved_ag0_compressed_candidate(pcm.data(), frames, m.data(), m.size());
    ASSERT_TRUE(mr.encode_ok) << mr.message;
    const auto gr = gold.encode(pcm.data(), frames, g.data(), g.size());
    ASSERT_TRUE(gr.encode_ok) << gr.message << " block " << b;
    const auto op = object_packet(object, pcm);
    // The size must match first, because the byte comparisons below read op.size() bytes from each
    // buffer.
    ASSERT_EQ(op.size(), mr.packet_bytes) << "block " << b;
    ASSERT_EQ(gr.packet_bytes, mr.packet_bytes) << "block " << b;
    ASSERT_EQ(0, std::memcmp(op.data(), m.data(), op.size())) << "object/mirror differ, block " << b;
    ASSERT_EQ(0, std::memcmp(g.data(), m.data(), op.size())) << "gold/mirror differ, block " << b;
    // The mirror and the gold encoder have to agree on when to fall back to escape, not only on
    // the bytes.
    ASSERT_EQ(mr.used_escape, gr.used_qoown_escape);
    mr.used_escape ? ++escapes : ++compressed;

    ASSERT_TRUE(peer.decode(m.data(), mr.packet_bytes, got)) << "block " << b;
    ASSERT_EQ(got, pcm) << "libavcodec mismatch, block " << b << " " << block_kind_name(kind);
    // The own verifier must accept every packet that libavcodec decoded correctly.
    const VerifyResult v = Encoder::verify_own_ag0_compressed_roundtrip(m.data(), mr.packet_bytes, pcm.data(), frames);
    ASSERT_TRUE(v.ok) << v.message;

    // The legacy candidate runs on every fourth block, 25000 blocks in all.
    if (b % 4 == 0) {  // the legacy no-predictor candidate on a share of the blocks
      // Zeroed first so a stale packet from an earlier block cannot pass the decode.
      legacy.fill(0);
      const EncodeResult lr = Encoder::encode_pcm16_interleaved_ag0_legacy_candidate(pcm.data(), frames, legacy.data(),
                                                                                     legacy.size());
      if (lr.encode_ok) {
        ASSERT_TRUE(peer.decode(legacy.data(), lr.packet_bytes, got)) << "legacy block " << b;
        ASSERT_EQ(got, pcm) << "legacy libavcodec mismatch, block " << b;
        const VerifyResult lv = Encoder::verify_own_ag0_compressed_roundtrip(legacy.data(), lr.packet_bytes,
                                                                             pcm.data(), frames);
        ASSERT_TRUE(lv.ok) << lv.message;
      } else {
        // Only when the unpredicted code does not fit the 1412-byte buffer.
        const std::string m = lr.message;
        // The three accepted failure texts; any other failure message fails the test.
        ASSERT_TRUE(m == "AG0 left adaptive-Golomb encode failed" || m == "AG0 right adaptive-Golomb encode failed" ||
                    m == "AG0 compressed bitwriter overflow")
            << m;
      }
    }
  }
  // Lower bounds on each path, so a change that quietly always escaped, or never did, would fail
  // here.
  EXPECT_GT(compressed, 10000U);
  EXPECT_GT(escapes, 1000U);
}

// Checks that the mirror state starts fresh, that ensure on a fresh encoder changes nothing and
// that reset goes back to the fresh state, then covers silence, noise, a small buffer, a
// five-frame block and the disable switch.
TEST(OwnEncoders, MirrorStateAndEdgeCases) {
  Encoder fresh{};
  Encoder ensured{};
  ensured.ensure_ag0_apple_parity_mirror_state();
  SignalRng rng(1);
  const auto music = qov::test::make_block(BlockKind::MusicLike, 352, rng);
  std::array<uint8_t, 1412> a{}, b{}, c{};
  const auto ra = fresh.encode_pcm16_interleaved_ag0_compressed_candidate(music.data(), 352, a.data(), a.size());
  const auto rb = ensured.encode_pcm16_interleaved_ag0_compressed_candidate(music.data(), 352, b.data(), b.size());
  ASSERT_TRUE(ra.encode_ok && rb.encode_ok);
  EXPECT_EQ(a, b);
  // A second block through the same encoder moves its state away from fresh; the reset must undo
  // that, so the next packet equals the first one, a.
  fresh.encode_pcm16_interleaved_ag0_compressed_candidate(music.data(), 352, c.data(), c.size());
  fresh.reset_ag0_apple_parity_mirror_state();
  c.fill(0);
  fresh.encode_pcm16_interleaved_ag0_compressed_candidate(music.data(), 352, c.data(), c.size());
  EXPECT_EQ(a, c);

  Encoder e{};
  const std::vector<int16_t> silence(704, 0);
  // Digital silence compresses with mixRes 0; the first four packet bytes are pinned to the
  // expected values.
  const auto rs = e.encode_pcm16_interleaved_ag0_compressed_candidate(silence.data(), 352, a.data(), a.size());
  EXPECT_TRUE(rs.used_ag0_compressed);
  EXPECT_EQ(rs.ag0_mirror_mix_res, 0U);
  EXPECT_EQ(a[0], 0x20);
  EXPECT_EQ(a[1], 0x00);
  EXPECT_EQ(a[2], 0x00);
  EXPECT_EQ(a[3], 0x04);
  EXPECT_STREQ(rs.packet_mode, "ag0_apple_parity_mirror_compressed");

  std::vector<int16_t> noise(704);
  // A xorshift32 generator with a fixed seed gives full-range noise that does not compress, which
  // forces the escape form.
  uint32_t x = 1831565813U;
  for (auto& s : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    s = static_cast<int16_t>(static_cast<uint16_t>(x));
  }
  Encoder n{};
  const auto rn = n.encode_pcm16_interleaved_ag0_compressed_candidate(noise.data(), 352, a.data(), a.size());
  ASSERT_TRUE(rn.encode_ok);
  EXPECT_TRUE(rn.used_escape);
  EXPECT_EQ(rn.packet_bytes, 1412U);
  EXPECT_STREQ(rn.packet_mode, "ag0_apple_parity_mirror_escape");
  // The mirror's escape fallback must be byte-identical to the plain escape encoder.
  ASSERT_TRUE(Encoder::encode_pcm16_interleaved_escape(noise.data(), 352, b.data(), b.size()).encode_ok);
  EXPECT_EQ(a, b);
  // A 100-byte buffer is below the 1412 bytes an escape packet needs; the call fails, reports 1412
  // as the size it needed and writes nothing, which the 0x5A fill shows.
  std::array<uint8_t, 100> small{};
  small.fill(0x5A);
  const auto rsmall = n.encode_pcm16_interleaved_ag0_compressed_candidate(noise.data(), 352, small.data(), 100);
  EXPECT_FALSE(rsmall.encode_ok);
  EXPECT_STREQ(rsmall.message, "Apple-parity mirror output buffer too small");
  EXPECT_EQ(rsmall.packet_bytes, 1412U);
  EXPECT_EQ(small[0], 0x5A);  // untouched

  Encoder shortb{};
  // A five-frame block takes the partial-block path; the test fixes its mix and U/V parameters.
  const auto tiny = qov::test::make_block(BlockKind::Tone, 5, rng);
  const auto rt = shortb.encode_pcm16_interleaved_ag0_compressed_candidate(tiny.data(), 5, a.data(), a.size());
  ASSERT_TRUE(rt.encode_ok);
  EXPECT_EQ(rt.ag0_mirror_mix_res, 0U);
  EXPECT_EQ(rt.ag0_mirror_num_u, 4U);
  EXPECT_EQ(rt.ag0_mirror_num_v, 4U);
  EXPECT_EQ(a[2] & 0x10, 0x10);  // partial flag

  {
    // With the mirror disabled, the encoder falls back to the plain AG0 candidate mode.
    ScopedEnv off("QOALAC352_DISABLE_APPLE_PARITY_MIRROR", "1");
    Encoder l{};
    a.fill(0);
    const auto rl = l.encode_pcm16_interleaved_ag0_compressed_candidate(music.data(), 352, a.data(), a.size());
    ASSERT_TRUE(rl.encode_ok);
    EXPECT_STREQ(rl.packet_mode, "ag0_candidate");
    // bits 39-46 hold 0x09 and 47-54 hold 0x80
    const uint32_t w = (a[4] << 24) | (a[5] << 16) | (a[6] << 8) | a[7];
    EXPECT_EQ((w >> (32 - 7 - 8)) & 0xFF, 0x09U);
    EXPECT_EQ((w >> (32 - 15 - 8)) & 0xFF, 0x80U);
  }
  {
    ScopedEnv on("QOALAC352_DISABLE_APPLE_PARITY_MIRROR", "on");  // "on" is false for these switches
    EXPECT_FALSE(env_flag_on("QOALAC352_DISABLE_APPLE_PARITY_MIRROR"));
  }
}

// Each row gives one verifier a packet, the reference PCM and a frame count, and pins the ok flag,
// the reported frame count and the exact reason text.
TEST(Verifiers, ReasonTable) {
  // The one-frame silent escape packet and a compressed mirror packet.
  const std::vector<uint8_t> esc1 = {0x20, 0x00, 0x12, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0xC0};
  // The reference PCM for the one-frame escape packet: one silent stereo frame.
  const int16_t zero2[2] = {0, 0};
  SignalRng rng(77);
  const auto music = qov::test::make_block(BlockKind::MusicLike, 352, rng);
  Encoder enc{};
  std::array<uint8_t, 1412> buf{};
  const auto mr = enc.encode_pcm16_interleaved_ag0_compressed_candidate(music.data(), 352, buf.data(), buf.size());
  ASSERT_TRUE(mr.used_ag0_compressed);
  // An exact-length copy of the compressed packet, so truncation and flipped-bit variants start
  // from the real size.
  const std::vector<uint8_t> comp(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(mr.packet_bytes));
  // The last bit of ID_END, found by the codec layer's own decoder.
  std::array<int16_t, 704> scratch{};
  // The codec layer's decoder reports endBit, one past the last bit it consumed, so the ID_END tag
  // can be damaged in place.
  const auto d = qov::alac::decode_packet16(comp.data(), static_cast<uint32_t>(comp.size()),
                                            qov::alac::production_specific_config(), scratch.data(), 352);
  ASSERT_EQ(d.status, 0);
  std::vector<uint8_t> end_flipped = comp;
  // Flips the last consumed bit, counted from the most significant bit: with endBit 1000, bit 999
  // is in byte 124 under mask 0x80 >> 7 = 0x01.
  end_flipped[(d.endBit - 1) / 8] ^= static_cast<uint8_t>(0x80U >> ((d.endBit - 1) % 8));
  // Takes the packet by value and XORs one byte of the copy, leaving the source packet unchanged.
  auto with = [](std::vector<uint8_t> p, size_t at, uint8_t x) {
    p[at] ^= x;
    return p;
  };
  // Keeps the first n bytes; n must not exceed the packet size.
  auto cut = [](const std::vector<uint8_t>& p, size_t n) { return std::vector<uint8_t>(p.begin(), p.begin() + n); };

  struct Case {
    const char* name;
    VerifyResult (*fn)(const uint8_t*, uint64_t, const int16_t*, uint32_t);
    std::vector<uint8_t> packet;
    const int16_t* pcm;
    uint32_t frames;
    bool ok;
    // The frame count the verifier reports, which is checked even when the verdict is a refusal.
    uint32_t got_frames;
    const char* message;
  };
  // All four verifiers share one signature, so one table can drive them all.
  auto gold = &qoown::oraclekvbgold::Encoder::verify_packet;
  auto escv = &qoown::alac352::verify_own_escape_roundtrip;
  auto mirv = &qoown_mirror_verify_packet_lowlevel;
  auto any = &Encoder::verify_own_ag0_compressed_roundtrip;
  const Case cases[] = {
      {"escape ok", escv, esc1, zero2, 1, true, 1, "own WIP00008E escape roundtrip ok"},
      {"escape count", escv, esc1, zero2, 2, false, 1, "decoded frame count mismatch"},
      {"escape cut 11", escv, cut(esc1, 11), zero2, 1, false, 1, "missing ID_END"},
      {"escape cut 9", escv, cut(esc1, 9), zero2, 1, false, 0, "packet ended inside PCM payload"},
      {"escape tag", escv, with(esc1, 0, 0x40), zero2, 1, false, 0, "missing ID_CPE"},
      {"escape instance", escv, with(esc1, 0, 0x02), zero2, 1, false, 0, "unexpected CPE instance tag"},
      {"escape reserved", escv, with(esc1, 1, 0x10), zero2, 1, false, 0, "segment reserved bits are not zero"},
      {"escape 2 bytes", escv, cut(esc1, 2), zero2, 1, false, 0, "segment reserved bits are not zero"},
      {"escape flag", escv, with(esc1, 2, 0x02), zero2, 1, false, 0, "not an escape packet"},
      {"escape shift", escv, with(esc1, 2, 0x04), zero2, 1, false, 0,
       "shifted-byte escape packet not expected for PCM16"},
      {"escape count cut", escv, cut(esc1, 5), zero2, 1, false, 0, "missing partial frame length"},
      {"escape pcm", escv, with(esc1, 8, 0x01), zero2, 1, false, 0, "PCM mismatch"},
      {"any escape", any, esc1, zero2, 1, true, 1, "WIP00008E Apple-parity mirror escape roundtrip ok"},
      {"mirror ok", mirv, comp, music.data(), 352, true, 352, "WIP00008E Apple-parity mirror compressed roundtrip ok"},
      {"mirror null", mirv, {}, music.data(), 352, false, 0, "null input"},
      {"mirror tag", mirv, with(comp, 0, 0x80), music.data(), 352, false, 0, "not_apple_mirror_compressed_candidate"},
      {"mirror instance", mirv, with(comp, 0, 0x02), music.data(), 352, false, 0, "unexpected CPE instance"},
      {"mirror reserved", mirv, with(comp, 1, 0x01), music.data(), 352, false, 0, "reserved bits not zero"},
      {"mirror frames", mirv, comp, music.data(), 351, false, 352, "frame count mismatch"},
      {"mirror shift", mirv, with(comp, 2, 0x04), music.data(), 352, false, 0,
       "shifted bytes unsupported for PCM16 mirror"},
      {"mirror mixbits", mirv, with(comp, 3, 0x01), music.data(), 352, false, 0,
       "not_apple_mirror_compressed_candidate"},
      {"mirror U params", mirv, with(comp, 5, 0x02), music.data(), 352, false, 0, "unexpected U mirror params"},
      {"mirror end", mirv, end_flipped, music.data(), 352, false, 352, "missing ID_END"},
      {"gold ok", gold, comp, music.data(), 352, true, 352,
       "standalone standard predictor/matrix/AG decoder roundtrip ok"},
      {"gold null", gold, {}, music.data(), 352, false, 0, "null input"},
      {"gold too long", gold, std::vector<uint8_t>(1413, 0x20), music.data(), 352, false, 0,
       "packet exceeds strict ALAC352 decoder capacity"},
      {"gold tag", gold, with(comp, 0, 0x80), music.data(), 352, false, 0, "missing ID_CPE"},
      {"gold instance", gold, with(comp, 0, 0x02), music.data(), 352, false, 0, "unexpected CPE instance"},
      {"gold reserved", gold, with(comp, 1, 0x01), music.data(), 352, false, 0, "reserved bits not zero"},
      {"gold frames", gold, comp, music.data(), 351, false, 352, "frame count mismatch"},
      {"gold shift", gold, with(comp, 2, 0x04), music.data(), 352, false, 0,
       "compressed shifted bytes unsupported for PCM16"},
      {"gold matrix", gold, with(comp, 3, 0x01), music.data(), 352, false, 0, "unexpected stereo matrix parameters"},
      {"gold U params", gold, with(comp, 5, 0x10), music.data(), 352, false, 0, "unexpected U predictor parameters"},
      {"gold escape ok", gold, esc1, zero2, 1, true, 1, "standalone standard escape decoder roundtrip ok"},
      {"gold escape pcm", gold, with(esc1, 8, 0x01), zero2, 1, false, 0, "escape PCM mismatch"},
      {"gold escape end", gold, with(esc1, 10, 0x01), zero2, 1, false, 1, "escape missing ID_END"},
      {"gold escape cut", gold, cut(esc1, 10), zero2, 1, false, 1, "escape missing ID_END"},
      {"gold end", gold, end_flipped, music.data(), 352, false, 352, "compressed packet missing ID_END"},
  };
  for (const Case& c : cases) {
    // An empty packet is passed as a null pointer with size 0; that is how the "null input" rows
    // reach each verifier's null check.
    const VerifyResult r = c.fn(c.packet.empty() ? nullptr : c.packet.data(), c.packet.size(), c.pcm, c.frames);
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.message;
    EXPECT_STREQ(r.message, c.message) << c.name;
    // A refused packet can still report what it decoded: with 351 frames requested, the mirror and
    // gold verifiers report 352.
    EXPECT_EQ(r.frames, c.got_frames) << c.name;
  }
  // Every truncation of a compressed packet is refused by every verifier.
  for (size_t n = 1; n < comp.size(); ++n) {
    // Each strict prefix from 1 byte to one byte short of the full packet.
    const auto p = cut(comp, n);
    EXPECT_FALSE(qoown_mirror_verify_packet_lowlevel(p.data(), n, music.data(), 352).ok) << n;
    EXPECT_FALSE(qoown::oraclekvbgold::Encoder::verify_packet(p.data(), n, music.data(), 352).ok) << n;
    EXPECT_FALSE(Encoder::verify_own_ag0_compressed_roundtrip(p.data(), n, music.data(), 352).ok) << n;
  }
}

// Runs the reference oracle on a mirror packet, then on a cookie wrapped in an atom, and checks
// each refusal reason and the record fields set before and after decoder init.
TEST(ReferenceOracle, RecordAndRefusals) {
  SignalRng rng(5);
  const auto music = qov::test::make_block(BlockKind::MusicLike, 352, rng);
  Encoder enc{};
  std::array<uint8_t, 1412> buf{};
  const auto r = enc.encode_pcm16_interleaved_ag0_compressed_candidate(music.data(), 352, buf.data(), buf.size());
  qoalac352_apple_reference_oracle_result rec;
  ASSERT_EQ(qoalac352_apple_reference_oracle_ex(kCookie, 24, buf.data(), r.packet_bytes, music.data(), 352, nullptr,
                                                &rec),
            1);
  EXPECT_STREQ(rec.message, "apple_reference_decode_pcm_byte_exact");
  // Byte-exactness shows up as equal hashes of the input PCM and the decoded PCM.
  EXPECT_EQ(rec.pcm_hash, rec.decoded_hash);
  EXPECT_EQ(rec.init_status, 0);
  EXPECT_EQ(rec.decoded_frames, 352U);
  EXPECT_EQ(rec.magic_cookie_valid, 1U);
  // The same check through the Encoder's oracle hook, with the C oracle passed as a function
  // pointer.
  EXPECT_TRUE(Encoder::reference_oracle_roundtrip(buf.data(), r.packet_bytes, music.data(), 352,
                                                  &qoalac352_apple_reference_oracle, nullptr));
  EXPECT_TRUE(qoalac352_native_apple_decode_gate(std::vector<uint8_t>(kCookie, kCookie + 24), buf.data(),
                                                 r.packet_bytes, music.data(), 352, "test", 1, &rec));

  // The cookie wrapped in an atom: a 4-byte big-endian size of 36 (12 header bytes plus 24 cookie
  // bytes), the 'alac' tag and 4 zero bytes; the oracle takes it and reports asc_len 36.
  std::vector<uint8_t> atom = {0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
  atom.insert(atom.end(), kCookie, kCookie + 24);
  EXPECT_EQ(qoalac352_apple_reference_oracle_ex(atom.data(), atom.size(), buf.data(), r.packet_bytes, music.data(),
                                                352, nullptr, &rec),
            1);
  EXPECT_EQ(rec.asc_len, 36U);

  std::vector<uint8_t> damaged(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.packet_bytes));
  // One flipped bit in the middle of the packet must show up as a decode mismatch, not as a
  // refusal of the packet.
  damaged[damaged.size() / 2] ^= 0x10;
  EXPECT_EQ(qoalac352_apple_reference_oracle_ex(kCookie, 24, damaged.data(), damaged.size(), music.data(), 352,
                                                nullptr, &rec),
            0);
  EXPECT_STREQ(rec.message, "apple_reference_decode_mismatch");

  // Fewer than 352 frames is refused before the decoder is set up, which init_status -1 records.
  EXPECT_EQ(qoalac352_apple_reference_oracle_ex(kCookie, 24, buf.data(), r.packet_bytes, music.data(), 351, nullptr,
                                                &rec),
            0);
  EXPECT_STREQ(rec.message, "frame_count_not_exact_352_contract");
  EXPECT_EQ(rec.init_status, -1);
  // A 65537-byte unit is refused after init has succeeded, so init_ok is still 1.
  std::vector<uint8_t> huge(65537, 0);
  EXPECT_EQ(qoalac352_apple_reference_oracle_ex(kCookie, 24, huge.data(), huge.size(), music.data(), 352, nullptr,
                                                &rec),
            0);
  EXPECT_STREQ(rec.message, "packet_too_large_for_reference_oracle");
  EXPECT_EQ(rec.init_ok, 1U);
  // The short form returns 0 for a null cookie.
  EXPECT_EQ(qoalac352_apple_reference_oracle(nullptr, 0, buf.data(), 10, music.data(), 352, nullptr), 0);
  uint8_t bad[24];
  std::memcpy(bad, kCookie, 24);
  // Changing one byte of the cookie makes it fail the cookie check, so the decoder is never
  // initialised.
  bad[9] = 1;
  EXPECT_EQ(qoalac352_apple_reference_oracle_ex(bad, 24, buf.data(), r.packet_bytes, music.data(), 352, nullptr, &rec),
            0);
  EXPECT_STREQ(rec.message, "invalid_magic_cookie_contract_before_decoder_init");
  // A zero-length packet makes the round-trip hook return false.
  EXPECT_FALSE(Encoder::reference_oracle_roundtrip(buf.data(), 0, music.data(), 352, &qoalac352_apple_reference_oracle,
                                                   nullptr));
}

// The oracle decodes a private heap copy of the unit; when that copy cannot
// be allocated the run is a refusal with its reason, and the next run with
// memory to spare is unaffected.
TEST(ReferenceOracle, PacketCopyFailureIsARefusalNotAnException) {
  SignalRng rng(9);
  const auto music = qov::test::make_block(BlockKind::MusicLike, 352, rng);
  Encoder enc{};
  std::array<uint8_t, 1412> buf{};
  const auto r = enc.encode_pcm16_interleaved_ag0_compressed_candidate(music.data(), 352, buf.data(), buf.size());
  ASSERT_TRUE(r.encode_ok) << r.message;
  // The seam makes exactly the next packet copy fail; the oracle must turn that into a refusal
  // with every decode field left at its not-run value.
  qov::alac_reference_fault_seam().fail_next_packet_copies = 1;
  qoalac352_apple_reference_oracle_result rec;
  EXPECT_EQ(qoalac352_apple_reference_oracle_ex(kCookie, 24, buf.data(), r.packet_bytes, music.data(), 352, nullptr,
                                                &rec),
            0);
  EXPECT_STREQ(rec.message, "packet_copy_alloc_failed");
  EXPECT_EQ(rec.init_ok, 1U);
  EXPECT_EQ(rec.decode_status, -1) << "the decoder never ran";
  EXPECT_EQ(rec.decode_ok, 0U);
  EXPECT_EQ(rec.apple_oracle_gate_passed, 0U);
  EXPECT_EQ(rec.decoded_hash, 0U);
  // The failure budget is consumed by that one run, so the next call below succeeds.
  EXPECT_EQ(qov::alac_reference_fault_seam().fail_next_packet_copies.load(), 0U);
  EXPECT_EQ(qoalac352_apple_reference_oracle_ex(kCookie, 24, buf.data(), r.packet_bytes, music.data(), 352, nullptr,
                                                &rec),
            1);
  EXPECT_STREQ(rec.message, "apple_reference_decode_pcm_byte_exact");
  // Resets the seam so later tests start without injected faults.
  qov::alac_reference_fault_seam().reset();
}

// The legacy candidate lays a channel pair out as the published format does:
// mixBits, mixRes, both channel headers, then U's residuals and V's. A unit
// with V's header between U's and V's residuals instead is read by a standard
// decoder (libavcodec) as V's header taken out of U's residual bits: it does
// not decode to the block.
TEST(OwnEncoders, LegacyPacketPutsBothChannelHeadersBeforeTheResiduals) {
  // Small periodic values, left cycling through -8..7 and right through 3..-3, so the legacy
  // candidate fits and the residual codes stay short.
  std::vector<int16_t> pcm(704);
  for (uint32_t i = 0; i < 352; ++i) {
    pcm[2 * i] = static_cast<int16_t>(static_cast<int32_t>(i % 16) - 8);
    pcm[2 * i + 1] = static_cast<int16_t>(3 - static_cast<int32_t>(i % 7));
  }
  std::array<uint8_t, 1412> legacy{};
  const EncodeResult lr =
      Encoder::encode_pcm16_interleaved_ag0_legacy_candidate(pcm.data(), 352, legacy.data(), legacy.size());
  ASSERT_TRUE(lr.encode_ok) << lr.message;
  // Starts reading at bit 23, after 3 + 4 + 12 + 4 bits, matching the prefix written by hand
  // below.
  BitReader rd{legacy.data(), lr.packet_bytes, 23, true};  // after tag, instance, reserved bits, flags
  uint32_t v = 0;
  const uint32_t expected[6] = {0x00, 0x00, 0x09, 0x80, 0x09, 0x80};  // mixBits, mixRes, U header, V header
  for (uint32_t want : expected) {
    ASSERT_TRUE(rd.read_bits(8, &v));
    EXPECT_EQ(v, want) << "at bit " << rd.bit_position - 8;
  }
  qov::test::AvAlacPeer peer(kCookie);
  ASSERT_TRUE(peer.ok());
  std::vector<int16_t> got;
  ASSERT_TRUE(peer.decode(legacy.data(), lr.packet_bytes, got));
  EXPECT_EQ(got, pcm);

  // The same residual codes with each header directly before its channel.
  std::vector<int32_t> left(352), right(352);
  // Splits the interleaved block into per-channel int32 residual inputs for the hand-built packet.
  for (uint32_t i = 0; i < 352; ++i) {
    left[i] = pcm[2 * i];
    right[i] = pcm[2 * i + 1];
  }
  std::array<uint8_t, 1412> split{};
  BitWriter w{split.data(), split.size(), 0, true};
  uint32_t bits = 0;
  // Writes tag 1 in 3 bits, a zero instance, 12 reserved bits, zero flags, zero mixBits and
  // mixRes, then each header right before its own residuals, the end tag 7, and padding to a byte
  // edge, e.g. a position of 1003 (1003 & 7 = 3) gets 5 padding bits and a multiple of 8 gets
  // none.
  ASSERT_TRUE(w.write_bits(1, 3) && w.write_bits(0, 4) && w.write_bits(0, 12) && w.write_bits(0, 4) &&
              w.write_bits(0, 16) && w.write_bits(0x0980, 16) && apple_ag_dyn_comp_unmixed(w, left.data(), 352, &bits) &&
              w.write_bits(0x0980, 16) && apple_ag_dyn_comp_unmixed(w, right.data(), 352, &bits) &&
              w.write_bits(7, 3) && w.write_bits(0, static_cast<uint32_t>((8U - (w.bit_position & 7U)) & 7U)));
  const uint64_t split_bytes = w.bit_position / 8U;
  // Equal lengths show the hand-built packet carries the same bits as the legacy one, only in a
  // different order.
  EXPECT_EQ(split_bytes, lr.packet_bytes) << "the two layouts differ in order only";
  // Passes whether libavcodec rejects the split layout or decodes it to other samples; only a
  // correct decode of the block fails.
  EXPECT_FALSE(peer.decode(split.data(), split_bytes, got) && got == pcm);
}

// One silent frame, then V = L - R = 32768 under the chosen mix: coding V
// would put +32768 right after a zero run, a code the format and libavcodec
// read differently. The mirror sends the escape form instead, which every
// decoder reads alike, and libavcodec decodes it to the block.
TEST(OwnEncoders, MirrorSendsTheEscapeFormWhereDecodersWouldReadTheCodeTwoWays) {
  std::vector<int16_t> block(704, 0);
  // Frame 0 stays silent, then L = 8 and R = -32760 give V = 8 - (-32760) = 32768, one past the
  // int16 maximum.
  for (int i = 1; i < 352; ++i) {
    block[2 * i] = 8;
    block[2 * i + 1] = -32760;
  }
  Encoder enc{};
  std::array<uint8_t, 1412> out{};
  // The mirror must detect the ambiguous value and choose the full 1412-byte escape form.
  const EncodeResult r = enc.encode_pcm16_interleaved_ag0_compressed_candidate(block.data(), 352, out.data(), out.size());
  ASSERT_TRUE(r.encode_ok) << r.message;
  EXPECT_TRUE(r.used_escape);
  EXPECT_TRUE(r.ag0_apple_parity_mirror_escape);
  EXPECT_STREQ(r.packet_mode, "ag0_apple_parity_mirror_escape");
  EXPECT_EQ(r.packet_bytes, 1412U);
  qov::test::AvAlacPeer peer(kCookie);
  std::vector<int16_t> got;
  ASSERT_TRUE(peer.decode(out.data(), r.packet_bytes, got));
  EXPECT_EQ(got, block);

  // One step away from the ambiguous value the same shape compresses well.
  for (int i = 1; i < 352; ++i) block[2 * i + 1] = -32759;
  Encoder other{};
  const EncodeResult c = other.encode_pcm16_interleaved_ag0_compressed_candidate(block.data(), 352, out.data(),
                                                                                 out.size());
  ASSERT_TRUE(c.encode_ok) << c.message;
  EXPECT_FALSE(c.used_escape);
  // 1412 / 4 = 353, so the compressed packet has to come in under 353 bytes.
  EXPECT_LT(c.packet_bytes, 1412U / 4) << "compression pays for this shape";
  ASSERT_TRUE(peer.decode(out.data(), c.packet_bytes, got));
  EXPECT_EQ(got, block);
}

TEST(ReferenceOracle, DescribesThePrefix) {
  const uint8_t esc1[] = {0x20, 0x00, 0x12, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0xC0};
  char out[512];
  // The description lists the decoded header fields of the one-frame escape packet and the bit
  // position after its prefix.
  EXPECT_TRUE(qoalac352_describe_access_unit_prefix(esc1, sizeof esc1, out, sizeof out));
  EXPECT_STREQ(out,
               "valid=true,first16_hex=2000120000000200000001C0,element_id=1,element_tag=0,reserved12=0,flags=0x9,"
               "partial=1,bytesShifted=0,escape=1,explicitFrames=1,mixBits=0,mixRes=0,uMode=0,uDenShift=0,"
               "uPbFactor=0,uNumCoefs=0,nextBit=55");
  EXPECT_FALSE(qoalac352_describe_access_unit_prefix(nullptr, 0, out, sizeof out));
  EXPECT_STREQ(out, "valid=false,reason=null_or_empty_packet");
  // Four bytes are too short for the prefix; only the leading "valid=false" is pinned, not the
  // reason.
  EXPECT_FALSE(qoalac352_describe_access_unit_prefix(esc1, 4, out, sizeof out));
  // rfind with start position 0 works as a starts-with test.
  EXPECT_EQ(std::string(out).rfind("valid=false", 0), 0U);
}

// Checks the gold encoder's built-in self-test counts and message, its argument refusals, the
// capacity refusal and that reset makes its output repeat.
TEST(OracleKvbGold, SelftestAndEdgeCases) {
  const auto st = qoown::oraclekvbgold::Encoder::selftest();
  EXPECT_TRUE(st.selftest_ok) << st.selftest_message;
  EXPECT_EQ(st.selftest_cases, 5U);
  EXPECT_EQ(st.decoder_verified_cases, 5U);
  EXPECT_GE(st.compressed_cases, 1U);
  EXPECT_GE(st.escape_cases, 1U);
  EXPECT_STREQ(st.selftest_message, "OracleKVBGold full matrix/predictor/AG and escape selftest passed");

  qoown::oraclekvbgold::Encoder g;
  std::array<uint8_t, 1412> out{};
  // A block of constant samples; only the argument checks run on it.
  std::vector<int16_t> pcm(704, 3);
  EXPECT_STREQ(g.encode(pcm.data(), 0, out.data(), out.size()).message, "frames must be in range 1..352");
  EXPECT_STREQ(g.encode(pcm.data(), 353, out.data(), out.size()).message, "frames must be in range 1..352");
  EXPECT_STREQ(g.encode(nullptr, 352, out.data(), out.size()).message, "pcm pointer is null");
  std::vector<int16_t> noise(704);
  uint32_t x = 1831565813U;
  for (auto& s : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    s = static_cast<int16_t>(static_cast<uint16_t>(x));
  }
  // A 1411-byte buffer is one byte short of the escape packet that noise needs, so the call fails
  // and reports 1412 as the size needed.
  const auto r = g.encode(noise.data(), 352, out.data(), 1411);
  EXPECT_FALSE(r.encode_ok);
  EXPECT_STREQ(r.fallback_reason, "output_capacity_or_packet_ceiling");
  EXPECT_EQ(r.packet_bytes, 1412U);
  qoown::oraclekvbgold::Encoder a, b;
  SignalRng rng(3);
  const auto tone = qov::test::make_block(BlockKind::Tone, 352, rng);
  std::array<uint8_t, 1412> p1{}, p2{};
  ASSERT_TRUE(a.encode(tone.data(), 352, p1.data(), p1.size()).encode_ok);
  // After reset the same tone must give byte-identical output, so no state from the first block
  // remains.
  a.reset();
  ASSERT_TRUE(a.encode(tone.data(), 352, p2.data(), p2.size()).encode_ok);
  EXPECT_EQ(p1, p2);
  // A three-frame block, below the 32-frame floor the parity loop uses for partial blocks, must
  // still encode with the gold encoder.
  const auto t3 = qov::test::make_block(BlockKind::Tone, 3, rng);
  const auto r3 = b.encode(t3.data(), 3, p1.data(), p1.size());
  EXPECT_TRUE(r3.encode_ok) << r3.message;
}

}  // namespace
}  // namespace qoown::alac352
