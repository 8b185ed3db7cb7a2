#include "pipeline/ddr_prime_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "env_guard.hpp"

namespace qov {
namespace {

using test::EnvGuard;

class RecordingSink : public DdrCacheSink {
 public:
  void publish_ddr_state(const DdrCacheState& s) override {
    state = s;
    ++publishes;
  }
  void publish_trim_totals(const DdrTrimTotals& t) override { trims = t; }
  void publish_source_age(const DdrSourceAge& a) override {
    age = a;
    ++age_publishes;
  }
  GovernorDecisionWord governor_decision() override { return decision; }

  DdrCacheState state;
  DdrTrimTotals trims;
  DdrSourceAge age;
  GovernorDecisionWord decision;
  int publishes = 0;
  int age_publishes = 0;
};

// A left-channel ramp from `first`, right = -left.
std::vector<int16_t> ramp(uint64_t first, uint64_t frames) {
  std::vector<int16_t> v(frames * 2);
  for (uint64_t i = 0; i < frames; ++i) {
    v[2 * i] = static_cast<int16_t>((first + i) % 30000);
    v[2 * i + 1] = static_cast<int16_t>(-static_cast<int>((first + i) % 30000));
  }
  return v;
}

PcmBlockStamp stamp(uint64_t index, uint64_t frames, int64_t qpc_us, bool live) {
  return PcmBlockStamp{index, static_cast<uint32_t>(frames), qpc_us, live, true};
}

// The live capture as the governor configures it.
DdrCacheConfig live_config() {
  EnvGuard none({});
  return ddr_cache_config_from_env(true, true, 2, 2816, 4224, 5632, 11025);
}

constexpr int64_t kNow = 50'000'000;

TEST(DdrCacheConfig, EnvironmentTable) {
  struct Row {
    const char* target_ms;  // nullptr = unset
    const char* min_start_ms;
    bool governor;
    uint64_t target_frames, gate_frames, hidden;
    uint32_t target_ms_out;
  } rows[] = {
      {nullptr, nullptr, false, 2646, 2816, 352800, 60},
      {"40", nullptr, false, 2646, 2816, 352800, 60},
      {"100", nullptr, false, 4410, 4576, 352800, 100},
      {"100", nullptr, true, 2816, 4576, 352800, 64},  // the governor keeps 2816; min start raises the gate
      {nullptr, nullptr, true, 2816, 2816, 352800, 64},
      {nullptr, "10", false, 2646, 2816, 352800, 60},  // 16 ms floor, below the target anyway
      {nullptr, "200", false, 2646, 9152, 352800, 60}, // 8820 frames rounded up to 26 packets
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.target_ms ? r.target_ms : "-") + "/" + (r.min_start_ms ? r.min_start_ms : "-") +
                 (r.governor ? " governor" : ""));
    std::string why;
    env_unset("QOZYGTK_DDR_LIVE_TARGET_MS", why);
    env_unset("QOZYGTK_DDR_MIN_START_MS", why);
    if (r.target_ms) env_set("QOZYGTK_DDR_LIVE_TARGET_MS", r.target_ms, why);
    if (r.min_start_ms) env_set("QOZYGTK_DDR_MIN_START_MS", r.min_start_ms, why);
    const auto c = r.governor ? ddr_cache_config_from_env(true, true, 2, 2816, 4224, 5632, 11025)
                              : ddr_cache_config_from_env(false, false, 3, 0, 0, 0, 0);
    EXPECT_EQ(c.live_target_frames, r.target_frames);
    EXPECT_EQ(c.startup_gate_frames, r.gate_frames);
    EXPECT_EQ(c.hidden_cache_frames, r.hidden);
    EXPECT_EQ(c.live_target_ms, r.target_ms_out);
    env_unset("QOZYGTK_DDR_LIVE_TARGET_MS", why);
    env_unset("QOZYGTK_DDR_MIN_START_MS", why);
  }
  EnvGuard small({{"QOZYGTK_DDR_HIDDEN_CACHE_MS", "100"}});
  EXPECT_EQ(ddr_cache_config_from_env(false, false, 3, 0, 0, 0, 0).hidden_cache_frames, 88200u);
}

