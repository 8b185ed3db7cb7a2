#pragma once
// The audio worker's prime cache: the PCM between a stream's per-receiver
// queue and its encoder. Blocks of any length go in with their stamps; exact
// 352-frame blocks come out through a resampler whose ratio steers the cache
// toward its target fill, so that it neither runs dry nor grows when the
// source clock and the packet clock differ a little. The first block leaves
// only when the cache has reached its start-up gate. For the live capture the
// latency governor may drop the oldest frames after every append (trims); the
// RTP timestamps are untouched because nothing here knows them.
//
// The cache belongs to the worker thread alone. What others may read is handed
// to a sink (the stream handle stores it in atomics); time is passed in on the
// source-age clock, so the whole class runs without threads or clocks.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "pipeline/pcm_block_stamp.hpp"

namespace qov {

inline constexpr uint64_t kDdrPacketFrames = 352;
inline constexpr double kUsPerFrame44100 = 1000000.0 / 44100.0;

// Set once when the worker starts.
struct DdrCacheConfig {
  uint64_t live_target_frames = 2646;
  uint32_t live_target_ms = 60;
  uint64_t min_start_frames = 2646;
  uint64_t startup_gate_frames = 2816;
  uint64_t hidden_cache_frames = 352800;
  bool governor_enabled = false;  // copied from the handle at start
  bool governor_applies = false;  // enabled and the source is the live capture
  bool graph_owned = false;
  uint64_t governor_target_frames = 0;
  uint64_t governor_soft_high_frames = 0;
  uint64_t governor_hard_high_frames = 0;
  uint64_t governor_emergency_high_frames = 0;
  // The test tone and an audio file are fed on the sender's own clock (the
  // bridge paces them by the same steady clock), and a pair leg's blocks
  // come on the pair clock its sender follows: there is no rate to follow,
  // so their blocks are cut exactly (ratio 1, no trims) and their samples
  // reach the encoder unchanged. The follower would only see the send queue
  // holding the prime and slow the audio down by up to 1 % to build a cache
  // that no clock difference asks for.
  bool unity_ratio = false;
  // A pair leg cuts a whole block as soon as it is cached, without the
  // margin an interpolated cut needs past the block. Its records arrive
  // exactly 8 ahead of the pair clock and its sender starts once 8 packets
  // are queued: with the margin the 8th packet would wait for the 9th
  // record, which comes only at the pair's start, and each leg would start
  // late by its own encode and wake-ups instead of at the common instant.
  bool pair_leg = false;
  // The lab-only Experiment-30 engine: a fixed target (the producer's four
  // packets) cut at ratio 1, neither the hidden-cache cap nor any trim, and
  // an append that
  // would take the cache past `experiment30_cache_cap_frames` is refused:
  // the engine stops the stream cleanly rather than drop audio.
  bool experiment30 = false;
  uint64_t experiment30_cache_cap_frames = 0;
};

// Reads the worker's environment (QOZYGTK_DDR_LIVE_TARGET_MS, _MIN_START_MS,
// _HIDDEN_CACHE_MS, and QOV_ALPHA09_PAIR_PCM_FIFO of a pair leg) and folds in
// the governor copied from the handle.
DdrCacheConfig ddr_cache_config_from_env(bool governor_enabled, bool graph_owned, uint32_t refill_source_kind,
                                         uint64_t target_frames, uint64_t soft_high_frames,
                                         uint64_t hard_high_frames, uint64_t emergency_high_frames);

// The Experiment-30 engine's cache, from the handle's producer target and
// source cap (1408 and 2112 frames): the target is also the start-up gate
// (rounded up to whole packets), and the cache may hold the cap plus one
// packet, at least 2464 frames.
DdrCacheConfig ddr_cache_config_for_experiment30(uint64_t producer_target_frames, uint64_t cap_frames);

struct DdrCacheState {
  uint64_t cache_frames = 0;
  uint64_t target_frames = 0;
  int64_t error_frames = 0;
  int64_t ratio_ppm = 1000000;
  int64_t ratio_target_ppm = 1000000;
  uint64_t overwritten_frames = 0;
  uint32_t target_ms = 0;
  uint32_t low_streak = 0;
  uint32_t critical_streak = 0;
};

struct DdrTrimTotals {
  uint64_t trim_frames_total = 0;
  uint64_t trim_events_total = 0;
  uint64_t emergency_rebase_total = 0;
  uint64_t source_age_trim_frames_total = 0;
  uint64_t source_age_trim_events_total = 0;
  uint64_t source_age_emergency_rebase_total = 0;
};

struct DdrSourceAge {
  uint64_t p50_us = 0;
  uint64_t p95_us = 0;
  uint64_t max_us = 0;
  uint64_t oldest_live_frame_index = 0;
  uint64_t newest_live_frame_index = 0;
};

// The last decision of the runtime buffer governor handed to the stream.
struct GovernorDecisionWord {
  uint32_t action = 0;
  uint64_t trim_frames = 0;
};

// Where the cache publishes; read by other threads as advisory values.
class DdrCacheSink {
 public:
  virtual ~DdrCacheSink() = default;
  virtual void publish_ddr_state(const DdrCacheState& state) = 0;
  virtual void publish_trim_totals(const DdrTrimTotals& totals) = 0;
  // Only when at least one live span with a known time was seen.
  virtual void publish_source_age(const DdrSourceAge& age) = 0;
  virtual GovernorDecisionWord governor_decision() = 0;
};

class DdrPrimeCache {
 public:
  DdrPrimeCache(const DdrCacheConfig& config, DdrCacheSink& sink);

