/*
 * Feeds the low-water machine scripted observations and checks the state, the reason string and
 * whether a transition line was emitted at each tick. tick() builds an enabled, primed observation
 * in which the DDR frame count doubles as the queued source count, so tests vary only DDR frames,
 * queued packets, time and the progress marker. The reserves in the comments equal whole 352-frame
 * packets in DDR plus queued packets: 704 alone is 2, 1056 is 3, and 1408 with two queued is 6.
 * The tests cover single-tick classing, timed hysteresis between RefillBoost, CriticalGuard and
 * Steady, the latched no-progress stop, and the priming gate.
 */
#include "policy/experiment30_low_water.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qov {
namespace {

using M = QoZyproExperiment30LowWaterMachine;
using S = M::State;

// Progress defaults to 1, so a caller that omits it presents an unchanging marker.
M::Observation tick(uint64_t ddr, uint64_t queued, uint64_t now, uint64_t progress = 1) {
  M::Observation o;
  o.enabled = true;
  o.prime_complete = true;
  o.ddr_frames = ddr;
  o.packet_queue_packets = queued;
  o.queued_source_ddr_frames = ddr;
  o.progress_marker = progress;
  o.now_us = now;
  return o;
}

struct Step {
  M::Observation obs;
  S next;
  const char* reason;
  bool line;  // a state change appends one line
};

// Every step gets a fresh line string, so the line check sees only what that one decide call
// emitted. The returned decision and the machine's own state must both match.
void run(M& m, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    std::string line;
    const auto d = m.decide(steps[i].obs, line);
    EXPECT_EQ(d.state, steps[i].next);
    EXPECT_EQ(m.state(), steps[i].next);
    EXPECT_EQ(d.reason, steps[i].reason);
    EXPECT_EQ(!line.empty(), steps[i].line) << line;
  }
}

// Each row is a fresh machine fed a single primed tick, so that tick alone sets the class. Reserve
// 2 starts a critical candidate, 3 or 4 starts a low-water refill, and 5 goes straight to Steady.
TEST(Experiment30LowWater, ClassesFromPrimedStart) {
  struct Row {
    uint64_t ddr, queued;
    S next;
    const char* reason;
  } rows[] = {
      {704, 0, S::RefillBoost, "critical_candidate_refill_first_tick"},   // reserve 2: critical
      {1055, 0, S::RefillBoost, "critical_candidate_refill_first_tick"},  // reserve 2
      {1056, 0, S::RefillBoost, "low_water_refill_episode_start"},        // reserve 3: low
      {1056, 1, S::RefillBoost, "low_water_refill_episode_start"},        // reserve 4, one queued: low
      {1056, 2, S::Steady, "prime_complete_steady_band"},                 // band
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.ddr) + "/" + std::to_string(r.queued));
    M m;
    m.reset(0, "audio_worker_start");
    std::string line;
    const auto d = m.decide(tick(r.ddr, r.queued, 1000), line);
    EXPECT_EQ(d.state, r.next);
    EXPECT_EQ(d.reason, r.reason);
    // Critical candidates and low-water starts both count one low-water event; Steady counts none.
    EXPECT_EQ(m.low_water_events(), r.next == S::RefillBoost ? 1u : 0u);
  }
}

// The critical clock runs from the first critical tick at 2000: 9999 is 7999 us later and holds,
// while 10000 is 8000 us and enters CriticalGuard. Leaving the guard needs two four-packet ticks
// 8000 us apart. Reaching Steady needs three six-packet ticks; at 40000 the span is already 19000
// us, but only two ticks have been seen, so it still holds.
TEST(Experiment30LowWater, CriticalRunNeedsTwoTicksOver8ms) {
  M m;
  m.reset(3, "audio_worker_start");
  run(m, {
             {tick(1056, 0, 1000), S::RefillBoost, "low_water_refill_episode_start", true},
             {tick(0, 0, 2000), S::RefillBoost, "critical_candidate_refill_hold", false},
             {tick(0, 0, 9999), S::RefillBoost, "critical_candidate_refill_hold", false},  // 7999 us
             {tick(0, 0, 10000), S::CriticalGuard, "critical_two_consecutive_ticks", true},
             // four-packet recovery: two ticks 8 ms apart
             {tick(704, 2, 11000), S::CriticalGuard, "critical_recovery_hysteresis", false},
             {tick(704, 2, 19000), S::RefillBoost, "critical_recovered_four_packets_two_ticks", true},
             // band but not band-six holds
             {tick(1100, 2, 20000), S::RefillBoost, "refill_hold_until_six_packet_reserve", false},
             // steady recovery: three band-six ticks spanning 16 ms
             {tick(1408, 2, 21000), S::RefillBoost, "steady_recovery_hysteresis", false},
             {tick(1408, 2, 40000), S::RefillBoost, "steady_recovery_hysteresis", false},
             {tick(1408, 2, 41000), S::Steady, "reserve_recovered_six_packets_three_ticks", true},
             {tick(1408, 2, 42000), S::Steady, "steady_band", false},
             {tick(1056, 1, 43000), S::RefillBoost, "steady_low_water_enter_refill", true},
         });
  // Three RefillBoost entries: at 1000, out of the guard at 19000, and out of Steady at 43000.
  // Only the episode start and the Steady dip count as low-water events.
  EXPECT_EQ(m.critical_entries(), 1u);
  EXPECT_EQ(m.refill_entries(), 3u);
  EXPECT_EQ(m.low_water_events(), 2u);
  EXPECT_EQ(m.max_refill_duration_us(), 40000u);  // episode 1000 .. 41000
  // The zero-frame ticks pull the minimum reserve down to 0.
  EXPECT_EQ(m.min_playable_reserve_packets(), 0u);
  EXPECT_EQ(m.last_transition(), "Steady->RefillBoost:steady_low_water_enter_refill");
}