TEST(DdrPrimeCache, StartGateThenExactCut) {
  std::vector<int16_t> out;
  {
    RecordingSink sink;
    DdrPrimeCache shut(live_config(), sink);
    shut.append_block(ramp(0, 2815), stamp(0, 2815, kNow, true), kNow);
    EXPECT_FALSE(shut.cut_block(out, false, kNow));  // 2815 < 2816: the gate holds
    EXPECT_FALSE(shut.can_cut_block_draining());
    EXPECT_FALSE(shut.cut_block(out, true, kNow));   // draining does not open it either
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(shut.startup_prime_satisfied());
  }
  RecordingSink sink;
  DdrPrimeCache cache(live_config(), sink);
  cache.append_block(ramp(0, 2464), stamp(0, 2464, kNow, true), kNow);
  cache.append_block(ramp(2464, 352), stamp(2464, 352, kNow, true), kNow);
  ASSERT_EQ(cache.cached_frames(), 2816u);
  EXPECT_TRUE(cache.can_cut_block_draining());  // at the gate
  // At the target the ratio stays 1: the first block is the first 352 frames.
  ASSERT_TRUE(cache.cut_block(out, false, kNow));
  EXPECT_TRUE(cache.startup_prime_satisfied());
  EXPECT_EQ(out, ramp(0, 352));
  EXPECT_EQ(cache.cached_frames(), 2464u);
  EXPECT_EQ(sink.state.cache_frames, 2464u);
  EXPECT_EQ(sink.state.target_frames, 2816u);
  EXPECT_EQ(sink.state.target_ms, 64u);

  // Below target the ratio drops under 1 and the cut interpolates the ramp.
  ASSERT_TRUE(cache.cut_block(out, false, kNow));
  const double r = cache.ratio();
  EXPECT_LT(r, 1.0);
  EXPECT_GE(r, 0.998);
  for (int i = 0; i < 352; ++i) EXPECT_NEAR(out[2 * i], 352.0 + i * r, 0.51) << i;
  EXPECT_EQ(cache.cached_frames(), 2464u - 351u);  // floor(352 * r)
  EXPECT_NEAR(cache.phase(), 352.0 * r - 351.0, 1e-9);
  // Once open, the gate stays open far below it: the drain goes on while a
  // whole block is left.
  cache.trim_oldest(cache.cached_frames() - 354, "test");
  EXPECT_TRUE(cache.can_cut_block_draining());
  ASSERT_TRUE(cache.cut_block(out, true, kNow));
  EXPECT_FALSE(cache.can_cut_block_draining());
  EXPECT_FALSE(cache.cut_block(out, true, kNow));
}

// An interpolated cut (the live capture) needs 354 frames when draining, one
// past the block; an exact cut (tone, file) reads none past it, so a last
// block of 352 or 353 frames still leaves when the stream drains. Outside a
// drain both keep the margin of two frames past the block. The question a
// stopped worker asks before it drains on (can a draining cut still take a
// block?) gets the drain's answer in every row.
TEST(DdrPrimeCache, RoomForABlockAtTheEnd) {
  struct Row {
    bool exact;
    uint64_t frames;
    bool draining;
    bool cut;
    bool drain_cuts;
  } rows[] = {{false, 353, true, false, false}, {false, 354, true, true, true},  {false, 354, false, false, true},
              {false, 356, false, true, true},  {true, 351, true, false, false}, {true, 352, true, true, true},
              {true, 353, true, true, true},    {true, 354, false, false, true}, {true, 355, false, true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.exact ? "exact " : "interpolated ") + std::to_string(row.frames) +
                 (row.draining ? " draining" : ""));
    RecordingSink sink;
    auto cfg = row.exact ? ddr_cache_config_from_env(false, false, 3, 0, 0, 0, 0) : live_config();
    cfg.governor_target_frames = row.frames;  // ratio stays 1 at the target
    cfg.startup_gate_frames = 352;
    DdrPrimeCache cache(cfg, sink);
    cache.append_block(ramp(0, row.frames), stamp(0, row.frames, kNow, true), kNow);
    EXPECT_EQ(cache.can_cut_block_draining(), row.drain_cuts);
    std::vector<int16_t> out;
    EXPECT_EQ(cache.cut_block(out, row.draining, kNow), row.cut);
    if (row.cut) {
      EXPECT_EQ(out, ramp(0, 352));
      EXPECT_EQ(cache.cached_frames(), row.frames - 352);
    } else {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(cache.cached_frames(), row.frames);
    }
  }
}

