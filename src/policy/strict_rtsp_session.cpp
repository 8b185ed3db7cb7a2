/*
 * Enforces the order of one RTSP receiver session under a mutex, holding proof flags for both
 * SETUP phases, RECORD, feedback and flush next to the state. Each public step locks `mu_` once
 * and then calls only `_locked` helpers, so the state check, the change and the log line are one
 * atomic step. Rejections append a STATE_REJECT line and raise `illegal_transition_count_`, while
 * events that arrive outside Playing or Paused raise `stale_event_count_` instead. `reset` clears
 * the proofs and counters and bumps `generation_`, which every log line carries through
 * `ids_locked`.
 */
#include "policy/strict_rtsp_session.hpp"

#include <array>

namespace qov {

namespace {
// Indexed by the numeric State value, so the names must stay in enum order; the array size is tied
// to kStateCount, which makes a missing name a compile error.
constexpr std::array<const char*, BrenkMirrorRtspSessionMachine::kStateCount> kStateNames = {
    "Disconnected", "Connected", "Paired", "SetupPhase1", "Ready", "Playing", "Paused", "TearingDown"};
constexpr const char* kPrefix = "qoVASKgtk BETA1_BRENK_RTSP_";
}  // namespace

using State = BrenkMirrorRtspSessionMachine::State;

const char* BrenkMirrorRtspSessionMachine::name(State state) { return policy_enum_name(kStateNames, state); }

// Only called with `mu_` held; `generation_` tells apart the runs of one session_id across resets.
std::string BrenkMirrorRtspSessionMachine::ids_locked() const {
  return "session_id=" + std::to_string(session_id_) + " generation=" + std::to_string(generation_);
}

// Feedback, flush and the streaming gate all count Paused as streaming, the same as Playing.
bool BrenkMirrorRtspSessionMachine::streaming_like_locked() const {
  return state_ == State::Playing || state_ == State::Paused;
}

void BrenkMirrorRtspSessionMachine::reset(uint64_t session_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::Disconnected;
  setup1_ok_ = setup2_ok_ = record_ok_ = feedback_ok_ = flush_ok_ = false;
  illegal_transition_count_ = 0;
  stale_event_count_ = 0;
  session_id_ = session_id;
  // `generation_` is never cleared, so a log line from before a reset can be told apart from one
  // after it even when the session_id is reused.
  ++generation_;
  last_transition_ = "reset:" + reason;
  last_error_.clear();
}

// The shared helper is given two line builders. The reject builder is the only place here where
// the illegal count rises, so the count goes up only when the helper takes its reject path.
bool BrenkMirrorRtspSessionMachine::transition_locked(State expected, State next, const std::string& op,
                                                      std::string& log) {
  return policy_guarded_transition_locked(
      state_, last_transition_, last_error_, expected, next, op, &name, log,
      [&] {
        return std::string(kPrefix) + "STATE_TRANSITION: " + ids_locked() + " op=" + op + " from=" +
               name(expected) + " to=" + name(next) + " beta1=true";
      },
      [&](State actual) {
        ++illegal_transition_count_;
        return std::string(kPrefix) + "STATE_REJECT: " + ids_locked() + " op=" + op + " expected=" +
               name(expected) + " actual=" + name(actual) + " policy=strict_session_mirror_beta1";
      });
}

bool BrenkMirrorRtspSessionMachine::set_connected(std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  return transition_locked(State::Disconnected, State::Connected, "set_connected", log);
}

bool BrenkMirrorRtspSessionMachine::set_paired(std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  return transition_locked(State::Connected, State::Paired, "set_paired", log);
}

bool BrenkMirrorRtspSessionMachine::process_setup_phase1(std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  // The proof flag is set only after the state change succeeded, so a refused SETUP leaves
  // `setup1_ok_` false.
  if (!transition_locked(State::Paired, State::SetupPhase1, "process_setup_phase1", log)) return false;
  setup1_ok_ = true;
  return true;
}

bool BrenkMirrorRtspSessionMachine::process_setup_phase2(std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!transition_locked(State::SetupPhase1, State::Ready, "process_setup_phase2", log)) return false;
  setup2_ok_ = true;
  return true;
}

