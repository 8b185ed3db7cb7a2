#pragma once
// The order of one receiver session's RTSP life, with three hard gates:
// RECORD only in Ready after both SETUP phases, Playing only after RECORD,
// and an idempotent teardown. The feedback heartbeat asks it before every
// /feedback and every soft FLUSH whether the session is streaming.
//
// Steps can only be reported in their order: there is no public way to move
// the machine to an arbitrary state, so no caller can step around a gate.
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"

namespace qov {

class BrenkMirrorRtspSessionMachine {
 public:
  enum class State : uint32_t {
    Disconnected = 0,
    Connected,
    Paired,
    SetupPhase1,
    Ready,
    Playing,
    Paused,
    TearingDown
  };
  static constexpr std::size_t kStateCount = 8;

  BrenkMirrorRtspSessionMachine() = default;
  BrenkMirrorRtspSessionMachine(const BrenkMirrorRtspSessionMachine&) = delete;
  BrenkMirrorRtspSessionMachine& operator=(const BrenkMirrorRtspSessionMachine&) = delete;

  void reset(uint64_t session_id, const std::string& reason);

  bool set_connected(std::string& log);
  bool set_paired(std::string& log);
  bool process_setup_phase1(std::string& log);
  bool process_setup_phase2(std::string& log);
  // RECORD does not move the state; it records the proof that allows play.
  bool note_record_ok(std::string& log);
  bool start_playing(std::string& log);
  // Changes nothing; a refusal only appends its line.
  bool require_streaming_like(const std::string& op, std::string& log) const;
  void note_feedback_ok();
  void note_flush_result(bool ok);
  // Allowed from every state; a second call is a no-op with a line of its own.
  void teardown(std::string& log, const std::string& why);

  State state() const;
  uint64_t session_id() const;
  uint64_t generation() const;
  uint64_t illegal_transition_count() const;
  uint64_t stale_event_count() const;
  bool setup1_ok() const;
  bool setup2_ok() const;
  bool record_ok() const;
  bool feedback_ok() const;
  bool flush_ok() const;
  std::string last_transition() const;
  std::string last_error() const;

  std::string one_line(const std::string& tag) const;

  static const char* name(State state);

 private:
  bool transition_locked(State expected, State next, const std::string& op, std::string& log);
  std::string ids_locked() const;
  bool streaming_like_locked() const;

  mutable std::mutex mu_;
  State state_ = State::Disconnected;
  uint64_t session_id_ = 0;
  uint64_t generation_ = 0;
  uint64_t illegal_transition_count_ = 0;
  uint64_t stale_event_count_ = 0;
  bool setup1_ok_ = false;
  bool setup2_ok_ = false;
  bool record_ok_ = false;
  bool feedback_ok_ = false;
  bool flush_ok_ = false;
  std::string last_transition_ = "initial";
  std::string last_error_;
};

}  // namespace qov