TEST(DdrPrimeCache, RatioBoundsTable) {
  // Governor target 2816: low below 1548 frames, critical below 506.
  struct Row {
    const char* name;
    uint64_t cache_frames;
    int cuts;
    double lo, hi, alpha, target;
  } rows[] = {
      {"normal, long cache", 20000, 1, 0.998, 1.002, 0.035, 1.002},
      {"normal, short cache", 2000, 1, 0.998, 1.002, 0.035, 0.998},
      {"recovery after six low cuts", 1000, 6, 0.995, 1.001, 0.08, 0.995},
      {"emergency after four critical cuts", 0, 4, 0.990, 1.000, 0.08, 0.990},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingSink sink;
    auto cfg = live_config();
    cfg.startup_gate_frames = 1'000'000;  // keep the gate shut: the controller alone runs
    DdrPrimeCache cache(cfg, sink);
    if (row.cache_frames) cache.append_block(ramp(0, row.cache_frames), stamp(0, row.cache_frames, kNow, true), kNow);
    std::vector<int16_t> out;
    double before = 1.0;
    for (int i = 0; i < row.cuts; ++i) {
      before = cache.ratio();
      EXPECT_FALSE(cache.cut_block(out, false, kNow));
    }
    EXPECT_NEAR(cache.ratio_target(), row.target, 1e-12);
    const double expect = std::clamp((1 - row.alpha) * before + row.alpha * row.target, row.lo, row.hi);
    EXPECT_NEAR(cache.ratio(), expect, 1e-12);
    EXPECT_EQ(sink.state.ratio_target_ppm, std::llround(row.target * 1e6));
  }
}

TEST(DdrPrimeCache, SteppedTargetRisesOnLowStreaks) {
  RecordingSink sink;
  DdrCacheConfig cfg = ddr_cache_config_from_env(false, false, 3, 0, 0, 0, 0);  // tone: 2646
  DdrPrimeCache cache(cfg, sink);
  std::vector<int16_t> out;
  for (int i = 0; i < 15; ++i) cache.cut_block(out, false, kNow);  // empty: low and critical each time
  EXPECT_EQ(cache.target_frames(), 4410u);  // critical streak 15 > 7
  EXPECT_EQ(sink.state.target_ms, 100u);
  RecordingSink sink2;
  DdrPrimeCache cache2(cfg, sink2);
  for (int i = 0; i < 4; ++i) cache2.cut_block(out, false, kNow);
  EXPECT_EQ(cache2.target_frames(), 3528u);  // critical streak 4 > 3
  for (int i = 0; i < 4; ++i) cache2.cut_block(out, false, kNow);
  EXPECT_EQ(cache2.target_frames(), 4410u);  // 8 > 7
}

