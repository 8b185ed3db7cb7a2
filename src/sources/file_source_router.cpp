/*
 * Chooses how an audio file feeds a session's reservoir: either the block pump route, or a paced
 * route that decodes the whole file into memory first and ingests it in blocks on a clock. The
 * route depends on two environment switches and on qozypro_wip016e_path_is_compressed_or_large;
 * the disabling switch wins over the forcing one. The paced route reads the push size from
 * PlaybackControl before every block, so latency changes apply mid-stream. It publishes its
 * position through frame_pos for a resume, and each of its returns first marks the reservoir
 * producer_done. The overload without a clock passes the steady clock.
 */
#include "sources/file_source_router.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "sources/audio_file_decode.hpp"
#include "sources/block_file_pump.hpp"
#include "sources/pump_clock.hpp"

namespace qov {

namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

// Dividing by at least 1 keeps an empty total from dividing by zero. For example, 220500 of 441000
// gives "50.00".
std::string percent_text(uint64_t part, uint64_t total) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f",
                static_cast<double>(part) * 100.0 / static_cast<double>(std::max<uint64_t>(total, 1)));
  return buf;
}

FileSourcePumpResult paced_route(const std::string& path, PcmReservoir& reservoir, PlaybackControl& control,
                                 uint64_t initial_block_frames, uint64_t prebuffer_target_frames,
                                 const std::atomic<bool>& stop, uint64_t start_frame,
                                 std::atomic<uint64_t>* frame_pos, bool loop, const PacketClock& clock) {
  std::string decode_log;
  const std::vector<int16_t> pcm = decode_audio_file_to_44100_stereo_i16(path, decode_log);
  if (!decode_log.empty()) tx_log(decode_log);
  // An odd trailing sample is left out of the frame count.
  const uint64_t total = pcm.size() / 2;
  FileSourcePumpResult r;
  if (total == 0) {
    // A decode without one whole frame (a single sample) counts as no PCM:
    // feeding it would be a loop that never sleeps.
    tx_log("No decoded PCM submitted. For FLAC/MP3/AAC/M4A/OGG, install ffmpeg.exe and put it on PATH.");
    reservoir.producer_done.store(true);
    r.open_failed = true;
    r.stop_requested = stop.load();
    r.error = "no_decoded_pcm";
    return r;
  }

  // The floor of 64 frames keeps every block non-empty, so each block moves the position and the
  // pacing forward.
  uint64_t push = std::max<uint64_t>(control.push_frames(), 64);
  tx_log("qoVASKgtk FILE_SOURCE_PACED_BEGIN: total_frames=" + std::to_string(total) +
         " duration_ms=" + std::to_string(total * 1000 / 44100) +
         " initial_block_frames=" + std::to_string(initial_block_frames) +
         " control_push_frames=" + std::to_string(push) +
         " prebuffer_target_frames=" + std::to_string(prebuffer_target_frames) + " loop_audio_file=" + flag(loop) +
         " old_bulk_ingest_disabled=true brenk_frame_pos_loop=true live_latency_governor=true");

  // A start past the end is clamped to total. The first round then ends at once without looping,
  // or restarts from frame 0 when looping.
  uint64_t pos = std::min(start_frame, total);
  if (frame_pos != nullptr) frame_pos->store(pos);
  if (pos != 0) {
    tx_log("qoVASKgtk NET_RECOVERY_FILE_RESUME_POSITION: start_frame=" + std::to_string(pos) +
           " total_frames=" + std::to_string(total) + " resume_policy=decode_again_skip_to_saved_frame");
  }

  // Each block adds its own duration to this absolute deadline, so a late wake-up shortens the
  // next wait instead of adding drift.
  int64_t deadline = clock.now_ns();
  uint64_t completed_loops = 0;
  bool prebuffer_logged = false;
  uint64_t last_periodic = pos;
  uint64_t previous_push = initial_block_frames;
  bool reached_end = false;

  while (!stop.load()) {
    if (pos >= total) {
      if (!loop) {
        reservoir.producer_done.store(true);
        if (frame_pos != nullptr) frame_pos->store(pos);
        reached_end = true;
        break;
      }
      ++completed_loops;
      // Resetting the deadline to now means time lost in the previous pass is not made up by a
      // burst at the start of the new pass.
      deadline = clock.now_ns();
      if (frame_pos != nullptr) frame_pos->store(0);
      tx_log("qoAP_ WIP016H11I_LOOP_AUDIO_FILE_RESTART: path=legacy_reservoir total_frames=" + std::to_string(total) +
             " completed_loops=" + std::to_string(completed_loops) +
             " restart_frame=0 reason=natural_eof_loop_checkbox_enabled source_role=reservoir_filler_only "
             "graph_timing_unchanged=true");
      pos = 0;
      last_periodic = 0;
      // The prebuffer line is logged again on each pass.
      prebuffer_logged = false;
    }

    push = std::max<uint64_t>(control.push_frames(), 64);
    if (push != previous_push) {
      tx_log("qoVASKgtk LIVE_LATENCY_PUSH_APPLIED source=file old_push_frames=" + std::to_string(previous_push) +
             " new_push_frames=" + std::to_string(push) + " policy=Brenk_PlaybackControl_push_frames_read_each_loop");
      previous_push = push;
    }

    // For example, with total 1000, pos 960 and push 64, end is 1000 and the block holds 40
    // frames.
    const uint64_t end = std::min(pos + push, total);
    const std::vector<int16_t> block(pcm.begin() + static_cast<std::ptrdiff_t>(2 * pos),
                                     pcm.begin() + static_cast<std::ptrdiff_t>(2 * end));
    std::string why;
    reservoir.ingest_pcm16_stereo(block, why);  // whole frames: never refused
    // The position is published only after the ingest, so it never counts frames that are not yet
    // in the reservoir.
    if (frame_pos != nullptr) frame_pos->store(end);

    // Comparing with min(target, total) lets a file shorter than the prebuffer target still log
    // this line.
    if (!prebuffer_logged && end >= std::min(prebuffer_target_frames, total)) {
      tx_log("qoVASKgtk FILE_PREBUFFER_AVAILABLE: frame_pos=" + std::to_string(end) +
             " target_prebuffer_frames=" + std::to_string(prebuffer_target_frames) +
             " total_frames=" + std::to_string(total));
      prebuffer_logged = true;
    }

    const bool last_of_pass = pos + push >= total;
    // 220500 frames is five seconds at 44100 Hz, so a progress line is written about every five
    // seconds of audio and at each pass end.
    if (last_of_pass || end - last_periodic >= 220500) {
      tx_log("qoVASKgtk FILE_PUMP_PERIODIC: frame_pos=" + std::to_string(end) + " total_frames=" +
             std::to_string(total) + " percent=" + percent_text(end, total) +
             " ingress_frames=" + std::to_string(reservoir.ingress_frames.load()) +
             " egress_frames=" + std::to_string(reservoir.egress_frames.load()) +
             " submitted_blocks=" + std::to_string(reservoir.submitted_blocks.load()) + " producer_done=false");
      last_periodic = end;
    }

    // The last block of a pass needs no sleep when the feed ends there; when
    // it loops, that block is paced like any other, or a short file would be
    // fed again and again without a pause.
    if (!last_of_pass || loop) {
      // Frames are turned into microseconds first and then into nanoseconds. For example, 441
      // frames gives 10000 µs, or 10 ms. For 64 frames the truncation gives 1451 µs.
      deadline += static_cast<int64_t>((end - pos) * 1000000 / 44100) * 1000;
      if (clock.now_ns() < deadline) clock.sleep_until_ns(deadline);
    }
    pos = end;
  }

  // reached_end is still false only when the stop flag ended the loop.
  if (!reached_end) {
    reservoir.producer_done.store(true);
    if (frame_pos != nullptr) frame_pos->store(pos);
    // A stop in the middle of a pass returns with neither natural_eof nor a failure set. The frame
    // counts equal pos, which the log names as the resume frame.
    if (pos < total) {
      tx_log("qoVASKgtk FILE_PUMP_STOPPED_BEFORE_EOF: frame_pos=" + std::to_string(pos) +
             " total_frames=" + std::to_string(total) + " loop_audio_file=" + flag(loop) +
             " completed_loops=" + std::to_string(completed_loops) +
             " producer_done=true stop_flag=true resume_frame=" + std::to_string(pos));
      r.stop_requested = stop.load();
      r.decoded_frames = pos;
      r.consumed_frames = pos;
      return r;
    }
  }

  // This line is reached at a non-looping end, or when a stop lands exactly at the end of the
  // file.
  tx_log("qoVASKgtk NATURAL_EOF_REACHED: frame_pos=" + std::to_string(pos) + " total_frames=" +
         std::to_string(total) + " loop_audio_file=" + flag(loop) +
         " completed_loops=" + std::to_string(completed_loops) +
         " producer_done=true close_deferred_until_bridge_drain_and_1200ms=true");
  r.stop_requested = stop.load();
  // When looping, the loop can exit only through a stop, so natural_eof is false there.
  r.natural_eof = !loop && !r.stop_requested;
  // In looping mode this is the position within the last pass, not a total across passes.
  r.decoded_frames = pos;
  r.consumed_frames = pos;
  return r;
}

}  // namespace

