#pragma once
// Classifies the headroom of a signal from its measured peak (a fraction of
// full scale): normal, near clipping, clipping, held by a gain limiter, or
// just recovered from one of these; counts each kind and hands back a line
// when the class changes. It observes only and never touches audio.
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"

namespace qov {

class QoZyproHeadroomGuardMachine {
 public:
  enum class State : uint32_t { Normal = 0, NearClip, Clipping, GainLimited, Recovered };
  static constexpr std::size_t kStateCount = 5;

  QoZyproHeadroomGuardMachine() = default;
  QoZyproHeadroomGuardMachine(const QoZyproHeadroomGuardMachine&) = delete;
  QoZyproHeadroomGuardMachine& operator=(const QoZyproHeadroomGuardMachine&) = delete;

  void reset(const std::string& reason);
  // Down to 0.9 the peak alone decides; below it a loud class falls to
  // Recovered for one note, then Normal. A NaN peak is below every threshold.
  void note_peak(double peak_abs, double rms, bool gain_applied, std::string& line);

  State state() const;
  std::string one_line(const std::string& tag) const;

  static const char* name(State state);

 private:
  mutable std::mutex mu_;
  State state_ = State::Normal;
  double peak_abs_ = 0.0;
  double rms_ = 0.0;
  uint64_t near_clip_events_ = 0;
  uint64_t clip_events_ = 0;
  uint64_t gain_limited_events_ = 0;
  std::string last_transition_ = "initial";
};

}  // namespace qov
