// The receiver feedback PLL: one table of timing requests per behaviour,
// with expected drifts worked out by hand from the request times.
#include "pipeline/receiver_feedback_pll.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qov {
namespace {

constexpr int64_t kSec = 1000000000;

// A 32-byte timing request whose transmit time (bytes 24..31) is the given
// NTP seconds and 2^-32 fraction.
std::array<uint8_t, 32> timing_request(uint32_t seconds, uint32_t fraction) {
  std::array<uint8_t, 32> d{};
  d[0] = 0x80;
  d[1] = 0xD2;
  const uint64_t ntp = (uint64_t{seconds} << 32) | fraction;
  for (int i = 0; i < 8; ++i) d[24 + i] = static_cast<uint8_t>(ntp >> (56 - 8 * i));
  return d;
}

struct Sample {
  int64_t local_ns;  // receive time on the local steady clock
  uint32_t ntp_seconds;
  uint32_t ntp_fraction;
  const char* mode;
  uint64_t samples, accepted, rejected;
  bool locked;
  double raw_ppm, filtered_ppm, slew_ppm;
};

void run(QoReceiverFeedbackPll& pll, const std::vector<Sample>& script, bool slew_on) {
  pll.reset("test");
  for (std::size_t i = 0; i < script.size(); ++i) {
    const Sample& s = script[i];
    SCOPED_TRACE("sample " + std::to_string(i));
    const auto d = timing_request(s.ntp_seconds, s.ntp_fraction);
    pll.observe_timing_datagram_at(d.data(), d.size(), s.local_ns, 5000 + static_cast<int64_t>(i), slew_on);
    std::lock_guard lock(pll.mutex);
    EXPECT_EQ(pll.mode, s.mode);
    EXPECT_EQ(pll.samples, s.samples);
    EXPECT_EQ(pll.accepted, s.accepted);
    EXPECT_EQ(pll.rejected, s.rejected);
    EXPECT_EQ(pll.locked, s.locked);
    EXPECT_NEAR(pll.raw_ppm, s.raw_ppm, 1e-6);
    EXPECT_NEAR(pll.filtered_ppm, s.filtered_ppm, 1e-6);
    EXPECT_NEAR(pll.slew_ppm, s.slew_ppm, 1e-9);
    EXPECT_EQ(pll.last_sample_steady_ns, 5000 + static_cast<int64_t>(i));
  }
}

// 2^-13 s more per local second is +122.0703125 ppm; 2^-12 s is
// +244.140625 ppm (fractions 2^19 and 2^20 of 2^32).
constexpr uint32_t kBase = 3900000000u;
constexpr uint32_t kF13 = 1u << 19;
constexpr uint32_t kF12 = 1u << 20;

TEST(ReceiverFeedbackPll, RawUntilLockThenAverageAndSlew) {
  QoReceiverFeedbackPll pll;
  run(pll,
      {
          {0, kBase, 0, "seed_receiver_timing_origin", 1, 0, 0, false, 0, 0, 0},
          {1 * kSec, kBase + 1, kF13, "observe_until_lock", 2, 1, 0, false, 122.0703125, 122.0703125, 0},
          {2 * kSec, kBase + 2, 2 * kF13, "observe_until_lock", 3, 2, 0, false, 122.0703125, 122.0703125, 0},
          {3 * kSec, kBase + 3, 3 * kF13, "observe_until_lock", 4, 3, 0, false, 122.0703125, 122.0703125, 0},
          // The 4th accepted sample locks; the slew starts toward -10.
          {4 * kSec, kBase + 4, 4 * kF13, "lab_period_slew", 5, 4, 0, true, 122.0703125, 122.0703125, -0.1},
          // The 5th is the first one averaged: 0.035 x 244.140625 + 0.965 x 122.0703125.
          {5 * kSec, kBase + 5, 4 * kF13 + kF12, "lab_period_slew", 6, 5, 0, true, 244.140625, 126.3427734375,
           -0.2},
      },
      true);
}

TEST(ReceiverFeedbackPll, SlewSwitchOffKeepsNominalPeriod) {
  QoReceiverFeedbackPll pll;
  run(pll,
      {
          {0, kBase, 0, "seed_receiver_timing_origin", 1, 0, 0, false, 0, 0, 0},
          {1 * kSec, kBase + 1, kF13, "observe_only_nominal_rtp_clock_period_slew_disabled", 2, 1, 0, false,
           122.0703125, 122.0703125, 0},
          {2 * kSec, kBase + 2, 2 * kF13, "observe_only_nominal_rtp_clock_period_slew_disabled", 3, 2, 0, false,
           122.0703125, 122.0703125, 0},
          {3 * kSec, kBase + 3, 3 * kF13, "observe_only_nominal_rtp_clock_period_slew_disabled", 4, 3, 0, false,
           122.0703125, 122.0703125, 0},
          {4 * kSec, kBase + 4, 4 * kF13, "observe_only_nominal_rtp_clock_period_slew_disabled", 5, 4, 0, true,
           122.0703125, 122.0703125, 0},
      },
      false);
}

TEST(ReceiverFeedbackPll, IntervalAndSpikeRules) {
  // Dyadic times only, so the receiver seconds are exact in a double.
  constexpr int64_t t0 = 62500000;
  constexpr uint32_t f0 = 1u << 28;  // 0.0625 s
  QoReceiverFeedbackPll pll;
  run(pll,
      {
          {0, kBase, 0, "seed_receiver_timing_origin", 1, 0, 0, false, 0, 0, 0},
          // 62.5 ms apart: out of range, but the origins move on.
          {t0, kBase, f0, "reject_interval_out_of_range", 2, 0, 1, false, 0, 0, 0},
          // 30 s on both clocks is still inside the range (0 ppm).
          {t0 + 30 * kSec, kBase + 30, f0, "observe_until_lock", 3, 1, 1, false, 0, 0, 0},
          // 30 s locally, 30.5 s at the receiver: out of range on its clock.
          {t0 + 60 * kSec, kBase + 60, f0 + (1u << 31), "reject_interval_out_of_range", 4, 1, 2, false, 0, 0, 0},
          // 0.125 s and 0.125 s + 2^-11 s: 3906.25 ppm, stored raw, refused as a spike.
          {t0 + 60 * kSec + 125000000, kBase + 60, f0 + (1u << 31) + (1u << 29) + (1u << 21), "reject_ppm_spike", 5,
           1, 3, false, 3906.25, 0, 0},
          // 1 s and 1 s + 2^-9 s: 1953.125 ppm, inside the 2000 ppm limit.
          {t0 + 61 * kSec + 125000000, kBase + 61, f0 + (1u << 31) + (1u << 29) + (1u << 21) + (1u << 23),
           "observe_until_lock", 6, 2, 3, false, 1953.125, 1953.125, 0},
      },
      true);
}

TEST(ReceiverFeedbackPll, DatagramsThatAreNoSample) {
  QoReceiverFeedbackPll pll;
  pll.reset("test");
  auto d = timing_request(kBase, 0);
  pll.observe_timing_datagram_at(d.data(), 31, 0, 1, true);  // too short
  d[1] = 0xD3;
  pll.observe_timing_datagram_at(d.data(), d.size(), 0, 2, true);  // not a timing request
  {
    std::lock_guard lock(pll.mutex);
    EXPECT_EQ(pll.mode, "reject_not_raop_timing_request");
    EXPECT_EQ(pll.rejected, 2u);
    EXPECT_EQ(pll.samples, 0u);
    EXPECT_EQ(pll.last_sample_steady_ns, 0);
  }
  const auto zero = timing_request(0, 0);
  pll.observe_timing_datagram_at(zero.data(), zero.size(), 0, 3, true);
  std::lock_guard lock(pll.mutex);
  EXPECT_EQ(pll.mode, "reject_zero_receiver_origin_ntp");
  EXPECT_EQ(pll.rejected, 3u);
  EXPECT_EQ(pll.samples, 0u);
  EXPECT_FALSE(pll.seeded);
}

TEST(ReceiverFeedbackPll, SlewStepsAtMostOneTenthAndStopsAtTheLimit) {
  struct Case {
    uint32_t fraction_per_second;  // receiver gain per local second
    bool ahead;                    // receiver runs fast (positive drift)
    double limit;                  // where the slew comes to rest
  } cases[] = {{kF12, true, -10.0}, {kF12, false, 10.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    QoReceiverFeedbackPll pll;
    pll.reset("test");
    uint64_t receiver = uint64_t{kBase} << 32;
    for (int i = 0; i <= 120; ++i) {
      if (i > 0) {
        receiver += uint64_t{1} << 32;
        if (c.ahead) {
          receiver += c.fraction_per_second;
        } else {
          receiver -= c.fraction_per_second;
        }
      }
      const auto d = timing_request(static_cast<uint32_t>(receiver >> 32), static_cast<uint32_t>(receiver));
      pll.observe_timing_datagram_at(d.data(), d.size(), int64_t{i} * kSec, i + 1, true);
      std::lock_guard lock(pll.mutex);
      // Locked from the 4th accepted sample (i == 4); one step per sample.
      const double expected = i < 4 ? 0.0 : (i - 3 >= 100 ? c.limit : c.limit / 10.0 * 0.1 * (i - 3));
      EXPECT_NEAR(pll.slew_ppm, expected, 1e-9) << "i=" << i;
    }
  }
}

TEST(ReceiverFeedbackPll, ResetReturnsToTheUnseededState) {
  QoReceiverFeedbackPll pll;
  EXPECT_EQ(pll.mode, "observe");
  const auto a = timing_request(kBase, 0);
  const auto b = timing_request(kBase + 1, kF13);
  pll.observe_timing_datagram_at(a.data(), a.size(), 0, 1, true);
  pll.observe_timing_datagram_at(b.data(), b.size(), kSec, 2, true);
  pll.reset("start_timing_responder");
  std::lock_guard lock(pll.mutex);
  EXPECT_EQ(pll.mode, "reset:start_timing_responder");
  EXPECT_FALSE(pll.seeded || pll.locked);
  EXPECT_EQ(pll.samples + pll.accepted + pll.rejected, 0u);
  EXPECT_EQ(pll.raw_ppm, 0.0);
  EXPECT_EQ(pll.filtered_ppm, 0.0);
  EXPECT_EQ(pll.slew_ppm, 0.0);
  EXPECT_EQ(pll.last_receiver_ntp_seconds, 0.0);
  EXPECT_EQ(pll.last_local_steady_ns, 0);
  EXPECT_EQ(pll.last_sample_steady_ns, 0);
  EXPECT_EQ(&qo_receiver_feedback_pll(), &qo_receiver_feedback_pll());
}

}  // namespace
}  // namespace qov
