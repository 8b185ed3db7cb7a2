#pragma once
// The test tone's status record of a dual-mono worker: the worker installs
// the two hooks when its tone status is enabled; outside a worker nothing is
// installed and the tone writes no status.
#include <cstdint>

#include "diagnostics/tone_test_report.hpp"

namespace qov {

struct ToneWorkerProgress {
  uint64_t expected_frames = 0;
  uint64_t expected_packets = 0;
  uint64_t frames = 0;
  uint64_t packets = 0;
  uint64_t pad = 0;
  uint32_t channel_mode = 2;
  bool progress_valid = false;
  uint64_t unix_ms = 0;
};

using ToneWorkerProgressHook = void (*)(const ToneWorkerProgress& progress);
using ToneWorkerFinalHook = void (*)(const QoZyproH11ToneTestAudit& audit);
void set_tone_worker_status_hooks(ToneWorkerProgressHook progress, ToneWorkerFinalHook final_result);
void note_tone_worker_progress(const ToneWorkerProgress& progress);
void note_tone_worker_final(const QoZyproH11ToneTestAudit& audit);

}  // namespace qov