  uint64_t cached_frames() const { return ddr_cache_.size() / 2; }
  // Appends one block (any whole number of frames) with its stamp, applies the
  // hidden-cache cap and, for the live capture, the governor step. False, and
  // nothing changed, only for an Experiment-30 cache the block would take
  // past its cap.
  bool append_block(const std::vector<int16_t>& block, const PcmBlockStamp& stamp, int64_t now_us);
  // Drops up to `frames` of the oldest frames; 0 frames or an empty cache
  // change nothing, not even the counters.
  void trim_oldest(uint64_t frames, const char* reason);
  void update_source_age(int64_t now_us);
  // Runs the ratio controller and, past the start-up gate, cuts one block of
  // 352 frames (704 samples) into `out`. Draining lets the cache go down to
  // the last whole block whatever the ratio and phase: 354 frames for an
  // interpolated cut, 352 for an exact one.
  bool cut_block(std::vector<int16_t>& out, bool draining, int64_t now_us);
  // Whether a draining cut_block would yield a block now: the start-up gate
  // is open (or the cache has reached it) and the cache holds a whole block
  // for this cache's kind of cut. cut_block follows the same rule, so a
  // drain that goes on while this holds always moves audio out.
  bool can_cut_block_draining() const;
  // A new capture epoch: the cache and the gate start over; ratio, target and
  // streaks stay.
  void source_generation_switch();
  // Drops what is left (the residual tail after a stop).
  void discard_tail();
  void publish();

  bool startup_prime_satisfied() const { return startup_prime_satisfied_; }
  uint64_t target_frames() const { return ddr_target_frames_; }
  double ratio() const { return ddr_ratio_; }
  double ratio_target() const { return ddr_ratio_target_; }
  double phase() const { return ddr_phase_; }
  uint32_t low_streak() const { return ddr_low_streak_; }
  uint32_t critical_streak() const { return ddr_critical_streak_; }
  const DdrTrimTotals& trim_totals() const { return trims_; }
  const DdrSourceAge& source_age() const { return age_; }
  // The cached samples (interleaved, oldest first) and their stamp spans.
  const std::deque<int16_t>& ddr_cache() const { return ddr_cache_; }
  const std::deque<DdrStampSpan>& ddr_spans() const { return ddr_spans_; }
  uint64_t overwritten_frames() const { return overwritten_frames_; }
  const DdrCacheConfig& config() const { return config_; }

 private:
  void consume_span_frames(uint64_t n);
  void maybe_trim_wasapi_live_ddr_cache(int64_t now_us);
  void lower_phase(double by);

  DdrCacheConfig config_;
  DdrCacheSink& sink_;
  std::deque<int16_t> ddr_cache_;
  std::deque<DdrStampSpan> ddr_spans_;
  uint64_t ddr_target_frames_;
  uint32_t ddr_target_ms_;
  int64_t ddr_error_frames_ = 0;
  double ddr_ratio_ = 1.0;
  double ddr_ratio_target_ = 1.0;
  double ddr_phase_ = 0.0;
  uint32_t ddr_low_streak_ = 0;
  uint32_t ddr_ok_streak_ = 0;
  uint32_t ddr_critical_streak_ = 0;
  bool startup_prime_satisfied_ = false;
  uint64_t overwritten_frames_ = 0;
  DdrTrimTotals trims_;
  DdrSourceAge age_;
  std::vector<uint64_t> ages_scratch_;
};

// Band of the source-age tests: frames at 44100 Hz in whole microseconds.
inline uint64_t frames_to_us_floor(uint64_t frames) { return frames * 1000000 / 44100; }

}  // namespace qov
