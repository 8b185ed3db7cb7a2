// The RTP epoch: environment overrides, the safe random range and the
// description text.
#include "rtp/epoch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "core/env.hpp"

namespace qov {
namespace {

// The variables make_rtp_epoch is tested with here. They are removed before and after each test so
// an override never leaks into the next one.
const char* const kVars[] = {"QOZYGTK_INITIAL_RTP_SEQ", "QOZYGTK_INITIAL_RTP_SSRC", "QOZYGTK_WASAPI_QPC_100NS",
                             "QOZYGTK_INITIAL_RTP_TIMESTAMP_44100"};

class RtpEpochTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // Unset failures are ignored and their reason text is discarded.
  static void clear() {
    std::string reason;
    for (const char* v : kVars) env_unset(v, reason);
  }
  static void set(const char* name, const std::string& value) {
    std::string reason;
    ASSERT_TRUE(env_set(name, value, reason)) << reason;
  }
};

// Description fragment for a sequence with no override: a random draw from 1 to 4095.
std::string random_seq_text() { return "safe_low_range_random min=1 max=4095"; }

// With no overrides, each of 200 draws must keep the sequence in 1..4095 and the SSRC non-zero.
// The description must give the packets until the 16-bit wrap as 65536 minus the start; for
// example, a start of 4095 gives 61441.
TEST_F(RtpEpochTest, RandomEpochStaysInTheSafeRange) {
  std::set<uint32_t> ssrcs;
  for (int i = 0; i < 200; ++i) {
    const RtpEpoch e = make_rtp_epoch();
    ASSERT_GE(e.initial_seq, 1);
    ASSERT_LE(e.initial_seq, 4095);
    ASSERT_NE(e.ssrc, 0u);
    ssrcs.insert(e.ssrc);
    EXPECT_EQ(e.description, "system_time_44k salt_xor=random seq_source=" + random_seq_text() +
                                 " packets_until_raw_wrap_from_start=" + std::to_string(65536 - e.initial_seq));
  }
  // Fresh draws every call.
  EXPECT_GT(ssrcs.size(), 190u);
}

// Parsing of the sequence override. Hex and leading-zero octal are read (0x1000 is 4096, 010 is
// 8), and trailing text after digits is dropped. Both 0 and 65537 give 1, and
// safe_default_range_bypassed is true only above 4095. Unparsable or empty text counts as not
// given.
TEST_F(RtpEpochTest, SequenceOverrides) {
  const struct {
    const char* value;
    std::optional<uint16_t> seq;  // none: not given, random range
    // Expected text after safe_default_range_bypassed=; unused for the random cases.
    const char* bypassed;
  } cases[] = {
      {"0", 1, "false"},        {"4095", 4095, "false"}, {"0x1000", 4096, "true"}, {"65537", 1, "false"},
      {"1", 1, "false"},        {"010", 8, "false"},     {"65535", 65535, "true"}, {"4096junk", 4096, "true"},
      {"abc", std::nullopt, ""}, {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    set("QOZYGTK_INITIAL_RTP_SEQ", c.value);
    const RtpEpoch e = make_rtp_epoch();
    if (c.seq) {
      EXPECT_EQ(e.initial_seq, *c.seq) << c.value;
      EXPECT_NE(e.description.find(std::string("seq_source=env_override_QOZYGTK_INITIAL_RTP_SEQ "
                                               "safe_default_range_bypassed=") +
                                   c.bypassed + " "),
                std::string::npos)
          << c.value << ": " << e.description;
    } else {
      EXPECT_GE(e.initial_seq, 1) << c.value;
      EXPECT_LE(e.initial_seq, 4095) << c.value;
      EXPECT_NE(e.description.find("seq_source=" + random_seq_text()), std::string::npos) << c.value;
    }
    EXPECT_NE(e.description.find(" packets_until_raw_wrap_from_start=" + std::to_string(65536 - e.initial_seq)),
              std::string::npos)
        << c.value;
  }
}

// SSRC overrides act modulo 2^32, and a zero result, from 0 or from 4294967296, is replaced by the
// same fixed value, while 4294967297 gives 1.
TEST_F(RtpEpochTest, SsrcOverrides) {
  const struct {
    const char* value;
    uint32_t ssrc;
  } cases[] = {{"0", 0x514F2807u}, {"0x12345678", 0x12345678u}, {"4294967296", 0x514F2807u}, {"4294967297", 1u}};
  for (const auto& c : cases) {
    set("QOZYGTK_INITIAL_RTP_SSRC", c.value);
    EXPECT_EQ(make_rtp_epoch().ssrc, c.ssrc) << c.value;
  }
}

// A direct 44.1 kHz timestamp is used unsalted and named in the description. Sequence 100 leaves
// 65536 - 100 = 65436 packets before the wrap.
TEST_F(RtpEpochTest, TimestampSources) {
  set("QOZYGTK_INITIAL_RTP_SEQ", "100");
  set("QOZYGTK_INITIAL_RTP_TIMESTAMP_44100", "12345");
  RtpEpoch e = make_rtp_epoch();
  EXPECT_EQ(e.initial_rtp_timestamp, 12345u);
  EXPECT_EQ(e.description,
            "QOZYGTK_INITIAL_RTP_TIMESTAMP_44100 direct seq_source=env_override_QOZYGTK_INITIAL_RTP_SEQ "
            "safe_default_range_bypassed=false packets_until_raw_wrap_from_start=65436");

  set("QOZYGTK_INITIAL_RTP_TIMESTAMP_44100", "0x1FFFFFFFF");
  // A value wider than 32 bits comes out as 0xFFFFFFFF.
  EXPECT_EQ(make_rtp_epoch().initial_rtp_timestamp, 0xFFFFFFFFu);

  // The 100-ns count wins over the direct timestamp and is salted.
  set("QOZYGTK_WASAPI_QPC_100NS", "15000000");
  e = make_rtp_epoch();
  EXPECT_EQ(e.description,
            "QOZYGTK_WASAPI_QPC_100NS=15000000 -> 44.1kHz ticks salt_xor=random "
            "seq_source=env_override_QOZYGTK_INITIAL_RTP_SEQ safe_default_range_bypassed=false "
            "packets_until_raw_wrap_from_start=65436");
  // Salting makes repeated draws differ even with the same 100-ns count, so 16 draws must give
  // more than 8 distinct values.
  std::set<uint32_t> stamps;
  for (int i = 0; i < 16; ++i) stamps.insert(make_rtp_epoch().initial_rtp_timestamp);
  EXPECT_GT(stamps.size(), 8u);
}

}  // namespace
}  // namespace qov
