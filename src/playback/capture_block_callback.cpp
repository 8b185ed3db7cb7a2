/*
 * Runs the per-block work of a live capture. on_capture_block updates the CaptureHeartbeatState it
 * shares with the capture-gap primer, ingests a copy of the block into the reservoir, and reports
 * the block's frame count and level to the live source machine. The primer raises
 * returned_from_gap and ramp_pending. The first non-empty block after that clears both by
 * exchange. Only a nonzero block that finds both set, after at least one primer packet was sent,
 * starts the fade-in, whose position then lives in ramp_position across blocks.
 * make_capture_block_callback wraps this function with a fault point for the capture to call.
 */
#include "playback/capture_block_callback.hpp"

#include <algorithm>
#include <cmath>

#include "core/clock.hpp"
#include "core/log_sink.hpp"
#include "pipeline/pcm_reservoir.hpp"
#include "pipeline/stream_handle.hpp"
#include "playback/session_seams.hpp"
#include "policy/live_source_machine.hpp"
#include "sources/channel_select.hpp"

namespace qov {
namespace {

// Floor of the fade-in envelope in dB, reached at x = 0. The first ramped frame already has x =
// 1/ramp_frames, so it sits just above this floor.
constexpr double kRampFloorDb = -42.0;

const char* tf(bool v) { return v ? "true" : "false"; }

// The first few blocks, then about one per second of 352-frame blocks.
bool sampled(uint64_t n, uint64_t first) { return n <= first || n % 126 == 0; }

// A null reservoir drops the block. The ingest's result and reason text are discarded.
void ingest(PcmReservoir* reservoir, const std::vector<int16_t>& block) {
  if (reservoir == nullptr) return;
  std::string reason;
  // The capture delivers whole stereo frames; an odd block cannot come from it.
  (void)reservoir->ingest_pcm16_stereo(block, reason);
}

}  // namespace

// Worked example: {16384, -16384} sums to 2^29, which divided by 2 is 2^28, whose root 16384 over
// 32768 gives 0.5. A lone -32768 sample gives 1.0.
double capture_block_level(const std::vector<int16_t>& block) {
  if (block.empty()) return 0.0;
  long double sum = 0;
  for (const int16_t s : block) sum += static_cast<long double>(s) * s;
  if (block.size() > 1) sum /= static_cast<long double>(block.size());
  return static_cast<double>(std::sqrt(sum) / 32768.0L);
}

bool on_capture_block(const CaptureBlockBindings& b, const std::vector<int16_t>& block, uint32_t /*sample_rate*/,
                      uint16_t /*channels*/, const WasapiLoopbackBlockInfo& info) {
  // The heartbeat and settings pointers are dereferenced unchecked, so both must be set in the
  // bindings. The stream handle, reservoir, machine and stop flag may be null.
  CaptureHeartbeatState& hb = *b.heartbeat;
  const auto log = [&b](const std::string& line) {
    if (b.log) {
      b.log(line);
    } else {
      tx_log(line);
    }
  };
  // Taken once per block, so last_capture_us and last_nonzero_us written by one block carry the
  // same time.
  const int64_t now_us = b.now_us ? b.now_us() : static_cast<int64_t>(steady_clock_ns() / 1000u);
  // Read only at each return, after the block's work, so a stop raised during the block still lets
  // that block be ingested.
  const auto keep_going = [&b] { return !(b.capture_stop != nullptr && b.capture_stop->load()); };

  // Runs first, for empty blocks too. A changed generation, or a block flagged as first of its
  // epoch, resets the stream's source epoch and records the generation. The same generation is
  // reset again only when the capture flags a new epoch.
  if (info.source_generation != hb.capture_generation.load() || info.source_epoch_first_block) {
    hb.capture_generation.store(info.source_generation);
    if (b.stream_handle != nullptr) {
      b.stream_handle->reset_wasapi_source_epoch(info.source_generation, "legacy_hot_rebind_new_capture_source");
    }
    log("qoAP_ WASAPI_SOURCE_GENERATION_ARMED: source_generation=" + std::to_string(info.source_generation) +
        " source_epoch_first_block=" + tf(info.source_epoch_first_block) +
        " legacy_reservoir_path=true h11o_epoch_reset=true airplay_transport_preserved=true "
        "ksgap7_patch4_capture_heartbeat_source_alive=true");
  }

  const double level = capture_block_level(block);
  const auto feed_machine = [&](uint64_t frames) {
    if (b.live_source_machine == nullptr) return;
    std::string line;
    b.live_source_machine->note_frames(frames, level, line);
    if (!line.empty()) log(line);
  };

  // An empty block only feeds the machine zero frames. It leaves last_capture_us alone, so to the
  // primer the capture still looks stalled.
  if (block.empty()) {
    feed_machine(0);
    return keep_going();
  }

  // The heartbeat is written before the block is worked on, so the primer
  // sees the capture alive while a long block is still being ingested.
  const bool first = !hb.capture_seen.exchange(true);
  // Cleared here for every non-empty block, silent or not. A gap that ends in an all-zero block
  // consumes the mark, so the next audible block will not see returned set and will not ramp.
  const bool returned = hb.returned_from_gap.exchange(false);
  hb.last_capture_us.store(now_us);
  // n counts from 1, because fetch_add returns the old value.
  const uint64_t n = hb.source_owned_packets.fetch_add(1) + 1;
  // Silence comes from the info flag or the silent bit of capture_flags. All-zero is judged from
  // the samples themselves, so a block can be either one or both.
  const bool silent = info.silent || (info.capture_flags & kCaptureFlagSilent) != 0;
  const bool allzero = std::all_of(block.begin(), block.end(), [](int16_t s) { return s == 0; });
  const bool nonzero = !allzero;
  const uint64_t frames = block.size() / 2;
  if (silent) hb.silent_packets.fetch_add(1);
  if (allzero) hb.allzero_packets.fetch_add(1);

  if (first || returned || sampled(n, 8)) {
    log("qoAP_ KSGAP7_PATCH4_WASAPI_CAPTURE_HEARTBEAT_PACKET: source_owned_packets=" + std::to_string(n) +
        " first_capture_packet=" + tf(first) + " returned_from_primer_gap_by_capture=" + tf(returned) +
        " audclnt_silent=" + tf(silent) + " allzero_pcm=" + tf(allzero) + " nonzero_pcm=" + tf(nonzero) +
        " frames=" + std::to_string(frames) + " source_qpc_valid=" + tf(info.source_qpc_valid) +
        " capture_clock_authority=local_monotonic_callback_heartbeat amplitude_is_not_source_liveness=true");
  }

  const int select = g_dualmono7_wasapi_channel_select.load(std::memory_order_relaxed);
  const PrimerSettings& settings = *b.settings;
  // The select and the ramp work on this copy only; the block itself stays as delivered.
  std::vector<int16_t> copy = block;

  if (allzero) {
    // A gap that ends in silence cancels the pending ramp.
    const bool disarmed = hb.ramp_pending.exchange(false);
    if (select > 0) {
      qozypro_dualmono7_apply_channel_select_inplace(copy, select);
      if (sampled(n, 8)) {
        log(std::string("qoVASKgtk DUALMONO7_WASAPI_PARTIAL_LOOPBACK_APPLIED: packet_kind=silent_or_allzero select=") +
            dualmono7_channel_select_name(select) +
            " container=[selected,selected] source_owner=single_WASAPI_loopback_callback");
      }
    }
    ingest(b.reservoir, copy);
    if (returned || disarmed || sampled(n, 8)) {
      log("qoAP_ KSGAP7_PATCH4_WASAPI_CAPTURE_HEARTBEAT_SILENT_PACKET_INGESTED: source_owned_packets=" +
          std::to_string(n) + " source_owned_allzero_packets=" + std::to_string(hb.allzero_packets.load()) +
          " source_owned_silent_packets=" + std::to_string(hb.silent_packets.load()) +
          " returned_from_primer_gap_by_capture=" + tf(returned) + " ramp_disarmed=" + tf(disarmed) +
          " action=ingest_allzero_or_audclnt_silent_as_source_owned_pcm amplitude_is_not_source_liveness=true "
          "type96_cadence_preserved=true");
    }
  } else {
    const bool first_audible = !hb.nonzero_seen.exchange(true);
    hb.last_nonzero_us.store(now_us);
    const uint64_t r = hb.renderable_packets.fetch_add(1) + 1;
    const bool pending = hb.ramp_pending.exchange(false);
    bool ramp_started = false;
    // The ramp starts only when it is enabled, the primer has sent at least one packet, and this
    // block is the first to find both marks set. Storing 0 in ramp_position is what lets the
    // scaling below run, and ramp_active makes the primer stand aside until the ramp ends.
    if (settings.ramp_enabled && hb.primer_packets.load() != 0 && pending && returned) {
      hb.ramp_position.store(0);
      hb.ramp_active.store(true);
      const uint64_t e = hb.ramp_events.fetch_add(1) + 1;
      ramp_started = true;
      log("qoAP_ KSGAP7_PATCH4_WASAPI_HOST_PAUSE_RESUME_SOFT_RAMP_START: ramp_events=" + std::to_string(e) +
          " real_renderable_packets=" + std::to_string(r) + " first_renderable=" + tf(first_audible) +
          " returned_from_primer_gap_by_capture=true ramp_armed=true ramp_ms=" + std::to_string(settings.ramp_ms) +
          " ramp_frames=" + std::to_string(settings.ramp_frames) +
          " gap_clock=local_monotonic_capture_callback_heartbeat_qpc"
          " envelope=linear_in_db_exponential_amplitude_from_minus42db_to_unity"
          " action=one_shot_scale_nonzero_wasapi_pcm_after_true_capture_heartbeat_gap_only rtp_rebase=false "
          "alac_change=false");
    }
    if (ramp_started || first_audible || returned || sampled(r, 4)) {
      log("qoAP_ KSGAP7_PATCH4_WASAPI_HOST_PAUSE_RESUME_REAL_PCM_RETURNED: real_renderable_packets=" +
          std::to_string(r) + " source_owned_packets=" + std::to_string(n) +
          " returned_from_primer_gap_by_capture=" + tf(returned) + " ramp_armed=" + tf(pending) +
          " soft_ramp_enabled=" + tf(settings.ramp_enabled) + " soft_ramp_ms=" + std::to_string(settings.ramp_ms) +
          " callback_gap_clock=local_monotonic_capture_callback_heartbeat_qpc"
          " action=source_owned_nonzero_pcm_to_reservoir type96_cadence_preserved=true rtp_rebase=false");
    }
    if (select > 0) {
      qozypro_dualmono7_apply_channel_select_inplace(copy, select);
      if (sampled(r, 4)) {
        log(std::string("qoVASKgtk DUALMONO7_WASAPI_PARTIAL_LOOPBACK_APPLIED: packet_kind=nonzero select=") +
            dualmono7_channel_select_name(select) +
            " container=[selected,selected] source_owner=single_WASAPI_loopback_callback");
      }
    }
    const uint64_t ramp_frames = settings.ramp_frames;
    const uint64_t start = hb.ramp_position.load();
    const uint64_t copy_frames = copy.size() / 2;
    // Runs on any block while ramp_position is below ramp_frames, not only on the block that
    // started the ramp, so one ramp spans as many blocks as it needs. After init the position
    // equals ramp_frames, so nothing is scaled.
    if (settings.ramp_enabled && start < ramp_frames && copy_frames >= 1) {
      // Linear in dB from -42 dB to unity over ramp_frames frames.
      for (uint64_t k = 0; k < copy_frames; ++k) {
        const uint64_t i = start + k;
        // Example with ramp_frames 17640: i = 0 gives x = 1/17640 and a gain near 0.008. i = 8819
        // gives x = 0.5 and gain 10^-1.05, near 0.089. From i = 17639 on, x is 1 and the gain is
        // 1.
        const double x =
            std::min(static_cast<double>(std::min(i, ramp_frames) + 1) / static_cast<double>(ramp_frames), 1.0);
        const double gain = std::pow(10.0, (1.0 - x) * kRampFloorDb / 20.0);
        for (std::size_t c = 0; c < 2; ++c) {
          // Samples are taken as interleaved stereo pairs, and an odd trailing sample is left
          // unscaled. Rounding and then clamping keeps the product within int16.
          int16_t& s = copy[2 * k + c];
          s = static_cast<int16_t>(std::clamp<long>(std::lround(s * gain), -32768, 32767));
        }
      }
      // Only frames still inside the ramp are counted. With start 17500 and a 352-frame block, end
      // is 17640 and 140 frames are added to ramp_frames_scaled; the other 212 frames were
      // multiplied by unity.
      const uint64_t end = std::min(start + copy_frames, ramp_frames);
      hb.ramp_position.store(end);
      hb.ramp_frames_scaled.fetch_add(end - start);
      if (end >= ramp_frames) {
        hb.ramp_active.store(false);
        log("qoAP_ KSGAP7_PATCH4_WASAPI_HOST_PAUSE_RESUME_SOFT_RAMP_DONE: ramp_ms=" + std::to_string(settings.ramp_ms) +
            " ramp_frames=" + std::to_string(ramp_frames) +
            " action=real_wasapi_pcm_unity_gain_restored type96_cadence_preserved=true ramp_reentry_unblocked=true");
      }
    }
    ingest(b.reservoir, copy);
  }

  // Non-empty blocks, silent or audible, report their frame count only after all of the above is
  // done.
  feed_machine(frames);
  return keep_going();
}

CaptureBlockCallback make_capture_block_callback(const CaptureBlockBindings& bindings) {
  return [bindings](const std::vector<int16_t>& block, uint32_t rate, uint16_t channels,
                    const WasapiLoopbackBlockInfo& info) {
    // The fault point runs before every block. The lambda holds its own copy of the bindings, so
    // the struct passed in need not outlive this call, though the pointers inside it must.
    session_fault_point("capture_block");
    return on_capture_block(bindings, block, rate, channels, info);
  };
}

CaptureLogger make_capture_logger() {
  return [](const std::string& line) { tx_log(line); };
}

}  // namespace qov
