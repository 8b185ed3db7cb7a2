// The codec layer: bit buffer, stereo matrix, predictor, adaptive Golomb,
// the encoder object and both decoders. Every packet is held against an
// independent decoder (libavcodec, driven directly by the test).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "alac/av_alac_peer.hpp"
#include "alac/codec/adaptive_golomb.hpp"
#include "alac/codec/alac_decoder.hpp"
#include "alac/codec/alac_encoder.hpp"
#include "alac/codec/bit_buffer.hpp"
#include "alac/codec/dynamic_predictor.hpp"
#include "alac/codec/matrix.hpp"
#include "alac/codec/packet_decoder.hpp"
#include "alac/codec/stereo_procedure.hpp"
#include "alac/signal_blocks.hpp"

namespace qov::alac {
namespace {

using test::BlockKind;
using test::SignalRng;

// The 24 bytes the encoder must vend as its magic cookie; the same bytes configure the libavcodec
// peer and the decoder object below.
const uint8_t kProductionCookie[24] = {0x00, 0x00, 0x01, 0x60, 0x00, 0x10, 0x28, 0x0A, 0x0E, 0x02, 0x00, 0xFF,
                                       0x00, 0x00, 0x05, 0x84, 0x00, 0x15, 0x88, 0x80, 0x00, 0x00, 0xAC, 0x44};

// Interleaved 16-bit stereo input, 4 bytes per frame and one frame per packet; the flags value is
// passed as it stands.
AudioFormatDescription pcm_format() {
  AudioFormatDescription f;
  f.mSampleRate = 44100;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = 12;
  f.mBytesPerPacket = 4;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 4;
  f.mChannelsPerFrame = 2;
  f.mBitsPerChannel = 16;
  return f;
}

// The target description, 352 frames per packet and two channels, passed to InitializeEncoder and
// to every Encode call.
AudioFormatDescription alac_format() {
  AudioFormatDescription f;
  f.mSampleRate = 44100;
  f.mFormatID = kAudioFormatAppleLossless;
  f.mFormatFlags = 1;
  f.mFramesPerPacket = 352;
  f.mChannelsPerFrame = 2;
  return f;
}

// Encodes one block. size goes in as the input byte count (352 frames give 1408) and comes back as
// the packet length. rc receives the status when asked for.
std::vector<uint8_t> encode(ALACEncoder& enc, const std::vector<int16_t>& pcm, int32_t* rc = nullptr) {
  std::vector<uint8_t> out(65536, 0xAA);
  int32_t size = static_cast<int32_t>(pcm.size() * 2);
  const int32_t r = enc.Encode(pcm_format(), alac_format(), reinterpret_cast<const uint8_t*>(pcm.data()),
                               out.data(), &size);
  if (rc != nullptr) *rc = r;
  // On failure the vector is emptied, so callers can test empty() instead of rc.
  out.resize(r == kAlacNoErr ? static_cast<size_t>(size) : 0);
  return out;
}

// ---- bit buffer ---------------------------------------------------------

TEST(BitBuffer, WritesAndReadsFieldsMostSignificantBitFirst) {
  struct Field {
    uint32_t value;
    uint32_t bits;
  };
  // The nine fields total 75 bits. Sub-byte fields are mixed with a 32-bit and a 17-bit one, so
  // several fields straddle byte edges.
  const Field fields[] = {{1, 3}, {0, 4}, {0, 12}, {1, 1}, {0, 2}, {1, 1}, {0xDEADBEEF, 32}, {0x1FFFF, 17}, {5, 3}};
  std::array<uint8_t, 16> buf{};
  buf.fill(0xFF);  // writes replace bits, they do not OR into them
  BitBuffer w;
  BitBufferInit(&w, buf.data(), buf.size());
  for (const Field& f : fields) BitBufferWrite(&w, f.value, f.bits);
  // Aligning pads the 75 bits up to 80, the next byte boundary, which is the position checked
  // below.
  BitBufferByteAlign(&w, 1);
  ASSERT_FALSE(w.overrun);
  EXPECT_EQ(BitBufferGetPosition(&w), 80U);
  // A 1 in three bits followed by four zeros gives 0010 0000 = 0x20. The 12 zero bits that follow
  // fill all of byte 1.
  EXPECT_EQ(buf[0], 0x20);
  EXPECT_EQ(buf[1], 0x00);
  EXPECT_EQ(buf[2], 0x13);  // partial 1, shift 0, escape 1, then the top bit of 0xDEADBEEF
  BitBuffer r;
  // The reader sees only the 10 written bytes, so reading exactly 80 bits must not overrun.
  BitBufferInit(&r, buf.data(), 10);
  for (const Field& f : fields) EXPECT_EQ(BitBufferRead(&r, static_cast<uint8_t>(f.bits)), f.value);
  EXPECT_FALSE(r.overrun);
}

TEST(BitBuffer, RefusesAccessBeyondTheEnd) {
  std::array<uint8_t, 3> buf{};
  BitBuffer w;
  // Only two of the three bytes are usable, 16 bits, so 15 + 2 = 17 bits cannot fit.
  BitBufferInit(&w, buf.data(), 2);
  BitBufferWrite(&w, 0x7FFF, 15);
  BitBufferWrite(&w, 3, 2);  // one bit too many: nothing written
  EXPECT_TRUE(w.overrun);
  EXPECT_EQ(BitBufferGetPosition(&w), 15U);
  // The third byte lies outside the 2-byte limit and must stay untouched.
  EXPECT_EQ(buf[2], 0);
  BitBuffer r;
  BitBufferInit(&r, buf.data(), 2);
  // Sixteen bits read back as 15 ones plus the unwritten zero bit, giving 0xFFFE. The next bit
  // lies past the end and reads 0 with overrun set.
  EXPECT_EQ(BitBufferRead(&r, 16), 0xFFFEU);
  EXPECT_EQ(BitBufferRead(&r, 1), 0U);
  EXPECT_TRUE(r.overrun);
  BitBuffer empty;
  // A null buffer with a nonzero size must still refuse reads: the read returns 0 and sets
  // overrun.
  BitBufferInit(&empty, nullptr, 100);
  EXPECT_EQ(BitBufferRead(&empty, 8), 0U);
  EXPECT_TRUE(empty.overrun);
}

// ---- matrix and predictor -----------------------------------------------

TEST(StereoMatrix, UnmixInvertsMixForEveryResolutionAtTheExtremes) {
  SignalRng rng(7);
  std::vector<int16_t> pcm = test::make_block(BlockKind::FullNoise, 352, rng);
  const int16_t ext[] = {32767, -32768, 0, -1, 1};
  // The first 25 frames get all 5 × 5 pairings of the extremes, frame i taking L = ext[i % 5] and
  // R = ext[i / 5]. Later frames stay noise.
  for (int i = 0; i < 25; ++i) {
    pcm[2 * i] = ext[i % 5];
    pcm[2 * i + 1] = ext[i / 5];
  }
  // Resolution 0 is round-tripped too but skips the weighted-value checks below.
  for (int32_t res = 0; res <= 4; ++res) {
    std::vector<int32_t> u(352), v(352);
    std::vector<int16_t> back(704);
    mix16(pcm.data(), 2, u.data(), v.data(), 352, 2, res);
    unmix16(u.data(), v.data(), back.data(), 2, 352, 2, res);
    EXPECT_EQ(back, pcm) << "mixres " << res;
    if (res != 0) {
      EXPECT_EQ(u[0], 32767);                                   // L = R = 32767
      // Frame 5 is L = 32767, R = -32768. u is the weighted sum shifted right by 2, so resolution
      // 2 gives (65534 - 65536) >> 2 = -1.
      EXPECT_EQ(u[5], (res * 32767 + (4 - res) * -32768) >> 2);  // L = 32767, R = -32768
      EXPECT_EQ(v[5], 65535);  // the difference needs 17 bits
    }
  }
}

TEST(DynamicPredictor, StartCoefficientsForShiftNine) {
  int16_t c[16];
  std::fill(std::begin(c), std::end(c), 99);
  // The 99 fill shows any entry init_coefs fails to write. Only the first three coefficients are
  // nonzero for shift 9.
  init_coefs(c, 9, 16);
  EXPECT_EQ(c[0], 1216);
  EXPECT_EQ(c[1], -928);
  EXPECT_EQ(c[2], -64);
  for (int i = 3; i < 16; ++i) EXPECT_EQ(c[i], 0);
}

TEST(DynamicPredictor, UnpcInvertsPcAndAdaptsTheSameCoefficients) {
  SignalRng rng(11);
  // The orders run from none, through the 16 coefficients, to 31.
  const int32_t orders[] = {0, 1, 2, 4, 8, 12, 16, 31};
  for (int32_t order : orders) {
    for (int kind = 0; kind < 4; ++kind) {
      std::vector<int32_t> in(352);
      for (int i = 0; i < 352; ++i) {
        switch (kind) {
          case 0: in[i] = static_cast<int32_t>(rng.below(1U << 17)) - 65536; break;  // full 17-bit range
          case 1: in[i] = static_cast<int32_t>(20000 * std::sin(i * 0.05)); break;
          // A square wave at the 17-bit extremes, three samples high and four low out of every
          // seven, giving the largest steps.
          case 2: in[i] = (i % 7 < 3) ? 65535 : -65536; break;
          default: in[i] = 0; break;
        }
      }
      int16_t ce[16], cd[16];
      init_coefs(ce, 9, 16);
      // Encoder and decoder start from identical copies. Equal arrays afterwards show that both
      // sides adapted in step.
      std::memcpy(cd, ce, sizeof ce);
      std::vector<int32_t> pc(352), out(352);
      // 17 is the sample width and 9 the same shift given to init_coefs.
      ASSERT_TRUE(pc_block(in.data(), pc.data(), 352, ce, order, 17, 9));
      ASSERT_TRUE(unpc_block(pc.data(), out.data(), 352, cd, order, 17, 9));
      EXPECT_EQ(out, in) << "order " << order << " kind " << kind;
      EXPECT_EQ(0, std::memcmp(ce, cd, sizeof ce)) << "order " << order;
      // Residuals must fit in 17 signed bits, -65536..65535.
      for (int32_t r : pc) EXPECT_TRUE(r >= -65536 && r <= 65535);
    }
  }
  int16_t c[16] = {};
  int32_t a[4] = {}, b[4] = {};
  // Both calls use 4-value blocks. pc_block must refuse order 17, and unpc_block must refuse shift
  // 0.
  EXPECT_FALSE(pc_block(a, b, 4, c, 17, 17, 9));
  EXPECT_FALSE(unpc_block(a, b, 4, c, 8, 17, 0));
}

// ---- adaptive Golomb ----------------------------------------------------

TEST(AdaptiveGolomb, DecompInvertsCompOnRunsEscapesAndExtremes) {
  SignalRng rng(3);
  std::vector<std::vector<int32_t>> cases;
  // An all-zero block exercises the zero-run path from the very first value.
  cases.push_back(std::vector<int32_t>(352, 0));
  // Extremes of the 17-bit range and values of ±32768, some of them right after zero runs.
  cases.push_back({65535, -65536, 0, 0, 0, 1, -1, 32768, 0, 0, 0, 0, 0, 0, 0, -32768});
  std::vector<int32_t> runs(352, 0);
  // One value in every 37 is nonzero, leaving long zero runs between them.
  for (int i = 0; i < 352; i += 37) runs[i] = static_cast<int32_t>(rng.below(2000)) - 1000;
  cases.push_back(runs);
  for (int k = 0; k < 50; ++k) {
    // Fifty blocks of random length 1..352 and width 1..17 bits. About a quarter of their values
    // are zero, the rest in [-2^(bits-1), 2^(bits-1)); width 1 gives only -1 or 0.
    std::vector<int32_t> v(1 + rng.below(352));
    const uint32_t bits = 1 + rng.below(17);
    for (auto& x : v) x = rng.below(4) == 0 ? 0 : static_cast<int32_t>(rng.below(1U << bits)) - (1 << (bits - 1));
    cases.push_back(v);
  }
  // 32-bit escapes: codes wider than one 32-bit field.
  std::vector<std::pair<std::vector<int32_t>, int32_t>> runs_of;
  // Every case above is coded at width 17; the ten blocks added below use width 32.
  for (const auto& values : cases) runs_of.emplace_back(values, 17);
  for (int k = 0; k < 10; ++k) {
    std::vector<int32_t> v(1 + rng.below(352));
    for (auto& x : v) x = rng.below(3) == 0 ? 0 : static_cast<int32_t>(rng.next() >> 33) - (1 << 30);
    runs_of.emplace_back(v, 32);
  }
  for (const auto& [values, width] : runs_of) {
    std::vector<uint8_t> buf(8192);
    BitBuffer w;
    BitBufferInit(&w, buf.data(), buf.size());
    AGParamRec ag;
    // The record is set once per case and then handed to comp, comp_bits and decomp in turn.
    set_ag_params(&ag, 10, 40, 14, values.size(), values.size(), 255);
    uint32_t written = 0;
    ASSERT_EQ(dyn_comp(&ag, values.data(), &w, static_cast<int32_t>(values.size()), width, &written), kAlacNoErr);
    // The reported count must equal how far the position moved from 0.
    EXPECT_EQ(written, BitBufferGetPosition(&w));
    uint32_t counted = 0;  // the trial coder's count is the written length
    ASSERT_EQ(dyn_comp_bits(&ag, values.data(), static_cast<int32_t>(values.size()), width, &counted), kAlacNoErr);
    EXPECT_EQ(counted, written);
    BitBuffer r;
    // The reader sees only the bytes the code touches; for example, 75 bits give 10 bytes.
    BitBufferInit(&r, buf.data(), (written + 7) / 8);
    // The output is prefilled with 77, so any value the decoder skips shows as a mismatch.
    std::vector<int32_t> back(values.size(), 77);
    uint32_t read = 0;
    ASSERT_EQ(dyn_decomp(&ag, &r, back.data(), static_cast<int32_t>(back.size()), width, &read), kAlacNoErr);
    EXPECT_EQ(read, written);
    EXPECT_EQ(back, values);
    if (written >= 8) {  // the same code cut short is refused, never over-read
      BitBuffer cut;
      // This is at least one byte short of the code; for example, 75 bits give 8 bytes, so
      // decoding must run out before the end.
      BitBufferInit(&cut, buf.data(), written / 8 - 1);
      EXPECT_EQ(dyn_decomp(&ag, &cut, back.data(), static_cast<int32_t>(back.size()), width, &read),
                kAlacBitstreamError);
    }
  }
}

TEST(AdaptiveGolomb, CompAtAnyBitOffsetReplacesOnlyTheBitsItWrites) {
  SignalRng rng(29);
  std::vector<int32_t> values(352);
  // Values lie in [-2048, 2047], and about one in five is zero.
  for (auto& x : values) x = rng.below(5) == 0 ? 0 : static_cast<int32_t>(rng.below(1U << 12)) - 2048;
  values[100] = 65535;  // an escaped code
  AGParamRec ag;
  set_ag_params(&ag, 10, 40, 14, 352, 352, 255);
  uint32_t length = 0;
  ASSERT_EQ(dyn_comp_bits(&ag, values.data(), 352, 17, &length), kAlacNoErr);
  // Bit i is counted most significant first within each byte, the order BitBuffer writes in.
  auto bit = [](const std::vector<uint8_t>& b, uint32_t i) { return (b[i / 8] >> (7 - i % 8)) & 1U; };
  for (uint32_t offset : {0U, 1U, 7U, 8U, 13U}) {
    // A roomy buffer, and one that holds exactly the code: both must keep
    // every bit outside [offset, offset + length) as it was.
    for (uint32_t bytes : {8192U, (offset + length + 7U) / 8U + 1U}) {
      // 0xA5 mixes ones and zeros, so a stray set bit or a stray cleared bit outside the code
      // would both show.
      std::vector<uint8_t> buf(bytes, 0xA5);
      const std::vector<uint8_t> before = buf;
      BitBuffer w;
      BitBufferInit(&w, buf.data(), bytes);
      // Offsets 1, 7 and 13 start mid-byte, so the code's first byte is shared with bits that must
      // survive.
      w.bitPos = offset;
      uint32_t written = 0;
      ASSERT_EQ(dyn_comp(&ag, values.data(), &w, 352, 17, &written), kAlacNoErr) << offset << " " << bytes;
      EXPECT_EQ(written, length);
      EXPECT_EQ(w.bitPos, offset + length);
      for (uint32_t i = 0; i < offset; ++i) ASSERT_EQ(bit(buf, i), bit(before, i)) << "bit " << i;
      for (uint32_t i = offset + length; i < bytes * 8U; ++i) ASSERT_EQ(bit(buf, i), bit(before, i)) << "bit " << i;
      BitBuffer r;
      BitBufferInit(&r, buf.data(), bytes);
      r.bitPos = offset;
      std::vector<int32_t> back(352, 7);
      // A null bits-read pointer is accepted.
      ASSERT_EQ(dyn_decomp(&ag, &r, back.data(), 352, 17, nullptr), kAlacNoErr);
      EXPECT_EQ(back, values);
    }
  }
}

TEST(AdaptiveGolomb, RefusesValuesWiderThanTheEscapeAndRunsPastTheCount) {
  std::vector<uint8_t> buf(64);
  BitBuffer w;
  BitBufferInit(&w, buf.data(), buf.size());
  AGParamRec ag;
  set_ag_params(&ag, 10, 40, 14, 2, 2, 255);
  // 70000 lies outside the 17-bit signed range -65536..65535, so the real coder and the trial
  // coder both refuse with a parameter error.
  const int32_t wide[2] = {70000, 0};
  EXPECT_EQ(dyn_comp(&ag, wide, &w, 2, 17, nullptr), kAlacParamError);
  EXPECT_EQ(dyn_comp_bits(&ag, wide, 2, 17, nullptr), kAlacParamError);
  // Six zeros: one coded value, then a zero-run count of 5. Read back as a
  // block of two values, the run would carry past the count: refused.
  std::array<uint8_t, 8> runbuf{};
  BitBuffer rw;
  BitBufferInit(&rw, runbuf.data(), runbuf.size());
  const int32_t ok_vals[6] = {0, 0, 0, 0, 0, 0};
  // The record is reset for the six-value block before coding it.
  set_ag_params(&ag, 10, 40, 14, 6, 6, 255);
  ASSERT_EQ(dyn_comp(&ag, ok_vals, &rw, 6, 17, nullptr), kAlacNoErr);
  int32_t two[2] = {};
  BitBuffer r;
  BitBufferInit(&r, runbuf.data(), runbuf.size());
  // It is then reset for two values before decoding the six-value code.
  set_ag_params(&ag, 10, 40, 14, 2, 2, 255);
  EXPECT_EQ(dyn_decomp(&ag, &r, two, 2, 17, nullptr), kAlacBitstreamError);
}

// ---- encoder object and decoders ------------------------------------------

class CodecLayer : public ::testing::Test {
 protected:
  // Slow mode and 352-frame packets, the setup InitializeEncoder accepts, are fixed before every
  // test.
  void SetUp() override {
    enc.SetFastMode(false);
    enc.SetFrameSize(352);
    ASSERT_EQ(enc.InitializeEncoder(alac_format()), kAlacNoErr);
  }
  ALACEncoder enc;
};

TEST_F(CodecLayer, VendsTheProductionCookie) {
  // The cookie size asked for two channels is 24 bytes.
  ASSERT_EQ(enc.GetMagicCookieSize(2), 24U);
  std::array<uint8_t, 24> cookie{};
  uint32_t size = 24;
  enc.GetMagicCookie(cookie.data(), &size);
  EXPECT_EQ(size, 24U);
  EXPECT_EQ(0, std::memcmp(cookie.data(), kProductionCookie, 24));
  // 1412 is 1408 sample bytes (352 × 2 × 2) plus 26 header and end bits rounded up to 4 bytes, the
  // size of an escaped packet.
  EXPECT_EQ(enc.GetMaxOutputBytes(), 1412U);
  uint32_t small = 23;
  // A buffer one byte too small makes GetMagicCookie report size 0.
  enc.GetMagicCookie(cookie.data(), &small);
  EXPECT_EQ(small, 0U);
}

TEST_F(CodecLayer, RefusesUnsupportedSetupsAndInputs) {
  ALACEncoder fast;
  fast.SetFastMode(true);
  // Fast mode is refused, mono is refused and then vends no cookie, and 4097-frame packets are
  // refused.
  EXPECT_NE(fast.InitializeEncoder(alac_format()), kAlacNoErr);
  ALACEncoder mono;
  AudioFormatDescription f = alac_format();
  f.mChannelsPerFrame = 1;
  EXPECT_NE(mono.InitializeEncoder(f), kAlacNoErr);
  EXPECT_EQ(mono.GetMagicCookieSize(2), 0U);
  ALACEncoder huge;
  huge.SetFrameSize(4097);
  EXPECT_NE(huge.InitializeEncoder(alac_format()), kAlacNoErr);

  std::vector<uint8_t> out(2000);
  // 706 samples make 353 frames, so even the largest size below stays inside the buffer.
  std::vector<int16_t> pcm(706, 0);
  // The sizes are zero, negative, not a whole 4-byte frame, and one frame more than a packet
  // holds. Each must be refused with the in/out size zeroed.
  const int32_t sizes[] = {0, -4, 3, 353 * 4};
  for (int32_t s : sizes) {
    int32_t io = s;
    EXPECT_NE(enc.Encode(pcm_format(), alac_format(), reinterpret_cast<uint8_t*>(pcm.data()), out.data(), &io),
              kAlacNoErr)
        << s;
    EXPECT_EQ(io, 0);
  }
}

TEST_F(CodecLayer, ToneCompressesAndFullScaleNoiseFallsBackToEscape) {
  SignalRng rng(5);
  const auto tone = test::make_block(BlockKind::Tone, 352, rng);
  const auto pkt = encode(enc, tone);
  ASSERT_FALSE(pkt.empty());
  EXPECT_LT(pkt.size(), 1412U);
  // Bit 0x02 of byte 2 is the escape flag, as the escape checks below show.
  EXPECT_EQ(pkt[2] & 0x02, 0);  // compressed

  std::vector<int16_t> noise(704);
  // xorshift32 from a fixed seed gives full-range 16-bit noise that does not depend on SignalRng.
  uint32_t x = 1831565813U;
  for (auto& s : noise) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s = static_cast<int16_t>(static_cast<uint16_t>(x));
  }
  const auto esc = encode(enc, noise);
  // 23 header bits plus 704 × 16 sample bits plus 3 end bits make 11290 bits, which round up to
  // 1412 bytes.
  ASSERT_EQ(esc.size(), 1412U);
  EXPECT_EQ(esc[0], 0x20);
  EXPECT_EQ(esc[1], 0x00);
  // 23 header bits (escape flag last), the first sample's top bit ...
  EXPECT_EQ(esc[2], 0x02 | (static_cast<uint16_t>(noise[0]) >> 15));
  // ... and the last sample's low 7 bits, then ID_END across the last two bytes.
  EXPECT_EQ(esc[1410], ((static_cast<uint16_t>(noise[703]) & 0x7F) << 1) | 1);
  // The samples fill bits 23..11286, so ID_END starts at bit 11287. Byte 1411 holds its last two
  // bits and five zero pad bits.
  EXPECT_EQ(esc[1411], 0xC0);

