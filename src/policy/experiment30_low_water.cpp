/*
 * Decides, tick by tick, how much staged source audio a session may pull and how many packets to
 * refill. It works from ddr frames, queued packets, staged source frames and in-flight frames.
 * decide is the only entry point: under mu_ it folds each Observation into running statistics,
 * then moves between Disabled, Priming, Steady, RefillBoost, CriticalGuard and the latched
 * ControlledStop. Each move needs a tick count and a minimum time span, which act as hysteresis. A
 * refill episode opens on the first low-water entry and its length is recorded when it closes on
 * return to Steady.
 */
#include "policy/experiment30_low_water.hpp"

#include <algorithm>
#include <array>

namespace qov {

using Machine = QoZyproExperiment30LowWaterMachine;
using State = Machine::State;

namespace {
constexpr std::array<const char*, Machine::kStateCount> kNames = {"Disabled",    "Priming",       "Steady",
                                                                  "RefillBoost", "CriticalGuard", "ControlledStop"};
// Frames per packet; every frame threshold below is a multiple of it, e.g. 704, 1056 and 1408 are
// two, three and four packets.
constexpr uint64_t kPacket = 352;
constexpr uint64_t kSourceCapFrames = 2112;  // six packets of staged source audio

// A run's span counts only when `now` is not earlier than its first tick.
bool span_at_least(uint64_t now, uint64_t first, uint64_t span) { return now >= first && now - first >= span; }
std::string u(uint64_t v) { return std::to_string(v); }
}  // namespace

const char* Machine::name(State state) { return policy_enum_name(kNames, state); }

void Machine::reset(uint64_t session_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  session_id_ = session_id;
  state_ = State::Disabled;
  steady_recovery_ticks_ = critical_candidate_ticks_ = critical_recovery_ticks_ = 0;
  critical_candidate_first_us_ = critical_recovery_first_us_ = steady_recovery_first_us_ = 0;
  low_water_events_ = refill_entries_ = critical_entries_ = packet_queue_empty_events_ = 0;
  packet_queue_was_empty_ = false;
  min_playable_reserve_packets_ = kNoReserve;
  refill_episode_active_ = false;
  episode_start_us_ = critical_guard_entry_us_ = max_refill_duration_us_ = 0;
  last_progress_marker_ = last_progress_us_ = 0;
  last_transition_ = "reset:" + reason;
}

// Opens an episode only when none is active, so low_water_events_ counts episodes rather than
// entries. refill_entries_ grows only when the state actually changes into RefillBoost, and both
// recovery counters restart.
void Machine::begin_refill_locked(uint64_t now_us) {
  if (!refill_episode_active_) {
    refill_episode_active_ = true;
    ++low_water_events_;
    episode_start_us_ = now_us;
  }
  if (state_ != State::RefillBoost) ++refill_entries_;
  state_ = State::RefillBoost;
  steady_recovery_ticks_ = 0;
  critical_recovery_ticks_ = 0;
}

void Machine::close_episode_recorded_locked(uint64_t now_us) {
  // Only an active episode with a nonzero start no later than now is measured, so
  // max_refill_duration_us_ keeps the longest completed episode.
  if (refill_episode_active_ && episode_start_us_ > 0 && episode_start_us_ <= now_us) {
    max_refill_duration_us_ = std::max(max_refill_duration_us_, now_us - episode_start_us_);
  }
  close_episode_unrecorded_locked();
}

void Machine::close_episode_unrecorded_locked() {
  refill_episode_active_ = false;
  episode_start_us_ = 0;
}

Machine::Decision Machine::decide(const Observation& o, std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const State old = state_;
  const uint64_t now = o.now_us;
  // Playable reserve in whole packets, with ddr frames floored: 1100 ddr frames and 2 queued
  // packets give 1100/352 = 3, plus 2 = 5.
  const uint64_t reserve = o.ddr_frames / kPacket + o.packet_queue_packets;

  // Updated before the enabled check, so disabled ticks still lower the minimum. An empty queue
  // counts once per run of empty ticks, and only while enabled.
  min_playable_reserve_packets_ = std::min(min_playable_reserve_packets_, reserve);
  const bool empty = o.enabled && o.packet_queue_packets == 0;
  if (empty && !packet_queue_was_empty_) ++packet_queue_empty_events_;
  packet_queue_was_empty_ = empty;
  // last_progress_us_ holds the time of the last marker change and is seeded on the first tick;
  // CriticalGuard measures time without progress from it.
  if (o.progress_marker != last_progress_marker_) {
    last_progress_marker_ = o.progress_marker;
    last_progress_us_ = now;
  } else if (last_progress_us_ == 0) {
    last_progress_us_ = now;
  }

  Decision d;
  // Pulling is allowed only while one more packet keeps the staged source within six packets and
  // at most one packet is in flight. For example, 1760 queued frames fit (1760 + 352 = 2112), but
  // 1761 do not.
  const bool fits = o.queued_source_ddr_frames + kPacket <= kSourceCapFrames && o.inflight_frames <= kPacket;

  // Disabling overrides every state, including the ControlledStop latch, and ends any episode
  // without recording its length.
  if (!o.enabled) {
    close_episode_unrecorded_locked();
    state_ = State::Disabled;
    critical_candidate_ticks_ = critical_recovery_ticks_ = 0;
    critical_candidate_first_us_ = critical_recovery_first_us_ = steady_recovery_first_us_ = 0;
    d = Decision{State::Disabled, 1, 0, false, false, "experiment_disabled_or_graceful_drain"};
  } else if (state_ == State::ControlledStop) {
    d = Decision{State::ControlledStop, 1, 0, false, true, "controlled_stop_latched"};
  } else if (!o.prime_complete) {
    state_ = State::Priming;
    steady_recovery_ticks_ = critical_candidate_ticks_ = critical_recovery_ticks_ = 0;
    critical_candidate_first_us_ = critical_recovery_first_us_ = steady_recovery_first_us_ = 0;
    d = Decision{State::Priming, 2, 2, fits, false, "startup_prime_to_four_packet_ddr_plus_two_packet_queue"};
  } else {
    // critical means at most two playable packets. band means not critical, with at least two
    // queued packets and 1056 ddr frames. band_six also needs 1408 ddr frames and a reserve of
    // six, the bar for leaving RefillBoost; four_packet is the lower bar for leaving
    // CriticalGuard.
    const bool critical = reserve <= 2;
    const bool band = !critical && o.packet_queue_packets >= 2 && o.ddr_frames >= 1056;
    const bool band_six = band && o.ddr_frames >= 1408 && reserve >= 6;
    const bool four_packet = o.packet_queue_packets >= 1 && o.ddr_frames >= 704 && reserve >= 4;
    bool stop = false;

    auto candidate_first = [&](const char* why) {
      critical_candidate_ticks_ = 1;
      critical_candidate_first_us_ = now;
      begin_refill_locked(now);
      d.reason = why;
    };

    switch (state_) {
      case State::Disabled:
      case State::Priming:
      case State::Steady:
        // A critical tick here leads to RefillBoost as the first candidate, never straight to
        // CriticalGuard; reaching CriticalGuard takes a second critical tick at least 8 ms later.
        if (critical) {
          candidate_first("critical_candidate_refill_first_tick");
        } else if (!band) {
          critical_candidate_ticks_ = 0;
          begin_refill_locked(now);
          d.reason = state_ == State::RefillBoost && old == State::Steady ? "steady_low_water_enter_refill"
                                                                          : "low_water_refill_episode_start";
        } else if (state_ == State::Steady) {
          steady_recovery_ticks_ = 0;
          critical_candidate_ticks_ = 0;
          d.reason = "steady_band";
        } else {
          close_episode_recorded_locked(now);
          state_ = State::Steady;
          d.reason = "prime_complete_steady_band";
        }
        break;
      case State::RefillBoost:
        if (critical) {
          steady_recovery_ticks_ = 0;
          steady_recovery_first_us_ = 0;
          if (critical_candidate_ticks_ == 0) {
            critical_candidate_ticks_ = 1;
            critical_candidate_first_us_ = now;
            d.reason = "critical_candidate_refill_hold";
          } else {
            ++critical_candidate_ticks_;
            // Needs two critical ticks spanning at least 8000 us. With ticks at 1000, 5000 and
            // 9000 us, the second holds (span 4000) and the third enters CriticalGuard (span
            // 8000).
            if (critical_candidate_ticks_ >= 2 && span_at_least(now, critical_candidate_first_us_, 8000)) {
              if (!refill_episode_active_) {
                refill_episode_active_ = true;
                ++low_water_events_;
                episode_start_us_ = now;
              }
              ++critical_entries_;
              state_ = State::CriticalGuard;
              critical_guard_entry_us_ = now;
              critical_recovery_ticks_ = 0;
              d.reason = "critical_two_consecutive_ticks";
            } else {
              d.reason = "critical_candidate_refill_hold";
            }
          }
        } else if (band_six) {
          critical_candidate_ticks_ = 0;
          critical_candidate_first_us_ = 0;
          if (steady_recovery_ticks_ == 0) {
            steady_recovery_ticks_ = 1;
            steady_recovery_first_us_ = now;
            d.reason = "steady_recovery_hysteresis";
          } else {
            ++steady_recovery_ticks_;
            // Leaving for Steady needs three band_six ticks spanning at least 16000 us; a tick
            // that is neither critical nor band_six restarts both counters.
            if (steady_recovery_ticks_ >= 3 && span_at_least(now, steady_recovery_first_us_, 16000)) {
              close_episode_recorded_locked(now);
              state_ = State::Steady;
              critical_guard_entry_us_ = 0;
              d.reason = "reserve_recovered_six_packets_three_ticks";
            } else {
              d.reason = "steady_recovery_hysteresis";
            }
          }
        } else {
          critical_candidate_ticks_ = critical_candidate_first_us_ = 0;
          steady_recovery_ticks_ = steady_recovery_first_us_ = 0;
          d.reason = "refill_hold_until_six_packet_reserve";
        }
        break;
      case State::CriticalGuard:
        if (critical) {
          critical_recovery_ticks_ = 0;
          // Stops only when the guard entry and the last progress change are both at least 120000
          // us old. Entered at 10000 us with no progress since 5000 us, it stops at 130000 us, and
          // the episode ends unrecorded.
          if (now >= critical_guard_entry_us_ && now >= last_progress_us_ &&
              now - critical_guard_entry_us_ >= 120000 && now - last_progress_us_ >= 120000) {
            close_episode_unrecorded_locked();
            state_ = State::ControlledStop;
            stop = true;
            d.reason = "critical_reserve_no_progress_120ms";
          } else {
            d.reason = "critical_guard_hold_bounded_refill";
          }
        } else if (four_packet) {
          if (critical_recovery_ticks_ == 0) {
            critical_recovery_ticks_ = 1;
            critical_recovery_first_us_ = now;
            d.reason = "critical_recovery_hysteresis";
          } else {
            ++critical_recovery_ticks_;
            // Two four_packet ticks spanning at least 8000 us return to RefillBoost. The episode
            // stays open, so the time spent in CriticalGuard counts toward its recorded length.
            if (critical_recovery_ticks_ >= 2 && span_at_least(now, critical_recovery_first_us_, 8000)) {
              ++refill_entries_;
              state_ = State::RefillBoost;
              critical_guard_entry_us_ = 0;
              steady_recovery_ticks_ = critical_candidate_ticks_ = 0;
              critical_candidate_first_us_ = critical_recovery_first_us_ = 0;
              d.reason = "critical_recovered_four_packets_two_ticks";
            } else {
              d.reason = "critical_recovery_hysteresis";
            }
          }
        } else {
          critical_recovery_ticks_ = critical_recovery_first_us_ = 0;
          d.reason = "critical_guard_wait_for_four_packet_reserve";
        }
        break;
      case State::ControlledStop:
        break;  // handled above
    }

    d.state = state_;
    // RefillBoost and CriticalGuard get pop limit 2 and refill target 4; Steady gets 1 and 2. A
    // ControlledStop entered on this tick forbids popping.
    const bool boosted =
        state_ == State::Priming || state_ == State::RefillBoost || state_ == State::CriticalGuard;
    d.source_pop_limit = boosted ? 2 : 1;
    d.packet_refill_target = boosted ? 4 : 2;
    d.source_pop_allowed = fits && state_ != State::ControlledStop;
    d.controlled_stop = stop;
  }

  // Only state changes are written, with the reason of the tick that caused them; holds and
  // hysteresis ticks leave no line.
  if (state_ != old) {
    last_transition_ = std::string(name(old)) + "->" + name(state_) + ":" + d.reason;
    policy_append_line(line, "qoAP_RC1 EXPERIMENT30_LOW_WATER_STATE: session_id=" + u(session_id_) + " from=" +
                                 name(old) + " to=" + name(state_) + " ddr_frames=" + u(o.ddr_frames) +
                                 " packet_queue_packets=" + u(o.packet_queue_packets) +
                                 " playable_reserve_packets=" + u(reserve) +
                                 " queued_source_ddr_frames=" + u(o.queued_source_ddr_frames) +
                                 " inflight_frames=" + u(o.inflight_frames) +
                                 " source_pop_limit=" + u(d.source_pop_limit) +
                                 " packet_refill_target=" + u(d.packet_refill_target) +
                                 " controlled_stop=" + policy_bool_text(d.controlled_stop) + " reason=" + d.reason);
  }
  return d;
}

State Machine::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}
uint64_t Machine::low_water_events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return low_water_events_;
}
uint64_t Machine::refill_entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refill_entries_;
}
uint64_t Machine::critical_entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return critical_entries_;
}
uint64_t Machine::packet_queue_empty_events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return packet_queue_empty_events_;
}
uint64_t Machine::min_playable_reserve_packets() const {
  std::lock_guard<std::mutex> lock(mu_);
  // kNoReserve means no tick has run since reset; it is reported as 0.
  return min_playable_reserve_packets_ == kNoReserve ? 0 : min_playable_reserve_packets_;
}
uint64_t Machine::max_refill_duration_us() const {
  std::lock_guard<std::mutex> lock(mu_);
  return max_refill_duration_us_;
}
std::string Machine::last_transition() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_transition_;
}

std::string Machine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  return tag + ": session_id=" + u(session_id_) + " state=" + name(state_) +
         " low_water_episodes=" + u(low_water_events_) + " refill_entries=" + u(refill_entries_) +
         " critical_entries=" + u(critical_entries_) + " packet_queue_empty_events=" + u(packet_queue_empty_events_) +
         " min_playable_reserve_packets=" +
         u(min_playable_reserve_packets_ == kNoReserve ? 0 : min_playable_reserve_packets_) +
         " max_completed_refill_duration_us=" + u(max_refill_duration_us_) +
         " refill_episode_active=" + policy_bool_text(refill_episode_active_) +
         " last_transition=" + last_transition_;
}

}  // namespace qov
