// The receiver's building blocks against standard vectors and against bytes
// the test makes itself with OpenSSL and libavcodec.
#include <gtest/gtest.h>

#include "peer/receiver/sender_side.hpp"
#include "peer/rtsp/peer_aead.hpp"
#include "peer/rtsp/peer_alac_decoder.hpp"
#include "peer/rtsp/peer_frame_cipher.hpp"
#include "peer/rtsp/peer_media_receiver.hpp"
#include "peer/rtsp/peer_rtp_packets.hpp"

namespace qov::peertest {
namespace {

using testpeer::PeerAlacDecoder;
using testpeer::PeerFrameCipher;
using testpeer::PeerOpenedAudio;

// RFC 8439, 2.8.2.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";
// Expected ciphertext and tag for kSunscreen under the key, nonce and AAD that Rfc8439Vector sets
// up; the hex is split across string pieces only to keep lines short.
const char* kSunscreenCipher =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
    "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586"
    "cec64b6116";
const char* kSunscreenTag = "1ae10b594f09e26a7e902ecbd0600691";

// Builds a 32-byte key of consecutive byte values that wrap modulo 256, so range_key(0x80) gives
// 0x80, 0x81, ..., 0x9F.
Bytes range_key(uint8_t from) {
  Bytes k(32);
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(from + i);
  return k;
}

// Checks both directions against the published vector, then shows that one flipped bit in either
// the tag or the AAD is enough for opening to fail.
TEST(PeerAead, Rfc8439Vector) {
  const Bytes key = range_key(0x80);
  const Bytes nonce = hex_bytes("070000004041424344454647");
  const Bytes aad = hex_bytes("50515253c0c1c2c3c4c5c6c7");
  const Bytes plain(kSunscreen.begin(), kSunscreen.end());
  const auto sealed = testpeer::peer_aead_seal(key, nonce.data(), aad.data(), aad.size(), plain.data(), plain.size());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->ciphertext, hex_bytes(kSunscreenCipher));
  EXPECT_EQ(sealed->tag, hex_bytes(kSunscreenTag));

