/*
 * Runs the worker's file-IPC loop. Every 10 ms it compares the wall clock with each task's last
 * run and runs the ones that are due: control poll, meter, transport health, tone status and sync
 * status. The meter file is rewritten only when the level meter's block count changed. After the
 * stop flag is set, every file gets one last write.
 */
#include "dualmono/worker_file_ipc.hpp"

#include <chrono>
#include <thread>

#include "core/clock.hpp"
#include "core/log_sink.hpp"
#include "diagnostics/level_meter.hpp"
#include "dualmono/control_file.hpp"
#include "dualmono/rtp_egress_telemetry.hpp"
#include "dualmono/transport_health_file.hpp"
#include "dualmono/worker_status_files.hpp"

namespace qov {

namespace {

// Due when more than this many wall-clock milliseconds passed since the last
// run: control 20 per second, meter check 25, health 4, tone 1, sync 10.
constexpr uint64_t kControlDueMs = 49;
constexpr uint64_t kMeterDueMs = 39;
constexpr uint64_t kHealthDueMs = 249;
constexpr uint64_t kToneDueMs = 999;
constexpr uint64_t kSyncDueMs = 99;
constexpr auto kPassSleep = std::chrono::milliseconds(10);

}  // namespace

void run_worker_file_ipc(const std::string& role_ref, const std::string& control_ref, const std::string& meter_ref,
                         const std::string& health_ref, const std::string& tone_ref, const std::string& sync_ref,
                         const std::atomic<bool>& stop, const double& start_volume_db) {
  // control_ref is not copied here; it goes straight to WorkerControlPoll, which is built once and
  // polled for the volume.
  const std::string role = role_ref;
  const std::string meter = meter_ref;
  const std::string health = health_ref;
  const std::string tone = tone_ref;
  const std::string sync = sync_ref;
  WorkerControlPoll control(role, control_ref, start_volume_db);
  tx_log("qoVASKgtk DUALMONO7_PATCH2B_WORKER_IPC_THREAD_START: role=" + role +
         " control_poll_hz=20 meter_write_hz=25 transport_health_hz=4 tone_status_write_hz=1 "
         "sync_rtp_status_write_hz=10 thread_priority=below_normal file_ipc_not_audio_hotpath=true");

  // Differences are unsigned: a wall clock set back makes every task due once.
  uint64_t last_control = 0, last_meter_check = 0, last_health = 0, last_tone = 0, last_sync = 0;
  // UINT64_MAX as the last count makes the first meter check write the file for any real count,
  // including 0 blocks.
  uint64_t last_meter_blocks = UINT64_MAX;
  while (!stop.load(std::memory_order_acquire)) {
    const uint64_t now = now_unix_ms();
    // With every last time at 0, each task is due on the first pass, since any current wall time
    // exceeds every period.
    if (now - last_control > kControlDueMs) {
      control.poll();
      last_control = now;
    }
    if (now - last_meter_check > kMeterDueMs) {
      const uint64_t blocks = g_level_meter.blocks.load();
      if (blocks != last_meter_blocks) {
        qozypro_dualmono7_worker_write_meter_file(role, meter);
        last_meter_blocks = blocks;
      }
      last_meter_check = now;
    }
    // An empty path switches the task off inside the loop.
    if (!health.empty() && now - last_health > kHealthDueMs) {
      qoalpha15_worker_write_transport_health_file(role, health);
      last_health = now;
    }
    if (!tone.empty() && now - last_tone > kToneDueMs) {
      qozypro_dualmoon_tonetest_workers2_worker_write_status_file(role, tone);
      last_tone = now;
    }
    if (!sync.empty() && now - last_sync > kSyncDueMs) {
      qozypro_dualmoon_sync_rtp_egress1_worker_write_status_file_once(true);
      last_sync = now;
    }
    std::this_thread::sleep_for(kPassSleep);
  }

  // The final writes run without the loop's empty-path checks, and the meter is written whether or
  // not the block count changed.
  qozypro_dualmono7_worker_write_meter_file(role, meter);
  qoalpha15_worker_write_transport_health_file(role, health);
  qozypro_dualmoon_tonetest_workers2_worker_write_status_file(role, tone);
  qozypro_dualmoon_sync_rtp_egress1_worker_write_status_file_once(false);
  tx_log("qoVASKgtk DUALMONO7_PATCH2B_WORKER_IPC_THREAD_END: role=" + role +
         " file_ipc_stopped=true audio_path_untouched=true tone_status_ipc_final_write=true "
         "sync_rtp_status_ipc_final_write=true");
}

}  // namespace qov
