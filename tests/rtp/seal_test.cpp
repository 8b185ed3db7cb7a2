// Sealing of RTP audio packets: round trips, tampering, the failure result,
// the nonce counter, and packets opened by an independent implementation
// (Python's cryptography package) from their bytes and the key alone.
#include "rtp/seal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/text.hpp"
#include "support/child_process.hpp"

namespace qov {
namespace {

using Bytes = std::vector<uint8_t>;

AudioStreamKey test_key(uint8_t base) {
  AudioStreamKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(base + i * 13);
  return k;
}

Bytes payload_of(std::size_t n, uint32_t salt) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((i * 31 + salt * 7 + (salt >> 8)) & 0xFF);
  return p;
}

EncryptedAudioParts parts_of(const WirePacket& w) {
  EncryptedAudioParts p;
  const auto& b = w.wire_bytes;
  p.ciphertext.assign(b.begin() + 12, b.end() - 24);
  std::copy(b.end() - 24, b.end() - 8, p.tag.begin());
  std::copy(b.end() - 8, b.end(), p.nonce_trailer.begin());
  return p;
}

TEST(AudioSeal, RoundTripAndTamperTable) {
  const AudioStreamKey key = test_key(1);
  const RtpHeaderFields f{0x1234, 0x01020304, 0x0A0B0C0D, 96, true};
  const Bytes payload = payload_of(32, 9);
  AudioSealState state;
  WirePacket w;
  std::string reason;
  ASSERT_TRUE(seal_audio_wire_packet(key, state, 1, f, payload, w, reason)) << reason;
  EXPECT_EQ(w.wire_bytes.size(), 68u);
  EXPECT_TRUE(w.envelope.wire_len_matches);
  EXPECT_TRUE(w.envelope.payload_len_preserved);
  EXPECT_NE(Bytes(w.wire_bytes.begin() + 12, w.wire_bytes.begin() + 44), payload);
  // The first packet of a key carries exactly its sequence number as nonce.
  EXPECT_EQ(Bytes(w.wire_bytes.end() - 8, w.wire_bytes.end()), (Bytes{0x34, 0x12, 0, 0, 0, 0, 0, 0}));

  const EncryptedAudioParts parts = parts_of(w);
  EXPECT_EQ(decrypt_audio_payload_boundary(key, f, parts), payload);

  struct Tamper {
    const char* name;
    RtpHeaderFields fields;
    EncryptedAudioParts parts;
    AudioStreamKey key;
  };
  std::vector<Tamper> tampered;
  auto add = [&](const char* name) -> Tamper& {
    tampered.push_back({name, f, parts, key});
    return tampered.back();
  };
  add("timestamp").fields.timestamp ^= 1;
  add("ssrc").fields.ssrc ^= 0x80000000u;
  add("tag").parts.tag[15] ^= 1;
  add("ciphertext").parts.ciphertext[0] ^= 0x40;
  add("nonce trailer").parts.nonce_trailer[2] ^= 1;
  add("key").key[31] ^= 1;
  for (const auto& t : tampered) {
    EXPECT_TRUE(decrypt_audio_payload_boundary(t.key, t.fields, t.parts).empty()) << t.name;
  }
  // The sequence number and marker are not authenticated; the receiver takes
  // the nonce from the trailer, not from them.
  RtpHeaderFields other_seq = f;
  other_seq.seq = 1;
  EXPECT_EQ(decrypt_audio_payload_boundary(key, other_seq, parts), payload);
}

TEST(AudioSeal, EmptyPayloadIsHeaderTagAndTrailer) {
  AudioSealState state;
  WirePacket w;
  std::string reason;
  ASSERT_TRUE(seal_audio_wire_packet(test_key(3), state, 1, {7, 8, 9, 96, false}, {}, w, reason)) << reason;
  EXPECT_EQ(w.wire_bytes.size(), 36u);
  EXPECT_TRUE(w.envelope.wire_len_matches);
  EXPECT_TRUE(w.envelope.payload_len_preserved);
}

TEST(AudioSeal, FailureDropsThePacketAndLeaksNoPlaintext) {
  const AudioStreamKey key = test_key(5);
  AudioSealState state;
  std::string reason;
  const Bytes too_big(kMaxAudioPayloadBytes + 1, 0x5A);
  WirePacket w;
  w.wire_bytes = {1, 2, 3};
  EXPECT_FALSE(seal_audio_wire_packet(key, state, 1, {1, 2, 3, 96, false}, too_big, w, reason));
  EXPECT_TRUE(w.wire_bytes.empty());
  EXPECT_NE(reason.find("exceeds"), std::string::npos);
  EXPECT_EQ(state.seal_failures(), 1u);

  EncryptedAudioParts parts;
  reason.clear();
  EXPECT_FALSE(encrypt_audio_payload_boundary(key, {1, 2, 3, 96, false}, 1, too_big, parts, reason));
  EXPECT_TRUE(parts.ciphertext.empty());
  EXPECT_EQ(parts.tag, (std::array<uint8_t, 16>{}));

  // The largest payload that fits a datagram seals.
  const Bytes max(kMaxAudioPayloadBytes, 0x11);
  EXPECT_TRUE(seal_audio_wire_packet(key, state, 2, {2, 2, 3, 96, false}, max, w, reason)) << reason;
  EXPECT_EQ(w.wire_bytes.size(), 65507u);
  EXPECT_EQ(state.seal_failures(), 1u);
}

TEST(AudioSeal, NonceCounterFollowsSeqInItsLow16BitsAndNeverGoesBack) {
  AudioSealState state;
  std::string reason;
  uint64_t v = 0;
  EXPECT_FALSE(state.started());
  // seq -> counter, computed by hand: start at the first seq, +1 per step,
  // and a seq that goes back or jumps moves to the next value >= the next
  // unused one whose low 16 bits are that seq.
  const std::vector<std::pair<uint16_t, uint64_t>> steps = {
      {4000, 4000},    {4001, 4001},    {4002, 4002},
      {3995, 69531},   // re-anchor 7 back: 65536 + 3995
      {3996, 69532},   {3996, 135068},  // the same seq twice still gets a fresh value: 2*65536 + 3996
      {10, 196618},    // 3*65536 + 10
      {20, 196628},    // a jump forward skips the values in between
      {65535, 262143}, {0, 262144},     // the wrap is a step of one
  };
  for (const auto& [seq, want] : steps) {
    ASSERT_TRUE(state.take_nonce(seq, v, reason)) << reason;
    EXPECT_EQ(v, want) << "seq " << seq;
  }
  EXPECT_EQ(state.nonces_issued(), steps.size());
  EXPECT_EQ(state.next_nonce_counter(), 262145u);
}

// A stream of 200000 packets under one key, as the packet queue seals them:
// sequence and timestamp advance by one packet each, the sequence number
// wraps, and once a re-anchor moves the sequence number back over packets
// that were sealed but never sent.
class SealedStream : public ::testing::Test {
 protected:
  static constexpr uint16_t kInitialSeq = 4000;
  static constexpr uint32_t kPackets = 200000;
  static constexpr uint32_t kReanchorAt = 150000;
  static constexpr uint16_t kReanchorBack = 8;