// The test tone (and an audio file) is cut exactly, however far its cache
// stands from the target: every block is the next 352 source frames, the
// ratio stays 1.
TEST(DdrPrimeCache, ToneBlocksAreCutExactly) {
  RecordingSink sink;
  const DdrCacheConfig cfg = ddr_cache_config_from_env(false, false, 3, 0, 0, 0, 0);
  EXPECT_TRUE(cfg.unity_ratio);
  EXPECT_FALSE(ddr_cache_config_from_env(false, false, 2, 0, 0, 0, 0).unity_ratio);
  EXPECT_TRUE(ddr_cache_config_from_env(false, false, 1, 0, 0, 0, 0).unity_ratio);  // audio file
  EXPECT_FALSE(ddr_cache_config_from_env(false, false, 0, 0, 0, 0, 0).unity_ratio);  // kind not set
  {
    // A pair leg's live blocks come on the pair clock: exact cuts, no trims.
    EnvGuard leg({{"QOV_ALPHA09_PAIR_PCM_FIFO", "/tmp/leg.fifo"}});
    const DdrCacheConfig pair = ddr_cache_config_from_env(true, true, 2, 2816, 4224, 5632, 11025);
    EXPECT_TRUE(pair.unity_ratio);
    EXPECT_FALSE(pair.governor_applies);
  }
  {
    EnvGuard empty({{"QOV_ALPHA09_PAIR_PCM_FIFO", ""}});
    const DdrCacheConfig live = ddr_cache_config_from_env(true, true, 2, 2816, 4224, 5632, 11025);
    EXPECT_FALSE(live.unity_ratio);
    EXPECT_TRUE(live.governor_applies);
  }
  DdrPrimeCache cache(cfg, sink);
  cache.append_block(ramp(0, 6000), PcmBlockStamp{}, kNow);  // far above the 2646 target
  std::vector<int16_t> out;
  uint64_t next = 0;
  for (int block = 0; block < 10; ++block) {
    ASSERT_TRUE(cache.cut_block(out, false, kNow));
    EXPECT_EQ(out, ramp(next, 352)) << block;
    next += 352;
    EXPECT_EQ(cache.ratio(), 1.0);
    EXPECT_EQ(sink.state.ratio_ppm, 1000000);
    EXPECT_EQ(sink.state.ratio_target_ppm, 1000000);
  }
  EXPECT_EQ(cache.cached_frames(), 6000u - 3520u);
  EXPECT_EQ(sink.state.error_frames, static_cast<int64_t>(6000 - 3520) - 2646);
  // Short of the target as well: still exact.
  cache.append_block(ramp(6000, 10), PcmBlockStamp{}, kNow);
  while (cache.cached_frames() > 400) {
    ASSERT_TRUE(cache.cut_block(out, false, kNow));
    EXPECT_EQ(out, ramp(next, 352));
    next += 352;
  }
  EXPECT_EQ(cache.ratio(), 1.0);
  // The last whole block drains (an interpolated cut would keep it back).
  while (cache.cached_frames() > 352) {
    ASSERT_TRUE(cache.cut_block(out, true, kNow));
    next += 352;
  }
  const uint64_t left = cache.cached_frames();
  if (left == 352) {
    ASSERT_TRUE(cache.cut_block(out, true, kNow));
    EXPECT_EQ(out, ramp(next, 352));
  }
  EXPECT_FALSE(cache.cut_block(out, true, kNow));
}

// A pair leg gets its records 8 ahead of the pair clock, and its sender
// starts once 8 packets are queued: the 8 records must give 8 packets. Each
// whole block is cut as soon as it is cached (exactly, no margin past it);
// the tone keeps the margin and cuts 7 packets out of the same 8 blocks.
TEST(DdrPrimeCache, PairLegCutsEveryWholeBlockOfItsLead) {
  struct Row {
    const char* fifo;
    bool governor;
    uint32_t kind;
    int cuts_of_eight_blocks;
  } rows[] = {{"/tmp/leg.fifo", true, 2, 8}, {"", false, 3, 7}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    EnvGuard leg({{"QOV_ALPHA09_PAIR_PCM_FIFO", row.fifo}});
    const DdrCacheConfig cfg = ddr_cache_config_from_env(row.governor, row.governor, row.kind, row.governor ? 2816 : 0,
                                                         row.governor ? 4224 : 0, row.governor ? 5632 : 0,
                                                         row.governor ? 11025 : 0);
    ASSERT_EQ(cfg.startup_gate_frames, 2816u);
    RecordingSink sink;
    DdrPrimeCache cache(cfg, sink);
    for (uint64_t b = 0; b < 8; ++b) cache.append_block(ramp(b * 352, 352), PcmBlockStamp{}, kNow);
    std::vector<int16_t> out;
    int cuts = 0;
    while (cache.cut_block(out, false, kNow)) {
      EXPECT_EQ(out, ramp(static_cast<uint64_t>(cuts) * 352, 352)) << cuts;
      ++cuts;
    }
    EXPECT_EQ(cuts, row.cuts_of_eight_blocks);
    // The next record is the next packet.
    cache.append_block(ramp(8 * 352, 352), PcmBlockStamp{}, kNow);
    ASSERT_TRUE(cache.cut_block(out, false, kNow));
    EXPECT_EQ(out, ramp(static_cast<uint64_t>(cuts) * 352, 352));
  }
}

