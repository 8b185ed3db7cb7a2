// The PT85/PT84 policy stage tick by tick, with the burst and the log as
// recorders.
#include "health/pt85_policy.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "health/line_fields.hpp"

namespace qov {
namespace {

using test::line_value;

// Substring test used by the line filters.
bool has(const std::string& t, const std::string& p) { return t.find(p) != std::string::npos; }

// 44100 Hz, 352 frames: the PT84 age in ms that is exactly `packets` old
// (rounded up to the first whole ms that reaches it).
uint64_t age_ms_for_packets(uint64_t packets) { return (packets * 352 * 1000 + 44099) / 44100; }

// Drives one Pt85PolicyStage by hand. The inputs start with prev equal to now, so the first tick
// sees no deltas, and the stage is seeded with those same starting RTX and shadow snapshots.
struct Rig {
  Pt85PolicyStage stage;
  Pt85TickInputs in;
  std::vector<uint32_t> bursts;   // requested sizes, in order
  std::deque<bool> burst_results;  // missing = success
  std::vector<std::string> lines;
  // Value returned by the feedback-fail-streak port; it is set separately from
  // in.feedback_fail_streak.
  uint32_t streak_now = 0;

  Rig() {
    // Start state: a queue depth of 8, 5000 packets on both counters, a PT84 age of 1000 ms and an
    // RTX capacity of 16384.
    in.health_now.packet_spsc_depth_now = 8;
    in.health_now.final_pcm_real_packets_total = 5000;
    in.health_now.rtp_packets_total = 5000;
    in.health_prev = in.health_now;
    in.shadow_now.pt84_tx = 1;
    in.shadow_now.pt84_age_ms = 1000;
    in.shadow_prev = in.shadow_now;
    in.rtx_now.capacity = 16384;
    in.rtx_prev = in.rtx_now;
    in.source_mode = 2;
    in.cache_ms = 60;
    in.cache_label = "monitoring_60ms";
    stage.start(in.rtx_now, in.shadow_now);
  }

  Pt85Ports ports() {
    Pt85Ports p;
    // Every burst must ask for a spacing of 30. The sizes are recorded, and each call takes the
    // next scripted result.
    p.burst = [this](uint32_t n, uint32_t spacing, std::string& detail) {
      EXPECT_EQ(spacing, 30u);
      bursts.push_back(n);
      detail = "burst_detail n=" + std::to_string(n);
      if (burst_results.empty()) return true;
      const bool ok = burst_results.front();
      burst_results.pop_front();
      return ok;
    };
    p.feedback_fail_streak_now = [this] { return streak_now; };
    p.log = [this](const std::string& l) { lines.push_back(l); };
    return p;
  }

  // Adds PT85 pressure of `packets` requested and answered in this tick.
  void pressure(uint64_t packets, uint64_t missed = 0) {
    // Each call adds one request; fulfilled grows by packets minus missed, so pressure(40, 2) adds
    // 40 requested, 38 fulfilled and 2 missed.
    in.rtx_now.pt85_requests += 1;
    in.rtx_now.pt85_requested_packets += packets;
    in.rtx_now.pt85_fulfilled += packets - missed;
    in.rtx_now.pt85_missed += missed;
  }

  // The recorders are cleared first, so the checks after a tick see only that tick's lines and
  // bursts.
  void tick() {
    lines.clear();
    bursts.clear();
    in.monitor_ticks += 1;
    stage.run_tick(in, ports());
    // What the monitor carries to the next tick.
    in.rtx_prev = in.rtx_now;
    in.shadow_prev = in.shadow_now;
    in.health_prev = in.health_now;
    in.feedback_fail_prev = in.feedback_fail_now;
  }

