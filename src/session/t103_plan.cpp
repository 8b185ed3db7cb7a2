/*
 * Maps the window's audio-mode choice to stream type 96 or 103 and to log and UI labels, builds
 * the buffered plan for a buffer profile, renders a plan as one log line, and rewrites a stream
 * configuration from a plan for the buffered handshake. A plan flows from
 * qo_t103_make_plan_for_profile through qo_t103_apply_setup_path into the configuration that
 * setup_record_buffered_owned hands to the runtime.
 */
#include "session/t103_plan.hpp"

#include <algorithm>

#include "alac/stream_profile.hpp"
#include "policy/machine_frame.hpp"

namespace qov {

// Any mode other than 103, including values that are neither type, is labelled realtime.
const char* qo_airplay_audio_mode_label(uint32_t mode) {
  return mode == kAudioModeBuffered ? "type103_buffered_audio" : "type96_realtime_audio";
}

const char* qo_airplay_audio_mode_ui_label(uint32_t mode) {
  return mode == kAudioModeBuffered ? "Buffered Audio / Music Playback (type 103 experimental)"
                                    : "Realtime Audio / Live Monitor (type 96)";
}

bool qo_airplay_audio_mode_is_buffered(uint32_t mode) { return mode == kAudioModeBuffered; }

uint32_t qo_airplay_audio_mode_from_combo_index(int index) {
  return index == 1 ? kAudioModeBuffered : kAudioModeRealtime;
}

QoT103BufferedPlan qo_t103_default_buffered_plan() { return QoT103BufferedPlan{}; }

QoT103BufferedPlan qo_t103_make_plan_for_profile(int profile) {
  QoT103BufferedPlan plan;
  // At the plan's 44100 Hz these are a 4 s minimum, a 180 s maximum and a 12 s preroll, with a
  // source burst of 8448 / 352 = 24 packets.
  if (profile == 1) {  // Monitoring_60ms
    plan.latency_min_frames = 176400;
    plan.latency_max_frames = 7938000;
    plan.accelerated_preroll_frames = 529200;
    plan.source_burst_frames = 8448;
    plan.bridge_burst_blocks = 24;
    plan.burst_rate_x1000 = 4000;
  } else if (profile == 2) {  // MusicStreaming_2000ms
    // These are an 8 s minimum, a 240 s maximum and a 16 s preroll; the source burst is 11264 /
    // 352 = 32 packets.
    plan.latency_min_frames = 352800;
    plan.latency_max_frames = 10584000;
    plan.accelerated_preroll_frames = 705600;
    plan.source_burst_frames = 11264;
    plan.bridge_burst_blocks = 32;
    plan.burst_rate_x1000 = 5000;
  }
  return plan;
}

std::string qo_t103_alignment_banner() {
  return "qoT103 HIDDEN_LAB_ALIGNMENT: type96=product type103=hidden_lab packet=352";
}

std::string qo_t103_plan_summary(const QoT103BufferedPlan& plan) {
  return "qoT103 BUFFERED_PLAN: stream_type=" + std::to_string(plan.stream_type) +
         " mode=type103_buffered_audio packet_frames=" + std::to_string(plan.packet_frames) +
         " sample_rate=" + std::to_string(plan.sample_rate) + " channels=" + std::to_string(plan.channels) +
         " latency_min_frames=" + std::to_string(plan.latency_min_frames) +
         " latency_max_frames=" + std::to_string(plan.latency_max_frames) +
         " accelerated_preroll_frames=" + std::to_string(plan.accelerated_preroll_frames) +
         " source_burst_frames=" + std::to_string(plan.source_burst_frames) +
         " bridge_burst_blocks=" + std::to_string(plan.bridge_burst_blocks) +
         " burst_rate_x1000=" + std::to_string(plan.burst_rate_x1000) +
         " allow_wasapi_live_source=" + policy_bool_text(plan.allow_wasapi_live_source) +
         " native_open_alac_reused=true raop_fmtp=\"" + qo_t103_raop_fmtp() +
         "\" setup_path=forked_type103 no_jumbo_packets=true no_timestamp_rebase=true";
}

StreamConfig qo_t103_apply_setup_path(StreamConfig config, const QoT103BufferedPlan& plan) {
  config.buffered = true;
  config.stream_type = plan.stream_type;
  config.sample_rate = plan.sample_rate;
  // The cast keeps only the low byte; the plan's 2 fits.
  config.channels = static_cast<uint8_t>(plan.channels);
  config.frames_per_packet = plan.packet_frames;
  config.latency_min = plan.latency_min_frames;
  config.latency_max = plan.latency_max_frames;
  config.t103_preroll_frames = plan.accelerated_preroll_frames;
  // A plan rate of 0 or 500 becomes 1000; a rate of 4000 stays 4000.
  config.t103_burst_rate_x1000 = std::max<uint32_t>(plan.burst_rate_x1000, 1000);
  // Only the reference encoder lane is left: the own ALAC lane and any chosen mode index are
  // switched off.
  config.force_own_alac352 = false;
  config.mode_index = 0;
  config.mode = "type103_native_apple_open_alac_only_fail_closed";
  return config;
}

}  // namespace qov
