/*
 * Defines the scan globals; join_scan_thread holds the handle mutex, so two callers never join the
 * thread at once.
 */
#include "discovery/scan_thread.hpp"

#include "core/startup_order.hpp"

namespace qov {

std::atomic<bool> g_scan_busy{false};
std::mutex g_scan_thread_mu;
std::atomic<bool> g_scan_stop_requested{false};
QOV_STARTUP_OBJECT(kStartupRowScanThread) std::thread g_scan_thread;

void join_scan_thread() {
  std::lock_guard lock(g_scan_thread_mu);
  if (g_scan_thread.joinable()) g_scan_thread.join();
}

}  // namespace qov
