#pragma once
// The two status files a worker writes for its supervisor besides the sync
// and health files: the meter file (the level of the leg) and the tone status
// file (the progress of a test-tone run). Each is one line of key=value
// tokens, replaced whole by the worker's file-IPC thread.
#include <cstdint>
#include <string>

namespace qov {

// "role= active= rms_db= peak_db= blocks= frames= unix_ms=" from g_level_meter.
std::string dualmono7_meter_line(const std::string& role, uint64_t unix_ms);
void qozypro_dualmono7_worker_write_meter_file(const std::string& role, const std::string& path);

// The tone status line from g_dualmoon_tonetest_workers2_status.
std::string dualmoon_tonetest_status_line(const std::string& role, uint64_t unix_ms);
// Nothing for an empty path or while the tone status is not enabled.
void qozypro_dualmoon_tonetest_workers2_worker_write_status_file(const std::string& role, const std::string& path);

}  // namespace qov
