#pragma once
// The closed table of buffer profiles and the lock-free record that carries
// the active profile's counts and the session gain to the PCM pumps.
#include <atomic>
#include <cstdint>
#include <string>

namespace qov {

// Every operation below reads any value other than 0 and 2 as 1.
enum AirRxBufferProfile : uint32_t {
  kProfileExperiment30 = 0,
  kProfileMonitoring60 = 1,
  kProfileMusicStreaming2000 = 2,
};

// One row of the table; frames at 44100 Hz, a packet is 352 frames. The two
// texts are static and never freed.
struct LatencyProfileSpec {
  AirRxBufferProfile profile = kProfileMonitoring60;
  const char* label = "Monitoring_60ms";
  uint64_t push_frames = 352;
  uint64_t prebuffer_frames = 2816;
  uint64_t wasapi_prebuffer_frames = 2816;
  uint32_t setup_latency_min_frames = 22050;
  uint32_t setup_latency_max_frames = 44100;
  uint32_t wasapi_capture_buffer_ms = 60;
  uint32_t wasapi_idle_sleep_ms = 2;
  const char* description = "default Type96 monitoring profile; 8-packet local cushion";
};

LatencyProfileSpec latency_profile_spec(AirRxBufferProfile profile);
// The same table, field by field.
const char* as_label(AirRxBufferProfile profile);
uint64_t push_frames(AirRxBufferProfile profile);
uint64_t prebuffer_frames(AirRxBufferProfile profile);
uint64_t wasapi_prebuffer_frames(AirRxBufferProfile profile);
uint32_t setup_latency_min_frames(AirRxBufferProfile profile);
uint32_t setup_latency_max_frames(AirRxBufferProfile profile);
uint32_t wasapi_capture_buffer_ms(AirRxBufferProfile profile);
uint32_t wasapi_idle_sleep_ms(AirRxBufferProfile profile);
std::string description(AirRxBufferProfile profile);

// The gain range of a session: -110 dBFS (10^(-110/20)) to 0 dBFS.
inline constexpr double kMinLinearGain = 3.1622776e-6;
inline constexpr double kMaxLinearGain = 1.0;

// Session id, stop flag, gain and frame counts for the threads that pump
// PCM. No lock: every store is a sequentially consistent exchange, every
// read an atomic load. set_buffer_profile stores its two counts one after
// the other; nothing relies on seeing both together.
class PlaybackControl {
 public:
  PlaybackControl() = default;
  PlaybackControl(uint64_t session_id, float gain, uint64_t push_frames, uint64_t prebuffer_frames);

  uint64_t session_id() const { return session_id_; }
  void request_stop();
  bool should_stop() const;
  // Clamped to [kMinLinearGain, 1] and kept as round(gain * 1e6), halves
  // away from zero; a NaN keeps the gain in force.
  void set_volume(float gain);
  float volume_gain() const;
  uint32_t volume_micro() const;
  // Push frames are kept at 64 or more.
  void set_buffer_profile(uint64_t push_frames, uint64_t prebuffer_frames);
  uint64_t push_frames() const;
  uint64_t prebuffer_frames() const;

 private:
  uint64_t session_id_ = 0;
  std::atomic<bool> stop_{false};
  // A control made without values starts at the window's safe start gain
  // (-33 dBFS), never at full gain, with 40 ms pushes and half a second of
  // prebuffer at 44100 Hz.
  std::atomic<uint32_t> volume_micro_{22387};
  std::atomic<uint32_t> push_frames_{1764};
  std::atomic<uint32_t> prebuffer_frames_{22050};
};

}  // namespace qov