bool BrenkMirrorRtspSessionMachine::note_record_ok(std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  // The flags are checked as well as the state, so reaching Ready by some other route is still not
  // enough. A second RECORD in Ready passes again and only rewrites the line.
  if (state_ == State::Ready && setup1_ok_ && setup2_ok_) {
    record_ok_ = true;
    last_transition_ = "Ready:record_with_info_ok";
    policy_append_line(log, std::string(kPrefix) + "RECORD_OK: " + ids_locked() +
                                " state=Ready record_with_info_ok=true next_allowed=start_playing");
    return true;
  }
  // Unlike `require_streaming_like`, a refused RECORD counts as illegal and overwrites
  // `last_error_`.
  ++illegal_transition_count_;
  last_error_ = std::string("RECORD requires Ready+setup proofs actual=") + name(state_) +
                " setup1_ok=" + policy_bool_text(setup1_ok_) + " setup2_ok=" + policy_bool_text(setup2_ok_);
  policy_append_line(log, std::string(kPrefix) + "STATE_REJECT: " + ids_locked() +
                              " op=record_with_info expected=Ready_with_setup1_setup2_proof actual=" +
                              name(state_) + " setup1_ok=" + policy_bool_text(setup1_ok_) +
                              " setup2_ok=" + policy_bool_text(setup2_ok_) +
                              " policy=beta1_record_before_play_hard_gate");
  return false;
}

bool BrenkMirrorRtspSessionMachine::start_playing(std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  // When all four conditions hold, the state is already Ready, so the guarded move below matches
  // its expected state and logs its own STATE_TRANSITION line.
  if (state_ == State::Ready && setup1_ok_ && setup2_ok_ && record_ok_) {
    return transition_locked(State::Ready, State::Playing, "start_playing", log);
  }
  // A refusal at the gate logs all three proofs, so the line shows which one was missing, for
  // example record_ok=false when SETUP succeeded but RECORD was never seen.
  ++illegal_transition_count_;
  last_error_ = std::string("start_playing requires Ready+SETUP1+SETUP2+RECORD actual=") + name(state_);
  policy_append_line(log, std::string(kPrefix) + "STATE_REJECT: " + ids_locked() +
                              " op=start_playing expected=Ready_with_record_proof actual=" + name(state_) +
                              " setup1_ok=" + policy_bool_text(setup1_ok_) +
                              " setup2_ok=" + policy_bool_text(setup2_ok_) +
                              " record_ok=" + policy_bool_text(record_ok_) +
                              " policy=beta1_no_playing_without_RECORD");
  return false;
}

bool BrenkMirrorRtspSessionMachine::require_streaming_like(const std::string& op, std::string& log) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Both a streaming state and the RECORD proof are required. This check is a pure query: it
  // raises no counter and leaves `last_error_` untouched.
  if (streaming_like_locked() && record_ok_) return true;
  policy_append_line(log, std::string(kPrefix) + "STATE_REJECT: " + ids_locked() + " op=" + op +
                              " expected=Playing_or_Paused_with_RECORD actual=" + name(state_) +
                              " record_ok=" + policy_bool_text(record_ok_) +
                              " policy=strict_session_mirror_beta1");
  return false;
}

void BrenkMirrorRtspSessionMachine::note_feedback_ok() {
  std::lock_guard<std::mutex> lock(mu_);
  // A feedback reply that arrives after teardown or before play only raises the stale count and
  // does not set the proof.
  if (streaming_like_locked()) {
    feedback_ok_ = true;
  } else {
    ++stale_event_count_;
  }
}

