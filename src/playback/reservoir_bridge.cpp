/*
 * Moves PCM from the reservoir to the stream handle on the bridge thread, paced at the rate of the
 * audio it carries. For a buffered stream, the whole job goes to the buffered file pump.
 * Otherwise, each pass moves adaptive-ring data into the core queue under the reservoir lock,
 * takes one whole block, meters it and pushes it to the stream handle; a refused block goes back
 * to the front of the queue. Pacing follows the pair clock when it is active and blocks are 352
 * frames; otherwise a local deadline advances one block period per push. run_reservoir_bridge
 * wraps the loop so that an exception becomes a playback stop instead of leaving the thread.
 */
#include "playback/reservoir_bridge.hpp"

#include <chrono>
#include <exception>
#include <thread>

#include "core/clock.hpp"
#include "core/contained.hpp"
#include "core/log_sink.hpp"
#include "diagnostics/level_meter.hpp"
#include "playback/stop_requests.hpp"
#include "rtp/pair_clock.hpp"
#include "sources/buffered_file_pump.hpp"

namespace qov {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `deadline` in sleeps of at most 2 ms, leaving early on a stop.
void wait_until(Clock::time_point deadline, const std::atomic<bool>& stop) {
  // Sleeping at most 2 ms at a time means a stop is noticed within about 2 ms even when the
  // deadline is far off.
  for (;;) {
    if (stop.load()) return;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(2)));
  }
}

