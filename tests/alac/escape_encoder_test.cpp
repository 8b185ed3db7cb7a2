// The own escape encoder, its bit writer and reader, the Rice residual
// helpers and self-test, and the encoded access-unit record. Escape packets
// are held against libavcodec's decoder.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "alac/av_alac_peer.hpp"
#include "alac/codec/packet_decoder.hpp"
#include "alac/encoded_packet.hpp"
#include "alac/own_bits.hpp"
#include "alac/own_encoder.hpp"
#include "alac/signal_blocks.hpp"

namespace qoown::alac352 {
namespace {

const uint8_t kProductionCookie[24] = {0x00, 0x00, 0x01, 0x60, 0x00, 0x10, 0x28, 0x0A, 0x0E, 0x02, 0x00, 0xFF,
                                       0x00, 0x00, 0x05, 0x84, 0x00, 0x15, 0x88, 0x80, 0x00, 0x00, 0xAC, 0x44};

std::vector<uint8_t> escape(const std::vector<int16_t>& pcm, uint32_t frames, uint64_t cap = 1412,
                            EncodeResult* res = nullptr) {
  // Pre-filling with 0xFF makes any byte the encoder leaves unwritten visible in the byte checks
  // below, where silence must come out as zeros.
  std::vector<uint8_t> out(cap, 0xFF);  // the encoder zeroes the whole buffer
  // This entry point takes a raw pointer and a length, so the vector's size is passed as cap and
  // the encoder may use the whole buffer.
  const EncodeResult r = Encoder::encode_pcm16_interleaved_escape(pcm.data(), frames, out.data(), cap);
  if (res != nullptr) *res = r;
  // A refused encode gives an empty vector, which no successful packet can equal, so the byte
  // comparisons below fail loudly instead of reading a stale buffer.
  if (!r.encode_ok) return {};
  // Trimming to packet_bytes lets a partial block's short packet compare at its exact length, e.g.
  // 12 bytes for one frame.
  out.resize(r.packet_bytes);
  return out;
}

// ---- bit writer and reader ----------------------------------------------

TEST(OwnBits, WriterAppendsMsbFirstAndStopsAtCapacity) {
  std::array<uint8_t, 3> buf{};
  // Two bytes, starting at bit 0. Writing 1 in 3 bits, then nothing, then thirteen 1 bits lays
  // down 001 followed by thirteen ones, exactly 16 bits, so the bytes read 0x3F and 0xFF and the
  // writer is full.
  BitWriter w{buf.data(), 2, 0, true};
  EXPECT_TRUE(w.write_bits(1, 3));
  EXPECT_TRUE(w.write_bits(0, 0));
  EXPECT_TRUE(w.write_bits(0x1FFF, 13));
  EXPECT_EQ(buf[0], 0x3F);
  EXPECT_EQ(buf[1], 0xFF);
  // One more bit no longer fits; the failure clears ok and sticks, so even a zero-width write then
  // reports false.
  EXPECT_FALSE(w.write_bits(1, 1));
  EXPECT_FALSE(w.ok);
  EXPECT_FALSE(w.write_bits(0, 0));  // once failed, always failed
  // The third byte lies outside the writer's two-byte capacity and must stay untouched.
  EXPECT_EQ(buf[2], 0);
  std::array<uint8_t, 2> part{};
  // Starting at bit 4 of a one-byte buffer leaves room for 4 bits. The top four ones of 0x3F land
  // in the low nibble, giving 0x0F, and the position stops at the byte end, 8, not past it.
  BitWriter p{part.data(), 1, 4, true};
  EXPECT_FALSE(p.write_bits(0x3F, 6));  // 4 bits fit, the rest do not
  EXPECT_EQ(part[0], 0x0F);
  EXPECT_EQ(p.bit_position, 8U);
  BitWriter over{buf.data(), 3, 0, true};
  // A 33-bit write is refused.
  EXPECT_FALSE(over.write_bits(0, 33));
}

// Reads are most significant bit first, and a read past the end must fail without touching the
// output or moving beyond the data.
TEST(OwnBits, ReaderStopsAtTheEndOfTheData) {
  const uint8_t data[2] = {0xA5, 0x0F};
  BitReader r{data, 2, 0, true};
  uint32_t v = 0;
  // The first 4 bits are the high nibble of 0xA5. The next 12 are its low nibble 0x5 followed by
  // 0x0F, giving 0x50F and using up all 16 bits.
  ASSERT_TRUE(r.read_bits(4, &v));
  EXPECT_EQ(v, 0xAU);
  ASSERT_TRUE(r.read_bits(12, &v));
  EXPECT_EQ(v, 0x50FU);
  // The sentinel shows that a failed read leaves the output as it was.
  v = 77;
  EXPECT_FALSE(r.read_bits(1, &v));
  EXPECT_EQ(v, 77U);
  EXPECT_FALSE(r.ok);
  // From bit 12 only 4 bits remain, so an 8-bit read fails.
  BitReader r2{data, 2, 12, true};
  EXPECT_FALSE(r2.read_bits(8, &v));
  EXPECT_EQ(r2.bit_position, 16U);  // stays where the data ended
  EXPECT_EQ(v, 77U);
}

// ---- escape encoder -------------------------------------------------------

TEST(EscapeEncoder, PacketVectors) {
  EncodeResult r;
  // A full 352-frame block of silence fills the 1412-byte buffer exactly.
  const auto silence = escape(std::vector<int16_t>(704, 0), 352, 1412, &r);
  ASSERT_EQ(silence.size(), 1412U);
  EXPECT_EQ(silence[0], 0x20);
  EXPECT_EQ(silence[1], 0x00);
  EXPECT_EQ(silence[2], 0x02);
  // Every byte between the three header bytes and the last two is zero for silent input.
  for (size_t i = 3; i < 1410; ++i) ASSERT_EQ(silence[i], 0) << i;
  EXPECT_EQ(silence[1410], 0x01);
  EXPECT_EQ(silence[1411], 0xC0);
  EXPECT_TRUE(r.encode_ok);
  EXPECT_TRUE(r.used_escape);
  EXPECT_TRUE(r.compressed_send_blocked_by_oracle);
  // escape_bits counts the whole packet in bits: 1412 * 8 = 11296.
  EXPECT_EQ(r.escape_bits, 11296U);
  EXPECT_TRUE(r.rice_selftest_ok);
  EXPECT_STREQ(r.message, "WIP00008E emitted proven escape packet");
  // This entry point chooses no lane, so packet_mode and fallback_reason keep their undecided
  // texts.
  EXPECT_STREQ(r.packet_mode, "unknown");
  EXPECT_STREQ(r.fallback_reason, "not decided");

  // One frame gives 12 bytes, against 1412 for a full block.
  const std::vector<uint8_t> one_silent = {0x20, 0x00, 0x12, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0xC0};
  EXPECT_EQ(escape({0, 0}, 1), one_silent);
  // Samples 1 and -1 change only bytes 8 to 10 against the silent frame; the first eight bytes and
  // the last byte are the same, so content does not move the header.
  const std::vector<uint8_t> one_pm = {0x20, 0x00, 0x12, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03, 0xFF, 0xFF, 0xC0};
  EXPECT_EQ(escape({1, -1}, 1), one_pm);

  const struct {
    uint32_t frames;
    size_t bytes;
  } sizes[] = {{1, 12}, {100, 408}, {351, 1412}, {352, 1412}};
  // Each size is 8 + 4 * frames for a partial block: 1 frame gives 12, 100 give 408, 351 give
  // 1412. A full 352-frame block is also 1412, not the 1416 that formula would give.
  for (const auto& s : sizes) EXPECT_EQ(escape(std::vector<int16_t>(704, 7), s.frames).size(), s.bytes);
}

// Each case breaks one precondition; the table fixes which message wins and what packet_bytes
// reports.
TEST(EscapeEncoder, RefusalsTable) {
  const std::vector<int16_t> pcm(704, 1);
  uint8_t buf[1412];
  struct Case {
    const int16_t* pcm;
    uint32_t frames;
    uint8_t* out;
    uint64_t len;
    const char* message;
    uint64_t bytes;
  };
  // The first case has both pointers null and still names the pcm pointer, so that check comes
  // first. With 1411 bytes the size check passes and the bit writer overflows; 1000 bytes is
  // refused up front. Both failures report the given length in packet_bytes.
  const Case cases[] = {
      {nullptr, 352, nullptr, 0, "pcm pointer is null", 0},
      {pcm.data(), 352, nullptr, 1412, "output buffer is null or empty", 0},
      {pcm.data(), 352, buf, 0, "output buffer is null or empty", 0},
      {pcm.data(), 0, buf, 1412, "frames must be in range 1..352", 0},
      {pcm.data(), 353, buf, 1412, "frames must be in range 1..352", 0},
      {pcm.data(), 352, buf, 1411, "bitwriter overflow", 1411},
      {pcm.data(), 352, buf, 1000, "output buffer too small", 1000},
  };
  for (const Case& c : cases) {
    const EncodeResult r = Encoder::encode_pcm16_interleaved_escape(c.pcm, c.frames, c.out, c.len);
    EXPECT_FALSE(r.encode_ok) << c.message;
    EXPECT_STREQ(r.message, c.message);
    EXPECT_EQ(r.packet_bytes, c.bytes) << c.message;
  }
}

// 100000 random blocks of every kind, one in four of random partial length, each decoded by
// libavcodec and by decode_packet16 and required to give back the input exactly.
TEST(EscapeEncoder, EveryPacketDecodesBitExactlyWithLibavcodec) {
  qov::test::AvAlacPeer peer(kProductionCookie);
  ASSERT_TRUE(peer.ok());
  const qov::alac::ALACSpecificConfig config = qov::alac::production_specific_config();
  qov::test::SignalRng rng(42);
  std::vector<int16_t> got;
  std::array<int16_t, 704> own{};
  std::array<uint8_t, 1412> out{};
  for (int b = 0; b < 100000; ++b) {
    const auto kind = static_cast<qov::test::BlockKind>(rng.below(static_cast<uint32_t>(qov::test::BlockKind::Count)));
    const uint32_t frames = rng.below(4) == 0 ? 1 + rng.below(352) : 352;
    const auto pcm = qov::test::make_block(kind, frames, rng, static_cast<uint64_t>(b) * 352U);
    const EncodeResult r = Encoder::encode_pcm16_interleaved_escape(pcm.data(), frames, out.data(), out.size());
    ASSERT_TRUE(r.encode_ok) << b;
    // Same size rule as in PacketVectors: 1412 bytes for a full block, 8 + 4 * frames otherwise.
    ASSERT_EQ(r.packet_bytes, frames == 352 ? 1412U : 8U + 4U * frames);
    ASSERT_TRUE(peer.decode(out.data(), r.packet_bytes, got)) << b;
    ASSERT_EQ(got, pcm) << "block " << b;
    const auto d = qov::alac::decode_packet16(out.data(), static_cast<uint32_t>(r.packet_bytes), config,
                                              own.data(), 352);
    // The own decoder must report status 0 and mark the packet as escape.
    ASSERT_EQ(d.status, 0) << d.reason;
    ASSERT_TRUE(d.escape);
    // Only the block's frames * 2 samples are compared; the rest of own keeps earlier blocks'
    // data.
    ASSERT_TRUE(std::equal(pcm.begin(), pcm.end(), own.begin()));
  }
}

TEST(EscapeEncoder, VariableDepthForm) {
  qov::test::SignalRng rng(9);
  const auto pcm16 = qov::test::make_block(qov::test::BlockKind::MusicLike, 352, rng);
  std::vector<int32_t> pcm32(pcm16.size());
  // Each 16-bit sample goes into the top half of a 32-bit word. With the default profile the
  // 32-bit entry point must produce the very same 1412 bytes as the 16-bit encoder.
  for (size_t i = 0; i < pcm16.size(); ++i) pcm32[i] = static_cast<int32_t>(static_cast<uint32_t>(pcm16[i]) << 16);
  std::array<uint8_t, 1412> a{}, b{};
  const VariableDepthEscapeResult v = encode_pcm32_interleaved_escape(pcm32.data(), {}, a.data(), a.size());
  ASSERT_TRUE(v.encode_ok) << v.message;
  EXPECT_EQ(v.packet_bytes, 1412U);
  EXPECT_STREQ(v.packet_mode, "lab_alac_variable_depth_escape");
  EXPECT_STREQ(v.message, "lab ALAC variable-depth escape packet emitted; not production HomePod contract");
  ASSERT_TRUE(Encoder::encode_pcm16_interleaved_escape(pcm16.data(), 352, b.data(), b.size()).encode_ok);
  EXPECT_EQ(a, b);

  // 24 bits, stereo: 2116 bytes, decoded by libavcodec to the same top bits.
  const AlacCapabilityProfile deep{352, 44100, 2, 24, 0, 0};
  std::vector<int32_t> s24(704);
  // Samples are masked to their top 24 bits. 704 samples at 3 bytes each plus 4 gives 2116 bytes,
  // as 704 * 2 + 4 gives 1412 at 16 bits, so one byte less must be refused.
  for (auto& s : s24) s = static_cast<int32_t>(static_cast<uint32_t>(rng.next()) & 0xFFFFFF00U);
  std::vector<uint8_t> out(2116);
  EXPECT_FALSE(encode_pcm32_interleaved_escape(s24.data(), deep, out.data(), 2115).encode_ok);
  const VariableDepthEscapeResult d = encode_pcm32_interleaved_escape(s24.data(), deep, out.data(), out.size());
  ASSERT_TRUE(d.encode_ok);
  EXPECT_EQ(d.packet_bytes, 2116U);
  uint8_t cookie[24];
  // A cookie built from the 24-bit profile gives the peer matching parameters for decode32.
  ASSERT_EQ(make_magic_cookie_ex(cookie, deep), 24U);
  qov::test::AvAlacPeer peer(cookie);
  std::vector<int32_t> got;
  ASSERT_TRUE(peer.decode32(out.data(), d.packet_bytes, got));
  EXPECT_EQ(got, s24);

  // One channel: a single-channel element.
  const AlacCapabilityProfile mono{100, 44100, 1, 16, 0, 0};
  std::vector<int32_t> m(100, 0);
  // escape_packet_max_bytes sizes the buffer for the mono profile.
  std::vector<uint8_t> mo(escape_packet_max_bytes(mono));
  const VariableDepthEscapeResult mr = encode_pcm32_interleaved_escape(m.data(), mono, mo.data(), mo.size());
  ASSERT_TRUE(mr.encode_ok);
  // The first byte is 0x00 where the stereo packets above begin with 0x20. The third byte, 0x12,
  // is the same as in the one-frame stereo packets.
  EXPECT_EQ(mo[0], 0x00);
  EXPECT_EQ(mo[2], 0x12);

  const struct {
    const int32_t* pcm;
    AlacCapabilityProfile p;
    uint64_t len;
    const char* message;
  } refusals[] = {
      {pcm32.data(), {0, 0, 0, 18, 0, 0}, 4000, "unsupported_bit_depth_expected_16_20_24_or_32"},
      {nullptr, {}, 1412, "pcm pointer is null"},
      {pcm32.data(), {}, 0, "output buffer is null or empty"},
      {pcm32.data(), {}, 1411, "output buffer too small for variable-depth escape packet"},
  };
  // Every refusal gets a 4000-byte buffer, so only len limits the encoder. An 18-bit depth is
  // refused even though everything else is valid and the buffer is large.
  std::vector<uint8_t> big(4000);
  for (const auto& c : refusals) {
    const auto r = encode_pcm32_interleaved_escape(c.pcm, c.p, big.data(), c.len);
    EXPECT_FALSE(r.encode_ok);
    EXPECT_STREQ(r.message, c.message);
  }
}

// ---- Rice helpers -----------------------------------------------------------

TEST(RiceHelpers, MappingsEstimatesAndBestK) {
  // Zigzag interleaves signs: 0, -1, 1, -2 map to 0..3, and the int32 extremes map to the top two
  // uint32 values, checked in both directions.
  const int32_t xs[] = {0, -1, 1, -2, 2147483647, -2147483647 - 1};
  const uint32_t us[] = {0, 1, 2, 3, 0xFFFFFFFEU, 0xFFFFFFFFU};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(experimental_zigzag32(xs[i]), us[i]);
    EXPECT_EQ(experimental_unzigzag32(us[i]), xs[i]);
  }
  const int32_t one[] = {1};
  const int32_t three[] = {0, 1, -1};
  // Zero or one residual gives k 0.
  EXPECT_EQ(experimental_best_rice_k(one, 0, 30), 0U);
  EXPECT_EQ(experimental_best_rice_k(one, 1, 30), 0U);
  EXPECT_EQ(experimental_best_rice_k(three, 3, 30), 0U);
  // {0, 1, -1} zigzags to 0, 1, 2. The counts 6 at k 0 and 7 at k 1 agree with (u >> k) + 1 + k
  // bits per value: 1+2+3 and 2+2+3.
  EXPECT_EQ(experimental_rice_estimate_bits(three, 3, 0), 6U);
  EXPECT_EQ(experimental_rice_estimate_bits(three, 3, 1), 7U);
  // k 31 and a null pointer give the all-ones value; an empty input counts 0 bits.
  EXPECT_EQ(experimental_rice_estimate_bits(three, 3, 31), 0xFFFFFFFFU);
  EXPECT_EQ(experimental_rice_estimate_bits(three, 0, 4), 0U);
  EXPECT_EQ(experimental_rice_estimate_bits(nullptr, 3, 4), 0xFFFFFFFFU);
  const int32_t big[] = {2147483647, 2147483647, 2147483647};
  EXPECT_EQ(experimental_rice_estimate_bits(big, 3, 0), 0xFFFFFFFFU);  // beyond 0xFFFFFFFE
  // When every estimate saturates, the best k returned is the upper bound passed in, 30.
  EXPECT_EQ(experimental_best_rice_k(big, 3, 30), 30U);
  const int16_t s[] = {5, 3, 10};
  int32_t res[3] = {9, 9, 9};
  // The first residual is the first sample, then each difference: 5, 3-5 = -2, 10-3 = 7.
  experimental_order1_residuals(s, 3, res);
  EXPECT_EQ(res[0], 5);
  EXPECT_EQ(res[1], -2);
  EXPECT_EQ(res[2], 7);
  // Null samples leave the output as it was.
  experimental_order1_residuals(nullptr, 3, res);
  EXPECT_EQ(res[0], 5);
}

TEST(RiceHelpers, SelftestPassesAllCasesWithAStableBitCount) {
  // Two runs must agree on the bit total, and the verdict is cached after them.
  const RiceSelftestResult a = Encoder::run_rice_residual_selftest();
  const RiceSelftestResult b = Encoder::run_rice_residual_selftest();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.tests, 36U);
  EXPECT_EQ(a.failed_case, 0U);
  EXPECT_STREQ(a.message, "Rice residual selftest ok");
  EXPECT_GT(a.bits, 0U);
  EXPECT_EQ(a.bits, b.bits);
  EXPECT_TRUE(rice_selftest_verdict_cached());
  // A case's code length equals the estimate helper's count.
  int16_t ramp[352];
  // The ramp runs from -176 to 175, so its order-1 residuals are -176 followed by 351 ones.
  for (int i = 0; i < 352; ++i) ramp[i] = static_cast<int16_t>(i - 176);
  int32_t r[352];
  experimental_order1_residuals(ramp, 352, r);
  uint32_t bits = 0;
  // residual_roundtrip_case must report the same bit count as the estimate helper at k 3 over the
  // same residuals.
  ASSERT_TRUE(residual_roundtrip_case(ramp, 3, &bits));
  EXPECT_EQ(bits, experimental_rice_estimate_bits(r, 352, 3));
}

