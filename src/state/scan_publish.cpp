/*
 * Runs one receiver scan at a time off the calling thread. start_scan_async claims g_scan_busy
 * with a compare-exchange, joins the previous scan thread under g_scan_thread_mu and starts
 * run_scan on a new one. run_scan wraps start_combined_scan, which browses Bonjour, derives
 * devices and stereo-pair groups, and publishes them into g_state under mu, then publishes the
 * chosen receiver's proofs under runtime_mu, taking the two locks one after the other. The busy
 * flag is released by run_scan when the thread ends, or by start_scan_async when no thread starts.
 */
#include "state/scan_publish.hpp"

#include <thread>

#include "core/contained.hpp"
#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "core/thread_start.hpp"
#include "state/shared_state.hpp"
#include "discovery/combined_scan.hpp"
#include "discovery/scan_thread.hpp"

namespace qov {

std::vector<BonjourRecord> collect_bonjour_records_with_brenk_logs(uint32_t seconds, const std::string& label,
                                                                   const std::atomic<bool>* stop) {
  (void)label;
  // prefer_ipv6 is read at call time, so a checkbox change takes effect on the next collection.
  return collect_bonjour_records_logged(seconds, g_state.prefer_ipv6.load(), stop);
}

void start_combined_scan(const std::string& name_keyword, const std::string& address, uint32_t seconds,
                         const std::atomic<bool>* stop) {
  tx_trace_banner("Bonjour/mDNS collection");
  std::vector<BonjourRecord> records = collect_bonjour_records_with_brenk_logs(seconds, "scan", stop);
  const bool prefer = g_state.prefer_ipv6.load();
  // The records are moved in, since they are not needed here after derivation.
  const CombinedScanResult result = derive_combined_scan(std::move(records), name_keyword, address, prefer);
  {
    // A scan never selects: whatever the user had selected is cleared.
    std::lock_guard lock(g_state.mu);
    g_state.devices = result.devices;
    g_state.stereo_pair_groups = result.groups;
    g_state.selection_kind = 0;
    g_state.selected_device_index = 0;
    g_state.selected_pair_index = 0;
    g_state.device_selected = false;
    g_state.pair_selected = false;
    g_state.swap_left_right = false;
    g_state.selected_node_name.clear();
  }
  // Runs after the scope above has released mu, because the log sink takes mu to push console
  // lines.
  log_combined_scan_published(result);
  // When nothing was chosen, the runtime's earlier endpoint proof is left as it was.
  if (result.chosen) {
    std::lock_guard lock(g_state.runtime_mu);
    g_state.runtime.set_discovery_endpoint_proof(result.proofs);
  }
  log_combined_scan_choice(result);
}

void run_scan(const std::string& name_keyword, const std::string& address, uint32_t seconds,
              const std::string& label) noexcept {
  run_contained(
      [&] {
        tx_log("qoVASKgtk SCAN_THREAD_START: label=" + label + " seconds=" + std::to_string(seconds) +
               " gtk_thread_blocking=false duplicate_guard=true");
        start_combined_scan(name_keyword, address, seconds, &g_scan_stop_requested);
        tx_log("qoVASKgtk SCAN_THREAD_DONE: label=" + label + " gtk_thread_blocking=false");
      },
      [&](const char* what) noexcept {
        tx_log_contained([&] {
          return "qoVASKgtk SCAN_THREAD_EXCEPTION: label=" + label +
                 (what != nullptr ? std::string(" what=") + what : std::string(" unknown"));
        });
      },
      nullptr);
  // Placed after run_contained so that it runs whether the body returned or threw; the release
  // store pairs with the compare-exchange that admits the next scan.
  g_scan_busy.store(false, std::memory_order_release);
}

void start_scan_async(const std::string& name_keyword, const std::string& address, uint32_t seconds,
                      const std::string& label) noexcept {
  bool expected = false;
  // Only a caller that finds false and swaps in true goes on, so of two quick clicks the second
  // finds true and returns here.
  if (!g_scan_busy.compare_exchange_strong(expected, true)) {
    tx_log_contained([&] { return "qoVASKgtk SCAN_ALREADY_RUNNING: duplicate click ignored label=" + label; });
    return;
  }
  std::string why;
  bool started = false;
  run_contained(
      [&] {
        std::lock_guard lock(g_scan_thread_mu);
        // The previous scan cleared the busy flag, so it has ended or is about
        // to.
        if (g_scan_thread.joinable()) g_scan_thread.join();
        // The lambda captures its arguments by value because the new thread outlives the caller's
        // references.
        started = start_named_thread(
            g_scan_thread, "scan",
            [name_keyword, address, seconds, label] { run_scan(name_keyword, address, seconds, label); }, why);
      },
      [&](const char* what) noexcept { assign_within_room(why, what != nullptr ? what : "unknown exception"); },
      nullptr);
  if (started) return;
  // No thread will run run_scan, so the claim taken above is released here.
  g_scan_busy.store(false, std::memory_order_release);
  tx_log_contained([&] { return "qoVASKgtk SCAN_THREAD_EXCEPTION: label=" + label + " what=" + why; });
}

}  // namespace qov
