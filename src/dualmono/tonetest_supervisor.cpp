#include "dualmono/tonetest_supervisor.hpp"

namespace qov {

std::mutex g_dualmoon_tonetest_workers2_supervisor_status_mu;
bool g_dualmoon_tonetest_workers2_supervisor_active = false;
std::chrono::steady_clock::time_point g_dualmoon_tonetest_workers2_supervisor_start_steady{};

void dualmoon_tonetest_supervisor_arm() {
  std::lock_guard lock(g_dualmoon_tonetest_workers2_supervisor_status_mu);
  g_dualmoon_tonetest_workers2_supervisor_active = true;
  g_dualmoon_tonetest_workers2_supervisor_start_steady = std::chrono::steady_clock::now();
}

void dualmoon_tonetest_supervisor_disarm() {
  std::lock_guard lock(g_dualmoon_tonetest_workers2_supervisor_status_mu);
  g_dualmoon_tonetest_workers2_supervisor_active = false;
}

bool dualmoon_tonetest_supervisor_active() {
  std::lock_guard lock(g_dualmoon_tonetest_workers2_supervisor_status_mu);
  return g_dualmoon_tonetest_workers2_supervisor_active;
}

}  // namespace qov
