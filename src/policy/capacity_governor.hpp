#pragma once
// Classifies a source format against a stereo audio core of at most
// 768000 Hz: comfortably inside below 384000 Hz, near the limit up to
// 768000 Hz, beyond it above that or with more than two channels. It only
// classifies ("behavior=observe_only"); the class depends on the latest
// format alone. Value 0, the state after a reset, prints "Unknown".
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"

namespace qov {

class QoZyproAudio32CapacityGovernor {
 public:
  enum class State : uint32_t {
    Unset = 0,  // after a reset; prints "Unknown"
    Stereo768kCapacityOk,
    Stereo768kNearCapacity,
    Stereo768kCapacityExceeded
  };

  QoZyproAudio32CapacityGovernor() = default;
  QoZyproAudio32CapacityGovernor(const QoZyproAudio32CapacityGovernor&) = delete;
  QoZyproAudio32CapacityGovernor& operator=(const QoZyproAudio32CapacityGovernor&) = delete;

  void reset(const std::string& reason);
  // Stores the format and its class; a line only when the class changed.
  void note_format(uint32_t source_rate, uint16_t source_channels, uint16_t source_bits, std::string& line);

  State state() const;
  std::string one_line(const std::string& tag) const;

  static const char* name(State state);

 private:
  mutable std::mutex mu_;
  State state_ = State::Unset;
  uint32_t sample_rate_ = 0;
  uint16_t channels_ = 0;
  uint16_t bits_ = 0;
  std::string last_transition_ = "initial";
};

}  // namespace qov
