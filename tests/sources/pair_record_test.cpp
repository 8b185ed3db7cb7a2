// The 1456-byte pair-pipe record against its byte layout, the header check
// of a reader, and the arming of the pair clock with its NTP time.
#include <gtest/gtest.h>

#include "sources/pair_record.hpp"

namespace qov {
namespace {

// Each header field gets its own byte pattern, so a field at the wrong offset or in big-endian
// order shows up as a misplaced byte. The 44-byte header is followed by 352 stereo frames, which
// are 704 two-byte samples: 44 + 1408 = 1452. The last four bytes of the 1456 stay zero.
TEST(PairRecord, BytesFollowTheLittleEndianLayout) {
  QoAlpha09PairPcmRecord r;
  r.serial = 0x0102030405060708ULL;
  r.pair_start_mono_ns = 0x1112131415161718ULL;
  r.pair_start_ntp64 = 0x2122232425262728ULL;
  r.base_rtp_ts = 0x31323334;
  r.base_rtp_seq = 0x4142;
  r.flags = 2;
  r.pcm[0] = -2;
  r.pcm[1] = 0x1234;
  r.pcm[703] = -32768;
  const PairRecordBytes b = encode_pair_record(r);
  ASSERT_EQ(b.size(), 1456u);
  const std::vector<uint8_t> head(b.begin(), b.begin() + 48);
  EXPECT_EQ(head, (std::vector<uint8_t>{0x50, 0x39, 0x30, 0x51,                          // "P90Q"
                                        0x01, 0x00, 0x00, 0x00,                          // version
                                        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // serial
                                        0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // start ns
                                        0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21,  // start NTP
                                        0x34, 0x33, 0x32, 0x31,                          // base ts
                                        0x42, 0x41,                                      // base seq
                                        0x60, 0x01,                                      // 352 frames
                                        0x02, 0x00, 0x00, 0x00,                          // flags
                                        0xFE, 0xFF, 0x34, 0x12}));                       // pcm[0], pcm[1]
  // pcm[703] sits at byte 44 + 703 × 2 = 1450, so -32768 (0x8000) appears low byte first.
  EXPECT_EQ(b[1450], 0x00);
  EXPECT_EQ(b[1451], 0x80);
  EXPECT_EQ((std::vector<uint8_t>(b.end() - 4, b.end())), (std::vector<uint8_t>{0, 0, 0, 0}));

  // Decoding reads the first four bytes little-endian as 0x51303950, the magic the header check
  // below accepts.
  const QoAlpha09PairPcmRecord d = decode_pair_record(b.data());
  EXPECT_EQ(d.magic, 1362114896u);
  EXPECT_EQ(d.serial, r.serial);
  EXPECT_EQ(d.pair_start_mono_ns, r.pair_start_mono_ns);
  EXPECT_EQ(d.pair_start_ntp64, r.pair_start_ntp64);
  EXPECT_EQ(d.base_rtp_ts, r.base_rtp_ts);
  EXPECT_EQ(d.base_rtp_seq, r.base_rtp_seq);
  EXPECT_EQ(d.frames, 352);
  EXPECT_EQ(d.flags, 2u);
  EXPECT_EQ(d.pcm, r.pcm);
}

// Only magic 0x51303950 with version 1 and 352 frames passes, and it leaves the reason empty. Any
// other header fails, and its reason gives all three fields in decimal, so the byte-swapped magic
// 0x50393051 is reported as 1345925201.
TEST(PairRecord, HeaderCheckOfAReader) {
  const struct {
    uint32_t magic, version;
    uint16_t frames;
    bool ok;
    const char* reason;
  } cases[] = {
      {0x51303950, 1, 352, true, ""},
      {0x51303950, 2, 352, false, "magic=1362114896 version=2 frames=352"},
      {0x50393051, 1, 352, false, "magic=1345925201 version=1 frames=352"},
      {0x51303950, 1, 351, false, "magic=1362114896 version=1 frames=351"},
      {0, 0, 0, false, "magic=0 version=0 frames=0"},
  };
  for (const auto& c : cases) {
    QoAlpha09PairPcmRecord r;
    r.magic = c.magic;
    r.version = c.version;
    r.frames = c.frames;
    std::string reason;
    EXPECT_EQ(pair_record_header_ok(r, reason), c.ok);
    EXPECT_EQ(reason, c.reason);
  }
}

// The first argument moves pair_start_mono_ns by 64 ms: 1000 + 64,000,000 gives 64,001,000.
TEST(PairRecord, ArmingStartsTheClock64MsAheadWithItsNtpTime) {
  const PairClockStart a = pair_clock_arm(1000, 1700000000500000000LL);
  EXPECT_EQ(a.pair_start_mono_ns, 64001000u);
  EXPECT_EQ(a.pair_start_ntp64, 0xE8FE6F8090624DD2ULL);  // +0.5 s fraction, +64 ms
  // The 64 ms carry into the seconds.
  EXPECT_EQ(pair_clock_arm(0, 1700000000999999999LL).pair_start_ntp64, 0xE8FE6F8110624DCDULL);
  // A wall time of 0 and one of -5 give the same NTP value, so a negative time is treated as 0.
  // Its fraction 0x10624DD2 is the same value the first case adds to 0x80000000.
  EXPECT_EQ(pair_clock_arm(0, 0).pair_start_ntp64, 0x83AA7E8010624DD2ULL);
  EXPECT_EQ(pair_clock_arm(0, -5).pair_start_ntp64, 0x83AA7E8010624DD2ULL);
}

}  // namespace
}  // namespace qov
