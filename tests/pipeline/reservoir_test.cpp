/*
 * Exercises the reservoir's sample path from ingest to read. Blocks enter the adaptive ring, which
 * grows toward a cap and sheds its oldest samples. They then move through the hanoi stages into a
 * capped core that hands out whole blocks. The PcmReservoir front door checks stereo blocks, keeps
 * a one-second energy window and, when the environment switches allow it, inserts or drops single
 * frames to steer the core level toward its target. Tests read the reservoir's plain fields only
 * while holding `r.mu`, and each surgery case sets its switches through a scoped guard.
 */
#include "pipeline/pcm_reservoir.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "core/env.hpp"

namespace qov {
namespace {

// Samples numbered from `first`, wrapped into int16, so order can be checked.
std::vector<int16_t> numbered(uint64_t first, uint64_t count) {
  std::vector<int16_t> v(count);
  // The 15-bit mask keeps every value non-negative; long runs wrap, but the expected vectors are
  // built with the same function, so they wrap identically.
  for (uint64_t i = 0; i < count; ++i) v[i] = static_cast<int16_t>((first + i) & 0x7fff);
  return v;
}

// Scoped control of the two surgery switches: a null value unsets a switch, and the destructor
// unsets both whatever they were set to. This keeps table rows from leaking switches into later
// rows or tests. Failure text in `why` is discarded.
class SurgerySwitches {
 public:
  SurgerySwitches(const char* surgery, const char* audible) {
    std::string why;
    set(kGentlePllSurgerySwitch, surgery, why);
    set(kGentlePllAudibleSwitch, audible, why);
  }
  ~SurgerySwitches() {
    std::string why;
    env_unset(kGentlePllSurgerySwitch, why);
    env_unset(kGentlePllAudibleSwitch, why);
  }

