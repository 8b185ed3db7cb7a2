/*
 * Runs a session's health monitor: after a baseline pass, each tick builds the one-second
 * master-clock line, feeds an observation to the buffer governor and, for the live capture only,
 * applies its decision. The tick then runs the sequence-wrap watch, counter-reset reporting, the
 * five-second aggregate, the idle park, the PT85/PT84 policy and the render-poisoned check. Every
 * outside effect goes through a MonitorPorts function object. State carried from tick to tick
 * lives in MonitorRun: the previous-second record, the five-second accumulator and its baseline
 * snapshots, the idle counters and the PT85 stage. The loop ends on a monitor stop, a capture
 * stop, or a render-poisoned verdict, which first requests a rebuild.
 */
#include "health/monitor_run.hpp"

#include <cstdio>

#include "discovery/stream_choice.hpp"
#include "health/kv_line.hpp"
#include "health/pt85_policy.hpp"
#include "health/render_health_lines.hpp"
#include "health/render_poisoned.hpp"
#include "sources/source_types.hpp"

namespace qov {

namespace {

using Governor = QoZyproRuntimeBufferGovernorMachine;
using GraphPhase = QoZyproWip016GraphAuthority::Phase;

// The size of the 16-bit RTP sequence number space.
constexpr uint64_t kSeqSpace = 65536;
// The watch starts logging once the next sequence number is within this many values of the wrap.
constexpr uint64_t kSeqPrewrapMargin = 2048;
// Upper bound for the idle-park threshold; parsed values above it are clamped to it.
constexpr uint64_t kIdleParkMaxSeconds = 86400;

// Formats the value as lowercase hex with a 0x prefix, as the counter-reset line prints masks and
// flags.
std::string hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Fixed six-decimal text for the continuity detail's doubles.
std::string fix6(double v) { return KvLine::fmt("%.*f", 6, v); }

// Leading decimal digits, clamped; absent, empty or without digits is 0.
uint64_t parse_idle_park_seconds(const std::optional<std::string>& v) {
  if (!v) return 0;
  uint64_t n = 0;
  bool any = false;
  for (char c : *v) {
    if (c < '0' || c > '9') break;
    any = true;
    // Once n passes the cap it stops growing, so the multiply cannot overflow. For example,
    // "100000" reaches 100000 and stays there, then clamps to 86400. "90x" stops at the 'x' and
    // gives 90.
    n = n > kIdleParkMaxSeconds ? n : n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!any) return 0;
  return n > kIdleParkMaxSeconds ? kIdleParkMaxSeconds : n;
}

// Holds references to the args and ports it was built from; both must outlive run().
class MonitorRun {
 public:
  // Dereferences the flags, graph, RTSP and governor pointers; run_monitor_loop has already
  // checked them for null.
  MonitorRun(const MonitorSessionArgs& a, const MonitorPorts& p)
      : a_(a), p_(p), f_(*a.flags), graph_(*a.graph_authority), rtsp_(*a.rtsp_session_machine),
        gov_(*a.buffer_governor_machine) {
    source_ = as_label(static_cast<AudioSourceMode>(a.source_mode));
    profile_ = health_profile_label(a.buffer_profile);
    // A zero sample rate falls back to 44100 for the millisecond conversions. A zero packet size
    // falls back to 352 in pf0_, which serves as a divisor in the ceiling packet counts and
    // therefore must not be zero.
    rate_ = a.sample_rate == 0 ? 44100 : a.sample_rate;
    pf0_ = a.packet_frames == 0 ? 352 : a.packet_frames;
  }

  // start() takes the baseline once. Each later pass waits up to ten sleep steps and then runs one
  // tick.
  void run() {
    start();
    for (;;) {
      if (f_.monitor_stop.load() || f_.capture_stop.load()) break;
      // The stop flags are polled between steps, so a stop is seen within one step instead of
      // after the whole wait.
      for (int i = 0; i < 10; ++i) {
        if (f_.monitor_stop.load() || f_.capture_stop.load()) break;
        p_.sleep_step();
      }
      // A capture stop raised during the wait lets this tick run once more.
      if (f_.monitor_stop.load()) break;
      // tick() returns false only after render-poisoned recovery has requested a rebuild.
      if (!tick()) break;
    }
    log("qoVASKgtk MASTER_CLOCK_GRAPH_HEALTH_THREAD_EXIT: stopped=true");
  }