// A tone cache of exactly one block: it leaves when draining, not before.
TEST(DdrPrimeCache, ToneLastBlockLeavesOnDrain) {
  RecordingSink sink;
  DdrCacheConfig cfg = ddr_cache_config_from_env(false, false, 3, 0, 0, 0, 0);
  cfg.startup_gate_frames = 352;
  DdrPrimeCache cache(cfg, sink);
  cache.append_block(ramp(0, 352), PcmBlockStamp{}, kNow);
  std::vector<int16_t> out;
  EXPECT_FALSE(cache.cut_block(out, false, kNow));
  ASSERT_TRUE(cache.cut_block(out, true, kNow));
  EXPECT_EQ(out, ramp(0, 352));
  EXPECT_EQ(cache.cached_frames(), 0u);
  EXPECT_FALSE(cache.cut_block(out, true, kNow));
}

TEST(DdrCacheConfig, Experiment30TargetGateAndCap) {
  struct Row {
    uint64_t producer_target, source_cap;
    uint64_t target, gate, cache_cap;
    uint32_t target_ms;
  } rows[] = {
      {1408, 2112, 1408, 1408, 2464, 32},  // the handle's values
      {1408, 3000, 1408, 1408, 3352, 32},  // the source cap plus one packet
      {1408, 100, 1408, 1408, 2464, 32},   // never under 2464
      {1500, 2112, 1500, 1760, 2464, 35},  // the gate in whole packets
      {0, 2112, 352, 352, 2464, 8},        // at least one packet
  };
  EnvGuard env({{"QOZYGTK_DDR_LIVE_TARGET_MS", "100"}, {"QOZYGTK_DDR_MIN_START_MS", "200"}});  // not read
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.producer_target) + "/" + std::to_string(r.source_cap));
    const DdrCacheConfig c = ddr_cache_config_for_experiment30(r.producer_target, r.source_cap);
    EXPECT_TRUE(c.experiment30);
    EXPECT_TRUE(c.unity_ratio);
    EXPECT_FALSE(c.governor_applies);
    EXPECT_EQ(c.live_target_frames, r.target);
    EXPECT_EQ(c.live_target_ms, r.target_ms);
    EXPECT_EQ(c.startup_gate_frames, r.gate);
    EXPECT_EQ(c.experiment30_cache_cap_frames, r.cache_cap);
  }
}

// The engine's cache takes a block only while it stays within its cap; a
// refused block leaves samples, spans and counters as they were. No hidden
// cap and no stepped target: the target is fixed and the cut exact.
TEST(DdrPrimeCache, Experiment30RefusesABlockPastItsCap) {
  RecordingSink sink;
  DdrPrimeCache cache(ddr_cache_config_for_experiment30(1408, 2112), sink);
  ASSERT_TRUE(cache.append_block(ramp(0, 2000), stamp(0, 2000, kNow, false), kNow));
  const std::deque<int16_t> before = cache.ddr_cache();
  const int publishes = sink.publishes;
  EXPECT_FALSE(cache.append_block(ramp(2000, 465), stamp(2000, 465, kNow, false), kNow));  // 2465 > 2464
  EXPECT_EQ(cache.ddr_cache(), before);
  ASSERT_EQ(cache.ddr_spans().size(), 1u);
  EXPECT_EQ(cache.ddr_spans().front().frames, 2000u);
  EXPECT_EQ(sink.publishes, publishes);
  EXPECT_EQ(cache.overwritten_frames(), 0u);
  ASSERT_TRUE(cache.append_block(ramp(2000, 464), stamp(2000, 464, kNow, false), kNow));  // exactly the cap
  EXPECT_EQ(cache.cached_frames(), 2464u);
  EXPECT_EQ(cache.ddr_spans().size(), 2u);

  std::vector<int16_t> out;
  uint64_t next = 0;
  while (cache.cut_block(out, false, kNow)) {
    EXPECT_EQ(out, ramp(next, 352)) << next;
    next += 352;
    EXPECT_EQ(cache.ratio(), 1.0);
    EXPECT_EQ(sink.state.target_frames, 1408u);
    EXPECT_EQ(sink.state.target_ms, 32u);
  }
  EXPECT_EQ(next, 6u * 352u);  // 2464 frames: six blocks with the margin past each, the seventh waits
  // Long starvation does not raise the target as the stepped one would.
  for (int i = 0; i < 40; ++i) cache.cut_block(out, false, kNow);
  EXPECT_EQ(cache.target_frames(), 1408u);
  EXPECT_EQ(sink.state.error_frames, 352 - 1408);
}

