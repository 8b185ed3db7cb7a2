#pragma once
// The supervisor's stop of a stereo pair: the shared capture and the meter
// thread first, then each worker (SIGTERM, SIGKILL after 1.5 s), then its
// files and the launch's private folder, with one summary of how closely the
// two legs played together and one end line that says what became of the files.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "dualmono/sync_barrier_supervisor.hpp"
#include "dualmono/sync_files.hpp"

namespace qov {

// The inputs of the stop summary, gathered before any signal is sent.
struct DualmoonStopSummaryInputs {
  int worker_count = 0;
  bool left_handle = false, right_handle = false;
  bool left_alive = false, right_alive = false;
  bool left_meter_ok = false, right_meter_ok = false;
  float left_meter_db = -110.0f, right_meter_db = -110.0f;
  uint64_t left_meter_blocks = 0, right_meter_blocks = 0;
  bool left_status_ok = false, right_status_ok = false;
  QoZyproDualmoonSyncBarrier1Status left_status, right_status;
  std::string left_handle_epoch, right_handle_epoch;
  uint64_t now_unix_ms = 0;
  int64_t observer_first_rtp_delta_us = -1;
  int64_t observer_last_drift_us = 0;
  int64_t observer_max_abs_drift_us = 0;
};
std::string dualmoon_stop_summary_line(const DualmoonStopSummaryInputs& in);

// The stop. disable_recovery (a user's Stop) also disarms pair recovery and
// raises the control epoch before it waits for the pair-operation lock.
void qozypro_dualmono7_supervisor_stop_workers_impl(bool disable_recovery);
void qozypro_dualmono7_supervisor_stop_workers();
// The same with g_dualmono7_pair_op_mu already held by the caller (the
// recovery flag and epoch are the caller's).
void dualmono7_supervisor_stop_workers_locked(bool disable_recovery);

// How long a worker has to end after SIGTERM (1500 ms; tests may shorten it).
void dualmono7_set_stop_grace_for_test(std::chrono::milliseconds grace);

}  // namespace qov
