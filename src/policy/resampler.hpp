#pragma once
// Follows the sample-rate converter of one stream on its way to the 44100 Hz
// wire: bypass when source and destination rates are equal, conversion when
// they differ, a change of the rate pair (seen once, then the new pair is
// the normal case), a requested drain and reprime, and the frames in and
// out. It converts nothing and steers nothing.
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"

namespace qov {

class QoZyproResamplerMachine {
 public:
  enum class State : uint32_t { Bypass44100 = 0, ActiveDownsample, RatioChanged, DrainAndReprime, Fault };
  static constexpr std::size_t kStateCount = 5;

  QoZyproResamplerMachine() = default;
  QoZyproResamplerMachine(const QoZyproResamplerMachine&) = delete;
  QoZyproResamplerMachine& operator=(const QoZyproResamplerMachine&) = delete;

  void reset(const std::string& reason);
  // A zero rate is a fault (last_error untouched); otherwise a pair that
  // differs from the one stored by the previous call is a ratio change,
  // unless that call stored no source rate. Rates and frame totals are
  // stored on every call, the fault included.
  void note_rates(uint32_t source_rate, uint32_t dst_rate, uint32_t in_frames, uint32_t out_frames,
                  std::string& line);
  // Always writes its line, also when already draining.
  void drain_and_reprime(const std::string& why, std::string& line);
  void fail(const std::string& detail, std::string& line);

  State state() const;
  std::string one_line(const std::string& tag) const;

  static const char* name(State state);

 private:
  mutable std::mutex mu_;
  State state_ = State::Bypass44100;
  uint32_t source_rate_ = 0;
  uint32_t dst_rate_ = 0;
  uint64_t in_frames_total_ = 0;
  uint64_t out_frames_total_ = 0;
  std::string last_transition_ = "initial";
  std::string last_error_;
};

}  // namespace qov