  const auto silence = encode(enc, std::vector<int16_t>(704, 0));
  ASSERT_FALSE(silence.empty());
  // Silence codes to under 40 bytes with the escape flag clear.
  EXPECT_LT(silence.size(), 40U);
  EXPECT_EQ(silence[0], 0x20);
  EXPECT_EQ(silence[1], 0x00);
  EXPECT_EQ(silence[2], 0x00);
  EXPECT_EQ(silence[3], 0x04);  // mix bits 2
}

// Runs a long stream of varied blocks through one encoder object (its
// predictor history carries across blocks) and holds every packet against
// libavcodec, against the object's decoder and against the own decoder.
TEST_F(CodecLayer, EveryPacketOfManyVariedBlocksDecodesBitExactly) {
  test::AvAlacPeer peer(kProductionCookie);
  ASSERT_TRUE(peer.ok());
  ALACDecoder decoder;
  ASSERT_EQ(decoder.Init(kProductionCookie, 24), kAlacNoErr);
  const ALACSpecificConfig config = production_specific_config();
  SignalRng rng(0x5eed);
  std::vector<int16_t> peer_pcm;
  std::array<int16_t, 704> own{}, obj{};
  size_t compressed = 0, escapes = 0, partials = 0;
  // Each block is checked three ways, so a mismatch names the decoder that disagrees.
  const int kBlocks = 100000;
  for (int b = 0; b < kBlocks; ++b) {
    const auto kind = static_cast<BlockKind>(rng.below(static_cast<uint32_t>(BlockKind::Count)));
    // About one block in eight is partial, with 1..352 frames; the rest are full.
    const uint32_t frames = rng.below(8) == 0 ? 1 + rng.below(352) : 352;
    const auto pcm = test::make_block(kind, frames, rng, static_cast<uint64_t>(b) * 352U);
    int32_t rc = 0;
    const auto pkt = encode(enc, pcm, &rc);
    ASSERT_EQ(rc, kAlacNoErr) << "block " << b;
    // No packet may exceed the escape size.
    ASSERT_LE(pkt.size(), 1412U);
    (pkt[2] & 0x02) ? ++escapes : ++compressed;
    partials += frames != 352;

    ASSERT_TRUE(peer.decode(pkt.data(), pkt.size(), peer_pcm)) << "block " << b << " " << block_kind_name(kind);
    ASSERT_EQ(peer_pcm, pcm) << "libavcodec mismatch, block " << b << " " << block_kind_name(kind);

    // Only the block's own samples are compared, since a partial block leaves earlier samples in
    // the rest of own.
    const PacketDecodeResult r = decode_packet16(pkt.data(), static_cast<uint32_t>(pkt.size()), config,
                                                 own.data(), 352);
    ASSERT_EQ(r.status, kAlacNoErr) << r.reason << " block " << b;
    ASSERT_EQ(r.frames, frames);
    ASSERT_TRUE(std::equal(pcm.begin(), pcm.end(), own.begin())) << "own decoder mismatch, block " << b;

    BitBuffer bits;
    // BitBufferInit takes a non-const pointer, though the decoder only reads from it.
    BitBufferInit(&bits, const_cast<uint8_t*>(pkt.data()), static_cast<uint32_t>(pkt.size()));
    uint32_t decoded = 0;
    ASSERT_EQ(decoder.Decode(&bits, reinterpret_cast<uint8_t*>(obj.data()), 352, 2, &decoded), kAlacNoErr);
    ASSERT_EQ(decoded, frames);
    ASSERT_TRUE(std::equal(pcm.begin(), pcm.end(), obj.begin())) << "decoder object mismatch, block " << b;
  }
  // The expected counts are floors; with one block in eight partial, about 12500 of 100000 are
  // partials.
  EXPECT_GT(compressed, 10000U);
  EXPECT_GT(escapes, 1000U);
  EXPECT_GT(partials, 5000U);
}

TEST(PacketDecoders, RefuseTruncatedAndDamagedUnits) {
  ALACEncoder enc;
  ASSERT_EQ(enc.InitializeEncoder(alac_format()), kAlacNoErr);
  SignalRng rng(99);
  const ALACSpecificConfig config = production_specific_config();
  ALACDecoder decoder;
  ASSERT_EQ(decoder.Init(kProductionCookie, 24), kAlacNoErr);
  std::array<int16_t, 704> out{};
  for (BlockKind kind : {BlockKind::MusicLike, BlockKind::FullNoise, BlockKind::Silence}) {
    const auto pcm = test::make_block(kind, 352, rng);
    const auto pkt = encode(enc, pcm);
    ASSERT_FALSE(pkt.empty());
    // Every strict prefix must be refused, including the empty one, which is passed as nullptr.
    for (size_t cut = 0; cut < pkt.size(); ++cut) {
      std::vector<uint8_t> part(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(cut));
      const auto r = decode_packet16(part.empty() ? nullptr : part.data(), static_cast<uint32_t>(part.size()),
                                     config, out.data(), 352);
      EXPECT_NE(r.status, kAlacNoErr) << "cut " << cut << " " << block_kind_name(kind);
    }
    // Damaged units: the decoders answer (refusal or other PCM) without
    // reading outside the packet; the sanitizers watch the reads.
    for (int m = 0; m < 300; ++m) {
      std::vector<uint8_t> bad = pkt;
      // Flips one random bit of one random byte.
      bad[rng.below(static_cast<uint32_t>(bad.size()))] ^= static_cast<uint8_t>(1U << rng.below(8));
      const auto r = decode_packet16(bad.data(), static_cast<uint32_t>(bad.size()), config, out.data(), 352);
      if (r.status == kAlacNoErr) {
        // A damaged unit may still decode, but its end must not lie past the packet.
        EXPECT_LE(r.endBit, bad.size() * 8U);
      }
      BitBuffer bits;
      BitBufferInit(&bits, bad.data(), static_cast<uint32_t>(bad.size()));
      uint32_t n = 0;
      const int32_t s = decoder.Decode(&bits, reinterpret_cast<uint8_t*>(out.data()), 352, 2, &n);
      if (s == kAlacNoErr) {
        EXPECT_LE(n, 352U);
      }
    }
  }
  const uint8_t reserved_set[] = {0x20, 0x08, 0x02, 0x00};
  // Hand-built units whose refusal reasons are checked as exact strings.
  EXPECT_STREQ(decode_packet16(reserved_set, 4, config, out.data(), 352).reason, "reserved_bits_not_zero");
  const uint8_t sce[] = {0x00, 0x00, 0x02, 0x00};
  EXPECT_STREQ(decode_packet16(sce, 4, config, out.data(), 352).reason, "unexpected_element_tag");
  const uint8_t too_many[] = {0x20, 0x00, 0x12, 0x00, 0x00, 0x01, 0x61 * 2, 0x00};  // count 0x0000B0C2... > 352
  EXPECT_NE(decode_packet16(too_many, 8, config, out.data(), 352).status, kAlacNoErr);
}

TEST(PacketDecoders, DecoderObjectTakesWrappedCookiesAndRefusesOthers) {
  // The 12-byte atom header (size 36, tag alac, four zero bytes) in front of the cookie, the same
  // form the libavcodec peer builds as its extradata.
  std::vector<uint8_t> atom = {0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
  atom.insert(atom.end(), kProductionCookie, kProductionCookie + 24);
  ALACDecoder d;
  EXPECT_EQ(d.Init(atom.data(), static_cast<uint32_t>(atom.size())), kAlacNoErr);
  EXPECT_EQ(d.config().frameLength, 352U);
  // A further 12-byte frma box placed in front of that atom.
  std::vector<uint8_t> frma = {0, 0, 0, 12, 'f', 'r', 'm', 'a', 'a', 'l', 'a', 'c'};
  frma.insert(frma.end(), atom.begin(), atom.end());
  EXPECT_EQ(d.Init(frma.data(), static_cast<uint32_t>(frma.size())), kAlacNoErr);
  // 23 bytes is one short of a bare cookie.
  EXPECT_NE(d.Init(kProductionCookie, 23), kAlacNoErr);
  EXPECT_NE(d.Init(nullptr, 24), kAlacNoErr);
  uint8_t deep[24];
  std::memcpy(deep, kProductionCookie, 24);
  deep[5] = 24;  // 24-bit streams are not decoded by this object
  EXPECT_NE(d.Init(deep, 24), kAlacNoErr);
  std::array<uint8_t, 8> pkt{};
  BitBuffer bits;
  BitBufferInit(&bits, pkt.data(), pkt.size());
  std::array<int16_t, 704> out{};
  uint32_t n = 0;
  // The last Init failed, so Decode must refuse even though earlier Inits succeeded.
  EXPECT_NE(d.Decode(&bits, reinterpret_cast<uint8_t*>(out.data()), 352, 2, &n), kAlacNoErr);  // not initialised
}

}  // namespace
}  // namespace qov::alac