TEST(DdrPrimeCache, TrimsAndTheirCounters) {
  RecordingSink sink;
  auto cfg = live_config();
  cfg.governor_applies = false;  // no automatic governor step here
  DdrPrimeCache cache(cfg, sink);
  cache.trim_oldest(100, "emergency_rebase");  // empty cache: nothing at all
  EXPECT_EQ(cache.trim_totals().trim_events_total, 0u);
  cache.append_block(ramp(0, 1000), stamp(500, 1000, kNow - 40000, true), kNow);
  cache.trim_oldest(0, "hard_trim_to_target");
  EXPECT_EQ(cache.trim_totals().trim_events_total, 0u);
  cache.trim_oldest(300, "hard_trim_to_target");
  cache.trim_oldest(100, "graph_owned_emergency_rebase");
  const auto& t = cache.trim_totals();
  EXPECT_EQ(t.trim_frames_total, 400u);
  EXPECT_EQ(t.trim_events_total, 2u);
  EXPECT_EQ(t.emergency_rebase_total, 1u);
  EXPECT_EQ(t.source_age_trim_frames_total, 400u);
  EXPECT_EQ(t.source_age_emergency_rebase_total, 1u);
  EXPECT_EQ(sink.trims.trim_frames_total, 400u);
  EXPECT_EQ(cache.overwritten_frames(), 400u);
  ASSERT_EQ(cache.ddr_spans().size(), 1u);
  EXPECT_EQ(cache.ddr_spans().front().source_frame_index, 900u);
  EXPECT_EQ(cache.ddr_spans().front().source_qpc_us,
            kNow - 40000 + std::llround(300 * kUsPerFrame44100) + std::llround(100 * kUsPerFrame44100));
  cache.trim_oldest(5000, "soft_trim_one_packet");  // more than cached: all of it
  EXPECT_EQ(cache.cached_frames(), 0u);
  EXPECT_TRUE(cache.ddr_spans().empty());
}

TEST(DdrPrimeCache, SourceAgeStatisticsAndSpanRepair) {
  RecordingSink sink;
  auto cfg = live_config();
  cfg.governor_applies = false;
  DdrPrimeCache cache(cfg, sink);
  // Two live blocks captured 100 ms and 50 ms ago, 441 frames (10 ms) each.
  cache.append_block(ramp(0, 441), stamp(0, 441, kNow - 100000, true), kNow);
  cache.append_block(ramp(441, 441), stamp(441, 441, kNow - 50000, true), kNow);
  cache.update_source_age(kNow);
  // Ages: 100000, 100000 - 9977 (440 frames), 50000, 50000 - 9977.
  EXPECT_EQ(cache.source_age().max_us, 100000u);
  EXPECT_EQ(cache.source_age().p50_us, 90023u);
  EXPECT_EQ(cache.source_age().p95_us, 100000u);
  EXPECT_EQ(sink.age.oldest_live_frame_index, 0u);
  EXPECT_EQ(sink.age.newest_live_frame_index, 881u);

  // Without live spans the statistics read 0 and the handle keeps its values.
  RecordingSink sink2;
  DdrCacheConfig tone = ddr_cache_config_from_env(false, false, 3, 0, 0, 0, 0);
  DdrPrimeCache plain(tone, sink2);
  plain.append_block(ramp(0, 441), PcmBlockStamp{}, kNow);
  plain.update_source_age(kNow);
  EXPECT_EQ(plain.source_age().max_us, 0u);
  EXPECT_EQ(sink2.age_publishes, 0);
  ASSERT_EQ(plain.ddr_spans().size(), 1u);
  EXPECT_EQ(plain.ddr_spans().front().source_qpc_us, kNow);  // not live: stamped "now"
}

