/*
 * Turns each tick's changes in retransmit-cache, shadow-record and stream-health counters into
 * PT84 resync bursts and key=value log lines. start resets the stage and seeds its baselines.
 * run_tick first builds one Observation from the inputs and the stage's own streaks and baselines.
 * It then runs its steps in a fixed order: clean-sender early resync, hours-stability freshness,
 * stale early resync, plateau evaluation, the stale, plateau and sustained resyncs, the
 * network-cache score with its retransmit-activity step, and the PT84-only step. Every burst goes
 * through run_resync_burst, which moves the last-resync baselines and sets
 * pt84_resync_sent_this_tick; later steps check that flag, so at most one burst per tick succeeds.
 */
#include "health/pt85_policy.hpp"

#include <algorithm>

#include "health/kv_line.hpp"
#include "sources/source_types.hpp"

namespace qov {

namespace {

// A tick's fulfilled delta must reach this many packets to raise the fulfilled-pressure streak or
// to let the PT84-only step fire.
constexpr uint64_t kFulfilledPressurePackets = 8;
// The sender counts as clean only with at least this many packets queued.
constexpr uint64_t kCleanSenderMinQueuePackets = 7;
// Thresholds here are in packets; they are multiplied by the packet frames m wherever they are
// compared with frame ages or logged as frames.
constexpr uint64_t kCleanSenderThreshold = 16;
constexpr uint64_t kStrongEarlyThreshold = 24;
constexpr uint64_t kObserveThreshold = 32;
constexpr uint64_t kModerateThreshold = 40;
constexpr uint64_t kStrongThreshold = 64;
constexpr uint64_t kSustainedThreshold = 256;
constexpr uint64_t kSevereThreshold = 1024;
constexpr uint64_t kRunawayThreshold = 2048;
// The cooldown between bursts is 640 packets of PT84 age; at m = 352 that is 225,280 frames.
constexpr uint64_t kCooldownPackets = 640;
// A PT84 is stale at 4096 packets; at m = 352 and 44100 Hz that is 1,441,792 frames, about 32.7 s.
constexpr uint64_t kStalePackets = 4096;
// At m = 352 and 44100 Hz this is 2,883,584 frames, about 65.4 s; it feeds due_by_age and the
// early acceptance window.
constexpr uint64_t kLongrunPackets = 8192;
// Passed to the burst port as the spacing between the packets of a burst.
constexpr uint32_t kSpacingMs = 30;

// Rises by one on an up tick and falls by one otherwise, never below zero; later checks for
// exactly 2 are therefore met when the streak steps onto 2 on an up tick.
uint32_t streak_step(uint32_t streak, bool up) {
  if (up) return streak + 1;
  return streak == 0 ? 0 : streak - 1;
}

// Everything one tick computes before its steps run.
struct Observation {
  // Replaced at the start of each tick, where zero inputs fall back to these same values.
  uint64_t m = 352;
  uint64_t rate = 44100;
  // Per-tick differences of now/prev counters, taken through sat_delta.
  uint64_t pt85_delta = 0, requested_packet_delta = 0, fulfilled_delta = 0, missed_delta = 0;
  uint64_t route_delta = 0, interface_delta = 0;
  uint64_t late_delta = 0, seq_gap_delta = 0, ts_gap_delta = 0;
  uint64_t feedback_fail_delta = 0;
  uint32_t feedback_fail_streak = 0;
  bool rtx_activity = false;
  bool hard_network_evidence = false;
  bool timing_freshness = false;
  bool real_pressure = false;
  // PT84 age in milliseconds, in frames rounded up, and in whole packets.
  uint64_t pt84_age_ms = 0, pt84_age_frames = 0, pt84_age_packets = 0;
  // True when no burst has happened yet or the age has moved a full cooldown past the age recorded
  // at the last burst.
  bool action_cooldown_ok = false;
  bool age_observe_cooldown_ok = false;
  bool real_pressure_freshness_due = false;
  bool due_by_age = false;
  // Since-anchor counts move only when an early or backlog burst calls move_anchor; since-last
  // counts move on every successful burst.
  uint64_t requested_since_anchor = 0, fulfilled_since_anchor = 0, pressure_since_anchor = 0;
  uint64_t fulfilled_since_last = 0, requested_since_last = 0, pressure_since_last = 0;
  uint64_t plateau_total = 0;
  // True only when the transport shows no hard evidence, pacing and the source are steady, and
  // real PCM is queued.
  bool clean = false;
};

}  // namespace

// A null or empty value is unset; a value whose first character is 0, F, N, f or n is also unset,
// and any other first character sets it. For example, "no" and "0" leave it unset, while "yes" and
// "1" set it.
bool timing_freshness_switch_set(const char* value) {
  if (value == nullptr || *value == '\0') return false;
  switch (*value) {
    case '0': case 'F': case 'N': case 'f': case 'n': return false;
    default: return true;
  }
}

// Overwrites every member with its default, including streaks, score and done flags, and then
// seeds the baselines from the larger of the rtx and shadow counts, so since-last pressure starts
// at zero. Example: requested 10 and 12 with fulfilled 9 and 7 give baselines of 12 and 9 and an
// anchor of 12.
void Pt85PolicyStage::start(const QoRtxHealthSnapshot& rtx, const rc2a::Snapshot& shadow) {
  *this = Pt85PolicyStage{};
  pt85_requested_at_last_resync = std::max(rtx.pt85_requested_packets, shadow.pt85_requested);
  pt85_fulfilled_at_last_resync = std::max(rtx.pt85_fulfilled, shadow.pt86_fulfilled);
  pt85_anchor_total = std::max(pt85_requested_at_last_resync, pt85_fulfilled_at_last_resync);
}

// Returns false outside run_tick, where tick_ports_ is null, or when the burst port is unset. On
// success it records the burst for this tick and moves the age and total baselines, which restarts
// the cooldown and the since-last pressure.
bool Pt85PolicyStage::run_resync_burst(unsigned count, std::string& detail) {
  const bool ok = tick_ports_ != nullptr && tick_ports_->burst && tick_ports_->burst(count, kSpacingMs, detail);
  if (ok) {
    pt84_resync_sent_this_tick = true;
    pt84_age_frames_at_last_resync = tick_pt84_age_frames_;
    pt85_fulfilled_at_last_resync = pt85_fulfilled_total;
    pt85_requested_at_last_resync = pt85_requested_total;
  }
  return ok;
}

void Pt85PolicyStage::run_tick(const Pt85TickInputs& in, const Pt85Ports& ports) {
  const auto log = [&](const std::string& line) {
    if (ports.log) ports.log(line);
  };
  // Used at each gating step in place of one value read at the top, so a port can report the live
  // streak; without a port it falls back to the input.
  const auto streak_now = [&] { return ports.feedback_fail_streak_now ? ports.feedback_fail_streak_now() : in.feedback_fail_streak; };

  // ---- observation -------------------------------------------------------
  Observation o;
  // Packet frames and sample rate of zero fall back to 352 and 44100, so the division by o.m below
  // cannot be by zero.
  o.m = in.packet_frames == 0 ? 352 : in.packet_frames;
  o.rate = in.sample_rate == 0 ? 44100 : in.sample_rate;
  o.pt85_delta = sat_delta(in.rtx_now.pt85_requests, in.rtx_prev.pt85_requests);
  o.requested_packet_delta = sat_delta(in.rtx_now.pt85_requested_packets, in.rtx_prev.pt85_requested_packets);
  o.fulfilled_delta = sat_delta(in.rtx_now.pt85_fulfilled, in.rtx_prev.pt85_fulfilled);
  o.missed_delta = sat_delta(in.rtx_now.pt85_missed, in.rtx_prev.pt85_missed);
  o.route_delta = sat_delta(in.shadow_now.route_events, in.shadow_prev.route_events);
  o.interface_delta = sat_delta(in.shadow_now.interface_events, in.shadow_prev.interface_events);
  // These two deltas are also kept on the stage for other readers.
  route_event_delta = o.route_delta;
  interface_event_delta = o.interface_delta;
  o.late_delta = sat_delta(in.health_now.rtp_late_events_total, in.health_prev.rtp_late_events_total);
  o.seq_gap_delta = sat_delta(in.health_now.seq_gap_total, in.health_prev.seq_gap_total);
  o.ts_gap_delta = sat_delta(in.health_now.timestamp_gap_total, in.health_prev.timestamp_gap_total);
  o.feedback_fail_delta = sat_delta(in.feedback_fail_now, in.feedback_fail_prev);
  o.feedback_fail_streak = in.feedback_fail_streak;
  // Rises on ticks with missed PT85 packets and decays otherwise; the PT84-only step reads it.
  unfulfilled_streak = streak_step(unfulfilled_streak, o.missed_delta > 0);
  o.rtx_activity = o.pt85_delta != 0 || o.requested_packet_delta != 0;
  rtx_pressure_streak = streak_step(rtx_pressure_streak, o.rtx_activity);
  rtx_fulfilled_pressure_streak = streak_step(rtx_fulfilled_pressure_streak, o.fulfilled_delta >= kFulfilledPressurePackets);
  // Late events are not part of this hard evidence; one failed feedback delta counts, but so does
  // a streak of two without a new delta.
  o.hard_network_evidence = o.feedback_fail_streak >= 2 || o.route_delta != 0 || o.interface_delta != 0 ||
                            o.seq_gap_delta != 0 || o.ts_gap_delta != 0 || o.feedback_fail_delta != 0;
  // Only source modes up to 2 qualify, and setting the switch turns the freshness steps off. Every
  // resync step except the final PT84-only one requires this.
  o.timing_freshness = in.source_mode <= 2 && !in.timing_freshness_switch;
  o.real_pressure = o.pt85_delta != 0 || o.requested_packet_delta != 0 || o.fulfilled_delta != 0 ||
                    o.route_delta != 0 || o.interface_delta != 0;
  o.pt84_age_ms = in.shadow_now.pt84_age_ms;
  // Milliseconds become frames rounded up. At 44100 Hz, 1 ms gives (44100 + 999) / 1000 = 45
  // frames, and 1500 ms gives 66150 frames, which is 187 whole packets of 352.
  o.pt84_age_frames = (o.pt84_age_ms * o.rate + 999) / 1000;
  o.pt84_age_packets = o.pt84_age_frames / o.m;
  // A zero baseline means no burst yet, so the check passes. If the age falls back below the
  // baseline after a fresh PT84, it fails until the age climbs a full cooldown past that baseline.
  o.action_cooldown_ok = pt84_age_frames_at_last_resync == 0 ||
                         o.pt84_age_frames >= pt84_age_frames_at_last_resync + kCooldownPackets * o.m;
  // A separate baseline, moved only by the age-only observation, so logging an aged PT84 never
  // delays a real burst.
  o.age_observe_cooldown_ok = pt84_age_frames_at_last_age_observe == 0 ||
                              o.pt84_age_frames >= pt84_age_frames_at_last_age_observe + kCooldownPackets * o.m;
  o.real_pressure_freshness_due = o.real_pressure && o.pt84_age_frames >= kStalePackets * o.m && o.action_cooldown_ok;
  o.due_by_age = o.pt84_age_frames >= kLongrunPackets * o.m && o.age_observe_cooldown_ok;
  // Totals take the larger of the rtx and shadow counters, matching how start seeds its baselines.
  pt85_requested_total = std::max(in.rtx_now.pt85_requested_packets, in.shadow_now.pt85_requested);
  pt85_fulfilled_total = std::max(in.rtx_now.pt85_fulfilled, in.shadow_now.pt86_fulfilled);
  o.fulfilled_since_last = sat_delta(pt85_fulfilled_total, pt85_fulfilled_at_last_resync);
  o.requested_since_last = sat_delta(pt85_requested_total, pt85_requested_at_last_resync);
  // Example: requested 300 against a baseline of 20 gives 280, and fulfilled 250 against 10 gives
  // 240, so the pressure is 280.
  o.pressure_since_last = std::max(o.fulfilled_since_last, o.requested_since_last);
  o.requested_since_anchor = sat_delta(pt85_requested_total, pt85_anchor_total);
  o.fulfilled_since_anchor = sat_delta(pt85_fulfilled_total, pt85_anchor_total);
  o.pressure_since_anchor = std::max(o.requested_since_anchor, o.fulfilled_since_anchor);
  // Plateau is an absolute total since the session began, not a delta, so once it reaches a
  // threshold it stays there.
  o.plateau_total = std::max(pt85_requested_total, pt85_fulfilled_total);
  o.clean = !o.hard_network_evidence && o.feedback_fail_streak == 0 && !in.sample.pacing_glitch &&
            in.sample.rtp_reset_events_delta == 0 && !in.sample.source_starved &&
            in.health_now.packet_spsc_depth_now >= kCleanSenderMinQueuePackets &&
            in.health_now.final_pcm_real_packets_total != 0;
  // Cleared each tick and set only by a successful burst.
  pt84_resync_sent_this_tick = false;

  const uint64_t m = o.m;
  const std::string source = as_label(static_cast<AudioSourceMode>(in.source_mode));
  const std::string profile = health_profile_label(in.profile);
  const auto head = [&](const char* tag) {
    KvLine l(tag);
    l.s("source", source).q("profile", profile);
    return l;
  };
  const auto common_tail = [&](KvLine& l) {
    l.text(" fulfilled_pt85_alone_flush=false rebuild=false silence_classifier=false pcm_alac_unchanged=true "
           "rtp_timestamp_step_preserved=" +
           std::to_string(m) +
           " rtp_thread_control_io=false variable_sample_rate_math=true arbitrary_ms_policy_authority=false");
  };
  // Every burst starts with an empty detail, which is logged before the
  // step writes its own line.
  tick_ports_ = &ports;
  // Exposes the ports and this tick's age to run_resync_burst; both hold only until tick_ports_ is
  // cleared at the end of this call.
  tick_pt84_age_frames_ = o.pt84_age_frames;
  const auto send_resync = [&](uint32_t count) {
    std::string detail;
    const bool ok = run_resync_burst(count, detail);
    if (!detail.empty()) log(detail);
    return ok;
  };
  // Moves the anchor to the current larger total, which resets the since-anchor pressure to zero.
  const auto move_anchor = [&] { pt85_anchor_total = std::max(pt85_requested_total, pt85_fulfilled_total); };

  // ---- early resync while the sender is clean ----------------------------
  if (o.timing_freshness && o.pressure_since_anchor >= kCleanSenderThreshold && o.clean && o.action_cooldown_ok &&
      !early_resync_done) {
    // Needs 16 packets of pressure since the anchor; 24 or more raises the burst from 3 to 4
    // packets, so a pressure of 20 sends 3.
    const uint32_t n = o.pressure_since_anchor >= kStrongEarlyThreshold ? 4 : 3;
    const bool ok = send_resync(n);
    // A failed burst leaves the flag false, so the step retries on a later tick. After a success
    // this step and the stale early step never fire again until start.
    early_resync_done = ok;
    if (ok) move_anchor();
    // The line is logged whether or not the burst succeeded.
    KvLine l = head("qoVASKgtk EARLY_PT85_RENDER_ACCEPTANCE_RESYNC:");
    l.text(" patch10c_priority_clean_sender_pt85=true")
        .u("sample_rate", o.rate)
        .u("packet_frames", m)
        .u("clean_sender_pt85_threshold_packets", kCleanSenderThreshold)
        .u("clean_sender_pt85_threshold_frames", kCleanSenderThreshold * m)
        .u("strong_clean_sender_pt85_threshold_packets", kStrongEarlyThreshold)
        .u("strong_clean_sender_pt85_threshold_frames", kStrongEarlyThreshold * m)
        .u("pt85_requested_since_anchor", o.requested_since_anchor)
        .u("pt85_fulfilled_since_anchor", o.fulfilled_since_anchor)
        .u("clean_sender_pt85_pressure_packets", o.pressure_since_anchor)
        .u("clean_sender_pt85_pressure_frames", o.pressure_since_anchor * m)
        .u("pt85_requested_total", pt85_requested_total)
        .u("pt85_fulfilled_total", pt85_fulfilled_total)
        .u("pt84_age_ms", o.pt84_age_ms)
        .u("pt84_age_frames", o.pt84_age_frames)
        .u("pt84_age_packets", o.pt84_age_packets)
        .text(" sender_transport_clean=true hard_network_evidence=false")
        .u("feedback_fail_streak", o.feedback_fail_streak)
        .u("seq_gap_delta", o.seq_gap_delta)
        .u("timestamp_gap_delta", o.ts_gap_delta)
        .u("rtp_reset_events_delta", in.sample.rtp_reset_events_delta)
        .u("rtp_late_events_delta", in.sample.rtp_late_events_delta)
        .b("pacing_glitch", in.sample.pacing_glitch)
        .b("source_starved", in.sample.source_starved)
        .u("queue_depth_packets", in.health_now.packet_spsc_depth_now)
        .u("final_pcm_real_packets_total", in.health_now.final_pcm_real_packets_total)
        .u("pt84_resync_burst_requested", n)
        .b("pt84_resync_sent", ok)
        .text(" action=patch10c_control_side_pt84_resync_for_clean_sender_pt85_render_acceptance_pressure");
    common_tail(l);
    log(l.str());
  }

  // ---- hours stability: refresh a PT84 that real pressure or age made due -
  if (o.timing_freshness && streak_now() == 0 && !pt84_resync_sent_this_tick &&
      (o.real_pressure_freshness_due || o.due_by_age)) {
    bool ok = false;
    // When only the age made it due, the step records the observe baseline and sends nothing; it
    // bursts 3 only when real pressure with a stale age is due.
    const bool age_only = !o.real_pressure_freshness_due;
    if (!age_only) {
      ok = send_resync(3);
    } else {
      pt84_age_frames_at_last_age_observe = o.pt84_age_frames;
    }
    KvLine l = head("qoVASKgtk HOURS_STABILITY_TIMING_FRESHNESS_PT84:");
    l.text(" source_aware=true wasapi_only=false")
        .u("pt84_age_frames", o.pt84_age_frames)
        .u("pt84_age_packets", o.pt84_age_packets)
        .u("suspicion_threshold_packets", kStalePackets)
        .u("longrun_threshold_packets", kLongrunPackets)
        .u("cooldown_packets", kCooldownPackets)
        .b("action_cooldown_ok", o.action_cooldown_ok)
        .b("age_observe_log_cooldown_ok", o.age_observe_cooldown_ok)
        .b("due_by_age", o.due_by_age)
        .b("due_by_suspicion", o.real_pressure_freshness_due)
        .b("age_only_observe_no_burst", age_only)
        .b("real_pressure_freshness_due", o.real_pressure_freshness_due)
        .b("pt84_resync_sent", ok)
        .u("route_event_delta", o.route_delta)
        .u("interface_event_delta", o.interface_delta)
        .u("pt85_delta", o.pt85_delta)
        .u("pt85_fulfilled_delta", o.fulfilled_delta)
        .s("action", age_only ? "observe_only_age_pt84_no_burst"
                              : "control_side_pt84_timing_freshness_real_pressure_not_rtp_hotpath")
        .text(" audio_frame_math_authority=true arbitrary_ms_cutoff=false fulfilled_pt85_alone_flush=false "
              "rebuild=false rtp_thread_control_io=false env_disable=QOZYPRO_DISABLE_TIMING_FRESHNESS_PT84");
    log(l.str());
  }

  // ---- early resync of a stale PT84 once retransmits were served ----------
  if (o.timing_freshness && o.pt84_age_frames >= kStalePackets * m && o.clean &&
      (o.requested_since_anchor > 0 || o.fulfilled_since_anchor > 0) && o.action_cooldown_ok &&
      !pt84_resync_sent_this_tick && !early_resync_done) {
    // Needs a stale age, a clean sender and any pressure since the anchor; 24 or more packets of
    // pressure gives 3, otherwise 2.
    const uint32_t n = o.pressure_since_anchor >= kStrongEarlyThreshold ? 3 : 2;
    const bool ok = send_resync(n);
    early_resync_done = ok;
    if (ok) move_anchor();
    KvLine l = head("qoVASKgtk EARLY_PT85_RENDER_ACCEPTANCE_RESYNC:");
    l.u("sample_rate", o.rate)
        .u("packet_frames", m)
        .u("startup_acceptance_window_packets", kLongrunPackets)
        .u("startup_acceptance_window_frames", kLongrunPackets * m)
        .u("startup_render_acceptance_packets_now", in.health_now.rtp_packets_total)
        .u("startup_render_acceptance_frames_now", in.health_now.rtp_packets_total * m)
        .u("pt85_requested_since_start", pt85_requested_total)
        .u("pt85_fulfilled_since_start", pt85_fulfilled_total)
        .u("early_pt85_pressure_packets", o.pressure_since_anchor)
        .u("early_pt85_pressure_frames", o.pressure_since_anchor * m)
        .b("early_pt85_sparse_due", true)
        .b("early_pt85_burst_due", o.pressure_since_anchor >= kCleanSenderThreshold)
        .u("early_pt85_threshold_packets", kCleanSenderThreshold)
        .u("early_pt85_threshold_frames", kCleanSenderThreshold * m)
        .u("strong_early_pt85_threshold_packets", kStrongEarlyThreshold)
        .u("strong_early_pt85_threshold_frames", kStrongEarlyThreshold * m)
        .u("pt84_age_frames", o.pt84_age_frames)
        .u("pt84_age_packets", o.pt84_age_packets)
        .b("early_acceptance_window_active", in.health_now.rtp_packets_total < kLongrunPackets)
        .text(" startup_window_observe_only=true pt84_suspicion_age_ok=true")
        .b("action_cooldown_ok", true)
        .b("sender_transport_clean", true)
        .text(" rewired_existing_early_pt85_branch=true pt84_resync_burst_requested=" + std::to_string(n))
        .b("pt84_resync_sent", ok)
        .text(" action=control_side_pt84_resync_for_first_real_pt85_pressure_rewired_existing_early_branch");
    common_tail(l);
    log(l.str());
  }

  // ---- plateau evaluation --------------------------------------------------
  const bool plateau_condition = o.timing_freshness && o.plateau_total >= kModerateThreshold && o.clean;
  // Logs once the total reaches 32, then whenever it changes or on every fifth monitor tick. A
  // total stuck at 35 logs again on ticks 5, 10 and 15.
  if (o.plateau_total >= kObserveThreshold &&
      (o.plateau_total != plateau_eval_last_total || in.monitor_ticks % 5 == 0)) {
    KvLine l = head("qoVASKgtk MODERATE_PT85_RENDER_ACCEPTANCE_PLATEAU_EVAL:");
    l.u("sample_rate", o.rate)
        .u("packet_frames", m)
        .u("pt85_plateau_packets_total", o.plateau_total)
        .u("pt85_plateau_frames_total", o.plateau_total * m)
        .u("observe_threshold_packets", kObserveThreshold)
        .u("observe_threshold_frames", kObserveThreshold * m)
        .u("moderate_threshold_packets", kModerateThreshold)
        .u("moderate_threshold_frames", kModerateThreshold * m)
        .u("strong_threshold_packets", kStrongThreshold)
        .u("strong_threshold_frames", kStrongThreshold * m)
        .u("old_sustained_threshold_packets", kSustainedThreshold)
        .u("pt85_requested_total", pt85_requested_total)
        .u("pt85_fulfilled_total", pt85_fulfilled_total)
        .b("sender_transport_clean", o.clean)
        .u("queue_depth_packets", in.health_now.packet_spsc_depth_now)
        .u("rtp_late_events_delta", in.sample.rtp_late_events_delta)
        .u("rtp_reset_events_delta", in.sample.rtp_reset_events_delta)
        .u("feedback_fail_streak", o.feedback_fail_streak)
        .b("condition", plateau_condition)
        .b("already_sent", plateau_resync_done)
        .text(" action=eval_only_until_condition_true");
    common_tail(l);
    log(l.str());
    plateau_eval_last_total = o.plateau_total;
  }

  // ---- plateau and sustained-pressure resyncs (timing freshness only) -----
  bool to_score = !o.timing_freshness;
  bool to_sustained = false;
  if (!to_score) {
    // Once the plateau burst has gone out with a clean sender and no feedback streak, this branch
    // handles pressure since the last burst of 40 up to 255 packets on a stale PT84. It then goes
    // to score even if a burst was already sent this tick; otherwise it falls through to the
    // sustained check.
    if (streak_now() == 0 && plateau_resync_done && o.clean) {
      if (!o.real_pressure_freshness_due && o.action_cooldown_ok && o.pt84_age_frames >= kStalePackets * m &&
          o.pressure_since_last >= kModerateThreshold && o.pressure_since_last < kSustainedThreshold) {
        if (!pt84_resync_sent_this_tick) {
          // 64 or more packets since the last burst gives 4, otherwise 3.
          const uint32_t n = o.pressure_since_last >= kStrongThreshold ? 4 : 3;
          const bool ok = send_resync(n);
          KvLine l = head("qoVASKgtk STALE_PT84_CLEAN_SENDER_PT85_PRESSURE_RESYNC:");
          l.u("sample_rate", o.rate)
              .u("packet_frames", m)
              .u("pt84_age_frames", o.pt84_age_frames)
              .u("pt84_age_packets", o.pt84_age_packets)
              .u("pt84_stale_threshold_packets", kStalePackets)
              .u("pt84_stale_threshold_frames", kStalePackets * m)
              .u("pt85_pressure_packets_since_last_pt84", o.pressure_since_last)
              .u("pt85_pressure_frames_since_last_pt84", o.pressure_since_last * m)
              .u("moderate_threshold_packets", kModerateThreshold)
              .u("sustained_threshold_packets", kSustainedThreshold)
              .u("pt85_requested_total", pt85_requested_total)
              .u("pt85_fulfilled_total", pt85_fulfilled_total)
              .b("sender_transport_clean", true)
              .u("queue_depth_packets", in.health_now.packet_spsc_depth_now)
              .u("rtp_late_events_delta", in.sample.rtp_late_events_delta)
              .u("rtp_reset_events_delta", in.sample.rtp_reset_events_delta)
              .u("feedback_fail_streak", o.feedback_fail_streak)
              .u("pt84_resync_burst_requested", n)
              .b("pt84_resync_sent", ok)
              .text(" action=control_side_pt84_resync_for_stale_pt84_under_clean_sender_pt85_pressure");
          common_tail(l);
          log(l.str());
        }
        to_score = true;
      } else {
        to_sustained = true;
      }
    }
    // Reached when the plateau burst has not succeeded yet, the feedback streak is nonzero or the
    // sender is not clean; the sustained check always follows.
    if (!to_score && !to_sustained) {
      // A moderate plateau: one resync burst per plateau.
      if (!plateau_resync_done && plateau_condition && !pt84_resync_sent_this_tick) {
        const uint32_t n = o.plateau_total >= kStrongThreshold ? 4 : 3;
        const bool ok = send_resync(n);
        // Set only on success and kept until start, so this burst succeeds once per session.
        plateau_resync_done = ok;
        KvLine l = head("qoVASKgtk MODERATE_PT85_RENDER_ACCEPTANCE_PLATEAU_RESYNC:");
        l.u("sample_rate", o.rate)
            .u("packet_frames", m)
            .u("pt85_plateau_packets_total", o.plateau_total)
            .u("pt85_plateau_frames_total", o.plateau_total * m)
            .u("moderate_threshold_packets", kModerateThreshold)
            .u("moderate_threshold_frames", kModerateThreshold * m)
            .u("strong_threshold_packets", kStrongThreshold)
            .u("strong_threshold_frames", kStrongThreshold * m)
            .u("old_sustained_threshold_packets", kSustainedThreshold)
            .u("old_sustained_threshold_frames", kSustainedThreshold * m)
            .u("pt85_requested_total", pt85_requested_total)
            .u("pt85_fulfilled_total", pt85_fulfilled_total)
            .u("pt84_age_frames", o.pt84_age_frames)
            .u("pt84_age_packets", o.pt84_age_packets)
            .b("sender_transport_clean", o.clean)
            .u("queue_depth_packets", in.health_now.packet_spsc_depth_now)
            .u("pt84_resync_burst_requested", n)
            .b("pt84_resync_sent", ok)
            .text(" action=control_side_pt84_resync_for_moderate_receiver_render_distress_plateau");
        common_tail(l);
        log(l.str());
      }
      to_sustained = true;
    }
    if (to_sustained && !to_score) {
      // Sustained pressure since the last burst: a burst sized by the pressure.
      if (streak_now() == 0 && o.pressure_since_last >= kSustainedThreshold && !pt84_resync_sent_this_tick) {
        const uint32_t n =
            o.pressure_since_last >= kRunawayThreshold ? 6 : (o.pressure_since_last >= kSevereThreshold ? 4 : 3);
        const bool ok = send_resync(n);
        KvLine l = head("qoVASKgtk SUSTAINED_PT85_PRESSURE_PT84_RESYNC:");
        l.u("pt85_pressure_packets_since_last_pt84", o.pressure_since_last)
            .u("pt85_pressure_frames_since_last_pt84", o.pressure_since_last * m)
            .u("pt85_fulfilled_packets_since_last_pt84", o.fulfilled_since_last)
            .u("pt85_requested_packets_since_last_pt84", o.requested_since_last)
            .u("pt85_fulfilled_packets_total_now", pt85_fulfilled_total)
            .u("pt85_requested_packets_total_now", pt85_requested_total)
            .u("pressure_threshold_packets", kSustainedThreshold)
            .u("pressure_threshold_frames", kSustainedThreshold * m)
            .u("severe_threshold_packets", kSevereThreshold)
            .u("severe_threshold_frames", kSevereThreshold * m)
            .u("runaway_threshold_packets", kRunawayThreshold)
            .u("runaway_threshold_frames", kRunawayThreshold * m)
            .b("sustained_pt85_severe", o.pressure_since_last >= kSevereThreshold)
            .b("receiver_render_distress", o.pressure_since_last >= kRunawayThreshold)
            .u("pt84_resync_burst_requested", n)
            .b("pt84_resync_sent", ok)
            .text(" audio_frame_math_authority=true arbitrary_ms_cutoff=false "
                  "action=control_side_pt84_resync_burst_for_sustained_fulfilled_pt85_pressure "
                  "fulfilled_pt85_alone_flush=false rebuild=false silence_failure=false pcm_alac_unchanged=true "
                  "rtp_timestamp_step_preserved=" +
                  std::to_string(m) + " rtp_thread_control_io=false");
        log(l.str());
      }
    }
  }

  // ---- network-cache score -------------------------------------------------
  int32_t inc = 0;
  // Example: one new PT85 request, 20 late events and 2.0 ms of jitter add 1 + 1 + 1 = 3.
  if (o.pt85_delta > 0) inc += 1;
  if (o.missed_delta > 0) inc += 4;
  if (o.feedback_fail_delta > 0) inc += 3;
  if (o.feedback_fail_streak >= 2) inc += 6;
  if (o.late_delta > 50) {
    inc += 3;
  } else if (o.late_delta > 10) {
    inc += 1;
  }
  if (o.seq_gap_delta > 0 || o.ts_gap_delta > 0) inc += 4;
  if (in.health_now.jitter_ms > 3.0) {
    inc += 3;
  } else if (in.health_now.jitter_ms > 1.0) {
    inc += 1;
  }
  // The score stays within 0 to 100. Any increment resets the run of clean windows, and each quiet
  // tick decays the score by one and extends that run.
  if (inc > 0) {
    network_cache_score = std::min(network_cache_score + inc, 100);
    clean_packet_windows = 0;
  } else {
    network_cache_score = std::max(network_cache_score - 1, 0);
    clean_packet_windows += 1;
  }
  // Jitter alone can change the score without this line, since it is not among these triggers.
  const bool score_line = o.pt85_delta != 0 || o.requested_packet_delta != 0 || o.fulfilled_delta != 0 ||
                          o.missed_delta != 0 || o.route_delta != 0 || o.interface_delta != 0 ||
                          o.seq_gap_delta != 0 || o.ts_gap_delta != 0 || o.feedback_fail_delta != 0 ||
                          o.late_delta > 10;
  if (score_line) {
    KvLine l("qoVASKgtk NETWORK_CACHE_SCORE:");
    l.i("score", network_cache_score)
        .i("clean_packet_windows", clean_packet_windows)
        .text(" glitch_score_authority=packet_windows_not_seconds")
        .u("pt85_delta", o.pt85_delta)
        .u("pt85_requested_packet_delta", o.requested_packet_delta)
        .u("pt85_fulfilled_delta", o.fulfilled_delta)
        .u("pt85_missed_delta", o.missed_delta)
        .u("rtx_pressure_streak", rtx_pressure_streak)
        .u("rtx_fulfilled_pressure_streak", rtx_fulfilled_pressure_streak)
        .u("route_event_delta", o.route_delta)
        .u("interface_event_delta", o.interface_delta)
        .b("hard_network_evidence", o.hard_network_evidence)
        .u("feedback_fail_delta", o.feedback_fail_delta)
        .u("feedback_fail_streak", o.feedback_fail_streak)
        .u("late_delta", o.late_delta)
        .u("reservoir_low_streak", 0)
        .u("current_cache_ms", in.cache_ms)
        .s("current_cache_label", in.cache_label.empty() ? "unknown" : in.cache_label)
        .text(" policy=backlog_first_safe_recovery_no_audio_profile_raise_fulfilled_pt85_alone_no_flush_no_rebuild");
    log(l.str());

    // ---- retransmit activity the backlog can take ----------------------------
    if (o.pt85_delta != 0 || o.requested_packet_delta != 0 || o.fulfilled_delta != 0) {
      bool ok = false;
      if (o.timing_freshness && o.clean && o.pt84_age_frames >= kStalePackets * m && o.action_cooldown_ok &&
          !pt84_resync_sent_this_tick) {
        ok = send_resync(2);
        if (ok) {
          move_anchor();
          early_resync_done = true;
        }
      }
      KvLine a("qoVASKgtk BACKLOG_SAFE_RECOVERY_RTX_ACTIVITY:");
      a.u("pt85_delta", o.pt85_delta)
          .u("requested_packet_delta", o.requested_packet_delta)
          .u("fulfilled_delta", o.fulfilled_delta)
          .u("missed_delta", o.missed_delta)
          .u("pressure_streak", rtx_pressure_streak)
          .u("fulfilled_pressure_streak", rtx_fulfilled_pressure_streak)
          .u("cache_depth", in.rtx_now.size)
          .u("cache_capacity", in.rtx_now.capacity)
          .u("pt84_age_packets", o.pt84_age_packets)
          .u("pt84_suspicion_threshold_packets", kStalePackets)
          .b("sender_transport_clean", o.clean)
          .b("action_cooldown_ok", o.action_cooldown_ok)
          .text(" rewired_existing_backlog_safe_rtx_activity=true")
          .b("pt84_resync_sent", ok)
          .s("action", ok ? "control_side_pt84_resync_for_sparse_pt85_using_existing_backlog_safe_rtx_activity"
                          : "observe_successful_rtx_pressure_pt84_only_unless_hard_network_evidence");
      common_tail(a);
      log(a.str());
    }
  }

  // ---- a PT84 alone when unfulfilled or fulfilled pressure repeats --------
  if (streak_now() == 0 && !pt84_resync_sent_this_tick &&
      ((unfulfilled_streak == 2 && o.missed_delta > 0) ||
       (rtx_fulfilled_pressure_streak == 2 && o.fulfilled_delta >= kFulfilledPressurePackets))) {
    const bool ok = send_resync(3);
    KvLine l("qoVASKgtk BACKLOG_SAFE_RECOVERY_RTX_PT84_ONLY:");
    l.u("unfulfilled_streak", unfulfilled_streak)
        .u("fulfilled_pressure_streak", rtx_fulfilled_pressure_streak)
        .b("hard_network_evidence", o.hard_network_evidence)
        .b("pt84_resync_sent", ok)
        .text(" action=pt84_resync_no_FLUSH_no_rebuild_audio_layer_unchanged");
    log(l.str());
  }
  // Cleared so that run_resync_burst called outside a tick returns false.
  tick_ports_ = nullptr;
}

}  // namespace qov
