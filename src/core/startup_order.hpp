#pragma once
// The order in which the process-wide objects come into being before main
// runs, and go again after it returns.
//
// The objects live in the libraries that own their types, and C++ leaves the
// order of dynamic initialisation between translation units open (in practice
// it follows the link order, which changes whenever a library does). Each of
// these objects therefore carries an init priority: the linker sorts the
// prioritised initialisers of the whole program by priority, so construction
// follows the rows below whatever file defines an object, and since every
// object registers its destructor as its construction ends, destruction runs
// in the reverse order. Rows whose objects do not exist yet keep their place.
//
// Defining one: `QOV_STARTUP_OBJECT(kStartupRowScanThread) std::thread g_scan_thread;`
// The executable's start-up table (src/startup_table.cpp) names every row
// that exists, so the linker keeps an object even where nothing else in the
// program refers to it yet.
namespace qov {

inline constexpr int kStartupPriorityBase = 1000;

// Rows of the start-up table, in construction order.
enum StartupRow : int {
  kStartupRowTonetestWorkerRole = 1,         // g_dualmoon_tonetest_workers2_worker_role
  kStartupRowTonetestWorkerStatusFile = 2,   // g_dualmoon_tonetest_workers2_worker_status_file
  kStartupRowSharedState = 3,                // g_state
  kStartupRowStopAudit = 4,                  // g_stop_audit
  kStartupRowPlaybackThread = 5,             // g_playback_thread
  kStartupRowCrashContext = 6,               // g_patch5_crash_context
  kStartupRowPairBrokerThread = 7,           // g_alpha09_pair_broker_thread
  kStartupRowPairLeftFifo = 8,               // g_alpha09_pair_left_fifo
  kStartupRowPairRightFifo = 9,              // g_alpha09_pair_right_fifo
  kStartupRowWasapiEndpointRows = 10,        // g_dualmono7_wasapi_endpoint_rows
  kStartupRowDestinationRows = 11,           // g_dualmono7_destination_rows
  kStartupRowScanThread = 12,                // g_scan_thread
  kStartupRowRtpEgressWorker = 13,           // g_dualmoon_sync_rtp_egress1_worker
  kStartupRowWorkerHandles = 14,             // g_dualmono7_worker_handles
  kStartupRowPairLaunchConfig = 15,          // g_alpha15_pair_cfg
  kStartupRowSupervisorMeterThread = 16,     // g_dualmoon_supervisor_meter_ipc_thread
  kStartupRowTonetestLeftFinalStatus = 17,   // g_dualmoon_tonetest_workers2_left_final_status
  kStartupRowTonetestRightFinalStatus = 18,  // g_dualmoon_tonetest_workers2_right_final_status
  kStartupRowLiveRtxCache = 19,              // g_live_rtx_cache
  kStartupRowPipeWireDiagnostics = 20,       // g_pw_diag
};

constexpr int startup_init_priority(StartupRow row) { return kStartupPriorityBase + static_cast<int>(row); }

}  // namespace qov

#define QOV_STARTUP_OBJECT(row) [[gnu::init_priority(::qov::startup_init_priority(::qov::row))]]
