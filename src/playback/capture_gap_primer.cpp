/*
 * Runs the capture-gap primer thread. prime loops until the capture is stopped or finished. Each
 * pass reads the heartbeat's last_capture_us and decides whether to idle, bridge a short stall or
 * mark a true gap; on every send it ingests the next capture_primer_packet into the reservoir. A
 * true gap sets returned_from_gap and ramp_pending once, and the block callback later consumes
 * them to start its fade-in. While that fade runs (ramp_active) the primer idles and forgets its
 * probe counts. run_capture_gap_primer wraps prime so that an exception ends in
 * end_primer_on_exception instead of leaving the thread.
 */
#include "playback/capture_gap_primer.hpp"

#include <chrono>
#include <exception>
#include <thread>

#include "core/clock.hpp"
#include "core/contained.hpp"
#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "pipeline/pcm_reservoir.hpp"

namespace qov {
namespace {

const char* tf(bool v) { return v ? "true" : "false"; }
std::string num(uint64_t v) { return std::to_string(v); }

// Length of a pass that sends nothing. The settings' hysteresis ticks are counted in these passes,
// or in packet periods while bridging.
constexpr int64_t kIdleSleepUs = 5000;
// Step of the pacing wait, so a stop is noticed within about a millisecond of waiting.
constexpr int64_t kPaceStepUs = 1000;

void prime(const CaptureGapPrimerBindings& b);

// The primer's lines go to the session's logger when it has one.
void primer_log(const CaptureGapPrimerBindings& b, const std::string& line) {
  if (b.log) {
    b.log(line);
  } else {
    tx_log(line);
  }
}

// Ends the primer on an exception: the line, then, unless the capture had
// already ended (only a line after its end failed, and the end keeps its
// outcome), the failure for the owner and the capture's stop. The line and
// the reason may fail for want of memory as well; the failure is marked and
// the stop ends the capture all the same.
void end_primer_on_exception(const CaptureGapPrimerBindings& b, const char* what) noexcept {
  const bool ended = (b.capture_stop != nullptr && b.capture_stop->load()) ||
                     (b.heartbeat != nullptr && b.heartbeat->capture_finished.load());
  try {
    primer_log(b, "qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_THREAD_EXCEPTION: what=\"" + escape_peer_text(what) +
                      "\" action=end_live_source_with_error");
  } catch (...) {
  }
  if (ended) return;
  if (b.failure != nullptr) {
    // Marked first, which needs no memory: the owner falls back to the fixed
    // reason when the text below cannot be built.
    b.failure->failed = true;
    try {
      b.failure->reason = std::string("capture gap primer failed: ") + what;
    } catch (...) {
    }
  }
  // Raised even when no failure record is bound, so the capture still ends.
  if (b.capture_stop != nullptr) b.capture_stop->store(true);
}

}  // namespace

const PrimerClock& steady_primer_clock() {
  // A function-local static built once on first use; its sleep blocks the calling thread for the
  // given microseconds.
  static const PrimerClock clock{
      [] { return static_cast<int64_t>(steady_clock_ns() / 1000u); },
      [](int64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); },
  };
  return clock;
}

std::vector<int16_t> capture_primer_packet(uint64_t p) {
  std::vector<int16_t> out(kPrimerPacketFrames * 2, 0);
  // p is cut to 32 bits, so packet numbers 2^32 apart yield the same packet.
  uint32_t x = (static_cast<uint32_t>(p) * 0x85EBCA6Bu) ^ 0x9E3779B9u;
  for (uint64_t f = 0; f < kPrimerPacketFrames; ++f) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // 138 of the 256 low-byte values pass this test. So a little over half the frames carry a pair
    // of opposite-signed LSBs, and the rest stay zero.
    if ((x & 0xFFu) <= 137u) {
      const bool plus_left = (x & 0x100u) != 0;
      out[2 * f] = plus_left ? 1 : -1;
      out[2 * f + 1] = plus_left ? -1 : 1;
    }
  }
  return out;
}

void run_capture_gap_primer(const CaptureGapPrimerBindings& b) {
  run_contained([&b] { prime(b); }, [&b](const char* what) noexcept { end_primer_on_exception(b, what); });
}

