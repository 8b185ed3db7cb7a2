/*
 * Feeds a PcmReservoir from an audio file with two threads sharing one FileBlockPumpShared. A
 * producer thread, started here, decodes into a private queue guarded by s.mu. The calling thread
 * acts as consumer, moving blocks of whole frames from that queue into the reservoir. Backpressure
 * runs in a chain. The consumer pauses while the reservoir is at its soft maximum. The queue then
 * fills to the refill ceiling, and the producer holds off. The two condition variables wake each
 * side when the other adds data or frees room. All positions start at start_frame and grow as a
 * logical timeline. The producer is always stopped and joined before the shared state is read for
 * the result.
 */
#include "sources/block_file_pump.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "core/contained.hpp"
#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "core/scope_exit.hpp"
#include "core/text.hpp"
#include "core/thread_start.hpp"

namespace qov {

namespace {

using Clock = std::chrono::steady_clock;

// Caps each consumer wait, so the stop flag and the once-a-second forensic line are checked even
// when no notification comes.
constexpr auto kConsumerWait = std::chrono::milliseconds(20);
// Pause length while the reservoir is at or above its soft maximum.
constexpr auto kReservoirFullSleep = std::chrono::milliseconds(2);

// Reservoir counters at the start of a forensic window; each line reports the growth since then.
struct ReservoirCounters {
  uint64_t ingress = 0;
  uint64_t egress = 0;
  uint64_t submitted = 0;
  uint64_t rejected = 0;
};

// Each counter is loaded on its own, so the four values need not come from one instant.
ReservoirCounters read_counters(const PcmReservoir& r) {
  return {r.ingress_frames.load(), r.egress_frames.load(), r.submitted_blocks.load(), r.backpressure_events.load()};
}

// Gives 0 instead of wrapping when a counter is below its base: now 5, base 9 gives 0.
uint64_t delta(uint64_t now, uint64_t base) { return now >= base ? now - base : 0; }

const char* flag(bool b) { return b ? "true" : "false"; }

// Keeps the text of the exception that ended the consumer; copying it may
// fail as well, and the feed is failed all the same.
void note_consumer_exception(std::string& to, const char* what) noexcept {
  // The assignment may throw when memory runs short; the exception is dropped so this noexcept
  // handler cannot end the process.
  try {
    to = what;
  } catch (...) {
  }
}

// The consumer loop: moves the private queue into the reservoir until the
// producer is done and the queue drained, or the stop flag is set.
void consume_queue(FileBlockPumpShared& s, PcmReservoir& reservoir, const std::atomic<bool>& stop,
                   std::atomic<uint64_t>* frame_pos) {
  const FileBlockPumpSettings& cfg = s.settings;
  const uint64_t block_frames = cfg.block_frames;
  // Starts the first one-second forensic window.
  auto forensic_start = Clock::now();
  ReservoirCounters base = read_counters(reservoir);
  bool prebuffer_reported = false;

  while (true) {
    if (stop.load()) break;

    // Runs at most once per second of steady-clock time, between block moves.
    if (Clock::now() - forensic_start >= std::chrono::seconds(1)) {
      uint64_t q = 0;
      std::string decoder;
      uint64_t decoded = 0;
      bool done = false;
      {
        std::lock_guard<std::mutex> lock(s.mu);
        q = s.queue.size() / 2;
        decoder = s.decoder;
        decoded = s.decoded_frame_pos.load();
        done = s.producer_done;
      }
      uint64_t adaptive = 0;
      uint64_t hanoi = 0;
      {
        std::lock_guard<std::mutex> lock(reservoir.mu);
        adaptive = reservoir.ring.queued_samples() / 2;
        hanoi = reservoir.hanoi.core_queued_frames();
      }
      const ReservoirCounters now_c = read_counters(reservoir);
      // Queue depth in ms assumes 44100 frames per second: 22050 frames give 500.
      tx_log("qoAP_ WIP016G_FILE_GAP_FORENSICS_1S: decoder=" + decoder + " source_queue_frames=" + std::to_string(q) +
             " source_queue_ms=" + std::to_string(q * 1000 / 44100) + " adaptive_frames=" + std::to_string(adaptive) +
             " hanoi_frames=" + std::to_string(hanoi) + " reservoir_frames=" + std::to_string(adaptive + hanoi) +
             " reservoir_soft_max_frames=" + std::to_string(cfg.reservoir_soft_max_frames) +
             " decoded_frame_pos=" + std::to_string(decoded) +
             " consumed_frame_pos=" + std::to_string(s.consumed_frame_pos.load()) +
             " file_local_decoded_frame=" + std::to_string(s.file_local_decoded_frame.load()) +
             " completed_loops=" + std::to_string(s.completed_loops.load()) +
             " decoded_frames_delta=" + std::to_string(s.decoded_frames_delta.load()) +
             " consumed_frames_delta=" + std::to_string(s.consumed_frames_delta.load()) +
             " read_ms_last=" + std::to_string(s.read_ms_last.load()) +
             " read_ms_max_1s=" + std::to_string(s.read_ms_max_1s.load()) +
             " producer_stalls=" + std::to_string(s.producer_stalls.load()) +
             " consumer_underflows=" + std::to_string(s.consumer_underflows.load()) +
             " reservoir_backpressure_sleeps=" + std::to_string(s.reservoir_backpressure_sleeps.load()) +
             " producer_backpressure_sleeps=" + std::to_string(s.producer_backpressure_sleeps.load()) +
             " ingress_delta=" + std::to_string(delta(now_c.ingress, base.ingress)) +
             " egress_delta=" + std::to_string(delta(now_c.egress, base.egress)) +
             " submitted_blocks_delta=" + std::to_string(delta(now_c.submitted, base.submitted)) +
             " rejected_blocks_delta=" + std::to_string(delta(now_c.rejected, base.rejected)) +
             " producer_done=" + flag(done) +
             " producer_playback_clock=false bounded_ahead_feed=true source_remains_slave=true "
             "direct_reservoir_overfeed=false");
      // Resets the per-window counters so the next line covers only the next second.
      s.decoded_frames_delta.store(0);
      s.read_ms_max_1s.store(0);
      s.consumed_frames_delta.store(0);
      forensic_start = Clock::now();
      base = now_c;
    }

    // Holding off here leaves the private queue to fill, which in turn stops the producer at its
    // refill ceiling.
    if (reservoir_frames_snapshot(reservoir) >= cfg.reservoir_soft_max_frames) {
      s.reservoir_backpressure_sleeps.fetch_add(1);
      std::this_thread::sleep_for(kReservoirFullSleep);
      continue;
    }

    std::unique_lock<std::mutex> lock(s.mu);
    // A timeout with an empty queue and the producer still running falls through to the underflow
    // count below.
    s.consumer_cv.wait_until(lock, Clock::now() + kConsumerWait,
                             [&] { return !s.queue.empty() || s.producer_done || stop.load(); });
    if (stop.load()) break;
    // At least one whole frame, two values, must be queued before a block is taken.
    if (s.queue.size() >= 2) {
      // With 10000 values queued (5000 frames) and block_frames 1408, n is 1408; with 300 frames
      // queued, n is 300.
      const uint64_t n = std::min<uint64_t>(s.queue.size() / 2, block_frames);
      std::vector<int16_t> block(s.queue.begin(), s.queue.begin() + static_cast<std::ptrdiff_t>(2 * n));
      s.queue.erase(s.queue.begin(), s.queue.begin() + static_cast<std::ptrdiff_t>(2 * n));
      // Unlocks before ingesting so the producer can append meanwhile, and wakes it because room
      // was just freed.
      lock.unlock();
      s.producer_cv.notify_all();
      std::string why;
      reservoir.ingest_pcm16_stereo(block, why);  // whole frames: never refused
      // consumed_frame_pos keeps growing across loop passes; frame_pos mirrors it after every
      // block.
      const uint64_t consumed = s.consumed_frame_pos.fetch_add(n) + n;
      const uint64_t blocks = s.consumer_blocks.fetch_add(1) + 1;
      if (frame_pos != nullptr) frame_pos->store(consumed);
      // The prebuffer lines are logged once, the first time the reservoir holds at least
      // effective_prebuffer_frames.
      if (!prebuffer_reported) {
        const uint64_t held = reservoir_frames_snapshot(reservoir);
        if (held >= cfg.effective_prebuffer_frames) {
          prebuffer_reported = true;
          tx_log("qoAP_ WIP016G_SAFE_FILE_PREBUFFER_AVAILABLE: consumed_frame_pos=" + std::to_string(consumed) +
                 " target_prebuffer_frames=" + std::to_string(cfg.effective_prebuffer_frames) +
                 " reservoir_frames=" + std::to_string(held) + " consumer_blocks=" + std::to_string(blocks) +
                 " next=media_paced_reservoir_feed");
          tx_log("qoAP_ RC3A_AUDIO_FILE_BOUNDED_AHEAD_FEED_ACTIVE: prebuffer_complete=true "
                 "producer_playback_clock=false reservoir_soft_max_frames=" +
                 std::to_string(cfg.reservoir_soft_max_frames) +
                 " downstream_bridge_is_only_media_pacer=true no_catchup_burst=true");
        }
      }
      s.consumed_frames_delta.fetch_add(n);
      // Every 64th block gives up the time slice, so a long run of full blocks does not hold the
      // core.
      if (blocks % 64 == 0) std::this_thread::yield();
      continue;
    }
    // Reached with fewer than two values queued and the producer done; that is the consumer's only
    // exit other than stop.
    if (s.producer_done) {
      // Every frame queued before the producer finished has been ingested.
      break;
    }
    // An empty queue while the producer runs is an underflow; it is logged the first time and
    // every 25th time after that.
    const uint64_t underflows = s.consumer_underflows.fetch_add(1) + 1;
    if (underflows == 1 || underflows % 25 == 0) {
      uint64_t hanoi = 0;
      {
        std::lock_guard<std::mutex> rlock(reservoir.mu);  // queue mutex before reservoir mutex
        hanoi = reservoir.hanoi.core_queued_frames();
      }
      const uint64_t loops = s.completed_loops.load();
      // Unlocked before logging so the producer is not held off by the log call.
      lock.unlock();
      tx_log("qoAP_ RC3A_AUDIO_FILE_LOOP_RESERVOIR_LOW: source_queue_frames=0 hanoi_frames=" + std::to_string(hanoi) +
             " consumer_underflows=" + std::to_string(underflows) + " completed_loops=" + std::to_string(loops) +
             " producer_done=false action=diagnostic_no_timeline_reset");
    }
  }
}

}  // namespace

// Settings are fixed once per feed, from the caller's values and environment overrides.
// block_frames is the largest of the three inputs and 352: initial 256 and push 352 give 352. A
// prebuffer target of 1408 or less selects the beta1a set, with a fixed prebuffer of 1408 whatever
// was asked. Otherwise the prebuffer is the larger of the environment value and the request.
FileBlockPumpSettings file_block_pump_settings(uint64_t initial_block_frames, uint64_t prebuffer_target_frames,
                                               uint64_t push_frames) {
  FileBlockPumpSettings s;
  s.block_frames = std::max({initial_block_frames, uint64_t{352}, push_frames});
  s.beta1a = prebuffer_target_frames <= 1408;
  if (s.beta1a) {
    s.effective_prebuffer_frames = 1408;
    s.queue_max_frames = qozypro_wip016e_env_u64("QOZYPRO_BETA1A_FILE_QUEUE_MAX_FRAMES", 2112);
    s.queue_low_frames = qozypro_wip016e_env_u64("QOZYPRO_BETA1A_FILE_QUEUE_LOW_FRAMES", 704);
    s.queue_target_frames = qozypro_wip016e_env_u64("QOZYPRO_BETA1A_FILE_QUEUE_TARGET_FRAMES", 1408);
    s.reservoir_soft_max_frames = qozypro_wip016e_env_u64("QOZYPRO_BETA1A_RESERVOIR_SOFT_MAX_FRAMES", 1408);
    s.producer_read_frames = qozypro_wip016e_env_u64("QOZYPRO_BETA1A_PRODUCER_READ_FRAMES", 1408);
  } else {
    s.effective_prebuffer_frames =
        std::max(qozypro_wip016e_env_u64("QOZYPRO_WIP016G_FILE_PREBUFFER_FRAMES", 176400), prebuffer_target_frames);
    s.queue_max_frames = qozypro_wip016e_env_u64("QOZYPRO_WIP016G_SOURCE_QUEUE_MAX_FRAMES", 882000);
    s.queue_low_frames = qozypro_wip016e_env_u64("QOZYPRO_WIP016G_SOURCE_QUEUE_LOW_FRAMES", 176400);
    s.queue_target_frames = qozypro_wip016e_env_u64("QOZYPRO_WIP016G_SOURCE_QUEUE_TARGET_FRAMES", 352800);
    s.reservoir_soft_max_frames = qozypro_wip016e_env_u64("QOZYPRO_WIP016G_RESERVOIR_SOFT_MAX_FRAMES", 176400);
    s.producer_read_frames = qozypro_wip016e_env_u64("QOZYPRO_WIP016G_PRODUCER_READ_FRAMES", 5632);
  }
  s.stall_warn_ms = qozypro_wip016e_env_u64("QOZYPRO_WIP016G_DECODER_STALL_WARN_MS", 50);
  // The target is raised to at least 352, then capped at the maximum. A target of 352800 with a
  // maximum of 882000 stays 352800; a target of 100 becomes 352; a target above the maximum
  // becomes the maximum.
  s.refill_ceiling_frames = std::min(std::max<uint64_t>(s.queue_target_frames, 352), s.queue_max_frames);
  return s;
}

// Counts both reservoir stages under one lock: ring samples halved into frames, plus the frames
// queued in the hanoi stage.
uint64_t reservoir_frames_snapshot(PcmReservoir& reservoir) {
  std::lock_guard<std::mutex> lock(reservoir.mu);
  return reservoir.ring.queued_samples() / 2 + reservoir.hanoi.core_queued_frames();
}

FileSourcePumpResult qozypro_wip016e_block_file_source_to_reservoir(
    const std::string& path, PcmReservoir& reservoir, PlaybackControl& control, uint64_t initial_block_frames,
    uint64_t prebuffer_target_frames, const std::atomic<bool>& stop, uint64_t start_frame,
    std::atomic<uint64_t>* frame_pos, bool loop_audio_file) {
  FileBlockPumpShared s;
  s.path = path;
  s.start_frame = start_frame;
  s.loop_audio_file = loop_audio_file;
  s.stop = &stop;
  // push_frames is read once; later changes do not affect this feed.
  s.settings = file_block_pump_settings(initial_block_frames, prebuffer_target_frames, control.push_frames());
  const FileBlockPumpSettings& cfg = s.settings;
  const uint64_t block_frames = cfg.block_frames;

  tx_log("qoAP_ WIP016G_SAFE_FILE_QUEUE_PUMP_BEGIN: path=" + escape_peer_text(path) +
         " start_frame=" + std::to_string(start_frame) +
         " requested_prebuffer_frames=" + std::to_string(prebuffer_target_frames) +
         " effective_file_prebuffer_frames=" + std::to_string(cfg.effective_prebuffer_frames) +
         " source_queue_low_frames=" + std::to_string(cfg.queue_low_frames) +
         " source_queue_target_frames=" + std::to_string(cfg.queue_target_frames) +
         " source_queue_refill_ceiling_frames=" + std::to_string(cfg.refill_ceiling_frames) +
         " source_queue_max_frames=" + std::to_string(cfg.queue_max_frames) +
         " reservoir_soft_max_frames=" + std::to_string(cfg.reservoir_soft_max_frames) +
         " producer_read_frames=" + std::to_string(cfg.producer_read_frames) +
         " consumer_block_frames=" + std::to_string(block_frames) +
         " consumer_thread_priority_above_normal=not_windows beta1a5_experiment30_file_lab=" + flag(cfg.beta1a) +
         " loop_audio_file=" + flag(loop_audio_file) +
         " full_file_decode=false private_file_queue=true bounded_ahead_feed=true producer_playback_clock=false "
         "continuous_logical_timeline=true no_direct_overfeed_to_hanoi=true rtp_tick_owner=downstream_352_graph");

  // Resuming at start_frame keeps every position on the same logical timeline the session was
  // already on.
  s.decoded_frame_pos.store(start_frame);
  s.file_local_decoded_frame.store(start_frame);
  s.consumed_frame_pos.store(start_frame);
  if (frame_pos != nullptr) frame_pos->store(start_frame);

  std::thread producer;
  // The producer ends and is joined on every way out, before the shared
  // state it works on goes away; a joinable thread left to unwinding would
  // end the process.
  const auto end_producer = [&s, &producer] {
    // abort makes the producer's halt test true, and the notify wakes it from its wait so the join
    // returns.
    s.abort.store(true);
    s.producer_cv.notify_all();
    if (producer.joinable()) producer.join();
  };
  // A second call at scope exit finds the thread already joined, so it does nothing.
  const ScopeExit end_producer_on_exit(end_producer);
  std::string start_error;
  // When the thread cannot start, the flags below mark the producer done with no frames, so the
  // consumer leaves at its first check.
  if (!start_named_thread(producer, "file block producer", [&s] { run_file_block_producer(s); }, start_error)) {
    tx_log("qoAP_ WIP016G_SAFE_FILE_QUEUE_PRODUCER_ABORT: decoder_open_failed "
           "no_legacy_full_decode_fallback=true thread_start_failed=\"" +
           start_error + "\"");
    std::lock_guard<std::mutex> lock(s.mu);
    s.producer_done = true;
    s.producer_open_failed = true;
    s.decode_error = "producer_thread_start_failed";
  }

  // The consumer's own work (a line, a block) may fail, most likely for want
  // of memory: the feed then ends as a failed decode, with the producer
  // stopped and joined like on any other end, instead of the exception
  // leaving the session's source phase.
  bool consumer_failed = false;
  std::string consumer_what;
  run_contained([&] { consume_queue(s, reservoir, stop, frame_pos); },
                [&](const char* what) noexcept {
                  consumer_failed = true;
                  note_consumer_exception(consumer_what, what);
                });

  // The reservoir is told that no more input will come once the consumer has stopped taking
  // blocks.
  reservoir.producer_done.store(true);
  if (frame_pos != nullptr) frame_pos->store(s.consumed_frame_pos.load());
  // Joined here, not at scope exit, so the producer's final flags are settled before they are read
  // below.
  end_producer();
  if (consumer_failed) {
    tx_log("qoAP_ WIP016G_SAFE_FILE_QUEUE_CONSUMER_EXCEPTION: what=\"" + escape_peer_text(consumer_what) +
           "\" consumed_frame_pos=" + std::to_string(s.consumed_frame_pos.load()) +
           " action=stop_feed_report_error");
  }

  bool natural = false;
  bool open_failed = false;
  bool decode_failed = false;
  std::string error;
  uint64_t left = 0;
  {
    // Read under the lock after the join, so no producer write can land between these reads.
    std::lock_guard<std::mutex> lock(s.mu);
    natural = s.natural_eof;
    open_failed = s.producer_open_failed;
    decode_failed = s.decode_failed;
    error = s.decode_error;
    left = s.queue.size() / 2;
  }
  // A consumer failure cancels a natural end but keeps an earlier producer error as the reason.
  if (consumer_failed) {
    natural = false;
    if (!open_failed && !decode_failed) {
      decode_failed = true;
      error = "consumer_exception";
    }
  }
  tx_log(std::string(natural ? "qoAP_ WIP016G_SAFE_FILE_NATURAL_EOF: " : "qoAP_ WIP016G_SAFE_FILE_STOPPED: ") +
         "decoded_frame_pos=" + std::to_string(s.decoded_frame_pos.load()) +
         " consumed_frame_pos=" + std::to_string(s.consumed_frame_pos.load()) +
         " producer_blocks=" + std::to_string(s.producer_blocks.load()) +
         " consumer_blocks=" + std::to_string(s.consumer_blocks.load()) +
         " consumer_underflows=" + std::to_string(s.consumer_underflows.load()) +
         " completed_loops=" + std::to_string(s.completed_loops.load()) +
         " loop_reopen_failures=" + std::to_string(s.loop_reopen_failures.load()) +
         " logical_decoded_frame=" + std::to_string(s.decoded_frame_pos.load()) +
         " logical_consumed_frame=" + std::to_string(s.consumed_frame_pos.load()) +
         " remaining_private_queue_frames=" + std::to_string(left) + " producer_open_failed=" + flag(open_failed) +
         " producer_done=true downstream_producer_done_after_queue_drain=true decode_failed=" + flag(decode_failed) +
         " decode_error=" + error);

  FileSourcePumpResult r;
  r.stop_requested = stop.load();
  // A natural end needs no failure and no stop: a stop set during the last block gives
  // stop_requested true and natural_eof false.
  r.natural_eof = natural && !open_failed && !decode_failed && !r.stop_requested;
  r.open_failed = open_failed;
  r.decode_failed = decode_failed;
  r.decoded_frames = s.decoded_frame_pos.load();
  r.consumed_frames = s.consumed_frame_pos.load();
  // Frames still in the private queue, which is above zero when a stop or a failure ended the
  // consumer early.
  r.remaining_private_queue_frames = left;
  r.error = error;
  return r;
}

}  // namespace qov
