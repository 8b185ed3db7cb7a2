#pragma once
// The control file: the one channel from the supervisor to a running worker.
// It carries the volume the worker's leg plays at, as
// "role=<role> volume_db=<dB, 3 decimals> reason=<why> unix_ms=<ms>\n".
// The supervisor replaces it whole; the worker's file-IPC thread polls it.
#include <cstdint>
#include <string>

namespace qov {

// The line of one control file (the volume snapped onto the dB grid).
std::string dualmono7_control_line(const std::string& role, double volume_db, const char* reason, uint64_t unix_ms);
// Writes the line for the volume and replaces the file at path; false when
// the path is empty, a symbolic link, or cannot be written.
bool qozypro_dualmono7_write_control_file(const std::string& path, const std::string& role, double volume_db,
                                          const char* reason);

// What one reading of a control file found.
struct ControlVolumeReading {
  bool found = false;      // a volume that may be applied
  double volume_db = 0.0;  // snapped onto the dB grid
};
// The first volume of the text: "volume_db=<number>" or "volume_db" followed
// by a number, snapped onto the dB grid (a value beyond -110..0 dB takes the
// nearer end). The first volume token ends the reading: when its value is no
// finite number (or no number at all), nothing is found.
ControlVolumeReading dualmono7_control_volume_from_text(const std::string& text);

// The worker's control poll: applies a changed volume to the playback
// control and to the active stream and logs it. One instance, owned by the
// file-IPC thread.
class WorkerControlPoll {
 public:
  WorkerControlPoll(std::string role, std::string path, double start_volume_db);
  // One poll; true when a new volume was applied.
  bool poll();
  double last_applied_db() const { return last_applied_db_; }

 private:
  std::string role_;
  std::string path_;
  double last_applied_db_;
};

// Applies a gain the way the control poll does (playback control, then the
// active stream under g_active_handle_mu); true when a stream took it.
bool dualmono7_apply_worker_gain(float gain);

}  // namespace qov
