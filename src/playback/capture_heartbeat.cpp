/*
 * Reads the primer and ramp settings from the environment and puts the shared heartbeat state back
 * to its start values. read_primer_settings derives ramp_frames from ramp_ms through
 * resume_ramp_frames.
 */
#include "playback/capture_heartbeat.hpp"

#include "core/env.hpp"

namespace qov {

uint64_t resume_ramp_frames(uint64_t ramp_ms) {
  // Rounds ramp_ms times 44.1 frames up: 400 ms gives 17640999 / 1000 = 17640. The sum is at most
  // 1999 only for ramp_ms 0, which yields 1, so the ramp's divisor is never zero.
  const uint64_t sum = ramp_ms * 44100u + 999u;
  return sum <= 1999u ? 1u : sum / 1000u;
}

PrimerSettings read_primer_settings() {
  PrimerSettings s;
  // Either disable switch turns the primer off.
  s.primer_enabled = !env_enabled("QOZYPRO_KSGAP7_DISABLE_WASAPI_HOST_PAUSE_RESUME_PRIMER") &&
                     !env_enabled("QOZYPRO_KSGAP6_DISABLE_WASAPI_COLDSTART_RENDER_PRIMER");
  s.max_packets = env_u64_clamped("QOZYPRO_KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_MAX_PACKETS", 0, 0, 10000000);
  s.gap_ms = env_u64_clamped("QOZYPRO_KSGAP7_WASAPI_HOST_PAUSE_RESUME_GAP_MS", 420, 300, 5000);
  s.gap_hysteresis_ticks = env_u64_clamped("QOZYPRO_KSGAP7_HOST_PAUSE_RESUME_GAP_HYSTERESIS_TICKS", 6, 1, 100);
  s.bridge_ms = env_u64_clamped("QOZYPRO_KSGAP7_CAPTURE_STALL_PRIMER_BRIDGE_MS", 35, 20, 250);
  s.bridge_hysteresis_ticks =
      env_u64_clamped("QOZYPRO_KSGAP7_CAPTURE_STALL_PRIMER_BRIDGE_HYSTERESIS_TICKS", 2, 1, 20);
  s.ramp_enabled = !env_enabled("QOZYPRO_KSGAP7_DISABLE_RESUME_SOFT_RAMP");
  s.ramp_ms = env_u64_clamped("QOZYPRO_KSGAP7_RESUME_SOFT_RAMP_MS", 400, 300, 500);
  s.ramp_frames = resume_ramp_frames(s.ramp_ms);
  return s;
}

void CaptureHeartbeatState::init(uint64_t ramp_frames) {
  capture_generation = 1;
  capture_seen = false;
  returned_from_gap = false;
  ramp_pending = false;
  ramp_active = false;
  nonzero_seen = false;
  capture_finished = false;
  last_capture_us = 0;
  last_nonzero_us = 0;
  for (auto* c : {&source_owned_packets, &silent_packets, &allzero_packets, &renderable_packets, &primer_packets,
                  &early_bridge_packets, &early_bridge_events, &source_gap_events, &gap_probe_hits,
                  &gap_probe_resets, &gap_probe_suppressed_by_ramp, &early_bridge_probe_hits,
                  &early_bridge_probe_resets, &ramp_events, &ramp_frames_scaled}) {
    c->store(0);
  }
  // Set last, to the end of the ramp, so the block callback scales nothing until a ramp start
  // stores 0.
  ramp_position = ramp_frames;
}

}  // namespace qov
