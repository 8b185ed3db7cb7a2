/*
 * Records a worker's test-tone progress and final audit into the process-wide atomic status. Both
 * note functions do nothing unless enabled is set, and reset clears every field except enabled.
 */
#include "dualmono/tonetest_worker_status.hpp"

namespace qov {

QoZyproDualmoonTonetestWorkers2Status g_dualmoon_tonetest_workers2_status;

void QoZyproDualmoonTonetestWorkers2Status::reset() {
  for (auto* f : {&started, &completed, &stopped, &pass, &transport_drained}) f->store(false);
  for (auto* f : {&total_frames, &frame_pos, &accepted_packets, &expected_packets, &pad_frames, &actual_rtp_packets,
                  &actual_alac_packets, &actual_rtp_egress_frames, &drain_wait_us}) {
    f->store(0);
  }
  tone_channels.store(2);
}

void qozypro_dualmoon_tonetest_workers2_note_final(const QoZyproH11ToneTestAudit& a) {
  auto& s = g_dualmoon_tonetest_workers2_status;
  if (!s.enabled.load()) return;
  const uint64_t planned = a.planned_tone_frames;
  // Whole 352-frame packets, rounded up. For example, 4410000 planned frames give (4410000 + 351)
  // / 352 = 12529 packets, so the audit must show 12529 × 352 − 4410000 = 208 pad frames.
  const uint64_t packets = (planned + 351) / 352;
  const bool pass = a.generated_tone_frames == planned && a.accepted_packets == packets &&
                    a.pad_frames == packets * 352 - planned && a.expected_cycles == 100000 && !a.stopped;
  s.total_frames.store(planned);
  s.frame_pos.store(a.generated_tone_frames);
  s.accepted_packets.store(a.accepted_packets);
  s.expected_packets.store(packets);
  s.pad_frames.store(a.pad_frames);
  s.actual_rtp_packets.store(a.actual_rtp_packets);
  s.actual_alac_packets.store(a.actual_alac_packets);
  s.actual_rtp_egress_frames.store(a.actual_rtp_egress_frames);
  s.drain_wait_us.store(a.drain_wait_us);
  s.transport_drained.store(a.transport_drained);
  s.stopped.store(a.stopped);
  s.pass.store(pass);
  // completed and started are stored after every counter and after pass.
  s.completed.store(true);
  s.started.store(true);
}

}  // namespace qov

#include "playback/tone_worker_status.hpp"

namespace qov {

void dualmoon_tonetest_workers2_note_progress(const ToneWorkerProgress& p) {
  auto& s = g_dualmoon_tonetest_workers2_status;
  if (!s.enabled.load()) return;
  s.total_frames.store(p.expected_frames);
  s.expected_packets.store(p.expected_packets);
  s.frame_pos.store(p.frames);
  s.accepted_packets.store(p.packets);
  s.pad_frames.store(p.pad);
  // The channel mode is stored as its integer value.
  s.tone_channels.store(static_cast<int>(p.channel_mode));
  s.started.store(true);
}

}  // namespace qov