  const Bytes ct = hex_bytes(kSunscreenCipher);
  Bytes tag = hex_bytes(kSunscreenTag);
  const auto opened = testpeer::peer_aead_open(key, nonce.data(), aad.data(), aad.size(), ct.data(), ct.size(), tag.data());
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
  // Flipping the lowest bit of the last tag byte must be refused even though the ciphertext is
  // untouched.
  tag[15] ^= 1;
  EXPECT_FALSE(testpeer::peer_aead_open(key, nonce.data(), aad.data(), aad.size(), ct.data(), ct.size(), tag.data()));
  Bytes aad2 = aad;
  aad2[0] ^= 1;
  // Restores the tag, so that the failure that follows can come only from the altered first AAD
  // byte.
  tag[15] ^= 1;
  EXPECT_FALSE(testpeer::peer_aead_open(key, nonce.data(), aad2.data(), aad2.size(), ct.data(), ct.size(), tag.data()));
}

TEST(PeerAudioPacket, OpensWhatOpenSslSealedAndRefusesEveryAlteration) {
  const Bytes key = range_key(0x11);
  const Bytes payload = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03};
  // Seals with seq 0x1234, timestamp 0x01020304, SSRC 0x0A0B0C0D, payload type 96 and the marker
  // set, with nonce_high left at 0.
  const Bytes packet = seal_rtp(key, 0x1234, 0x01020304, 0x0A0B0C0D, 96, true, payload);
  // 12 + 7 + 16 + 8 bytes; header and trailer as laid out by hand.
  ASSERT_EQ(packet.size(), 43u);
  // Traced through seal_rtp: 0x80, then 0xE0 (marker 0x80 | type 96 = 0x60), seq 12 34, then
  // timestamp and SSRC, all big-endian.
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 12), hex_bytes("80e01234010203040a0b0c0d"));
  // The trailer is the counter 0 << 16 | 0x1234 written little-endian, so its first two bytes read
  // 34 12.
  EXPECT_EQ(Bytes(packet.end() - 8, packet.end()), hex_bytes("3412000000000000"));

  PeerOpenedAudio out;
  std::string reason;
  ASSERT_TRUE(testpeer::peer_open_audio_packet(key, packet.data(), packet.size(), out, reason)) << reason;
  EXPECT_EQ(out.payload, payload);
  EXPECT_TRUE(out.trailer_is_seq);
  EXPECT_EQ(out.nonce_counter, 0x1234u);
  EXPECT_TRUE(out.header.marker);
  EXPECT_EQ(out.header.payload_type, 96);
  EXPECT_EQ(out.header.seq, 0x1234);
  EXPECT_EQ(out.header.timestamp, 0x01020304u);
  EXPECT_EQ(out.header.ssrc, 0x0A0B0C0Du);

  // One way to damage the packet, and the exact reason the opener must give for it.
  struct Case {
    const char* label;
    std::size_t at;  // byte to flip; SIZE_MAX: cut instead
    bool other_key;
    std::string reason;
  };
  // Offsets follow the 12 + 7 + 16 + 8 layout: byte 5 lies in the timestamp and byte 11 in the
  // SSRC (both AAD), 13 in the ciphertext, 22 in the tag and 35 in the trailer; 35 bytes is one
  // short of the 12 + 16 + 8 minimum.
  const std::vector<Case> cases = {
      {"timestamp byte (AAD)", 5, false, "audio packet does not authenticate under the stream key"},
      {"SSRC byte (AAD)", 11, false, "audio packet does not authenticate under the stream key"},
      {"ciphertext byte", 13, false, "audio packet does not authenticate under the stream key"},
      {"tag byte", 12 + 7 + 3, false, "audio packet does not authenticate under the stream key"},
      {"trailer byte (nonce)", 12 + 7 + 16, false, "audio packet does not authenticate under the stream key"},
      {"other key", 0, true, "audio packet does not authenticate under the stream key"},
      {"extension bit", SIZE_MAX - 1, false, "audio packet is not plain RTP version 2"},
      {"35 bytes", SIZE_MAX, false, "audio packet shorter than header, tag and trailer"},
  };
  // Each case works on fresh copies of the packet and key, so no damage carries over into the next
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes p = packet;
    Bytes k = key;
    // The two sentinels pick truncation or setting the extension bit (0x10 in byte 0); only
    // otherwise does the case flip a key bit or the byte at c.at.
    if (c.at == SIZE_MAX)
      p.resize(35);
    else if (c.at == SIZE_MAX - 1)
      p[0] |= 0x10;
    else if (c.other_key)
      k[0] ^= 1;
    else
      p[c.at] ^= 0x01;
    // A fresh string for each case, because the reason is compared exactly and must not carry text
    // left over from an earlier call.
    std::string why;
    EXPECT_FALSE(testpeer::peer_open_audio_packet(k, p.data(), p.size(), out, why));
    EXPECT_EQ(why, c.reason);
  }

  // The trailer is the nonce: a sender that put another number there still
  // authenticates when it sealed with that number, but breaks the layout.
  Bytes odd = seal_rtp(key, 7, 0, 1, 96, false, payload);
  // Timestamp 0 and SSRC 1 match in both packets, so the AAD (header bytes 4..11) is the same and
  // the spliced packet still authenticates.
  const Bytes shifted = seal_rtp(key, 8, 0, 1, 96, false, payload);
  odd = Bytes(odd.begin(), odd.begin() + 12);
  // Only the seq field in the header says 7; ciphertext, tag and the trailer reading 8 all come
  // from the packet sealed under counter 8, so trailer_is_seq must be false.
  odd.insert(odd.end(), shifted.begin() + 12, shifted.end());  // header of seq 7, sealed under seq 8
  ASSERT_TRUE(testpeer::peer_open_audio_packet(key, odd.data(), odd.size(), out, reason));
  EXPECT_FALSE(out.trailer_is_seq);
  // Past a wrap the higher bytes count on and the low two still carry seq.
  const Bytes wrapped = seal_rtp(key, 3, 0, 1, 96, false, payload, 2);
  EXPECT_EQ(Bytes(wrapped.end() - 8, wrapped.end()), hex_bytes("0300020000000000"));
  ASSERT_TRUE(testpeer::peer_open_audio_packet(key, wrapped.data(), wrapped.size(), out, reason)) << reason;
  EXPECT_TRUE(out.trailer_is_seq);
  // The opener reports the whole 64-bit counter from the trailer, not just the seq part, and still
  // sees its low 16 bits match seq 3.
  EXPECT_EQ(out.nonce_counter, 0x20003u);
}

