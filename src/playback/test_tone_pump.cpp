// The 1 kHz / -6 dBFS / 100 s test tone: generated in 352-frame packets into
// the reservoir on absolute deadlines, stamped into the forensic ledger, then
// the drain wait and the result report.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "diagnostics/stop_audit.hpp"
#include "diagnostics/tone_test_report.hpp"
#include "playback/playback_session.hpp"
#include "playback/session_seams.hpp"
#include "playback/tone_worker_status.hpp"

namespace qov {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kGraphPath = "legacy_reservoir_bridge";
// Frames per source packet. Every packet handed to the reservoir has this size, and the last one
// is zero-padded.
constexpr uint64_t kPacket = 352;

// True when either packet counter (ALAC or RTP) has reached the planned packets and either frame
// counter (final PCM or translated) has reached the padded transport frames.
bool drained_counts(const QoStreamHealthSnapshot& h, uint64_t packets, uint64_t transport_frames) {
  return (h.alac_packets_total >= packets || h.rtp_packets_total >= packets) &&
         (h.final_pcm_frames_total >= transport_frames || h.homepod_translated_frames >= transport_frames);
}

}  // namespace

// Computed from an absolute frame index, so the phase never restarts between packets. The value is
// rounded to the nearest integer and clamped into the 16-bit range before the narrowing cast.
int16_t test_tone_sample(uint64_t frame_index) {
  const double v = std::sin(static_cast<double>(frame_index) / 44100.0 * 6283.185307179586) * 16422.402084264828;
  const long s = std::lround(v);
  return static_cast<int16_t>(std::clamp<long>(s, -32768, 32767));
}

