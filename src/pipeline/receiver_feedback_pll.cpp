/*
 * Estimates the receiver's clock rate against the local steady clock from the transmit times in
 * its timing requests and, when a lab switch is on, turns that estimate into a bounded slew. Each
 * accepted datagram is compared with the one before; the first only seeds the origins. Later ones
 * yield a ppm figure that is filtered and, once locked, approached by fixed steps. One mutex
 * guards all the state, and a single process-wide instance is shared.
 */
#include "pipeline/receiver_feedback_pll.hpp"

#include <algorithm>
#include <cmath>

#include "core/big_endian.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"

namespace qov {

void QoReceiverFeedbackPll::reset(const std::string& reason) {
  std::lock_guard lock(mutex);
  seeded = false;
  locked = false;
  samples = accepted = rejected = 0;
  raw_ppm = filtered_ppm = slew_ppm = 0;
  last_receiver_ntp_seconds = 0;
  last_local_steady_ns = 0;
  last_sample_steady_ns = 0;
  mode = "reset:" + reason;
}

void QoReceiverFeedbackPll::observe_timing_datagram(const uint8_t* data, std::size_t n, int64_t local_receive_ns) {
  // The _at form takes the sample time and the switch as arguments; this wrapper supplies the
  // steady clock and the environment switch.
  observe_timing_datagram_at(data, n, local_receive_ns, static_cast<int64_t>(steady_clock_ns()),
                             qoalac_raw_env_truthy("QOZYPRO_ENABLE_RECEIVER_PLL_PERIOD_SLEW"));
}

void QoReceiverFeedbackPll::observe_timing_datagram_at(const uint8_t* data, std::size_t n, int64_t local_receive_ns,
                                                       int64_t sample_steady_ns, bool slew_enabled) {
  std::lock_guard lock(mutex);
  // A timing request is at least 32 bytes and starts 0x80 0xD2; NTP
  // requests and anything else are counted and otherwise ignored.
  if (data == nullptr || n < 32 || data[0] != 0x80 || data[1] != 0xD2) {
    ++rejected;
    mode = "reject_not_raop_timing_request";
    return;
  }
  // Bytes 24..31: the receiver's transmit time.
  const uint64_t r = get_be_n(data + 24, 8);
  if (r == 0) {
    ++rejected;
    mode = "reject_zero_receiver_origin_ntp";
    return;
  }
  // Converts 32.32 NTP fixed point to seconds: the high word holds whole seconds and the low word
  // fractions of 2^-32.
  const double e = static_cast<double>(r >> 32) + static_cast<double>(r & 0xFFFFFFFFu) * 0x1p-32;
  ++samples;
  last_sample_steady_ns = sample_steady_ns;
  if (!seeded) {
    last_receiver_ntp_seconds = e;
    last_local_steady_ns = local_receive_ns;
    seeded = true;
    mode = "seed_receiver_timing_origin";
    return;
  }
  const double dl = static_cast<double>(local_receive_ns - last_local_steady_ns) / 1e9;
  const double de = e - last_receiver_ntp_seconds;
  // The origins move on even when the interval is refused, so one bad gap
  // costs one sample, not every following one.
  last_local_steady_ns = local_receive_ns;
  last_receiver_ntp_seconds = e;
  if (!(dl >= kPllMinIntervalSeconds && dl <= kPllMaxIntervalSeconds && de >= kPllMinIntervalSeconds &&
        de <= kPllMaxIntervalSeconds)) {
    ++rejected;
    mode = "reject_interval_out_of_range";
    return;
  }
  // Example: the receiver advances 1.000010 s while the local clock advances 1.000000 s, giving
  // +10 ppm for a receiver that runs fast.
  const double ppm = (de / dl - 1.0) * 1e6;
  raw_ppm = ppm;
  if (std::fabs(ppm) > kPllMaxAbsPpm) {
    ++rejected;
    mode = "reject_ppm_spike";
    return;
  }
  ++accepted;
  if (locked) {
    filtered_ppm = kPllEmaWeight * ppm + (1.0 - kPllEmaWeight) * filtered_ppm;
  } else {
    filtered_ppm = ppm;
    // Until lock, each sample replaces the estimate outright; once accepted exceeds
    // kPllLockAfterAccepted, later samples are blended by the EMA.
    locked = accepted > kPllLockAfterAccepted;
  }
  if (!slew_enabled) {
    slew_ppm = 0;
    mode = "observe_only_nominal_rtp_clock_period_slew_disabled";
    return;
  }
  if (!locked) {
    mode = "observe_until_lock";
    return;
  }
  // The slew opposes the filtered rate within the limit, and moves toward that target by at most
  // one step per accepted sample, landing on it once within a step.
  const double target = std::clamp(-filtered_ppm, -kPllSlewLimitPpm, kPllSlewLimitPpm);
  if (target > slew_ppm + kPllSlewStepPpm) {
    slew_ppm += kPllSlewStepPpm;
  } else {
    slew_ppm = std::max(slew_ppm - kPllSlewStepPpm, target);
  }
  mode = "lab_period_slew";
}

QoReceiverFeedbackPll& qo_receiver_feedback_pll() {
  // A function-local static, built on first use and shared by every caller.
  static QoReceiverFeedbackPll pll;
  return pll;
}

}  // namespace qov