// Checks framing and keys without trusting the cipher under test: each frame is opened
// independently with evp_open under a key derived by the hand-written HKDF.
TEST(PeerFrameCipher, LongMessagesSpanFramesOfAtMost1024BytesUnderTheHkdfKeys) {
  Bytes k(64);
  // Byte i of the 64-byte input key is i * 7 + 3 modulo 256.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 3);
  PeerFrameCipher c;
  std::string reason;
  ASSERT_TRUE(c.install(k, "Events-Salt", "Events-Read-Encryption-Key", "Events-Write-Encryption-Key", reason));
  Bytes msg(2500);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>('a' + i % 26);
  const Bytes wire = c.seal_message(msg, 1024, reason);
  // 2500 bytes split into frames of at most 1024 give 1024, 1024 and 452; each frame adds 2 length
  // bytes and a 16-byte tag, so 3 * 18 bytes on top.
  ASSERT_EQ(wire.size(), 2500u + 3 * 18);

  const Bytes write_key = hkdf_sha512_32(k, "Events-Salt", "Events-Write-Encryption-Key");
  Bytes joined;
  std::size_t off = 0;
  const std::vector<std::size_t> lengths = {1024, 1024, 452};
  for (std::size_t f = 0; f < lengths.size(); ++f) {
    SCOPED_TRACE(f);
    // The frame length is two bytes, little-endian, and those same two bytes are the frame's AAD.
    const std::size_t n = wire[off] | (static_cast<std::size_t>(wire[off + 1]) << 8);
    ASSERT_EQ(n, lengths[f]);
    const Bytes aad(wire.begin() + static_cast<std::ptrdiff_t>(off), wire.begin() + static_cast<std::ptrdiff_t>(off + 2));
    const Bytes sealed(wire.begin() + static_cast<std::ptrdiff_t>(off + 2),
                       wire.begin() + static_cast<std::ptrdiff_t>(off + 2 + n + 16));
    // Frame f is sealed under counter f, counting from 0 on the write side.
    const auto plain = evp_open(write_key, frame_nonce(f), aad, sealed);
    ASSERT_TRUE(plain);
    joined.insert(joined.end(), plain->begin(), plain->end());
    // Moves past the length bytes, the ciphertext and the tag to the start of the next frame.
    off += 2 + n + 16;
  }
  EXPECT_EQ(joined, msg);
  EXPECT_EQ(c.write_counter(), 3u);

  // What the sender seals with the read label opens; the next counter value is expected.
  const Bytes read_key = hkdf_sha512_32(k, "Events-Salt", "Events-Read-Encryption-Key");
  const Bytes reply = {'R', 'T', 'S', 'P'};
  // Little-endian length 4 for the four-byte reply, which also serves as the AAD.
  const uint8_t lb[2] = {4, 0};
  const Bytes sealed = evp_seal(read_key, frame_nonce(0), Bytes(lb, lb + 2), reply);
  const auto opened = c.open(lb, sealed, reason);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, reply);
  EXPECT_FALSE(c.open(lb, sealed, reason));  // counter 1 now: the same frame no longer opens
}

