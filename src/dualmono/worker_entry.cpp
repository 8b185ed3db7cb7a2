#include "dualmono/worker_entry.hpp"

#include <cstdio>
#include <cstring>

#include "core/startup_order.hpp"

namespace qov {

QOV_STARTUP_OBJECT(kStartupRowTonetestWorkerRole) std::string g_dualmoon_tonetest_workers2_worker_role;
QOV_STARTUP_OBJECT(kStartupRowTonetestWorkerStatusFile) std::string g_dualmoon_tonetest_workers2_worker_status_file;
QOV_STARTUP_OBJECT(kStartupRowPairBrokerThread) std::thread g_alpha09_pair_broker_thread;
QOV_STARTUP_OBJECT(kStartupRowPairLeftFifo) std::string g_alpha09_pair_left_fifo;
QOV_STARTUP_OBJECT(kStartupRowPairRightFifo) std::string g_alpha09_pair_right_fifo;
QOV_STARTUP_OBJECT(kStartupRowSupervisorMeterThread) std::thread g_dualmoon_supervisor_meter_ipc_thread;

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
