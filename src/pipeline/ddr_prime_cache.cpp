/*
 * Builds the prime cache's configuration and runs the cache on the worker thread. append_block
 * adds PCM with one stamp span per block, then applies the hidden-cache cap and, for the live
 * capture, the governor trims. cut_block steers a resampling ratio toward the target fill and cuts
 * 352-frame blocks by linear interpolation. ddr_spans_ describes the same frames as ddr_cache_,
 * oldest first: every removal from the front goes through consume_span_frames, and
 * update_source_age makes the two match again. ddr_phase_ is the fractional read position in the
 * cache and is lowered whenever frames leave the front. Most state changes end with publish to the
 * sink.
 */
#include "pipeline/ddr_prime_cache.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "core/env.hpp"

namespace qov {

namespace {
// Truncates: 60 ms gives 2646 frames, and 16 ms gives 705 (705.6 rounded down).
uint64_t ms_to_frames(uint64_t ms) { return ms * 44100 / 1000; }
uint32_t frames_to_ms_ceil(uint64_t frames) {
  // Rounds up with a floor of 1. For example, 2646 frames gives 60 ms, 1408 frames gives 32 ms,
  // and 0 frames gives 1 ms.
  const uint64_t ms = (frames * 1000 + 44099) / 44100;
  return static_cast<uint32_t>(std::max<uint64_t>(ms, 1));
}
// For example, 352 frames give 7981.86 µs, which rounds to 7982 µs.
int64_t span_us(uint64_t frames) { return std::llround(static_cast<double>(frames) * kUsPerFrame44100); }

// The governor's decision actions as the stream stores them.
constexpr uint32_t kSoftTrimOnePacket = 1;
constexpr uint32_t kHardTrimToTarget = 2;
constexpr uint32_t kEmergencyRebaseToTarget = 3;
}  // namespace

DdrCacheConfig ddr_cache_config_from_env(bool governor_enabled, bool graph_owned, uint32_t refill_source_kind,
                                         uint64_t target_frames, uint64_t soft_high_frames,
                                         uint64_t hard_high_frames, uint64_t emergency_high_frames) {
  DdrCacheConfig c;
  // A smaller target from the environment is raised to 60 ms.
  const uint64_t target_ms_env =
      static_cast<uint64_t>(std::max(60, qov_env_int_or_default("QOZYGTK_DDR_LIVE_TARGET_MS", 60)));
  c.live_target_ms = static_cast<uint32_t>(target_ms_env);
  c.live_target_frames = ms_to_frames(target_ms_env);
  uint64_t min_start_ms = static_cast<uint64_t>(
      qov_env_int_or_default("QOZYGTK_DDR_MIN_START_MS", static_cast<int>(target_ms_env)));
  // The minimum start defaults to the target in ms and is never below 16 ms.
  min_start_ms = std::max<uint64_t>(min_start_ms, 16);
  c.min_start_frames = ms_to_frames(min_start_ms);
  // The default of 8000 ms is 352800 frames. The result is never below 88200 frames (2 s).
  c.hidden_cache_frames =
      std::max<uint64_t>(ms_to_frames(static_cast<uint64_t>(qov_env_int_or_default("QOZYGTK_DDR_HIDDEN_CACHE_MS", 8000))),
                         88200);
  c.governor_enabled = governor_enabled;
  c.graph_owned = graph_owned;
  c.governor_target_frames = target_frames;
  c.governor_soft_high_frames = soft_high_frames;
  c.governor_hard_high_frames = hard_high_frames;
  c.governor_emergency_high_frames = emergency_high_frames;
  // A leg of a stereo pair reads its blocks from the pair pipe, already on
  // the pair clock its sender follows: record n is packet n of both legs. A
  // resampled or trimmed cut would move the leg's audio against the other's.
  const std::optional<std::string> pair_pipe = env_get("QOV_ALPHA09_PAIR_PCM_FIFO");
  // An empty value counts as no pair pipe.
  const bool pair_leg = pair_pipe && !pair_pipe->empty();
  // Only refill kind 2 is trimmed by the governor. Kinds 1 and 3 and any pair leg are cut at ratio
  // 1 instead.
  c.governor_applies = governor_enabled && refill_source_kind == 2 && !pair_leg;
  c.unity_ratio = refill_source_kind == 3 || refill_source_kind == 1 || pair_leg;
  c.pair_leg = pair_leg;
  // A nonzero governor target replaces the target from the environment. For example, 3000 frames
  // gives a target of 69 ms, rounded up.
  if (c.governor_applies && target_frames != 0) {
    c.live_target_frames = target_frames;
    c.live_target_ms = frames_to_ms_ceil(target_frames);
  }
  const uint64_t gate = std::max(c.live_target_frames, c.min_start_frames);
  // Rounds up to whole packets: 2646 becomes (2646 + 351) / 352 = 8 packets, which is 2816 frames,
  // the struct default.
  c.startup_gate_frames = (gate + kDdrPacketFrames - 1) / kDdrPacketFrames * kDdrPacketFrames;
  return c;
}

DdrCacheConfig ddr_cache_config_for_experiment30(uint64_t producer_target_frames, uint64_t cap_frames) {
  DdrCacheConfig c;
  // At least one packet. A producer target of 1408 frames gives 32 ms and a gate of 1408 frames.
  c.live_target_frames = std::max<uint64_t>(producer_target_frames, kDdrPacketFrames);
  c.live_target_ms = frames_to_ms_ceil(c.live_target_frames);
  c.min_start_frames = c.live_target_frames;
  c.startup_gate_frames =
      (c.live_target_frames + kDdrPacketFrames - 1) / kDdrPacketFrames * kDdrPacketFrames;
  c.unity_ratio = true;
  c.experiment30 = true;
  // A cap of 2112 plus 352 is 2464 frames, which is also the floor.
  c.experiment30_cache_cap_frames = std::max<uint64_t>(cap_frames + kDdrPacketFrames, 2464);
  return c;
}

DdrPrimeCache::DdrPrimeCache(const DdrCacheConfig& config, DdrCacheSink& sink)
    : config_(config), sink_(sink), ddr_target_frames_(config.live_target_frames),
      ddr_target_ms_(config.live_target_ms) {
  // Publishes once here, so the sink holds the starting state before the first block arrives.
  publish();
}

void DdrPrimeCache::publish() {
  DdrCacheState s;
  s.cache_frames = cached_frames();
  s.target_frames = ddr_target_frames_;
  s.error_frames = static_cast<int64_t>(s.cache_frames) - static_cast<int64_t>(ddr_target_frames_);
  // Published in parts per million: a ratio of 1.002 becomes 1002000.
  s.ratio_ppm = std::llround(ddr_ratio_ * 1000000.0);
  s.ratio_target_ppm = std::llround(ddr_ratio_target_ * 1000000.0);
  s.overwritten_frames = overwritten_frames_;
  s.target_ms = ddr_target_ms_;
  s.low_streak = ddr_low_streak_;
  s.critical_streak = ddr_critical_streak_;
  sink_.publish_ddr_state(s);
}

// Never goes below 0 when more frames leave than the phase covered.
void DdrPrimeCache::lower_phase(double by) { ddr_phase_ = ddr_phase_ < by ? 0.0 : ddr_phase_ - by; }

// Takes k frames from the front span. It advances the span's frame index and, for a live span with
// a known time, its start time. A span that is used up is popped. Once the spans run out, any rest
// of n is ignored.
void DdrPrimeCache::consume_span_frames(uint64_t n) {
  while (n > 0 && !ddr_spans_.empty()) {
    DdrStampSpan& s = ddr_spans_.front();
    const uint64_t k = std::min<uint64_t>(s.frames, n);
    s.source_frame_index += k;
    if (s.live && s.source_qpc_us > 0) s.source_qpc_us += std::llround(static_cast<double>(k) * s.us_per_frame);
    s.frames -= static_cast<uint32_t>(k);
    n -= k;
    if (s.frames == 0) ddr_spans_.pop_front();
  }
}

bool DdrPrimeCache::append_block(const std::vector<int16_t>& block, const PcmBlockStamp& stamp, int64_t now_us) {
  // With an odd sample count the last lone sample is not copied.
  const uint64_t frames = block.size() / 2;
  // The refusal comes before any change, so a false return leaves the cache and spans untouched.
  if (config_.experiment30 && cached_frames() + frames > config_.experiment30_cache_cap_frames) return false;
  ddr_cache_.insert(ddr_cache_.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(frames * 2));
  if (frames != 0) {
    DdrStampSpan span;
    span.frames = stamp_frames(frames);
    span.us_per_frame = kUsPerFrame44100;
    span.live = config_.governor_enabled || (stamp.valid && stamp.forced_live);
    span.source_frame_index = stamp.valid ? stamp.source_frame_index : 0;
    // The stamp's own time is used when it is valid and positive. Otherwise a live span is dated
    // back by the block's length, so 352 frames at now = 1000000 start at 992018. A span that is
    // not live is dated now.
    if (stamp.valid && stamp.source_qpc_us > 0) {
      span.source_qpc_us = stamp.source_qpc_us;
    } else if (span.live) {
      span.source_qpc_us = std::max<int64_t>(0, now_us - span_us(frames));
    } else {
      span.source_qpc_us = now_us;
    }
    ddr_spans_.push_back(span);
  }
  // Hidden-cache cap: the oldest frames give way, one frame at a time.
  if (!config_.experiment30 && cached_frames() > config_.hidden_cache_frames) {
    const uint64_t over = cached_frames() - config_.hidden_cache_frames;
    ddr_cache_.erase(ddr_cache_.begin(), ddr_cache_.begin() + static_cast<std::ptrdiff_t>(over * 2));
    consume_span_frames(over);
    overwritten_frames_ += over;
    lower_phase(static_cast<double>(over));
  }
  if (config_.governor_applies && config_.governor_target_frames != 0) maybe_trim_wasapi_live_ddr_cache(now_us);
  publish();
  return true;
}

// Every trim is counted both in the trim totals and in the source-age totals. A reason that
// contains "emergency" also counts as a rebase.
void DdrPrimeCache::trim_oldest(uint64_t frames, const char* reason) {
  const uint64_t n = std::min(frames, cached_frames());
  if (n == 0) return;
  ddr_cache_.erase(ddr_cache_.begin(), ddr_cache_.begin() + static_cast<std::ptrdiff_t>(n * 2));
  consume_span_frames(n);
  overwritten_frames_ += n;
  trims_.trim_frames_total += n;
  trims_.source_age_trim_frames_total += n;
  ++trims_.trim_events_total;
  ++trims_.source_age_trim_events_total;
  if (std::strstr(reason, "emergency") != nullptr) {
    ++trims_.emergency_rebase_total;
    ++trims_.source_age_emergency_rebase_total;
  }
  sink_.publish_trim_totals(trims_);
  lower_phase(static_cast<double>(n));
}

void DdrPrimeCache::update_source_age(int64_t now_us) {
  const uint64_t cached = cached_frames();
  uint64_t in_spans = 0;
  for (const auto& s : ddr_spans_) in_spans += s.frames;
  // Span frames beyond the cache are dropped from the front. A shortfall is covered by filler
  // spans at the back, dated like an append with no stamp time.
  if (in_spans > cached) {
    consume_span_frames(in_spans - cached);
  } else {
    uint64_t shortfall = cached - in_spans;
    while (shortfall > 0) {
      DdrStampSpan filler;
      filler.frames = stamp_frames(shortfall);
      filler.us_per_frame = kUsPerFrame44100;
      filler.live = config_.governor_enabled;
      filler.source_qpc_us = filler.live ? std::max<int64_t>(0, now_us - span_us(filler.frames)) : now_us;
      ddr_spans_.push_back(filler);
      shortfall -= filler.frames;
    }
  }

  ages_scratch_.clear();
  uint64_t max_age = 0;
  bool first = true;
  // Each live span with a known time adds two ages, one for its first frame and one for its last.
  // The percentiles are therefore taken over spans, not over frames. The oldest frame index comes
  // from the first such span and the newest from the last.
  for (const auto& s : ddr_spans_) {
    if (!s.live || s.frames == 0 || s.source_qpc_us <= 0) continue;
    const uint64_t oldest = static_cast<uint64_t>(std::max<int64_t>(0, now_us - s.source_qpc_us));
    const int64_t newest_time =
        s.source_qpc_us + std::llround(static_cast<double>(s.frames - 1) * s.us_per_frame);
    const uint64_t newest = static_cast<uint64_t>(std::max<int64_t>(0, now_us - newest_time));
    ages_scratch_.push_back(oldest);
    ages_scratch_.push_back(newest);
    max_age = std::max(max_age, oldest);
    if (first) {
      age_.oldest_live_frame_index = s.source_frame_index;
      first = false;
    }
    age_.newest_live_frame_index = s.source_frame_index + s.frames - 1;
  }
  if (ages_scratch_.empty()) {
    age_.p50_us = age_.p95_us = age_.max_us = 0;
    return;  // the handle keeps the values it last saw
  }
  std::sort(ages_scratch_.begin(), ages_scratch_.end());
  const size_t c = ages_scratch_.size();
  age_.p50_us = ages_scratch_[c / 2];
  // For example, with 20 ages or fewer, c*95/100 equals c-1, so p95 is the largest age. For 3
  // spans (6 ages), p50 is sorted[3] and p95 is sorted[5].
  age_.p95_us = ages_scratch_[std::min(c * 95 / 100, c - 1)];
  age_.max_us = max_age;
  sink_.publish_source_age(age_);
}

bool DdrPrimeCache::cut_block(std::vector<int16_t>& out, bool draining, int64_t now_us) {
  const uint64_t c = cached_frames();
  const uint64_t t = ddr_target_frames_;
  out.clear();
  // For a target of 2646, low is 1455 and critical is 476. Each cut below a threshold lengthens
  // that streak by one, and each other cut shortens it by one.
  const uint64_t low = std::max<uint64_t>(704, t * 55 / 100);
  const uint64_t critical = std::max<uint64_t>(176, t * 18 / 100);
  if (c < low) {
    ++ddr_low_streak_;
    ddr_ok_streak_ = 0;
  } else {
    if (ddr_low_streak_ > 0) --ddr_low_streak_;
    ++ddr_ok_streak_;
  }
  if (c < critical) {
    ++ddr_critical_streak_;
  } else if (ddr_critical_streak_ > 0) {
    --ddr_critical_streak_;
  }

  uint64_t next_target = 0;
  if (config_.experiment30) {
    next_target = config_.live_target_frames;
    ddr_target_ms_ = frames_to_ms_ceil(next_target);
  } else if (config_.governor_enabled) {
    next_target = std::max<uint64_t>(352, config_.governor_target_frames);
    ddr_target_ms_ = frames_to_ms_ceil(next_target);
  } else {
    next_target = config_.live_target_frames;
    uint32_t next_ms = config_.live_target_ms;
    // Without the governor, the target rises to 3528 frames (80 ms) after 15 low cuts or 4
    // critical ones, and to 4410 frames (100 ms) after 30 low cuts or 8 critical ones.
    if (ddr_low_streak_ > 29 || ddr_critical_streak_ > 7) {
      next_target = 4410;
      next_ms = 100;
    } else if (ddr_low_streak_ > 14 || ddr_critical_streak_ > 3) {
      next_target = 3528;
      next_ms = 80;
    }
    // A raised target gives way once the cache has held well for a while.
    if (next_target != config_.live_target_frames && c >= low && ddr_ok_streak_ > 19) {
      next_target = config_.live_target_frames;
      next_ms = config_.live_target_ms;
    }
    ddr_target_ms_ = next_ms;
  }

  ddr_error_frames_ = static_cast<int64_t>(c) - static_cast<int64_t>(next_target);
  // The raw ratio is 1 plus 1 % of the relative error, clamped to [-2 %, +0.6 %]. For example,
  // cache 3000 against target 2646 gives 1.00134. A ratio above 1 reads more than 352 frames per
  // block, so the cache drains.
  const double raw = 1.0 + std::clamp(0.01 * static_cast<double>(ddr_error_frames_) /
                                          static_cast<double>(std::max<uint64_t>(1, next_target)),
                                      -0.02, 0.006);
  double lo = 0.998;
  double hi = 1.002;
  double alpha = 0.035;
  // The default band is ±0.2 %. A critical streak limits the ratio to 1.000 or below, so
  // consumption can only slow. A low streak narrows the band to [0.995, 1.001]. Both smooth
  // faster.
  if (ddr_critical_streak_ > 3) {
    lo = 0.990;
    hi = 1.000;
    alpha = 0.08;
  } else if (ddr_low_streak_ > 5) {
    lo = 0.995;
    hi = 1.001;
    alpha = 0.08;
  }
  if (config_.unity_ratio) {
    ddr_ratio_target_ = 1.0;
    ddr_ratio_ = 1.0;
  } else {
    ddr_ratio_target_ = std::clamp(raw, lo, hi);
    // One-pole smoothing: with alpha 0.035 the ratio moves 3.5 % of the way to its target on each
    // cut.
    ddr_ratio_ = std::clamp((1.0 - alpha) * ddr_ratio_ + alpha * ddr_ratio_target_, lo, hi);
  }
  ddr_target_frames_ = next_target;
  publish();

  // The start-up gate opens once the cache reaches it and stays open.
  if (c >= config_.startup_gate_frames) startup_prime_satisfied_ = true;
  if (!can_cut_block_draining()) return false;
  // Outside draining and pair legs, the cache must hold more than the span the cut reads plus 2
  // frames. For example, ratio 1 with phase 0.4 needs 355 frames.
  if (!draining && !config_.pair_leg && !(ddr_ratio_ * 352.0 + ddr_phase_ + 2.0 < static_cast<double>(c))) return false;

  out.resize(704);
  for (uint64_t i = 0; i < 352; ++i) {
    const double p = ddr_phase_ + static_cast<double>(i) * ddr_ratio_;
    uint64_t j = static_cast<uint64_t>(std::floor(p));
    double f = p - static_cast<double>(j);
    // When the read position passes the end, the cut holds on the last cached frame. c is above
    // 351 here, so j stays in range.
    if (j + 1 >= c) {
      j = c - 2;
      f = 1.0;
    }
    for (uint64_t ch = 0; ch < 2; ++ch) {
      const double a = ddr_cache_[j * 2 + ch];
      const double b = ddr_cache_[(j + 1) * 2 + ch];
      const long v = std::lround(a + (b - a) * f);
      // Rounded, then clamped to the 16-bit range.
      out[i * 2 + ch] = static_cast<int16_t>(std::clamp<long>(v, -32768, 32767));
    }
  }
  const double advance = ddr_phase_ + 352.0 * ddr_ratio_;
  // Example: phase 0.3 at ratio 1.001 gives an advance of 352.652, so 352 frames leave and the
  // phase becomes 0.652.
  const uint64_t k = std::min<uint64_t>(static_cast<uint64_t>(std::floor(advance)), c);
  ddr_cache_.erase(ddr_cache_.begin(), ddr_cache_.begin() + static_cast<std::ptrdiff_t>(k * 2));
  consume_span_frames(k);
  update_source_age(now_us);
  const double rest = advance - static_cast<double>(k);
  ddr_phase_ = rest < 0.0 ? 0.0 : rest;
  publish();
  return true;
}

bool DdrPrimeCache::can_cut_block_draining() const {
  const uint64_t c = cached_frames();
  // The gate matters only until it first opens; after that, only the whole-block margin applies.
  if (!startup_prime_satisfied_ && c < config_.startup_gate_frames) return false;
  // An interpolated cut reads one frame past the block; an exact cut does
  // not, so the last whole block of a tone or a file leaves when it drains.
  return c > (config_.unity_ratio ? 351 : 353);
}

// Clears the cache and closes the gate again. The age percentiles are zeroed here but not sent to
// the age sink.
void DdrPrimeCache::source_generation_switch() {
  ddr_cache_.clear();
  ddr_spans_.clear();
  startup_prime_satisfied_ = false;
  ddr_phase_ = 0.0;
  age_.p50_us = age_.p95_us = age_.max_us = 0;
  publish();
}

// Unlike a generation switch, the gate stays open. An empty cache returns without publishing.
void DdrPrimeCache::discard_tail() {
  if (ddr_cache_.empty()) return;
  ddr_cache_.clear();
  ddr_spans_.clear();
  ddr_phase_ = 0.0;
  publish();
}

// After every append of a live capture stream: first the true source age of
// the cached frames, then the cache size against the bands of the last
// decision (graph-owned) or of the worker's own copy.
void DdrPrimeCache::maybe_trim_wasapi_live_ddr_cache(int64_t now_us) {
  // Source-age trims come first. The maximum age is compared with the emergency band and p95 with
  // the hard and soft bands, each converted to µs.
  const uint64_t target = config_.governor_target_frames;
  const uint64_t soft = config_.governor_soft_high_frames;
  const uint64_t hard = config_.governor_hard_high_frames;
  const uint64_t emergency = config_.governor_emergency_high_frames;
  update_source_age(now_us);
  uint64_t cache = cached_frames();

  const uint64_t target_us = frames_to_us_floor(target);
  bool aged = false;
  if (cache > target) {
    if (age_.max_us > frames_to_us_floor(emergency)) {
      trim_oldest(cache - target, "h11n_source_age_emergency_rebase_to_newest_target");
      aged = true;
    } else if (age_.p95_us > frames_to_us_floor(hard)) {
      uint64_t n = 0;
      if (target_us < age_.p95_us) {
        // The age excess is dropped in whole packets. With target 2646 (60000 µs) and p95 at
        // 100000 µs, 40000 µs × 44100 / 352000000 gives 5 packets, so 1760 frames are dropped, at
        // most the cache beyond the target.
        n = std::min((age_.p95_us - target_us) * 44100 / 352000000 * 352, cache - target);
      }
      trim_oldest(n, "h11n_source_age_hard_trim_to_target");
      aged = true;
    } else if (age_.p95_us > frames_to_us_floor(soft)) {
      trim_oldest(std::min<uint64_t>(cache - target, 352), "h11n_source_age_soft_trim_one_packet");
      aged = true;
    }
  }
  if (aged) {
    // After an age trim, the age and the cache size are refreshed, so the size bands below see
    // what is left.
    update_source_age(now_us);
    cache = cached_frames();
  }

  const uint64_t over = cache > target ? cache - target : 0;
  if (config_.graph_owned) {
    const GovernorDecisionWord d = sink_.governor_decision();
    const uint64_t r = d.trim_frames;
    switch (d.action) {
      case kEmergencyRebaseToTarget:
        // In graph-owned mode, a trim of r frames takes at most the excess over the target. r = 0
        // means the whole excess, and a soft trim is at most one packet. The worker's own bands
        // are then skipped.
        if (emergency != 0 && cache > emergency) trim_oldest(r != 0 ? std::min(r, over) : over, "graph_owned_emergency_rebase");
        break;
      case kHardTrimToTarget:
        if (hard != 0 && cache > hard) trim_oldest(r != 0 ? std::min(r, over) : over, "graph_owned_hard_trim_to_target");
        break;
      case kSoftTrimOnePacket:
        if (soft != 0 && cache > soft) trim_oldest(std::min<uint64_t>(r != 0 ? r : over, 352), "graph_owned_soft_trim_one_packet");
        break;
      default:
        break;  // observe, reprime (the sender's business) and the suspensions trim nothing
    }
    return;
  }
  // Only the highest band exceeded acts: emergency and hard trim down to the target, and soft
  // trims one packet at most. A band of 0 never triggers here.
  if (emergency != 0 && cache > emergency) {
    trim_oldest(over, "emergency_rebase");
  } else if (hard != 0 && cache > hard) {
    trim_oldest(over, "hard_trim_to_target");
  } else if (soft != 0 && cache > soft) {
    trim_oldest(std::min<uint64_t>(over, 352), "soft_trim_one_packet");
  }
}

}  // namespace qov
