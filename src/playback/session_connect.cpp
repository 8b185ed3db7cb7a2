// One connect cycle of the session thread: the cycle head, connect and pair
// with its retries, and the stream configuration for the handshake.
#include "control/rtsp_client.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "discovery/service_merge.hpp"
#include "discovery/stereo_pairs.hpp"
#include "discovery/stream_choice.hpp"
#include "discovery/topology_report.hpp"
#include "playback/alac_lane_selection.hpp"
#include "playback/playback_session.hpp"
#include "playback/session_seams.hpp"
#include "playback/stop_requests.hpp"
#include "rtp/rtx_cache.hpp"
#include "state/shared_state.hpp"

namespace qov {

namespace {

using ColdState = QoZyproColdStartBootstrapMachine::State;
using NetState = QoZyproReceiverNetworkEpochMachine::State;

// Runs once at the head of every connect cycle, before any connect. It primes the session engine
// and arms the graph authority, which session_connect_and_pair later primes after pairing. It
// removes the QPC seed variable from the environment and sizes the live retransmission cache for
// the buffer profile.
void cycle_head(PlaybackSession& ps) {
  ps.session_engine.prime();
  ps.graph_authority.arm("session_engine_prime_before_connect");
  tx_log(ps.graph_authority.one_line("qoAP_ WIP016_GRAPH_AUTHORITY_ARMED", steady_clock_ns()));
  std::string reason;
  // The variable is removed for every source mode; only the log line that follows depends on the
  // mode. The reason text filled by env_unset is not looked at here.
  env_unset("QOZYGTK_WASAPI_QPC_100NS", reason);
  if (ps.s.source_mode == AudioSourceMode::PipeWireOutputMonitor) {
    tx_log(
        "qoVASKgtk WASAPI_QPC_RTP_EPOCH_SEED_WARN: non-Windows build; runtime will fall back to randomized "
        "system_time_44k RTP epoch");
  } else {
    tx_log(
        "qoVASKgtk FILE_RTP_EPOCH_SEED: removed QOZYGTK_WASAPI_QPC_100NS; file playback mirrors Brenk "
        "fallback/randomized system_time_44k epoch path");
  }
  tx_log(std::string("qoAP_ WIP016_MASTER_CLOCK_GRAPH_LOCKED: source=") + as_label(ps.s.source_mode) +
         " single_global_master_graph=true no_second_global_master_clock_graph=true "
         "authority_layer=BrenkMirrorRtspSessionMachine_plus_WIP016GraphAuthority session_epoch_owner=true "
         "media_tick_slave=rtp_44100 timestamp_step=352 rtsp_state_machine_owns_lifecycle_epoch=true "
         "producer_role=fifo_filler_only source_media_sleep=false bridge_media_sleep=false "
         "capture_producer_never_drives_rtp=true udp_sender_slave=true feedback_slave=true "
         "control_listener_slave=true pt84_slave=true receiver_pll_observer_slave=true soft_flush_slave=true "
         "rebuild_loop_slave=true");
  // kProfileMusicStreaming2000 gets a cache of 131072 packets; every other profile gets 65536.
  qozygtk_configure_live_rtx_cache_capacity(ps.s.buffer_profile == kProfileMusicStreaming2000 ? 131072 : 65536);
  std::size_t capacity = 0;
  {
    // The capacity is read back from the global under g_live_rtx_mu rather than reusing the
    // requested number, so the policy line logs the value the cache holds after configuration.
    std::lock_guard lock(g_live_rtx_mu);
    capacity = g_live_rtx_capacity;
  }
  tx_log(std::string("qoVASKgtk RTX_CACHE_POLICY: profile=") + as_label(ps.s.buffer_profile) +
         " cache_packets=" + std::to_string(capacity) +
         " rfc4588_style_retransmission=true cache_final_encrypted_wire_packets=true immediate_pt85_fulfillment=true");
}

// The connect-retry refresh: a fresh browse before a retry when no address
// was given. False when the receiver was not found again (the attempt is
// skipped) or a stop ended the browse.
bool connect_retry_refresh(PlaybackSession& ps, uint32_t attempt) {
  // Read once, so the browse report, the device choice and both endpoint lookups use the same
  // address-family preference.
  const bool v6 = ps.s.effective_prefer_ipv6;
  tx_log("qoAP_ RC3A_RECEIVER_NETWORK_CONNECT_RETRY_REFRESH_BEGIN: attempt=" + std::to_string(attempt) +
         " reason=previous_hkp_connect_or_pair_failure fresh_bonjour_required=true");
  // The browse lasts at most kSessionBrowseSeconds and watches g_state.stop_requested, so a stop
  // can cut it short. The caller checks for that stop right after this returns.
  const std::vector<BonjourRecord> records =
      session_browse(kSessionBrowseSeconds, "rc3a-connect-retry", &g_state.stop_requested);
  const std::vector<AirRxDevice> devices = merge_records_to_devices(records);
  const std::vector<StereoPairGroup> groups = infer_stereo_pair_groups(records, devices);
  tx_log(format_airplay_topology_report(records, devices, v6));
  std::optional<AirRxDevice> found;
  // The receiver chosen earlier is looked for first. Only when session_same_receiver matches none
  // does choose_device pick by the request's name keyword, and that pick need not be the same
  // receiver.
  for (const AirRxDevice& d : devices) {
    if (session_same_receiver(d, ps.selected_receiver)) {
      found = d;
      break;
    }
  }
  if (!found) found = choose_device(devices, ps.req.name_keyword, "", v6);
  if (!found) {
    tx_log("qoAP_ RC3A_RECEIVER_NETWORK_CONNECT_RETRY_REFRESH_RESULT: attempt=" + std::to_string(attempt) +
           " success=false action=skip_connect reason=receiver_not_rediscovered");
    return false;
  }
  // old_ep is taken before selected_receiver is overwritten, so the result line can show both
  // endpoints. Either may be empty and is then logged as none.
  const auto old_ep = preferred_stream_endpoint(ps.selected_receiver, v6);
  ps.selected_receiver = *found;
  const auto new_ep = preferred_stream_endpoint(ps.selected_receiver, v6);
  {
    // The shared device list and stereo pair groups are replaced under g_state.mu only on success;
    // a failed refresh leaves them as they were.
    std::lock_guard lock(g_state.mu);
    g_state.devices = devices;
    g_state.stereo_pair_groups = groups;
  }
  tx_log("qoAP_ RC3A_RECEIVER_NETWORK_CONNECT_RETRY_REFRESH_RESULT: attempt=" + std::to_string(attempt) +
         " success=true old_endpoint=" + (old_ep ? old_ep->display() : std::string("none")) +
         " new_endpoint=" + (new_ep ? new_ep->display() : std::string("none")) + " stale_address_reuse=false");
  return true;
}

// Paired comes with the winning attempt number in paired_attempt. Exhausted means every attempt
// failed or was skipped. Stopped means a stop was seen.
enum class ConnectResult { Paired, Exhausted, Stopped };

// Clears cycle.handshake_log so each cycle's log starts empty; every attempt then appends to it.
// The loop makes up to cold_start_connect_attempts() attempts. Example: with 3 attempts that all
// fail pairing, it connects 3 times, sleeps 2 times (never after the last attempt) and returns
// Exhausted. With 0 attempts the loop never runs and Exhausted is returned at once.
ConnectResult connect_attempts(PlaybackSession& ps, SessionCycle& cycle, uint32_t& paired_attempt) {
  const uint32_t attempts = cold_start_connect_attempts();
  const uint32_t delay_ms = cold_start_retry_delay_ms();
  cycle.handshake_log.clear();
  for (uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    if (session_stop_seen(ps, "connect_attempt")) return ConnectResult::Stopped;
    // Attempt 1 uses the receiver as selected. Later attempts browse again only when no target_ip
    // was given; a fixed address is retried as is. An attempt skipped because the receiver was not
    // found still uses up its number and also skips the backoff delay.
    if (attempt > 1 && ps.req.target_ip.empty()) {
      const bool found = connect_retry_refresh(ps, attempt);
      if (session_stop_seen(ps, "connect_retry_refresh")) return ConnectResult::Stopped;
      if (!found) continue;
    }
    ps.cold_start_machine.note_attempt(attempt, attempts);
    ps.cold_start_machine.force(ColdState::TcpConnecting, "fresh_tcp_hkp_connect_attempt_" + std::to_string(attempt),
                                cycle.handshake_log);
    std::string connect_log;
    // Each transition is applied only from its exact source state, so Fresh, EndpointBound and
    // Pairing are passed in order. From any other state both are left out.
    if (ps.receiver_network_machine.state() == NetState::Fresh) {
      ps.receiver_network_machine.transition(NetState::Fresh, NetState::EndpointBound, "endpoint_bound_for_hkp",
                                             connect_log);
    }
    if (ps.receiver_network_machine.state() == NetState::EndpointBound) {
      ps.receiver_network_machine.transition(NetState::EndpointBound, NetState::Pairing, "hkp_pairing_begin",
                                             connect_log);
    }
    bool ok = false;
    {
      // connect_with_pin runs holding runtime_mu for the whole connect and pair, because
      // g_state.runtime is shared. Its log is gathered in connect_log and appended afterwards.
      std::lock_guard lock(g_state.runtime_mu);
      ok = g_state.runtime.connect_with_pin(ps.selected_receiver, default_transient_pin(), connect_log,
                                            ps.s.effective_prefer_ipv6);
    }
    cycle.handshake_log += connect_log;
    // Keeps the handshake log newline-terminated so the next entry starts on its own line; the
    // empty check keeps back() off an empty string.
    if (!cycle.handshake_log.empty() && cycle.handshake_log.back() != '\n') cycle.handshake_log += "\n";
    if (ok) {
      paired_attempt = attempt;
      return ConnectResult::Paired;
    }
    // A failed pairing is recorded as PairSetupFail and the machine is then forced to Retrying,
    // including on the last attempt.
    ps.cold_start_machine.fail(QoZyproColdStartBootstrapMachine::Failure::PairSetupFail,
                               "connect_with_pin_failed attempt=" + std::to_string(attempt), cycle.handshake_log);
    ps.cold_start_machine.force(ColdState::Retrying, "disconnect_backoff_retry_after_connect_fail",
                                cycle.handshake_log);
    cycle.handshake_log += "qoAP_ WIP016H7_COLD_START_HKP_BOOTSTRAP_RETRY: attempt=" + std::to_string(attempt) +
                           " max_attempts=" + std::to_string(attempts) +
                           " action=disconnect_backoff_and_retry_fresh_tcp_hkp_session\n";
    std::string rt_log;
    {
      std::lock_guard lock(g_state.runtime_mu);
      // The failed connection is dropped and a new control session begun, so every attempt pairs
      // on a fresh connection.
      g_state.runtime.disconnect_owned(rt_log);
      g_state.runtime.begin_new_control_session_owned(rt_log);
    }
    if (!rt_log.empty()) {
      cycle.handshake_log += rt_log;
      if (cycle.handshake_log.back() != '\n') cycle.handshake_log += "\n";
    }
    // No delay after the final attempt. A true result from session_sleep_unless_stopped is taken
    // as a stop: the result of session_stop_seen is ignored and Stopped is returned either way.
    if (attempt < attempts && delay_ms > 0 && session_sleep_unless_stopped(delay_ms)) {
      session_stop_seen(ps, "connect_retry_delay");
      return ConnectResult::Stopped;
    }
  }
  return ConnectResult::Exhausted;
}

}  // namespace

// Connects and pairs, with its retries, and moves the session's machines to
// paired. False when the session ended here (busy released).
bool session_connect_and_pair(PlaybackSession& ps, SessionCycle& cycle) {
  // Receives the number of the attempt that paired; it stays 0 for the other outcomes.
  uint32_t attempt = 0;
  const ConnectResult r = connect_attempts(ps, cycle, attempt);
  // Both early outcomes print the handshake log first, because the attempts only collected it.
  // They differ in the last argument to session_abort_before_rtp: true for a stop, false for
  // exhausted retries.
  if (r == ConnectResult::Stopped) {
    log_text(cycle.handshake_log);
    session_abort_before_rtp(ps, &cycle, StopSource::None, nullptr, true);
    return false;
  }
  if (r == ConnectResult::Exhausted) {
    log_text(cycle.handshake_log);
    tx_log(
        "Playback aborted before SETUP: pure Vorn HKP bootstrap did not complete after cold-start fresh-session "
        "retries. No synthetic SETUP/RECORD fallback is allowed.");
    session_abort_before_rtp(ps, &cycle, StopSource::None, nullptr, false);
    return false;
  }
  // After a successful pairing, the cold start machine is forced through every step of
  // kColdStartConnectPairSteps in table order.
  for (const ColdStartStep& step : kColdStartConnectPairSteps) {
    ps.cold_start_machine.force(step.next, step.op, cycle.handshake_log);
  }
  // The recovery line is written only when pairing needed more than one attempt. It reads the
  // maximum again from cold_start_connect_attempts().
  if (attempt > 1) {
    cycle.handshake_log += "qoAP_ WIP016H7_COLD_START_HKP_BOOTSTRAP_RETRY_OK: attempt=" + std::to_string(attempt) +
                           " max_attempts=" + std::to_string(cold_start_connect_attempts()) +
                           " action=fresh_tcp_hkp_session_recovered_before_setup " +
                           ps.cold_start_machine.one_line("cold_start_fsm") + "\n";
  }
  // Pairing is long; a stop that came meanwhile ends the session before SETUP.
  if (session_stop_seen(ps, "after_pairing")) {
    log_text(cycle.handshake_log);
    session_abort_before_rtp(ps, &cycle, StopSource::None, nullptr, true);
    return false;
  }
  std::string order;
  // set_paired runs only if set_connected accepted. A rejection by either one aborts with
  // SetupRecordAbort.
  const bool ok = ps.rtsp_session_machine.set_connected(order) && ps.rtsp_session_machine.set_paired(order);
  if (!ok) {
    log_text(order);
    session_abort_before_rtp(ps, &cycle, StopSource::SetupRecordAbort, "brenk_rtsp_state_machine_connect_pair_reject",
                             true);
    return false;
  }
  log_text(order);
  // The graph authority is primed only once the RTSP machine is paired, which is the state
  // setup_record_attempts later requires before SETUP.
  ps.graph_authority.prime("rtsp_connected_paired_setup_allowed");
  tx_log(ps.rtsp_session_machine.one_line("qoVASKgtk C14_BRENK_RTSP_STATE_AFTER_PAIR"));
  tx_log(ps.graph_authority.one_line("qoAP_ WIP016_GRAPH_AUTHORITY_AFTER_PAIR", steady_clock_ns()));
  return true;
}

// Fills cycle.stream_config with the fixed handshake values: 44100 Hz, two channels, 352 frames
// per packet, ALAC, and latency bounds from the profile spec. Stream type, payload type, the
// buffered flag, lane and IPv6 preference come from the settings. probe_and_guard may still
// replace frames_per_packet and codec_config before SETUP.
void session_build_stream_config(PlaybackSession& ps, SessionCycle& cycle) {
  const SessionSettings& s = ps.s;
  const LatencyProfileSpec spec = latency_profile_spec(s.buffer_profile);
  StreamConfig c;
  c.sample_rate = 44100;
  c.channels = 2;
  c.frames_per_packet = 352;
  c.stream_type = s.stream_type;
  c.payload_type = s.payload_type;
  c.buffered = s.buffered_stream;
  c.t103_preroll_frames = 0;
  c.t103_burst_rate_x1000 = 3000;
  c.latency_min = spec.setup_latency_min_frames;
  c.latency_max = spec.setup_latency_max_frames;
  c.codec = "ALAC";
  c.force_own_alac352 = s.own_alac_lane;
  c.prefer_ipv6 = s.effective_prefer_ipv6;
  c.connect_prefer_ipv6 = s.effective_prefer_ipv6;
  c.mode_index = s.lane_mode;
  c.mode = alac_lane_policy(s.lane_mode).mode;
  c.pin = default_transient_pin();
  c.setup2_schema_index = 9;
  c.setup2_schema_label = "D: production Type96/PT96";
  c.audio_type_policy = -1;
  c.emit_is_media = true;
  c.emit_supports_dynamic_stream_id = true;
  c.emit_aac_config_keys = true;
  c.emit_stream_format_keys = true;
  c.volume_db = 0.0f;
  c.send_volume = false;
  cycle.stream_config = c;
  // The log derives the lane flags from lane_mode: compressed send for lanes 3 and 4, forced own
  // ALAC for lanes 2 to 4 (the same range probe_and_guard forces). Payload type 103 and 0 get
  // their own labels; anything else is labelled pt96.
  const bool t103 = s.stream_type == 103;
  const int lane = s.lane_mode;
  tx_log("qoVASKgtk LATENCY_GOVERNOR_SETUP2: profile=" + std::string(spec.label) +
         " airplay_stream_type=" + std::to_string(s.stream_type) +
         " airplay_mode=" + (t103 ? "type103_buffered_audio" : "type96_realtime_audio") +
         " latency_min_frames=" + std::to_string(c.latency_min) +
         " latency_min_serialized_frames=" + std::to_string(c.latency_min) +
         " latency_min_contract=matches_bplist latency_max_frames=" + std::to_string(c.latency_max) +
         " source_push_frames=" + std::to_string(spec.push_frames) +
         " file_prebuffer_frames=" + std::to_string(spec.prebuffer_frames) +
         " wasapi_prebuffer_frames=" + std::to_string(spec.wasapi_prebuffer_frames) +
         " wasapi_capture_buffer_ms=" + std::to_string(spec.wasapi_capture_buffer_ms) +
         " rtp_packet_clock_frames=352 receiver_latency_guard=serialized_latencyMin_22050_product_floor "
         "alac_backend_mode=" +
         c.mode + " allow_compressed_send=" + session_tf(lane == 3 || lane == 4) +
         " force_own_alac352=" + session_tf(lane >= 2 && lane <= 4) +
         " gui_authority=true env_override_applied=false rtp_payload_type=" +
         std::to_string(static_cast<unsigned>(s.payload_type)) + " rtp_payload_label=" +
         (s.payload_type == 103 ? "pt103_ap2_buffered_aac" : (s.payload_type == 0 ? "auto" : "pt96_proven")));
}

// The fixed order of one cycle. Every false return of the two early steps has already run
// session_abort_before_rtp inside that step, so the cycle ends as EndedBeforeRtp without teardown.
CycleEnd session_run_cycle(PlaybackSession& ps, SessionCycle& cycle) {
  cycle_head(ps);
  if (!session_connect_and_pair(ps, cycle)) return CycleEnd::EndedBeforeRtp;
  session_build_stream_config(ps, cycle);
  if (!session_handshake_and_stream_start(ps, cycle)) return CycleEnd::EndedBeforeRtp;
  session_source_phase(ps, cycle);
  return session_teardown(ps, cycle);
}

}  // namespace qov