 private:
  static void set(const char* name, const char* value, std::string& why) {
    if (value == nullptr) {
      env_unset(name, why);
    } else {
      env_set(name, value, why);
    }
  }
};

// At 44100 Hz stereo, one second is 88200 samples. The hot target is a quarter second, the
// starting capacity three quarters, and the maximum eight seconds, grown in quarter-second steps.
TEST(AdaptiveDualRing, SizingFor44100Stereo) {
  AdaptiveDualRing ring(44100, 2);
  EXPECT_EQ(ring.hot_target(), 22050u);
  EXPECT_EQ(ring.capacity(), 66150u);
  EXPECT_EQ(ring.max_capacity(), 705600u);
  EXPECT_EQ(ring.growth_step(), 22050u);
}

// Growth from 66150 to 705600 samples in steps of 22050 takes (705600 - 66150) / 22050 = 29
// events. The 793800 ingested samples exceed the cap by 88200, so exactly the first second is
// shed.
TEST(AdaptiveDualRing, NineSecondsGrowToTheCapAndShedTheOldestSecond) {
  AdaptiveDualRing ring(44100, 2);
  // 9 s in blocks of 352 frames (704 samples), then the remainder.
  const uint64_t total = 9 * 88200;
  uint64_t written = 0;
  while (written < total) {
    // 1127 full blocks cover 793408 samples, and the last block carries the remaining 392.
    const uint64_t n = std::min<uint64_t>(704, total - written);
    const auto block = numbered(written, n);
    ring.ingest(block.data(), n);
    written += n;
  }
  const auto snap = ring.snapshot();
  EXPECT_EQ(snap.capacity, 705600u);
  EXPECT_EQ(snap.grow_events, 29u);
  EXPECT_EQ(snap.dropped_samples, 88200u);
  EXPECT_EQ(snap.total_ingested, 793800u);
  EXPECT_EQ(snap.hot_size, 22050u);
  EXPECT_EQ(snap.cold_size, 705600u - 22050u);

  // Asking for more than is queued returns just what is there.
  const auto out = ring.pop_samples(10'000'000);
  ASSERT_EQ(out.size(), 705600u);
  EXPECT_EQ(out, numbered(88200, 705600));  // the newest 8 s, in order
  EXPECT_EQ(ring.snapshot().total_popped, 705600u);
  EXPECT_EQ(ring.queued_samples(), 0u);
}

TEST(AdaptiveDualRing, PopMoreThanQueuedAndFromEmpty) {
  AdaptiveDualRing ring(44100, 2);
  const auto block = numbered(5, 100);
  ring.ingest(block.data(), block.size());
  EXPECT_EQ(ring.pop_samples(1000), block);
  EXPECT_TRUE(ring.pop_samples(10).empty());
  EXPECT_EQ(ring.snapshot().total_popped, 100u);
}

TEST(HanoiCoreBroadcast, AcceptReadAndUnread) {
  AdaptiveDualRing ring(44100, 2);
  HanoiCoreBroadcast hanoi(44100, 2);
  EXPECT_EQ(hanoi.core_capacity(), 705600u);

  // An empty ring moves nothing and leaves every counter alone.
  EXPECT_EQ(hanoi.accept_from_adaptive(ring, 352), 0u);
  const auto empty = hanoi.snapshot();
  EXPECT_EQ(empty.moved_0_to_1 + empty.moved_1_to_2 + empty.moved_2_to_core, 0u);

  const auto first = numbered(0, 700);
  ring.ingest(first.data(), first.size());
  // The ring held 700 samples, and the return value of 350 shows the count is in frames, capped by
  // what was queued rather than by the 1408 allowed.
  EXPECT_EQ(hanoi.accept_from_adaptive(ring, 4 * 352), 350u);
  EXPECT_FALSE(hanoi.read_core_block(352).has_value());  // 700 < 704
  EXPECT_EQ(hanoi.snapshot().core_read_samples, 0u);

  const auto second = numbered(700, 4);
  ring.ingest(second.data(), second.size());
  // Two more frames bring the core to exactly one 704-sample block.
  EXPECT_EQ(hanoi.accept_from_adaptive(ring, 4 * 352), 2u);
  auto block = hanoi.read_core_block(352);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(*block, numbered(0, 704));
  auto s = hanoi.snapshot();
  EXPECT_EQ(s.core_read_samples, 704u);
  EXPECT_EQ(s.moved_2_to_core, 704u);
  // A completed move leaves every intermediate stage empty.
  EXPECT_EQ(s.stage0_size + s.stage1_size + s.stage2_size, 0u);

  // A refused block goes back in front and comes out again unchanged.
  const auto more = numbered(704, 704);
  ring.ingest(more.data(), more.size());
  hanoi.accept_from_adaptive(ring, 352);
  // The refused block goes back ahead of the 704 newer samples already moved in, so reads return
  // it first and then the newer block.
  hanoi.unread_core_front(*block);
  auto again = hanoi.read_core_block(352);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, numbered(0, 704));
  EXPECT_EQ(*hanoi.read_core_block(352), numbered(704, 704));
  // A zero-frame request yields no block.
  EXPECT_FALSE(hanoi.read_core_block(0).has_value());
}

TEST(HanoiCoreBroadcast, FullCoreShedsItsFront) {
  // Ten frames per second of mono, with eight seconds of capacity, gives 80 samples. Ingesting 100
  // drops the oldest 20, so the first readable sample is number 20.
  HanoiCoreBroadcast hanoi(10, 1);  // capacity 80 samples
  const auto block = numbered(0, 100);
  hanoi.ingest_direct(block);
  EXPECT_EQ(hanoi.core_queued_samples(), 80u);
  EXPECT_EQ(hanoi.snapshot().core_dropped_samples, 20u);
  EXPECT_EQ(*hanoi.read_core_block(1), numbered(20, 1));
}

TEST(PcmReservoir, OddSampleCountIsRefusedWhole) {
  SurgerySwitches off(nullptr, nullptr);
  PcmReservoir r;
  std::string why;
  const auto odd = numbered(0, 127);
  // An odd count is refused whole: `why` names the count, and neither the frame counter, the ring
  // nor the energy window changes.
  EXPECT_FALSE(r.ingest_pcm16_stereo(odd, why));
  EXPECT_NE(why.find("odd_sample_count=127"), std::string::npos);
  EXPECT_EQ(r.ingress_frames.load(), 0u);
  EXPECT_EQ(r.ring.queued_samples(), 0u);
  EXPECT_EQ(r.take_energy_window().samples, 0u);

  // A following even block keeps left on even indices.
  const std::vector<int16_t> lr = {100, -100, 101, -101};
  EXPECT_TRUE(r.ingest_pcm16_stereo(lr, why));
  EXPECT_EQ(r.ring.pop_samples(4), lr);

  // An empty block returns true but counts nothing, so `ingress_frames` stays at the two frames of
  // `lr`.
  EXPECT_TRUE(r.ingest_pcm16_stereo({}, why));  // empty: ignored, nothing counted
  EXPECT_EQ(r.ingress_frames.load(), 2u);
}

TEST(PcmReservoir, EnergyWindowAndSilence) {
  SurgerySwitches off(nullptr, nullptr);
  PcmReservoir r;
  std::string why;
  // Samples are scaled by 1/32768. -32768 becomes -1.0 and 32767 just under 1.0; both count as
  // clipped. 16384 becomes 0.5, adding 0.25 to the sum of squares. All six samples count, zeros
  // included.
  ASSERT_TRUE(r.ingest_pcm16_stereo({-32768, 32767, 0, 0}, why));
  ASSERT_TRUE(r.ingest_pcm16_stereo({16384, 0}, why));
  {
    // The window accumulates over blocks in the reservoir's own fields.
    std::lock_guard<std::mutex> lock(r.mu);
    EXPECT_EQ(r.source_energy_samples_1s, 6u);
    EXPECT_EQ(r.source_clipped_samples_1s, 2u);
    EXPECT_EQ(r.source_nonfinite_samples_1s, 0u);
    EXPECT_DOUBLE_EQ(r.source_peak_1s, 1.0);
    EXPECT_NEAR(r.source_energy_sum_squares_1s, 1.25 + (32767.0 / 32768.0) * (32767.0 / 32768.0), 1e-12);
  }
  auto w = r.take_energy_window();
  EXPECT_EQ(w.samples, 6u);
  EXPECT_EQ(w.clipped_samples, 2u);
  EXPECT_EQ(w.nonfinite_samples, 0u);
  EXPECT_DOUBLE_EQ(w.peak, 1.0);
  EXPECT_NEAR(w.sum_squares, 1.25 + (32767.0 / 32768.0) * (32767.0 / 32768.0), 1e-12);
  EXPECT_EQ(r.take_energy_window().samples, 0u);  // read resets
  std::lock_guard<std::mutex> lock(r.mu);
  EXPECT_EQ(r.source_energy_samples_1s, 0u);
  EXPECT_EQ(r.source_clipped_samples_1s, 0u);
  EXPECT_DOUBLE_EQ(r.source_peak_1s, 0.0);
  EXPECT_DOUBLE_EQ(r.source_energy_sum_squares_1s, 0.0);
}

// Fills the core to `level_frames` so the surgery sees that level.
void fill_core(PcmReservoir& r, uint64_t level_frames) {
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<int16_t> pad(level_frames * 2, 0);
  r.hanoi.ingest_direct(pad);
}

struct SurgeryRow {
  const char* name;
  const char* surgery;
  const char* audible;
  // Core level in frames, checked against the target bands.
  uint64_t level_frames;  // core fill before the block
  int16_t amplitude;      // 0 = silent block
  uint64_t samples;
  int32_t expect_ppm;
  bool expect_enabled;
};

// In this table, +20 ppm marks very short, +10 short, -10 long and 0 in band. A loud block gets
// surgery only with the audible switch on, and a 126-sample block gets none.
TEST(PcmReservoir, SurgeryRateTable) {
  // Target 2816 (initial record): M = 352; short when level < 2464, very short
  // when level < 2112; long when level > 3168.
  const SurgeryRow rows[] = {
      {"switches unset", nullptr, nullptr, 0, 0, 704, 0, false},
      {"very short, silent", "1", nullptr, 0, 0, 704, 20, true},
      {"short, silent", "1", nullptr, 2200, 0, 704, 10, true},
      {"in band", "1", nullptr, 2816, 0, 704, 0, false},
      {"long, silent", "1", nullptr, 3500, 0, 704, -10, true},
      {"short, loud, audible off", "1", nullptr, 0, 8000, 704, 0, false},
      {"short, loud, audible on", "1", "on", 0, 8000, 704, 20, true},
      {"short block of 126 samples", "1", nullptr, 0, 0, 126, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SurgerySwitches sw(row.surgery, row.audible);
    PcmReservoir r;
    fill_core(r, row.level_frames);
    std::string why;
    std::vector<int16_t> block(row.samples, row.amplitude);
    ASSERT_TRUE(r.ingest_pcm16_stereo(block, why));
    std::lock_guard<std::mutex> lock(r.mu);
    EXPECT_EQ(r.gentle_pll_ppm, row.expect_ppm);
    EXPECT_EQ(r.gentle_pll_sample_surgery_enabled, row.expect_enabled);
    // One block's owed fraction stays well below a frame, so the ring holds exactly what was
    // ingested.
    EXPECT_EQ(r.ring.queued_samples(), row.samples);  // one block never reaches a whole frame
  }
}

TEST(PcmReservoir, SurgeryInsertsAtMostOneFramePerBlock) {
  SurgerySwitches sw("1", nullptr);
  PcmReservoir r;
  std::string why;
  // +20 ppm at 352 frames per block: 352 * 20e-6 = 0.00704 frames per block,
  // so the 143rd block is the first whose owed total reaches 1 (142 * 0.00704 = 0.99968).
  const std::vector<int16_t> silent(704, 0);
  uint64_t blocks = 0;
  while (r.gentle_pll_inserted_frames.load() == 0 && blocks < 1000) {
    ASSERT_TRUE(r.ingest_pcm16_stereo(silent, why));
    ++blocks;
    // Keep the level short: drain what went in.
    std::lock_guard<std::mutex> lock(r.mu);
    r.ring.pop_samples(r.ring.queued_samples());
  }
  EXPECT_EQ(blocks, 143u);
  EXPECT_EQ(r.gentle_pll_inserted_frames.load(), 1u);
  // Of the 143 blocks, 142 passed unchanged and the 143rd gained one frame: 142 * 352 + 353.
  EXPECT_EQ(r.ingress_frames.load(), 142u * 352u + 353u);
  EXPECT_EQ(r.gentle_pll_dropped_frames.load(), 0u);
}

TEST(PcmReservoir, SurgeryDropsTheLastFrameWhenLong) {
  SurgerySwitches sw("1", nullptr);
  PcmReservoir r;
  // A core level of 5000 frames is above the long band, so the rate is -10 ppm.
  fill_core(r, 5000);
  {
    std::lock_guard<std::mutex> lock(r.mu);
    // Adding -10 ppm over 352 frames (-0.00352) takes the accumulator past -1, which owes the
    // removal of one frame in this block.
    r.gentle_pll_accumulator = -0.999;  // owed almost a whole frame already
  }
  std::string why;
  std::vector<int16_t> block(704, 0);
  block[700] = 1;
  block[701] = 2;
  block[702] = 3;  // the last frame, dropped
  block[703] = 4;
  ASSERT_TRUE(r.ingest_pcm16_stereo(block, why));
  EXPECT_EQ(r.gentle_pll_dropped_frames.load(), 1u);
  // 352 frames minus the one dropped leaves 351, i.e. 702 samples. Samples 700 and 701 survive
  // because the drop takes the block's final frame.
  EXPECT_EQ(r.ingress_frames.load(), 351u);
  std::lock_guard<std::mutex> lock(r.mu);
  const auto out = r.ring.pop_samples(1000);
  ASSERT_EQ(out.size(), 702u);
  EXPECT_EQ(out[700], 1);
  EXPECT_EQ(out[701], 2);
}

TEST(PcmReservoir, ZeroTargetActsAs1323AndNewRecordClearsSurgery) {
  SurgerySwitches sw("1", nullptr);
  PcmReservoir r;
  HanoiCacheTarget t;
  t.hanoi_target_frames = 0;  // behaves as 1323: M = 352, long above 1675
  r.set_cache_target(t);
  // A level of 1700 is above 1675, so the rate goes long at -10 ppm.
  fill_core(r, 1700);
  std::string why;
  ASSERT_TRUE(r.ingest_pcm16_stereo(std::vector<int16_t>(704, 0), why));
  {
    std::lock_guard<std::mutex> lock(r.mu);
    EXPECT_EQ(r.gentle_pll_ppm, -10);
    EXPECT_NE(r.gentle_pll_accumulator, 0.0);
  }
  // Setting a new target record clears the rate, the accumulator and the enabled flag even while
  // the switch stays on.
  r.set_cache_target(HanoiCacheTarget{});
  std::lock_guard<std::mutex> lock(r.mu);
  EXPECT_EQ(r.gentle_pll_ppm, 0);
  EXPECT_EQ(r.gentle_pll_accumulator, 0.0);
  EXPECT_FALSE(r.gentle_pll_sample_surgery_enabled);
}

TEST(PcmReservoir, TopologySummaryText) {
  PcmReservoir r;
  // On a fresh reservoir the summary reports empty queues and the capacities from the sizing
  // tests: 66150 for the ring and 705600 for the core.
  EXPECT_EQ(topology_summary("qoVASKgtk TOPOLOGY 00 INIT", r.ring, r.hanoi),
            "qoVASKgtk TOPOLOGY 00 INIT: adaptive_hot=0 adaptive_cold=0 adaptive_cap=66150 "
            "adaptive_grow_events=0 hanoi_core=0 hanoi_cap=705600 hanoi_core_reads=0");
}

}  // namespace
}  // namespace qov