  std::vector<std::string> with(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (has(l, part)) out.push_back(l);
    return out;
  }
};

// Five quiet ticks write nothing. The age-only line starts at 8192 packets
// (age_ms_for_packets(8192) = 65388 ms) and then repeats only after the age has grown by roughly
// 640 more packets, with no burst either time.
TEST(Pt85Policy, QuietSessionOnlyAgeLines) {
  Rig r;
  for (int i = 0; i < 5; ++i) r.tick();
  EXPECT_TRUE(r.lines.empty());
  EXPECT_TRUE(r.bursts.empty());
  // One ms short of 8192 packets: nothing; at 8192 packets the age-only line.
  r.in.shadow_now.pt84_age_ms = age_ms_for_packets(8192) - 1;
  r.tick();
  EXPECT_TRUE(r.lines.empty());
  r.in.shadow_now.pt84_age_ms = age_ms_for_packets(8192);
  r.tick();
  ASSERT_EQ(r.lines.size(), 1u);
  const std::string& l = r.lines[0];
  EXPECT_TRUE(has(l, "qoVASKgtk HOURS_STABILITY_TIMING_FRESHNESS_PT84: source=Test Tone profile=\"Monitoring_60ms\" "
                     "source_aware=true wasapi_only=false pt84_age_frames="));
  EXPECT_EQ(line_value(l, "pt84_age_packets"), "8192");
  EXPECT_EQ(line_value(l, "age_only_observe_no_burst"), "true");
  EXPECT_EQ(line_value(l, "pt84_resync_sent"), "false");
  EXPECT_EQ(line_value(l, "action"), "observe_only_age_pt84_no_burst");
  EXPECT_TRUE(r.bursts.empty());
  // Again only once the age has grown by another 640 packets.
  r.in.shadow_now.pt84_age_ms = age_ms_for_packets(8192 + 639);
  r.tick();
  EXPECT_TRUE(r.lines.empty());
  r.in.shadow_now.pt84_age_ms = age_ms_for_packets(8192 + 641);
  r.tick();
  EXPECT_EQ(r.with("HOURS_STABILITY").size(), 1u);
}

// In-tick pressure of 16 to 23 packets gives an early burst of 3, 24 or more gives 4, and 15 gives
// none. After a success, early_resync_done blocks the early form even under heavy pressure.
TEST(Pt85Policy, EarlyCleanSenderBurstOnceSizedByPressure) {
  for (uint64_t pressure : {15u, 16u, 24u}) {
    SCOPED_TRACE(pressure);
    Rig r;
    r.pressure(pressure);
    r.tick();
    const auto early = r.with("EARLY_PT85_RENDER_ACCEPTANCE_RESYNC:");
    if (pressure < 16) {
      EXPECT_TRUE(early.empty());
      continue;
    }
    ASSERT_EQ(early.size(), 1u);
    const uint32_t want = pressure >= 24 ? 4 : 3;
    ASSERT_FALSE(r.bursts.empty());
    EXPECT_EQ(r.bursts.front(), want);
    EXPECT_EQ(line_value(early[0], "pt84_resync_burst_requested"), std::to_string(want));
    EXPECT_EQ(line_value(early[0], "clean_sender_pt85_pressure_packets"), std::to_string(pressure));
    EXPECT_EQ(line_value(early[0], "pt84_resync_sent"), "true");
    EXPECT_TRUE(has(early[0], " patch10c_priority_clean_sender_pt85=true sample_rate=44100 packet_frames=352 "));
    EXPECT_TRUE(r.stage.early_resync_done);
    // The burst's detail is logged before the step's own line.
    EXPECT_TRUE(has(r.lines[0], "burst_detail"));
    // Never again in this thread.
    r.in.shadow_now.pt84_age_ms = age_ms_for_packets(5000);
    r.pressure(100);
    r.tick();
    EXPECT_TRUE(r.with("EARLY_PT85").empty());
  }
}

// Three packets is not enough for the early form. At an age of 4096 packets with 2 more packets
// placed before the tick, the cumulative 5 packets meet a stale PT84, and the early form bursts 2.
TEST(Pt85Policy, RewiredEarlyFormNeedsAStalePt84) {
  Rig r;
  r.pressure(3);
  r.tick();
  EXPECT_TRUE(r.with("EARLY_PT85").empty());
  // Pressure that came before a stale tick without new pressure: the hours
  // step (real pressure needed below 8192 packets) stays out, the rewired
  // early form answers.
  r.in.shadow_now.pt84_age_ms = age_ms_for_packets(4096);
  // Adding the same amount to now and then copying it into prev keeps the pressure out of this
  // tick's delta.
  r.in.rtx_now.pt85_requested_packets += 2;
  r.in.rtx_now.pt85_fulfilled += 2;
  r.in.rtx_prev = r.in.rtx_now;
  r.tick();
  const auto early = r.with("EARLY_PT85_RENDER_ACCEPTANCE_RESYNC:");
  ASSERT_EQ(early.size(), 1u);
  EXPECT_TRUE(has(early[0], "startup_acceptance_window_packets=8192"));
  EXPECT_EQ(line_value(early[0], "early_pt85_pressure_packets"), "5");
  EXPECT_EQ(line_value(early[0], "early_pt85_burst_due"), "false");
  EXPECT_EQ(line_value(early[0], "early_acceptance_window_active"), "true");
  EXPECT_EQ(r.bursts, (std::vector<uint32_t>{2}));
  EXPECT_TRUE(r.stage.early_resync_done);
}

// The evaluation line first appears once the total reaches 32. It is skipped on tick 3 while the
// total is unchanged and written again on tick 5. At a total of 40 the condition holds and the
// plateau burst of 3 fires, only once.
TEST(Pt85Policy, PlateauEvalAndResync) {
  Rig r;
  r.stage.early_resync_done = true;  // keep the early forms out of the way
  r.pressure(31);
  r.tick();
  EXPECT_TRUE(r.with("PLATEAU_EVAL").empty());
  r.pressure(1);  // total 32
  r.tick();
  ASSERT_EQ(r.with("PLATEAU_EVAL").size(), 1u);
  EXPECT_EQ(line_value(r.with("PLATEAU_EVAL")[0], "condition"), "false");
  r.tick();  // total unchanged, tick 3: no line
  EXPECT_TRUE(r.with("PLATEAU_EVAL").empty());
  r.tick();
  r.tick();  // tick 5: the line again
  EXPECT_EQ(r.with("PLATEAU_EVAL").size(), 1u);
  r.pressure(8);  // total 40
  r.tick();
  EXPECT_EQ(line_value(r.with("PLATEAU_EVAL")[0], "condition"), "true");
  const auto res = r.with("MODERATE_PT85_RENDER_ACCEPTANCE_PLATEAU_RESYNC:");
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(line_value(res[0], "pt84_resync_burst_requested"), "3");
  EXPECT_TRUE(r.stage.plateau_resync_done);
  // The plateau burst fires once; the stale step takes its place from here.
  r.pressure(30);
  r.tick();
  EXPECT_TRUE(r.with("PLATEAU_RESYNC").empty());
}

// All the pressure arrives before the tick and the PT84 is 5000 packets old. The sizes go: under
// 40 nothing; 40–63 stale form with 3; 64–255 stale form with 4; 256 sustained form with 3; 1024
// sustained form with 4; 2048 with a depth of 2 (not clean) sustained form with 6.
TEST(Pt85Policy, StaleAndSustainedSteps) {
  struct Case {
    uint64_t pressure;
    bool clean;
    const char* tag;  // nullptr = no burst
    uint32_t size;
  };
  const Case cases[] = {
      {39, true, nullptr, 0},
      {40, true, "STALE_PT84_CLEAN_SENDER_PT85_PRESSURE_RESYNC:", 3},
      {64, true, "STALE_PT84_CLEAN_SENDER_PT85_PRESSURE_RESYNC:", 4},
      {255, true, "STALE_PT84_CLEAN_SENDER_PT85_PRESSURE_RESYNC:", 4},
      {256, true, "SUSTAINED_PT85_PRESSURE_PT84_RESYNC:", 3},
      {1024, true, "SUSTAINED_PT85_PRESSURE_PT84_RESYNC:", 4},
      {2048, false, "SUSTAINED_PT85_PRESSURE_PT84_RESYNC:", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pressure);
    Rig r;
    r.stage.early_resync_done = true;
    r.stage.plateau_resync_done = true;
    r.in.shadow_now.pt84_age_ms = age_ms_for_packets(5000);
    r.in.shadow_prev = r.in.shadow_now;
    // Pressure that arrived before this tick: no real pressure in the tick.
    r.in.rtx_now.pt85_requested_packets += c.pressure;
    r.in.rtx_now.pt85_fulfilled += c.pressure;
    r.in.rtx_prev = r.in.rtx_now;
    if (!c.clean) r.in.health_now.packet_spsc_depth_now = 2;
    // run_tick is called directly, because each case needs only one tick on a fresh rig.
    r.stage.run_tick(r.in, r.ports());
    if (c.tag == nullptr) {
      EXPECT_TRUE(r.bursts.empty());
      continue;
    }
    ASSERT_EQ(r.bursts, (std::vector<uint32_t>{c.size}));
    const auto l = r.with(c.tag);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(line_value(l[0], "pt85_pressure_packets_since_last_pt84"), std::to_string(c.pressure));
  }
}

// A fail streak of 1, both in the inputs and from the port, blocks every burst, even with a
// 9000-packet age and 300 packets of pressure per tick.
TEST(Pt85Policy, FeedbackStreakBlocksEveryBurst) {
  Rig r;
  r.streak_now = 1;
  r.in.feedback_fail_streak = 1;
  r.in.shadow_now.pt84_age_ms = age_ms_for_packets(9000);
  for (int i = 0; i < 4; ++i) {
    r.pressure(300, 5);
    r.tick();
    EXPECT_TRUE(r.bursts.empty()) << i;
  }
}

// With the switch on, the first tick with misses writes only the evaluation (false), the activity
// line and the score line. The second such tick makes both streaks 2 and fires the PT84-only burst
// of 3. The last lines check which spellings the switch parser accepts and which it rejects, null
// included.
TEST(Pt85Policy, SwitchLeavesOnlyEvalScoreActivityAndPt84Only) {
  Rig r;
  r.in.timing_freshness_switch = true;
  r.in.shadow_now.pt84_age_ms = age_ms_for_packets(9000);
  r.pressure(40, 2);
  r.tick();
  EXPECT_EQ(line_value(r.with("PLATEAU_EVAL")[0], "condition"), "false");
  ASSERT_EQ(r.with("BACKLOG_SAFE_RECOVERY_RTX_ACTIVITY").size(), 1u);
  EXPECT_EQ(line_value(r.with("BACKLOG_SAFE_RECOVERY_RTX_ACTIVITY")[0], "action"),
            "observe_successful_rtx_pressure_pt84_only_unless_hard_network_evidence");
  EXPECT_EQ(r.with("NETWORK_CACHE_SCORE").size(), 1u);
  EXPECT_TRUE(r.bursts.empty());
  r.pressure(40, 2);  // the second tick with misses: the PT84-only burst
  r.tick();
  EXPECT_EQ(r.bursts, (std::vector<uint32_t>{3}));
  ASSERT_EQ(r.with("BACKLOG_SAFE_RECOVERY_RTX_PT84_ONLY:").size(), 1u);
  EXPECT_TRUE(has(r.with("PT84_ONLY")[0], "unfulfilled_streak=2 fulfilled_pressure_streak=2 "));
  for (const char* v : {"1", "yes", "T"}) EXPECT_TRUE(timing_freshness_switch_set(v)) << v;
  for (const char* v : {"", "0", "false", "No", "n"}) EXPECT_FALSE(timing_freshness_switch_set(v)) << v;
  EXPECT_FALSE(timing_freshness_switch_set(nullptr));
}

// The burst at 5000 packets records its age in frames, rounded up from the ms value. Later ages
// are compared against that record, so 4096, 5000 and 5639 are all blocked and 5641 bursts 3
// again.
TEST(Pt85Policy, CooldownCountsFromTheAgeOfTheLastResync) {
  Rig r;
  r.stage.early_resync_done = true;
  r.stage.plateau_resync_done = true;
  // A hours-stability burst at an age of 5000 packets (real pressure, stale PT84).
  r.in.shadow_now.pt84_age_ms = age_ms_for_packets(5000);
  r.pressure(2);
  r.tick();
  ASSERT_EQ(r.bursts, (std::vector<uint32_t>{3}));
  EXPECT_EQ(r.stage.pt84_age_frames_at_last_resync, (age_ms_for_packets(5000) * 44100 + 999) / 1000);
  // The burst restarts the age; pressure at 4096..5639 packets stays in cooldown.
  for (uint64_t age : {4096u, 5000u, 5639u}) {
    r.in.shadow_now.pt84_age_ms = age_ms_for_packets(age);
    r.pressure(2);
    r.tick();
    EXPECT_TRUE(r.bursts.empty()) << age;
  }
  r.in.shadow_now.pt84_age_ms = age_ms_for_packets(5641);
  r.pressure(2);
  r.tick();
  EXPECT_EQ(r.bursts, (std::vector<uint32_t>{3}));
}

// The early form (20 packets gives 3) fails, so early_resync_done stays false. The hours step,
// which then has real pressure and a stale PT84, sends its own burst of 3, which succeeds and
// marks the tick as sent.
TEST(Pt85Policy, FailedBurstLetsALaterStepTryButNeverTwoSuccesses) {
  Rig r;
  r.in.shadow_now.pt84_age_ms = age_ms_for_packets(5000);
  r.burst_results = {false};  // the first stage's burst fails, a later stage's succeeds
  r.pressure(20);
  r.tick();
  EXPECT_EQ(r.bursts, (std::vector<uint32_t>{3, 3}));
  EXPECT_FALSE(r.stage.early_resync_done);
  EXPECT_EQ(line_value(r.with("EARLY_PT85")[0], "pt84_resync_sent"), "false");
  EXPECT_EQ(line_value(r.with("HOURS_STABILITY")[0], "pt84_resync_sent"), "true");
  EXPECT_TRUE(r.stage.pt84_resync_sent_this_tick);
}

// A streak of 2 plus one new failure scores 9 on the first tick. Twenty ticks with a failure each
// cap the score at 100. A clean tick then lowers it by one without writing a line, and 200 more
// clean ticks bring it down to the floor of 0.
TEST(Pt85Policy, NetworkCacheScore) {
  Rig r;
  r.in.feedback_fail_streak = 2;
  r.streak_now = 2;
  r.in.feedback_fail_now = 1;
  r.tick();
  EXPECT_EQ(r.stage.network_cache_score, 9);
  ASSERT_EQ(r.with("NETWORK_CACHE_SCORE:").size(), 1u);
  EXPECT_TRUE(has(r.lines[0], "NETWORK_CACHE_SCORE: score=9 clean_packet_windows=0 "));
  EXPECT_EQ(line_value(r.lines[0], "current_cache_label"), "monitoring_60ms");
  for (int i = 0; i < 20; ++i) {
    r.in.feedback_fail_now += 1;
    r.tick();
  }
  EXPECT_EQ(r.stage.network_cache_score, 100);
  r.in.feedback_fail_streak = 0;
  r.streak_now = 0;
  r.tick();
  EXPECT_EQ(r.stage.network_cache_score, 99);
  EXPECT_EQ(r.stage.clean_packet_windows, 1);
  EXPECT_TRUE(r.lines.empty());
  for (int i = 0; i < 200; ++i) r.tick();
  EXPECT_EQ(r.stage.network_cache_score, 0);
}

}  // namespace
}  // namespace qov
