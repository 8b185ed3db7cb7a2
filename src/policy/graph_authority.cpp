/*
 * Keeps the phase, record anchor and generation of a session's media graph under one mutex. Each
 * phase operation checks the current phase and then either moves through `set_phase_locked`, which
 * records "Old->New:text" and clears the last error, or refuses through `reject_locked`, which
 * counts the refusal and leaves the phase alone. Media permission in `can_emit_media` joins four
 * facts: a matching generation, no stop, a valid anchor and the Running phase. Once `stop` has
 * run, every transition method either refuses or leaves the phase in Stopping. That holds until
 * `reset` clears the flag and bumps the generation.
 */
#include "policy/graph_authority.hpp"

#include <array>

namespace qov {

namespace {
constexpr std::array<const char*, QoZyproWip016GraphAuthority::kPhaseCount> kPhaseNames = {
    "Parked", "Arming", "Priming", "Running", "SoftReanchor", "Rebuilding", "Stopping"};

// The shared refusal reason for every operation blocked by a stop.
constexpr const char* kStoppingInProgress = "stopping_in_progress";
}  // namespace

using Phase = QoZyproWip016GraphAuthority::Phase;

const char* QoZyproWip016GraphAuthority::name(Phase phase) { return policy_enum_name(kPhaseNames, phase); }

// Clearing last_error_ here means a non-empty error always describes a refusal made after the
// latest accepted move or reset.
void QoZyproWip016GraphAuthority::set_phase_locked(Phase next, const std::string& text) {
  const Phase old = phase_;
  phase_ = next;
  last_transition_ = std::string(name(old)) + "->" + name(next) + ":" + text;
  last_error_.clear();
}

// Only the counter and the two texts change. Phase, anchor, flags and generation are untouched, so
// a refused call has no effect on media permission.
void QoZyproWip016GraphAuthority::reject_locked(const char* op, const char* why, const std::string& reason) {
  ++illegal_transition_count_;
  last_error_ = std::string("op=") + op + " reason=" + why + " phase=" + name(phase_) + " why=" + reason;
  last_transition_ = std::string("reject:") + op + ":" + why;
}

// The generation is incremented, never zeroed: going from 3 to 4 makes every handle bound to 3
// fail can_emit_media. running_epoch_valid_ is cleared, so one_line reports 0 ms until the next
// start_running.
void QoZyproWip016GraphAuthority::reset(uint64_t session_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  phase_ = Phase::Parked;
  anchor_seq_ = 0;
  anchor_rtptime_ = 0;
  record_anchor_valid_ = false;
  running_epoch_valid_ = false;
  stop_requested_ = false;
  soft_reanchor_failed_ = false;
  illegal_transition_count_ = 0;
  stale_generation_reject_count_ = 0;
  session_id_ = session_id;
  ++generation_;
  last_transition_ = "reset:" + reason;
  last_error_.clear();
}

// Accepted from every phase but Stopping, including Running, so arming a running graph stops media
// until start_running is accepted again.
bool QoZyproWip016GraphAuthority::arm(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (phase_ == Phase::Stopping) {
    reject_locked("arm", kStoppingInProgress, reason);
    return false;
  }
  set_phase_locked(Phase::Arming, "arm:" + reason);
  return true;
}

// Clearing soft_reanchor_failed_ turns a Priming left by a failed FLUSH into an ordinary Priming,
// after which resume_soft_reanchor is refused.
bool QoZyproWip016GraphAuthority::prime(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (phase_ == Phase::Stopping) {
    reject_locked("prime", kStoppingInProgress, reason);
    return false;
  }
  soft_reanchor_failed_ = false;
  set_phase_locked(Phase::Priming, "prime:" + reason);
  return true;
}

// Accepted from Arming, Priming, Running, SoftReanchor and Rebuilding. Every acceptance restarts
// the running epoch, so running_epoch_ms counts from the latest accepted start, not the first.
bool QoZyproWip016GraphAuthority::start_running(uint16_t anchor_seq, uint32_t anchor_rtptime,
                                                const std::string& reason, uint64_t now_steady_ns) {
  std::lock_guard<std::mutex> lock(mu_);
  // A stop outlives any later phase change, so the flag is checked as well as
  // the phase.
  if (phase_ == Phase::Stopping || stop_requested_) {
    reject_locked("start_running", kStoppingInProgress, reason);
    return false;
  }
  if (phase_ == Phase::Parked) {
    reject_locked("start_running", "invalid_pre_running_phase", reason);
    return false;
  }
  anchor_seq_ = anchor_seq;
  anchor_rtptime_ = anchor_rtptime;
  record_anchor_valid_ = true;
  running_epoch_valid_ = true;
  running_epoch_ns_ = now_steady_ns;
  soft_reanchor_failed_ = false;
  set_phase_locked(Phase::Running, reason);
  return true;
}

// The new anchor is stored at once, but the phase becomes SoftReanchor, so no media flows until
// finish_soft_reanchor succeeds. Calling it again while already in SoftReanchor simply replaces
// the anchor.
bool QoZyproWip016GraphAuthority::begin_soft_reanchor(uint16_t anchor_seq, uint32_t anchor_rtptime,
                                                      const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (phase_ != Phase::Running && phase_ != Phase::SoftReanchor) {
    reject_locked("begin_soft_reanchor", "requires_running_like", reason);
    return false;
  }
  anchor_seq_ = anchor_seq;
  anchor_rtptime_ = anchor_rtptime;
  record_anchor_valid_ = true;
  set_phase_locked(Phase::SoftReanchor, reason);
  return true;
}

bool QoZyproWip016GraphAuthority::finish_soft_reanchor(bool flush_ok, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (phase_ != Phase::SoftReanchor) {
    reject_locked("finish_soft_reanchor", "requires_soft_reanchor", reason);
    return false;
  }
  // A failed FLUSH leaves the receiver without an agreed anchor: hold media
  // back until a later pass reaches start_running again.
  set_phase_locked(flush_ok ? Phase::Running : Phase::Priming, reason);
  soft_reanchor_failed_ = !flush_ok;
  return true;
}

bool QoZyproWip016GraphAuthority::resume_soft_reanchor(uint16_t anchor_seq, uint32_t anchor_rtptime,
                                                       const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (phase_ != Phase::Priming || !soft_reanchor_failed_ || stop_requested_) {
    reject_locked("resume_soft_reanchor", "requires_priming_after_failed_flush", reason);
    return false;
  }
  anchor_seq_ = anchor_seq;
  anchor_rtptime_ = anchor_rtptime;
  record_anchor_valid_ = true;
  soft_reanchor_failed_ = false;
  set_phase_locked(Phase::SoftReanchor, reason);
  return true;
}

bool QoZyproWip016GraphAuthority::soft_reanchor_failed() const { return policy_locked_read(mu_, soft_reanchor_failed_); }

// The anchor and its valid flag are kept, but the Rebuilding phase blocks media until
// start_running is accepted.
bool QoZyproWip016GraphAuthority::request_rebuild(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (phase_ == Phase::Stopping) {
    reject_locked("request_rebuild", kStoppingInProgress, reason);
    return false;
  }
  set_phase_locked(Phase::Rebuilding, "rebuild:" + reason);
  return true;
}

// The flag is set even when already Stopping; a repeated stop only rewrites last_transition_ and
// keeps any earlier last_error_.
void QoZyproWip016GraphAuthority::stop(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  stop_requested_ = true;
  if (phase_ == Phase::Stopping) {
    last_transition_ = "Stopping:no_op:" + reason;
    return;
  }
  set_phase_locked(Phase::Stopping, "stopping:" + reason);
}

// All four conditions are read under the same lock. For example, with generation_ 4 a caller
// passing 3 gets false even while Running.
bool QoZyproWip016GraphAuthority::can_emit_media(uint64_t generation) const {
  std::lock_guard<std::mutex> lock(mu_);
  return generation == generation_ && !stop_requested_ && record_anchor_valid_ && phase_ == Phase::Running;
}

Phase QoZyproWip016GraphAuthority::phase() const { return policy_locked_read(mu_, phase_); }

uint64_t QoZyproWip016GraphAuthority::generation() const { return policy_locked_read(mu_, generation_); }

bool QoZyproWip016GraphAuthority::stop_requested() const { return policy_locked_read(mu_, stop_requested_); }

uint64_t QoZyproWip016GraphAuthority::session_id() const { return policy_locked_read(mu_, session_id_); }

uint64_t QoZyproWip016GraphAuthority::illegal_transition_count() const { return policy_locked_read(mu_, illegal_transition_count_); }

bool QoZyproWip016GraphAuthority::record_anchor_valid() const { return policy_locked_read(mu_, record_anchor_valid_); }

uint16_t QoZyproWip016GraphAuthority::anchor_seq() const { return policy_locked_read(mu_, anchor_seq_); }

uint32_t QoZyproWip016GraphAuthority::anchor_rtptime() const { return policy_locked_read(mu_, anchor_rtptime_); }

std::string QoZyproWip016GraphAuthority::last_transition() const { return policy_locked_read(mu_, last_transition_); }

std::string QoZyproWip016GraphAuthority::last_error() const { return policy_locked_read(mu_, last_error_); }

std::string QoZyproWip016GraphAuthority::one_line(const std::string& tag, uint64_t now_steady_ns) const {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t running_ms = 0;
  // The comparison prevents an unsigned wrap when a caller passes a time before the epoch. Epoch
  // 5,000,000,000 ns and now 7,250,000,000 ns give 2250 ms; a time before the epoch gives 0.
  if (running_epoch_valid_ && now_steady_ns >= running_epoch_ns_) {
    running_ms = (now_steady_ns - running_epoch_ns_) / 1000000ULL;
  }
  std::string out = tag;
  out += ": session_id=" + std::to_string(session_id_);
  out += " generation=" + std::to_string(generation_);
  out += " phase=";
  out += name(phase_);
  // The beta1_phase_guard, rtsp_state_machine_authority, media_clock and slaves fields are fixed
  // text, not computed from state.
  out += " beta1_phase_guard=true stop_requested=";
  out += policy_bool_text(stop_requested_);
  out += " illegal_transition_count=" + std::to_string(illegal_transition_count_);
  out += " stale_generation_reject_count=" + std::to_string(stale_generation_reject_count_);
  out += " rtsp_state_machine_authority=true media_clock=rtp_44100 record_anchor_valid=";
  out += policy_bool_text(record_anchor_valid_);
  out += " anchor_seq=" + std::to_string(anchor_seq_);
  out += " anchor_rtptime=" + std::to_string(anchor_rtptime_);
  out += " running_epoch_ms=" + std::to_string(running_ms);
  out +=
      " slaves=source_capture_file,hanoi,ddr,audio_worker,packet_spsc,udp_sender,feedback,control_pt85,pt84,"
      "receiver_pll_observer,soft_flush,full_rebuild";
  out += " last_transition=" + last_transition_;
  out += policy_last_error_tail(last_error_);
  return out;
}

}  // namespace qov
