/*
 * Turns a profile value into its row of the buffer table and keeps the lock-free playback record.
 * The switch spells out only the Experiment-30 and MusicStreaming rows; every other value gets a
 * default-built LatencyProfileSpec, whose initializers are the Monitoring_60ms row. Each field
 * accessor builds the whole row again and returns one field. The PlaybackControl constructor sends
 * its gain and counts through the same setters that later updates use, so their clamps and floors
 * apply from the start.
 */
#include "pipeline/buffer_profile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qov {
namespace {

// Saturates rather than wrapping: 2^32 + 5 becomes 4294967295, not 5.
uint32_t clamp_u32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

LatencyProfileSpec latency_profile_spec(AirRxBufferProfile profile) {
  switch (profile) {
    case kProfileExperiment30:
      return {kProfileExperiment30,
              "Experiment_30ms (lab-only)",
              352,
              1408,
              1408,
              22050,
              44100,
              30,
              1,
              "lab-only Type96 profile; 4-packet local cushion; not for music/file stability"};
    case kProfileMusicStreaming2000:
      return {kProfileMusicStreaming2000,
              "MusicStreaming_2000ms",
              1760,
              88352,
              88352,
              22050,
              132300,
              250,
              5,
              "stable Type96 music/file profile; 251-packet local cushion"};
    // Values 1, 3, 4 and so on all land here and take the struct's default row.
    default:
      return {};
  }
}

// Returns the static text itself; description below copies its text into a std::string.
const char* as_label(AirRxBufferProfile p) { return latency_profile_spec(p).label; }
uint64_t push_frames(AirRxBufferProfile p) { return latency_profile_spec(p).push_frames; }
uint64_t prebuffer_frames(AirRxBufferProfile p) { return latency_profile_spec(p).prebuffer_frames; }
uint64_t wasapi_prebuffer_frames(AirRxBufferProfile p) { return latency_profile_spec(p).wasapi_prebuffer_frames; }
uint32_t setup_latency_min_frames(AirRxBufferProfile p) { return latency_profile_spec(p).setup_latency_min_frames; }
uint32_t setup_latency_max_frames(AirRxBufferProfile p) { return latency_profile_spec(p).setup_latency_max_frames; }
uint32_t wasapi_capture_buffer_ms(AirRxBufferProfile p) { return latency_profile_spec(p).wasapi_capture_buffer_ms; }
uint32_t wasapi_idle_sleep_ms(AirRxBufferProfile p) { return latency_profile_spec(p).wasapi_idle_sleep_ms; }
std::string description(AirRxBufferProfile p) { return latency_profile_spec(p).description; }

PlaybackControl::PlaybackControl(uint64_t session_id, float gain, uint64_t push, uint64_t prebuffer)
    : session_id_(session_id) {
  stop_.exchange(false);
  // A NaN gain returns early, so the control keeps its in-class start value of 22387 micro and
  // does not take a made-up gain.
  set_volume(gain);
  set_buffer_profile(push, prebuffer);
}

void PlaybackControl::request_stop() { stop_.exchange(true); }

bool PlaybackControl::should_stop() const { return stop_.load(); }

void PlaybackControl::set_volume(float gain) {
  // A NaN passes through std::clamp unchanged and has no rounding; the gain
  // in force stays rather than turning into an arbitrary number.
  if (std::isnan(gain)) return;
  const double g = std::clamp(static_cast<double>(gain), kMinLinearGain, kMaxLinearGain);
  // Worked values: a gain of 0.5 is kept as 500000. The floor 3.1622776e-6 times 1e6 is about
  // 3.16, so it is kept as 3.
  volume_micro_.exchange(static_cast<uint32_t>(std::lround(g * 1000000.0)));
}

float PlaybackControl::volume_gain() const {
  const double g = static_cast<double>(volume_micro_.load()) / 1000000.0;
  // Clamped again on read: a stored 3 reads as 3e-6, which is below kMinLinearGain, so the call
  // returns kMinLinearGain.
  return static_cast<float>(std::clamp(g, kMinLinearGain, kMaxLinearGain));
}

uint32_t PlaybackControl::volume_micro() const { return volume_micro_.load(); }

void PlaybackControl::set_buffer_profile(uint64_t push, uint64_t prebuffer) {
  // The 64 floor is applied before saturation, so a push of 0 is kept as 64.
  push_frames_.exchange(clamp_u32(std::max<uint64_t>(push, 64)));
  // Prebuffer has no floor; 0 is kept as 0.
  prebuffer_frames_.exchange(clamp_u32(prebuffer));
}

// The floor is applied again on read, so the result is 64 or more whatever the field holds.
uint64_t PlaybackControl::push_frames() const { return std::max<uint64_t>(push_frames_.load(), 64); }

uint64_t PlaybackControl::prebuffer_frames() const { return prebuffer_frames_.load(); }

}  // namespace qov
