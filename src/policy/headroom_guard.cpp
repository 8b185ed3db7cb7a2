/*
 * Classifies each measured peak against three fixed thresholds, under a mutex. It keeps the latest
 * peak and rms and a counter for each loud class. `note_peak` appends a log line only when the
 * class changes, while `one_line` reports everything on demand.
 */
#include "policy/headroom_guard.hpp"

#include <array>

namespace qov {

using Machine = QoZyproHeadroomGuardMachine;
using State = Machine::State;

namespace {
constexpr std::array<const char*, Machine::kStateCount> kStateNames = {"Normal", "NearClip", "Clipping",
                                                                       "GainLimited", "Recovered"};
// Checks run from loudest down: peak 1.0 gives Clipping, 0.99 gives GainLimited with gain applied
// and NearClip without it, and 0.95 gives NearClip.
constexpr double kClip = 1.0;
constexpr double kGainLimit = 0.98;
constexpr double kNearClip = 0.9;
}  // namespace

const char* Machine::name(State state) { return policy_enum_name(kStateNames, state); }

void Machine::reset(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::Normal;
  peak_abs_ = 0.0;
  rms_ = 0.0;
  near_clip_events_ = 0;
  clip_events_ = 0;
  gain_limited_events_ = 0;
  last_transition_ = "reset:" + reason;
}

void Machine::note_peak(double peak_abs, double rms, bool gain_applied, std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  peak_abs_ = peak_abs;
  rms_ = rms;
  // Counters grow on every note in their class, not only on entry: three notes at 0.95 count three
  // near-clip events but log one line. A quiet note after Recovered gives Normal.
  State to = State::Normal;
  if (peak_abs >= kClip) {
    ++clip_events_;
    to = State::Clipping;
  } else if (gain_applied && peak_abs >= kGainLimit) {
    ++gain_limited_events_;
    to = State::GainLimited;
  } else if (peak_abs >= kNearClip) {
    ++near_clip_events_;
    to = State::NearClip;
  } else if (from == State::NearClip || from == State::Clipping || from == State::GainLimited) {
    to = State::Recovered;
  }
  state_ = to;
  // Rewritten even without a change, so it can read "Normal->Normal:peak"; the return below only
  // skips the log line.
  last_transition_ = std::string(name(from)) + "->" + name(to) + ":peak";
  if (from == to) return;
  policy_append_line(line, std::string("qoAP_ AUDIO32_HEADROOM_GUARD_FSM: from=") + name(from) + " to=" + name(to) +
                               " peak_abs=" + policy_fixed6_text(peak_abs) + " rms=" + policy_fixed6_text(rms) +
                               " gain_applied=" + policy_bool_text(gain_applied) +
                               " near_clip_events=" + std::to_string(near_clip_events_) +
                               " clip_events=" + std::to_string(clip_events_) +
                               " observe_only_no_audio_mutation=true");
}

State Machine::state() const { return policy_locked_read(mu_, state_); }

std::string Machine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  return tag + ": state=" + name(state_) + " peak_abs=" + policy_fixed6_text(peak_abs_) +
         " rms=" + policy_fixed6_text(rms_) + " near_clip_events=" + std::to_string(near_clip_events_) +
         " clip_events=" + std::to_string(clip_events_) +
         " gain_limited_events=" + std::to_string(gain_limited_events_) + " last_transition=" + last_transition_;
}

}  // namespace qov
