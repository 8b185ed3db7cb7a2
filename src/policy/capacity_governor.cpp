/*
 * Implements the capacity governor. note_format classifies each format by rate and channel count
 * alone and stores the class with the format. It appends a line only when the class differs from
 * the previous one. The bit depth is stored and printed but never enters the class. One mutex
 * guards every field, readers included.
 */
#include "policy/capacity_governor.hpp"

#include <array>

namespace qov {

using Machine = QoZyproAudio32CapacityGovernor;
using State = Machine::State;

namespace {
// Value 0 has no name: it prints "Unknown" like a value past the table.
constexpr std::array<const char*, 4> kStateNames = {kPolicyUnknownName, "Stereo768kCapacityOk",
                                                    "Stereo768kNearCapacity", "Stereo768kCapacityExceeded"};
constexpr uint32_t kMaxRate = 768000;
constexpr uint32_t kNearRate = 384000;
constexpr uint16_t kMaxChannels = 2;
}  // namespace

const char* Machine::name(State state) { return policy_enum_name(kStateNames, state); }

// Back to Unset, which no format maps to, so the next note_format always writes its line.
void Machine::reset(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::Unset;
  sample_rate_ = 0;
  channels_ = 0;
  bits_ = 0;
  last_transition_ = "reset:" + reason;
}

void Machine::note_format(uint32_t source_rate, uint16_t source_channels, uint16_t source_bits, std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  State to = State::Stereo768kNearCapacity;
  // For example: 768000 Hz stereo is Near and 768001 Hz is Exceeded. Six channels at 48000 Hz is
  // Exceeded, 384000 Hz is Near, and 48000 Hz stereo is Ok. A zero rate with zero channels also
  // classifies as Ok.
  if (source_rate > kMaxRate || source_channels > kMaxChannels) {
    to = State::Stereo768kCapacityExceeded;
  } else if (source_rate < kNearRate) {
    to = State::Stereo768kCapacityOk;
  }
  state_ = to;
  sample_rate_ = source_rate;
  channels_ = source_channels;
  bits_ = source_bits;
  // The transition text and the format are updated even when the class is unchanged, so one_line
  // shows the latest format.
  last_transition_ = std::string(name(from)) + "->" + name(to) + ":format_capacity";
  if (from == to) return;
  policy_append_line(line, std::string("qoAP_ AUDIO32_STEREO_768K_CAPACITY_GOVERNOR: from=") + name(from) +
                               " to=" + name(to) + " source_rate=" + std::to_string(source_rate) +
                               " source_channels=" + std::to_string(source_channels) +
                               " source_bits=" + std::to_string(source_bits) +
                               " max_rate=768000 max_channels=2 behavior=observe_only");
}

State Machine::state() const { return policy_locked_read(mu_, state_); }

std::string Machine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  return tag + ": state=" + name(state_) + " sample_rate=" + std::to_string(sample_rate_) +
         " channels=" + std::to_string(channels_) + " bits=" + std::to_string(bits_) +
         " last_transition=" + last_transition_;
}

}  // namespace qov
