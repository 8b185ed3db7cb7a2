#pragma once
// The two stages of the PCM reservoir, counted in int16 samples.
//
// `AdaptiveDualRing` is the elastic front: it accepts every write, keeps the
// newest quarter second in `hot` and the older audio in `cold`, and grows its
// limit in quarter-second steps up to 8 s before it sheds the oldest samples.
// `HanoiCoreBroadcast` is the back end: samples pass its three stages into the
// `core` at once, from which exact blocks leave and a refused block can be put
// back in front of everything else.
//
// Neither stage locks: the reservoir's mutex guards both.
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace qov {

struct AdaptiveDualRingSnapshot {
  uint64_t total_ingested = 0;
  uint64_t total_popped = 0;
  uint64_t dropped_samples = 0;
  uint64_t grow_events = 0;
  uint64_t hot_size = 0;
  uint64_t cold_size = 0;
  uint64_t capacity = 0;
  uint64_t max_capacity = 0;
};

class AdaptiveDualRing {
 public:
  AdaptiveDualRing(uint64_t sample_rate, uint64_t channels);

  void ingest(const int16_t* samples, uint64_t count);
  void ingest(const std::vector<int16_t>& samples) { ingest(samples.data(), samples.size()); }
  // Grows the limit toward what is queued, then sheds the oldest samples.
  void enforce_capacity();
  // Up to n samples, oldest first.
  std::vector<int16_t> pop_samples(uint64_t n);

  uint64_t queued_samples() const { return hot_.size() + cold_.size(); }
  uint64_t queued_frames(uint64_t channels) const { return queued_samples() / (channels == 0 ? 1 : channels); }
  AdaptiveDualRingSnapshot snapshot() const;
  void refresh_stats();

  uint64_t hot_size() const { return hot_.size(); }
  uint64_t cold_size() const { return cold_.size(); }
  uint64_t hot_target() const { return hot_target_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t max_capacity() const { return max_capacity_; }
  uint64_t growth_step() const { return growth_step_; }
  uint64_t grow_events() const { return grow_events_; }

 private:
  std::deque<int16_t> hot_;
  std::deque<int16_t> cold_;  // front = oldest sample of the ring
  uint64_t hot_target_ = 0;
  uint64_t capacity_ = 0;
  uint64_t max_capacity_ = 0;
  uint64_t growth_step_ = 0;
  uint64_t total_ingested_ = 0;
  uint64_t total_popped_ = 0;
  uint64_t dropped_samples_ = 0;
  uint64_t grow_events_ = 0;
  uint64_t stat_hot_ = 0;
  uint64_t stat_cold_ = 0;
  uint64_t stat_capacity_ = 0;
  uint64_t stat_max_capacity_ = 0;
};

struct HanoiCoreSnapshot {
  uint64_t stage0_size = 0;
  uint64_t stage1_size = 0;
  uint64_t stage2_size = 0;
  uint64_t core_size = 0;
  uint64_t moved_0_to_1 = 0;
  uint64_t moved_1_to_2 = 0;
  uint64_t moved_2_to_core = 0;
  uint64_t core_read_samples = 0;
  uint64_t core_dropped_samples = 0;
  uint64_t core_capacity = 0;
};

class HanoiCoreBroadcast {
 public:
  HanoiCoreBroadcast(uint64_t sample_rate, uint64_t channels);

  // Moves up to frames x channels samples from the ring into the core; returns
  // the frames moved.
  uint64_t accept_from_adaptive(AdaptiveDualRing& ring, uint64_t frames);
  void rotate_all();
  // Exactly frames x channels samples from the front of the core, or nothing.
  std::optional<std::vector<int16_t>> read_core_block(uint64_t frames);
  // Puts a block back in front of the core in its original order. The core's
  // capacity is not checked here: the next rotation sheds it first if needed.
  void unread_core_front(std::vector<int16_t> block);
  void ingest_direct(const int16_t* samples, uint64_t count);
  void ingest_direct(const std::vector<int16_t>& samples) { ingest_direct(samples.data(), samples.size()); }

  uint64_t core_queued_samples() const { return core_.size(); }
  uint64_t core_queued_frames() const { return core_.size() / channels_; }
  uint64_t channels() const { return channels_; }
  uint64_t core_capacity() const { return core_capacity_; }
  HanoiCoreSnapshot snapshot() const;
  uint64_t refresh_stats();

 private:
  std::deque<int16_t> stage0_;
  std::deque<int16_t> stage1_;
  std::deque<int16_t> stage2_;
  std::deque<int16_t> core_;
  uint64_t channels_ = 1;
  uint64_t core_capacity_ = 0;
  uint64_t stat_stage0_ = 0;
  uint64_t stat_stage1_ = 0;
  uint64_t stat_stage2_ = 0;
  uint64_t stat_core_ = 0;
  uint64_t moved_0_to_1_ = 0;
  uint64_t moved_1_to_2_ = 0;
  uint64_t moved_2_to_core_ = 0;
  uint64_t core_read_samples_ = 0;
  uint64_t core_dropped_samples_ = 0;
  uint64_t stat_core_capacity_ = 0;
};

}  // namespace qov
