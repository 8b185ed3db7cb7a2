#pragma once
// The supervisor's side of a test-tone pair: it follows the tone status file
// of each worker while a test-tone pair runs.
#include <chrono>
#include <mutex>

namespace qov {

extern std::mutex g_dualmoon_tonetest_workers2_supervisor_status_mu;
extern bool g_dualmoon_tonetest_workers2_supervisor_active;  // under the mutex above
extern std::chrono::steady_clock::time_point g_dualmoon_tonetest_workers2_supervisor_start_steady;

// A test-tone launch arms the follow-up (no line yet, nothing final, no report).
void dualmoon_tonetest_supervisor_arm();
// The supervisor stop ends it.
void dualmoon_tonetest_supervisor_disarm();
bool dualmoon_tonetest_supervisor_active();

}  // namespace qov
