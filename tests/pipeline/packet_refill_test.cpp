/*
 * Tests the packet-refill planner and the reservoir ladder: source-kind clamping and class names,
 * how environment variables shape a refill plan, the fixed Experiment-30 plan, ladder setting
 * parsing and the verdicts of reservoir_ladder_check. Table tests set at most one variable per
 * row, read settings through reservoir_ladder_settings_from_env, and unset the variable afterwards
 * so no row's setting leaks into the next.
 */
#include "pipeline/packet_refill.hpp"

#include <gtest/gtest.h>

#include <string>

#include "env_guard.hpp"

namespace qov {
namespace {

using test::EnvGuard;

TEST(PacketRefill, SourceKindClampAndClass) {
  // Kinds above 3 clamp to 3 and negatives to 0; kinds 2 and 3 then share one class.
  EXPECT_EQ(clamp_refill_source_kind(7), 3u);
  EXPECT_EQ(clamp_refill_source_kind(-2), 0u);
  EXPECT_EQ(clamp_refill_source_kind(2), 2u);
  EXPECT_STREQ(refill_source_class(0), "unknown_safe_live_default");
  EXPECT_STREQ(refill_source_class(1), "audio_file_music");
  EXPECT_STREQ(refill_source_class(2), "monitoring_or_tone");
  EXPECT_STREQ(refill_source_class(3), "monitoring_or_tone");
}

// A row's three last fields are compared with the plan's refill_target_packets,
// refill_max_per_wake and base_packets.
struct RefillRow {
  const char* name;
  const char* var;  // nullptr = defaults only
  const char* value;
  uint32_t kind;
  uint64_t live_target;
  uint64_t target, per_wake, ceiling_base;
};

TEST(PacketRefill, EnvironmentTable) {
  // Base 8 comes from a 2646-frame target at 352 frames a packet: 7.5 rounds up to 8, and 4410
  // frames gives 12.5, so 13. Live kind 2 doubles the target to 16; TARGET_LIVE can only lower it,
  // and 0 keeps the default.
  const RefillRow rows[] = {
      {"live defaults", nullptr, nullptr, 2, 2816, 16, 64, 8},
      {"live TARGET_LIVE=100 cannot raise", "QOZYPRO_PACKET_REFILL_TARGET_LIVE", "100", 2, 2816, 16, 64, 8},
      {"live TARGET_LIVE=4", "QOZYPRO_PACKET_REFILL_TARGET_LIVE", "4", 2, 2816, 4, 64, 8},
      {"live TARGET_LIVE=0 is the default", "QOZYPRO_PACKET_REFILL_TARGET_LIVE", "0", 2, 2816, 16, 64, 8},
      {"tone defaults", nullptr, nullptr, 3, 2646, 8, 64, 8},
      {"unset kind", nullptr, nullptr, 0, 2646, 8, 64, 8},
      {"file defaults", nullptr, nullptr, 1, 2646, 8, 4, 8},
      {"file TARGET_FILE=100", "QOZYPRO_PACKET_REFILL_TARGET_FILE", "100", 1, 2646, 100, 4, 8},
      {"file TARGET_FILE=600 held at the 512 cap", "QOZYPRO_PACKET_REFILL_TARGET_FILE", "600", 1, 2646, 512, 4, 8},
      {"MAX_PER_WAKE=2", "QOZYPRO_PACKET_REFILL_MAX_PER_WAKE", "2", 2, 2816, 16, 2, 8},
      {"MAX_PER_WAKE=900 held at the cap", "QOZYPRO_PACKET_REFILL_MAX_PER_WAKE", "900", 2, 2816, 16, 512, 8},
      {"CAP=6", "QOZYGTK_GRAPH_PACKET_SPSC_CAP", "6", 2, 2816, 6, 6, 8},
      {"100 ms live target: 13 packets", nullptr, nullptr, 3, 4410, 13, 64, 13},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string why;
    // EXPECT failures do not return, so the unset at the end of the body still runs for every row.
    if (r.var) env_set(r.var, r.value, why);
    // The second argument is 96 in every row; the LiveBaseRestsOn2646 test shows that with 103 the
    // ladder stops applying.
    const auto p = plan_packet_refill(r.kind, 96, r.live_target, reservoir_ladder_settings_from_env());
    EXPECT_EQ(p.refill_target_packets, r.target);
    EXPECT_EQ(p.refill_max_per_wake, r.per_wake);
    EXPECT_EQ(p.base_packets, r.ceiling_base);
    if (r.var) env_unset(r.var, why);
  }
}

// A live source plans from 2646 frames whatever live target it is given, while a file source keeps
// the 2816 it was passed.
TEST(PacketRefill, LiveBaseRestsOn2646) {
  const auto live = plan_packet_refill(2, 96, 2816, ReservoirLadderSettings{});
  EXPECT_EQ(live.profile_target_frames, 2646u);
  EXPECT_TRUE(live.ladder_enabled);
  EXPECT_TRUE(live.ladder_applies);
  EXPECT_EQ(live.current_multiplier, 2u);
  const auto file = plan_packet_refill(1, 96, 2816, ReservoirLadderSettings{});
  EXPECT_EQ(file.profile_target_frames, 2816u);
  EXPECT_FALSE(file.ladder_applies);
  const auto t103 = plan_packet_refill(2, 103, 2816, ReservoirLadderSettings{});
  EXPECT_FALSE(t103.ladder_applies);
  // Without the ladder the target falls back to the base of 8 rather than the doubled 16.
  EXPECT_EQ(t103.refill_target_packets, 8u);
}

// The Experiment-30 engine fills the send queue to its packet limit, which is
// also the queue's whole capacity; the settings of the normal refill and of
// the ladder do not reach it.
TEST(PacketRefill, Experiment30UsesItsLimitAsTheCapacity) {
  // Values that would shrink the plan if it read them; the expectations show they are ignored.
  EnvGuard env({{"QOZYGTK_GRAPH_PACKET_SPSC_CAP", "6"},
                {"QOZYPRO_PACKET_REFILL_TARGET_FILE", "3"},
                {"QOZYPRO_PACKET_REFILL_MAX_PER_WAKE", "1"}});
  // The base of 4 is the 1408-frame target over 352 frames a packet.
  const auto p = plan_experiment30_packet_refill(1408, 8);
  EXPECT_EQ(p.graph_packet_spsc_cap, 8u);
  EXPECT_EQ(p.refill_target_packets, 8u);
  EXPECT_EQ(p.refill_max_per_wake, 8u);
  EXPECT_EQ(p.profile_target_frames, 1408u);
  EXPECT_EQ(p.base_packets, 4u);
  EXPECT_FALSE(p.ladder_enabled);
  EXPECT_FALSE(p.ladder_applies);
  EXPECT_EQ(plan_experiment30_packet_refill(1408, 0).graph_packet_spsc_cap, 1u);  // never a queue of none
}

TEST(ReservoirLadder, SettingsTable) {
  struct Row {
    const char* var;
    const char* value;
    uint64_t stat, max, cold, min, seconds;
    // Expected values after parsing: the multiplier 9 is held at 5, the maximum 20 at 8, the cold
    // start 12 at 8, and step-down seconds kept between 5 and 300. Only "0" turns the ladder off;
    // "-1" and "off" leave it on.
    bool on;
  } rows[] = {
      {nullptr, nullptr, 1, 8, 2, 1, 30, true},
      {"QOZYPRO_WASAPI_LIVE_RESERVOIR_LADDER_ENABLE", "0", 1, 8, 2, 1, 30, false},
      {"QOZYPRO_WASAPI_LIVE_RESERVOIR_LADDER_ENABLE", "-1", 1, 8, 2, 1, 30, true},
      {"QOZYPRO_WASAPI_LIVE_RESERVOIR_LADDER_ENABLE", "off", 1, 8, 2, 1, 30, true},
      {"QOZYPRO_WASAPI_LIVE_RESERVOIR_MULTIPLIER", "9", 5, 8, 2, 1, 30, true},
      {"QOZYPRO_WASAPI_LIVE_RESERVOIR_LADDER_MAX", "20", 1, 8, 2, 1, 30, true},
      {"QOZYPRO_WASAPI_LIVE_RESERVOIR_COLDSTART_MULTIPLIER", "12", 1, 8, 8, 1, 30, true},
      {"QOZYPRO_WASAPI_LIVE_RESERVOIR_MIN_MULTIPLIER", "3", 1, 8, 2, 2, 30, true},
      {"QOZYPRO_WASAPI_LIVE_RESERVOIR_LADDER_STEPDOWN_SECONDS", "1", 1, 8, 2, 1, 5, true},
      {"QOZYPRO_WASAPI_LIVE_RESERVOIR_LADDER_STEPDOWN_SECONDS", "1000", 1, 8, 2, 1, 300, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.var ? r.var : "defaults") + "=" + (r.value ? r.value : ""));
    std::string why;
    if (r.var) env_set(r.var, r.value, why);
    const auto s = reservoir_ladder_settings_from_env();
    EXPECT_EQ(s.static_multiplier, r.stat);
    EXPECT_EQ(s.max_multiplier, r.max);
    EXPECT_EQ(s.coldstart_multiplier, r.cold);
    EXPECT_EQ(s.min_multiplier, r.min);
    EXPECT_EQ(s.stepdown_seconds, r.seconds);
    EXPECT_EQ(s.ladder_switch, r.on);
    if (r.var) env_unset(r.var, why);
  }
}

TEST(ReservoirLadder, SwitchOffUsesTheStaticMultiplier) {
  EnvGuard env({{"QOZYPRO_WASAPI_LIVE_RESERVOIR_LADDER_ENABLE", "0"}, {"QOZYPRO_WASAPI_LIVE_RESERVOIR_MULTIPLIER", "3"}});
  const auto p = plan_packet_refill(2, 96, 2816, reservoir_ladder_settings_from_env());
  EXPECT_FALSE(p.ladder_applies);
  EXPECT_FALSE(p.ladder_enabled);
  // 24 is the base of 8 times the static multiplier 3.
  EXPECT_EQ(p.refill_target_packets, 24u);
  EXPECT_EQ(p.current_multiplier, 3u);
  EXPECT_EQ(p.min_multiplier, 3u);
}

TEST(ReservoirLadder, StepsFromColdStartDown) {
  // Cold start 8: 8 -> 4 -> 3 -> 2 -> 1, then rest.
  uint64_t m = 8;
  const uint64_t expected[] = {4, 3, 2, 1};
  for (uint64_t e : expected) {
    // Each check starts from the multiplier the previous one returned, with a lowest rung of 1 and
    // a highest of 8.
    const auto c = reservoir_ladder_check(m, 1, 8, false, false, 10, 10);
    ASSERT_EQ(c.verdict, LadderVerdict::Step);
    EXPECT_EQ(c.new_multiplier, e);
    m = c.new_multiplier;
  }
  EXPECT_EQ(reservoir_ladder_check(m, 1, 8, false, false, 10, 10).verdict, LadderVerdict::Rest);
  EXPECT_EQ(reservoir_ladder_check(3, 2, 8, false, false, 10, 10).new_multiplier, 2u);
  // From 6 with a lowest rung of 5, the step stops at 5.
  EXPECT_EQ(reservoir_ladder_check(6, 5, 8, false, false, 10, 10).new_multiplier, 5u);  // not under the lowest
  // Holds while nothing flows.
  EXPECT_EQ(reservoir_ladder_check(2, 1, 8, true, false, 10, 10).verdict, LadderVerdict::Hold);
  EXPECT_EQ(reservoir_ladder_check(2, 1, 8, false, true, 10, 10).verdict, LadderVerdict::Hold);
  // Only when the last two arguments are both zero does the check hold; one nonzero value is
  // enough to step.
  EXPECT_EQ(reservoir_ladder_check(2, 1, 8, false, false, 0, 0).verdict, LadderVerdict::Hold);
  EXPECT_EQ(reservoir_ladder_check(2, 1, 8, false, false, 0, 1).verdict, LadderVerdict::Step);
  // A highest rung of 0 makes the check rest even though the multiplier could step.
  EXPECT_EQ(reservoir_ladder_check(2, 1, 0, false, false, 10, 10).verdict, LadderVerdict::Rest);
}

}  // namespace
}  // namespace qov
