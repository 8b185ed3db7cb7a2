#pragma once
// The supervisor's meter IPC thread: the one periodic driver of a running
// pair (40 ms ticks), and the reader of a worker's meter file.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace qov {

// Reads rms_db, peak_db and blocks of a meter file. True when both levels
// were read. A level that is not a finite number within [-200, 20] dBFS, or
// a count that is not a decimal number, ends the reading with false; each
// output holds what was read before that (the caller's value otherwise).
bool qozypro_dualmono7_parse_meter_file(const std::string& path, float& rms_db, float& peak_db, uint64_t& blocks);
bool dualmono7_parse_meter_text(const std::string& text, float& rms_db, float& peak_db, uint64_t& blocks);

extern std::mutex g_dualmoon_supervisor_meter_ipc_mu;
extern std::atomic<bool> g_dualmoon_supervisor_meter_ipc_stop;
extern std::atomic<uint64_t> g_dualmoon_supervisor_meter_ipc_polls;

// Block counts of each leg's last good meter reading (the levels beside the
// leg sliders live with the window: ui/leg_meter_labels.hpp). Never reset.
extern std::atomic<uint64_t> g_dualmono7_left_leg_meter_blocks;
extern std::atomic<uint64_t> g_dualmono7_right_leg_meter_blocks;

// The work of one tick, run on the meter thread: both meter files into the
// leg values and the window's meter; a non-blocking collection of ended
// workers (each once, with its exit line and a recovery request); then the
// transport-health poll, the runtime health, and the sync observer.
void dualmoon_supervisor_meter_tick();

// How a worker ended, from its raw wait status: a normal exit gives its code
// and signal 0; a signal gives code -1 and the signal; anything else -1 and 0.
struct WorkerExit {
  std::string role;
  int exit_code = -1;
  int term_signal = 0;
};
WorkerExit dualmono7_decode_wait_status(int status);

// The thread body: a start line, ticks every 40 ms until the stop flag, an end
// line. An exception ends it with its own line instead: the meters stop
// moving and the pair plays on, no longer watched (no exit collection, no
// transport-health poll, hence no pair recovery) until the next pair launch.
void qozypro_dualmoon_supervisor_meter_ipc_loop();
// Stops and joins the thread (idempotent).
void qozypro_dualmoon_supervisor_meter_ipc_stop_thread();
// Stops any previous thread, then starts a new one; false when it could not
// be created (the stop flag is then left raised).
bool qozypro_dualmoon_supervisor_meter_ipc_start_thread();

}  // namespace qov
