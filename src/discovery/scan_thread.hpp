#pragma once
// The one scan thread of the process and the mutex that guards its handle.
#include <atomic>
#include <mutex>
#include <thread>

namespace qov {

// True while a scan thread runs: set by the request that admits a scan,
// cleared by the scan thread as its last act.
extern std::atomic<bool> g_scan_busy;
extern std::mutex g_scan_thread_mu;
// Raised by the window's exit: a running scan stops browsing within one
// receive slice, so the exit's join never waits out a long scan.
extern std::atomic<bool> g_scan_stop_requested;
extern std::thread g_scan_thread;

// Joins a scan thread that is still joinable; called by the window before it
// returns and by the next scan request.
void join_scan_thread();

}  // namespace qov
