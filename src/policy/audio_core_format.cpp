/*
 * Implements the format machine declared in the header. Every note takes the one mutex, computes
 * the next stage from the current stage and its arguments, and stores it with a transition text.
 * It appends a line to the caller's string only when the stage changed, and quantize lines are
 * throttled further. note_internal32f and note_resampling keep a fault. note_source with a valid
 * format and note_boundary_quantize both leave it. Readers take the same lock, so a snapshot never
 * mixes two notes.
 */
#include "policy/audio_core_format.hpp"

#include <array>

namespace qov {

using Machine = QoZyproAudioCoreFormatMachine;
using State = Machine::State;

namespace {
// Value 0 has no name: it prints "Unknown" like a value past the table.
constexpr std::array<const char*, 7> kStateNames = {
    kPolicyUnknownName,         "SourceNativeDetected", "Internal32FActive", "ResamplingToAirPlay44100",
    "BoundaryS16Quantizing",    "AirPlay44100Ready",    "FormatFault"};
// The quantize digest interval. With 352-frame packets, 125 packets make 44000 frames, so one line
// follows roughly every 125 to 126 packets.
constexpr uint64_t kDigestFrames = 44100;  // one second at the wire rate

// Shared head of every stage-change line, so all moves print from= and to= the same way.
std::string move_head(State from, State to) {
  return std::string("qoAP_ AUDIO32_CORE_FORMAT_FSM: from=") + Machine::name(from) + " to=" + Machine::name(to);
}
}  // namespace

const char* Machine::name(State state) { return policy_enum_name(kStateNames, state); }

// Zeroing boundary_frames_ makes the first quantize after a reset write its line, because `before
// == 0` forces the digest.
void Machine::reset(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::Unset;
  source_rate_ = 0;
  source_channels_ = 0;
  source_bits_ = 0;
  boundary_frames_ = 0;
  last_transition_ = "reset:" + reason;
  last_error_.clear();
}

// The caller must hold mu_. The transition text is rewritten even when the stage stays, and the
// false return lets callers skip their line.
bool Machine::move_locked(State to, const char* word) {
  const State from = state_;
  state_ = to;
  last_transition_ = std::string(name(from)) + "->" + name(to) + ":" + word;
  return from != to;
}

void Machine::note_source(uint32_t source_rate, uint16_t source_channels, uint16_t source_bits,
                          std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  source_rate_ = source_rate;
  source_channels_ = source_channels;
  source_bits_ = source_bits;
  const bool valid = source_rate != 0 && source_channels != 0;
  // A rate or channel count of zero faults. Any valid call leaves FormatFault again, since `to`
  // does not depend on the current stage.
  const State to = valid ? State::SourceNativeDetected : State::FormatFault;
  if (!valid) last_error_ = "invalid_source_format";
  // A second valid note with new numbers keeps SourceNativeDetected, so it stores the numbers but
  // writes no line.
  if (!move_locked(to, "source_native")) return;
  policy_append_line(line, move_head(from, to) + " source_rate=" + std::to_string(source_rate) +
                               " source_channels=" + std::to_string(source_channels) +
                               " source_bits=" + std::to_string(source_bits) +
                               " internal_capacity_max_rate=768000 internal_bits=32");
}

void Machine::note_internal32f(std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  // A fault stays a fault here. Every other stage, Unset included, moves to Internal32FActive.
  const State to = from == State::FormatFault ? State::FormatFault : State::Internal32FActive;
  if (!move_locked(to, "internal32f")) return;
  policy_append_line(line, move_head(from, to) + " precision=float32 stereo_processing=true");
}

void Machine::note_resampling(uint32_t source_rate, uint32_t dst_rate, std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  State to = from;
  // Equal rates keep the current stage: 44100 to 44100 from Internal32FActive moves nowhere, and
  // move_locked returns false, so no line is written.
  if (from != State::FormatFault && source_rate != dst_rate) to = State::ResamplingToAirPlay44100;
  if (!move_locked(to, "resample")) return;
  policy_append_line(line, move_head(from, to) + " source_rate=" + std::to_string(source_rate) +
                               " dst_rate=" + std::to_string(dst_rate) + " airplay_wire_contract_preserved=true");
}

void Machine::note_boundary_quantize(uint32_t wire_rate, uint16_t wire_bits, uint32_t frames, std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  // Quantize step: a faulted stream's frames never reach the wire, so they
  // are not counted and the fault stays until the ready step below.
  const State quantized = from == State::FormatFault ? State::FormatFault : State::BoundaryS16Quantizing;
  // `before` is the total ahead of this packet. The digest test compares its whole-second bucket
  // with the bucket after adding.
  const uint64_t before = boundary_frames_;
  if (from != State::FormatFault) boundary_frames_ += frames;
  const bool changed = move_locked(quantized, "boundary_s16");
  // Once per packet would flood the log at 125 packets a second: the steady
  // packet loop (ready -> quantizing -> ready) writes one line per second of
  // wire frames, every other entry into the stage is written at once.
  const bool digest = before == 0 || from != State::AirPlay44100Ready ||
                      before / kDigestFrames != boundary_frames_ / kDigestFrames;
  if (changed && digest) {
    policy_append_line(line, move_head(from, quantized) + " wire_rate=" + std::to_string(wire_rate) +
                                 " wire_bits=" + std::to_string(wire_bits) + " frames=" + std::to_string(frames) +
                                 " boundary_frames_total=" + std::to_string(boundary_frames_) +
                                 " airplay_boundary_preserved=true digest_throttled=true");
  }
  // Ready step, always and without a line: the packet leaves for the wire.
  state_ = State::AirPlay44100Ready;
  // Overwrites the text move_locked just stored, so last_transition only ever shows the ready step
  // after a quantize.
  last_transition_ = std::string(name(quantized)) + "->AirPlay44100Ready:packet_ready";
}

// Faults from any stage, including FormatFault itself, and always appends its line, even when
// already faulted.
void Machine::fail(const std::string& detail, std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  state_ = State::FormatFault;
  last_error_ = detail;
  last_transition_ = std::string(name(from)) + "->FormatFault:" + detail;
  policy_append_line(line, std::string("qoAP_ AUDIO32_CORE_FORMAT_FSM_FAULT: from=") + name(from) + " detail=\"" +
                               detail + "\"");
}

// Each getter locks for the read, so a getter is never torn by a concurrent note.
State Machine::state() const { return policy_locked_read(mu_, state_); }
uint64_t Machine::boundary_frames() const { return policy_locked_read(mu_, boundary_frames_); }
std::string Machine::last_transition() const { return policy_locked_read(mu_, last_transition_); }

// The full status under one lock. The error tail comes from policy_last_error_tail and reflects
// the last fault or invalid source.
std::string Machine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  return tag + ": state=" + name(state_) + " source_rate=" + std::to_string(source_rate_) +
         " source_channels=" + std::to_string(source_channels_) + " source_bits=" + std::to_string(source_bits_) +
         " boundary_frames=" + std::to_string(boundary_frames_) + " last_transition=" + last_transition_ +
         policy_last_error_tail(last_error_);
}

}  // namespace qov
