#include "dualmono/worker_entry.hpp"

#include <cstdio>
#include <cstring>

namespace qov {

std::string g_dualmoon_tonetest_workers2_worker_role;
std::string g_dualmoon_tonetest_workers2_worker_status_file;
std::thread g_alpha09_pair_broker_thread;
std::string g_alpha09_pair_left_fifo;
std::string g_alpha09_pair_right_fifo;
std::thread g_dualmoon_supervisor_meter_ipc_thread;

bool qozypro_dualmono7_is_worker_invocation(int argc, char** argv) {
  if (argc <= 1 || argv == nullptr) return false;
  const std::size_t n = std::strlen(kDualmonoWorkerMarker);
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a == nullptr) continue;
    if (std::strncmp(a, kDualmonoWorkerMarker, n) == 0 && (a[n] == '\0' || a[n] == '=')) return true;
  }
  return false;
}

int qozypro_dualmono7_worker_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  // The worker's option parser and session come with the dual-mono mode; until
  // then a worker invocation is refused as a usage error.
  std::fprintf(stderr, "qoVASK worker: dual-mono worker mode is not available in this build\n");
  return 2;
}

}  // namespace qov
