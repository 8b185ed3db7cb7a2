/*
 * Decodes the whole file into one in-memory vector of 44100 Hz interleaved stereo samples and
 * sends it from start_frame on, in two phases chosen by each block's first frame. Below the
 * preroll limit, blocks of source_burst_frames go out with a 1 ms pause after every
 * bridge_burst_blocks blocks; after it, blocks of at least 352 frames are timed by a running
 * deadline. The StreamHandle entry only wraps the handle's two calls and adds the steady clock, so
 * the second entry runs with any stream and clock. Every exit sets producer_done, stores progress
 * and asks for an encoder flush.
 */
#include "sources/buffered_file_pump.hpp"

#include <algorithm>
#include <cstdio>

#include "core/log_sink.hpp"
#include "diagnostics/level_meter.hpp"
#include "pipeline/stream_handle.hpp"
#include "sources/audio_file_decode.hpp"
#include "sources/pump_clock.hpp"

namespace qov {

namespace {

// One millisecond, used both as the wait between offers of a refused block and as the pause
// between preroll bursts.
constexpr int64_t kRetrySleepNs = 1000000;

// A zero total gives "0.00" instead of dividing by zero; 22050 of 44100 gives "50.00".
std::string percent_text(uint64_t part, uint64_t total) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f",
                total == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(total));
  return buf;
}

}  // namespace

void qot103_buffered_file_source_to_streamhandle(const std::string& path, StreamHandle& handle,
                                                 PcmReservoir& reservoir, const QoT103BufferedPlan& plan,
                                                 const std::atomic<bool>& stop, uint64_t start_frame,
                                                 std::atomic<uint64_t>* progress) {
  BufferedPumpStream stream;
  stream.push_pcm_or_return = [&handle](std::vector<int16_t>& block) { return handle.push_pcm_or_return(block); };
  stream.flush_audio_encoder = [&handle] { return handle.flush_audio_encoder(); };
  qot103_buffered_file_source_to_stream(path, stream, reservoir, plan, stop, start_frame, progress,
                                        file_pump_steady_clock());
}