struct GovernorRow {
  const char* name;
  uint64_t cache_frames;
  int64_t age_us;        // capture age of the block's first frame
  uint32_t action;       // the decision in force
  uint64_t decision_trim;
  uint64_t expect_cache;
  uint64_t expect_emergencies;
};

TEST(DdrPrimeCache, GovernorStepTable) {
  const GovernorRow rows[] = {
      {"young audio, observe", 9000, 1000, 0, 0, 9000, 0},
      {"source-age hard trim (p95 140 ms)", 9000, 140000, 0, 0, 9000 - 3168, 0},
      {"source-age emergency (260 ms)", 3000, 260000, 0, 0, 2816, 1},
      {"source-age soft trim (100 ms)", 4000, 100000, 0, 0, 4000 - 352, 0},
      {"source-age soft trim, short cache", 3000, 100000, 0, 0, 2816, 0},
      {"hard decision, 6000 frames", 6000, 1000, 2, 0, 2816, 0},
      {"hard decision, 5000 frames", 5000, 1000, 2, 0, 5000, 0},
      {"hard decision, trim 1000", 6000, 1000, 2, 1000, 5000, 0},
      {"soft decision, 4300 frames", 4300, 1000, 1, 0, 4300 - 352, 0},
      {"soft decision, 4224 frames", 4224, 1000, 1, 0, 4224, 0},
      {"emergency decision, 12000 frames", 12000, 1000, 3, 0, 2816, 1},
      {"emergency decision, 11025 frames", 11025, 1000, 3, 0, 11025, 0},
      {"reprime decision never trims", 12000, 1000, 4, 0, 12000, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingSink sink;
    sink.decision = GovernorDecisionWord{row.action, row.decision_trim};
    DdrPrimeCache cache(live_config(), sink);
    cache.append_block(ramp(0, row.cache_frames), stamp(0, row.cache_frames, kNow - row.age_us, true), kNow);
    EXPECT_EQ(cache.cached_frames(), row.expect_cache);
    EXPECT_EQ(cache.trim_totals().emergency_rebase_total, row.expect_emergencies);
    EXPECT_EQ(sink.state.cache_frames, row.expect_cache);
  }
}

TEST(DdrPrimeCache, OwnBandsWhenNotGraphOwned) {
  struct Row {
    uint64_t cache, expect;
  } rows[] = {{12000, 2816}, {6000, 2816}, {4300, 3948}, {4000, 4000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cache);
    RecordingSink sink;
    auto cfg = live_config();
    cfg.graph_owned = false;
    DdrPrimeCache cache(cfg, sink);
    cache.append_block(ramp(0, row.cache), stamp(0, row.cache, kNow - 1000, true), kNow);
    EXPECT_EQ(cache.cached_frames(), row.expect);
  }
}

TEST(DdrPrimeCache, HiddenCapAndGenerationSwitch) {
  RecordingSink sink;
  EnvGuard none({});
  DdrCacheConfig tone = ddr_cache_config_from_env(false, false, 3, 0, 0, 0, 0);
  DdrPrimeCache cache(tone, sink);
  cache.append_block(ramp(0, 352800 + 100), PcmBlockStamp{}, kNow);
  EXPECT_EQ(cache.cached_frames(), 352800u);
  EXPECT_EQ(cache.overwritten_frames(), 100u);
  EXPECT_EQ(sink.state.overwritten_frames, 100u);
  std::vector<int16_t> out;
  ASSERT_TRUE(cache.cut_block(out, false, kNow));
  EXPECT_EQ(out[0], 100);  // the oldest 100 frames gave way
  const double ratio = cache.ratio();
  cache.source_generation_switch();
  EXPECT_EQ(cache.cached_frames(), 0u);
  EXPECT_FALSE(cache.startup_prime_satisfied());
  EXPECT_EQ(cache.ratio(), ratio);  // the controller is not reset
  cache.append_block(ramp(0, 2000), PcmBlockStamp{}, kNow);
  EXPECT_FALSE(cache.cut_block(out, false, kNow));  // waits for the gate again
}

}  // namespace
}  // namespace qov
