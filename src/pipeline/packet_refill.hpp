#pragma once
// How far ahead of the sender the audio worker encodes: the send queue's
// refill target and per-wake limit, fixed when the worker starts from the
// stream's source class, and the reservoir ladder that lowers the target of a
// live capture stream from its cold-start multiple of the base ceiling one
// step per interval. Plain arithmetic on the environment's settings; the
// stream handle applies it under its mutex.
#include <cstdint>

namespace qov {

// `packet_refill_source_kind`: 0 none, 1 audio file, 2 live capture, 3 test tone.
inline constexpr uint32_t kRefillSourceNone = 0;
inline constexpr uint32_t kRefillSourceAudioFile = 1;
inline constexpr uint32_t kRefillSourceLiveCapture = 2;
inline constexpr uint32_t kRefillSourceTestTone = 3;

// Held within [0, 3]: negative counts as 0, above 3 as 3.
uint32_t clamp_refill_source_kind(int kind);
// "unknown_safe_live_default", "audio_file_music", "monitoring_or_tone".
const char* refill_source_class(uint32_t kind);

struct ReservoirLadderSettings {
  uint64_t static_multiplier = 1;    // 1 .. 5
  bool ladder_switch = true;         // off only for an explicit 0
  uint64_t max_multiplier = 8;       // 1 .. 8
  uint64_t coldstart_multiplier = 2; // 1 .. max
  uint64_t min_multiplier = 1;       // 1 .. coldstart
  uint64_t stepdown_seconds = 30;    // 5 .. 300
};
ReservoirLadderSettings reservoir_ladder_settings_from_env();

struct PacketRefillPlan {
  uint64_t graph_packet_spsc_cap = 512;
  uint64_t base_packets = 8;
  uint64_t profile_target_frames = 2646;
  uint64_t live_ceiling_packets = 8;
  uint64_t refill_target_packets = 8;
  uint64_t refill_max_per_wake = 64;
  bool ladder_enabled = false;
  bool ladder_applies = false;
  uint64_t coldstart_multiplier = 2;
  uint64_t current_multiplier = 1;
  uint64_t min_multiplier = 1;
  uint64_t stepdown_interval_us = 30000000;
};

// Reads QOZYGTK_GRAPH_PACKET_SPSC_CAP, QOZYPRO_PACKET_REFILL_TARGET_LIVE,
// _TARGET_FILE and _MAX_PER_WAKE besides the ladder settings given.
PacketRefillPlan plan_packet_refill(uint32_t source_kind, uint32_t stream_type, uint64_t live_target_frames,
                                    const ReservoirLadderSettings& ladder);

// The Experiment-30 engine's refill: its packet limit is the send queue's
// whole capacity and the depth the worker refills to; the per-wake budget
// comes from the low-water machine, bounded by the same limit. No ladder.
PacketRefillPlan plan_experiment30_packet_refill(uint64_t live_target_frames, uint64_t limit_packets);

// Source blocks the Experiment-30 engine's worker may take in one wake: the
// low-water machine's pop limit (0 read as 1), but no more whole 352-frame
// blocks than fit in the room left under the source cap; 0 when the cache
// already holds the cap or more.
uint64_t experiment30_source_pop_allowance(uint64_t machine_pop_limit, uint64_t cached_frames,
                                           uint64_t source_cap_frames);

// Packets the Experiment-30 engine's worker may produce in one wake: the
// low-water machine's refill target raised to at least 2, at most the
// engine's packet limit (itself at least 1).
uint64_t experiment30_packet_budget(uint64_t machine_refill_target, uint64_t limit_packets);

// One due check of the ladder.
enum class LadderVerdict : uint32_t { Rest = 0, Hold, Step };
struct LadderCheck {
  LadderVerdict verdict = LadderVerdict::Rest;
  uint64_t new_multiplier = 0;  // for Step
};
// Rest when there is no base or the lowest multiplier is reached; Hold while
// nothing flows (empty send queue, a worker exception, no packet yet); else a
// step: a multiplier of 5 or more falls to 4, below that one at a time, never
// under the lowest.
LadderCheck reservoir_ladder_check(uint64_t current, uint64_t lowest, uint64_t base, bool queue_empty,
                                   bool worker_exception, uint64_t real_packets_sent, uint64_t encoded_packets);

}  // namespace qov