namespace {

void prime(const CaptureGapPrimerBindings& b) {
  const PrimerSettings& s = *b.settings;
  CaptureHeartbeatState& hb = *b.heartbeat;
  const PrimerClock& clock = b.clock != nullptr ? *b.clock : steady_primer_clock();
  const auto log = [&b](const std::string& line) { primer_log(b, line); };
  const auto ended = [&] { return (b.capture_stop != nullptr && b.capture_stop->load()) || hb.capture_finished.load(); };

  // Cold-start packet count: the prebuffer rounded up to whole packets, with a minimum of 8 (2816
  // frames is 8 packets). Example: 4000 frames gives (4000 + 351) / 352 = 12 packets, or 4224
  // frames.
  const uint64_t fast_prime = b.effective_prebuffer_frames > 2816
                                  ? (b.effective_prebuffer_frames + kPrimerPacketFrames - 1) / kPrimerPacketFrames
                                  : 8;
  const int64_t gap_us = static_cast<int64_t>(s.gap_ms) * 1000;
  const int64_t bridge_us = static_cast<int64_t>(s.bridge_ms) * 1000;
  // Pacing schedule. It is reset to now on every idle pass, so the first packet after idling goes
  // out at once.
  int64_t next_packet = clock.now_us();
  bool gap_active = false;
  uint64_t stall_probe = 0;
  uint64_t gap_probe = 0;
  // True when the previous pass sent a packet; a bridge's BEGIN line is logged only for its first
  // packet.
  bool just_sent = false;

  log("qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_START: reason=coldstart_or_running_host_pause_no_wasapi_capture_"
      "heartbeat action=feed_existing_sparse_lsb_primer_until_valid_wasapi_capture_heartbeat_returns "
      "primer_packet_frames=352 amplitude_lsb=1 type96_pt96_preserved=true rtp_timestamp_step_preserved=352 "
      "rtp_seq_plus_one_preserved=true alac_unchanged=true not_reprime=true not_rebuild=true "
      "not_silence_classifier=true not_control_hotpath=true "
      "disable_env=QOZYPRO_KSGAP7_DISABLE_WASAPI_HOST_PAUSE_RESUME_PRIMER "
      "legacy_disable_env=QOZYPRO_KSGAP6_DISABLE_WASAPI_COLDSTART_RENDER_PRIMER max_packets=" +
      num(s.max_packets) + " resume_gap_ms=" + num(s.gap_ms) + " gap_hysteresis_ticks=" + num(s.gap_hysteresis_ticks) +
      " early_stall_bridge_ms=" + num(s.bridge_ms) +
      " early_stall_bridge_hysteresis_ticks=" + num(s.bridge_hysteresis_ticks) +
      " early_bridge_no_ramp=true gap_clock=local_monotonic_capture_callback_heartbeat_qpc_not_wasapi_source_qpc "
      "ramp_one_shot_per_true_gap=true resume_soft_ramp_enabled=" +
      tf(s.ramp_enabled) + " resume_soft_ramp_ms=" + num(s.ramp_ms) + " resume_soft_ramp_frames=" +
      num(s.ramp_frames) + " fast_prime_packets=" + num(fast_prime));

  enum class Send { None, Bridge, TrueGap };
  while (!ended()) {
    const int64_t last = hb.last_capture_us.load();
    const int64_t now = clock.now_us();

    // While the callback's fade runs, nothing is sent and gap_active and both probes are reset. A
    // stall after the fade has to build its hysteresis again.
    if (hb.ramp_active.load()) {
      // The callback is fading the returning audio in: stay out of its way.
      hb.gap_probe_suppressed_by_ramp.fetch_add(1);
      just_sent = false;
      clock.sleep_us(kIdleSleepUs);
      next_packet = clock.now_us();
      gap_active = false;
      stall_probe = 0;
      gap_probe = 0;
      continue;
    }

    Send send = Send::None;
    int64_t age = 0;
    // No block has arrived yet (last_capture_us is still 0). Both probes are set to full and the
    // pass counts as a true gap, so a cold start is primed without waiting.
    if (last <= 0) {
      stall_probe = s.bridge_hysteresis_ticks;
      gap_probe = s.gap_hysteresis_ticks;
      send = Send::TrueGap;
    } else {
      age = now - last;
      // A fresh heartbeat clears both probes. The reset counters count only probes that had
      // already started.
      if (age < bridge_us) {
        if (stall_probe != 0) hb.early_bridge_probe_resets.fetch_add(1);
        if (gap_probe != 0) hb.gap_probe_resets.fetch_add(1);
        stall_probe = 0;
        gap_probe = 0;
      } else {
        // stall_probe counts passes with the heartbeat at least bridge_ms old and stops at its
        // tick count. With the defaults of 35 ms and 2 ticks, the second such pass sends the first
        // bridge packet.
        if (stall_probe < s.bridge_hysteresis_ticks) {
          ++stall_probe;
          hb.early_bridge_probe_hits.fetch_add(1);
        }
        if (age < gap_us) {
          if (gap_probe != 0) {
            hb.gap_probe_resets.fetch_add(1);
            gap_probe = 0;
          }
          if (stall_probe >= s.bridge_hysteresis_ticks) send = Send::Bridge;
        } else {
          // gap_probe counts only passes with the age at or beyond gap_ms. A pass back under
          // gap_ms but still over bridge_ms drops it to 0 and falls back to bridging.
          if (gap_probe < s.gap_hysteresis_ticks) {
            ++gap_probe;
            hb.gap_probe_hits.fetch_add(1);
          }
          if (gap_probe >= s.gap_hysteresis_ticks) {
            send = Send::TrueGap;
          } else if (stall_probe >= s.bridge_hysteresis_ticks) {
            send = Send::Bridge;
          }
        }
      }
    }

    if (send == Send::None) {
      clock.sleep_us(kIdleSleepUs);
      just_sent = false;
      next_packet = clock.now_us();
      gap_active = false;
      continue;
    }

    // Checked only on a pass that would send. Reaching the limit leaves the loop for the END line,
    // so the primer does not resume afterwards.
    if (s.max_packets != 0 && hb.primer_packets.load() >= s.max_packets) break;
    const bool true_gap = send == Send::TrueGap;
    const bool no_capture_yet = last <= 0;
    // gap_active limits the marks and the BEGIN line to once per gap; it drops only on an idle
    // pass or a ramp pass.
    if (true_gap && !gap_active) {
      hb.returned_from_gap.store(true);
      hb.ramp_pending.store(true);
      const uint64_t g = hb.source_gap_events.fetch_add(1) + 1;
      log("qoAP_ KSGAP7_PATCH4_WASAPI_CAPTURE_HEARTBEAT_SOURCE_GAP_BEGIN: gap_events=" + num(g) +
          " no_capture_yet=" + tf(no_capture_yet) + " last_capture_heartbeat_age_us=" + std::to_string(age) +
          " resume_gap_ms=" + num(s.gap_ms) + " gap_hysteresis_ticks=" + num(s.gap_hysteresis_ticks) +
          " gap_probe_hits=" + num(gap_probe) + " early_bridge_ms=" + num(s.bridge_ms) +
          " early_bridge_already_active=" + tf(just_sent) +
          " gap_clock=local_monotonic_capture_callback_heartbeat_qpc"
          " action=true_long_gap_primer_bridge_active_until_valid_wasapi_capture_callback_returns soft_ramp_ms=" +
          num(s.ramp_ms) + " rtsp_rebuild=false rtp_rebase=false reprime=false");
      gap_active = true;
    }
    if (!true_gap && !just_sent) {
      const uint64_t events = hb.early_bridge_events.fetch_add(1) + 1;
      log("qoAP_ KSGAP7_PATCH4_WASAPI_EARLY_CAPTURE_STALL_BRIDGE_BEGIN: bridge_events=" + num(events) +
          " no_capture_yet=" + tf(no_capture_yet) + " last_capture_heartbeat_age_us=" + std::to_string(age) +
          " early_bridge_ms=" + num(s.bridge_ms) + " early_bridge_hysteresis_ticks=" + num(s.bridge_hysteresis_ticks) +
          " early_bridge_probe_hits=" + num(stall_probe) + " long_gap_ms=" + num(s.gap_ms) +
          " source_gap_active=false ramp_armed=false soft_ramp_start=false"
          " action=early_sparse_primer_before_monitoring_60ms_spsc_can_drain rtsp_rebuild=false rtp_rebase=false "
          "reprime=false");
    }

    // The packet number is the count before this send, so packets go out as 0, 1, 2, ... over the
    // whole run, not per gap.
    const std::vector<int16_t> packet = capture_primer_packet(hb.primer_packets.load());
    if (b.reservoir != nullptr) {
      std::string reason;
      (void)b.reservoir->ingest_pcm16_stereo(packet, reason);
    }
    const uint64_t n = hb.primer_packets.fetch_add(1) + 1;
    // Only bridge packets add to early_bridge_packets; a true-gap packet just reads it for the
    // log.
    const uint64_t e = true_gap ? hb.early_bridge_packets.load() : hb.early_bridge_packets.fetch_add(1) + 1;
    if (n <= 8 || n % 126 == 0 || (!true_gap && e <= 8)) {
      log(std::string(true_gap ? "qoAP_ KSGAP7_PATCH4_WASAPI_TRUE_GAP_PRIMER_PACKET:"
                               : "qoAP_ KSGAP7_PATCH4_WASAPI_EARLY_CAPTURE_STALL_BRIDGE_PACKET:") +
          " packets=" + num(n) + " early_bridge_packets=" + num(e) +
          " source_owned_packets=" + num(hb.source_owned_packets.load()) +
          " real_renderable_packets=" + num(hb.renderable_packets.load()) +
          " source_owned_allzero_packets=" + num(hb.allzero_packets.load()) + " source_gap_active=" + tf(true_gap) +
          " ramp_armed=" + tf(true_gap) + " packet_frames=352 action=reservoir_ingest_only_streamhandle_owns_rtp_clock");
    }

    // next_packet is not advanced for these packets, so the paced packets that follow are
    // scheduled from the time the loop began.
    if (n <= fast_prime && no_capture_yet) {
      // Cold start: fill the pipeline back to back.
      just_sent = true;
      continue;
    }
    // One packet period per send; the wait is cut short when the capture ends.
    next_packet += kPrimerPacketPeriodUs;
    while (clock.now_us() < next_packet && !ended()) clock.sleep_us(kPaceStepUs);
    just_sent = true;
  }

  log("qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_END: packets=" + num(hb.primer_packets.load()) +
      " real_renderable_packets=" + num(hb.renderable_packets.load()) +
      " source_owned_allzero_packets=" + num(hb.allzero_packets.load()) +
      " stopped=" + tf(b.capture_stop != nullptr && b.capture_stop->load()) +
      " primer_stop_requested=" + tf(hb.capture_finished.load()) + " max_packets=" + num(s.max_packets) +
      " action=primer_thread_exit_session_stop_or_source_worker_end");
}

}  // namespace

}  // namespace qov
