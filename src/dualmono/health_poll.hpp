#pragma once
// The supervisor's transport-health poll of a running stereo pair: on every
// meter tick it reads both workers' transport health files and decides
// whether the pair's transport failed in a way only a fresh pair generation
// cures (a stale worker, stalled RTP while PCM still flows, a receiver that
// stopped rendering, a long /feedback failure streak, a receiver that keeps
// asking for packets that are being resent). At most one recovery request per
// tick.
//
// Every time here is the supervisor's steady clock in ms: a worker is stale
// when the supervisor has not seen its file change (its stamp) for 5 s, so a
// step of the machine's wall clock never makes a healthy pair look stale.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dualmono/transport_health_file.hpp"

namespace qov {

// What the supervisor remembers of one worker between ticks.
struct QoAlpha15WorkerWatch {
  bool baseline_valid = false;
  uint64_t last_parse_ok_ms = 0;
  uint64_t last_rtp_packets = 0;
  uint64_t last_pcm_ingress_frames = 0;
  uint64_t rtp_advance_ms = 0;
  uint64_t quiet_pt85_requested = 0;
  uint64_t last_pt85_requested = 0;
  uint64_t rtp_packets_at_pt85_change = 0;
  uint64_t quiet_pt84_tx = 0;
  bool resync_episode_open = false;
  uint64_t episode_pt85_requested = 0;
  uint64_t episode_pt85_fulfilled = 0;
  // The worker's own stamp ("unix_ms") last read, and the supervisor's time
  // at which it was first seen (0 = none yet).
  uint64_t last_stamp_unix_ms = 0;
  uint64_t stamp_change_ms = 0;
};

extern std::mutex g_alpha15_watch_mu;
extern QoAlpha15WorkerWatch g_alpha15_watch_left;   // under g_alpha15_watch_mu
extern QoAlpha15WorkerWatch g_alpha15_watch_right;  // under g_alpha15_watch_mu

// Zeroes both watch records (arming at a pair launch, a new generation).
void qoalpha15_reset_worker_watches();

// One worker's file as read at this tick.
struct Alpha15HealthReading {
  std::string role;
  bool parsed = false;
  QoAlpha15WorkerHealth record;
};

// A raised cause (empty when none) and the lines to log, in order.
struct Alpha15HealthPollResult {
  std::string cause;
  std::string cause_role;
  std::vector<std::string> lines;
};

// The decision of one tick over the readings (left first) at supervisor
// steady time now_ms: updates the watch records and the summary schedule,
// logs nothing and requests nothing.
Alpha15HealthPollResult qoalpha15_health_poll_step(const std::vector<Alpha15HealthReading>& readings, uint64_t now_ms);
// Back to process start: no summary written yet.
void qoalpha15_health_poll_reset_schedule();

// The tick: skipped unless recovery is armed and idle and two workers run;
// reads the files, steps, logs, and on a cause counts it and requests recovery.
void qoalpha15_supervisor_poll_transport_health();

}  // namespace qov
