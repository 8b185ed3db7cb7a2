#pragma once
// The scan buttons' action: reads the keyword, address and duration entries
// and starts one scan thread (never scanning on the GTK thread).
#include <string>

namespace qov {

// The scan time of a duration entry value: 0 means 5 seconds.
unsigned scan_seconds_for_duration(unsigned duration);

void on_scan_impl_async(const std::string& label);

}  // namespace qov
