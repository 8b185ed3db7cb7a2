#pragma once
// The worker side of the dual-mono contract: a process of this executable
// that serves one leg of a stereo pair.
#include <mutex>
#include <string>
#include <thread>

namespace qov {

inline constexpr const char* kDualmonoWorkerMarker = "--qozypro-dualmono7-worker";

// True when some argument after the program name is the worker marker, alone
// or followed by "=" and a value.
bool qozypro_dualmono7_is_worker_invocation(int argc, char** argv);

// The worker process; its result (0, 2 or 75) is the exit status.
int qozypro_dualmono7_worker_main(int argc, char** argv);

extern std::string g_dualmoon_tonetest_workers2_worker_role;
extern std::string g_dualmoon_tonetest_workers2_worker_status_file;
// Guards the two strings above.
extern std::mutex g_dualmoon_tonetest_workers2_worker_status_mu;
extern std::thread g_alpha09_pair_broker_thread;
extern std::string g_alpha09_pair_left_fifo;
extern std::string g_alpha09_pair_right_fifo;
extern std::thread g_dualmoon_supervisor_meter_ipc_thread;

}  // namespace qov
