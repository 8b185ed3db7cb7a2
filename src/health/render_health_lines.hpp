#pragma once
// The five-second render-health and packet-queue lines and the one-second
// audio render line of the health monitor. Pure formatters over copies: they
// compute saturating differences between two snapshots and decide nothing.
#include <cstdint>
#include <string>

#include "core/rc2a.hpp"
#include "health/master_clock_health_line.hpp"
#include "pipeline/stream_health_snapshot.hpp"

namespace qov {

std::string rc2a5_render_health_5s_line(uint64_t session_id, uint64_t elapsed_s, const AudioRenderHealthSample& sample,
                                        const QoStreamHealthSnapshot& now, const rc2a::Snapshot& shadow_now,
                                        const rc2a::Snapshot& shadow_before, const std::string& media_state,
                                        uint64_t media_idle_ms, uint64_t idle_park_seconds, bool idle_park_requested);

std::string rc3a_route_suspect_packet_queue_proof_5s_line(uint64_t session_id, uint64_t elapsed_s,
                                                          const QoStreamHealthSnapshot& now,
                                                          const QoStreamHealthSnapshot& before,
                                                          const rc2a::Snapshot& shadow_now,
                                                          const rc2a::Snapshot& shadow_before);

// The one-second sample under its own names; the log sink keeps it only when
// it carries an error token, which this line never does.
std::string audio_render_health_1s_line(uint64_t session_id, const AudioRenderHealthSample& sample);

}  // namespace qov