void qot103_buffered_file_source_to_stream(const std::string& path, const BufferedPumpStream& stream,
                                           PcmReservoir& reservoir, const QoT103BufferedPlan& plan,
                                           const std::atomic<bool>& stop, uint64_t start_frame,
                                           std::atomic<uint64_t>* progress, const PacketClock& clock) {
  std::string decode_log;
  const std::vector<int16_t> pcm = decode_audio_file_to_44100_stereo_i16(path, decode_log);
  if (!decode_log.empty()) tx_log(decode_log);
  // An odd trailing sample is dropped: 7 samples give 3 frames.
  const uint64_t total = pcm.size() / 2;
  if (total == 0) {
    // No whole frame (a single sample decodes to none) is the same as no PCM.
    tx_log("qoT103 DIRECT_BUFFERED_SOURCE_ABORT: no decoded PCM submitted. For FLAC/MP3/AAC/M4A/OGG, install "
           "ffmpeg.exe and put it on PATH.");
    reservoir.producer_done.store(true);
    stream.flush_audio_encoder();
    return;
  }

  // A start past the end is clamped to total: with start_frame 500000 and total 441000 the loop
  // never runs and the run ends on the natural EOF line.
  uint64_t pos = std::min(start_frame, total);
  if (progress != nullptr) progress->store(pos);
  tx_log("qoT103 SEPARATE_BUFFERED_PIPELINE_BEGIN: source=file sink=StreamHandle_end_stage_spsc_dual_ring "
         "total_frames=" + std::to_string(total) + " duration_ms=" + std::to_string(total * 1000 / 44100) +
         " source_burst_frames=" + std::to_string(plan.source_burst_frames) +
         " accelerated_preroll_frames=" + std::to_string(plan.accelerated_preroll_frames) +
         " burst_rate_x1000=" + std::to_string(plan.burst_rate_x1000) +
         " switching_roundrobin_strategy=two_internal_pcm_lanes internal_jumbo_frames=" +
         std::to_string(plan.source_burst_frames) +
         " rtp_jumbo=false alac_packet_frames=352 live_reservoir_bypassed=true");

  // Only paced blocks advance the deadline, so the paced phase sends without sleeping until its
  // blocks' summed duration passes the time spent in preroll and setup.
  int64_t deadline = clock.now_ns();
  uint64_t blocks = 0;
  uint64_t retries = 0;
  uint64_t last_report = pos;
  bool preroll_reported = false;
  bool pace_reported = false;
  const uint64_t preroll_limit = std::min<uint64_t>(total, plan.accelerated_preroll_frames);
  // A zero burst size would make blocks of no frames and never advance.
  const uint64_t burst_chunk = plan.source_burst_frames == 0 ? 352 : plan.source_burst_frames;
  // Two packets, floored at 352: packet_frames 352 gives 704, and packet_frames 100 gives 352.
  const uint64_t paced_chunk = std::max<uint64_t>(2ULL * plan.packet_frames, 352);
  // Zero is taken as 1, which means a pause after every burst block.
  const uint64_t burst_every = plan.bridge_burst_blocks == 0 ? 1 : plan.bridge_burst_blocks;

  while (pos < total) {
    if (stop.load()) break;
    const uint64_t chunk = pos < preroll_limit ? burst_chunk : paced_chunk;
    const uint64_t end = std::min(pos + chunk, total);
    // The block is kept unchanged so that every retry and the meter see the same samples.
    const std::vector<int16_t> block(pcm.begin() + static_cast<std::ptrdiff_t>(2 * pos),
                                     pcm.begin() + static_cast<std::ptrdiff_t>(2 * end));

    // One block is in hand until the stream takes it: "taken" is the push's
    // answer, never the sender's state, so a block is neither lost nor queued
    // twice.
    bool taken = false;
    while (!taken) {
      if (stop.load()) break;
      // A fresh copy for each offer, because an accepting push may move from its argument.
      std::vector<int16_t> offer = block;
      if (stream.push_pcm_or_return(offer)) {
        taken = true;
        break;
      }
      ++retries;
      // The counter spans the whole run, so the warning comes on retries 1, 129, 257 and so on,
      // not once per block.
      if (retries % 128 == 1) {
        tx_log("qoT103 DIRECT_BUFFERED_SOURCE_BACKPRESSURE: retries=" + std::to_string(retries) +
               " frame_pos=" + std::to_string(pos) + " lane=" + std::to_string(blocks % 2) +
               " action=retry_same_internal_jumbo_no_drop no_loss_fifo=true");
      }
      clock.sleep_until_ns(clock.now_ns() + kRetrySleepNs);
    }
    // After a stop the block was never taken, so pos stays at its first frame and progress reports
    // that frame as unsent.
    if (!taken) break;

    qozygtk_publish_stereo_meter_from_pcm16(block);
    // Ingress and egress are counted together and stay equal, because no reservoir sits between
    // this pump and the stream.
    reservoir.ingress_frames.fetch_add(end - pos);
    reservoir.egress_frames.fetch_add(end - pos);
    reservoir.submitted_blocks.fetch_add(1);
    ++blocks;
    if (progress != nullptr) progress->store(end);

    // With a zero preroll limit this fires after the first block.
    if (!preroll_reported && end >= preroll_limit) {
      preroll_reported = true;
      tx_log("qoT103 ACCELERATED_PREROLL_TRANSFER_FILLED: frame_pos=" + std::to_string(end) +
             " target_preroll_frames=" + std::to_string(plan.accelerated_preroll_frames) +
             " accepted_blocks=" + std::to_string(blocks) + " backpressure_retries=" + std::to_string(retries) +
             " next=normal_buffered_transfer");
    }
    const bool last = pos + chunk >= total;
    // A report comes on the final block, and whenever end is at least 441000 frames (10 s at
    // 44100) past the last report.
    if (last || end - last_report > 440999) {
      tx_log("qoT103 DIRECT_BUFFERED_FILE_PUMP_PERIODIC: frame_pos=" + std::to_string(end) +
             " total_frames=" + std::to_string(total) + " percent=" + percent_text(end, total) +
             " accepted_blocks=" + std::to_string(blocks) + " backpressure_retries=" + std::to_string(retries) +
             " roundrobin_lane_next=" + std::to_string(blocks % 2) +
             " internal_jumbo_frames=" + std::to_string(chunk) + " rtp_packet_frames=352");
      if (last) {
        // The final block skips the pacing sleep.
        pos = end;
        break;
      }
      last_report = end;
    }

    if (pos < preroll_limit) {
      // With burst_every 4 the pause follows blocks 4, 8, 12 and so on.
      if (blocks % burst_every == 0) clock.sleep_until_ns(clock.now_ns() + kRetrySleepNs);
    } else {
      if (!pace_reported) {
        pace_reported = true;
        tx_log("qoT103 DIRECT_BUFFERED_SOURCE_NORMAL_PACE: preroll_complete=true "
               "source_now_paced_but_sender_remains_clock_owner=true");
      }
      // The block's duration is taken in whole microseconds, then turned into nanoseconds: 704
      // frames give 15963 µs, which adds 15963000 ns.
      deadline += static_cast<int64_t>((end - pos) * 1000000 / 44100) * 1000;
      if (deadline > clock.now_ns()) clock.sleep_until_ns(deadline);
    }
    pos = end;
  }

  // This is set after a stop too, so whatever waits on it also ends.
  reservoir.producer_done.store(true);
  if (progress != nullptr) progress->store(pos);
  tx_log(std::string(pos < total ? "qoT103 DIRECT_BUFFERED_STOPPED_BEFORE_EOF: "
                                 : "qoT103 DIRECT_BUFFERED_NATURAL_EOF_REACHED: ") +
         "frame_pos=" + std::to_string(pos) + " total_frames=" + std::to_string(total) +
         " accepted_blocks=" + std::to_string(blocks) + " backpressure_retries=" + std::to_string(retries) +
         " producer_done=true requesting_encoder_flush=true");
  stream.flush_audio_encoder();
}

}  // namespace qov
