#pragma once
// The one process-wide record through which the window, the playback session
// and its threads, the dual-mono worker and the receiver scan exchange what
// the user chose and what the system found. It holds no logic.
//
// Lock order: runtime_mu before mu. Nothing may log while holding mu: the log
// sink takes it to push console lines.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/telemetry_compactor.hpp"
#include "discovery/records.hpp"
#include "pipeline/buffer_profile.hpp"
#include "session/airplay_runtime.hpp"
#include "sources/source_types.hpp"

namespace qov {

struct SharedState {
  SharedState();
  ~SharedState();
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // Stops and joins every thread of the runtime. Called by main before it
  // returns, so no runtime thread is left running while static destruction
  // tears down the objects it reads (the retransmit cache, the health record).
  void shutdown_runtime_threads();

  std::mutex mu;
  TokenAwareTelemetryCompactor console_log{120000};
  std::vector<AirRxDevice> devices;
  std::vector<StereoPairGroup> stereo_pair_groups;
  uint32_t selection_kind = 0;
  std::size_t selected_device_index = 0;
  std::size_t selected_pair_index = 0;
  bool device_selected = false;
  bool pair_selected = false;
  bool swap_left_right = false;
  std::string selected_node_name;
  std::vector<WasapiRenderEndpoint> wasapi_endpoints;
  std::string audio_path;
  AudioSourceMode source_mode = AudioSourceMode::PipeWireOutputMonitor;
  AirRxBufferProfile buffer_profile = kProfileMusicStreaming2000;
  uint32_t stream_type = 96;
  uint32_t rtp_payload_type = 0;
  std::atomic<bool> playback_active{false};
  std::atomic<bool> stop_requested{false};
  bool alac_own_lane = false;
  int32_t alac_lane = 0;
  std::atomic<bool> prefer_ipv6{false};
  bool type103_contract_probe = false;
  int32_t setup2_candidate_schema = 0;
  bool loop_audio_file = false;
  bool experiment30_lab = false;
  bool test_tone_enabled = false;
  uint32_t tone_channels = 2;
  bool console_frozen = false;
  PlaybackControl playback;
  std::mutex runtime_mu;
  QoOwnedAirplayRuntime runtime;
};

extern SharedState g_state;

}  // namespace qov
