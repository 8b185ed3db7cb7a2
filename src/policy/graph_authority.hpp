#pragma once
// The one authority over a session's master clock graph: source, reservoir,
// audio worker, packet queue and UDP sender, timed by the RTP timestamp at
// 44100 Hz. Every media packet of the system asks `can_emit_media` for the
// generation its stream handle was bound to; a `reset` starts a new generation,
// so a handle left over from an earlier pass can never send again, and a stop
// silences every generation until the next reset.
//
// The authority takes no log text: its callers log `one_line` summaries. It
// reads no clock; the caller passes the steady-clock time in nanoseconds.
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"

namespace qov {

class QoZyproWip016GraphAuthority {
 public:
  enum class Phase : uint32_t { Parked = 0, Arming, Priming, Running, SoftReanchor, Rebuilding, Stopping };
  static constexpr std::size_t kPhaseCount = 7;

  QoZyproWip016GraphAuthority() = default;
  QoZyproWip016GraphAuthority(const QoZyproWip016GraphAuthority&) = delete;
  QoZyproWip016GraphAuthority& operator=(const QoZyproWip016GraphAuthority&) = delete;

  void reset(uint64_t session_id, const std::string& reason);
  // Each returns whether the phase change was accepted; a refusal leaves the
  // phase, anchor, flags and generation as they were and counts once.
  bool arm(const std::string& reason);
  bool prime(const std::string& reason);
  bool start_running(uint16_t anchor_seq, uint32_t anchor_rtptime, const std::string& reason,
                     uint64_t now_steady_ns);
  bool begin_soft_reanchor(uint16_t anchor_seq, uint32_t anchor_rtptime, const std::string& reason);
  bool finish_soft_reanchor(bool flush_ok, const std::string& reason);
  // A FLUSH that failed leaves the graph in Priming, where no media flows; a
  // later re-anchor of the same stream starts from there again (Priming ->
  // SoftReanchor). Refused in every other case, above all in the Priming of
  // a stream that has not yet run, and after a stop.
  bool resume_soft_reanchor(uint16_t anchor_seq, uint32_t anchor_rtptime, const std::string& reason);
  // True while the graph sits in Priming because its last FLUSH failed.
  bool soft_reanchor_failed() const;
  bool request_rebuild(const std::string& reason);
  // Never refused; from here on nothing emits until `reset`.
  void stop(const std::string& reason);

  // Asked before every UDP media packet: one lock, no allocation, no text.
  bool can_emit_media(uint64_t generation) const;

  Phase phase() const;
  uint64_t generation() const;
  bool stop_requested() const;
  uint64_t session_id() const;
  uint64_t illegal_transition_count() const;
  bool record_anchor_valid() const;
  uint16_t anchor_seq() const;
  uint32_t anchor_rtptime() const;
  std::string last_transition() const;
  std::string last_error() const;

  std::string one_line(const std::string& tag, uint64_t now_steady_ns) const;

  static const char* name(Phase phase);

 private:
  void set_phase_locked(Phase next, const std::string& text);
  void reject_locked(const char* op, const char* why, const std::string& reason);

  mutable std::mutex mu_;
  uint64_t session_id_ = 0;
  uint64_t generation_ = 0;
  uint64_t illegal_transition_count_ = 0;
  uint64_t stale_generation_reject_count_ = 0;
  Phase phase_ = Phase::Parked;
  uint16_t anchor_seq_ = 0;
  uint32_t anchor_rtptime_ = 0;
  bool record_anchor_valid_ = false;
  bool running_epoch_valid_ = false;
  bool stop_requested_ = false;
  bool soft_reanchor_failed_ = false;
  uint64_t running_epoch_ns_ = 0;
  std::string last_transition_ = "initial";
  std::string last_error_;
};

}  // namespace qov
