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

// The work of one tick (the periodic checks of the pair), run on the meter thread.
void dualmoon_supervisor_meter_tick();

// The thread body: a start line, ticks every 40 ms until the stop flag, an end line.
void qozypro_dualmoon_supervisor_meter_ipc_loop();
// Stops and joins the thread (idempotent).
void qozypro_dualmoon_supervisor_meter_ipc_stop_thread();
// Stops any previous thread, then starts a new one; false when it could not
// be created (the stop flag is then left raised).
bool qozypro_dualmoon_supervisor_meter_ipc_start_thread();

}  // namespace qov
