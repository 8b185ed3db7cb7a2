#pragma once
// The record of one playback session: which session and receiver it serves,
// its coarse stage, the transport milestones it reached and why it failed if
// it did. The session thread owns one as a local and moves it through its
// stages; the engine only records, so every stage may follow every other and
// no operation refuses. Its mutex makes each operation and each snapshot
// whole for a reader on another thread.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "diagnostics/marker_proofs.hpp"
#include "discovery/records.hpp"
#include "session/session_health.hpp"

namespace qov {

enum class SessionState : uint32_t {
  Parked = 0,
  Arming,
  Priming,
  AcceleratedPreroll,
  Running,
  Draining,
  GracefulPark,
  Faulted
};
inline constexpr std::size_t kSessionStateCount = 8;

// The enumerator's name; "Unknown" beyond the table.
const char* session_state_name(SessionState state);

struct SessionLifecycleProof {
  SessionState state = SessionState::Parked;
  uint64_t session_id = 0;
  std::string receiver;  // AirRxDevice::summary() of the receiver
  MMarkerProofs markers;

  // The health flags read from the markers; strict audio needs all of M1..M10.
  SessionHealth health() const;
  // "<label>: build_package=.. fix_id=.. strict_path_guard=qoAP_ session_id=..
  // state=.. receiver=.. <health summary>", no newline.
  std::string one_line(const std::string& label) const;
};

class StreamSessionEngine {
 public:
  StreamSessionEngine() = default;
  StreamSessionEngine(const StreamSessionEngine&) = delete;
  StreamSessionEngine& operator=(const StreamSessionEngine&) = delete;

  // Starts a fresh proof for the session; the fault text of an earlier run
  // stays until the next `fault`.
  void arm(uint64_t session_id, const AirRxDevice& device);
  void prime();
  void accelerated_preroll();
  void running();
  void draining();
  void graceful_park();
  // Throws nothing: the state is Faulted even when the reason cannot be
  // kept whole for want of memory (then it is cut to the room it had).
  void fault(std::string_view reason) noexcept;
  // Copies every flag, counter and text of the given markers.
  void update_markers(const MMarkerProofs& proofs);

  SessionState state() const;
  uint64_t session_id() const;
  std::string fault_reason() const;
  // A copy of the proof; the fault text is not part of it.
  SessionLifecycleProof snapshot() const;

 private:
  mutable std::mutex mu_;
  SessionLifecycleProof proof_;
  std::string fault_reason_;
};

}  // namespace qov
