#pragma once
// What the supervisor keeps about a running stereo pair: the private folder
// and names of its IPC files, the handle of each worker process, the saved
// launch configuration a faulted pair is relaunched from, the recovery and
// control-epoch counters, and the one pair-operation lock that serialises
// launch, stop and relaunch.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/records.hpp"
#include "ui/gain_latch.hpp"
#include "sources/source_types.hpp"

namespace qov {

// ---- IPC folder and path rule -------------------------------------------
// Each launch gets a folder of its own, made by mkdtemp (mode 0700) under
// $XDG_RUNTIME_DIR when that names an absolute folder, else the temporary
// folder. No other local user can list, plant, redirect or read the files
// and pipes inside. dir receives the folder; false with a reason.
bool qozypro_dualmono7_make_ipc_dir(uint64_t start_unix_ms, std::string& dir, std::string& reason);
// dir + "/qoAP_DM7P2_" + pid + "_" + start_unix_ms + "_" + role + "_" + kind + ".txt".
std::string qozypro_dualmono7_make_ipc_path(const std::string& dir, const std::string& role, uint64_t start_unix_ms,
                                            const char* kind);
// The name prefix shared by every file of one launch of this process.
std::string dualmono7_ipc_name_prefix(uint64_t start_unix_ms);

// What the removal of one launch's files did.
struct IpcRemovalReport {
  int removed = 0;  // files that existed and are gone
  int absent = 0;   // named files that were not there
  int failed = 0;   // files that are still there
  bool dir_removed = false;
};
// Removes path when it is not empty (never following a link); counts into report.
void dualmono7_remove_ipc_file(const std::string& path, IpcRemovalReport& report);
// Removes what is left of one launch in dir (temporary files of writers that
// were killed mid-write), then the folder itself when it is empty. Only
// names with this launch's prefix are touched.
void dualmono7_remove_ipc_dir(const std::string& dir, uint64_t start_unix_ms, IpcRemovalReport& report);

// ---- worker handles --------------------------------------------------------
struct QoZyproDualmono7WorkerHandle {
  int pid = 0;
  std::string role;
  std::string target_ip;
  std::string control_file;
  std::string meter_file;
  std::string alpha15_health_file;
  std::string tone_status_file;
  std::string sync_status_file;
  std::string sync_go_file;
  std::string sync_epoch;
  bool reaped = false;
  int wait_status = 0;
  // The private folder of the launch and its stamp, so the stop can remove
  // the folder with the files.
  std::string ipc_dir;
  uint64_t start_unix_ms = 0;
};

extern std::mutex g_dualmono7_supervisor_mu;
extern std::vector<QoZyproDualmono7WorkerHandle> g_dualmono7_worker_handles;  // under g_dualmono7_supervisor_mu

std::vector<QoZyproDualmono7WorkerHandle> dualmono7_copy_worker_handles();

// ---- saved launch configuration -------------------------------------------
// What a pair plays and where: the part that a launch request and the saved
// launch configuration share, so that a relaunch replays the first launch's
// request as it was.
struct PairLaunchSettings {
  AirRxDevice left;
  AirRxDevice right;
  AudioSourceMode source = AudioSourceMode::PipeWireOutputMonitor;
  std::string audio_path;
  bool loop_audio_file = false;
  int tone_channels = 2;
  int endpoint_ordinal = -1;
  std::string endpoint_id;
  double volume_db = -33.0;
  uint32_t seconds = 0;
};

struct QoAlpha15PairLaunchConfig : PairLaunchSettings {
  int left_channel_select = 1;
  int right_channel_select = 2;
  double left_volume_db = -33.0;
  double right_volume_db = -33.0;
  bool valid = false;
};

extern std::mutex g_alpha15_pair_cfg_mu;
extern QoAlpha15PairLaunchConfig g_alpha15_pair_cfg;  // under g_alpha15_pair_cfg_mu

// ---- recovery state and the pair-operation lock ---------------------------
extern std::atomic<bool> g_alpha15_recovery_armed;
// Raised by every fresh launch and every user stop: a relaunch planned under
// an older epoch gives up.
extern std::atomic<uint64_t> g_alpha15_control_epoch;
extern std::atomic<uint32_t> g_alpha15_pair_generation;
extern std::atomic<uint64_t> g_alpha15_recovery_requests;
extern std::atomic<uint64_t> g_alpha15_recovery_successes;
extern std::atomic<uint64_t> g_alpha15_recovery_failures;
extern std::atomic<uint64_t> g_alpha15_health_recoveries;

// Launch, stop and relaunch hold this lock for their whole run, so they never
// interleave; a relaunch checks the control epoch inside it, and a user stop
// raises the epoch before it waits for the lock, so a Stop always wins.
extern std::mutex g_dualmono7_pair_op_mu;

// ---- sync observer values (read by the stop summary) -----------------------
extern std::atomic<int64_t> g_dualmoon_syncobserve_first_rtp_delta_us;  // -1 = none
extern std::atomic<int64_t> g_dualmoon_syncobserve_last_drift_us;
extern std::atomic<int64_t> g_dualmoon_syncobserve_max_abs_drift_us;
extern std::atomic<uint64_t> g_dualmoon_syncobserve_last_update_ms;

}  // namespace qov
