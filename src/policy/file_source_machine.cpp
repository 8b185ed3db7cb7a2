/*
 * Tracks an audio-file source as a state machine guarded by one mutex, together with the pump's
 * queued, decoded and consumed frame counts, and writes a log line for each move. Explicit moves
 * go through `transition`, a compare-then-move on the state. `note_queue` stores the counts and
 * may advance one step by itself. `fail` jumps to SourceFailed from anywhere. The two free
 * functions drive one pass: `file_source_machine_open` before the router runs and
 * `file_source_machine_finish` after it returns.
 */
#include "policy/file_source_machine.hpp"

#include <array>

namespace qov {

namespace {
using Machine = QoZyproFileSourceMachine;
// Entries follow the order of the State enumerators, so the entry at a state's numeric value is
// its name; keep the two lists in step when a state is added.
constexpr std::array<const char*, Machine::kStateCount> kStateNames = {
    "FileIdle",          "DecoderOpening",  "Prebuffering", "QueueReady",   "MediaPacedFeeding",
    "DecoderDraining",   "EofReached",      "QueueDrained", "Done",         "SourceFailed"};
}  // namespace

using State = Machine::State;

const char* Machine::name(State state) { return policy_enum_name(kStateNames, state); }

// Reads the three counts without locking, so the caller must already hold mu_; the accepted-move
// message builder, note_queue and one_line all call it under their own lock.
std::string Machine::counts_locked() const {
  return " queue_frames=" + std::to_string(queue_frames_) + " decoded_frames=" + std::to_string(decoded_frames_) +
         " consumed_frames=" + std::to_string(consumed_frames_);
}

// Returns to FileIdle with zeroed counts and no error; unlike the other changes it writes no log
// line and only records the reason in last_transition_.
void Machine::reset(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::FileIdle;
  queue_frames_ = 0;
  decoded_frames_ = 0;
  consumed_frames_ = 0;
  last_transition_ = "reset:" + reason;
  last_error_.clear();
}

// The lock is held while the helper runs, which lets the message builders call counts_locked. The
// first builds the accepted-move line with the current counts; the second builds the refusal line
// and names the state actually found.
bool Machine::transition(State expected, State next, const std::string& op, std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  return policy_guarded_transition_locked(
      state_, last_transition_, last_error_, expected, next, op, &name, log,
      [&] {
        return "qoAP_ WIP016H4_FILE_SOURCE_TRANSITION: op=" + op + " from=" + name(expected) + " to=" + name(next) +
               counts_locked();
      },
      [&](State actual) {
        return "qoAP_ WIP016H4_FILE_SOURCE_REJECT: op=" + op + " expected=" + name(expected) +
               " actual=" + name(actual);
      });
}

// The counts are left as they were, so one_line after a failure still shows how far the pump got.
void Machine::fail(const std::string& detail, std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::SourceFailed;
  last_error_ = detail;
  last_transition_ = "fail:" + detail;
  policy_append_line(log, "qoAP_ WIP016H4_FILE_SOURCE_FAIL: detail=\"" + detail + "\"");
}

// Counts are stored even when no move follows. Each call advances at most one step: from
// Prebuffering with queue 480 and consumed 100 it reaches only QueueReady, and a second call is
// needed to reach MediaPacedFeeding.
void Machine::note_queue(uint64_t queue_frames, uint64_t decoded_frames, uint64_t consumed_frames, std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_frames_ = queue_frames;
  decoded_frames_ = decoded_frames;
  consumed_frames_ = consumed_frames;
  const State from = state_;
  State to = from;
  if (from == State::Prebuffering && queue_frames > 0) {
    to = State::QueueReady;
  } else if (from == State::QueueReady && consumed_frames > 0) {
    to = State::MediaPacedFeeding;
  } else if (from == State::EofReached && queue_frames == 0) {
    to = State::QueueDrained;
  }
  if (to == from) return;
  state_ = to;
  policy_append_line(log, std::string("qoAP_ WIP016H4_FILE_SOURCE_AUTO: from=") + name(from) + " to=" + name(to) +
                              counts_locked());
}

State Machine::state() const { return policy_locked_read(mu_, state_); }
uint64_t Machine::queue_frames() const { return policy_locked_read(mu_, queue_frames_); }
uint64_t Machine::decoded_frames() const { return policy_locked_read(mu_, decoded_frames_); }
uint64_t Machine::consumed_frames() const { return policy_locked_read(mu_, consumed_frames_); }
std::string Machine::last_transition() const { return policy_locked_read(mu_, last_transition_); }
std::string Machine::last_error() const { return policy_locked_read(mu_, last_error_); }

std::string Machine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  return tag + ": state=" + name(state_) + counts_locked() + " last_transition=" + last_transition_ +
         policy_last_error_tail(last_error_);
}

void file_source_machine_open(Machine& machine, std::string& log) {
  machine.transition(State::FileIdle, State::DecoderOpening, "file_decoder_opening", log);
  machine.transition(State::DecoderOpening, State::Prebuffering, "file_prebuffering", log);
}

void file_source_machine_finish(Machine& machine, const FileSourceFeedEnd& end, std::string& log) {
  // An open failure is handled before anything else, so the end counts are never noted in that
  // case.
  if (end.open_failed) {
    machine.fail("decoder_open_failed", log);
    return;
  }
  // These two forced moves bring the machine to MediaPacedFeeding even when the queue never filled
  // or nothing was consumed; the stop and end branches below expect that state and would otherwise
  // leave the machine where it is.
  if (machine.state() == State::Prebuffering) {
    machine.transition(State::Prebuffering, State::QueueReady, "private_queue_became_ready", log);
  }
  if (machine.state() == State::QueueReady) {
    machine.transition(State::QueueReady, State::MediaPacedFeeding, "private_queue_consumed", log);
  }
  // From MediaPacedFeeding this only stores the counts; storing them before the decode-failure
  // check means a failed machine still reports them.
  machine.note_queue(end.remaining_private_queue_frames, end.decoded_frames, end.consumed_frames, log);
  if (end.decode_failed) {
    // A decoder that failed part way is an error of the source, never its end.
    machine.fail("decoder_failed", log);
    return;
  }
  // A stop is checked before natural_eof, so when both are set the machine ends through
  // DecoderDraining and the end-of-file path is skipped.
  if (end.stop_requested) {
    if (machine.state() == State::MediaPacedFeeding) {
      machine.transition(State::MediaPacedFeeding, State::DecoderDraining, "stop_requested", log);
    }
    if (machine.state() == State::DecoderDraining) {
      machine.transition(State::DecoderDraining, State::Done, "source_stopped", log);
    }
    return;
  }
  if (end.natural_eof) {
    if (machine.state() == State::MediaPacedFeeding) {
      machine.transition(State::MediaPacedFeeding, State::EofReached, "natural_eof", log);
    }
    // This second note allows the automatic EofReached -> QueueDrained move: with 0 remaining
    // frames the machine goes on to Done, with 1024 it stays in EofReached.
    machine.note_queue(end.remaining_private_queue_frames, end.decoded_frames, end.consumed_frames, log);
    if (machine.state() == State::QueueDrained) {
      machine.transition(State::QueueDrained, State::Done, "private_queue_drained", log);
    }
  }
}

}  // namespace qov
