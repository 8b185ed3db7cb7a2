#include "pipeline/buffer_profile.hpp"

#include <algorithm>
#include <cmath>

namespace qov {

LatencyProfileSpec latency_profile_spec(AirRxBufferProfile profile) {
  LatencyProfileSpec s;
  switch (profile) {
    case kProfileExperiment30:
      s = {kProfileExperiment30, "Experiment_30ms (lab-only)", 352, 1408, 1408, 22050, 44100};
      break;
    case kProfileMusicStreaming2000:
      s = {kProfileMusicStreaming2000, "MusicStreaming_2000ms", 1760, 88352, 88352, 22050, 132300};
      break;
    default:
      s = {kProfileMonitoring60, "Monitoring_60ms", 352, 2816, 2816, 22050, 44100};
      break;
  }
  return s;
}

PlaybackControl::PlaybackControl(uint64_t session, float gain, uint32_t push, uint32_t prebuffer)
    : session_id(session) {
  const double g = std::clamp(static_cast<double>(gain), 3.1622776e-6, 1.0);
  volume_micro.store(static_cast<uint32_t>(std::lround(g * 1000000.0)));
  push_frames.store(std::max<uint32_t>(push, 64));
  prebuffer_frames.store(prebuffer);
}

}  // namespace qov
