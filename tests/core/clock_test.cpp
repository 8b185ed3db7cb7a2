/*
 * Checks the time helpers and the build identity. Both tick converters truncate to whole 44100 Hz
 * ticks and wrap at 32 bits. The log stamp is an exact line of key=value fields, built from Unix
 * nanoseconds and a steady count taken as QPC at 1 GHz. A line already stamped is not stamped
 * again.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include "core/build_identity.hpp"
#include "core/log_stamp.hpp"

namespace qov {
namespace {

TEST(Clock, HundredNanosecondsTo44100Ticks) {
  EXPECT_EQ(qpc_100ns_to_44100_ticks(0), 0u);
  EXPECT_EQ(qpc_100ns_to_44100_ticks(10000000), 44100u);
  // One extra 100 ns unit is 0.0044 of a tick and is truncated away, while 1.5 s gives 66150.
  EXPECT_EQ(qpc_100ns_to_44100_ticks(10000001), 44100u);
  EXPECT_EQ(qpc_100ns_to_44100_ticks(15000000), 66150u);
  // 2^32 / 44100 s is about 97391 s: one past that wraps (97392 * 44100 = 4294987200 = 2^32 + 19904).
  EXPECT_EQ(qpc_100ns_to_44100_ticks(973920000000ULL), 19904u);
}

TEST(Clock, UnixNanosecondsTo44100Ticks) {
  EXPECT_EQ(unix_ns_to_44100_ticks(1000000000ULL), 44100u);
  EXPECT_EQ(unix_ns_to_44100_ticks(2000000000ULL) - unix_ns_to_44100_ticks(1000000000ULL), 44100u);
  EXPECT_EQ(unix_ns_to_44100_ticks(500000000ULL), 22050u);
  // 1797157586.123456789 s * 44100 = 79254649548044.44 ticks, 3913002252 after the 32-bit wrap.
  EXPECT_EQ(unix_ns_to_44100_ticks(1797157586123456789ULL), 3913002252u);
}

// The stamp reports its QPC fields from the steady clock at 1 GHz, so qpc equals steady_ns and
// qpc_us is steady_ns / 1000.
TEST(Clock, StampAndCalibratedEpoch) {
  const auto s = qozypro_h11h_now_clock_stamp();
  EXPECT_EQ(s.qpc, s.steady_ns);
  EXPECT_EQ(s.qpc_us, s.steady_ns / 1000);
  EXPECT_EQ(s.qpc_frequency, 1000000000ULL);
  const uint64_t a = qolatcreep_epoch_unix_ns_qpc_calibrated();
  const uint64_t b = qolatcreep_epoch_unix_ns_qpc_calibrated();
  // Two calls in a row must not go backwards.
  EXPECT_LE(a, b);
  EXPECT_EQ(std::to_string(now_unix_ms()).size(), now_unix_ms_string().size());
}

// NTP seconds are Unix seconds + 2208988800 = 4006146386. The fraction 0.123456789 * 2^32 =
// 530242871.6 is truncated to 530242871, and ntp64 is seconds and fraction in hex.
TEST(LogStamp, WorkedExampleByteForByte) {
  const std::string stamp = make_log_time_stamp_at(1797157586123456789ULL, 5000123456ULL);
  EXPECT_EQ(stamp,
            " log_utc=2026-12-13T10:26:26.123456789Z log_unix_ns=1797157586123456789 log_steady_ns=5000123456"
            " log_qpc=5000123456 log_qpc_freq=1000000000 log_qpc_us=5000123 log_ntp_sec=4006146386"
            " log_ntp_frac=530242871 log_ntp64=0xeec8f1521f9add37 log_stamp_source=system_clock_ns_plus_qpc");
  EXPECT_EQ(stamp.size(), 275u);
}

TEST(LogStamp, SmallFractionsAndEraRollover) {
  // 5 ns * 2^32 / 10^9 = 21.47 gives fraction 21, so the hex fraction is padded to eight digits as
  // 00000015.
  const std::string s = make_log_time_stamp_at(1797157586000000005ULL, 0);
  EXPECT_NE(s.find(".000000005Z"), std::string::npos);
  EXPECT_NE(s.find(" log_ntp_frac=21 "), std::string::npos);
  EXPECT_NE(s.find("00000015 log_stamp_source"), std::string::npos);
  // After the NTP era rolls over in 2036 the seconds part grows past 8 digits.
  const uint64_t after_2036 = (4294967296ULL - 2208988800ULL + 5ULL) * 1000000000ULL;
  const std::string late = make_log_time_stamp_at(after_2036, 0);
  EXPECT_NE(late.find(" log_ntp64=0x10000000500000000 "), std::string::npos) << late;
}

TEST(LogStamp, StampOnlyOnce) {
  // A line already carrying log_ntp64= or log_unix_ns= comes back unchanged.
  EXPECT_EQ(qozypro_h11f_stamp_log_line("x log_ntp64=1"), "x log_ntp64=1");
  EXPECT_EQ(qozypro_h11f_stamp_log_line("y log_unix_ns=2"), "y log_unix_ns=2");
  // Even an empty line gets a stamp, and stamping that result again changes nothing.
  const std::string empty = qozypro_h11f_stamp_log_line("");
  EXPECT_EQ(empty.rfind(" log_utc=", 0), 0u);
  EXPECT_EQ(qozypro_h11f_stamp_log_line(empty), empty);
}

// The banner must be one line with a single BUILD_BANNER marker. The build time literal must be 20
// characters, and the compiler id must contain exactly two dots.
TEST(BuildIdentity, BannerAndTitles) {
  const std::string banner = qozeqx_build_banner();
  EXPECT_EQ(banner.find("BUILD_BANNER"), banner.rfind("BUILD_BANNER"));
  EXPECT_EQ(banner.rfind("qoVASK BUILD_BANNER: build_utc=", 0), 0u);
  EXPECT_TRUE(banner.ends_with("(skip notes)."));
  EXPECT_NE(banner.find(" strict_guard=qoAP_ own_alac352=1 apple_alac=1 ffmpeg_alac=1 strict_alac352=1"),
            std::string::npos);
  EXPECT_EQ(banner.find('\n'), std::string::npos);
  EXPECT_EQ(qozeqx_strict_guard_name(), "qoAP_");
  EXPECT_EQ(qozeqx_build_package(), qozeqx_product_line());
  EXPECT_EQ(qozeqx_airplay_source_version(), qozeqx_product_line());
  EXPECT_EQ(qozeqx_gui_title(), "qoVASK");
  EXPECT_EQ(std::string(qozeqx_build_utc_literal()).size(), 20u);
  const std::string compiler = qozeqx_compiler_id();
  EXPECT_EQ(std::count(compiler.begin(), compiler.end(), '.'), 2);
}

}  // namespace
}  // namespace qov
