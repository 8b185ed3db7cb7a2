// The process-wide objects of the start-up table that exist in this program,
// in construction order. Naming each one here keeps the linker from dropping
// an object that nothing else in the program refers to yet: a static library
// member is linked only when referenced, and then its constructor would
// never run. Their order comes from the init priorities of their definitions
// (core/startup_order.hpp), not from this list.
#include "core/crash_context.hpp"
#include "core/startup_order.hpp"
#include "diagnostics/stop_audit.hpp"
#include "discovery/scan_thread.hpp"
#include "dualmono/rtp_egress_telemetry.hpp"
#include "dualmono/supervisor_records.hpp"
#include "dualmono/tonetest_supervisor.hpp"
#include "dualmono/worker_entry.hpp"
#include "playback/session_globals.hpp"
#include "rtp/rtx_cache.hpp"
#include "sources/capture_diagnostics.hpp"
#include "state/shared_state.hpp"
#include "ui/gtk_main.hpp"

namespace qov {

struct StartupTableRow {
  StartupRow row;
  const void* object;
};

extern const StartupTableRow kStartupTable[];
const StartupTableRow kStartupTable[] = {
    {kStartupRowTonetestWorkerRole, &g_dualmoon_tonetest_workers2_worker_role},
    {kStartupRowTonetestWorkerStatusFile, &g_dualmoon_tonetest_workers2_worker_status_file},
    {kStartupRowSharedState, &g_state},
    {kStartupRowStopAudit, &g_stop_audit},
    {kStartupRowPlaybackThread, &g_playback_thread},
    {kStartupRowCrashContext, reinterpret_cast<const void*>(&crash_context_record)},
    {kStartupRowPairBrokerThread, &g_alpha09_pair_broker_thread},
    {kStartupRowPairLeftFifo, &g_alpha09_pair_left_fifo},
    {kStartupRowPairRightFifo, &g_alpha09_pair_right_fifo},
    {kStartupRowWasapiEndpointRows, &g_dualmono7_wasapi_endpoint_rows},
    {kStartupRowDestinationRows, &g_dualmono7_destination_rows},
    {kStartupRowScanThread, &g_scan_thread},
    {kStartupRowRtpEgressWorker, &g_dualmoon_sync_rtp_egress1_worker},
    {kStartupRowWorkerHandles, &g_dualmono7_worker_handles},
    {kStartupRowPairLaunchConfig, &g_alpha15_pair_cfg},
    {kStartupRowSupervisorMeterThread, &g_dualmoon_supervisor_meter_ipc_thread},
    {kStartupRowTonetestLeftFinalStatus, &g_dualmoon_tonetest_workers2_left_final_status},
    {kStartupRowTonetestRightFinalStatus, &g_dualmoon_tonetest_workers2_right_final_status},
    {kStartupRowLiveRtxCache, &g_live_rtx_cache},
    {kStartupRowPipeWireDiagnostics, &g_pw_diag},
};

}  // namespace qov
