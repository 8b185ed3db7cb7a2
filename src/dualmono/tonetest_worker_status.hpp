#pragma once
// The test-tone progress of a dual-mono worker, for the supervisor's window:
// the worker's session writes it (tone start, progress, final result) and the
// worker's file-IPC thread copies it into the tone status file once a second.
// Every field is its own atomic: the file may mix two neighbouring updates,
// which a once-a-second progress report tolerates, and nobody takes a lock on
// the session thread for it.
#include <atomic>
#include <cstdint>

#include "diagnostics/tone_test_report.hpp"

namespace qov {

struct QoZyproDualmoonTonetestWorkers2Status {
  std::atomic<bool> enabled{false};
  std::atomic<bool> started{false};
  std::atomic<bool> completed{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> pass{false};
  std::atomic<bool> transport_drained{false};
  std::atomic<uint64_t> total_frames{0};
  std::atomic<uint64_t> frame_pos{0};
  std::atomic<uint64_t> accepted_packets{0};
  std::atomic<uint64_t> expected_packets{0};
  std::atomic<uint64_t> pad_frames{0};
  std::atomic<uint64_t> actual_rtp_packets{0};
  std::atomic<uint64_t> actual_alac_packets{0};
  std::atomic<uint64_t> actual_rtp_egress_frames{0};
  std::atomic<uint64_t> drain_wait_us{0};
  std::atomic<int> tone_channels{2};

  // Every flag but `enabled` false, every counter 0, two tone channels.
  void reset();
};

extern QoZyproDualmoonTonetestWorkers2Status g_dualmoon_tonetest_workers2_status;

// The final result of a worker's tone run (nothing when not enabled): it
// passes when every planned frame was generated and accepted in whole
// packets, the last one padded, the tone complete and not stopped.
void qozypro_dualmoon_tonetest_workers2_note_final(const QoZyproH11ToneTestAudit& audit);

}  // namespace qov

namespace qov {
struct ToneWorkerProgress;
// The progress note of the worker's tone (tone start and each progress report).
void dualmoon_tonetest_workers2_note_progress(const ToneWorkerProgress& progress);
}  // namespace qov
