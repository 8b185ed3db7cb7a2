#pragma once
// The one process-wide estimator of the receiver clock's drift against the
// local steady clock, fed by the receiver's timing requests. By default it
// only observes; with QOZYPRO_ENABLE_RECEIVER_PLL_PERIOD_SLEW on it also
// offers a small correction of the packet period (slew_ppm), which the RTP
// sender applies.
//
// Lock order: a stream handle's mutex may be held while this mutex is
// taken, never the reverse. The timing responder takes only this mutex.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace qov {

// The rules of one timing-request sample.
inline constexpr double kPllMinIntervalSeconds = 0.1;
inline constexpr double kPllMaxIntervalSeconds = 30.0;
inline constexpr double kPllMaxAbsPpm = 2000.0;
inline constexpr uint64_t kPllLockAfterAccepted = 3;  // the 4th accepted sample locks
inline constexpr double kPllEmaWeight = 0.035;
inline constexpr double kPllSlewStepPpm = 0.1;
inline constexpr double kPllSlewLimitPpm = 10.0;
// 352 frames at 44100 Hz, in milliseconds.
inline constexpr double kNominalPacketMs = 7.981859410430839;

struct QoReceiverFeedbackPll {
  // Every field below is guarded by mutex; every user locks it.
  mutable std::mutex mutex;
  bool seeded = false;
  bool locked = false;
  uint64_t samples = 0;
  uint64_t accepted = 0;
  uint64_t rejected = 0;
  double raw_ppm = 0;
  double filtered_ppm = 0;
  double slew_ppm = 0;
  double last_receiver_ntp_seconds = 0;
  int64_t last_local_steady_ns = 0;
  int64_t last_sample_steady_ns = 0;
  std::string mode = "observe";

  // Back to the unseeded state; mode becomes "reset:<reason>".
  void reset(const std::string& reason);

  // One datagram read by the timing responder at local_receive_ns (steady
  // clock). Reads the slew switch and the steady clock itself.
  void observe_timing_datagram(const uint8_t* data, std::size_t n, int64_t local_receive_ns);
  // The same with the sample time and the switch given: the seam the tests
  // drive without a clock or an environment.
  void observe_timing_datagram_at(const uint8_t* data, std::size_t n, int64_t local_receive_ns,
                                  int64_t sample_steady_ns, bool slew_enabled);
};

// Built on first use, lives to process exit.
QoReceiverFeedbackPll& qo_receiver_feedback_pll();

}  // namespace qov
