#pragma once
// The render-poisoned verdict of the health monitor: a receiver that keeps
// asking for retransmissions (PT85) which a clean sender keeps serving (PT86)
// while it has stopped rendering. The verdict has no memory; the monitor
// evaluates it once per tick and, the first time it holds, asks for a full
// rebuild and ends.
#include <cstdint>
#include <string>

#include "core/rc2a.hpp"
#include "pipeline/stream_health_snapshot.hpp"

namespace qov {

inline constexpr uint64_t kRenderPoisonedPt85Packets = 64;
inline constexpr uint64_t kRenderPoisonedMinPt84AgeMs = 30000;
inline constexpr const char* kRenderPoisonedReason = "receiver_render_poisoned_pt85_storm";

struct RenderPoisonedInputs {
  uint64_t pt85_requested_total = 0;
  uint64_t pt85_fulfilled_total = 0;
  uint64_t pt86_send_failed = 0;
  uint64_t pt84_tx = 0;
  uint64_t pt84_age_ms = 0;
  uint64_t udp_fail = 0;
  uint64_t route_event_delta = 0;
  uint64_t interface_event_delta = 0;
  QoStreamHealthSnapshot health_now;
  uint32_t feedback_fail_streak = 0;
  bool pt84_resync_sent_this_tick = false;
  bool plateau_resync_done = false;
  bool early_resync_done = false;
  uint64_t pt85_fulfilled_at_last_resync = 0;
  bool rebuild_requested = false;
  bool global_stop = false;
};

bool render_poisoned_verdict(const RenderPoisonedInputs& in);

// The recovery record, built after the rebuild request; `shadow_line` is the
// shadow record line taken after the event was noted.
std::string render_poisoned_recovery_line(uint64_t session_id, const std::string& source_name, uint32_t profile,
                                          const RenderPoisonedInputs& in, bool graph_rebuild_ok,
                                          uint64_t packet_frames, const std::string& shadow_line);

}  // namespace qov