void BrenkMirrorRtspSessionMachine::note_flush_result(bool ok) {
  std::lock_guard<std::mutex> lock(mu_);
  if (streaming_like_locked()) {
    // The flag is sticky: once any flush succeeds while streaming, a later failure does not clear
    // it.
    flush_ok_ = flush_ok_ || ok;
  } else if (ok) {
    ++stale_event_count_;
  }
}

void BrenkMirrorRtspSessionMachine::teardown(std::string& log, const std::string& why) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ == State::TearingDown) {
    policy_append_line(log, std::string(kPrefix) + "STATE_TEARDOWN_NOOP: " + ids_locked() +
                                " state=TearingDown why=" + why);
    return;
  }
  // Teardown is accepted from every state, even Disconnected. It keeps the proof flags, so
  // `one_line` still shows how far the session got. None of the step methods here starts from
  // TearingDown, so only `reset` brings the machine back to Disconnected.
  const State old = state_;
  state_ = State::TearingDown;
  // For example, stopping from Playing with why "user_stop" records
  // "Playing->TearingDown:user_stop".
  last_transition_ = std::string(name(old)) + "->TearingDown:" + why;
  policy_append_line(log, std::string(kPrefix) + "STATE_TRANSITION: " + ids_locked() +
                              " op=set_tearing_down from=" + name(old) + " to=TearingDown why=" + why +
                              " beta1_idempotent_stop=true");
}

// Each accessor takes the lock on its own, so reading two of them in a row can see a change in
// between. `one_line` reads everything under one lock.
State BrenkMirrorRtspSessionMachine::state() const { return policy_locked_read(mu_, state_); }
uint64_t BrenkMirrorRtspSessionMachine::session_id() const { return policy_locked_read(mu_, session_id_); }
uint64_t BrenkMirrorRtspSessionMachine::generation() const { return policy_locked_read(mu_, generation_); }
uint64_t BrenkMirrorRtspSessionMachine::illegal_transition_count() const { return policy_locked_read(mu_, illegal_transition_count_); }
uint64_t BrenkMirrorRtspSessionMachine::stale_event_count() const { return policy_locked_read(mu_, stale_event_count_); }
bool BrenkMirrorRtspSessionMachine::setup1_ok() const { return policy_locked_read(mu_, setup1_ok_); }
bool BrenkMirrorRtspSessionMachine::setup2_ok() const { return policy_locked_read(mu_, setup2_ok_); }
bool BrenkMirrorRtspSessionMachine::record_ok() const { return policy_locked_read(mu_, record_ok_); }
bool BrenkMirrorRtspSessionMachine::feedback_ok() const { return policy_locked_read(mu_, feedback_ok_); }
bool BrenkMirrorRtspSessionMachine::flush_ok() const { return policy_locked_read(mu_, flush_ok_); }
std::string BrenkMirrorRtspSessionMachine::last_transition() const { return policy_locked_read(mu_, last_transition_); }
std::string BrenkMirrorRtspSessionMachine::last_error() const { return policy_locked_read(mu_, last_error_); }

// One consistent snapshot of the whole machine, built under a single lock for status and log
// output.
std::string BrenkMirrorRtspSessionMachine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out = tag + ": " + ids_locked();
  out += " state=";
  out += name(state_);
  out += " setup1_ok=";
  out += policy_bool_text(setup1_ok_);
  out += " setup2_ok=";
  out += policy_bool_text(setup2_ok_);
  out += " record_ok=";
  out += policy_bool_text(record_ok_);
  out += " feedback_ok=";
  out += policy_bool_text(feedback_ok_);
  out += " flush_ok=";
  out += policy_bool_text(flush_ok_);
  out += " illegal_transition_count=" + std::to_string(illegal_transition_count_);
  out += " stale_event_count=" + std::to_string(stale_event_count_);
  out += " record_before_play_hard_gate=true last_transition=" + last_transition_;
  out += policy_last_error_tail(last_error_);
  return out;
}

}  // namespace qov
