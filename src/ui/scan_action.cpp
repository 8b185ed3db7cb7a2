/*
 * Turns a scan request into a background scan. It reads the keyword, address and duration entries
 * on the GTK thread, then hands them with the caller's label to start_scan_async.
 */
#include "ui/scan_action.hpp"

#include "state/scan_publish.hpp"
#include "ui/ui_widgets.hpp"
#include "ui/window_helpers.hpp"

namespace qov {

// A duration of 0 becomes 5 seconds; 12 stays 12.
unsigned scan_seconds_for_duration(unsigned duration) { return duration == 0 ? 5u : duration; }

void on_scan_impl_async(const std::string& label) {
  const std::string keyword = entry_text(g_ui.nickname_entry);
  const std::string address = entry_text(g_ui.ip_entry);
  const unsigned seconds = scan_seconds_for_duration(qovask_entry_uint_clamped(g_ui.duration_entry));
  start_scan_async(keyword, address, seconds, label);
}

}  // namespace qov
