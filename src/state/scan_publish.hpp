#pragma once
// The combined scan as the rest of the process sees it: one discovery run
// whose receivers and stereo-pair candidates replace those in g_state, and
// the one-at-a-time scan thread that runs it off the GTK thread.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "discovery/records.hpp"

namespace qov {

// The logged collection (also used by a playback session looking for its
// receiver again); reads prefer_ipv6 of g_state. The label is not used. A
// raised `stop` ends the browse early.
std::vector<BonjourRecord> collect_bonjour_records_with_brenk_logs(uint32_t seconds, const std::string& label,
                                                                   const std::atomic<bool>* stop = nullptr);

// One scan on the calling thread: collects, derives, publishes devices,
// pairs and a cleared selection under g_state.mu, and the discovery markers
// of the chosen receiver under g_state.runtime_mu (never both at once, and
// nothing logged while either is held). A raised `stop` ends the browse
// early; what was heard until then is still derived and published.
void start_combined_scan(const std::string& name_keyword, const std::string& address, uint32_t seconds,
                         const std::atomic<bool>* stop = nullptr);

// Returns at once. Admits one scan at a time: a request while one runs logs
// SCAN_ALREADY_RUNNING and is dropped; otherwise the previous scan thread is
// joined and a new one started in g_scan_thread.
// Throws nothing: a scan thread that cannot start (no thread, no memory)
// clears the busy flag again and logs SCAN_THREAD_EXCEPTION.
void start_scan_async(const std::string& name_keyword, const std::string& address, uint32_t seconds,
                      const std::string& label) noexcept;

// The body of the scan thread; catches everything and always clears
// g_scan_busy. It browses until g_scan_stop_requested (the window's exit).
void run_scan(const std::string& name_keyword, const std::string& address, uint32_t seconds,
              const std::string& label) noexcept;

}  // namespace qov
