/*
 * Turns the environment's settings and a stream's source class into the refill plan the audio
 * worker starts with. reservoir_ladder_settings_from_env reads and bounds the ladder settings.
 * plan_packet_refill combines them with the source kind, stream type and live target into base,
 * ceiling, target and per-wake figures. reservoir_ladder_check later decides each step down from
 * the current multiplier. The Experiment-30 functions leave the ladder out and size everything
 * from the engine's packet limit.
 */
#include "pipeline/packet_refill.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/env.hpp"

namespace qov {

uint32_t clamp_refill_source_kind(int kind) {
  if (kind < 0) return 0;
  return kind > 3 ? 3u : static_cast<uint32_t>(kind);
}

// None (0) and any value above 3 fall through to "unknown_safe_live_default".
const char* refill_source_class(uint32_t kind) {
  if (kind == kRefillSourceAudioFile) return "audio_file_music";
  if (kind == kRefillSourceLiveCapture || kind == kRefillSourceTestTone) return "monitoring_or_tone";
  return "unknown_safe_live_default";
}

namespace {
uint64_t env_count(const char* name, int fallback) {
  return static_cast<uint64_t>(qov_env_int_or_default(name, fallback));
}

// The ladder switch follows the number rule of the other settings, except
// that an explicit 0 is kept (and switches the ladder off).
bool ladder_switch_from_env() {
  const auto raw = env_get("QOZYPRO_WASAPI_LIVE_RESERVOIR_LADDER_ENABLE");
  // Leading digits decide: "0" or "00" switches the ladder off and "2" keeps it on; unset, empty
  // or digit-free text keeps it on.
  if (!raw || raw->empty()) return true;
  const char* s = raw->c_str();
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (end == s) return true;  // no digits
  return v != 0;
}
}  // namespace

ReservoirLadderSettings reservoir_ladder_settings_from_env() {
  ReservoirLadderSettings s;
  s.static_multiplier = std::min<uint64_t>(env_count("QOZYPRO_WASAPI_LIVE_RESERVOIR_MULTIPLIER", 1), 5);
  s.ladder_switch = ladder_switch_from_env();
  // The caps chain so that min is at most coldstart and coldstart at most max: MAX 4, COLDSTART 6,
  // MIN 5 gives 4, 4 and 4.
  s.max_multiplier = std::min<uint64_t>(env_count("QOZYPRO_WASAPI_LIVE_RESERVOIR_LADDER_MAX", 8), 8);
  s.coldstart_multiplier =
      std::min<uint64_t>(env_count("QOZYPRO_WASAPI_LIVE_RESERVOIR_COLDSTART_MULTIPLIER", 2), s.max_multiplier);
  s.min_multiplier =
      std::min<uint64_t>(env_count("QOZYPRO_WASAPI_LIVE_RESERVOIR_MIN_MULTIPLIER", 1), s.coldstart_multiplier);
  // A setting of 0 becomes 5 s and 600 becomes 300 s.
  s.stepdown_seconds =
      std::clamp<uint64_t>(env_count("QOZYPRO_WASAPI_LIVE_RESERVOIR_LADDER_STEPDOWN_SECONDS", 30), 5, 300);
  return s;
}

PacketRefillPlan plan_packet_refill(uint32_t source_kind, uint32_t stream_type, uint64_t live_target_frames,
                                    const ReservoirLadderSettings& ladder) {
  PacketRefillPlan p;
  p.graph_packet_spsc_cap = env_count("QOZYGTK_GRAPH_PACKET_SPSC_CAP", 512);
  const bool live_or_tone = source_kind == kRefillSourceLiveCapture || source_kind == kRefillSourceTestTone;
  if (live_or_tone && live_target_frames == 2816) {
    // The governor's 2816-frame target rests on the same 8-packet base as the
    // default 60 ms target.
    p.base_packets = 8;
    // (2816 + 351) / 352 is already 8, so this branch differs from the formula only in recording
    // 2646 profile frames.
    p.profile_target_frames = 2646;
  } else {
    p.profile_target_frames = live_target_frames;
    // Rounds up to whole 352-frame packets, at least one: 2646 frames gives (2646 + 351) / 352 =
    // 8, and 0 frames is read as 1 and gives 1.
    p.base_packets = std::max<uint64_t>(1, (std::max<uint64_t>(live_target_frames, 1) + 351) / 352);
  }

  // Only a live capture of stream type 96 can ride the ladder; with the switch on it starts at the
  // cold-start multiple and may step down to min_multiplier.
  p.ladder_applies = source_kind == kRefillSourceLiveCapture && stream_type == 96;
  p.coldstart_multiplier = ladder.coldstart_multiplier;
  uint64_t m = 1;
  if (p.ladder_applies && ladder.ladder_switch) {
    p.ladder_enabled = true;
    m = ladder.coldstart_multiplier;
    p.current_multiplier = m;
    p.min_multiplier = ladder.min_multiplier;
  } else {
    // Otherwise the multiplier stays fixed: the static multiplier for an eligible stream whose
    // switch is off, and 1 for the rest. ladder_applies is cleared so no step follows, while
    // ladder_enabled still reports the switch.
    m = p.ladder_applies ? ladder.static_multiplier : 1;
    p.ladder_enabled = ladder.ladder_switch;
    p.ladder_applies = false;
    p.current_multiplier = m;
    p.min_multiplier = m;
  }
  // With base 8 and cold-start 2, the live ceiling starts at 16 packets.
  p.live_ceiling_packets = p.base_packets * m;
  p.stepdown_interval_us = ladder.stepdown_seconds * 1000000;

  const uint64_t cap = p.graph_packet_spsc_cap;
  // A file refills to its base packets, 4 per wake by default, and is not bounded by the live
  // ceiling. Every other kind, none included, refills to the live ceiling at 64 per wake. Each
  // target is capped by the queue capacity.
  if (source_kind == kRefillSourceAudioFile) {
    p.refill_target_packets =
        std::min(env_count("QOZYPRO_PACKET_REFILL_TARGET_FILE", static_cast<int>(std::min(p.base_packets, cap))), cap);
    p.refill_max_per_wake = env_count("QOZYPRO_PACKET_REFILL_MAX_PER_WAKE", 4);
  } else {
    const uint64_t dflt = std::min(p.live_ceiling_packets, cap);
    p.refill_target_packets =
        std::min({env_count("QOZYPRO_PACKET_REFILL_TARGET_LIVE", static_cast<int>(dflt)), p.live_ceiling_packets, cap});
    p.refill_max_per_wake = env_count("QOZYPRO_PACKET_REFILL_MAX_PER_WAKE", 64);
  }
  // Capped last, so a capacity of 32 cuts the default of 64 to 32.
  p.refill_max_per_wake = std::min(p.refill_max_per_wake, cap);
  return p;
}

PacketRefillPlan plan_experiment30_packet_refill(uint64_t live_target_frames, uint64_t limit_packets) {
  PacketRefillPlan p;
  // A zero limit is read as 1, so the capacity, ceiling, target and per-wake figures are never 0.
  const uint64_t limit = std::max<uint64_t>(limit_packets, 1);
  p.graph_packet_spsc_cap = limit;
  p.profile_target_frames = live_target_frames;
  p.base_packets = std::max<uint64_t>(1, (std::max<uint64_t>(live_target_frames, 1) + 351) / 352);
  p.live_ceiling_packets = limit;
  p.refill_target_packets = limit;
  p.refill_max_per_wake = limit;
  p.ladder_enabled = false;
  p.ladder_applies = false;
  p.coldstart_multiplier = 1;
  return p;
}

uint64_t experiment30_source_pop_allowance(uint64_t machine_pop_limit, uint64_t cached_frames,
                                           uint64_t source_cap_frames) {
  // Example: cap 2112 with 1500 cached leaves room for 612 frames, which is one block, so a pop
  // limit of 4 is cut to 1.
  const uint64_t room = source_cap_frames > cached_frames ? source_cap_frames - cached_frames : 0;
  return std::min(std::max<uint64_t>(machine_pop_limit, 1), room / 352);
}

uint64_t experiment30_packet_budget(uint64_t machine_refill_target, uint64_t limit_packets) {
  // Example: a target of 0 becomes 2, but a limit of 1 still yields 1; the limit wins over the
  // floor.
  return std::min(std::max<uint64_t>(machine_refill_target, 2), std::max<uint64_t>(limit_packets, 1));
}

LadderCheck reservoir_ladder_check(uint64_t current, uint64_t lowest, uint64_t base, bool queue_empty,
                                   bool worker_exception, uint64_t real_packets_sent, uint64_t encoded_packets) {
  LadderCheck c;
  // Rest leaves new_multiplier at 0.
  if (base == 0 || lowest >= current) return c;
  if (queue_empty || worker_exception || (real_packets_sent == 0 && encoded_packets == 0)) {
    c.verdict = LadderVerdict::Hold;
    return c;
  }
  c.verdict = LadderVerdict::Step;
  // Current 8 with lowest 2 steps to 4 (min(8, 5) - 1), and 3 steps to 2; current 2 with lowest 2
  // already rests above.
  c.new_multiplier = std::max<uint64_t>(std::min<uint64_t>(current, 5) - 1, lowest);
  return c;
}

}  // namespace qov
