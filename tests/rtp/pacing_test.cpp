// Packet-clock arithmetic, the pair clock and the real-PCM admission.
#include <gtest/gtest.h>

#include <random>

#include "core/clock.hpp"
#include "rtp/pacing.hpp"
#include "rtp/pair_clock.hpp"
#include "rtp/realpcm_admission.hpp"

namespace qov {
namespace {

// The expected late limit equals the period formula applied to three times the frames before
// truncation. For 352 frames that gives 23945578, not 3 x 7981859 = 23945577. Zero frames is
// treated as one frame for both values, so its late limit is one frame period rather than the
// three periods seen for 1 frame.
TEST(PacketClock, PeriodsAndLateLimits) {
  struct Case {
    uint32_t frames;
    double ppm;
    int64_t period;
    int64_t late;
  };
  // Expected values: frames x 1e9 / 44100 x (1 + ppm/1e6), truncated.
  const Case cases[] = {
      {352, 0, 7981859, 23945578},       // 7981859.41 and 23945578.23
      {352, 10, 7981939, 23945817},      // x 1.00001
      {352, -10, 7981779, 23945338},     // x 0.99999
      {0, 0, 22675, 22675},              // one frame period, 22675.73
      {1, 0, 22675, 68027},              // 3 frames: 68027.21
      {1024, 0, 23219954, 69659863},     // 23219954.64 and 69659863.94
  };
  for (const Case& c : cases) {
    EXPECT_EQ(packet_period_ns(c.frames, c.ppm), c.period) << c.frames << " " << c.ppm;
    EXPECT_EQ(packet_late_limit_ns(c.frames, c.ppm), c.late) << c.frames << " " << c.ppm;
  }
  // A ppm of -1e6 scales the period to zero, and the result is held at 1.
  EXPECT_EQ(packet_period_ns(352, -1e6), 1) << "never below one nanosecond";
  // ppm_x1000 turns ppm into integer thousandths; -0.0015 is -1.5 thousandths and comes out as -2.
  EXPECT_EQ(ppm_x1000(10.0), 10000);
  EXPECT_EQ(ppm_x1000(-0.0015), -2);
  EXPECT_EQ(kPacketPeriod352Ns, packet_period_ns(352, 0));
  EXPECT_EQ(kPacketLateLimit352Ns, packet_late_limit_ns(352, 0));
}

// Deadlines are start + ordinal x 352e9 / 44100, taken in one exact step so rounding never
// accumulates. Ordinal 1 adds 7981859 ns, and 44100 packets add exactly 352 s.
TEST(PairClock, DeadlineIsExactForEveryOrdinal) {
  const uint64_t s = 123456789012345ull;
  EXPECT_EQ(pair_clock_deadline_ns(s, 0), s);
  EXPECT_EQ(pair_clock_deadline_ns(s, 1), s + 7981859);
  EXPECT_EQ(pair_clock_deadline_ns(s, 44100), s + 352000000000ull);
  EXPECT_EQ(pair_clock_deadline_ns(s, 64), s + 510839002);  // the hard-late bound
  EXPECT_EQ(pair_clock_deadline_ns(0, 44099), 351992018140ull);
  // Against 128-bit arithmetic over a spread of ordinals up to years of audio.
  std::mt19937_64 rng(5);
  // A fixed seed keeps the 10000 ordinals below 2^40 the same on every run. Each deadline is
  // compared with the product done in 128 bits.
  for (int i = 0; i < 10000; ++i) {
    const uint64_t n = rng() % (uint64_t{1} << 40);
    const unsigned __int128 want = static_cast<unsigned __int128>(n) * 352000000000ull / 44100u;
    ASSERT_EQ(pair_clock_deadline_ns(0, n), static_cast<uint64_t>(want)) << n;
  }
  // Expected RTP timestamps advance 352 per packet modulo 2^32: 0xFFFFFF00 + 352 = 0x100000060,
  // which wraps to 0x60.
  EXPECT_EQ(pair_clock_expected_timestamp(0xFFFFFF00u, 1), 0x60u);
  EXPECT_EQ(pair_clock_expected_timestamp(1000, 44100), 1000u + 44100u * 352u);
  EXPECT_EQ(kPairHardLateNs, 510839002);
}

TEST(PairClock, NtpOfRtpTimestamps) {
  const uint64_t start = 1000000000000ull;
  const uint64_t ntp0 = 0xE000000010624DD2ull;
  const uint32_t base = 0xFFFFFF00u;
  const uint64_t shortly = start + 5000000;
  EXPECT_EQ(pair_clock_ntp_for_rtp_at(base, base, start, ntp0, shortly), ntp0);
  EXPECT_EQ(pair_clock_ntp_for_rtp_at(base + 44100, base, start, ntp0, shortly), ntp0 + (1ull << 32));
  EXPECT_EQ(pair_clock_ntp_for_rtp_at(base + 22050, base, start, ntp0, shortly), ntp0 + 0x80000000ull);
  // Slightly before the base shortly after the start: d itself, about 27 h on.
  EXPECT_EQ(pair_clock_ntp_for_rtp_at(base - 44100, base, start, ntp0, shortly),
            ntp0 + ((0xFFFFFFFFull - 44099) / 44100 << 32) + (((0xFFFFFFFFull - 44099) % 44100) << 32) / 44100);
  // 28 hours after the start a timestamp that wrapped maps after the start:
  // ticks = 2^32 + 1000 rather than 1000.
  const uint64_t later = start + 28ull * 3600 * 1000000000ull;
  const uint64_t ticks = (1ull << 32) + 1000;
  EXPECT_EQ(pair_clock_ntp_for_rtp_at(base + 1000, base, start, ntp0, later),
            ntp0 + ((ticks / 44100) << 32) + ((ticks % 44100) << 32) / 44100);
  // Before the start, or with no start, no unwrapping.
  EXPECT_EQ(pair_clock_ntp_for_rtp_at(base + 1000, base, start, ntp0, start - 1),
            ntp0 + ((1000ull % 44100) << 32) / 44100);
  EXPECT_EQ(pair_clock_ntp_for_rtp_at(base + 44100, base, 0, ntp0, later), ntp0 + (1ull << 32));

  // The globals form reads the same values.
  g_alpha09_pair_base_rtp_ts.store(base);
  g_alpha09_pair_start_ntp64.store(ntp0);
  g_alpha09_pair_start_mono_ns.store(steady_clock_ns() - 1000000);
  EXPECT_EQ(qoalpha09_ntp_for_rtp(base + 44100), ntp0 + (1ull << 32));
  // Storing 0 means no start, so the shared values do not change how later tests unwrap.
  g_alpha09_pair_start_mono_ns.store(0);
}

// Sleeping must not wake before the deadline. Both the free function and the steady packet clock's
// sleep_until_ns are checked a few milliseconds ahead.
TEST(PacketClock, SleepReachesTheDeadline) {
  const int64_t start = static_cast<int64_t>(steady_clock_ns());
  const int64_t deadline = start + 5000000;
  qozeqx_sleep_until_packet_deadline(deadline);
  EXPECT_GE(static_cast<int64_t>(steady_clock_ns()), deadline);
  // A deadline in the past returns at once.
  qozeqx_sleep_until_packet_deadline(start - 1000000000);
  const PacketClock& c = steady_packet_clock();
  const int64_t d2 = c.now_ns() + 3000000;
  c.sleep_until_ns(d2);
  EXPECT_GE(c.now_ns(), d2);
}

// Each case changes inputs of a passing packet, and the reason text names the check that failed.
// Counts must be exactly 352, with no zero padding and no underflow. The listed flush, drain and
// underflow origins, a marked packet and a non-real final packet are refused. Finally, the origin
// must be exactly real_pcm_audio or real_pcm_low_energy, so real_pcm_audio2 fails.
TEST(RealPcmAdmission, ChecksInOrder) {
  struct Case {
    uint32_t frame_delta, meta, real, zero_pad;
    bool underflow, marker, final_real;
    const char* origin;
    bool ok;
    const char* reason;
  };
  const Case cases[] = {
      {352, 352, 352, 0, false, false, true, "real_pcm_audio", true, "ok"},
      {352, 352, 352, 0, false, false, true, "real_pcm_low_energy", true, "ok"},
      {353, 352, 352, 0, false, false, true, "real_pcm_audio", false, "frame_delta_not_352"},
      {352, 351, 352, 0, false, false, true, "real_pcm_audio", false, "meta_samples_not_352"},
      {352, 352, 300, 0, false, false, true, "real_pcm_audio", false, "real_input_frames_not_352"},
      {352, 352, 352, 2, false, false, true, "real_pcm_audio", false, "zero_pad_frames_nonzero"},
      {352, 352, 352, 0, true, false, true, "real_pcm_audio", false, "underflow_metadata_true"},
      {352, 352, 352, 0, false, false, true, "real_pcm_audio_flush", false,
       "forbidden_origin_flush_real_pcm_audio_flush"},
      {352, 352, 352, 0, false, false, true, "encoder_drain_delayed", false,
       "forbidden_origin_drain_encoder_drain_delayed"},
      {352, 352, 352, 0, false, false, true, "pcm_underflow_fill", false,
       "forbidden_origin_underflow_pcm_underflow_fill"},
      {352, 352, 352, 0, false, true, true, "real_pcm_audio", false, "final_pcm_marker_applied"},
      {352, 352, 352, 0, false, false, false, "real_pcm_audio", false, "final_pcm_real_packet_false"},
      {352, 352, 352, 0, false, false, true, "unknown", false, "origin_not_real_pcm_unknown"},
      {352, 352, 352, 0, false, false, true, "real_pcm_audio2", false, "origin_not_real_pcm_real_pcm_audio2"},
      // The first failing check names the reason.
      {100, 100, 0, 5, true, true, false, "flush", false, "frame_delta_not_352"},
  };
  for (const Case& c : cases) {
    // Starting from a sentinel proves that "ok" is written on success as well.
    std::string reason = "unset";
    EXPECT_EQ(qozypro_strict_wasapi_realpcm_packet_ok(c.frame_delta, c.meta, c.origin, c.real, c.zero_pad,
                                                      c.underflow, c.marker, c.final_real, reason),
              c.ok)
        << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
}

}  // namespace
}  // namespace qov
