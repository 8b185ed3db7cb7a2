#pragma once
// The supervisor's runtime health of a stereo pair: on every meter tick a
// line for each change of a leg's transport state that a reader of the log
// cares about (baseline, counter reset by a new generation, active stream,
// sequence wrap, render-poisoned flag, failure streaks, RTP gaps, PT86
// failures), and once a minute one summary line with the recovery state, the
// gain latch, the sync drift and a compact view of both legs. Only reads and
// logs; nothing acts on it.
#include <cstdint>
#include <string>
#include <vector>

#include "dualmono/supervisor_records.hpp"
#include "dualmono/transport_health_file.hpp"

namespace qov {

// One leg as read at this call.
struct RuntimeHealthView {
  bool present = false;
  int64_t pid = -1;
  bool health = false;
  QoAlpha15WorkerHealth record;
  int64_t age_ms = -1;
  bool meter = false;
  float rms_db = -120.0f;
  float peak_db = -120.0f;
  uint64_t meter_blocks = 0;
};

// Reads each handle's health and meter file into the view of its role ("right"
// or, for any other role, the left view); age_ms from now_unix_ms.
void runtime_health_read_views(const std::vector<QoZyproDualmono7WorkerHandle>& handles, uint64_t now_unix_ms,
                               RuntimeHealthView& left, RuntimeHealthView& right);

// One call with the views already read (handles_present false: the handle
// list is empty, which resets the schedule and the previous values). The
// summary is due on the first call and then more than 59999 ms after the
// previous one by now_steady_ms. Returns the lines in order.
std::vector<std::string> runtime_health_step(bool handles_present, const std::vector<std::string>& roles,
                                             const RuntimeHealthView& left, const RuntimeHealthView& right,
                                             uint64_t now_steady_ms);
void runtime_health_reset_for_test();

// The summary's view text: "L{present=1,pid=..,...}".
std::string runtime_health_view_text(const char* label, const RuntimeHealthView& v);

// The meter-tick call: copies the handles, reads, steps, logs.
void qoalpha17_supervisor_runtime_health_60s();

}  // namespace qov
