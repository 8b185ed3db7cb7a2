#pragma once
// What one connect cycle of a playback session shares with its supervision
// threads (the stop watcher, the feedback heartbeat and the health monitor):
// the stop flags, the heartbeat counters and the rebuild request.
//
// A rebuild request counts until the session thread has stopped and joined
// every supervision thread of the cycle: a dead control connection found
// while the bridge still drains, or a render verdict of the monitor's last
// round, rebuilds the session like one found while the source ran. Only
// then does the teardown take the verdict (begin_teardown); a stop still
// wins over a rebuild there. No thread that asks is left running by then,
// so the refusal after it only guards a late caller.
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
  // the teardown had already taken its verdict (nothing changes).
  bool request_rebuild();
  // True once a request counted in this cycle.
  bool rebuild_requested() const;
  // The session thread, once the supervision threads have been joined:
  // from here on requests are refused. Returns whether a rebuild had been
  // requested before.
  bool begin_teardown();
  bool teardown_begun() const;

 private:
  enum : uint32_t { kStreaming = 0, kRebuildRequested = 1, kTeardownPlain = 2, kTeardownAfterRebuild = 3 };
  std::atomic<uint32_t> end_state_{kStreaming};
};

}  // namespace qov
