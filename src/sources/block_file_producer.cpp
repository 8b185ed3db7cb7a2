#include <chrono>
#include <thread>

#include "core/contained.hpp"
#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "sources/block_file_pump.hpp"
#include "sources/ffmpeg_block_reader.hpp"

namespace qov {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kProducerWait = std::chrono::milliseconds(20);
constexpr auto kProducerRoomSleep = std::chrono::milliseconds(2);
constexpr uint64_t kMinReadFrames = 352;

uint64_t queue_frames_locked(const FileBlockPumpShared& s) { return s.queue.size() / 2; }

void finish_locked(FileBlockPumpShared& s, bool natural_end) {
  s.producer_done = true;
  s.natural_eof = natural_end;
}

// The line of a pass that failed; the feed stops after it.
std::string decoder_failed_line(const FileBlockPumpShared& s, const std::string& decoder, const std::string& reason,
                                uint64_t pass_frames, bool open_failed) {
  return "qoAP_ WIP016G_SAFE_FILE_QUEUE_DECODER_FAILED: decoder=" + decoder + " reason=" + reason +
         " pass_frames=" + std::to_string(pass_frames) + " completed_loops=" + std::to_string(s.completed_loops.load()) +
         " start_frame=" + std::to_string(s.start_frame) +
         " decoded_frame_pos=" + std::to_string(s.decoded_frame_pos.load()) +
         " open_failed=" + (open_failed ? "true" : "false") + " natural_eof=false action=stop_feed_report_error";
}

void produce(FileBlockPumpShared& s);

// Ends the feed on an exception out of the producer's own work (a line, a
// chunk, the queue), most likely for want of memory: the consumer sees the
// producer done and the feed fails with the reason. A producer that had
// already finished keeps its outcome: only a line after the end failed.
void end_producer_on_exception(FileBlockPumpShared& s, const char* what) noexcept {
  tx_log_contained([what] {
    return std::string("qoAP_ WIP016G_SAFE_FILE_QUEUE_PRODUCER_THREAD_EXCEPTION: what=\"") + escape_peer_text(what) +
           "\" action=stop_feed_report_error";
  });
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.producer_done) {
      s.producer_done = true;
      s.natural_eof = false;
      s.decode_failed = true;
      try {
        s.decode_error = "producer_thread_exception";
      } catch (...) {
        // The flags carry the failure all the same.
      }
    }
  }
  s.consumer_cv.notify_all();
  s.producer_cv.notify_all();
}

}  // namespace

void run_file_block_producer(FileBlockPumpShared& s) {
  run_contained([&s] { produce(s); }, [&s](const char* what) noexcept { end_producer_on_exception(s, what); });
}