namespace qov::alac {
namespace {

// The adaptive mean after a zero run: the format clamps it when the code
// number n exceeds 65535, libavcodec when n plus the run's offset does. The
// two readings differ only for a value of +32768 right after a zero run.
// dyn_decomp follows the format; the encoder never emits that one ambiguous
// code (it takes the escape form), so its packets decode alike everywhere.
std::vector<uint8_t> unit_without_prediction(const std::vector<int16_t>& pcm) {
  // The frame count comes from the interleaved sample count; 16 samples give 8 frames.
  const uint32_t frames = static_cast<uint32_t>(pcm.size() / 2);
  std::vector<int32_t> u(frames), v(frames);
  // Mixes with mix bits 2 and resolution 2, the same two values the header below carries.
  mix16(pcm.data(), 2, u.data(), v.data(), static_cast<int32_t>(frames), 2, 2);
  std::vector<uint8_t> buf(256);
  BitBuffer b;
  BitBufferInit(&b, buf.data(), buf.size());
  // The header begins with the CPE tag, then 4-bit and 12-bit zero fields.
  BitBufferWrite(&b, kIdCpe, 3);
  BitBufferWrite(&b, 0, 4);
  BitBufferWrite(&b, 0, 12);
  BitBufferWrite(&b, 8, 4);  // partial, not escape
  // The partial flag is set, so a 32-bit frame count follows.
  BitBufferWrite(&b, frames, 32);
  // These two 8-bit fields repeat the 2 and 2 given to mix16, so the decoder unmixes with the
  // parameters used to mix.
  BitBufferWrite(&b, 2, 8);
  BitBufferWrite(&b, 2, 8);
  for (int ch = 0; ch < 2; ++ch) {
    BitBufferWrite(&b, 0x09, 8);
    BitBufferWrite(&b, 0x80, 8);  // order 0: residuals are the samples
  }
  AGParamRec ag;
  // One parameter record, set once, codes both channels at width 17.
  set_ag_params(&ag, 10, 40, 14, frames, frames, 255);
  EXPECT_EQ(dyn_comp(&ag, u.data(), &b, static_cast<int32_t>(frames), 17, nullptr), kAlacNoErr);
  EXPECT_EQ(dyn_comp(&ag, v.data(), &b, static_cast<int32_t>(frames), 17, nullptr), kAlacNoErr);
  BitBufferWrite(&b, kIdEnd, 3);
  BitBufferByteAlign(&b, 1);
  EXPECT_FALSE(b.overrun);
  // Byte alignment makes the position a multiple of 8, so the division loses no bits.
  buf.resize(BitBufferGetPosition(&b) / 8);
  return buf;
}

TEST(AdaptiveGolomb, MeanClampFollowsTheFormatAndTheEncoderAvoidsTheAmbiguousCode) {
  // Eight frames: three silent ones, then L = 32767 and R = -1, whose V = L - R = 32768 comes
  // right after a zero run.
  const std::vector<int16_t> pcm = {0, 0, 0, 0, 0, 0, 32767, -1, 100, 50, -7, 9, 12000, -12000, 3, 4};
  const auto unit = unit_without_prediction(pcm);
  std::array<int16_t, 704> own{};
  const auto r = decode_packet16(unit.data(), static_cast<uint32_t>(unit.size()), production_specific_config(),
                                 own.data(), 352);
  ASSERT_EQ(r.status, kAlacNoErr) << r.reason;
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), own.begin()));
  test::AvAlacPeer peer(kProductionCookie);
  std::vector<int16_t> got;
  // libavcodec reads the same unit differently: the case the encoder avoids.
  EXPECT_FALSE(peer.decode(unit.data(), unit.size(), got) && got == pcm);

  // One silent frame, then V = L - R = 32768 under mix resolution 4: the
  // final coding of V would need the ambiguous code.
  std::vector<int16_t> block(704, 0);
  // Frame 0 stays silent, and each later frame has L - R = 8 + 32760 = 32768.
  for (int i = 1; i < 352; ++i) {
    block[2 * i] = 8;
    block[2 * i + 1] = -32760;
  }
  StereoPredictorState state;
  init_stereo_predictor_state(state);
  StereoWorkStorage<352> work;
  std::vector<uint8_t> body(8192);
  BitBuffer bits;
  BitBufferInit(&bits, body.data(), static_cast<uint32_t>(body.size()));
  // Empty options and a freshly initialised predictor state.
  const StereoEncodeOutcome outcome = encode_stereo16(state, block.data(), 352, &bits, work.view(), {});
  ASSERT_EQ(outcome.status, kAlacNoErr);
  EXPECT_TRUE(outcome.ambiguousCodeAvoided);
  EXPECT_TRUE(outcome.escape);

  ALACEncoder enc;
  ASSERT_EQ(enc.InitializeEncoder(alac_format()), kAlacNoErr);
  const auto pkt = encode(enc, block);
  // The encoder's packet takes the full-size escape form, which all three decoders read alike.
  EXPECT_EQ(pkt.size(), 1412U);
  ASSERT_FALSE(pkt.empty());
  ASSERT_TRUE(peer.decode(pkt.data(), pkt.size(), got));
  EXPECT_EQ(got, block);
  const auto r2 = decode_packet16(pkt.data(), static_cast<uint32_t>(pkt.size()), production_specific_config(),
                                  own.data(), 352);
  ASSERT_EQ(r2.status, kAlacNoErr);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), own.begin()));
}

}  // namespace
}  // namespace qov::alac
