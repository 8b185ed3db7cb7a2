#pragma once
// The life of a session's buffer profile: editable in the window, captured at
// Play together with the effective profile the source policy made of it,
// committed for the session, locked while it runs (a session never changes
// its profile midstream), a change asked for meanwhile kept for the next
// session, released after the stop. The machine records and describes; every
// move is unconditional and nothing is refused.
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"
#include "policy/source_policy_selection.hpp"

namespace qov {

class QoZyproPolicyLifecycleMachine {
 public:
  using ProfileKind = QoZyproSourcePolicySelectionMachine::ProfileKind;

  enum class State : uint32_t {
    EditableInUI = 0,
    CapturedAtPlayPressed,
    CommittedForSession,
    LockedDuringRunning,
    PendingNextSession,
    ReleasedAfterStop
  };
  static constexpr std::size_t kStateCount = 6;

  QoZyproPolicyLifecycleMachine() = default;
  QoZyproPolicyLifecycleMachine(const QoZyproPolicyLifecycleMachine&) = delete;
  QoZyproPolicyLifecycleMachine& operator=(const QoZyproPolicyLifecycleMachine&) = delete;

  void reset(uint64_t session_id, const std::string& reason);
  // Each move is accepted in every state and appends its POLICY_LIFECYCLE line.
  void capture(ProfileKind requested, ProfileKind effective, std::string& log);
  void commit(std::string& log);
  void lock_running(std::string& log);
  // Keeps `profile` for the next session; the running session's stays.
  void request_next(ProfileKind profile, std::string& log);
  void release_after_stop(std::string& log);

  State state() const;
  std::string last_transition() const;
  std::string one_line(const std::string& tag) const;

  static const char* name(State state);

 private:
  // Sets the state and "<previous>-><next>:<op>"; returns the line head with
  // its from and to pairs.
  std::string move_locked(State next, const char* op);

  mutable std::mutex mu_;
  uint64_t session_id_ = 0;
  State state_ = State::EditableInUI;
  ProfileKind requested_ = ProfileKind::None;
  ProfileKind effective_ = ProfileKind::None;
  ProfileKind pending_next_ = ProfileKind::None;
  std::string last_transition_ = "initial";
};

}  // namespace qov
