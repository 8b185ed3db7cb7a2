/*
 * Tracks, for the log, which mode a stream's sample-rate conversion is in. note_rates derives the
 * mode from the reported rate pair and frame counts, and explicit calls move it to drain or fault.
 * note_rates stores the latest pair so that the next call can tell a changed pair from a steady
 * one, and it logs only when the state changes, while drain_and_reprime and fail always log. One
 * mutex guards all fields, and reset clears the rates and totals and returns to Bypass44100.
 */
#include "policy/resampler.hpp"

#include <array>

namespace qov {

using Machine = QoZyproResamplerMachine;
using State = Machine::State;

namespace {
constexpr std::array<const char*, Machine::kStateCount> kStateNames = {"Bypass44100", "ActiveDownsample",
                                                                       "RatioChanged", "DrainAndReprime", "Fault"};
}  // namespace

const char* Machine::name(State state) { return policy_enum_name(kStateNames, state); }

void Machine::reset(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::Bypass44100;
  source_rate_ = 0;
  dst_rate_ = 0;
  in_frames_total_ = 0;
  out_frames_total_ = 0;
  last_transition_ = "reset:" + reason;
  last_error_.clear();
}

void Machine::note_rates(uint32_t source_rate, uint32_t dst_rate, uint32_t in_frames, uint32_t out_frames,
                         std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  State to = State::Bypass44100;
  // Example sequence: 48000->44100 as the first call gives ActiveDownsample because no rate is
  // stored yet; the same pair again stays there and writes no line; 44100->44100 next gives
  // RatioChanged because the pair differs; 44100->44100 once more gives Bypass44100.
  if (source_rate == 0 || dst_rate == 0) {
    to = State::Fault;
  } else if (source_rate_ != 0 && (source_rate != source_rate_ || dst_rate != dst_rate_)) {
    to = State::RatioChanged;
  } else if (source_rate != dst_rate) {
    to = State::ActiveDownsample;  // also when the destination is the higher rate
  }
  state_ = to;
  source_rate_ = source_rate;
  dst_rate_ = dst_rate;
  in_frames_total_ += in_frames;
  out_frames_total_ += out_frames;
  last_transition_ = std::string(name(from)) + "->" + name(to) + ":note_rates";
  // last_transition_ has already been rewritten at this point, so it shows the latest call even
  // when no line is written.
  if (from == to) return;
  policy_append_line(line, std::string("qoAP_ AUDIO32_RESAMPLER_FSM: from=") + name(from) + " to=" + name(to) +
                               " source_rate=" + std::to_string(source_rate) + " dst_rate=" + std::to_string(dst_rate) +
                               " in_frames=" + std::to_string(in_frames) + " out_frames=" + std::to_string(out_frames) +
                               " airplay_wire_rate=44100");
}

void Machine::drain_and_reprime(const std::string& why, std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  state_ = State::DrainAndReprime;
  last_transition_ = std::string(name(from)) + "->DrainAndReprime:" + why;
  policy_append_line(line, std::string("qoAP_ AUDIO32_RESAMPLER_FSM: from=") + name(from) +
                               " to=DrainAndReprime why=\"" + why + "\"");
}

void Machine::fail(const std::string& detail, std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  state_ = State::Fault;
  last_error_ = detail;
  last_transition_ = std::string(name(from)) + "->Fault:" + detail;
  policy_append_line(line,
                     std::string("qoAP_ AUDIO32_RESAMPLER_FSM_FAULT: from=") + name(from) + " detail=\"" + detail + "\"");
}

State Machine::state() const { return policy_locked_read(mu_, state_); }

std::string Machine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  return tag + ": state=" + name(state_) + " source_rate=" + std::to_string(source_rate_) +
         " dst_rate=" + std::to_string(dst_rate_) + " in_frames_total=" + std::to_string(in_frames_total_) +
         " out_frames_total=" + std::to_string(out_frames_total_) + " last_transition=" + last_transition_ +
         policy_last_error_tail(last_error_);
}

}  // namespace qov
