#pragma once
// The supervisor's half of the READY/GO start barrier of a stereo pair: wait
// until both legs report "ready", publish one common start time in the go
// file, then measure how far apart the legs started, sent their first
// packets and drift (30 one-second samples). It corrects nothing.
//
// Each launch's barrier runs on a thread of its own that ends by its time
// limits; it is joinable, and the process joins every one at exit after
// raising their stop flags, so none outlives main.
#include <chrono>
#include <cstdint>
#include <string>

#include "dualmono/sync_files.hpp"
#include "sources/source_types.hpp"

namespace qov {

// "fail" at 30 ms or more, "warning" at 20, "watch" at 10, else "ok" (first
// egress, drift, stop summary).
const char* dualmoon_sync_ms_verdict(double ms);
// The start offset: "fail" at 20 ms or more, "warning" at 10, else "ok".
const char* dualmoon_start_offset_verdict(double ms);
// |a - b| ns in ms.
double dualmoon_qpc_delta_ms(uint64_t a, uint64_t b);

enum class BarrierStage { Ready, Started, Egress, Drift };
// Whether a leg's parsed record counts in a stage of the launch with epoch.
bool dualmoon_barrier_leg_counts(BarrierStage stage, const QoZyproDualmoonSyncBarrier1Status& s,
                                 const std::string& epoch);

// One drift sample: left minus right sent frames, in frames and ms.
struct DriftSample {
  int64_t delta_frames = 0;
  double delta_ms = 0.0;
  const char* verdict = "unknown";
};
DriftSample dualmoon_drift_sample(bool both_count, uint64_t left_frames, uint64_t right_frames);

// "C17_F17_40ms_recovery_alpha17c" for a relaunch, else "conservative_500ms_cold_start".
const char* dualmoon_guard_policy(bool recovery_launch);

// The stage limits (tests shorten them).
struct BarrierTimings {
  std::chrono::milliseconds ready_wait{6000};
  std::chrono::milliseconds started_wait{8000};
  std::chrono::milliseconds egress_wait{12000};
  std::chrono::milliseconds drift_period{1000};
  int drift_samples = 30;
};
void set_barrier_timings_for_test(const BarrierTimings& timings);

void qozypro_dualmoon_sync_barrier1_supervisor_start_thread(const std::string& sync_epoch,
                                                            const std::string& left_status_path,
                                                            const std::string& right_status_path,
                                                            const std::string& go_path, AudioSourceMode source,
                                                            uint64_t start_unix_ms, uint32_t start_guard_ms,
                                                            bool recovery_launch);
// Barrier threads still running (finished ones are joined first).
int dualmoon_sync_barrier_threads_running();
// Asks every barrier thread to end and joins them all (process exit, tests).
void dualmoon_sync_barrier_threads_shutdown();

}  // namespace qov