// Generates, paces and feeds the whole tone, then waits for the transport and reports. It returns
// only after the report is published.
void session_run_test_tone(PlaybackSession& ps, SessionCycle& cycle) {
  PcmReservoir& r = *cycle.reservoir;
  const std::atomic<bool>& stop = cycle.flags.capture_stop;
  const uint64_t total = test_tone_total_frames();
  // Rounded-up packet count and padded frame total. For 1000 frames: (1000 + 351) / 352 = 3
  // packets and 3 * 352 = 1056 transport frames, 56 of them padding.
  const uint64_t expected_packets = (total + kPacket - 1) / kPacket;
  const uint64_t transport_total = expected_packets * kPacket;
  // A tone_channels of 1 selects mono duplicated to both channels; any other value selects stereo.
  const uint32_t channel_mode = ps.s.tone_channels == 1 ? 1 : 2;

  tx_log("qoAP_ WIP016H11_TEST_TONE_BEGIN: frequency_hz=1000 level_dbfs=-6 duration_seconds=100 exact_tone_frames=" +
         std::to_string(total) + " channel_mode=" + (channel_mode == 1 ? "mono_duplicated_to_stereo" : "stereo") +
         " source_bypass=file_and_wasapi still_uses_reservoir_bridge=true priming_path_under_test=true "
         "legacy_path=true exact_100s_tone_payload=true h11b_absolute_deadline_profile_ahead=true "
         "h11c_force_type96_source_packets=true h11f_text_progress_prompt=true h11e_report_classifies_user_stop=true "
         "h11d_report_after_transport_drain=true final_packet_zero_pad_enabled=true");
  const Clock::time_point start = Clock::now();
  // Frames allowed ahead of real time before pacing starts: the prebuffer, but never fewer than
  // 2816 (eight packets).
  const uint64_t ahead = std::max<uint64_t>(cycle.effective_prebuffer_frames, 2816);
  tx_log(
      "qoAP_ WIP016H11H_TEST_TONE_EARLY_STOP_CLASSIFIER: mode=legacy_reservoir_bridge "
      "source_pacing=absolute_deadline_profile_ahead escape_lane_safe=true force_source_packet_frames=352 "
      "original_block_frames=" +
      std::to_string(cycle.source_block_frames == 0 ? 1 : cycle.source_block_frames) +
      " profile_ahead_frames=" + std::to_string(ahead) +
      " accepted_packets_now_mean_type96_packets=true report_waits_for_transport_drain=true "
      "final_packet_zero_pad_enabled=true producer_drift_must_not_accumulate=true");
  qozypro_h11f_log_100s_tone_user_prompt(kGraphPath, total, expected_packets, transport_total - total, ahead);

  // Seeded with the plan and sent once before the loop, then refreshed by the periodic progress
  // branch.
  ToneWorkerProgress progress;
  progress.expected_frames = total;
  progress.expected_packets = expected_packets;
  progress.channel_mode = channel_mode;
  progress.progress_valid = true;
  progress.unix_ms = now_unix_ms();
  note_tone_worker_progress(progress);

  // The ledger is opened for the padded transport total, so the zero-padded tail is stamped as
  // well.
  r.forensic_ledger.begin("test_tone_1khz_100s_legacy_reservoir_bridge", transport_total, expected_packets,
                          env_enabled("QOZYPRO_H11H_FRAME_FORENSIC_CSV"));
  tx_log("qoAP_ WIP016H11H_FRAME_FORENSIC_BEGIN: enabled=true source=test_tone_1khz_100s graph_path=" +
         std::string(kGraphPath) + " expected_tone_frames=" + std::to_string(total) +
         " expected_transport_frames=" + std::to_string(transport_total) +
         " expected_type96_packets=" + std::to_string(expected_packets) +
         " stamps_every_transport_frame=true final_zero_pad_frames_are_stamped=true sidecar_only=true "
         "csv_dump_env=QOZYPRO_H11H_FRAME_FORENSIC_CSV");

  uint64_t generated = 0;
  uint64_t packets = 0;
  uint64_t pad = 0;
  uint64_t peak = 0;
  long double sum_left = 0.0L;
  long double sum_right = 0.0L;
  std::string reason;
  // Ends on capture_stop or once every planned frame is generated. A stop between packets leaves
  // generated below total, and the report shows that.
  while (!stop.load() && generated < total) {
    ++packets;
    const QoZyproH11HForensicClockStamp g = qozypro_h11h_now_clock_stamp();
    const uint64_t frames = std::min<uint64_t>(total - generated, kPacket);
    // A fresh zero-filled interleaved stereo buffer for each packet. Slots past `frames` stay
    // zero, which forms the final packet's padding.
    std::vector<int16_t> packet(kPacket * 2, 0);
    for (uint64_t k = 0; k < frames; ++k) {
      // Both channels come from the same phase, so stereo and the mono
      // duplicate carry the same samples.
      const int16_t s = test_tone_sample(generated + k);
      packet[2 * k] = s;
      packet[2 * k + 1] = s;
      const long double sq = static_cast<long double>(s) * s;
      sum_left += sq;
      sum_right += sq;
      // Casting to int before std::abs keeps -32768 representable, so its peak reads 32768.
      peak = std::max<uint64_t>(peak, static_cast<uint64_t>(std::abs(static_cast<int>(s))));
    }
    // Only the final short packet adds padding. For example, 1000 frames end with 296 real frames
    // and 56 padded.
    if (frames < kPacket) pad += kPacket - frames;
    r.ingest_pcm16_stereo(packet, reason);
    const QoZyproH11HForensicClockStamp ingested = qozypro_h11h_now_clock_stamp();
    // The ledger gets the full packet size and the real frame count, with a clock stamp taken
    // before generation and one after ingestion.
    r.forensic_ledger.stamp_source_packet(kPacket, frames, g, ingested);
    generated += frames;
    // Progress is written every 126 packets (126 * 352 = 44352 frames, about one second) and once
    // more on the last packet.
    if (packets % 126 == 0 || generated == total) {
      const uint64_t in = r.ingress_frames.load();
      const uint64_t out = r.egress_frames.load();
      // Reservoir backlog is ingress minus egress, clamped to zero if egress reads ahead.
      tx_log(qozypro_h11f_make_100s_tone_progress_line(kGraphPath, generated, total, packets, in > out ? in - out : 0,
                                                       ahead, pad, start, generated == total));
      progress.frames = generated;
      progress.packets = packets;
      progress.pad = pad;
      progress.unix_ms = now_unix_ms();
      note_tone_worker_progress(progress);
    }
    // Absolute pacing: past the first `ahead` frames, each packet waits until start + (generated -
    // ahead) / 44100 s, so a late wake-up is not carried into later deadlines. With ahead 2816 and
    // 47168 generated: 44352 * 1000000 / 44100 = 1005714 us after start.
    if (generated > ahead) {
      const Clock::time_point deadline =
          start + std::chrono::microseconds((generated - ahead) * 1000000ULL / 44100ULL);
      if (Clock::now() < deadline) std::this_thread::sleep_until(deadline);
    }
  }
  // Set on both a complete run and a stop, after the last ingest, to mark that no further frames
  // will be ingested.
  r.producer_done.store(true);
  const Clock::time_point end = Clock::now();

  // Drain wait: the report is made once the transport has carried the tone.
  const Clock::time_point drain_begin = Clock::now();
  // The drain wait is capped at 8 seconds and also ends early on capture_stop.
  const Clock::time_point until = drain_begin + std::chrono::seconds(8);
  while (!stop.load()) {
    const QoStreamHealthSnapshot h = cycle.stream->health_snapshot();
    // The last packet may still sit in the sender, which sleeps until its
    // send time after taking it from the queue: the wait also asks for the
    // packets and frames that really left, or the report would read a
    // complete run as incomplete. The bridge thread books a block in the
    // forensic ledger only after the stream took it, so on a busy machine the
    // last packet can leave before its block is booked: the wait also asks
    // for every frame to be booked, or the final ledger line would come short.
    if (drained_counts(h, expected_packets, transport_total) && h.packet_spsc_depth_now == 0 &&
        h.ddr_cache_frames == 0 && h.rtp_packets_total >= expected_packets &&
        h.final_pcm_frames_total >= transport_total && r.egress_frames.load() >= transport_total) {
      break;
    }
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const QoStreamHealthSnapshot last = cycle.stream->health_snapshot();
  // The reported drain uses a looser test than the loop's exit: the counts and an empty packet
  // queue, without the cache, RTP, final-frame and egress checks. It is read afresh however the
  // wait ended.
  const bool drained = drained_counts(last, expected_packets, transport_total) && last.packet_spsc_depth_now == 0;
  const uint64_t drain_wait_us = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - drain_begin).count());

  QoZyproH11ToneTestAudit a;
  a.planned_tone_frames = total;
  a.generated_tone_frames = generated;
  // Transport frames include the padding, so on a complete run they exceed generated frames by
  // pad.
  a.transport_frames = packets * kPacket;
  a.pad_frames = pad;
  a.accepted_packets = packets;
  a.source_blocks_accepted = packets;
  a.bridge_blocks_submitted = r.submitted_blocks.load();
  a.actual_rtp_packets = last.rtp_packets_total;
  a.actual_alac_packets = last.alac_packets_total;
  a.actual_rtp_egress_frames = last.final_pcm_frames_total;
  a.actual_homepod_translated_frames = last.homepod_translated_frames;
  a.source_block_frames = kPacket;
  a.bridge_block_frames = cycle.packet_frames;
  a.drain_wait_us = drain_wait_us;
  a.transport_drained = drained;
  a.backpressure_retries = 0;
  // Integer division of the planned frames by 44.1: a 44100-frame plan gives 1000.
  a.expected_cycles = total * 1000 / 44100;
  a.rms_frames = generated;
  a.peak_abs_sample = peak;
  a.sum_squares_left = sum_left;
  a.sum_squares_right = sum_right;
  a.channel_mode = channel_mode;
  // Read after the drain wait, so a stop raised during the drain also marks the run stopped.
  a.stopped = stop.load();
  a.graph_staged = false;
  a.producer_elapsed_us =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count());
  // The stop audit's source, detail and record go into the audit so the report can show why a
  // stopped run ended.
  a.stop_source = stop_audit_source_snapshot();
  a.stop_detail = stop_audit_detail_snapshot();
  a.stop_audit = stop_audit_snapshot();

  tx_log("qoAP_ WIP016H11H_TEST_TONE_END: frames_generated=" + std::to_string(generated) +
         " transport_frames_submitted=" + std::to_string(packets * kPacket) +
         " accepted_type96_packets=" + std::to_string(packets) + " source_blocks_accepted=" + std::to_string(packets) +
         " bridge_blocks_submitted=" + std::to_string(a.bridge_blocks_submitted) +
         " actual_alac_packets=" + std::to_string(a.actual_alac_packets) +
         " actual_rtp_packets=" + std::to_string(a.actual_rtp_packets) +
         " actual_rtp_egress_frames=" + std::to_string(a.actual_rtp_egress_frames) +
         " force_source_packet_frames=352 final_packet_zero_pad_frames=" + std::to_string(pad) +
         " stopped=" + session_tf(a.stopped) + " transport_drained=" + session_tf(drained) +
         " drain_wait_us=" + std::to_string(drain_wait_us) + " exact_100s_tone_payload=" +
         session_tf(generated == total) +
         " absolute_deadline_profile_ahead=true type96_accounting_fixed=true report_after_transport_drain=true "
         "early_stop_classified=true");
  // The ledger summary is logged only after the drain wait, once the bridge has booked its last
  // blocks.
  tx_log(r.forensic_ledger.finalize_summary("legacy_reservoir_bridge_after_transport_drain"));
  const std::string csv = r.forensic_ledger.dump_csv_if_requested();
  // An empty dump logs nothing.
  if (!csv.empty()) tx_log(csv);
  // The worker's final hook receives the audit before the report is built and published from it.
  note_tone_worker_final(a);
  qozypro_h11_publish_100s_tone_report(qozypro_h11_make_100s_tone_report(a));
}

}  // namespace qov
