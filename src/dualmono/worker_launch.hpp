#pragma once
// Launch of one leg of a stereo pair: a process of this same executable in
// worker mode, in a process group of its own, inheriting no descriptor but
// 0-2. The launch returns once the worker's program is running; a program
// that could not be started (execv failed) is a failed launch.
#include <cstdint>
#include <string>
#include <vector>

#include "discovery/records.hpp"
#include "sources/source_types.hpp"

namespace qov {

struct DualmonoWorkerLaunch {
  std::string role;  // "left" or "right"
  AirRxDevice device;
  AudioSourceMode source = AudioSourceMode::PipeWireOutputMonitor;
  std::string audio_path;
  bool loop_audio_file = false;
  int tone_channels = 2;
  int channel_select = 1;
  int endpoint_ordinal = -1;
  std::string endpoint_id;
  double volume_db = -33.0;
  uint32_t seconds = 0;
  uint64_t start_unix_ms = 0;
  std::string sync_epoch;
  std::string sync_ready_file;
  std::string sync_go_file;
  std::string pcm_fifo;
  uint16_t pair_seq = 0;
  uint32_t pair_ts = 0;
  std::string ipc_dir;  // the launch's private folder (the leg's files are named inside it)
};

// The encoder lane passed to a worker: 0..4, anything else as 2.
int dualmono7_worker_lane(int lane);
const char* dualmono7_lane_name(int lane);
// "audiofile", "testtone", else "pipewire".
const char* dualmono7_launch_source_word(AudioSourceMode source);
// "-33.0": fixed, one decimal.
std::string dualmono7_volume_arg(double volume_db);

// The worker's argument vector: the executable, the marker, 23 options.
std::vector<std::string> dualmono7_worker_argv(const std::string& exe, const DualmonoWorkerLaunch& launch,
                                               const std::string& target_ip, int lane,
                                               const std::string& control_file, const std::string& meter_file,
                                               const std::string& health_file, const std::string& tone_status_file);

// Appends the worker's handle to g_dualmono7_worker_handles on success.
// Launches and the stop must not overlap (the pair launch holds
// g_dualmono7_pair_op_mu).
bool qozypro_dualmono7_launch_one_worker(const DualmonoWorkerLaunch& launch);

// Test seam: the program started as a worker ("" = /proc/self/exe).
void dualmono7_set_worker_executable_for_test(const std::string& path);

}  // namespace qov
