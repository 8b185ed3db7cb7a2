// qoVASK: streams the sound of a Linux desktop to AirPlay receivers.
#include "core/fatal_handlers.hpp"
#include "state/shared_state.hpp"
#include "dualmono/pair_recovery.hpp"
#include "dualmono/supervisor_hooks.hpp"
#include "dualmono/supervisor_records.hpp"
#include "dualmono/supervisor_stop.hpp"
#include "dualmono/sync_barrier_supervisor.hpp"
#include "dualmono/worker_entry.hpp"
#include "ui/gtk_main.hpp"

int main(int argc, char** argv) {
  qov::install_fatal_handlers();
  int status = 0;
  if (qov::qozypro_dualmono7_is_worker_invocation(argc, argv)) {
    status = qov::qozypro_dualmono7_worker_main(argc, argv);
  } else {
    qov::install_dualmono_supervisor_hooks();
    status = qov::gtk_main_entry(argc, argv);
    // A pair still playing when the window went away (closed, not stopped)
    // ends here: its workers are children of this process. The stop also
    // disarms recovery, so no relaunch follows.
    if (!qov::dualmono7_copy_worker_handles().empty()) qov::qozypro_dualmono7_supervisor_stop_workers_impl(true);
  }
  // No recovery or barrier thread of a pair launch outlives main.
  qov::dualmono_pair_recovery_shutdown();
  qov::dualmoon_sync_barrier_threads_shutdown();
  qov::g_state.shutdown_runtime_threads();
  return status;
}
