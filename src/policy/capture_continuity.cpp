/*
 * Implements the loopback capture continuity machine. note_packet folds each packet's flags, RMS
 * and caller hints into one next state by a fixed priority. It keeps per-kind counters and a
 * streak of silent packets. It appends a line on any state change, on every silent packet and on
 * every flagged packet. request_restart forces the restart state from outside. All fields share
 * one mutex.
 */
#include "policy/capture_continuity.hpp"

#include <array>
#include <cstdio>

namespace qov {

using Machine = QoZyproWasapiLoopbackContinuityMachine;
using State = Machine::State;

namespace {
// Index 0 is FramesArriving, a real state and the state after a reset, so this table has no
// "Unknown" entry.
constexpr std::array<const char*, Machine::kStateCount> kStateNames = {
    "FramesArriving",       "SilentButAlive",       "DiscontinuityObserved", "TimestampErrorObserved",
    "EndpointMaybeChanged", "CaptureRestartNeeded", "Recovered"};
// At or below this RMS a packet with frames is digital silence; below the
// weak limit it still carries a signal, only a faint one.
constexpr double kZeroRms = 1e-9;
constexpr double kWeakRms = 1e-4;

// Lowercase hex without a prefix; the caller writes the "0x". For example, 0x1 gives "1".
std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// States that a good packet leaves as Recovered rather than FramesArriving. CaptureRestartNeeded
// and Recovered itself are not among them, so a good packet after either goes to FramesArriving.
bool after_disturbance(State s) {
  return s == State::SilentButAlive || s == State::DiscontinuityObserved || s == State::TimestampErrorObserved ||
         s == State::EndpointMaybeChanged;
}
}  // namespace

const char* Machine::name(State state) { return policy_enum_name(kStateNames, state); }

// Counters, streak and error are all cleared, and the state returns to FramesArriving.
void Machine::reset(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::FramesArriving;
  packets_ = 0;
  silent_packets_ = 0;
  discontinuities_ = 0;
  timestamp_errors_ = 0;
  silent_streak_ = 0;
  last_transition_ = "reset:" + reason;
  last_error_.clear();
}

void Machine::note_packet(uint32_t frames, uint32_t flags, double rms, bool endpoint_maybe_changed, bool recovered,
                          std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  // Every call counts, empty packets included.
  ++packets_;
  const State from = state_;
  const bool discontinuity = (flags & kFlagDataDiscontinuity) != 0;
  const bool timestamp_error = (flags & kFlagTimestampError) != 0;
  const bool audclnt_silent = (flags & kFlagSilent) != 0;
  const bool zero_rms = rms <= kZeroRms;
  State to = from;
  // Priority runs discontinuity, timestamp error, endpoint hint, recovered hint, empty packet,
  // silence, then signal. A packet flagged both discontinuity and timestamp error counts only as a
  // discontinuity.
  if (discontinuity) {
    ++discontinuities_;
    silent_streak_ = 0;
    to = State::DiscontinuityObserved;
  } else if (timestamp_error) {
    ++timestamp_errors_;
    to = State::TimestampErrorObserved;
  } else if (endpoint_maybe_changed) {
    to = State::EndpointMaybeChanged;
  } else if (recovered) {
    silent_streak_ = 0;
    to = State::Recovered;
  } else if (frames == 0) {
    // An empty packet is neither silence nor signal: the streak stays.
    if (silent_streak_ > kRestartSilentStreak) to = State::CaptureRestartNeeded;
  } else if (audclnt_silent || zero_rms) {
    ++silent_packets_;
    ++silent_streak_;
    to = State::SilentButAlive;
  } else {
    silent_streak_ = 0;
    to = after_disturbance(from) ? State::Recovered : State::FramesArriving;
  }
  state_ = to;
  last_transition_ = std::string(name(from)) + "->" + name(to) + ":packet";
  // An unchanged state is logged anyway while silent or when any flag or endpoint hint is set. A
  // quiet line needs a repeated non-silent, unflagged packet.
  if (from == to && to != State::SilentButAlive && !discontinuity && !timestamp_error && !endpoint_maybe_changed) {
    return;
  }
  // A faint signal is not silence: only the silent flag or a zero RMS makes a
  // packet silent.
  const bool weak = frames != 0 && !audclnt_silent && rms > kZeroRms && rms < kWeakRms;
  policy_append_line(line, std::string("qoAP_ AUDIO32_WASAPI_CONTINUITY_FSM: from=") + name(from) + " to=" +
                               name(to) + " frames=" + std::to_string(frames) + " rms=" + policy_fixed6_text(rms) +
                               " flags=0x" + hex(flags) + " audclnt_silent=" + policy_bool_text(audclnt_silent) +
                               " data_discontinuity=" + policy_bool_text(discontinuity) +
                               " timestamp_error=" + policy_bool_text(timestamp_error) +
                               " zero_rms=" + policy_bool_text(zero_rms) + " weak_input_not_silence=" +
                               policy_bool_text(weak) + " silence_requires_audclnt_silent_or_zero_rms=true" +
                               " silent_streak=" + std::to_string(silent_streak_) +
                               " packets=" + std::to_string(packets_) + " digest_throttled=true");
}

// Always moves to CaptureRestartNeeded and logs, even if already there. The counters and streak
// are untouched, and the reason becomes the error tail.
void Machine::request_restart(const std::string& reason, std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  state_ = State::CaptureRestartNeeded;
  last_error_ = reason;
  last_transition_ = std::string(name(from)) + "->CaptureRestartNeeded:" + reason;
  policy_append_line(line, std::string("qoAP_ AUDIO32_WASAPI_CONTINUITY_FSM: from=") + name(from) +
                               " to=CaptureRestartNeeded why=\"" + reason + "\"");
}

State Machine::state() const { return policy_locked_read(mu_, state_); }

// The full status under one lock, with the error tail from the last request_restart.
std::string Machine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  return tag + ": state=" + name(state_) + " packets=" + std::to_string(packets_) +
         " silent_packets=" + std::to_string(silent_packets_) + " discontinuities=" + std::to_string(discontinuities_) +
         " timestamp_errors=" + std::to_string(timestamp_errors_) + " silent_streak=" + std::to_string(silent_streak_) +
         " last_transition=" + last_transition_ + policy_last_error_tail(last_error_);
}

}  // namespace qov
