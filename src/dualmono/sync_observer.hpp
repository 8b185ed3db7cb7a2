#pragma once
// The supervisor's sync observer: for the whole life of a stereo pair it
// reads both workers' sync status files every 15 s, keeps each leg's last
// record that shows live RTP sending in the current launch, and logs the
// pair's last known sync state (a pending form until both legs sent RTP,
// then the first-send offset and the frame drift, each with a verdict). It
// publishes the offset and drift in g_dualmoon_syncobserve_* for the stop
// summary and the runtime health. It corrects nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "dualmono/supervisor_records.hpp"

namespace qov {

// One call at supervisor steady time now_steady_ms (the 15 s schedule) and
// wall time now_unix_ms (the update stamp); reads the status files itself
// and returns the lines, logging nothing.
std::vector<std::string> dualmoon_sync_observer_step(const std::vector<QoZyproDualmono7WorkerHandle>& handles,
                                                     uint64_t now_steady_ms, uint64_t now_unix_ms);
// Back to process start (unarmed, silent).
void dualmoon_sync_observer_reset_for_test();

// The meter-tick call: copies the handles, steps, logs.
void qozypro_dualmoon_sync_rtp_egress1_logfix2_supervisor_poll_last_known_state();

}  // namespace qov
