// qoVASK: streams the sound of a Linux desktop to AirPlay receivers.
#include <string>
#include <utility>

#include "core/contained.hpp"
#include "core/fatal_handlers.hpp"
#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "discovery/scan_thread.hpp"
#include "playback/session_globals.hpp"
#include "playback/session_start.hpp"
#include "playback/stop_requests.hpp"
#include "state/shared_state.hpp"
#include "dualmono/pair_recovery.hpp"
#include "dualmono/supervisor_hooks.hpp"
#include "dualmono/supervisor_records.hpp"
#include "dualmono/supervisor_stop.hpp"
#include "dualmono/sync_barrier_supervisor.hpp"
#include "dualmono/worker_entry.hpp"
#include "ui/gtk_main.hpp"

namespace {

// The status of a start that failed, in each mode: the window's when it
// cannot open a display, a worker's when it has no target address (the
// supervisor reads any code but 75 as a leg that ended without a transport
// fault of its pair). A mode whose main throws ends with it.
constexpr int kGuiFailedStartStatus = 1;
constexpr int kWorkerFailedStartStatus = 2;

// The line of an exception that reached the process entry; without memory
// for it, nothing is logged.
void log_entry_exception(const char* stage, const char* what, int status) noexcept {
  qov::tx_log_contained([stage, what, status] {
    return std::string("qoVASKgtk MAIN_ENTRY_EXCEPTION: stage=") + stage + " what=\"" + qov::escape_peer_text(what) +
           "\" exit_status=" + std::to_string(status);
  });
}

}  // namespace

int main(int argc, char** argv) {
  qov::install_fatal_handlers();
  const bool worker = qov::qozypro_dualmono7_is_worker_invocation(argc, argv);
  int status = worker ? kWorkerFailedStartStatus : kGuiFailedStartStatus;
  // The last catch of the process: what a mode's main throws ends the
  // process with the failed-start status and a line, never through the
  // terminate handler; the steps below still run.
  qov::run_contained(
      [&status, worker, argc, argv] {
        if (worker) {
          status = qov::qozypro_dualmono7_worker_main(argc, argv);
        } else {
          qov::install_dualmono_supervisor_hooks();
          status = qov::gtk_main_entry(argc, argv);
        }
      },
      [&status, worker](const char* what) noexcept {
        log_entry_exception(worker ? "worker_main" : "gui_main", what, status);
      });
  if (!worker) {
    // A pair still playing when the window went away (closed, not stopped,
    // or its main threw) ends here: its workers are children of this process
    // and would play on unsupervised. The stop also disarms recovery, so no
    // relaunch follows.
    qov::run_contained(
        [] {
          if (!qov::dualmono7_copy_worker_handles().empty()) qov::qozypro_dualmono7_supervisor_stop_workers_impl(true);
        },
        [&status](const char* what) noexcept { log_entry_exception("pair_stop", what, status); });
  }
  // No recovery or barrier thread of a pair launch outlives main: a thread
  // handle still joinable at static destruction would end the process
  // through the terminate handler. Each step runs whatever the one before
  // it threw.
  const std::pair<const char*, void (*)()> shutdown_steps[] = {
      // After an orderly end both threads were joined already; after a mode's
      // main that threw, a session still running is stopped and both are
      // joined here.
      {"session_and_scan_join",
       +[] {
         if (qov::g_state.playback_active.load()) {
           qov::request_playback_stop_only(qov::StopSource::GtkMainExit, "main_exit_after_exception");
         }
         qov::join_playback_thread();
         qov::g_scan_stop_requested.store(true);
         qov::join_scan_thread();
       }},
      {"pair_recovery_shutdown", &qov::dualmono_pair_recovery_shutdown},
      {"sync_barrier_shutdown", &qov::dualmoon_sync_barrier_threads_shutdown},
      {"runtime_shutdown", +[] { qov::g_state.shutdown_runtime_threads(); }},
  };
  for (const auto& step : shutdown_steps) {
    qov::run_contained(step.second, [&status, stage = step.first](const char* what) noexcept {
      log_entry_exception(stage, what, status);
    });
  }
  return status;
}
