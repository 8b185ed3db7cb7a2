#pragma once
// The low-water controller of the lab-only Experiment-30 engine of a stream's
// audio worker. Once per worker wake it looks at the playable reserve (whole
// packets in the worker's PCM cache plus encoded packets waiting to be sent)
// and tells the worker how many source blocks it may take, how many packets to
// refill, and when the source must be stopped cleanly because the reserve stays
// critical while nothing moves. The worker owns one as a local object; only an
// enabled engine drives `decide`, so in normal streaming it stays Disabled.
// Times are the caller's steady-clock microseconds; 0 means "not set".
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"

namespace qov {

class QoZyproExperiment30LowWaterMachine {
 public:
  enum class State : uint32_t { Disabled = 0, Priming, Steady, RefillBoost, CriticalGuard, ControlledStop };
  static constexpr std::size_t kStateCount = 6;

  struct Observation {
    bool enabled = false;
    bool prime_complete = false;
    uint64_t ddr_frames = 0;
    uint64_t packet_queue_packets = 0;
    uint64_t queued_source_ddr_frames = 0;
    uint64_t inflight_frames = 0;
    uint64_t progress_marker = 0;
    uint64_t now_us = 0;
  };

  struct Decision {
    State state = State::Disabled;
    uint64_t source_pop_limit = 1;
    uint64_t packet_refill_target = 0;
    bool source_pop_allowed = true;
    bool controlled_stop = false;
    std::string reason = "disabled";
  };

  QoZyproExperiment30LowWaterMachine() = default;
  QoZyproExperiment30LowWaterMachine(const QoZyproExperiment30LowWaterMachine&) = delete;
  QoZyproExperiment30LowWaterMachine& operator=(const QoZyproExperiment30LowWaterMachine&) = delete;

  void reset(uint64_t session_id, const std::string& reason);
  // One tick; appends the STATE line when the state changed.
  Decision decide(const Observation& observation, std::string& line);

  State state() const;
  uint64_t low_water_events() const;
  uint64_t refill_entries() const;
  uint64_t critical_entries() const;
  uint64_t packet_queue_empty_events() const;
  // 0 while no tick has been seen.
  uint64_t min_playable_reserve_packets() const;
  uint64_t max_refill_duration_us() const;
  std::string last_transition() const;
  std::string one_line(const std::string& tag) const;

  static const char* name(State state);

 private:
  static constexpr uint64_t kNoReserve = std::numeric_limits<uint64_t>::max();
  void begin_refill_locked(uint64_t now_us);
  void close_episode_recorded_locked(uint64_t now_us);
  void close_episode_unrecorded_locked();

  mutable std::mutex mu_;
  uint64_t session_id_ = 0;
  State state_ = State::Disabled;
  uint64_t steady_recovery_ticks_ = 0;
  uint64_t critical_candidate_ticks_ = 0;
  uint64_t critical_recovery_ticks_ = 0;
  uint64_t critical_candidate_first_us_ = 0;
  uint64_t critical_recovery_first_us_ = 0;
  uint64_t steady_recovery_first_us_ = 0;
  uint64_t low_water_events_ = 0;
  uint64_t refill_entries_ = 0;
  uint64_t critical_entries_ = 0;
  uint64_t packet_queue_empty_events_ = 0;
  bool packet_queue_was_empty_ = false;
  uint64_t min_playable_reserve_packets_ = kNoReserve;
  bool refill_episode_active_ = false;
  uint64_t episode_start_us_ = 0;
  uint64_t critical_guard_entry_us_ = 0;
  uint64_t max_refill_duration_us_ = 0;
  uint64_t last_progress_marker_ = 0;
  uint64_t last_progress_us_ = 0;
  std::string last_transition_ = "initial";
};

}  // namespace qov
