#pragma once
// The two audio stream types a receiver knows, 96 (realtime, short receiver
// buffer: the production path) and 103 (buffered music playback: a lab
// path), and the plan of a buffered stream: how much the receiver should
// buffer, how far the sender may run ahead at the start and how fast it may
// burst. The runtime refuses to open RTP for a type-103 stream, so the plan
// only shapes the handshake and its log lines.
#include <cstdint>
#include <string>

#include "session/stream_config.hpp"

namespace qov {

inline constexpr uint32_t kAudioModeRealtime = 96;
inline constexpr uint32_t kAudioModeBuffered = 103;

struct QoT103BufferedPlan {
  uint32_t stream_type = kAudioModeBuffered;
  uint32_t packet_frames = 352;
  uint32_t sample_rate = 44100;
  uint32_t channels = 2;
  uint32_t latency_min_frames = 88200;           // 2 s at 44100 Hz
  uint32_t latency_max_frames = 5292000;         // 120 s
  uint32_t accelerated_preroll_frames = 352800;  // 8 s
  uint32_t source_burst_frames = 5632;           // 16 packets of 352 frames
  uint32_t bridge_burst_blocks = 16;
  uint32_t burst_rate_x1000 = 3000;
  bool allow_wasapi_live_source = false;
};

const char* qo_airplay_audio_mode_label(uint32_t mode);
const char* qo_airplay_audio_mode_ui_label(uint32_t mode);
bool qo_airplay_audio_mode_is_buffered(uint32_t mode);
// The window's audio-mode choice: index 1 is buffered, every other index realtime.
uint32_t qo_airplay_audio_mode_from_combo_index(int index);

QoT103BufferedPlan qo_t103_default_buffered_plan();
// Buffer profile 1 (Monitoring_60ms) and 2 (MusicStreaming_2000ms) have
// plans of their own; every other profile gets the default plan.
QoT103BufferedPlan qo_t103_make_plan_for_profile(int profile);

std::string qo_t103_alignment_banner();
// "qoT103 BUFFERED_PLAN: ..." with every field of the plan, no newline.
std::string qo_t103_plan_summary(const QoT103BufferedPlan& plan);
// The configuration turned buffered: shape and latencies from the plan, the
// burst rate at least 1000, and the reference encoder lane, which is the only
// lane allowed to feed a buffered stream. Every other field stays.
StreamConfig qo_t103_apply_setup_path(StreamConfig config, const QoT103BufferedPlan& plan);

}  // namespace qov