void bridge_loop(const ReservoirBridgeArgs& a) {
  PcmReservoir& r = *a.reservoir;
  StreamHandle& h = *a.stream_handle;
  const std::atomic<bool>& stop = *a.capture_stop;
  tx_log(std::string("qoAP_ WIN015C11_PUMP_THREAD_ENTER: graph_mode=") +
         (a.buffered_stream ? "type103_buffered" : "global_graph_governed_hanoi_ddr_prime_active"));
  if (a.buffered_stream) {
    // The buffered stream is fed straight from its file, past the reservoir;
    // the pump sets the reservoir's producer-done flag and asks the stream to
    // flush its encoder when it ends.
    const uint64_t resume = a.file_resume_frame != nullptr ? a.file_resume_frame->load() : 0;
    // A null resume pointer starts the pump at frame 0.
    qot103_buffered_file_source_to_streamhandle(a.audio_file_path, h, r, a.t103_plan, stop, resume,
                                                a.file_resume_frame);
    tx_log("qoVASKgtk PUMP_THREAD_EXIT_NORMAL");
    return;
  }
  tx_log(
      "qoAP_ WIN015C11_SOURCE_STAGING_BRIDGE: source_paths_fill_reservoir_only=true bridge_never_encodes=true "
      "bridge_never_emits_rtp=true graph_owned_ddr_will_pull_352=true");
  // A packet size of 0 falls back to 352 frames per block.
  const uint64_t block_frames = a.packet_frames == 0 ? 352 : a.packet_frames;
  // The first deadline is now, so the first block is pushed without waiting.
  Clock::time_point deadline = Clock::now();
  uint64_t pair_blocks = 0;
  bool first_pass = true;
  bool meter_logged = false;
  bool pair_logged = false;
  while (!stop.load()) {
    // The flag is read before the queue, so when it is true, every write the producer made before
    // setting it is already visible to the reads below and no last block is missed.
    const bool producer_done = r.producer_done.load();
    std::optional<std::vector<int16_t>> block;
    uint64_t core_frames = 0;
    {
      std::lock_guard lock(r.mu);
      // Each pass asks for four blocks' worth from the adaptive ring (1408 frames at 352), and a
      // block is taken only when a whole one is queued.
      r.hanoi.accept_from_adaptive(r.ring, 4 * block_frames);
      core_frames = r.hanoi.core_queued_frames();
      if (core_frames >= block_frames) block = r.hanoi.read_core_block(block_frames);
    }
    if (first_pass) {
      first_pass = false;
      tx_log("qoVASKgtk WIN015C11_GRAPH_SOURCE_STAGE_BRIDGE_START: core_frames=" + std::to_string(core_frames) +
             " block_frames=" + std::to_string(block_frames) +
             " prebuffer_target_ignored=true output_authority=global_graph_rtp_44100 "
             "hidden_cache=StreamHandle_DDR_prime_active overwrite_oldest=true no_hard_hold=true no_soft_ramp=true "
             "source_stage_only=true airplay_mode=type96_realtime t103_bridge_accelerated=false");
    }
    // When no whole block is queued after the end of the source, one more transfer is tried and
    // the loop ends once less than a block remains, so a partial tail is not sent; otherwise the
    // loop polls every 1 ms.
    if (!block || block->empty()) {
      if (producer_done) {
        uint64_t left = 0;
        {
          std::lock_guard lock(r.mu);
          r.hanoi.accept_from_adaptive(r.ring, 4 * block_frames);
          left = r.hanoi.core_queued_frames();
        }
        if (left < block_frames) break;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (!meter_logged) {
      meter_logged = true;
      tx_log(
          "qoVASKgtk METER_PATH_GUARD: source=Hanoi_core_bridge not_hot_capture_path=true "
          "tri_ring_broadcaster_preserved=true action=meter_reads_post_reservoir_block_only");
    }
    // The block is interleaved stereo, so its frames are half its sample count.
    const uint64_t frames = block->size() / 2;
    qozygtk_publish_stereo_meter_from_pcm16(*block);

    bool accepted = false;
    const bool pair_clock = frames == 352 && g_alpha09_pair_clock_active.load(std::memory_order_acquire);
    if (pair_clock) {
      // The first eight accepted blocks go out unpaced as a lead. From the ninth on, each block
      // waits for its own deadline from the pair start: the ninth at the start itself, the tenth
      // at the start plus 7981859 ns.
      if (pair_blocks > 7) {
        const uint64_t start_ns = g_alpha09_pair_start_mono_ns.load(std::memory_order_relaxed);
        const uint64_t target_ns = bridge_pair_deadline_ns(start_ns, pair_blocks);
        for (;;) {
          if (stop.load()) break;
          const uint64_t now_ns = steady_clock_ns();
          if (now_ns >= target_ns) break;
          std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<uint64_t>(target_ns - now_ns, 2000000)));
        }
      }
      if (!pair_logged) {
        pair_logged = true;
        tx_log(
            "qoVASKgtk ALPHA11_SINGLE_CLOCK_FEED_BEGIN: lead_packets=8 "
            "feed_deadline=pair_start_plus_exact_rational_352_over_44100 local_microsecond_pacer_disabled=1 "
            "sender_is_sole_media_clock=1");
      }
      accepted = h.push_pcm_or_return(*block);
      // Only accepted blocks are counted, so a refused block is retried against the same deadline.
      if (accepted) ++pair_blocks;
    } else {
      accepted = h.push_pcm_or_return(*block);
    }
    // A refused block is put back at the front of the core queue under the lock, which keeps the
    // order; it is counted as backpressure and retried after 1 ms.
    if (!accepted) {
      r.backpressure_events.fetch_add(1);
      {
        std::lock_guard lock(r.mu);
        r.hanoi.unread_core_front(std::move(*block));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const QoZyproH11HForensicClockStamp stamp = qozypro_h11h_now_clock_stamp();
    // The block number is submitted_blocks plus one, read before the increment below; the ledger
    // returns an empty string when it has no line to log.
    const std::string mark = r.forensic_ledger.mark_bridge_submitted(frames, r.submitted_blocks.load() + 1, stamp,
                                                                     "hanoi_core_bridge", false);
    if (!mark.empty()) tx_log(mark);
    r.submitted_blocks.fetch_add(1);
    r.egress_frames.fetch_add(frames);
    // Pair-clock blocks leave the local deadline untouched.
    if (pair_clock) continue;
    using std::chrono::duration_cast;
    using std::chrono::nanoseconds;
    // Example: 352 frames give a period of 7981 µs, so d_ns is 7981000.
    const int64_t d_ns = static_cast<int64_t>(bridge_block_period_us(frames)) * 1000;
    const int64_t next =
        bridge_next_deadline_ns(duration_cast<nanoseconds>(deadline.time_since_epoch()).count(),
                                duration_cast<nanoseconds>(Clock::now().time_since_epoch()).count(), d_ns);
    deadline = Clock::time_point(duration_cast<Clock::duration>(nanoseconds(next)));
    wait_until(deadline, stop);
  }
  // A natural end (producer done and no stop) flushes the encoder so the last frames go out; a
  // stop skips the flush.
  const bool stopped = stop.load();
  const bool done = r.producer_done.load();
  if (!stopped && done) {
    tx_log("qoVASKgtk BRIDGE_EOF_FLUSH_REQUESTED: producer_done=true stop_flag=false natural_eof=true");
    h.flush_audio_encoder();
  } else {
    tx_log(std::string("qoVASKgtk BRIDGE_CLOSE_FLUSH_SKIPPED: stop_flag=") + (stopped ? "true" : "false") +
           " producer_done=" + (done ? "true" : "false") +
           " rule=no_ALAC_flush_on_user_stop_or_worker_abort first_packet_gate=min_start_frames");
  }
  tx_log("qoVASKgtk PUMP_THREAD_EXIT_NORMAL");
}

}  // namespace

// Whole microseconds, truncated: 352 frames give 7981, not 7981.86.
uint64_t bridge_block_period_us(uint64_t frames) { return frames * 1000000ULL / 44100ULL; }

int64_t bridge_next_deadline_ns(int64_t deadline_ns, int64_t now_ns, int64_t period_ns) {
  // A deadline more than kBridgeCatchUpBlocks periods behind now restarts one period after now
  // instead of sending a burst to catch up; a smaller lag advances one period from the old
  // deadline, so the lost time is made up.
  if (deadline_ns + kBridgeCatchUpBlocks * period_ns < now_ns) return now_ns + period_ns;
  return deadline_ns + period_ns;
}

uint64_t bridge_pair_deadline_ns(uint64_t pair_start_ns, uint64_t pair_blocks) {
  // The caller passes only values above 7, so n counts blocks after the eight-block lead.
  const uint64_t n = pair_blocks - 8;
  const uint64_t q = n / 44100;
  const uint64_t rem = n % 44100;
  // Splitting n by 44100 avoids forming n*352e9 whole: each full group of 44100 blocks is exactly
  // 352 s, and the remainder adds rem*352e9/44100 ns, truncated. Example: n=1 gives the start plus
  // 7981859 ns, and n=44100 gives the start plus 352 s.
  return pair_start_ns + q * 352ULL * 1000000000ULL + rem * 352ULL * 1000000000ULL / 44100ULL;
}

// run_contained hands any exception from the loop to the handler below, with its text, or with
// null for an unknown one.
void run_reservoir_bridge(const ReservoirBridgeArgs& args) {
  // The fault stop and the line may fail for want of memory as well: the
  // cycle's capture stop, which needs none, ends the session all the same.
  run_contained([&args] { bridge_loop(args); },
                [&args](const char* what) noexcept {
                  bool stop_requested = false;
                  try {
                    const char* detail = what != nullptr ? "pump_thread_exception" : "pump_thread_unknown_exception";
                    request_playback_stop_only(StopSource::PlaybackWorkerFault, detail);
                    stop_requested = true;
                  } catch (...) {
                  }
                  // The capture stop is raised here only when the stop request itself threw.
                  if (!stop_requested && args.capture_stop != nullptr) args.capture_stop->store(true);
                  tx_log_contained([what] {
                    return what != nullptr ? std::string("qoVASKgtk PUMP_THREAD_EXCEPTION: ") + what
                                           : std::string("qoVASKgtk PUMP_THREAD_UNKNOWN_EXCEPTION");
                  });
                },
                nullptr);
}

}  // namespace qov