  static bool selected(uint32_t i) {
    const uint32_t first_wrap = 65536 - kInitialSeq;
    auto near = [i](uint32_t at, uint32_t r) { return i + r >= at && i < at + r; };
    return i < 6 || near(first_wrap, 4) || near(65536, 4) || near(kReanchorAt, 10) || near(131072, 3) ||
           i >= kPackets - 4 || i % 9973 == 0;
  }

  void SetUp() override {
    AudioSealState state;
    uint16_t seq = kInitialSeq;
    uint32_t ts = 0xFFFF0000u;
    for (uint32_t i = 0; i < kPackets; ++i) {
      if (i == kReanchorAt) seq = static_cast<uint16_t>(seq - kReanchorBack);
      const RtpHeaderFields f{seq, ts, 0xC0FFEE01u, 96, i == 0 || i == kReanchorAt};
      // Real access units are up to 1412 bytes; most here are short to keep
      // the run fast under the sanitizers.
      const std::size_t len = (i % 50 == 0) ? 1412 : 24 + i % 40;
      const Bytes payload = payload_of(len, i);
      WirePacket w;
      std::string reason;
      ASSERT_TRUE(seal_audio_wire_packet(key_, state, i + 1, f, payload, w, reason)) << reason;
      ASSERT_EQ(w.wire_bytes.size(), len + 36);
      uint64_t trailer = 0;
      for (int b = 7; b >= 0; --b) trailer = (trailer << 8) | w.wire_bytes[w.wire_bytes.size() - 8 + b];
      trailers_.push_back(trailer);
      seqs_.push_back(seq);
      if (selected(i)) {
        picked_index_.push_back(i);
        picked_wire_.push_back(w.wire_bytes);
        picked_plain_.push_back(payload);
      }
      seq = static_cast<uint16_t>(seq + 1);
      ts += 352;
    }
  }

