#pragma once
// What one connect cycle of a playback session shares with its supervision
// threads (the stop watcher, the feedback heartbeat and the health monitor):
// the stop flags, the heartbeat counters and the rebuild request.
//
// A rebuild request is only valid while the cycle streams: once the session
// thread has begun its teardown, a request (a /feedback failing while the
// stream drains, a receiver closing the control connection as the session
// ends) is refused, so a natural end or a stop is never turned into a
// recovery. Requests made before the teardown began are kept and decide it.
#include <atomic>
#include <cstdint>

namespace qov {

class SessionCycleFlags {
 public:
  SessionCycleFlags() = default;
  SessionCycleFlags(const SessionCycleFlags&) = delete;
  SessionCycleFlags& operator=(const SessionCycleFlags&) = delete;

  // Stop the source pump, the bridge and the primer of this cycle.
  std::atomic<bool> capture_stop{false};
  // 1 ends the stop watcher (set by the teardown before joining it).
  std::atomic<uint64_t> watcher_release{0};
  std::atomic<bool> heartbeat_stop{false};
  std::atomic<bool> monitor_stop{false};
  std::atomic<bool> heartbeat_hard_fault{false};
  std::atomic<uint64_t> feedback_attempts{0};
  std::atomic<uint64_t> feedback_ok{0};
  std::atomic<uint64_t> feedback_fail{0};
  std::atomic<uint32_t> feedback_fail_streak{0};
  std::atomic<uint32_t> feedback_interval_ms{2000};

  // Back to the values of a cycle whose side threads are about to start.
  void reset_for_cycle();

  // A health thread asks for a full rebuild of the session's connection.
  // True when the request counts (it also raises capture_stop); false when
  // the teardown had already begun (nothing changes).
  bool request_rebuild();
  // True once a request counted in this cycle.
  bool rebuild_requested() const;
  // The session thread, where the teardown begins: from here on requests
  // are refused. Returns whether a rebuild had been requested before.
  bool begin_teardown();
  bool teardown_begun() const;

 private:
  enum : uint32_t { kStreaming = 0, kRebuildRequested = 1, kTeardownPlain = 2, kTeardownAfterRebuild = 3 };
  std::atomic<uint32_t> end_state_{kStreaming};
};

}  // namespace qov
