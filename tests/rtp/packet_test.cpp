// Wire formats of the audio and control packets, checked byte for byte
// against hand-written vectors.
#include "rtp/packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rtp/control_packets.hpp"
#include "rtp/ntp_time.hpp"
#include "rtp/rtp_seq.hpp"

namespace qov {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies a fixed-size array into a vector so it compares and prints against the expected byte
// lists.
template <std::size_t N>
Bytes to_vec(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Byte 0 is 0x80 in each case, and byte 1 is the marker in bit 7 plus the payload type. Sequence,
// timestamp and SSRC then follow big-endian. Payload type 96 with the marker gives 0xE0; 103
// without it gives 0x67.
TEST(RtpHeader, BytesForFieldTable) {
  struct Case {
    RtpHeaderFields fields;
    Bytes expected;
  };
  const Case cases[] = {
      {{0x1234, 0x01020304, 0x0A0B0C0D, 96, true},
       {0x80, 0xE0, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D}},
      {{0x1234, 0x01020304, 0x0A0B0C0D, 103, false},
       {0x80, 0x67, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D}},
      {{0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 96, false},
       {0x80, 0x60, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      // Only 7 bits of the payload type reach the wire; the marker owns bit 7.
      {{0, 0, 0, 0xE0, false}, {0x80, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_vec(build_rtp_header(c.fields)), c.expected) << "seq=" << c.fields.seq;
  }
}

// audio_runtime keeps 96 and 103, turns any other tested payload type into 96, and copies the
// other fields unchanged.
TEST(RtpHeader, AudioRuntimeNormalisesPayloadType) {
  const struct {
    uint8_t in;
    uint8_t out;
  } cases[] = {{100, 96}, {103, 103}, {96, 96}, {0, 96}, {127, 96}};
  for (const auto& c : cases) {
    const auto f = RtpHeaderFields::audio_runtime(7, 8, 9, true, c.in);
    EXPECT_EQ(f.payload_type, c.out) << int(c.in);
    EXPECT_EQ(f.seq, 7);
    EXPECT_EQ(f.timestamp, 8u);
    EXPECT_EQ(f.ssrc, 9u);
    EXPECT_TRUE(f.marker);
  }
  // The whole value is compared, so 0x167, whose low byte is 103, still becomes 96.
  EXPECT_EQ(normalize_airplay_audio_payload_type(0x167), 96);  // 103 + 256 is not 103
}

// The AAD is the timestamp then the SSRC, big-endian, which equals header bytes 4 to 11.
TEST(RtpHeader, AadIsHeaderBytesFourToEleven) {
  EXPECT_EQ(to_vec(build_chacha20_poly1305_aad(0x01020304, 0x0A0B0C0D)),
            (Bytes{0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D}));
  const RtpHeaderFields f{0x55AA, 0xDEADBEEF, 0x10203040, 96, true};
  const auto h = build_rtp_header(f);
  EXPECT_EQ(to_vec(build_chacha20_poly1305_aad(f.timestamp, f.ssrc)), Bytes(h.begin() + 4, h.end()));
}

// A 12-byte nonce has four zero bytes, then the counter little-endian in bytes 4 to 11.
// nonce_trailer8 takes those last eight bytes, and decoding them returns the counter for each
// tested value, including all ones.
TEST(AudioNonce, SeqAndCounterLayouts) {
  EXPECT_EQ(to_vec(build_audio_nonce12_from_seq(0x1234)),
            (Bytes{0, 0, 0, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(to_vec(nonce_trailer8(build_audio_nonce12_from_seq(0x1234))),
            (Bytes{0x34, 0x12, 0, 0, 0, 0, 0, 0}));
  // Past the 16-bit range the counter's higher bytes take over.
  EXPECT_EQ(to_vec(build_audio_nonce12_from_counter(0x10000)),
            (Bytes{0, 0, 0, 0, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0}));
  EXPECT_EQ(to_vec(build_audio_nonce12_from_counter(0x0807060504030201ULL)),
            (Bytes{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  for (uint64_t v : {0ULL, 0x1234ULL, 0xFFFFULL, 0x10000ULL, ~0ULL}) {
    EXPECT_EQ(nonce_counter_from_trailer(nonce_trailer8(build_audio_nonce12_from_counter(v))), v);
  }
}

// The wire packet is the header, the ciphertext, the 16-byte tag, then the 8-byte nonce trailer:
// 12 + 3 + 16 + 8 = 39 bytes, with trailer_len counting tag and nonce.
TEST(WirePacketAssembly, LayoutAndEnvelope) {
  EncryptedAudioParts parts;
  parts.ciphertext = {0xC0, 0xC1, 0xC2};
  for (std::size_t i = 0; i < parts.tag.size(); ++i) parts.tag[i] = static_cast<uint8_t>(0xA0 + i);
  parts.nonce_trailer = {0x34, 0x12, 0, 0, 0, 0, 0, 0};
  const RtpHeaderFields f{0x1234, 0x01020304, 0x0A0B0C0D, 96, true};
  const WirePacket w = assemble_tag_then_nonce_wire_packet(5, f, 3, parts);

  Bytes expected = {0x80, 0xE0, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0xC0, 0xC1, 0xC2};
  for (std::size_t i = 0; i < 16; ++i) expected.push_back(static_cast<uint8_t>(0xA0 + i));
  expected.insert(expected.end(), {0x34, 0x12, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(w.wire_bytes, expected);
  EXPECT_EQ(to_vec(w.header), Bytes(expected.begin(), expected.begin() + 12));

  const auto& e = w.envelope;
  EXPECT_EQ(e.packet_index, 5u);
  EXPECT_EQ(e.wire_len, 39u);
  EXPECT_TRUE(e.wire_len_matches);
  EXPECT_TRUE(e.payload_len_preserved);
  EXPECT_EQ(e.tag_len, 16u);
  EXPECT_EQ(e.nonce_len, 8u);
  EXPECT_EQ(e.trailer_len, 24u);
  EXPECT_EQ(e.header_len, 12u);
  EXPECT_EQ(e.aad_layout.size(), 57u);
  EXPECT_EQ(e.trailer_order, "tag_then_nonce");
  // one_line prints the sequence and timestamp in decimal (0x1234 is 4660, 0x01020304 is
  // 16909060), the SSRC in hex without leading zeros, and flags as 0 or 1.
  EXPECT_EQ(e.one_line("SELFTEST"),
            "SELFTEST: packet_index=5 seq=4660 timestamp=16909060 ssrc=a0b0c0d payload_type=96 marker=1 "
            "plain_payload_length=3 encrypted_payload_length=3 tag_len=16 nonce_len=8 wire_len=39 "
            "wire_len_matches=1 payload_len_preserved=1 trailer_order=tag_then_nonce");

  // A plain length that differs from the ciphertext is reported, not hidden.
  const WirePacket off = assemble_tag_then_nonce_wire_packet(1, f, 4, parts);
  EXPECT_FALSE(off.envelope.payload_len_preserved);
  EXPECT_TRUE(off.envelope.wire_len_matches);
}

// A default WirePacket has a zero header, no bytes and zero lengths except header_len 12, with
// both checks false.
TEST(WirePacketAssembly, DefaultRecord) {
  const WirePacket w;
  EXPECT_EQ(to_vec(w.header), Bytes(12, 0));
  EXPECT_TRUE(w.wire_bytes.empty());
  EXPECT_EQ(w.envelope.header_len, 12u);
  EXPECT_EQ(w.envelope.tag_len + w.envelope.nonce_len + w.envelope.trailer_len + w.envelope.wire_len, 0u);
  EXPECT_FALSE(w.envelope.wire_len_matches);
  EXPECT_FALSE(w.envelope.payload_len_preserved);
  EXPECT_EQ(w.envelope.trailer_order, "tag_then_nonce");
}

// Seconds since 1970 are shifted by 2208988800 into the high 32 bits, and the nanoseconds become a
// floored 32-bit fraction: 1 ns gives 4, and 999999999 ns gives 0xFFFFFFFB. Negative times floor
// too, so -0.5 s becomes one second less plus a fraction of 0x80000000.
TEST(NtpTime, UnixNanosecondsToNtp) {
  const struct {
    int64_t unix_ns;
    uint64_t ntp;
  } cases[] = {
      {0, 0x83AA7E8000000000ULL},
      {500000000, 0x83AA7E8080000000ULL},
      {1700000000LL * 1000000000LL + 500000000, ((1700000000ULL + 2208988800ULL) << 32) | 0x80000000ULL},
      {250000000, 0x83AA7E8040000000ULL},
      {1, 0x83AA7E8000000004ULL},  // floor(2^32 / 1e9) = 4
      {999999999, 0x83AA7E80FFFFFFFBULL},
      {-500000000, 0x83AA7E7F80000000ULL},  // half a second before 1970
  };
  for (const auto& c : cases) EXPECT_EQ(unix_ns_to_ntp64(c.unix_ns), c.ntp) << c.unix_ns;

  const uint64_t now = unix_to_ntp_now();
  EXPECT_GT(now >> 32, 1700000000ULL + 2208988800ULL);  // later than November 2023
}

// The signed delta is a - b wrapped into -32768..32767, so 0 is one after 65535 and 10 is 16 after
// 65530. 0x8000 against 0 lands at -32768 and counts as before. The after, before and same checks
// follow the sign of the delta.
TEST(RtpSeq, ArithmeticAcrossTheWrap) {
  const struct {
    uint16_t a, b;
    int delta;
  } cases[] = {
      {0, 65535, 1},      {65535, 0, -1},  {0x8000, 0, -32768}, {0x7FFF, 0, 32767},
      {5, 5, 0},          {100, 90, 10},   {90, 100, -10},      {0, 0x8001, 32767},
      {0x8001, 0, -32767}, {10, 65530, 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qozypro_rtp_seq_delta_signed(c.a, c.b), c.delta) << c.a << "-" << c.b;
    EXPECT_EQ(qozypro_rtp_seq_after(c.a, c.b), c.delta > 0) << c.a << "," << c.b;
    EXPECT_EQ(qozypro_rtp_seq_before(c.a, c.b), c.delta < 0) << c.a << "," << c.b;
    EXPECT_EQ(qozypro_rtp_seq_same(c.a, c.b), c.delta == 0) << c.a << "," << c.b;
  }
}

// Byte 0 is 0x90 and byte 1 is 0xD4 (marker plus 84). Then come the counter big-endian, the 32-bit
// argument, the 64-bit argument, and the 32-bit argument again, 20 bytes in all.
TEST(Pt84, LayoutWithCounter) {
  const auto p = build_pt84_sync_packet_with_counter(0x0102, 0xA1B2C3D4, 0x1122334455667788ULL);
  EXPECT_EQ(to_vec(p), (Bytes{0x90, 0xD4, 0x01, 0x02, 0xA1, 0xB2, 0xC3, 0xD4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                              0x77, 0x88, 0xA1, 0xB2, 0xC3, 0xD4}));
}

// A request is 0x80, 0xD5, the counter, four zero bytes, the first sequence and the count, all
// big-endian; a count of 0 is written as 1.
TEST(Pt85, BuildWithCounter) {
  EXPECT_EQ(to_vec(build_pt85_retransmit_request_with_counter(0xB003, 100, 0)),
            (Bytes{0x80, 0xD5, 0xB0, 0x03, 0, 0, 0, 0, 0x00, 0x64, 0x00, 0x01}));
  EXPECT_EQ(to_vec(build_pt85_retransmit_request_with_counter(7, 0xFFFE, 0x0203)),
            (Bytes{0x80, 0xD5, 0x00, 0x07, 0, 0, 0, 0, 0xFF, 0xFE, 0x02, 0x03}));
}

// Datagrams of 8 to 11 bytes take first and count from bytes 4 to 7; those of 12 or more take them
// from bytes 8 to 11. The version must be 2, with no extension bit and a zero CSRC count, and the
// 7-bit payload type must be 85. Padding and marker bits are ignored, and a zero count becomes 1.
TEST(Pt85, ParseAcceptedAndRefusedShapes) {
  struct Case {
    const char* name;
    Bytes datagram;
    bool accepted;
    uint16_t first;
    uint16_t count;
  };
  const Bytes short8 = {0x80, 0xD5, 0x00, 0x01, 0x00, 0x64, 0x00, 0x03};
  const Bytes full12 = to_vec(build_pt85_retransmit_request_with_counter(0xB003, 100, 0));
  auto with = [](Bytes b, std::size_t i, uint8_t v) {
    b[i] = v;
    return b;
  };
  auto grown = [](Bytes b, std::size_t n) {
    b.resize(n, 0xEE);
    return b;
  };
  std::vector<Case> cases = {
      {"short form", short8, true, 100, 3},
      {"full form as built", full12, true, 100, 1},
      {"extension bit", with(short8, 0, 0x90), false, 0, 0},
      {"csrc count", with(short8, 0, 0x81), false, 0, 0},
      {"padding bit ignored", with(short8, 0, 0xA0), true, 100, 3},
      {"version 1", with(short8, 0, 0x40), false, 0, 0},
      {"version 3", with(short8, 0, 0xC0), false, 0, 0},
      {"no marker", with(short8, 1, 0x55), true, 100, 3},
      {"payload type 86", with(short8, 1, 0xD6), false, 0, 0},
      {"zero count is one", with(with(short8, 6, 0), 7, 0), true, 100, 1},
      {"9 bytes use short offsets", grown(short8, 9), true, 100, 3},
      {"10 bytes use short offsets", grown(short8, 10), true, 100, 3},
      {"11 bytes use short offsets", grown(short8, 11), true, 100, 3},
      {"13 bytes use full offsets", grown(full12, 13), true, 100, 1},
      {"1500 bytes use full offsets", grown(full12, 1500), true, 100, 1},
      {"empty", {}, false, 0, 0},
      {"one byte", {0x80}, false, 0, 0},
      {"two bytes", {0x80, 0xD5}, false, 0, 0},
  };
  // Every prefix of the short form from 2 to 7 bytes must be refused.
  for (std::size_t n = 2; n <= 7; ++n) {
    cases.push_back({"short length", Bytes(short8.begin(), short8.begin() + static_cast<long>(n)), false, 0, 0});
  }
  // The sentinels show that a refused datagram leaves both outputs untouched.
  for (const auto& c : cases) {
    uint16_t first = 0xAAAA;
    uint16_t count = 0xBBBB;
    // An exact-size heap copy, so a read past the end is caught by ASan.
    const Bytes copy = c.datagram;
    EXPECT_EQ(parse_pt85_request(copy, first, count), c.accepted) << c.name << " len=" << copy.size();
    if (c.accepted) {
      EXPECT_EQ(first, c.first) << c.name;
      EXPECT_EQ(count, c.count) << c.name;
    } else {
      EXPECT_EQ(first, 0xAAAA) << c.name;
      EXPECT_EQ(count, 0xBBBB) << c.name;
    }
  }
  uint16_t first = 1, count = 1;
  // The pointer-and-length form refuses a null buffer even with a length of 12.
  EXPECT_FALSE(parse_pt85_request(nullptr, 12, first, count));
}

// A reply is 0x80, 0xD6 and the sequence big-endian, followed by the cached wire bytes copied as
// they are. An empty cache gives only the four-byte header.
TEST(Pt86, WrapsCachedPacketUnchanged) {
  WirePacket cached;
  for (int i = 0; i < 100; ++i) cached.wire_bytes.push_back(static_cast<uint8_t>(i * 7));
  const Bytes reply = build_pt86_retransmit_reply(0xABCD, cached);
  ASSERT_EQ(reply.size(), 104u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{0x80, 0xD6, 0xAB, 0xCD}));
  EXPECT_EQ(Bytes(reply.begin() + 4, reply.end()), cached.wire_bytes);
  EXPECT_EQ(build_pt86_retransmit_reply(1, WirePacket{}), (Bytes{0x80, 0xD6, 0x00, 0x01}));
}

}  // namespace
}  // namespace qov