  void check_no_nonce_repeats();
  void check_trailer_follows_seq();
  void check_independent_open();

  const AudioStreamKey key_ = test_key(0x40);
  std::vector<uint64_t> trailers_;
  std::vector<uint16_t> seqs_;
  std::vector<uint32_t> picked_index_;
  std::vector<Bytes> picked_wire_;
  std::vector<Bytes> picked_plain_;
};

// One stream, sealed once, checked three ways: sealing 200000 packets is the
// expensive part.
TEST_F(SealedStream, TwoHundredThousandPacketsUnderOneKey) {
  SCOPED_TRACE("no nonce repeats");
  check_no_nonce_repeats();
  SCOPED_TRACE("trailer follows the sequence number");
  check_trailer_follows_seq();
  SCOPED_TRACE("independent implementation opens the packets");
  check_independent_open();
}

void SealedStream::check_no_nonce_repeats() {
  ASSERT_EQ(trailers_.size(), kPackets);
  std::unordered_set<uint64_t> seen;
  for (uint32_t i = 0; i < kPackets; ++i) {
    EXPECT_TRUE(seen.insert(trailers_[i]).second) << "nonce repeated at packet " << i;
  }
  EXPECT_EQ(seen.size(), kPackets);
}

void SealedStream::check_trailer_follows_seq() {
  const uint32_t first_wrap = 65536 - kInitialSeq;
  for (uint32_t i = 0; i < first_wrap; ++i) {
    ASSERT_EQ(trailers_[i], seqs_[i]) << "packet " << i;
  }
  // From the wrap on the low 16 bits still follow the sequence number and the
  // higher bytes count the wraps, until the re-anchor moves the number back.
  for (uint32_t i = first_wrap; i < kReanchorAt; ++i) {
    ASSERT_EQ(trailers_[i] & 0xFFFF, seqs_[i]) << "packet " << i;
    ASSERT_EQ(trailers_[i], static_cast<uint64_t>(kInitialSeq) + i) << "packet " << i;
  }
  // The re-anchor moves the sequence number 8 back: the counter moves on to
  // the next value with those low 16 bits, 65536 - 8 + 1 above the last one,
  // and then counts by one again; the reused numbers bring no old nonce back.
  EXPECT_EQ(seqs_[kReanchorAt], static_cast<uint16_t>(seqs_[kReanchorAt - 1] + 1 - kReanchorBack));
  EXPECT_EQ(trailers_[kReanchorAt], trailers_[kReanchorAt - 1] + 65529);
  for (uint32_t i = kReanchorAt; i < kPackets; ++i) {
    ASSERT_EQ(trailers_[i] & 0xFFFF, seqs_[i]) << "packet " << i;
    if (i > kReanchorAt) {
      ASSERT_EQ(trailers_[i], trailers_[i - 1] + 1) << "packet " << i;
    }
  }
}

void SealedStream::check_independent_open() {
  char in_path[] = "/tmp/qov_rtp_sealed_XXXXXX";
  const int in_fd = ::mkstemp(in_path);
  ASSERT_GE(in_fd, 0);
  ::close(in_fd);
  const std::string out_path = std::string(in_path) + ".out";
  {
    std::ofstream in(in_path, std::ios::binary);
    for (const auto& w : picked_wire_) {
      const uint32_t n = static_cast<uint32_t>(w.size());
      const char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
      in.write(len, 4);
      in.write(reinterpret_cast<const char*>(w.data()), static_cast<std::streamsize>(w.size()));
    }
  }
  const auto r = qov::test::run_program({"/usr/bin/python3", QOV_RTP_TEST_DIR "/open_audio_packets.py",
                                         hex_bytes(key_.data(), key_.size()), in_path, out_path});
  ASSERT_TRUE(r.exited) << r.output;
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(r.output, "opened=" + std::to_string(picked_wire_.size()) + " failed=0\n");

  std::ifstream out(out_path, std::ios::binary);
  const Bytes all((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  std::size_t pos = 0;
  bool beyond_65536 = false;
  for (std::size_t k = 0; k < picked_plain_.size(); ++k) {
    ASSERT_LE(pos + 4, all.size());
    const uint32_t n = uint32_t(all[pos]) << 24 | uint32_t(all[pos + 1]) << 16 | uint32_t(all[pos + 2]) << 8 |
                       uint32_t(all[pos + 3]);
    ASSERT_EQ(n, picked_plain_[k].size()) << "packet " << picked_index_[k];
    EXPECT_EQ(Bytes(all.begin() + long(pos + 4), all.begin() + long(pos + 4 + n)), picked_plain_[k])
        << "packet " << picked_index_[k];
    pos += 4 + n;
    beyond_65536 = beyond_65536 || picked_index_[k] > 65536;
  }
  EXPECT_EQ(pos, all.size());
  EXPECT_TRUE(beyond_65536);
  std::remove(in_path);
  std::remove(out_path.c_str());
}

TEST(AudioSealIndependent, TamperedPacketsDoNotOpen) {
  const AudioStreamKey key = test_key(0x77);
  AudioSealState state;
  WirePacket w;
  std::string reason;
  ASSERT_TRUE(seal_audio_wire_packet(key, state, 1, {500, 123456, 0xABCDEF01u, 96, true}, payload_of(1412, 3), w,
                                     reason));
  std::vector<Bytes> packets;
  for (std::size_t at : {std::size_t{5}, std::size_t{11}, std::size_t{12}, w.wire_bytes.size() - 20,
                         w.wire_bytes.size() - 1}) {
    Bytes b = w.wire_bytes;
    b[at] ^= 0x01;
    packets.push_back(b);
  }
  char in_path[] = "/tmp/qov_rtp_tamper_XXXXXX";
  const int in_fd = ::mkstemp(in_path);
  ASSERT_GE(in_fd, 0);
  ::close(in_fd);
  const std::string out_path = std::string(in_path) + ".out";
  {
    std::ofstream in(in_path, std::ios::binary);
    for (const auto& p : packets) {
      const uint32_t n = static_cast<uint32_t>(p.size());
      const char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
      in.write(len, 4);
      in.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
  }
  const auto r = qov::test::run_program({"/usr/bin/python3", QOV_RTP_TEST_DIR "/open_audio_packets.py",
                                         hex_bytes(key.data(), key.size()), in_path, out_path});
  EXPECT_EQ(r.output, "opened=0 failed=5\n");
  std::remove(in_path);
  std::remove(out_path.c_str());
}

}  // namespace
}  // namespace qov