 private:
  // With no log port, lines are dropped.
  void log(const std::string& line) const {
    if (p_.log) p_.log(line);
  }
  // With no clock port, time reads as 0, so the graph lines and the inputs' qpc_100ns carry 0.
  uint64_t now_ns() const { return p_.steady_ns ? p_.steady_ns() : 0; }
  std::optional<std::string> env(const char* name) const { return p_.env ? p_.env(name) : std::nullopt; }
  // Matching ignores ASCII case. For example, "TRUE" or "On" enables the setting, while "2" or an
  // unset variable does not.
  bool env_on(const char* name) const {
    const auto v = env(name);
    if (!v) return false;
    std::string t = *v;
    for (char& c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return t == "1" || t == "true" || t == "yes" || t == "on" || t == "debug" || t == "trace";
  }
  // The shared tick counter; it is incremented once per tick, in step 15, so earlier steps of a
  // tick see the count from before that tick.
  uint64_t ticks() const { return a_.monitor_ticks->load(); }

  // The record is reset first, so no field from an older second survives. The stream fills it, and
  // the three feedback counters are loaded here because fill_prev_from_stream does not set them.
  void refresh_prev(const QoStreamHealthSnapshot& s, const QoRtxHealthSnapshot& x) {
    prev_ = MasterClockHealthPrev{};
    fill_prev_from_stream(prev_, s, x);
    prev_.feedback_attempts = f_.feedback_attempts.load();
    prev_.feedback_ok = f_.feedback_ok.load();
    prev_.feedback_fail = f_.feedback_fail.load();
  }

  // Sets the baselines that the first tick measures against, so its deltas cover the time since
  // start and not everything counted since zero.
  void start() {
    log("qoVASKgtk WIP016_MASTER_CLOCK_GRAPH_HEALTH_READY: interval_ms=1000 always_on=true heavy_log=false "
        "single_global_master_graph=true no_second_global_master_clock_graph=true "
        "authority_layer=rtsp_state_machine_graph_epoch media_tick_slave=rtp_44100 producer_drives_rtp=false "
        "smart_hanoi=true network_state_classifier=true rfc3550_rfc4588_style=true "
        "gentle_pll_active=no_pop_opt_in purpose=glitch_pause_diagnosis_without_GB_logs " +
        graph_.one_line("graph_authority", now_ns()));
    // The stream and retransmit baselines are taken as two separate snapshots, not as one
    // consistent pair.
    const QoStreamHealthSnapshot s = p_.stream_snapshot();
    const QoRtxHealthSnapshot x = p_.rtx_snapshot();
    refresh_prev(s, x);
    health_5s_prev_ = s;
    shadow_prev_tick_ = p_.shadow_snapshot();
    // The per-tick shadow baseline and the five-second shadow baseline come from two separate
    // snapshot calls.
    shadow_5s_prev_ = p_.shadow_snapshot();
    sample_5s_ = AudioRenderHealthSample{};
    pt85_.start(x, shadow_prev_tick_);
    // A threshold of 0 disables the idle park, because the parser maps an absent, empty or
    // non-numeric value to 0.
    idle_park_seconds_ = parse_idle_park_seconds(env(kIdleParkSecondsEnv));
    idle_park_enabled_ = idle_park_seconds_ != 0;
    log(std::string("qoAP_ RC2A6_PATCH1_IDLE_PARK_POLICY: enabled=") + health_tf(idle_park_enabled_) +
        " threshold_seconds=" + std::to_string(idle_park_seconds_) +
        " requires_prior_media_active=true action=clean_session_park_not_rebuild default_disabled=true "
        "env=QOZYPRO_RC2A6_IDLE_PARK_SECONDS");
  }

  // One tick; false leaves the loop (render-poisoned recovery).
  bool tick() {
    // 1. One-second line.
    AudioRenderHealthSample sample;
    {
      // The inputs are gathered from separate loads and snapshots, so they describe roughly the
      // same moment rather than one atomic instant.
      MasterClockHealthInputs in;
      in.session_id = a_.session_id;
      in.source_name = source_;
      in.profile = static_cast<AirRxBufferProfile>(a_.buffer_profile);
      in.stream = p_.stream_snapshot();
      in.rtx = p_.rtx_snapshot();
      in.feedback_attempts = f_.feedback_attempts.load();
      in.feedback_ok = f_.feedback_ok.load();
      in.feedback_fail = f_.feedback_fail.load();
      in.feedback_fail_streak = f_.feedback_fail_streak.load();
      in.rebuild_requested = f_.rebuild_requested();
      in.packet_frames = a_.packet_frames;
      // This is the loop's only call that takes the reservoir view, so each energy window is
      // consumed exactly once per tick.
      in.reservoir = p_.take_reservoir_view();
      // Nanoseconds divided by 100 give 100-ns units.
      in.qpc_100ns = now_ns() / 100;
      // Building the line also fills sample, which every later step of the tick reads.
      log(build_master_clock_health_1s_line(in, prev_, &sample));
    }

    // 2. Observation and decision.
    const QoStreamHealthSnapshot health_obs = p_.stream_snapshot();
    const uint32_t streak = f_.feedback_fail_streak.load();
    Governor::Observation o;
    // Only source mode 0 reports a source queue. For example, 4410 core frames at 44100 Hz is 100
    // ms.
    o.source_queue_ms = a_.source_mode == 0 ? sample.hanoi_core_frames * 1000 / rate_ : 0;
    o.hanoi_ms = sample.hanoi_core_frames * 1000 / rate_;
    o.ddr_ms = health_obs.ddr_cache_frames * 1000 / rate_;
    o.decoder_stall_ms = 0;
    o.sample_rate = a_.sample_rate;
    o.packet_frames = a_.packet_frames;
    o.rtp_late_events_delta = sample.rtp_late_events_delta;
    o.rtp_reset_events_delta = sample.rtp_reset_events_delta;
    o.true_source_starved = sample.source_starved;
    o.feedback_fail_streak = streak;
    // Source modes 0 to 2 map by value onto SourceKind; any other mode becomes None.
    o.source = a_.source_mode <= 2 ? static_cast<SourceKind>(a_.source_mode) : SourceKind::None;
    o.estimated_live_backlog_frames = health_obs.ddr_cache_frames;
    // The queue depth counted in packets, converted to frames with the raw packet size.
    o.packet_spsc_frames = health_obs.packet_spsc_depth_now * a_.packet_frames;
    // With no active ceiling reported, eight packets are assumed; at 352 frames per packet that is
    // 2816 frames.
    o.packet_spsc_active_ceiling_frames = health_obs.packet_spsc_active_ceiling_frames != 0
                                              ? health_obs.packet_spsc_active_ceiling_frames
                                              : 8 * a_.packet_frames;
    o.packet_spsc_packets = health_obs.packet_spsc_depth_now;
    // The shortfall below the ceiling, floored at zero. For example, a ceiling of 2816 with 3
    // packets (1056 frames) queued gives 1760 frames, and (1760+351)/352 rounds up to 5 packets.
    o.queue_starved_frames = o.packet_spsc_active_ceiling_frames > o.packet_spsc_frames
                                 ? o.packet_spsc_active_ceiling_frames - o.packet_spsc_frames
                                 : 0;
    o.queue_starved_packets = (o.queue_starved_frames + pf0_ - 1) / pf0_;
    {
      const bool stopped = graph_.stop_requested();
      const GraphPhase ph = graph_.phase();
      // Only Running and SoftReanchor count as running, and only while no graph stop has been
      // requested.
      o.graph_running_like = !stopped && (ph == GraphPhase::Running || ph == GraphPhase::SoftReanchor);
    }
    // Two or more consecutive feedback failures mark control as degraded.
    o.control_degraded = streak >= 2;
    o.receiver_pll_enabled = health_obs.receiver_pll_enabled;
    o.receiver_pll_locked = health_obs.receiver_pll_locked;
    // A non-positive sample age is reported as 0.
    o.receiver_pll_last_sample_age_ms =
        health_obs.receiver_pll_last_sample_age_ms > 0 ? static_cast<uint64_t>(health_obs.receiver_pll_last_sample_age_ms)
                                                       : 0;
    std::string decision_line;
    // decide() fills decision_line; that line is logged in step 5, after the audit and the
    // execution.
    const Governor::Decision decision = gov_.decide(o, decision_line);

    // 3. Frame-quantum audit.
    if (o.packet_spsc_frames < a_.packet_frames || sample.rtp_late_events_delta != 0 ||
        sample.rtp_reset_events_delta != 0) {
      KvLine l("qoAP_ GLOBAL_MASTER_CLOCK_FRAME_QUANTUM_AUDIT:");
      l.s("source", source_);
      queue_keys(l, o, health_obs, sample, false);
      l.u("rtp_late_events_total", health_obs.rtp_late_events_total)
          .u("rtp_reset_events_total", health_obs.rtp_reset_events_total)
          .s("buffer_governor_state", Governor::name(gov_.state()))
          .text(" m1_m10_transport_still_ok=true pcm_alac_unchanged=true rtp_timestamp_step_preserved=" +
                std::to_string(a_.packet_frames) +
                " frame_quantum_authority=true variable_sample_rate_math=true arbitrary_ms_policy_authority=false "
                "rtsp_rebuild=false silence_classifier=false");
      log(l.str());
    }

    // 4. Governor execution: only the live capture is trimmed or reprimed.
    if (a_.source_mode == 1) {
      if (p_.apply_governor_decision) p_.apply_governor_decision(decision);
      if (decision.action == Governor::Action::WasapiDdrSpscReprimeOnClockStarved) {
        // With no reprime port, or a null handle behind it, requested stays false and the line
        // still prints.
        const bool requested =
            p_.request_reprime ? p_.request_reprime(o.packet_spsc_active_ceiling_frames, a_.packet_frames,
                                                    decision.reason)
                               : false;
        KvLine l("qoAP_ WASAPI_DDR_SPSC_REPRIME_CONSOLIDATED_EVAL:");
        l.s("source", source_);
        queue_keys(l, o, health_obs, sample, true);
        l.u("ddr_cache_frames", health_obs.ddr_cache_frames)
            .u("ddr_target_frames", health_obs.ddr_target_frames)
            .b("reprime_requested", requested)
            .text(" action=graph_authority_pause_sender_dequeue_until_packet_spsc_refilled "
                  "global_master_clock_graph_preserved=true existing_global_master_clock_gate_preserved=true "
                  "reprime_authority=true_source_starved_underflow_only boundary_governor_restored=true "
                  "pcm_mutation=false alac_mutation=false rtp_timestamp_mutation=false rtp_sequence_mutation=false "
                  "flush=false rebuild=false silence_classifier=false pt85_trigger=false rtp_thread_control_io=false "
                  "frame_domain_authority=true arbitrary_ms_cutoff=false");
        log(l.str());
      }
    }
    // 5. The decision line.
    if (!decision_line.empty()) log(decision_line);
    // 6. Ten-second governor line (ticks 1, 11, 21, ...).
    if (ticks() % 10 == 0) log(gov_.one_line("qoAP_ WIP016H11K_BUFFER_GOVERNOR_10S"));

    // 7. The tick's snapshots for the rest of it.
    const QoRtxHealthSnapshot rtx_now = p_.rtx_snapshot();
    const QoStreamHealthSnapshot health_now = p_.stream_snapshot();

    // 8. Sequence-wrap watch.
    seq_wrap_watch(health_now);

    // 9. Counter-reset event.
    if (sample.counter_reset_detected) counter_reset_line(sample, health_now);

    // 10. Five-second aggregate.
    fold_5s(sample);

    // 11. Media activity.
    const bool active = sample.rtp_packets_delta != 0 || sample.ingress_frames_delta != 0 ||
                        sample.alac_packets_delta != 0 || sample.source_energy_samples_1s != 0 ||
                        sample.source_rms_1s > 1e-7;
    if (active) {
      // Any activity resets the idle count; idle seconds only start counting after the first
      // active second.
      media_idle_seconds_ = 0;
      media_active_seen_ = true;
    } else if (media_active_seen_) {
      ++media_idle_seconds_;
    }

    // 12. Five-second block (the 5th, 10th, ... tick).
    if ((ticks() + 1) % 5 == 0) five_second_block(ticks() + 1, health_now);

    // 13. Idle park: ends the session as a stop would, never as a rebuild.
    if (!idle_park_requested_ && idle_park_enabled_) {
      // Once the park is requested it is never evaluated again. The capture stop set below ends
      // the loop at the top of the next pass.
      idle_park_requested_ = media_idle_seconds_ >= idle_park_seconds_ && media_active_seen_;
      if (idle_park_requested_) {
        log("qoAP_ RC2A6_PATCH1_PROLONGED_IDLE_PARK: session_id=" + std::to_string(a_.session_id) +
            " media_state=idle_after_active idle_seconds=" + std::to_string(media_idle_seconds_) +
            " threshold_seconds=" + std::to_string(idle_park_seconds_) +
            " action=session_stop_clean_park recovery_requested=false graph_rebuild=false "
            "behavior_authority=explicit_opt_in_idle_policy");
        f_.capture_stop.store(true);
      }
    }

    // 14. Lab survival milestone (the lab controller is never on in a real run).
    if (health_now.beta1a5_survival_pass && !experiment30_pass_logged_) {
      // With no ack port the milestone counts as logged. If the ack returns false, the line
      // repeats on each later tick while the pass flag holds.
      experiment30_pass_logged_ = p_.experiment30_ack ? p_.experiment30_ack() : true;
      log("qoAP_RC1 EXPERIMENT30_SURVIVAL_360S_PASS: elapsed_sec=" + std::to_string(health_now.beta1a5_elapsed_sec) +
          " rtp_reset_events=" + std::to_string(health_now.rtp_reset_events_total) +
          " seq_gap_count=" + std::to_string(health_now.seq_gap_total) +
          " timestamp_gap_count=" + std::to_string(health_now.timestamp_gap_total) +
          " ddr_underflow_packets=" + std::to_string(health_now.ddr_underflow_packets) +
          " ddr_continuity_packets=" + std::to_string(health_now.ddr_continuity_packets) +
          " action=continue_playback_milestone_only");
    }

    // 15. The reservoir block for the PT85 stage, the tick count, the audio render line.
    const HanoiCacheTarget cache = p_.reservoir_cache ? p_.reservoir_cache() : HanoiCacheTarget{};
    // Risk is cleared before the render line and the continuity text, so both report it as false.
    sample.render_risk = false;
    // The increment comes before the render line, so the continuity windows and the PT85 tick
    // count both see the new count.
    a_.monitor_ticks->fetch_add(1);
    log(audio_render_health_1s_line(a_.session_id, sample));

    // 16. Render-continuity text.
    if (a_.render_continuity_mutex != nullptr && a_.render_continuity_detail != nullptr) {
      // The detail string is shared under this mutex; it is written only when both the mutex and
      // the string were supplied.
      std::lock_guard lock(*a_.render_continuity_mutex);
      *a_.render_continuity_detail = continuity_detail(sample);
    }

    // 17. PT85/PT84 policies.
    Pt85TickInputs pin;
    pin.rtx_now = rtx_now;
    pin.rtx_prev = prev_.rtx;
    // This fresh shadow snapshot becomes the next tick's per-tick baseline at the end of this
    // tick.
    pin.shadow_now = p_.shadow_snapshot();
    pin.shadow_prev = shadow_prev_tick_;
    pin.health_now = health_now;
    // The previous stream comes from prev_, which the end of the last tick (or start()) set.
    pin.health_prev = prev_.stream;
    pin.sample = sample;
    pin.feedback_fail_now = f_.feedback_fail.load();
    pin.feedback_fail_prev = prev_.feedback_fail;
    pin.feedback_fail_streak = f_.feedback_fail_streak.load();
    pin.source_mode = a_.source_mode;
    pin.profile = a_.buffer_profile;
    pin.sample_rate = a_.sample_rate;
    pin.packet_frames = a_.packet_frames;
    pin.monitor_ticks = ticks();
    pin.cache_ms = cache.hanoi_cache_ms;
    pin.cache_label = cache.hanoi_cache_label != nullptr ? cache.hanoi_cache_label : "";
    {
      const auto sw = env(kDisableTimingFreshnessEnv);
      // The switch is set only when the variable exists and timing_freshness_switch_set accepts
      // its text.
      pin.timing_freshness_switch = sw && timing_freshness_switch_set(sw->c_str());
    }
    Pt85Ports pp;
    pp.burst = p_.pt84_burst;
    pp.feedback_fail_streak_now = [this] { return f_.feedback_fail_streak.load(); };
    pp.log = [this](const std::string& l) { log(l); };
    pt85_.run_tick(pin, pp);

    // 18. Render-poisoned verdict.
    RenderPoisonedInputs rv;
    rv.pt85_requested_total = pt85_.pt85_requested_total;
    rv.pt85_fulfilled_total = pt85_.pt85_fulfilled_total;
    rv.pt86_send_failed = pin.shadow_now.pt86_send_failed;
    rv.pt84_tx = pin.shadow_now.pt84_tx;
    rv.pt84_age_ms = pin.shadow_now.pt84_age_ms;
    rv.udp_fail = pin.shadow_now.udp_fail;
    rv.route_event_delta = pt85_.route_event_delta;
    rv.interface_event_delta = pt85_.interface_event_delta;
    rv.health_now = health_now;
    rv.feedback_fail_streak = f_.feedback_fail_streak.load();
    rv.pt84_resync_sent_this_tick = pt85_.pt84_resync_sent_this_tick;
    rv.plateau_resync_done = pt85_.plateau_resync_done;
    rv.early_resync_done = pt85_.early_resync_done;
    rv.pt85_fulfilled_at_last_resync = pt85_.pt85_fulfilled_at_last_resync;
    rv.rebuild_requested = f_.rebuild_requested();
    rv.global_stop = p_.global_stop ? p_.global_stop() : false;
    // A true verdict skips the end-of-tick refresh and leaves the loop after recovery.
    if (render_poisoned_verdict(rv)) {
      render_poisoned_recovery(rv);
      return false;
    }

    // 19. End of tick.
    refresh_prev(p_.stream_snapshot(), p_.rtx_snapshot());
    shadow_prev_tick_ = pin.shadow_now;
    return true;
  }

  // The queue keys shared by the audit and the reprime line.
  void queue_keys(KvLine& l, const Governor::Observation& o, const QoStreamHealthSnapshot& h,
                  const AudioRenderHealthSample& sample, bool reprime) const {
    // The reprime variant adds the ceiling in packets. The audit variant adds the below-one-packet
    // flag instead.
    l.q("profile", profile_)
        .u("sample_rate", a_.sample_rate)
        .u("packet_frames", a_.packet_frames)
        .u("active_ceiling_frames", o.packet_spsc_active_ceiling_frames);
    if (reprime) l.u("active_ceiling_packets", (o.packet_spsc_active_ceiling_frames + pf0_ - 1) / pf0_);
    l.u("active_queued_frames", o.packet_spsc_frames)
        .u("active_queued_packets", h.packet_spsc_depth_now)
        .u("queue_starved_frames", o.queue_starved_frames)
        .u("queue_starved_packets", o.queue_starved_packets);
    if (!reprime) l.b("queue_starved_below_one_packet", o.packet_spsc_frames < a_.packet_frames);
    l.u("rtp_late_events_delta", sample.rtp_late_events_delta)
        .u("rtp_reset_events_delta", sample.rtp_reset_events_delta);
  }

  void seq_wrap_watch(const QoStreamHealthSnapshot& h) {
    // The watch applies only to stream type 96 and only when a last sequence number is known.
    if (a_.stream_type != 96 || !h.rtp_last_seq_valid) return;
    const uint64_t last = h.rtp_last_seq;
    // For example, last 65535 gives next 0 and until 0. Last 63999 gives next 64000, which is at
    // least 65536-2048 = 63488, so until is 1536. Last 1000 returns with nothing logged.
    const uint64_t next = (last + 1) % kSeqSpace;
    uint64_t until = 0;
    if (next == 0) {
      until = 0;
    } else if (next >= kSeqSpace - kSeqPrewrapMargin) {
      until = kSeqSpace - next;
    } else {
      return;
    }
    // Nothing is logged while a global stop is set.
    if (p_.global_stop && p_.global_stop()) return;
    const uint64_t last_ts = h.rtp_last_ts_valid ? h.rtp_last_ts : 0;
    const auto values = [&](bool with_wrap) {
      std::string t = std::to_string(h.rtp_packets_total) + " raw_seq_prewrap_margin_packets=" +
                      std::to_string(kSeqPrewrapMargin) + " seq_space_packets=" + std::to_string(kSeqSpace) +
                      " packets_until_raw_seq_wrap=" + std::to_string(until) + " last_seq=" + std::to_string(last) +
                      " next_seq=" + std::to_string(next);
      if (with_wrap) t += " wrap_count=" + std::to_string(h.rtp_wraps);
      t += " last_timestamp=" + std::to_string(last_ts);
      return t;
    };
    // The opt-in rekey fires only while no rebuild has been requested yet. It tears down RTSP,
    // requests a graph rebuild, wakes the media threads and flags the rebuild, then returns
    // without the observe line.
    if (env_on(kLegacySeq16RekeyEnv) && !f_.rebuild_requested()) {
      const std::string reason = "rtp_seq16_seq_only_nonce_prewrap_rekey_lab_opt_in";
      std::string teardown;
      rtsp_.teardown(teardown, reason);
      (void)graph_.request_rebuild(reason);
      if (p_.notify_media) p_.notify_media();
      f_.request_rebuild();
      if (!teardown.empty()) log(teardown);
      log("qoAP_ KSGAP6_RTP_SEQ16_PREWRAP_LEGACY_REKEY_OPT_IN: "
          "reason=env_QOZYPRO_KSGAP6_ENABLE_LEGACY_SEQ16_PREWRAP_REKEY "
          "action=stop_current_stream_and_full_HKP_SETUP_RECORD_rebuild_lab_only production_default=disabled "
          "rtp_packets_total=" +
          values(false) +
          " rtp_timestamp_step_preserved=352 rtp_seq_plus_one_preserved=true pt86_shape_unchanged=true "
          "ddr_spsc_change=false silence_classifier=false pt85_trigger=false rtsp_feedback_change=false " +
          graph_.one_line("graph_authority", now_ns()));
      return;
    }
    // The observe line is printed once per wrap count. It stays quiet through the rest of the
    // prewrap window and prints again after the wrap counter changes.
    if (seq16_observe_logged_ && h.rtp_wraps == seq16_logged_wrap_count_) return;
    seq16_logged_wrap_count_ = h.rtp_wraps;
    log("qoAP_ KSGAP6_RTP_SEQ16_WRAP_CONTINUITY_OBSERVE_ONLY: reason=RFC3550_extended_sequence_authority "
        "action=keep_running_no_full_rekey_no_session_stop legacy_prewrap_rekey_opt_in=false rtp_packets_total=" +
        values(true) +
        " rtp_timestamp_step_preserved=352 rtp_seq_plus_one_preserved=true packet_spsc_preserved=true "
        "media_epoch_preserved=true no_zero_media_window=true ddr_spsc_change=false silence_classifier=false "
        "pt85_trigger=false rtsp_feedback_change=false " +
        graph_.one_line("graph_authority", now_ns()));
    seq16_observe_logged_ = true;
  }

  // Each event gets the next id. Capture diagnostics are gathered only for source mode 1; other
  // modes mark a default snapshot as consistent.
  void counter_reset_line(const AudioRenderHealthSample& sample, const QoStreamHealthSnapshot& h) {
    ++counter_reset_event_id_;
    const bool live = a_.source_mode == 1;
    PipeWireDiagnosticSnapshot d;
    if (live && p_.capture_diagnostics) d = p_.capture_diagnostics();
    if (!live) d.consistent = true;
    const rc2a::Snapshot shadow = p_.shadow_snapshot();
    KvLine l("qoAP_ RC2A6_PATCH2_COUNTER_RESET_EVENT:");
    // graph_generation prints the session id. The two capture-flag booleans print bits 0 and 1 of
    // capture_flags.
    l.u("counter_reset_event_id", counter_reset_event_id_)
        .u("session_id", a_.session_id)
        .u("graph_generation", a_.session_id)
        .u("transport_generation", shadow.generation)
        .s("source_mode", source_)
        .b("wasapi_forensics_applicable", live)
        .u("source_generation", d.source_generation)
        .u("endpoint_generation", d.endpoint_generation)
        .s("reset_mask", hex(sample.counter_regression_mask))
        .u("previous_pcm_frames", sample.prev_ingress_frames)
        .u("current_pcm_frames", sample.cur_ingress_frames)
        .u("previous_alac_packets", sample.prev_alac_packets)
        .u("current_alac_packets", sample.cur_alac_packets)
        .u("previous_rtp_packets", sample.prev_rtp_packets)
        .u("current_rtp_packets", sample.cur_rtp_packets)
        .u("previous_rtp_bytes", sample.prev_rtp_bytes)
        .u("current_rtp_bytes", sample.cur_rtp_bytes)
        .u("device_position", d.device_position)
        .u("wasapi_qpc_100ns", d.qpc_100ns)
        .i("wasapi_qpc_us", d.qpc_us)
        .s("capture_flags", hex(d.capture_flags))
        .b("data_discontinuity", (d.capture_flags & 1u) != 0)
        .b("silent_buffer", (d.capture_flags & 2u) != 0)
        .u("buffer_frames", d.buffer_frames)
        .u("original_frames_total", d.original_frames_total)
        .u("resampled_frames_total", d.resampled_frames_total)
        .u("graph_submitted_frames_total", d.graph_submitted_frames_total)
        .u("endpoint_state", d.endpoint_state)
        .s("last_hresult", hex(d.last_hresult))
        .u("discontinuity_count", d.discontinuity_count)
        .u("silent_buffer_count", d.silent_buffer_count)
        .u("ddr_frames", h.ddr_cache_frames)
        .u("ddr_target_frames", h.ddr_target_frames)
        .u("packet_queue_depth", h.packet_spsc_depth_now)
        .q("endpoint_id", qo_shorten_endpoint_name(d.endpoint_id, 97))
        .q("endpoint_name", qo_shorten_endpoint_name(d.endpoint_name, 97))
        .b("snapshot_consistent", d.consistent);
    log(l.str());
  }

  // Counters are summed across the window, level values keep the latest second, and pacing-glitch
  // and counter-reset flags stay set once any second raised them. Other sample fields, reset
  // events among them, are not folded.
  void fold_5s(const AudioRenderHealthSample& s) {
    AudioRenderHealthSample& t = sample_5s_;
    t.rtp_packets_delta += s.rtp_packets_delta;
    t.rtp_bytes_delta += s.rtp_bytes_delta;
    t.rtp_late_events_delta += s.rtp_late_events_delta;
    t.ingress_frames_delta += s.ingress_frames_delta;
    t.alac_packets_delta += s.alac_packets_delta;
    t.final_pcm_zero_packets_delta += s.final_pcm_zero_packets_delta;
    t.final_pcm_marker_packets_delta += s.final_pcm_marker_packets_delta;
    t.final_pcm_real_packets_delta += s.final_pcm_real_packets_delta;
    t.seq_gap_delta += s.seq_gap_delta;
    t.timestamp_gap_delta += s.timestamp_gap_delta;
    t.final_pcm_peak_last = s.final_pcm_peak_last;
    t.final_pcm_rms_last = s.final_pcm_rms_last;
    t.source_rms_1s = s.source_rms_1s;
    t.source_peak_1s = s.source_peak_1s;
    t.source_low_energy_1s = s.source_low_energy_1s;
    t.pacing_glitch = t.pacing_glitch || s.pacing_glitch;
    t.counter_reset_detected = t.counter_reset_detected || s.counter_reset_detected;
  }

  // The window counts as active when any of the three counters moved or the latest RMS is above
  // 1e-7. Otherwise it reads as idle_after_active or idle_prestart, depending on whether media was
  // ever seen.
  void five_second_block(uint64_t elapsed_s, const QoStreamHealthSnapshot& health_now) {
    const rc2a::Snapshot shadow_now = p_.shadow_snapshot();
    const AudioRenderHealthSample& t = sample_5s_;
    const bool active =
        (t.rtp_packets_delta != 0 || t.alac_packets_delta != 0 || t.ingress_frames_delta != 0) ||
        t.source_rms_1s > 1e-7;
    const std::string media_state = active ? "active" : (media_active_seen_ ? "idle_after_active" : "idle_prestart");
    // Idle seconds are passed on in milliseconds.
    log(rc2a5_render_health_5s_line(a_.session_id, elapsed_s, t, health_now, shadow_now, shadow_5s_prev_, media_state,
                                    media_idle_seconds_ * 1000, idle_park_seconds_, idle_park_requested_));
    KvLine sc("qoAP_ FINAL_SEND_CONTENT_PROOF_5S:");
    sc.u("session_id", a_.session_id)
        .u("elapsed_s", elapsed_s)
        .text(" boundary=final_pcm16_before_alac_alac_rtp observe_only=true watchdog=false rebuild=false "
              "classifier=false silence_failure=false")
        .i("final_pcm_peak_5s", t.final_pcm_peak_last)
        .sig("final_pcm_rms_5s", t.final_pcm_rms_last, 7)
        .u("final_pcm_zero_packets_5s", t.final_pcm_zero_packets_delta)
        .u("final_pcm_marker_packets_5s", t.final_pcm_marker_packets_delta)
        .u("final_pcm_real_packets_5s", t.final_pcm_real_packets_delta)
        .u("alac_encoded_packets_5s", t.alac_packets_delta)
        .u("rtp_sent_packets_5s", t.rtp_packets_delta)
        .u("pt85_requested_5s", sat_delta(shadow_now.pt85_requested, shadow_5s_prev_.pt85_requested))
        .u("pt86_fulfilled_5s", sat_delta(shadow_now.pt86_fulfilled, shadow_5s_prev_.pt86_fulfilled))
        .u("feedback_fail_streak", shadow_now.feedback_fail_streak)
        .u("seq_gap_delta", t.seq_gap_delta)
        .u("timestamp_gap_delta", t.timestamp_gap_delta)
        .u("cumulative_final_pcm_zero_packets", health_now.final_pcm_zero_packets_total)
        .u("cumulative_final_pcm_marker_packets", health_now.final_pcm_marker_packets_total)
        .u("cumulative_final_pcm_real_packets", health_now.final_pcm_real_packets_total);
    log(sc.str());
    // This line still compares against the old five-second baselines, which are replaced only
    // afterwards.
    log(rc3a_route_suspect_packet_queue_proof_5s_line(a_.session_id, elapsed_s, health_now, health_5s_prev_,
                                                      shadow_now, shadow_5s_prev_));
    health_5s_prev_ = health_now;
    shadow_5s_prev_ = shadow_now;
    // Clearing the accumulator starts the next five-second window from zero.
    sample_5s_ = AudioRenderHealthSample{};
  }

  std::string continuity_detail(const AudioRenderHealthSample& s) const {
    // ticks() has already been incremented for this tick, so windows counts this tick too.
    std::string t = "windows=" + std::to_string(ticks());
    const auto add = [&t](const char* k, const std::string& v) {
      t += ' ';
      t += k;
      t += '=';
      t += v;
    };
    add("risk_windows", std::to_string(a_.render_risk_windows));
    add("max_render_risk_streak", std::to_string(a_.max_render_risk_streak));
    add("latest_render_risk", health_tf(s.render_risk));
    add("latest_source_rms", fix6(s.source_rms_1s));
    add("latest_source_peak", fix6(s.source_peak_1s));
    add("latest_source_clip_samples", std::to_string(s.source_clip_samples_1s));
    add("latest_source_clip_ratio", fix6(s.source_clip_ratio_1s));
    add("latest_pcm_post_gain_clip_delta", std::to_string(s.pcm_post_gain_clip_delta));
    add("latest_pcm_gain_clamp_delta", std::to_string(s.pcm_gain_clamp_delta));
    add("latest_pcm_effective_gain_db", fix6(s.pcm_effective_gain_db));
    add("latest_pcm_last_post_gain_peak", fix6(s.pcm_last_post_gain_peak));
    add("latest_rtp_late_events_delta", std::to_string(s.rtp_late_events_delta));
    add("latest_rtp_max_late_us", std::to_string(s.rtp_max_late_us));
    add("latest_pacing_glitch", health_tf(s.pacing_glitch));
    add("latest_core_frames", std::to_string(s.hanoi_core_frames));
    add("latest_target_frames", std::to_string(s.hanoi_target_frames));
    add("latest_cache_ms", std::to_string(s.hanoi_cache_ms));
    add("latest_ddr_cache_frames", std::to_string(s.ddr_cache_frames));
    add("latest_ddr_target_frames", std::to_string(s.ddr_target_frames));
    add("latest_ddr_target_ms", std::to_string(s.ddr_target_ms));
    add("latest_ddr_ratio", fix6(s.ddr_ratio));
    add("latest_ddr_ratio_target", fix6(s.ddr_ratio_target));
    add("latest_ddr_error_frames", std::to_string(s.ddr_error_frames));
    add("latest_ddr_underflow_packets", std::to_string(s.ddr_underflow_packets));
    add("latest_ddr_continuity_packets", std::to_string(s.ddr_continuity_packets));
    t += " policy=WIN015_render_continuity_plus_pcm_clip_guard_plus_pacing_glitch_probe_separate_from_M1_M10_transport";
    return t;
  }

  // In order: note the poisoning, request a graph rebuild, wake the media threads, tear down RTSP,
  // mark the runtime as recovering under its mutex, log, and raise the rebuild flag.
  void render_poisoned_recovery(const RenderPoisonedInputs& rv) {
    const std::string reason = kRenderPoisonedReason;
    if (p_.note_render_poisoned)
      p_.note_render_poisoned(a_.session_id, rv.pt85_requested_total, rv.pt85_fulfilled_total, reason);
    const bool graph_rebuild_ok = graph_.request_rebuild(reason);
    if (p_.notify_media) p_.notify_media();
    std::string teardown;
    rtsp_.teardown(teardown, reason);
    std::string recovering;
    // Marking happens only when both the mutex and the port were supplied; otherwise the
    // recovering text stays empty and is not logged.
    if (p_.runtime_mu != nullptr && p_.mark_recovering) {
      std::lock_guard lock(*p_.runtime_mu);
      p_.mark_recovering(recovering);
    }
    if (!teardown.empty()) log(teardown);
    if (!recovering.empty()) log(recovering);
    f_.request_rebuild();
    const std::string shadow_line =
        p_.shadow_line ? p_.shadow_line("RC2A_SHADOW_RECEIVER_RENDER_POISONED") : std::string();
    log(render_poisoned_recovery_line(a_.session_id, source_, a_.buffer_profile, rv, graph_rebuild_ok,
                                      a_.packet_frames, shadow_line));
  }

  // References into the caller's args and ports and into objects those args point to; none are
  // owned here.
  const MonitorSessionArgs& a_;
  const MonitorPorts& p_;
  SessionCycleFlags& f_;
  QoZyproWip016GraphAuthority& graph_;
  BrenkMirrorRtspSessionMachine& rtsp_;
  Governor& gov_;
  std::string source_;
  std::string profile_;
  uint64_t rate_ = 44100;
  uint64_t pf0_ = 352;

  // The previous second, which the line's deltas, the PT85 stage and counter-reset detection
  // compare against.
  MasterClockHealthPrev prev_;
  // Sums of the current five-second window; cleared after each five-second block.
  AudioRenderHealthSample sample_5s_;
  rc2a::Snapshot shadow_prev_tick_;
  rc2a::Snapshot shadow_5s_prev_;
  QoStreamHealthSnapshot health_5s_prev_;
  uint64_t idle_park_seconds_ = 0;
  bool idle_park_enabled_ = false;
  bool media_active_seen_ = false;
  uint64_t media_idle_seconds_ = 0;
  bool idle_park_requested_ = false;
  bool seq16_observe_logged_ = false;
  // A sentinel that works together with seq16_observe_logged_, which stays false until the first
  // observe line prints.
  uint64_t seq16_logged_wrap_count_ = ~0ULL;
  uint64_t counter_reset_event_id_ = 0;
  bool experiment30_pass_logged_ = false;
  Pt85PolicyStage pt85_;
};

}  // namespace

// Returns without logging if any required pointer or any of the five required ports is missing.
// The other ports are optional and are checked at each use. The run completes on the calling
// thread.
void run_monitor_loop(const MonitorSessionArgs& args, const MonitorPorts& ports) {
  if (args.graph_authority == nullptr || args.rtsp_session_machine == nullptr ||
      args.buffer_governor_machine == nullptr || args.flags == nullptr || args.monitor_ticks == nullptr ||
      !ports.stream_snapshot || !ports.rtx_snapshot || !ports.shadow_snapshot || !ports.take_reservoir_view ||
      !ports.sleep_step) {
    return;
  }
  MonitorRun(args, ports).run();
}

}  // namespace qov
