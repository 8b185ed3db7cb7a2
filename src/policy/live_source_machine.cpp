/*
 * Implements the capture-source machine: transition makes guarded moves, fail moves from any
 * state, and note_frames derives automatic moves from each captured block's frame count and level.
 * Every operation holds mu_ for its whole run and appends at most one line to the caller's text.
 * reset zeroes the frame total and the silent streak and clears the last error.
 */
#include "policy/live_source_machine.hpp"

#include <array>
#include <cstdio>

namespace qov {

namespace {
using Machine = QoZyproWasapiSourceMachine;
// One name per State in enumerator order, so policy_enum_name can index by the value; values 9 and
// up print "Unknown".
constexpr std::array<const char*, Machine::kStateCount> kStateNames = {
    "SourceIdle",   "EndpointSelected", "AudioClientOpening", "FormatResolved", "LoopbackStarted",
    "FramesArriving", "SilentButAlive", "NoFramesTimeout",    "SourceFailed"};

std::string level_text(double level) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", level);
  return buf;
}
}  // namespace

using State = Machine::State;

const char* Machine::name(State state) { return policy_enum_name(kStateNames, state); }

void Machine::reset(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::SourceIdle;
  frames_seen_ = 0;
  silent_streak_ = 0;
  last_transition_ = "reset:" + reason;
  last_error_.clear();
}

// Refused unless the current state equals expected; a refusal changes only last_error, and its
// REJECT line names the actual state.
bool Machine::transition(State expected, State next, const std::string& op, std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  return policy_guarded_transition_locked(
      state_, last_transition_, last_error_, expected, next, op, &Machine::name, log,
      [&] {
        return "qoAP_ WIP016H4_WASAPI_SOURCE_TRANSITION: op=" + op + " from=" + name(expected) + " to=" + name(next) +
               " frames_seen=" + std::to_string(frames_seen_);
      },
      [&](State actual) {
        return "qoAP_ WIP016H4_WASAPI_SOURCE_REJECT: op=" + op + " expected=" + name(expected) +
               " actual=" + name(actual);
      });
}

void Machine::fail(const std::string& detail, std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::SourceFailed;
  last_error_ = detail;
  last_transition_ = "fail:" + detail;
  policy_append_line(log, "qoAP_ WIP016H4_WASAPI_SOURCE_FAIL: detail=\"" + detail + "\"");
}

void Machine::note_frames(uint64_t frames, double level, std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  // The total grows before any branch, so a block that changes no state and writes no line still
  // counts.
  frames_seen_ += frames;
  const State from = state_;
  const char* classification = "frames_arriving";
  bool weak = false;
  // Example: 480 frames at level 0.00005 are above silence but below kWeakLevel, so weak is true
  // and a line is written even from FramesArriving; at level 0.01 from FramesArriving nothing is
  // written.
  if (frames > 0 && level > kSilenceLevel) {
    state_ = State::FramesArriving;
    silent_streak_ = 0;
    weak = level < kWeakLevel;
    if (!weak && from == State::FramesArriving) return;
  } else if (frames > 0) {
    // Not above the silence level; a NaN level lands here too.
    ++silent_streak_;
    state_ = State::SilentButAlive;
    classification = "zero_or_flagged_silence";
    // Every silent block bumps the streak, but only the first one after another state writes a
    // line.
    if (from == State::SilentButAlive) return;
  } else {
    // A block with no frames moves only from LoopbackStarted or SilentButAlive; in any other state
    // it changes nothing and writes nothing.
    if (from != State::LoopbackStarted && from != State::SilentButAlive) return;
    state_ = State::NoFramesTimeout;
  }
  // zero_rms_gate is printed false in every line.
  policy_append_line(log, std::string("qoAP_ WIP016H4_WASAPI_SOURCE_AUTO: from=") + name(from) +
                              " to=" + name(state_) + " frames_seen=" + std::to_string(frames_seen_) +
                              " rms=" + level_text(level) + " weak_input_not_silence=" + policy_bool_text(weak) +
                              " zero_rms_gate=false silence_classification=" + classification);
}

State Machine::state() const { return policy_locked_read(mu_, state_); }
uint64_t Machine::frames_seen() const { return policy_locked_read(mu_, frames_seen_); }
uint32_t Machine::silent_streak() const { return policy_locked_read(mu_, silent_streak_); }
std::string Machine::last_transition() const { return policy_locked_read(mu_, last_transition_); }
std::string Machine::last_error() const { return policy_locked_read(mu_, last_error_); }

std::string Machine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  return tag + ": state=" + name(state_) + " frames_seen=" + std::to_string(frames_seen_) +
         " silent_streak=" + std::to_string(silent_streak_) + " last_transition=" + last_transition_ +
         policy_last_error_tail(last_error_);
}

}  // namespace qov
