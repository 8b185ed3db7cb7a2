#pragma once
// The closed table of buffer profiles and the lock-free record that carries
// the active profile's counts and the session gain to the PCM pumps.
#include <atomic>
#include <cstdint>

namespace qov {

enum AirRxBufferProfile : uint32_t {
  kProfileExperiment30 = 0,
  kProfileMonitoring60 = 1,
  kProfileMusicStreaming2000 = 2,
};

struct LatencyProfileSpec {
  AirRxBufferProfile profile = kProfileMonitoring60;
  const char* label = "Monitoring_60ms";
  uint32_t push_frames = 352;
  uint32_t prebuffer_frames = 2816;
  uint32_t wasapi_prebuffer_frames = 2816;
  uint32_t setup_latency_min_frames = 22050;
  uint32_t setup_latency_max_frames = 44100;
};

// Any value other than 0 and 2 gives profile 1.
LatencyProfileSpec latency_profile_spec(AirRxBufferProfile profile);

struct PlaybackControl {
  PlaybackControl() = default;
  PlaybackControl(uint64_t session, float gain, uint32_t push, uint32_t prebuffer);

  uint64_t session_id = 0;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> volume_micro{22387};
  std::atomic<uint32_t> push_frames{1764};
  std::atomic<uint32_t> prebuffer_frames{22050};
};

}  // namespace qov