// 12 blocks of 352 stereo frames at 16 bits; since ALAC is lossless, the PCM decoded across all
// units must equal the encoder input exactly.
TEST(PeerAlac, DecodesWhatLibavcodecEncodedBitForBit) {
  const AlacStream s = encode_alac(12);
  ASSERT_EQ(s.cookie.size(), 24u);
  ASSERT_EQ(s.units.size(), 12u);
  testpeer::PeerAlacCookie info;
  ASSERT_TRUE(testpeer::peer_read_alac_cookie(s.cookie, info));
  EXPECT_EQ(info.bit_depth, 16);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.sample_rate, 44100u);

  PeerAlacDecoder d;
  std::string reason;
  ASSERT_TRUE(d.open(s.cookie, reason)) << reason;
  std::vector<int16_t> pcm;
  // Each unit decodes to 352 frames, and decode appends to pcm, so after the loop it holds all 12
  // blocks in order.
  for (const auto& u : s.units) EXPECT_EQ(d.decode(u, pcm, reason), 352) << reason;
  EXPECT_EQ(pcm, s.pcm);

  // An open that fails leaves the decoder unusable: decode then returns -1 instead of a frame
  // count.
  PeerAlacDecoder bad;
  EXPECT_FALSE(bad.open(Bytes(23, 0), reason));
  EXPECT_EQ(reason, "ALAC cookie is 23 bytes, not 24");
  EXPECT_EQ(bad.decode(s.units[0], pcm, reason), -1);
}

// The third argument matches the length of the output (8, 10, 12 or 7 bytes); the marker flag
// turns byte 1 from 0x55 into 0xD5, and the last argument lands in bytes 2..3.
TEST(PeerControlPackets, Pt85ShapesPt84AndPt86) {
  EXPECT_EQ(testpeer::peer_build_pt85(0xFFFF, 3, 8, true, 0x0102), hex_bytes("80d50102ffff0003"));
  EXPECT_EQ(testpeer::peer_build_pt85(100, 0, 10, false, 0), hex_bytes("8055000000640000" "0000"));
  // In the 12-byte shape bytes 4..7 are zero, and 100 (0x0064) and 600 (0x0258) follow as
  // big-endian 16-bit values.
  EXPECT_EQ(testpeer::peer_build_pt85(100, 600, 12, true, 1), hex_bytes("80d50001000000000064" "0258"));
  EXPECT_EQ(testpeer::peer_build_pt85(100, 1, 7, true, 1), hex_bytes("80d50001006400"));

  // The timestamp 0000abcd appears both before and after the 8-byte NTP value; the input that
  // follows differs only in the first byte (0x80 instead of 0x90), and only the 0x90 form is
  // accepted.
  const auto pt84 = testpeer::peer_parse_pt84(hex_bytes("90d40001" "0000abcd" "83aa7e8080000000" "0000abcd"));
  EXPECT_TRUE(pt84.well_formed);
  EXPECT_EQ(pt84.counter, 1);
  EXPECT_EQ(pt84.rtp_time, 0xABCDu);
  EXPECT_EQ(pt84.ntp, 0x83AA7E8080000000ULL);
  EXPECT_EQ(pt84.rtp_time_again, 0xABCDu);
  EXPECT_FALSE(testpeer::peer_parse_pt84(hex_bytes("80d40001" "0000abcd" "83aa7e8080000000" "0000abcd")).well_formed);

  // Seq comes from bytes 2..3, and inner is everything after the first 4 bytes.
  const auto pt86 = testpeer::peer_parse_pt86(hex_bytes("80d61234" "80601234aabbccdd"));
  EXPECT_TRUE(pt86.well_formed);
  EXPECT_EQ(pt86.seq, 0x1234);
  EXPECT_EQ(pt86.inner, hex_bytes("80601234aabbccdd"));
}

