// The source phase of a connect cycle: source-phase counts, the reservoir and
// its latency record, the health monitor and the bridge thread, then the one
// source pump on the session thread.
#include <algorithm>

#include "core/contained.hpp"
#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "core/thread_start.hpp"
#include "playback/playback_session.hpp"
#include "playback/reservoir_bridge.hpp"
#include "playback/session_seams.hpp"
#include "playback/source_pumps.hpp"
#include "playback/stop_requests.hpp"
#include "session/t103_plan.hpp"
#include "state/shared_state.hpp"

namespace qov {

namespace {

// Integer ceiling of a/b, and b must be non-zero. The source phase replaces a zero packet size or
// sample rate before it calls the latency record. Example: ceil_div(2823, 352) = 9.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
// Smallest multiple of m not below v. For example, round_up(2823, 352) = 9 * 352 = 3168, and a v
// already on a multiple stays as it is.
uint64_t round_up(uint64_t v, uint64_t m) { return ceil_div(v, m) * m; }

// A side thread of the source phase could not start: no pump runs, the
// session asks for its own stop and the teardown joins what did start.
void end_source_phase_without_pump(PlaybackSession& ps, SessionCycle& cycle, const std::string& reason) {
  // The reason from start_named_thread is logged first. Then a stop tagged as a worker fault is
  // requested, so the rest of the session sees it like any other stop.
  session_log_side_thread_start_failure(ps, reason);
  request_playback_stop_only(StopSource::PlaybackWorkerFault, "session_side_thread_start_failed");
  // These flags are raised before returning, so a monitor thread that did start sees capture_stop,
  // and the reservoir's producer is marked done. The threads themselves are joined later, by
  // teardown or by SessionCycle::stop_side_threads_and_close.
  cycle.flags.capture_stop.store(true);
  cycle.reservoir->producer_done.store(true);
}

}  // namespace

// Writes one log line per failed side-thread start, keyed by session id, with the reason inserted
// as given.
void session_log_side_thread_start_failure(const PlaybackSession& ps, const std::string& reason) {
  tx_log("qoVASKgtk SESSION_SIDE_THREAD_START_FAILED: session_id=" + std::to_string(ps.req.session_id) +
         " reason=\"" + reason + "\" action=end_session_in_order");
}

// The log text is built inside tx_log_contained, so a failure while formatting it does not leave
// this noexcept handler. The what text goes through escape_peer_text first.
void session_end_on_health_thread_exception(const char* tag, const char* detail, uint64_t session_id,
                                            SessionCycleFlags& flags, const char* what) noexcept {
  tx_log_contained([&] {
    return std::string("qoVASKgtk ") + tag + "_THREAD_EXCEPTION: session_id=" + std::to_string(session_id) +
           " what=\"" + escape_peer_text(what) + "\" action=end_session_in_order";
  });
  // If building the stop request throws, the catch still raises the global stop flag directly, so
  // the session ends as a stop either way. capture_stop is set afterwards in both cases.
  try {
    request_playback_stop_only(StopSource::PlaybackWorkerFault, detail);
  } catch (...) {
    // A stop whose record cannot be built still ends the session as a stop.
    g_state.stop_requested.store(true);
  }
  flags.capture_stop.store(true);
}

// Worked example with Monitoring60, base_frames 1000, packet_frames 352 and sample_rate 44100. k =
// 8 and target0 = max(1000, 2816) = 2816. ms_exact = ceil(2816000 / 44100) = 64, so cache_ms is 64
// and the label is monitoring_60ms. cache_frames = max(2823, 704) = 2823, which gives target 3168,
// low watermark 1760, critical low 1056 and upper 3168.
HanoiCacheTarget session_latency_record(AirRxBufferProfile profile, uint64_t base_frames, uint64_t packet_frames,
                                        uint64_t sample_rate) {
  // Packet multiplier per profile: 4 for Experiment30, 8 for Monitoring60 and 251 for every other
  // profile. target0 then never drops below k packets.
  const uint64_t k = profile == kProfileExperiment30 ? 4 : (profile == kProfileMonitoring60 ? 8 : 251);
  const uint64_t target0 = std::max(base_frames, k * packet_frames);
  // The duration is rounded up, so 2816 frames at 44100 Hz give 64 ms rather than 63.
  const uint64_t ms_exact = ceil_div(target0 * 1000, sample_rate);
  HanoiCacheTarget t;
  t.profile = profile;
  // A profile whose frame floor works out shorter than 30 ms is still held at 30 ms.
  t.hanoi_cache_ms = std::max<uint64_t>(30, ms_exact);
  // The label follows the computed duration, not the profile passed in: up to 35 ms, up to 90 ms,
  // or otherwise the long label.
  t.hanoi_cache_label = ms_exact <= 35 ? "experiment_30ms_lab_only"
                                       : (ms_exact <= 90 ? "monitoring_60ms" : "music_streaming_2000ms");
  // Converts the chosen milliseconds back to frames, never fewer than two packets.
  const uint64_t cache_frames = std::max(ceil_div(sample_rate * t.hanoi_cache_ms, 1000), 2 * packet_frames);
  t.hanoi_target_frames = round_up(cache_frames, packet_frames);
  // The low watermark is half the target and critical low is a quarter. Each is at least one
  // packet and rounded up to a packet multiple. The recovery exit is the target itself.
  t.hanoi_low_watermark_frames = round_up(std::max(t.hanoi_target_frames / 2, packet_frames), packet_frames);
  t.hanoi_critical_low_frames = round_up(std::max(t.hanoi_target_frames / 4, packet_frames), packet_frames);
  t.hanoi_upper_frames = t.hanoi_target_frames;
  // Only the MusicStreaming2000 profile allows hard recovery, whatever label was computed above.
  t.hanoi_cache_hard_recovery_allowed = profile == kProfileMusicStreaming2000;
  t.hanoi_cache_reason = "selected_type96_profile_initial_cache";
  return t;
}

// Runs on the session thread. When both side threads start, it does not return until the chosen
// source pump returns. Everything the monitor and bridge read is set before either thread starts,
// because both take copies or pointers at start: the counts, the reservoir and the latency record.
void session_source_phase(PlaybackSession& ps, SessionCycle& cycle) {
  const SessionSettings& s = ps.s;
  const LatencyProfileSpec spec = latency_profile_spec(s.buffer_profile);
  tx_log(std::string("Playback source: ") + as_label(s.source_mode) + " buffer=" + spec.label);
  if (s.buffered_stream) {
    // The engine state follows the stream kind. Buffered streams start in accelerated preroll;
    // realtime streams go straight to running.
    ps.session_engine.accelerated_preroll();
  } else {
    ps.session_engine.running();
  }

  // The source-phase counts, fixed before the reservoir is built. A buffered
  // stream takes its counts from its plan.
  const QoT103BufferedPlan t103_plan = qo_t103_make_plan_for_profile(static_cast<int>(s.buffer_profile));
  // Non-buffered streams push at least 64 frames per block, even when the shared push setting is
  // smaller.
  cycle.source_block_frames = s.buffered_stream ? t103_plan.source_burst_frames
                                                : std::max<uint64_t>(g_state.playback.push_frames(), 64);
  // The prebuffer comes from the buffered plan's preroll. Failing that, the profile's capture
  // prebuffer is used for the PipeWire output monitor, else the shared playback setting. The
  // effective value starts equal to the requested one.
  cycle.requested_prebuffer_frames =
      s.buffered_stream ? t103_plan.accelerated_preroll_frames
      : s.source_mode == AudioSourceMode::PipeWireOutputMonitor ? spec.wasapi_prebuffer_frames
                                                                 : g_state.playback.prebuffer_frames();
  cycle.effective_prebuffer_frames = cycle.requested_prebuffer_frames;
  // Zero in the stream config is replaced by 352 frames and 44100 Hz, so the latency arithmetic
  // below never divides by zero.
  cycle.packet_frames = cycle.stream_config.frames_per_packet == 0 ? 352 : cycle.stream_config.frames_per_packet;
  cycle.sample_rate = cycle.stream_config.sample_rate == 0 ? 44100 : cycle.stream_config.sample_rate;

  // The cycle owns the reservoir. Its destructor joins the side threads before the reservoir
  // member is destroyed, and those threads hold raw pointers to it.
  cycle.reservoir = std::make_unique<PcmReservoir>();
  PcmReservoir& r = *cycle.reservoir;
  const uint64_t base =
      s.source_mode == AudioSourceMode::PipeWireOutputMonitor ? spec.wasapi_prebuffer_frames : spec.prebuffer_frames;
  r.set_cache_target(session_latency_record(s.buffer_profile, base, cycle.packet_frames, cycle.sample_rate));
  // The logged record is the one read back from the reservoir after set_cache_target, not the
  // local computation.
  const HanoiCacheTarget rec = r.cache_target();
  std::string topology;
  {
    // The topology text is built under the reservoir mutex and logged only after the lock is
    // released.
    std::lock_guard lock(r.mu);
    topology = topology_summary("qoVASKgtk TOPOLOGY 00 INIT", r.ring, r.hanoi);
  }
  tx_log(topology);
  tx_log(std::string("qoVASKgtk BUFFER_PROFILE_PARITY: label=") + spec.label +
         " source_push_frames=" + std::to_string(cycle.source_block_frames) +
         " bridge_egress_frames=" + std::to_string(cycle.packet_frames) +
         " rtp_packet_frames=" + std::to_string(cycle.packet_frames) +
         " requested_prebuffer_frames=" + std::to_string(cycle.requested_prebuffer_frames) +
         " effective_prebuffer_frames=" + std::to_string(cycle.effective_prebuffer_frames) +
         " wasapi_profile_prebuffer_frames=" + std::to_string(spec.wasapi_prebuffer_frames) +
         " wasapi_capture_buffer_ms=" + std::to_string(spec.wasapi_capture_buffer_ms) +
         " wasapi_idle_sleep_ms=" + std::to_string(spec.wasapi_idle_sleep_ms) +
         " setup_latency_min=" + std::to_string(spec.setup_latency_min_frames) +
         " setup_latency_min_serialized=" + std::to_string(spec.setup_latency_min_frames) +
         " setup_latency_contract=matches_bplist setup_latency_max=" + std::to_string(spec.setup_latency_max_frames) +
         " bridge_channel_blocks=512 hanoi_core_capacity_seconds=8 live_latency_governor=enforcing "
         "receiver_latency_guard=serialized_latencyMin_22050_product_floor");
  tx_log(std::string("qoVASKgtk REAL_LATENCY_GOVERNOR_ARMED: profile=\"") + as_label(rec.profile) +
         "\" target_core_frames=" + std::to_string(rec.hanoi_target_frames) +
         " low_watermark_frames=" + std::to_string(rec.hanoi_low_watermark_frames) +
         " critical_low_frames=" + std::to_string(rec.hanoi_critical_low_frames) +
         " recovery_exit_frames=" + std::to_string(rec.hanoi_upper_frames) +
         " cache_ms=" + std::to_string(rec.hanoi_cache_ms) +
         " cache_label=" + (rec.hanoi_cache_label != nullptr ? rec.hanoi_cache_label : "unknown") +
         " hard_recovery_allowed=" + session_tf(rec.hanoi_cache_hard_recovery_allowed) +
         " bridge_policy=startup_cache_then_soft_refill "
         "gentle_pll_policy=no_pop_default_no_audible_sample_edits_opt_in_silence_gated "
         "rtp_timestamp_step_preserved=352");
  tx_log(
      "qoVASKgtk WIP016_PUMP_THREAD_CREATE: starting HomePod bridge/translator thread; "
      "rtsp_state_machine_graph_authority owns lifecycle epoch; RTP sender is media-clock slave");
  tx_log(std::string("qoVASKgtk WIP016_GUI_STATUS: Prime-active DDR active; ratio_policy=adaptive_source_specific") +
         (s.source_mode == AudioSourceMode::AudioFile && s.buffer_profile == kProfileExperiment30
              ? "; beta1a5_experiment_isolation=source_prebuffer_only_low_water_engine_forced_off"
              : "; beta1a5_experiment_isolation=not_requested") +
         "; first ALAC/RTP packet waits until stable common profile gate, then RTP timestamp +=352 inside the "
         "RTSP-authorized Running epoch; no source/capture/feedback/control thread may become master.");

  // The health monitor, then the bridge.
  {
    // Render continuity is reset to ok for each cycle, under its own mutex, before the monitor
    // that reads it is started.
    std::lock_guard lock(ps.render_continuity.mu);
    ps.render_continuity.ok = true;
    ps.render_continuity.detail = "M11 pending: no render-health windows observed yet";
  }
  ps.monitor_ticks.store(0);
  // The monitor args carry raw pointers into the session and this cycle. They stay valid because
  // the monitor is joined, in teardown or by SessionCycle::stop_side_threads_and_close, before the
  // cycle is destroyed.
  HealthMonitorArgs mon;
  mon.graph_authority = &ps.graph_authority;
  mon.rtsp_session_machine = &ps.rtsp_session_machine;
  mon.buffer_governor_machine = &ps.buffer_governor_machine;
  mon.stream_handle = cycle.stream.get();
  mon.reservoir = cycle.reservoir.get();
  mon.flags = &cycle.flags;
  mon.render_continuity = &ps.render_continuity;
  mon.monitor_ticks = &ps.monitor_ticks;
  mon.session_id = ps.req.session_id;
  mon.buffer_profile = s.buffer_profile;
  mon.source_mode = s.source_mode;
  mon.stream_type = s.stream_type;
  mon.packet_frames = cycle.packet_frames;
  mon.effective_prebuffer_frames = cycle.effective_prebuffer_frames;
  mon.sample_rate = cycle.sample_rate;
  const MonitorRunner monitor = session_monitor_runner();
  std::string why;
  // What the monitor throws ends the session in order, never the process.
  const auto monitor_body = [monitor, mon] {
    // The lambda holds its own copies of monitor and mon, so the thread does not depend on this
    // stack frame. An exception from the monitor goes to session_end_on_health_thread_exception
    // with this session's id and flags.
    run_contained([&] { monitor(mon); },
                  [&](const char* what) noexcept {
                    session_end_on_health_thread_exception("MASTER_CLOCK_GRAPH_HEALTH",
                                                           "health_monitor_thread_exception", mon.session_id,
                                                           *mon.flags, what);
                  });
  };
  // If the monitor cannot start, the bridge and the pump are never started. why holds the reason
  // filled in by start_named_thread.
  if (!start_named_thread(cycle.monitor_thread, "health monitor", monitor_body, why)) {
    end_source_phase_without_pump(ps, cycle, why);
    return;
  }

  // The bridge gets the plan and the counts by value, and the stop flag and file resume frame by
  // pointer.
  ReservoirBridgeArgs br;
  br.buffered_stream = s.buffered_stream;
  br.audio_file_path = s.audio_file_path;
  br.stream_handle = cycle.stream.get();
  br.reservoir = cycle.reservoir.get();
  br.t103_plan = t103_plan;
  br.capture_stop = &cycle.flags.capture_stop;
  br.file_resume_frame = &ps.file_resume_frame;
  br.packet_frames = cycle.packet_frames;
  br.effective_prebuffer_frames = cycle.effective_prebuffer_frames;
  // A bridge start failure leaves the monitor running. end_source_phase_without_pump raises
  // capture_stop, and the monitor is joined later with the other side threads.
  if (!start_named_thread(cycle.bridge_thread, "reservoir bridge", [br] { run_reservoir_bridge(br); }, why)) {
    end_source_phase_without_pump(ps, cycle, why);
    return;
  }

  session_fault_point("source_pump");
  // File and test-tone modes pick their pump by mode. Any other mode uses the pair pipe when
  // QOV_ALPHA09_PAIR_PCM_FIFO is set and non-empty, else live capture. An empty variable counts as
  // unset.
  if (s.source_mode == AudioSourceMode::AudioFile) {
    run_audio_file_pump(ps, cycle);
  } else if (s.source_mode == AudioSourceMode::TestTone) {
    session_run_test_tone(ps, cycle);
  } else {
    const std::optional<std::string> fifo = env_get("QOV_ALPHA09_PAIR_PCM_FIFO");
    if (fifo && !fifo->empty()) {
      run_pair_pipe_pump(ps, cycle, *fifo);
    } else {
      run_live_capture_pump(ps, cycle);
    }
  }
}

// Logs that a source pump is absent, with source and owner inserted as given.
void log_source_pump_unavailable(const char* source, const char* owner) {
  tx_log(std::string("qoVASKgtk SOURCE_PUMP_UNAVAILABLE: source=\"") + source + "\" component=" + owner +
         " action=end_source_at_once reason=not_in_this_build");
}

}  // namespace qov
