#pragma once
// The PT85/PT84 policy stage of the health monitor's tick: it turns the
// retransmit counters into PT85 pressure (packets asked for again, answered
// with PT86, left unanswered), judges whether the sending side is clean, and
// decides whether to send a short PT84 time-sync burst to the receiver. A
// burst is its only action: it never sends FLUSH, never asks for a rebuild
// and never touches PCM, encoder, sequence numbers or timestamps. It also
// keeps a network-cache score (0..100).
//
// The stage is a plain object of the monitor thread: `start` sets its state
// from the snapshots taken at thread start, `run_tick` evaluates one tick.
// The burst, the fresh read of the heartbeat's streak and the log go through
// ports, so the policy table runs without a stream.
#include <cstdint>
#include <functional>
#include <string>

#include "core/rc2a.hpp"
#include "health/master_clock_health_line.hpp"
#include "pipeline/stream_health_snapshot.hpp"
#include "rtp/rtx_cache.hpp"

namespace qov {

inline constexpr const char* kDisableTimingFreshnessEnv = "QOZYPRO_DISABLE_TIMING_FRESHNESS_PT84";

// Set when the variable exists, is not empty and does not begin with 0, F, N,
// f or n.
bool timing_freshness_switch_set(const char* value);

struct Pt85TickInputs {
  QoRtxHealthSnapshot rtx_now, rtx_prev;
  rc2a::Snapshot shadow_now, shadow_prev;
  QoStreamHealthSnapshot health_now, health_prev;
  AudioRenderHealthSample sample;
  uint64_t feedback_fail_now = 0;
  uint64_t feedback_fail_prev = 0;
  uint32_t feedback_fail_streak = 0;  // the observation's copy
  uint32_t source_mode = 2;           // 0 file, 1 live capture, 2 tone
  uint32_t profile = 1;
  uint64_t sample_rate = 44100;  // 0 = 44100
  uint64_t packet_frames = 352;  // 0 = 352
  uint64_t monitor_ticks = 0;    // already counted for this tick
  uint64_t cache_ms = 0;
  std::string cache_label;
  bool timing_freshness_switch = false;  // the environment switch is set
};

struct Pt85Ports {
  std::function<bool(uint32_t count, uint32_t spacing_ms, std::string& detail)> burst;
  // The heartbeat's streak read afresh at the burst gates.
  std::function<uint32_t()> feedback_fail_streak_now;
  std::function<void(const std::string& line)> log;
};

class Pt85PolicyStage {
 public:
  void start(const QoRtxHealthSnapshot& rtx, const rc2a::Snapshot& shadow);
  void run_tick(const Pt85TickInputs& in, const Pt85Ports& ports);

  // Read by the render-poisoned verdict in the same tick.
  uint64_t pt85_requested_total = 0;
  uint64_t pt85_fulfilled_total = 0;
  uint64_t pt85_requested_at_last_resync = 0;
  uint64_t pt85_fulfilled_at_last_resync = 0;
  uint64_t pt85_anchor_total = 0;
  uint64_t pt84_age_frames_at_last_resync = 0;
  uint64_t pt84_age_frames_at_last_age_observe = 0;
  bool early_resync_done = false;
  bool plateau_resync_done = false;
  bool pt84_resync_sent_this_tick = false;
  uint64_t plateau_eval_last_total = 0;
  uint32_t unfulfilled_streak = 0;
  uint32_t rtx_pressure_streak = 0;
  uint32_t rtx_fulfilled_pressure_streak = 0;
  int32_t network_cache_score = 0;
  int32_t clean_packet_windows = 0;
  uint64_t route_event_delta = 0;
  uint64_t interface_event_delta = 0;

 private:
  // One PT84 burst of `count` packets through the tick's burst port, 30 ms
  // apart; its audit or skip text goes to `detail`. A burst that succeeded
  // is recorded as the last resync: this tick's PT84 age and both PT85
  // totals become the new bases. Returns whether it succeeded.
  bool run_resync_burst(unsigned count, std::string& detail);

  // What run_resync_burst needs of the tick being evaluated; set by run_tick
  // for its length only.
  const Pt85Ports* tick_ports_ = nullptr;
  uint64_t tick_pt84_age_frames_ = 0;
};

}  // namespace qov