bool file_source_takes_block_route(const std::string& path) {
  // The disabling switch is checked first, so it overrides both the forcing switch and the path
  // test.
  if (env_enabled(kDisableBlockPumpEnv)) return false;
  return env_enabled(kForceBlockPumpEnv) || qozypro_wip016e_path_is_compressed_or_large(path);
}

FileSourcePumpResult paced_file_source_to_reservoir(const std::string& path, PcmReservoir& reservoir,
                                                    PlaybackControl& control, uint64_t initial_block_frames,
                                                    uint64_t prebuffer_target_frames, const std::atomic<bool>& stop,
                                                    uint64_t start_frame, std::atomic<uint64_t>* frame_pos,
                                                    bool loop_audio_file) {
  return paced_file_source_to_reservoir(path, reservoir, control, initial_block_frames, prebuffer_target_frames,
                                        stop, start_frame, frame_pos, loop_audio_file, file_pump_steady_clock());
}

FileSourcePumpResult paced_file_source_to_reservoir(const std::string& path, PcmReservoir& reservoir,
                                                    PlaybackControl& control, uint64_t initial_block_frames,
                                                    uint64_t prebuffer_target_frames, const std::atomic<bool>& stop,
                                                    uint64_t start_frame, std::atomic<uint64_t>* frame_pos,
                                                    bool loop_audio_file, const PacketClock& clock) {
  // Only the paced route uses the clock; the block route is called without it.
  if (file_source_takes_block_route(path)) {
    tx_log(std::string("qoAP_ RC3A_AUDIO_FILE_LOOP_ROUTE: block_reader=true loop_audio_file=") +
           flag(loop_audio_file) +
           " continuous_logical_timeline=true bounded_private_queue=true producer_has_no_playback_clock=true");
    return qozypro_wip016e_block_file_source_to_reservoir(path, reservoir, control, initial_block_frames,
                                                          prebuffer_target_frames, stop, start_frame, frame_pos,
                                                          loop_audio_file);
  }
  return paced_route(path, reservoir, control, initial_block_frames, prebuffer_target_frames, stop, start_frame,
                     frame_pos, loop_audio_file, clock);
}

}  // namespace qov
