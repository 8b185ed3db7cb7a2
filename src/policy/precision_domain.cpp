/*
 * Implements the precision-domain machine: each note sets its state from any state and records the
 * source bits or the wire-frame total, fail sets Fault, and one_line summarizes. A repeated note
 * of the same domain still updates last_transition but writes no line, and the wire note throttles
 * its line to one per second of frames. Every operation holds mu_ for its whole run.
 */
#include "policy/precision_domain.hpp"

#include <array>

namespace qov {

using Machine = QoZyproPrecisionDomainMachine;
using State = Machine::State;

namespace {
// Value 0 has no name: it prints "Unknown" like a value past the table.
constexpr std::array<const char*, 6> kStateNames = {kPolicyUnknownName, "SourceNative",     "InternalFloat32",
                                                    "WireS16Quantize",  "AirPlayWireReady", "Fault"};
constexpr uint64_t kDigestFrames = 44100;  // one second at the wire rate

std::string move_head(State from, State to) {
  return std::string("qoAP_ AUDIO32_PRECISION_DOMAIN_FSM: from=") + Machine::name(from) + " to=" + Machine::name(to);
}
}  // namespace

const char* Machine::name(State state) { return policy_enum_name(kStateNames, state); }

void Machine::reset(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::Unset;
  source_bits_ = 0;
  wire_frames_ = 0;
  last_transition_ = "reset:" + reason;
  last_error_.clear();
}

void Machine::note_source_native(uint16_t source_bits, std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  source_bits_ = source_bits;
  state_ = State::SourceNative;
  last_transition_ = std::string(name(from)) + "->SourceNative";
  // A repeat still stores the new bits, so a changed bit depth reported from the same domain shows
  // only in one_line, never in a line.
  if (from == State::SourceNative) return;
  policy_append_line(line, move_head(from, state_) + " source_bits=" + std::to_string(source_bits));
}

void Machine::note_internal_float32(std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  state_ = State::InternalFloat32;
  last_transition_ = std::string(name(from)) + "->InternalFloat32";
  if (from == State::InternalFloat32) return;
  policy_append_line(line, move_head(from, state_) + " internal_bits=32");
}

void Machine::note_wire_s16(uint32_t frames, std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  const uint64_t before = wire_frames_;
  state_ = State::WireS16Quantize;
  // A packet of 0 frames leaves the total as it is; when it is the first packet since a reset,
  // before is 0 and the line is still written.
  wire_frames_ += frames;
  last_transition_ = std::string(name(from)) + "->WireS16Quantize";
  // The steady packet loop (ready -> quantize -> ready) writes one line per
  // second of wire frames; every other entry into the domain is written.
  const bool digest =
      before == 0 || from != State::AirPlayWireReady || before / kDigestFrames != wire_frames_ / kDigestFrames;
  // Example: at a total of 44000, a 352-frame packet moves it to 44352; the quotients by 44100 go
  // from 0 to 1, so the line is written. The next packet, 44352 to 44704, stays at 1 and writes
  // nothing.
  if (digest) {
    policy_append_line(line, move_head(from, State::WireS16Quantize) + " wire_bits=16 frames=" +
                                 std::to_string(frames) + " wire_frames_total=" + std::to_string(wire_frames_) +
                                 " digest_throttled=true");
  }
  // Ready step, always and without a line; the last transition stays the
  // quantize step's.
  state_ = State::AirPlayWireReady;
}

void Machine::fail(const std::string& detail, std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  state_ = State::Fault;
  last_error_ = detail;
  // The detail ends last_transition verbatim, so one_line shows it there and again in the
  // last_error tail.
  last_transition_ = std::string(name(from)) + "->Fault:" + detail;
  policy_append_line(line, std::string("qoAP_ AUDIO32_PRECISION_DOMAIN_FSM_FAULT: from=") + name(from) +
                               " detail=\"" + detail + "\"");
}

std::string Machine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  return tag + ": state=" + name(state_) + " source_bits=" + std::to_string(source_bits_) +
         " wire_frames=" + std::to_string(wire_frames_) + " last_transition=" + last_transition_ +
         policy_last_error_tail(last_error_);
}

}  // namespace qov