// ---- encoded access-unit record ---------------------------------------------

TEST(EncodedPacket, DefaultsAndMoves) {
  // A fresh record holds placeholder texts, not empty strings.
  qov::AlacEncodedPacket p;
  EXPECT_TRUE(p.payload.empty());
  EXPECT_EQ(p.frames, 0U);
  EXPECT_EQ(p.origin, "unknown");
  EXPECT_EQ(p.packet_mode, "unknown");
  EXPECT_EQ(p.fallback_reason, "not_logged");
  EXPECT_EQ(p.encoder_message, "not_logged");
  EXPECT_EQ(p.alac32_pcm_source_domain, "not_alac32");
  EXPECT_EQ(p.alac32_pcm_destination_domain, "not_alac32");
  EXPECT_EQ(p.alac32_pcm_input_endian, "not_alac32");
  EXPECT_EQ(p.alac32_magic_cookie_endian, "not_alac32");
  EXPECT_EQ(p.alac32_artifact_stimulus_label, "none");
  EXPECT_EQ(p.ap2_stream_identity, "none");
  EXPECT_EQ(p.ap2_aac_packetizer, "none");
  EXPECT_FALSE(p.digital_silence);

  p.payload = {1, 2, 3};
  p.frames = 352;
  p.origin = "real_pcm_audio";
  p.source_peak = 32768;
  p.used_escape = true;
  p.ag0_candidate_bytes = 99;
  // Moving out empties the source's payload and strings, while its counts and flags keep their
  // values.
  qov::AlacEncodedPacket q(std::move(p));
  EXPECT_EQ(q.payload, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(q.origin, "real_pcm_audio");
  EXPECT_EQ(q.packet_mode, "unknown");
  EXPECT_TRUE(p.payload.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_TRUE(p.origin.empty());
  EXPECT_TRUE(p.packet_mode.empty());
  EXPECT_EQ(p.frames, 352U);
  EXPECT_EQ(p.source_peak, 32768);
  EXPECT_TRUE(p.used_escape);
  EXPECT_EQ(p.ag0_candidate_bytes, 99U);

  qov::AlacEncodedPacket r;
  // Move assignment leaves the source in the same state as the move constructor.
  r = std::move(q);
  EXPECT_EQ(r.payload.size(), 3U);
  EXPECT_EQ(r.origin, "real_pcm_audio");
  EXPECT_EQ(r.ap2_aac_packetizer, "none");
  EXPECT_EQ(r.ag0_candidate_bytes, 99U);
  EXPECT_TRUE(q.origin.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_TRUE(q.ap2_aac_packetizer.empty());
  EXPECT_TRUE(q.used_escape);
  EXPECT_EQ(r.frames, 352U);
  EXPECT_TRUE(q.payload.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(q.encoder_message.empty());
}

}  // namespace
}  // namespace qoown::alac352