// The request is 32 bytes: 80 d2, the two bytes of 7, the four bytes of 0xA1B2C3D4, 16 zero bytes,
// then the transmit time at bytes 24..31.
TEST(PeerTiming, RequestLayoutAndReplyChecks) {
  const uint64_t now = testpeer::peer_ntp_now();
  const Bytes req = testpeer::peer_build_timing_request(7, 0xA1B2C3D4, 0x1122334455667788ULL);
  EXPECT_EQ(req, hex_bytes("80d20007a1b2c3d4" "00000000000000000000000000000000" "1122334455667788"));
  // Writes a value as 8 big-endian bytes, most significant first.
  auto be64 = [](uint64_t v) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return b;
  };
  // A well-formed reply copies request bytes 2..7, carries the request's transmit time as its
  // origin, then the receive time and the transmit time.
  auto reply = [&](uint64_t rx, uint64_t tx) {
    Bytes r = {0x80, 0xD3, 0x00, 0x07, 0xA1, 0xB2, 0xC3, 0xD4};
    const Bytes origin = hex_bytes("1122334455667788");
    r.insert(r.end(), origin.begin(), origin.end());
    const Bytes a = be64(rx), b = be64(tx);
    r.insert(r.end(), a.begin(), a.end());
    r.insert(r.end(), b.begin(), b.end());
    return r;
  };
  struct Case {
    const char* label;
    Bytes reply;
    std::string reason;  // "" : accepted
  };
  // One byte short of the 32 a reply needs.
  Bytes short_reply = reply(now, now);
  short_reply.pop_back();
  Bytes bad_header = reply(now, now + 1);
  bad_header[1] = 0xD2;
  // Byte 5 lies within bytes 2..7, which must repeat the request.
  Bytes bad_copy = reply(now, now + 1);
  bad_copy[5] ^= 1;
  // Byte 15 is the last byte of the origin field (bytes 8..15).
  Bytes bad_origin = reply(now, now + 1);
  bad_origin[15] ^= 1;
  // In the 32.32 layout of an NTP timestamp, 60ULL << 32 is 60 seconds; a zero time or one a
  // minute away from now is refused as not current.
  const std::vector<Case> cases = {
      {"current and ordered", reply(now, now + 5), ""},
      {"31 bytes", short_reply, "reply is 31 bytes, not 32"},
      {"80 d2", bad_header, "reply does not begin 80 d3"},
      {"cookie not copied", bad_copy, "reply bytes 2-7 differ from the request"},
      {"origin not the transmit time", bad_origin, "reply origin is not the request's transmit time"},
      {"transmit before receive", reply(now + 5, now), "reply transmit time before its receive time"},
      {"zero times", reply(0, 0), "reply times are not current"},
      {"a minute late", reply(now + (60ULL << 32), now + (60ULL << 32)), "reply times are not current"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string why;
    // The checker's result must be true exactly when no reason is expected, and the reason must
    // match word for word.
    EXPECT_EQ(testpeer::peer_check_timing_reply(req, c.reply, now, now, why), c.reason.empty());
    EXPECT_EQ(why, c.reason);
  }
}

// Cases show the highest values accepted, a space allowed after the semicolon, either field order,
// and rejection of 65536, a missing field, a non-number and empty text.
TEST(PeerRtpInfo, ParsesSeqAndRtptime) {
  struct Case {
    std::string text;
    bool ok;
    uint16_t seq;
    uint32_t rtptime;
  };
  const std::vector<Case> cases = {
      {"seq=65535;rtptime=4294967295", true, 65535, 4294967295u},
      {"seq=7; rtptime=352", true, 7, 352},
      {"rtptime=1;seq=2", true, 2, 1},
      {"seq=65536;rtptime=1", false, 0, 0},
      {"seq=1", false, 0, 0},
      {"seq=x;rtptime=1", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testpeer::PeerRtpInfo info;
    EXPECT_EQ(testpeer::peer_parse_rtp_info(c.text, info), c.ok);
    // present must follow the result, so a failed parse leaves no half-filled info marked as
    // present.
    EXPECT_EQ(info.present, c.ok);
    if (c.ok) {
      EXPECT_EQ(info.seq, c.seq);
      EXPECT_EQ(info.rtptime, c.rtptime);
    }
  }
}

}  // namespace
}  // namespace qov::peertest