// Guard entry at 9000 starts a 120000 us no-progress clock. The 128999 tick is one microsecond
// short, the marker change to 6 at 129000 restarts the clock, and 249000 is exactly 120000 us
// later, which stops.
TEST(Experiment30LowWater, NoProgressStopLatchesUntilDisabled) {
  M m;
  m.reset(0, "audio_worker_start");
  run(m, {
             {tick(0, 0, 1000, 5), S::RefillBoost, "critical_candidate_refill_first_tick", true},
             {tick(0, 0, 9000, 5), S::CriticalGuard, "critical_two_consecutive_ticks", true},
             {tick(0, 0, 128999, 5), S::CriticalGuard, "critical_guard_hold_bounded_refill", false},
             // progress at 120000 restarts the second clock
             {tick(0, 0, 120000 + 9000, 6), S::CriticalGuard, "critical_guard_hold_bounded_refill", false},
             {tick(0, 0, 248999, 6), S::CriticalGuard, "critical_guard_hold_bounded_refill", false},
         });
  std::string line;
  auto d = m.decide(tick(0, 0, 249000, 6), line);
  EXPECT_EQ(d.state, S::ControlledStop);
  EXPECT_TRUE(d.controlled_stop);
  EXPECT_FALSE(d.source_pop_allowed);
  EXPECT_EQ(d.source_pop_limit, 1u);
  EXPECT_EQ(d.packet_refill_target, 2u);
  EXPECT_EQ(d.reason, "critical_reserve_no_progress_120ms");
  EXPECT_NE(line.find("qoAP_RC1 EXPERIMENT30_LOW_WATER_STATE: session_id=0 from=CriticalGuard to=ControlledStop "
                      "ddr_frames=0 packet_queue_packets=0 playable_reserve_packets=0"),
            std::string::npos);

  line.clear();
  // A healthy tick does not lift the stop: the reason reads latched, the refill target drops to 0,
  // and no line appears because the state does not change.
  d = m.decide(tick(5000, 5, 300000), line);
  EXPECT_EQ(d.reason, "controlled_stop_latched");
  EXPECT_EQ(d.packet_refill_target, 0u);
  EXPECT_TRUE(d.controlled_stop);
  EXPECT_TRUE(line.empty());

  // Only an observation with enabled false leaves ControlledStop; it moves to Disabled and emits a
  // line.
  auto off = tick(0, 0, 310000);
  off.enabled = false;
  d = m.decide(off, line);
  EXPECT_EQ(d.state, S::Disabled);
  EXPECT_EQ(d.reason, "experiment_disabled_or_graceful_drain");
  EXPECT_FALSE(d.source_pop_allowed);
  EXPECT_EQ(d.packet_refill_target, 0u);
  EXPECT_NE(line.find("from=ControlledStop to=Disabled"), std::string::npos);
  EXPECT_EQ(m.max_refill_duration_us(), 0u);  // never ended in Steady
}

TEST(Experiment30LowWater, CountersPrimingAndOneLine) {
  M m;
  m.reset(9, "audio_worker_start");
  EXPECT_EQ(m.min_playable_reserve_packets(), 0u);
  std::string line;
  auto prime = tick(0, 0, 100);
  prime.prime_complete = false;
  prime.queued_source_ddr_frames = 1761;  // 1761 + 352 > 2112
  auto d = m.decide(prime, line);
  EXPECT_EQ(d.state, S::Priming);
  EXPECT_EQ(d.source_pop_limit, 2u);
  EXPECT_EQ(d.packet_refill_target, 2u);
  EXPECT_FALSE(d.source_pop_allowed);
  // The limit is inclusive at 2112. With 1760 queued, 353 in flight is one frame over and refused,
  // while 352 is exactly at the limit and allowed.
  prime.queued_source_ddr_frames = 1760;
  prime.inflight_frames = 353;
  EXPECT_FALSE(m.decide(prime, line).source_pop_allowed);
  prime.inflight_frames = 352;
  EXPECT_TRUE(m.decide(prime, line).source_pop_allowed);
  // three enabled empty ticks count one empty event
  EXPECT_EQ(m.packet_queue_empty_events(), 1u);
  EXPECT_EQ(m.min_playable_reserve_packets(), 0u);
  // The last_transition shows that reset leaves the machine in Disabled. The refill counters stay
  // 0 because priming ticks never enter RefillBoost.
  EXPECT_EQ(m.one_line("tag"),
            "tag: session_id=9 state=Priming low_water_episodes=0 refill_entries=0 critical_entries=0 "
            "packet_queue_empty_events=1 min_playable_reserve_packets=0 max_completed_refill_duration_us=0 "
            "refill_episode_active=false last_transition=Disabled->Priming:"
            "startup_prime_to_four_packet_ddr_plus_two_packet_queue");
  EXPECT_STREQ(M::name(static_cast<S>(6)), "Unknown");
}

}  // namespace
}  // namespace qov
