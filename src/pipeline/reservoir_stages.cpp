/*
 * Buffers interleaved int16 PCM in two stages. AdaptiveDualRing::ingest appends to `hot`, moves
 * everything beyond hot_target from the front of `hot` to the back of `cold`, then
 * enforce_capacity widens the limit or sheds the oldest samples. pop_samples drains `cold` before
 * `hot`, so output keeps arrival order. HanoiCoreBroadcast::accept_from_adaptive pops from a ring
 * into stage0, and rotate_all carries those samples through stage1 and stage2 into `core` in the
 * same call, trimming the oldest core samples above core_capacity. After each change, both classes
 * copy their sizes into the stat_ fields, and snapshot reads only those fields.
 */
#include "pipeline/reservoir_stages.hpp"

#include <algorithm>

namespace qov {

namespace {
// Moves every sample of `from` to the back of `to`; returns how many moved.
uint64_t move_all(std::deque<int16_t>& from, std::deque<int16_t>& to) {
  const uint64_t n = from.size();
  to.insert(to.end(), from.begin(), from.end());
  from.clear();
  return n;
}
}  // namespace

AdaptiveDualRing::AdaptiveDualRing(uint64_t sample_rate, uint64_t channels) {
  const uint64_t ch = std::max<uint64_t>(channels, 1);
  const uint64_t per_second = sample_rate * ch;
  // At 44100 Hz stereo, per_second is 88200. That gives hot_target 22050 samples, capacity
  // max(66150, 44100) = 66150, max_capacity 705600 and a growth step of 22050.
  hot_target_ = std::max<uint64_t>(250 * per_second / 1000, 64 * ch);
  capacity_ = std::max<uint64_t>(750 * per_second / 1000, 2 * hot_target_);
  max_capacity_ = std::max<uint64_t>(8 * per_second, capacity_);
  growth_step_ = hot_target_;
  refresh_stats();
}

void AdaptiveDualRing::ingest(const int16_t* samples, uint64_t count) {
  total_ingested_ += count;
  if (count != 0) hot_.insert(hot_.end(), samples, samples + count);
  if (hot_.size() > hot_target_) {
    const uint64_t excess = hot_.size() - hot_target_;
    // `cold` holds older audio than `hot`, so the front of `hot` goes to the back of `cold` and
    // sample order is kept.
    cold_.insert(cold_.end(), hot_.begin(), hot_.begin() + static_cast<std::ptrdiff_t>(excess));
    hot_.erase(hot_.begin(), hot_.begin() + static_cast<std::ptrdiff_t>(excess));
  }
  enforce_capacity();
  refresh_stats();
}

void AdaptiveDualRing::enforce_capacity() {
  const uint64_t total = queued_samples();
  if (total > capacity_ && capacity_ < max_capacity_) {
    // Capacity grows one step per pass, and each step counts as a grow event. With capacity 66150,
    // step 22050 and 100000 queued, two passes give 110250 and grow_events rises by 2.
    while (capacity_ < total && capacity_ < max_capacity_) {
      capacity_ = std::min(capacity_ + growth_step_, max_capacity_);
      ++grow_events_;
    }
  }
  uint64_t over = queued_samples() > capacity_ ? queued_samples() - capacity_ : 0;
  // The oldest samples give way: `cold` first, `hot` only once `cold` is empty.
  const uint64_t from_cold = std::min<uint64_t>(over, cold_.size());
  cold_.erase(cold_.begin(), cold_.begin() + static_cast<std::ptrdiff_t>(from_cold));
  over -= from_cold;
  const uint64_t from_hot = std::min<uint64_t>(over, hot_.size());
  hot_.erase(hot_.begin(), hot_.begin() + static_cast<std::ptrdiff_t>(from_hot));
  dropped_samples_ += from_cold + from_hot;
}

std::vector<int16_t> AdaptiveDualRing::pop_samples(uint64_t n) {
  std::vector<int16_t> out;
  const uint64_t from_cold = std::min<uint64_t>(n, cold_.size());
  // from_cold never exceeds n, so n - from_cold cannot wrap. Fewer than n samples come back when
  // the ring holds fewer.
  const uint64_t from_hot = std::min<uint64_t>(n - from_cold, hot_.size());
  out.reserve(from_cold + from_hot);
  out.insert(out.end(), cold_.begin(), cold_.begin() + static_cast<std::ptrdiff_t>(from_cold));
  cold_.erase(cold_.begin(), cold_.begin() + static_cast<std::ptrdiff_t>(from_cold));
  out.insert(out.end(), hot_.begin(), hot_.begin() + static_cast<std::ptrdiff_t>(from_hot));
  hot_.erase(hot_.begin(), hot_.begin() + static_cast<std::ptrdiff_t>(from_hot));
  total_popped_ += out.size();
  refresh_stats();
  return out;
}

AdaptiveDualRingSnapshot AdaptiveDualRing::snapshot() const {
  return AdaptiveDualRingSnapshot{total_ingested_, total_popped_, dropped_samples_, grow_events_,
                                  stat_hot_,       stat_cold_,    stat_capacity_,   stat_max_capacity_};
}

void AdaptiveDualRing::refresh_stats() {
  stat_hot_ = hot_.size();
  stat_cold_ = cold_.size();
  stat_capacity_ = capacity_;
  stat_max_capacity_ = max_capacity_;
}

HanoiCoreBroadcast::HanoiCoreBroadcast(uint64_t sample_rate, uint64_t channels)
    : channels_(std::max<uint64_t>(channels, 1)) {
  // Eight seconds of interleaved samples, for example 705600 at 44100 Hz stereo.
  core_capacity_ = sample_rate * channels_ * 8;
  refresh_stats();
}

uint64_t HanoiCoreBroadcast::accept_from_adaptive(AdaptiveDualRing& ring, uint64_t frames) {
  std::vector<int16_t> popped = ring.pop_samples(frames * channels_);
  if (popped.empty()) return 0;
  stage0_.insert(stage0_.end(), popped.begin(), popped.end());
  rotate_all();
  // Floor division: a popped tail shorter than one frame is moved but not counted in the result.
  return popped.size() / channels_;
}

void HanoiCoreBroadcast::rotate_all() {
  // Each rotation empties stage0 to stage2 completely, so between calls all audio sits in the
  // core. The moved_ counters only total the traffic.
  moved_0_to_1_ += move_all(stage0_, stage1_);
  moved_1_to_2_ += move_all(stage1_, stage2_);
  moved_2_to_core_ += move_all(stage2_, core_);
  if (core_.size() > core_capacity_) {
    const uint64_t over = core_.size() - core_capacity_;
    core_.erase(core_.begin(), core_.begin() + static_cast<std::ptrdiff_t>(over));
    core_dropped_samples_ += over;
  }
  refresh_stats();
}

std::optional<std::vector<int16_t>> HanoiCoreBroadcast::read_core_block(uint64_t frames) {
  const uint64_t count = frames * channels_;
  // No partial blocks: a request for zero frames, or a core that holds too little, returns nothing
  // and leaves the core untouched.
  if (count == 0 || core_.size() < count) {
    refresh_stats();
    return std::nullopt;
  }
  std::vector<int16_t> out(core_.begin(), core_.begin() + static_cast<std::ptrdiff_t>(count));
  core_.erase(core_.begin(), core_.begin() + static_cast<std::ptrdiff_t>(count));
  core_read_samples_ += count;
  refresh_stats();
  return out;
}

void HanoiCoreBroadcast::unread_core_front(std::vector<int16_t> block) {
  // Inserting the whole range at begin keeps the block's own order ahead of everything already
  // queued.
  core_.insert(core_.begin(), block.begin(), block.end());
  refresh_stats();
}

void HanoiCoreBroadcast::ingest_direct(const int16_t* samples, uint64_t count) {
  if (count != 0) stage0_.insert(stage0_.end(), samples, samples + count);
  rotate_all();
}

HanoiCoreSnapshot HanoiCoreBroadcast::snapshot() const {
  return HanoiCoreSnapshot{stat_stage0_,  stat_stage1_,    stat_stage2_,        stat_core_,
                           moved_0_to_1_, moved_1_to_2_,   moved_2_to_core_,    core_read_samples_,
                           core_dropped_samples_, stat_core_capacity_};
}

uint64_t HanoiCoreBroadcast::refresh_stats() {
  stat_stage0_ = stage0_.size();
  stat_stage1_ = stage1_.size();
  stat_stage2_ = stage2_.size();
  stat_core_ = core_.size();
  stat_core_capacity_ = core_capacity_;
  return core_capacity_;
}

}  // namespace qov
