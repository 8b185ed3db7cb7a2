#pragma once
// The one scan thread of the process and the mutex that guards its handle.
#include <mutex>
#include <thread>

namespace qov {

extern std::mutex g_scan_thread_mu;
extern std::thread g_scan_thread;

// Joins a scan thread that is still joinable; called by the window before it
// returns and by the next scan request.
void join_scan_thread();

}  // namespace qov