namespace {

void produce(FileBlockPumpShared& s) {
  // The session's stop, or the pump's own end when its consumer failed.
  const std::atomic<bool>& session_stop = *s.stop;
  const auto halted = [&s, &session_stop] { return session_stop.load() || s.abort.load(); };
  const uint64_t ceiling = s.settings.refill_ceiling_frames;
  QoZyproWip016ePcmBlockReader reader;

  std::string open_log;
  reader.path = s.path;
  reader.start_frame = s.start_frame;
  const bool opened = reader.open_ffmpeg_pipe(s.path, s.start_frame, open_log);
  if (!open_log.empty()) tx_log(open_log);
  if (!opened) {
    tx_log("qoAP_ WIP016G_SAFE_FILE_QUEUE_PRODUCER_ABORT: decoder_open_failed no_legacy_full_decode_fallback=true");
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.producer_done = true;
      s.producer_open_failed = true;
      s.decode_error = "ffmpeg_could_not_start";
    }
    s.consumer_cv.notify_all();
    s.producer_cv.notify_all();
    reader.close();
    return;
  }
  reader.decoder = kFfmpegBlockReaderDecoder;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.decoder = reader.decoder;
  }
  tx_log("qoAP_ WIP016G_SAFE_FILE_QUEUE_PRODUCER_OPEN: decoder=" + reader.decoder +
         " output=f32le_44100_stereo quantize_at_airplay_boundary=true private_queue=true bounded=true");

  uint64_t pass_frames = 0;  // frames the running ffmpeg has delivered
  while (!halted()) {
    uint64_t queued = 0;
    {
      std::unique_lock<std::mutex> lock(s.mu);
      s.producer_cv.wait_until(lock, Clock::now() + kProducerWait,
                               [&] { return halted() || queue_frames_locked(s) < ceiling; });
      if (halted()) break;
      queued = queue_frames_locked(s);
      if (queued >= ceiling) {
        s.producer_backpressure_sleeps.fetch_add(1);
        continue;
      }
    }
    const uint64_t room = ceiling - queued;
    if (room < kMinReadFrames) {
      s.producer_backpressure_sleeps.fetch_add(1);
      std::this_thread::sleep_for(kProducerRoomSleep);
      continue;
    }
    const uint64_t want = std::max(std::min(room, s.settings.producer_read_frames), kMinReadFrames);

    const auto t0 = Clock::now();
    while (reader.samples.size() < 2 * want && !reader.eof && !halted()) {
      if (!reader.read_more_ffmpeg_pipe(&session_stop)) break;
    }
    std::vector<int16_t> chunk = reader.take_frames(want);
    const auto read_ms =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    s.read_ms_last.store(read_ms);
    uint64_t prev_max = s.read_ms_max_1s.load();
    while (read_ms > prev_max && !s.read_ms_max_1s.compare_exchange_weak(prev_max, read_ms)) {
    }
    if (read_ms >= s.settings.stall_warn_ms) {
      s.producer_stalls.fetch_add(1);
      tx_log("qoAP_ WIP016G_DECODER_STALL: decoder=" + reader.decoder + " read_ms=" + std::to_string(read_ms) +
             " stall_warn_ms=" + std::to_string(s.settings.stall_warn_ms) + " requested_frames=" +
             std::to_string(want) + " source_queue_frames_before=" + std::to_string(queued) +
             " decoded_frame_pos=" + std::to_string(s.decoded_frame_pos.load()));
    }

    const uint64_t f = chunk.size() / 2;
    if (f >= 1) {
      {
        std::lock_guard<std::mutex> lock(s.mu);
        s.queue.insert(s.queue.end(), chunk.begin(), chunk.end());
        s.decoded_frame_pos.fetch_add(f);
        s.file_local_decoded_frame.fetch_add(f);
        s.decoded_frames_delta.fetch_add(f);
        s.producer_blocks.fetch_add(1);
      }
      s.consumer_cv.notify_all();
      pass_frames += f;
      continue;
    }

    if (!reader.eof || !reader.samples.empty()) {
      // Only a stop during the read gets here.
      {
        std::lock_guard<std::mutex> lock(s.mu);
        finish_locked(s, false);
      }
      s.consumer_cv.notify_all();
      s.producer_cv.notify_all();
      break;
    }

    // The pass ended. Only ffmpeg's exit tells the end of a whole file from a
    // failed decode, and a pass from the start of the file without one frame
    // would, when looping, start ffmpeg again and again for nothing: either
    // stops the feed with a reason.
    std::string why;
    const bool exited_ok = reader.finish_ffmpeg(why);
    const bool first_pass = s.completed_loops.load() == 0;
    // A resume lands on the logical position, which grows past the file's
    // length while looping and may sit exactly at its end: a seek there that
    // ffmpeg answers with no frame and a clean exit is the end of that pass,
    // like the end of any pass. The next pass (when looping) starts from frame 0 and is held
    // to the no-frame rule above, so a file that decodes to nothing still
    // stops the feed instead of spinning.
    const bool resumed_past_end = exited_ok && pass_frames == 0 && first_pass && s.start_frame > 0;
    if (resumed_past_end) {
      tx_log("qoAP_ WIP016G_SAFE_FILE_RESUME_PAST_END: start_frame=" + std::to_string(s.start_frame) +
             " pass_frames=0 loop_audio_file=" + (s.loop_audio_file ? "true" : "false") +
             " action=" + (s.loop_audio_file ? "next_pass_from_file_start" : "natural_end"));
    }
    if (!resumed_past_end && (!exited_ok || pass_frames == 0)) {
      const std::string reason = exited_ok ? "no_frames_decoded" : why;
      // Nothing at all decoded in this feed: the file could not be opened
      // as audio. That is a pass from the start of the file without a frame,
      // or a failed ffmpeg at a resume, which is how a file that went
      // missing or cannot be decoded fails at any seek (a clean exit without
      // a frame there is the end of the pass, above).
      const bool open_failed = pass_frames == 0 && s.decoded_frame_pos.load() == s.start_frame;
      tx_log(decoder_failed_line(s, reader.decoder, reason, pass_frames, open_failed));
      {
        std::lock_guard<std::mutex> lock(s.mu);
        finish_locked(s, false);
        s.producer_open_failed = s.producer_open_failed || open_failed;
        s.decode_failed = !open_failed;
        s.decode_error = reason;
      }
      s.consumer_cv.notify_all();
      s.producer_cv.notify_all();
      break;
    }
    if (!s.loop_audio_file || halted()) {
      {
        std::lock_guard<std::mutex> lock(s.mu);
        finish_locked(s, true);
      }
      s.consumer_cv.notify_all();
      s.producer_cv.notify_all();
      break;
    }

    const uint64_t loop_index = s.completed_loops.load();
    reader.close();
    reader.path = s.path;
    reader.start_frame = 0;
    std::string reopen_log;
    if (reader.open_ffmpeg_pipe(s.path, 0, reopen_log)) {
      reader.decoder = kFfmpegBlockReaderDecoder;
      if (!reopen_log.empty()) tx_log(reopen_log);
      const uint64_t n = s.completed_loops.fetch_add(1) + 1;
      s.file_local_decoded_frame.store(0);
      pass_frames = 0;
      tx_log("qoAP_ RC3A_AUDIO_FILE_LOOP_EPOCH: completed_loop=" + std::to_string(n) +
             " logical_decoded_frame=" + std::to_string(s.decoded_frame_pos.load()) +
             " logical_consumed_frame=" + std::to_string(s.consumed_frame_pos.load()) +
             " file_local_frame=0 source_queue_frames=" + std::to_string(queued) +
             " producer_done=false decoder_reopened=true continuous_rtp_epoch=true continuous_logical_timeline=true");
      continue;
    }
    if (!reopen_log.empty()) tx_log(reopen_log);
    const uint64_t m = s.loop_reopen_failures.fetch_add(1) + 1;
    tx_log("qoAP_ RC3A_AUDIO_FILE_LOOP_REOPEN_FAIL: loop_index=" + std::to_string(loop_index + 1) +
           " logical_decoded_frame=" + std::to_string(s.decoded_frame_pos.load()) +
           " failures=" + std::to_string(m) + " action=fail_closed_no_silent_gap");
    {
      // The file did end, but the loop the user asked for cannot go on: an
      // error, not a natural end.
      std::lock_guard<std::mutex> lock(s.mu);
      finish_locked(s, false);
      s.decode_failed = true;
      s.decode_error = "loop_reopen_failed";
    }
    s.consumer_cv.notify_all();
    s.producer_cv.notify_all();
    break;
  }

  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.producer_done = true;
  }
  s.consumer_cv.notify_all();
  s.producer_cv.notify_all();
  const bool at_eof = reader.eof && reader.samples.empty();
  tx_log("qoAP_ WIP016G_SAFE_FILE_QUEUE_PRODUCER_EXIT: decoder=" + reader.decoder +
         " decoded_frame_pos=" + std::to_string(s.decoded_frame_pos.load()) +
         " producer_blocks=" + std::to_string(s.producer_blocks.load()) +
         " producer_stalls=" + std::to_string(s.producer_stalls.load()) +
         " producer_backpressure_sleeps=" + std::to_string(s.producer_backpressure_sleeps.load()) +
         " completed_loops=" + std::to_string(s.completed_loops.load()) +
         " loop_reopen_failures=" + std::to_string(s.loop_reopen_failures.load()) +
         " file_local_decoded_frame=" + std::to_string(s.file_local_decoded_frame.load()) +
         " eof=" + (at_eof ? "true" : "false"));
  reader.close();
}

}  // namespace

}  // namespace qov
