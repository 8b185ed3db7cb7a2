#pragma once
// Grades the encrypted RTSP control session of a running stream from the
// outcome of each /feedback: consecutive misses and protocol errors since the
// last success walk a ladder from healthy to "rebuild required". The grade
// follows the streaks, not the previous state, so a dead connection followed
// by a timeout reads the miss streak again. Every event is accepted and
// written; the heartbeat and the session thread both drive one instance.
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"

namespace qov {

class QoZyproControlSessionHealthMachine {
 public:
  enum class State : uint32_t {
    Parked = 0,
    ControlHealthy,
    FeedbackMiss1,
    FeedbackWeak,
    ControlDegraded,
    ControlSuspect,
    ControlDead,
    RebuildRequired
  };
  static constexpr std::size_t kStateCount = 8;

  enum class Event : uint32_t {
    FeedbackOk = 0,
    FeedbackTimeout,
    TcpSocketError,
    EventChannelDead,
    RtspSemanticError,
    RtpStillFlowing,
    Stop
  };
  static constexpr std::size_t kEventCount = 7;

  QoZyproControlSessionHealthMachine() = default;
  QoZyproControlSessionHealthMachine(const QoZyproControlSessionHealthMachine&) = delete;
  QoZyproControlSessionHealthMachine& operator=(const QoZyproControlSessionHealthMachine&) = delete;

  void reset(uint64_t session_id, const std::string& reason);
  // Always writes its line, also when nothing changed.
  void apply(Event event, std::string& log);

  bool rebuild_required() const;
  State state() const;
  uint64_t session_id() const;
  uint32_t feedback_miss_streak() const;
  uint32_t semantic_error_streak() const;
  std::string last_transition() const;

  std::string one_line(const std::string& tag) const;

  static const char* name(State state);
  static const char* event_name(Event event);

 private:
  bool rebuild_required_locked() const;

  mutable std::mutex mu_;
  State state_ = State::Parked;
  uint64_t session_id_ = 0;
  uint32_t feedback_miss_streak_ = 0;
  uint32_t semantic_error_streak_ = 0;
  std::string last_transition_ = "initial";
};

}  // namespace qov
