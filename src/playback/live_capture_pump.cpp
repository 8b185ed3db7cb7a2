/*
 * Runs a live capture as a session's source on the calling thread and builds its log lines.
 * run_live_capture_source walks the live source machine through four opening moves and starts the
 * capture-gap primer on its own thread when it is enabled. It then runs the capture (the injected
 * function or the default streaming call) with a block callback bound to the shared heartbeat,
 * reservoir and machine. Afterwards it joins the primer, folds a primer failure into the result,
 * marks the reservoir's producer as done and closes the machine with a failure or a final frame
 * count. The primer, the block callback and the summary line all use the same heartbeat, so the
 * primer must be joined before the heartbeat is read for the summary or destroyed.
 */
#include "playback/live_capture_pump.hpp"

#include <thread>

#include "core/log_sink.hpp"
#include "core/scope_exit.hpp"
#include "core/thread_start.hpp"
#include "pipeline/audio_worker.hpp"
#include "pipeline/pcm_reservoir.hpp"
#include "pipeline/stream_handle.hpp"
#include "policy/live_source_machine.hpp"
#include "sources/pipewire_capture.hpp"

namespace qov {
namespace {

using S = QoZyproWasapiSourceMachine::State;

// Renders a flag as the literal true/false words used in the key=value lines.
const char* tf(bool v) { return v ? "true" : "false"; }
std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

// Only the endpoint, the block size and the profile's capture buffer and idle sleep vary between
// calls; the rates, channels, gain, reconnect and link wait are fixed here.
WasapiLoopbackConfig live_capture_config(int32_t endpoint_ordinal, const std::string& endpoint_id,
                                         AirRxBufferProfile profile, uint64_t source_block_frames) {
  const LatencyProfileSpec spec = latency_profile_spec(profile);
  WasapiLoopbackConfig c;
  c.endpoint_ordinal = endpoint_ordinal;
  c.endpoint_id = endpoint_id;
  c.output_sample_rate = 44100;
  c.output_channels = 2;
  c.packet_frames = static_cast<uint32_t>(source_block_frames);
  c.graph_sample_rate = 44100;
  c.capture_buffer_ms = spec.wasapi_capture_buffer_ms;
  c.idle_sleep_ms = spec.wasapi_idle_sleep_ms;
  c.gain = 1.0f;
  c.allow_reconnect = true;
  c.link_wait_ms = 15000;
  c.logger = make_capture_logger();
  return c;
}

// setup_latency_min and setup_latency_min_serialized print the same field; the governor targets at
// the end are fixed text and are not read from any setting.
std::string live_capture_pump_begin_line(const LiveCapturePumpArgs& a) {
  const LatencyProfileSpec spec = latency_profile_spec(a.buffer_profile);
  return "qoVASKgtk PUMP_BEGIN source=wasapi endpoint_ordinal=" + std::to_string(a.endpoint_ordinal) +
         " endpoint_id=\"" + a.endpoint_id + "\" source_block_frames=" + num(a.source_block_frames) +
         " requested_prebuffer_frames=" + num(a.requested_prebuffer_frames) +
         " effective_wasapi_prebuffer_frames=" + num(a.effective_prebuffer_frames) +
         " wasapi_capture_buffer_ms=" + num(spec.wasapi_capture_buffer_ms) +
         " wasapi_idle_sleep_ms=" + num(spec.wasapi_idle_sleep_ms) +
         " setup_latency_min=" + num(spec.setup_latency_min_frames) +
         " setup_latency_min_serialized=" + num(spec.setup_latency_min_frames) +
         " setup_latency_contract=matches_bplist setup_latency_max=" + num(spec.setup_latency_max_frames) +
         " type96_three_policy_profile=true rtp_packet_clock_unchanged=true "
         "receiver_latency_guard=serialized_latencyMin_22050_product_floor "
         "h11o_native_qpc_source_age_governor=true h11n_true_source_age_governor=true "
         "h11j_wasapi_latency_governor=true target_frames=2816 soft_high_frames=4224 hard_high_frames=5632 "
         "emergency_high_frames=11025";
}

// Reads the heartbeat's atomic counters at the moment of the call, so the counts are final only
// after the primer is joined; handoff_to_nonzero_wasapi is true once at least one renderable
// packet was counted.
std::string live_capture_primer_summary_line(const PrimerSettings& s, const CaptureHeartbeatState& hb,
                                             const WasapiLoopbackResult& r) {
  return std::string("qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_SUMMARY:") + " enabled=" + tf(s.primer_enabled) +
         " primer_packets=" + num(hb.primer_packets.load()) + " real_wasapi_callbacks=" + num(r.blocks) +
         " real_wasapi_frames=" + num(r.frames) + " source_owned_packets=" + num(hb.source_owned_packets.load()) +
         " source_owned_silent_packets=" + num(hb.silent_packets.load()) +
         " real_renderable_packets=" + num(hb.renderable_packets.load()) +
         " source_owned_allzero_packets=" + num(hb.allzero_packets.load()) +
         " source_gap_events=" + num(hb.source_gap_events.load()) +
         " patch4_gap_probe_hits=" + num(hb.gap_probe_hits.load()) +
         " patch4_gap_probe_resets=" + num(hb.gap_probe_resets.load()) +
         " patch4_gap_probe_suppressed_by_ramp=" + num(hb.gap_probe_suppressed_by_ramp.load()) +
         " patch4_early_bridge_events=" + num(hb.early_bridge_events.load()) +
         " patch4_early_bridge_packets=" + num(hb.early_bridge_packets.load()) +
         " patch4_early_bridge_probe_hits=" + num(hb.early_bridge_probe_hits.load()) +
         " patch4_early_bridge_probe_resets=" + num(hb.early_bridge_probe_resets.load()) +
         " patch4_gap_hysteresis_ticks=" + num(s.gap_hysteresis_ticks) + " patch4_early_bridge_ms=" + num(s.bridge_ms) +
         " patch4_early_bridge_hysteresis_ticks=" + num(s.bridge_hysteresis_ticks) +
         " patch4_gap_clock=local_monotonic_capture_callback_heartbeat_qpc" + " soft_ramp_enabled=" +
         tf(s.ramp_enabled) + " soft_ramp_ms=" + num(s.ramp_ms) + " soft_ramp_events=" + num(hb.ramp_events.load()) +
         " soft_ramp_frames_scaled=" + num(hb.ramp_frames_scaled.load()) +
         " handoff_to_nonzero_wasapi=" + tf(hb.renderable_packets.load() != 0) +
         " note=patch4_early_capture_stall_bridge_before_spsc_starve_capture_heartbeat_is_source_alive_allzero_"
         "silent_ingested_not_pt85_not_alac_change";
}

std::string live_capture_finished_line(const WasapiLoopbackResult& r) {
  std::string line = "WASAPI capture finished callbacks=" + num(r.blocks) + " frames=" + num(r.frames) +
                     " samples=" + num(r.samples);
  if (!r.error.empty()) line += " error=" + r.error;
  return line;
}

LiveCapturePumpOutcome run_live_capture_source(const LiveCapturePumpArgs& a) {
  // Every line goes to the caller's log when one is given, else to tx_log, so a test can collect
  // the lines itself.
  const auto log = [&a](const std::string& line) {
    if (a.log) {
      a.log(line);
    } else {
      tx_log(line);
    }
  };
  LiveCapturePumpOutcome out;
  // Both pointers are dereferenced without a check, so capture_stop and live_source_machine must
  // be non-null.
  std::atomic<bool>& capture_stop = *a.capture_stop;
  QoZyproWasapiSourceMachine& machine = *a.live_source_machine;

  WasapiLoopbackConfig config =
      live_capture_config(a.endpoint_ordinal, a.endpoint_id, a.buffer_profile, a.source_block_frames);
  // The caller's log also replaces the capture's own logger, so the capture's lines take the same
  // route.
  if (a.log) config.logger = a.log;

  // Each move hands its line back; the record keeps the last one.
  std::string text;
  // Each move starts from the state the previous one reaches, from SourceIdle up to
  // LoopbackStarted, so the order of the rows matters.
  const struct {
    S from, to;
    const char* op;
  } opening[] = {
      {S::SourceIdle, S::EndpointSelected, "wasapi_endpoint_selected"},
      {S::EndpointSelected, S::AudioClientOpening, "wasapi_audio_client_opening"},
      {S::AudioClientOpening, S::FormatResolved, "wasapi_format_resolved_by_backend"},
      {S::FormatResolved, S::LoopbackStarted, "wasapi_loopback_started"},
  };
  for (const auto& m : opening) {
    std::string line;
    machine.transition(m.from, m.to, m.op, line);
    text = line;
  }
  log(text + machine.one_line("qoAP_ WIP016H7_WASAPI_SOURCE_FSM_BEGIN") + "\n");

  // Without a stream handle the latency governor is not enabled.
  if (a.stream_handle != nullptr) {
    qozypro_h11j_enable_wasapi_latency_governor(*a.stream_handle,
                                                "legacy_reservoir_wasapi_observe_only_if_handle_worker_used");
  }
  log(live_capture_pump_begin_line(a));

  // The primer and the block callback both keep pointers into out.settings, so it must be filled
  // before either is bound.
  out.settings = a.primer_settings != nullptr ? *a.primer_settings : read_primer_settings();
  CaptureHeartbeatState heartbeat;
  // init takes ramp_frames from the settings, so the settings must be read first.
  heartbeat.init(out.settings.ramp_frames);

  // Written by the primer, read after its join; declared before the guard
  // that joins it, so it outlives the primer on every way out.
  PrimerFailure primer_failure;
  std::thread primer_thread;
  // The primer ends on capture_finished; it is joined before the heartbeat
  // it reads goes away and before anyone reads its counters, on every way
  // out of this function.
  const auto join_primer = [&heartbeat, &primer_thread] {
    heartbeat.capture_finished.store(true);
    if (primer_thread.joinable()) primer_thread.join();
  };
  // The explicit join below runs first; when the guard runs join_primer again, the thread is no
  // longer joinable and only the flag is set again.
  const ScopeExit join_primer_on_exit(join_primer);
  bool primer_failed = false;
  std::string primer_error;
  if (out.settings.primer_enabled) {
    // pb is copied into the thread's lambda, so every pointer in it must stay valid until the
    // join; all of them point at locals of this call or at the caller's objects.
    CaptureGapPrimerBindings pb;
    pb.effective_prebuffer_frames = a.effective_prebuffer_frames;
    pb.settings = &out.settings;
    pb.capture_stop = &capture_stop;
    pb.heartbeat = &heartbeat;
    pb.reservoir = a.reservoir;
    pb.clock = a.primer_clock;
    pb.log = a.log;
    pb.failure = &primer_failure;
    if (!start_named_thread(primer_thread, "capture gap primer", [pb] { run_capture_gap_primer(pb); },
                            primer_error)) {
      primer_failed = true;
      // An empty reason from the starter is replaced with a fixed one, so the source ends with a
      // non-empty error.
      if (primer_error.empty()) primer_error = "capture gap primer thread could not start";
      // Without the primer a capture pause would starve the stream: the
      // source ends before the capture starts, with the reason as its error.
      log("qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_THREAD_FAILED: reason=\"" + primer_error +
          "\" action=end_live_source_before_capture");
    }
  } else {
    log("qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_DISABLED: "
        "env=QOZYPRO_KSGAP7_DISABLE_WASAPI_HOST_PAUSE_RESUME_PRIMER_or_legacy_KSGAP6_disable "
        "expected_behavior=may_fail_manual_host_pause_unpause_resume");
  }

  CaptureBlockBindings cb;
  cb.heartbeat = &heartbeat;
  cb.settings = &out.settings;
  cb.stream_handle = a.stream_handle;
  cb.reservoir = a.reservoir;
  cb.live_source_machine = a.live_source_machine;
  cb.capture_stop = &capture_stop;
  cb.log = a.log;
  const CaptureBlockCallback callback = make_capture_block_callback(cb);
  // When the primer failed, the capture never runs: out.result keeps its defaults (frames 0) and
  // only its error is set.
  if (primer_failed) {
    out.result.error = primer_error;
  } else {
    out.result = a.capture ? a.capture(config, capture_stop, callback)
                           : stream_wasapi_loopback_to_callback_stamped(config, capture_stop, callback);
  }
  // Setting capture_finished lets the primer leave its loop, and joining here, before the summary
  // reads the heartbeat, makes the counters final.
  join_primer();
  // A primer that failed while the capture ran ended the capture through its
  // stop: the source ends with the primer's reason, as when it cannot start.
  if (out.result.error.empty() && primer_failure.failed) {
    // This applies only when the capture reported no error of its own, so a capture error is kept
    // over the primer's reason; an empty primer reason becomes kPrimerFailedWithoutReason.
    out.result.error = primer_failure.reason.empty() ? std::string(kPrimerFailedWithoutReason) : primer_failure.reason;
  }

  log(live_capture_primer_summary_line(out.settings, heartbeat, out.result));
  // This is set after the capture returned and the primer was joined, so the consumer sees the end
  // of the source only once nothing here can write to the reservoir; a null reservoir is skipped.
  if (a.reservoir != nullptr) a.reservoir->producer_done.store(true, std::memory_order_seq_cst);

  std::string end_text;
  if (!out.result.error.empty()) {
    // Any error, whether from the capture, the primer or a primer start failure, ends the machine
    // through fail.
    machine.fail(out.result.error, end_text);
  } else {
    // The final count: the block callback has already noted every block it
    // saw, so only frames the machine has not counted are added (noting the
    // whole count again would double its frames). A capture that delivered
    // nothing ends the machine in NoFramesTimeout.
    const uint64_t seen = machine.frames_seen();
    // Example: the result has 44100 frames and the machine saw 43748, so 352 are noted. A result
    // of 0 frames notes 0. A non-zero result equal to seen notes nothing and leaves end_text
    // empty. The second argument is 0.001 only when samples were delivered.
    if (out.result.frames > seen || out.result.frames == 0) {
      machine.note_frames(out.result.frames > seen ? out.result.frames - seen : 0,
                          out.result.samples != 0 ? 0.001 : 0.0, end_text);
    }
  }
  log(end_text + machine.one_line("qoAP_ WIP016H7_WASAPI_SOURCE_FSM_END") + "\n");
  log(live_capture_finished_line(out.result));

  // The counters are copied out here because the heartbeat is destroyed when the function returns.
  out.primer_packets = heartbeat.primer_packets.load();
  out.renderable_packets = heartbeat.renderable_packets.load();
  return out;
}

}  // namespace qov
