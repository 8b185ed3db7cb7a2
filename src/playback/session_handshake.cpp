// The middle phase of a connect cycle: encoder probe and strict-path guard,
// SETUP/RECORD with its retries on fresh connections, the strict RTSP order
// and the hard gates, the stream start, the first /feedback and the first two
// side threads.
#include <algorithm>

#include "alac/frame_encoder.hpp"
#include "control/rtsp_client.hpp"
#include "core/build_identity.hpp"
#include "core/clock.hpp"
#include "core/contained.hpp"
#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "core/thread_start.hpp"
#include "discovery/service_merge.hpp"
#include "discovery/stereo_pairs.hpp"
#include "discovery/stream_choice.hpp"
#include "discovery/topology_report.hpp"
#include "pipeline/stream_handle.hpp"
#include "playback/alac_lane_selection.hpp"
#include "playback/playback_session.hpp"
#include "playback/session_globals.hpp"
#include "playback/session_seams.hpp"
#include "playback/stop_requests.hpp"
#include "session/airplay_runtime.hpp"
#include "session/rtp_start_gates.hpp"
#include "session/setup_record_texts.hpp"
#include "state/shared_state.hpp"

namespace qov {

namespace {

using ColdState = QoZyproColdStartBootstrapMachine::State;
using ColdFailure = QoZyproColdStartBootstrapMachine::Failure;
using RtspState = BrenkMirrorRtspSessionMachine::State;
using NetState = QoZyproReceiverNetworkEpochMachine::State;
using GraphPhase = QoZyproWip016GraphAuthority::Phase;

// Complete means RECORD status 200 and nonzero event, data and control ports. This one test drives
// the cold start transitions, the retry loop and the hard gate.
bool proof_complete(const SetupRecordProof& p) {
  return p.record_status == 200 && p.event_port != 0 && p.setup2.data_port != 0 && p.setup2.control_port != 0;
}

bool contains(const std::string& text, const char* needle) { return text.find(needle) != std::string::npos; }

// A stream the runtime refused to build cannot send: no destination, no
// socket or no encoder.
bool stream_can_send(const StreamHandle& h) {
  // Checked under the handle's own mutex; a destination, an enabled UDP sender and an encoder must
  // all be present.
  std::lock_guard lock(h.mutex);
  return !h.dst_ip.empty() && h.udp_sender_enabled && h.encoder != nullptr;
}

// The encoder-lane probe and the guard before any SETUP. False after the
// strict path abort.
bool probe_and_guard(PlaybackSession& ps, SessionCycle& cycle) {
  // cfg is the config built by session_build_stream_config. Here its frames_per_packet may be
  // replaced and its codec_config is always set from the probe, before SETUP sends them.
  StreamConfig& cfg = cycle.stream_config;
  const int lane = ps.s.lane_mode;
  const std::string lane_label = alac_lane_policy(lane).mode;
  // A zero frames_per_packet is asked of the probe as 352.
  const uint32_t requested = cfg.frames_per_packet == 0 ? 352 : cfg.frames_per_packet;
  const bool force_own = lane >= 2 && lane <= 4;
  tx_alac_log("qoVASKgtk ALAC_LANE_ENCODER_PROBE_BEGIN: mode_index=" + std::to_string(lane) + " mode=" + lane_label +
              " force_own_alac352=" + session_tf(force_own) +
              " gui_authority=true env_override_applied=false type103_effective_override=" +
              session_tf(ps.s.buffered_stream));
  cycle.encoder_probe = AlacFrameEncoder::probe_encoder_config(cfg.sample_rate, cfg.channels, requested, force_own, lane);
  const AlacEncoderProbe& probe = cycle.encoder_probe;
  tx_alac_log("qoVASKgtk ALAC_LANE_ENCODER_PROBE_END: mode_index=" + std::to_string(lane) + " mode=" + lane_label +
              " backend=" + probe.message + " frames_per_packet=" + std::to_string(probe.frames_per_packet) +
              " asc_len=" + std::to_string(probe.magic_cookie.size()) +
              " asc_present=" + session_tf(!probe.magic_cookie.empty()) + " gui_authority=true");
  // The config follows the encoder, so SETUP2 advertises the frame count the encoder produces;
  // strict then demands that both be 352.
  if (cfg.frames_per_packet != probe.frames_per_packet) cfg.frames_per_packet = probe.frames_per_packet;
  cfg.codec_config = probe.magic_cookie;

  const bool own_selected = force_own && probe.available;
  const bool native = contains(probe.message, "native Apple open-source ALAC");
  // strict needs an available encoder, 352 requested and selected, a non-empty magic cookie, and
  // either a forced own lane (2 to 4) or a probe message naming the native encoder. Example: lane
  // 0 with a probe reporting 4096 frames fails strict and aborts before SETUP.
  const bool strict = probe.available && requested == probe.frames_per_packet && requested == 352 &&
                      cfg.frames_per_packet == 352 && !cfg.codec_config.empty() &&
                      ((own_selected && force_own) || native);
  // escape4096 is only reported in the guard line.
  const bool escape4096 = contains(probe.message, "ffmpeg") || cfg.frames_per_packet == 4096;
  const std::string title = qozeqx_build_package_literal();
  tx_alac_log("qoVASKgtk ALAC_LANE_SETUP2_CONTRACT: requested_spf=" + std::to_string(requested) +
              " selected_spf=" + std::to_string(cfg.frames_per_packet) + " encoder_probe=" + probe.message +
              " asc_len=" + std::to_string(cfg.codec_config.size()) +
              " asc_hash=" + fnv64_hex_bytes(cfg.codec_config.data(), cfg.codec_config.size()) +
              " rtp_timestamp_delta_must_equal_encoded_packet_samples=true setup2_spf_matches_encoder=true "
              "setup2_asc_matches_encoder_magic_cookie=" +
              session_tf(!cfg.codec_config.empty()) + " strict_alac352=" + session_tf(strict) +
              " mode_index=" + std::to_string(lane) + " alac_backend_mode=" + lane_label +
              " selected_own_alac352=" + session_tf(own_selected) +
              " selected_native_apple_alac=" + session_tf(native) + " force_own_alac352=" + session_tf(force_own) +
              " gui_authority=true env_override_applied=false build_package=" + title +
              " fix_id=" + qozeqx_fix_id_literal() + " strict_path_guard=qoAP_");
  tx_alac_log("qoVASKgtk STRICT_PATH_GUARD: package=" + title +
              " claim=" + (force_own ? "qoVASKgtk_own_alac352_forced" : "qoVASKgtk_native_alac_352") +
              " required_spf_or_codec_frame=alac352_or_aac1024_actual selected_spf=" +
              std::to_string(cfg.frames_per_packet) + " asc_present=" + session_tf(!cfg.codec_config.empty()) +
              " backend=" + probe.message + " ffmpeg_4096_escape=" + session_tf(escape4096) +
              " alac_backend_mode=" + lane_label + " force_own_alac352=" + session_tf(force_own) +
              " pass=" + session_tf(strict));
  if (own_selected) {
    tx_alac_log(
        "qoVASKgtk OWN_ALAC352_LANE_WARNING: using qoOWN ALAC352 because GUI lane requires it; "
        "env_override_applied=false mode=" +
        lane_label);
  }
  // On a pass the function returns at once. On a fail it logs the guard abort and ends with
  // StrictPathAbort, so no SETUP is ever sent.
  if (strict) return true;
  tx_log("qoVASKgtk STRICT_PATH_GUARD_ABORT: this executable is " + title +
         " and must not continue into SETUP2 unless the GUI-selected codec backend produces a compatible frame size "
         "and a non-empty codec config. Mode0 native Apple ONLY fails closed; lab AAC modes require "
         "FFmpeg/libavcodec AAC. mode=" +
         lane_label + " force_own_alac352=" + session_tf(force_own));
  session_abort_before_rtp(ps, &cycle, StopSource::StrictPathAbort, "strict_path_guard_before_setup2", true);
  return false;
}

// A complete proof moves the cold start machine to Setup2RecordFlow and then StreamReady. An
// incomplete one records Setup2BadPorts and forces Retrying. retry only changes the reason labels
// and leaves out the summary line.
void log_cold_start_after_setup_record(PlaybackSession& ps, const SetupRecordProof& proof, bool retry) {
  std::string text;
  if (proof_complete(proof)) {
    ps.cold_start_machine.force(ColdState::Setup2RecordFlow,
                                retry ? "retry_setup2_record_proof_complete" : "setup2_record_proof_complete", text);
    ps.cold_start_machine.force(ColdState::StreamReady,
                                retry ? "retry_stream_ready_before_rtp" : "stream_ready_before_rtp", text);
  } else {
    ps.cold_start_machine.fail(ColdFailure::Setup2BadPorts, qozypro_setup_record_proof_summary(proof), text);
    ps.cold_start_machine.force(
        ColdState::Retrying,
        retry ? "retry_setup_record_proof_still_incomplete" : "setup_record_proof_incomplete_retry", text);
  }
  if (!retry) text += ps.cold_start_machine.one_line("qoAP_ WIP016H7_COLD_START_AFTER_SETUP_RECORD") + "\n";
  log_text(text);
}

// The whole SETUP/RECORD exchange runs holding runtime_mu and appends to cycle.handshake_log.
SetupRecordProof run_setup_record(PlaybackSession& ps, SessionCycle& cycle) {
  SetupRecordProof proof;
  std::lock_guard lock(g_state.runtime_mu);
  proof = g_state.runtime.setup_record_owned(ps.selected_receiver, cycle.stream_config, cycle.handshake_log);
  return proof;
}

// The SETUP/RECORD re-discovery of a retry. False when the receiver was not
// found again (the attempt is skipped).
bool setup_retry_refresh(PlaybackSession& ps, uint32_t attempt) {
  // Records the previous endpoint before browsing, for the result line.
  const bool v6 = ps.s.effective_prefer_ipv6;
  const auto prev = preferred_stream_endpoint(ps.selected_receiver, v6);
  tx_log("qoAP_ RC3A_RECEIVER_NETWORK_RETRY_REFRESH_BEGIN: attempt=" + std::to_string(attempt) +
         " previous_endpoint=" + (prev ? prev->display() : std::string("none")) +
         " reason=setup_record_failure invalidate_cached_endpoint=true");
  const std::vector<BonjourRecord> records =
      session_browse(kSessionBrowseSeconds, "rc3a-retry", &g_state.stop_requested);
  const std::vector<AirRxDevice> devices = merge_records_to_devices(records);
  const std::vector<StereoPairGroup> groups = infer_stereo_pair_groups(records, devices);
  tx_log(format_airplay_topology_report(records, devices, v6));
  std::optional<AirRxDevice> found;
  const AirRxDevice& sel = ps.selected_receiver;
  // A device matches by device_id, raop_device_id or raop_id, each compared only when the selected
  // receiver's value is non-empty, so two empty ids never count as a match.
  for (const AirRxDevice& d : devices) {
    if ((!sel.device_id.empty() && d.device_id == sel.device_id) ||
        (!sel.raop_device_id.empty() && d.raop_device_id == sel.raop_device_id) ||
        (!sel.raop_id.empty() && d.raop_id == sel.raop_id)) {
      found = d;
      break;
    }
  }
  // With no id match, choose_device picks by name keyword, which may be a different receiver than
  // before.
  if (!found) found = choose_device(devices, ps.req.name_keyword, "", v6);
  if (!found) {
    tx_log("qoAP_ RC3A_RECEIVER_NETWORK_RETRY_REFRESH_RESULT: attempt=" + std::to_string(attempt) +
           " success=false action=skip_hkp_attempt reason=receiver_not_rediscovered");
    return false;
  }
  ps.selected_receiver = *found;
  {
    // The shared device list and pair groups are replaced only on a successful refresh.
    std::lock_guard lock(g_state.mu);
    g_state.devices = devices;
    g_state.stereo_pair_groups = groups;
  }
  const auto next = preferred_stream_endpoint(ps.selected_receiver, v6);
  tx_log("qoAP_ RC3A_RECEIVER_NETWORK_RETRY_REFRESH_RESULT: attempt=" + std::to_string(attempt) +
         " success=true old_endpoint=" + (prev ? prev->display() : std::string("none")) +
         " new_endpoint=" + (next ? next->display() : std::string("none")) + " fresh_crypto_epoch_required=true");
  return true;
}

// Go lets the next step run. Ended means the step has already aborted the session, so the caller
// only returns false.
enum class Step { Go, Ended };

// The first SETUP/RECORD and its retries, each on a fresh connection.
Step setup_record_attempts(PlaybackSession& ps, SessionCycle& cycle) {
  std::string line;
  // Moves the network machine to SetupRecord only from Pairing; from any other state it is left
  // alone.
  if (ps.receiver_network_machine.state() == NetState::Pairing) {
    ps.receiver_network_machine.transition(NetState::Pairing, NetState::SetupRecord, "encrypted_setup_record_begin",
                                           line);
    log_text(line);
  }
  tx_log("qoVASKgtk SETUP_RECORD_BEGIN: before encrypted SETUP1/event/SETUP2/RECORD " +
         ps.rtsp_session_machine.one_line("brenk_state"));
  std::string text;
  ps.cold_start_machine.force(ColdState::ColdStartSettle, "post_hkp_settle_before_setup1", text);
  ps.cold_start_machine.force(ColdState::Setup1Flow, "setup1_event_setup2_flow_begin", text);
  text += ps.cold_start_machine.one_line("qoAP_ WIP016H7_COLD_START_BEFORE_SETUP1") + "\n";
  log_text(text);
  // SETUP requires the RTSP machine in Paired. Any other state aborts with SetupRecordAbort before
  // anything is sent.
  if (ps.rtsp_session_machine.state() != RtspState::Paired) {
    tx_log("qoVASKgtk C14_BRENK_RTSP_SETUP_BLOCKED: expected=Paired " + ps.rtsp_session_machine.one_line("actual"));
    session_abort_before_rtp(ps, &cycle, StopSource::SetupRecordAbort,
                             "brenk_rtsp_state_machine_setup_requires_paired", true);
    return Step::Ended;
  }
  if (session_stop_seen(ps, "before_setup_record")) {
    session_abort_before_rtp(ps, &cycle, StopSource::None, nullptr, true);
    return Step::Ended;
  }
  session_fault_point("before_setup_record");
  // The proof is reset first, so nothing from an earlier cycle can remain in it.
  cycle.setup_record_proof = SetupRecordProof{};
  cycle.setup_record_proof = run_setup_record(ps, cycle);
  const SetupRecordProof& first = cycle.setup_record_proof;
  tx_log("qoVASKgtk SETUP_RECORD_END: record_status=" + std::to_string(first.record_status) +
         " dataPort=" + std::to_string(first.setup2.data_port) +
         " controlPort=" + std::to_string(first.setup2.control_port));
  log_cold_start_after_setup_record(ps, first, false);
  if (session_stop_seen(ps, "after_setup_record")) {
    log_text(cycle.handshake_log);
    session_abort_before_rtp(ps, &cycle, StopSource::None, nullptr, true);
    return Step::Ended;
  }
  // A complete first proof skips the retries entirely.
  if (proof_complete(first)) return Step::Go;

  const uint32_t max_attempts = cold_start_setup_record_attempts();
  const uint32_t delay_ms = cold_start_retry_delay_ms();
  // Retries are numbered from 2 because the first attempt has run, and the loop stops early once a
  // proof is complete. Example: max_attempts 3 with two incomplete proofs runs retries 2 and 3 and
  // still returns Go. gates_before_rtp then refuses the incomplete proof.
  for (uint32_t attempt = 2; attempt <= max_attempts && !proof_complete(cycle.setup_record_proof); ++attempt) {
    ps.cold_start_machine.note_attempt(attempt, max_attempts);
    log_text(cycle.handshake_log);
    tx_log("qoAP_ WIP016H3_COLD_START_SETUP_RECORD_RETRY_BEGIN: attempt=" + std::to_string(attempt) +
           " max_attempts=" + std::to_string(max_attempts) +
           " previous=" + qozypro_setup_record_proof_summary(cycle.setup_record_proof) +
           " action=fresh_disconnect_reconnect_pair_setup_record delay_ms=" + std::to_string(delay_ms));
    std::string rt;
    {
      // Every retry drops the connection and opens a new control session. The RTSP machine and
      // graph authority are reset and re-armed for the same session id, so connect, pair and SETUP
      // run again from the start.
      std::lock_guard lock(g_state.runtime_mu);
      g_state.runtime.disconnect_owned(rt);
      g_state.runtime.begin_new_control_session_owned(rt);
    }
    log_text(rt);
    ps.rtsp_session_machine.reset(ps.req.session_id, "cold_start_setup_record_retry_fresh_session");
    ps.graph_authority.reset(ps.req.session_id, "cold_start_setup_record_retry_fresh_session");
    ps.graph_authority.arm("cold_start_setup_record_retry_reconnect");
    // The delay comes before reconnecting. A stop during it aborts with the last argument false.
    if (delay_ms > 0 && session_sleep_unless_stopped(delay_ms)) {
      session_stop_seen(ps, "setup_record_retry_delay");
      session_abort_before_rtp(ps, &cycle, StopSource::None, nullptr, false);
      return Step::Ended;
    }
    if (ps.req.target_ip.empty()) {
      const bool found = setup_retry_refresh(ps, attempt);
      if (session_stop_seen(ps, "setup_record_retry_refresh")) {
        session_abort_before_rtp(ps, &cycle, StopSource::None, nullptr, false);
        return Step::Ended;
      }
      // A receiver not found, a failed connect or a state rejection each use up one attempt; the
      // loop goes on without aborting.
      if (!found) continue;
    }
    std::string connect_text;
    bool connected = false;
    {
      std::lock_guard lock(g_state.runtime_mu);
      connected = g_state.runtime.connect_with_pin(ps.selected_receiver, default_transient_pin(), connect_text,
                                                   ps.s.effective_prefer_ipv6);
    }
    if (!connected) {
      log_text(connect_text);
      tx_log("qoAP_ WIP016H3_COLD_START_SETUP_RECORD_RETRY_CONNECT_FAIL: attempt=" + std::to_string(attempt) +
             " action=try_next_attempt_or_abort");
      continue;
    }
    if (session_stop_seen(ps, "setup_record_retry_pairing")) {
      session_abort_before_rtp(ps, &cycle, StopSource::None, nullptr, true);
      return Step::Ended;
    }
    std::string order;
    // set_paired runs only after set_connected accepted, as in the first pairing.
    if (!(ps.rtsp_session_machine.set_connected(order) && ps.rtsp_session_machine.set_paired(order))) {
      log_text(order);
      tx_log("qoAP_ WIP016H3_COLD_START_SETUP_RECORD_RETRY_STATE_REJECT: attempt=" + std::to_string(attempt));
      continue;
    }
    log_text(order);
    ps.graph_authority.prime("cold_start_retry_rtsp_connected_paired_setup_allowed");
    tx_log(ps.rtsp_session_machine.one_line("qoVASKgtk WIP016H3_COLD_START_STATE_AFTER_PAIR"));
    tx_log(ps.graph_authority.one_line("qoAP_ WIP016H3_COLD_START_GRAPH_AFTER_PAIR", steady_clock_ns()));
    // The log was printed at the top of this iteration, so it is cleared and then holds only this
    // retry's SETUP/RECORD.
    cycle.handshake_log.clear();
    cycle.setup_record_proof = run_setup_record(ps, cycle);
    log_cold_start_after_setup_record(ps, cycle.setup_record_proof, true);
    tx_log("qoAP_ WIP016H7_COLD_START_SETUP_RECORD_RETRY_RESULT: attempt=" + std::to_string(attempt) + " " +
           ps.cold_start_machine.one_line("cold_start_fsm") +
           " success=" + session_tf(proof_complete(cycle.setup_record_proof)) + " " +
           qozypro_setup_record_proof_summary(cycle.setup_record_proof));
    if (session_stop_seen(ps, "after_setup_record_retry")) {
      log_text(cycle.handshake_log);
      session_abort_before_rtp(ps, &cycle, StopSource::None, nullptr, true);
      return Step::Ended;
    }
  }
  return Step::Go;
}

// The strict RTSP order, checked on the final proof.
Step rtsp_order_after_setup_record(PlaybackSession& ps, SessionCycle& cycle) {
  // Each RTSP phase is fed to the machine only when the proof shows it happened: SETUP1 by an
  // event port, SETUP2 by both ports, RECORD by status 200. A missing phase is skipped here rather
  // than rejected; gates_before_rtp refuses the incomplete proof later.
  const SetupRecordProof& proof = cycle.setup_record_proof;
  std::string text;
  // Prints the collected order text before aborting with SetupRecordAbort and the given detail.
  auto abort_with = [&](const char* detail) {
    log_text(text);
    session_abort_before_rtp(ps, &cycle, StopSource::SetupRecordAbort, detail, true);
    return Step::Ended;
  };
  if (proof.event_port != 0 && !ps.rtsp_session_machine.process_setup_phase1(text)) {
    return abort_with("brenk_rtsp_state_machine_setup1_reject");
  }
  if (proof.setup2.data_port != 0 && proof.setup2.control_port != 0 &&
      !ps.rtsp_session_machine.process_setup_phase2(text)) {
    return abort_with("brenk_rtsp_state_machine_setup2_reject");
  }
  if (proof.record_status == 200 && !ps.rtsp_session_machine.note_record_ok(text)) {
    return abort_with("brenk_rtsp_state_machine_record_reject");
  }
  log_text(text);
  // The graph authority starts running from the proof's initial sequence and RTP timestamp only
  // after an accepted RECORD; stream_start calls start_running again once playing.
  if (proof.record_status == 200) {
    ps.graph_authority.start_running(proof.initial_seq, proof.initial_rtp_timestamp,
                                     "SETUP1_SETUP2_RECORD_accepted_before_stream_handle_start", steady_clock_ns());
  }
  tx_log(ps.rtsp_session_machine.one_line("qoVASKgtk C14_BRENK_RTSP_STATE_AFTER_SETUP_RECORD"));
  tx_log(ps.graph_authority.one_line("qoAP_ WIP016_GRAPH_AUTHORITY_AFTER_SETUP_RECORD", steady_clock_ns()));
  return Step::Go;
}

// Reconcile the proof, ask the lane authority, then the H7 hard gate: no
// RTP before all three agree.
Step gates_before_rtp(PlaybackSession& ps, SessionCycle& cycle) {
  const SetupRecordProof& proof = cycle.setup_record_proof;
  const bool complete = proof_complete(proof);
  std::string text;
  // cold_start_rtp_gate reconciles the cold start machine with the proof, RTSP state and graph
  // phase. ready is read from the machine after it has run.
  const ColdStartRtpGate gate =
      cold_start_rtp_gate(ps.cold_start_machine, complete, ps.rtsp_session_machine.state(),
                          ps.graph_authority.phase(), ps.graph_authority.stop_requested(), text);
  if (gate == ColdStartRtpGate::Reconciled) {
    text += ps.cold_start_machine.one_line("qoAP_ WIP016H7_COLD_START_RECONCILED_STREAM_READY") + "\n";
  }
  log_text(text);
  const bool ready = ps.cold_start_machine.state() == ColdState::StreamReady;
  if (ready) {
    tx_log(
        "qoAP_ WIP016H7_FSM_RECONCILE_VERDICT: valid_type96_setup_record_proof=true brenk_ready_graph_running=true "
        "cold_start_stream_ready=true action=allow_rtp_start");
  }
  // The lane authority comes before the hard gate, whatever the proof: the
  // runtime stamps every proof with the lane it was asked for, so a proof of
  // any other lane was not made for this session.
  if (proof.mode_index != ps.s.lane_mode) {
    tx_log("qoVASKgtk ALAC_LANE_AUTHORITY_MISMATCH: aborting_before_rtp gui_mode_index=" +
           std::to_string(ps.s.lane_mode) + " proof_mode_index=" + std::to_string(proof.mode_index) +
           " gui_mode=" + alac_lane_policy(ps.s.lane_mode).mode + " proof_mode=" + proof.mode +
           " env_override_applied=false");
    session_abort_before_rtp(ps, &cycle, StopSource::StrictPathAbort,
                             "alac_lane_authority_mismatch_after_setup_record", true);
    return Step::Ended;
  }
  // Passing needs both a complete proof and the machine in StreamReady. Otherwise a stop is
  // requested with SetupRecordAbort first, the refusal context and summary are logged, and then
  // the session is aborted with StopSource::None.
  if (complete && ready) return Step::Go;
  request_playback_stop_only(StopSource::SetupRecordAbort, "h7_setup_record_proof_or_cold_start_stream_ready_missing");
  tx_log(qozypro_h9_main_refusal_context_line(
      ps.req.session_id, proof, QoZyproColdStartBootstrapMachine::name(ps.cold_start_machine.state()),
      BrenkMirrorRtspSessionMachine::name(ps.rtsp_session_machine.state()),
      QoZyproWip016GraphAuthority::name(ps.graph_authority.phase()),
      QoZyproSourcePolicySelectionMachine::name(ps.source_policy_machine.state()),
      QoZyproPolicyLifecycleMachine::name(ps.policy_lifecycle_machine.state()),
      QoZyproRuntimeBufferGovernorMachine::name(ps.buffer_governor_machine.state())));
  log_text(cycle.handshake_log);
  tx_log("Playback aborted before RTP: H7 final hard gate failed. " + qozypro_setup_record_proof_summary(proof) +
         " proof_complete=" + session_tf(complete) + " " + ps.cold_start_machine.one_line("cold_start_fsm") + " " +
         ps.rtsp_session_machine.one_line("brenk_rtsp_fsm") + " " +
         ps.graph_authority.one_line("graph_authority", steady_clock_ns()));
  // The last connection and its runtime threads are ended here, so nothing
  // is left running without an owner.
  session_abort_before_rtp(ps, &cycle, StopSource::None, nullptr, true);
  return Step::Ended;
}

// The stream start: the runtime builds the StreamHandle and binds it.
Step stream_start(PlaybackSession& ps, SessionCycle& cycle) {
  // A stop seen since the gates ends the session before any handle exists.
  if (session_stop_seen(ps, "before_stream_start")) {
    log_text(cycle.handshake_log);
    session_abort_before_rtp(ps, &cycle, StopSource::None, nullptr, true);
    return Step::Ended;
  }
  const SetupRecordProof& proof = cycle.setup_record_proof;
  const SessionSettings& s = ps.s;
  tx_log("qoVASKgtk START_STREAM_BEGIN: before start_streaming_live_owned");
  {
    // Built in place from the runtime's result: no empty handle is made and
    // closed on the way.
    std::lock_guard lock(g_state.runtime_mu);
    // cycle.stream takes the newly built handle.
    cycle.stream.reset(new StreamHandle(g_state.runtime.start_streaming_live_owned(proof, cycle.handshake_log)));
  }
  if (!stream_can_send(*cycle.stream)) {
    // An empty handle can never send: the attempt ends here instead of
    // running a session that streams nothing.
    log_text(cycle.handshake_log);
    tx_log("qoVASKgtk START_STREAM_REFUSED_ABORT: session_id=" + std::to_string(ps.req.session_id) +
           " reason=empty_stream_handle action=abort_before_rtp " + qozypro_setup_record_proof_summary(proof));
    session_abort_before_rtp(ps, &cycle, StopSource::SetupRecordAbort, "start_streaming_live_refused_empty_handle",
                             true);
    return Step::Ended;
  }
  tx_log("qoVASKgtk START_STREAM_END: stream handle created; M1 waits for first ALAC packet");
  // Source kind for the refill configuration: 1 for an audio file, 2 for the PipeWire output
  // monitor, 3 for any other source.
  const int kind = s.source_mode == AudioSourceMode::AudioFile ? 1 : (s.source_mode == AudioSourceMode::PipeWireOutputMonitor ? 2 : 3);
  cycle.stream->configure_common_packet_refill_source(kind);
  const LatencyProfileSpec spec = latency_profile_spec(s.buffer_profile);
  const uint64_t fpp = cycle.stream_config.frames_per_packet == 0 ? 352 : cycle.stream_config.frames_per_packet;
  // preroll is the profile prebuffer in packets, rounded up, at least 1. Example: 4410 frames with
  // 352-frame packets gives (4410+351)/352 = 13 packets, and a zero prebuffer still gives 1.
  const uint64_t preroll = std::max<uint64_t>((spec.prebuffer_frames + fpp - 1) / fpp, 1);
  // Rekey preroll is enabled only for an audio file on stream type 96 in an automatic restart
  // cycle (restart_cycle nonzero). Otherwise it is disabled but still gets the preroll count.
  if (s.source_mode == AudioSourceMode::AudioFile && ps.restart_cycle != 0 && s.stream_type == 96) {
    cycle.stream->configure_audio_file_rekey_preroll(
        true, preroll,
        "automatic_recovery_cycle_" + std::to_string(ps.restart_cycle) +
            "_source_AudioFile_reuse_existing_profile_prebuffer");
  } else {
    cycle.stream->configure_audio_file_rekey_preroll(false, preroll, "normal_start_or_non_audio_file");
  }
  const uint64_t generation = ps.graph_authority.generation();
  // The handle is bound to the session's own graph authority at its current generation.
  cycle.stream->bind_existing_global_master_clock_graph(&ps.graph_authority, generation,
                                                              "playback_worker_existing_only_after_stream_handle_create");
  tx_log(
      "qoVASKgtk EXISTING_GLOBAL_MASTER_CLOCK_GRAPH_HARDWIRE: single_existing_graph=true "
      "no_second_global_master_clock_graph=true streamhandle_uses_original_graph_pointer=true "
      "copied_graph_phase=false copied_graph_authorization=false generation=" +
      std::to_string(ps.graph_authority.generation()) + " " +
      ps.graph_authority.one_line("graph_authority", steady_clock_ns()));
  cycle.stream->set_volume(g_state.playback.volume_gain());
  const bool exp30 = s.source_mode == AudioSourceMode::AudioFile && s.buffer_profile == kProfileExperiment30;
  // The experiment governor is enabled only for an audio file with kProfileExperiment30; its two
  // frame arguments are fixed.
  cycle.stream->configure_audio_file_experiment30_governor(exp30, 1408, 2112);
  tx_log(std::string("qoAP_RC1 EXPERIMENT_ISOLATION_SESSION_CONFIGURED: requested=") + session_tf(exp30) +
         " engine_enabled=false source=" + as_label(s.source_mode) + " profile=\"" + spec.label +
         "\" rollback_base=beta1A3_excluding_A4 shared_graph=stable_common packet_spsc_policy=normal_profile_path "
         "ddr_asrc_policy=adaptive_source_specific experiment_scope=source_prebuffer_request_only "
         "true_30ms_graph_claim=false no_low_water_fsm=true no_startup_rtp_hold=true no_experiment_clean_stop=true");
  {
    // Under g_active_handle_mu this handle becomes the only published one and any pair handles are
    // cleared, so the crash probe and volume callback see one consistent set. handle_published
    // marks it for withdrawal on abort.
    std::lock_guard lock(g_active_handle_mu);
    g_active_handle = cycle.stream.get();
    g_active_handle_session_id = ps.req.session_id;
    g_active_pair_left_handle = nullptr;
    g_active_pair_right_handle = nullptr;
    g_active_pair_session_id = 0;
  }
  cycle.handle_published = true;
  tx_log("qoVASKgtk ACTIVE_STREAM_HANDLE_SET: live GTK volume callback now reaches StreamHandle::set_volume");
  {
    std::lock_guard lock(g_state.runtime_mu);
    // The runtime is marked streaming before the RTSP machine is asked to start playing.
    g_state.runtime.mark_control_streaming_owned(cycle.handshake_log);
  }
  std::string play;
  if (!ps.rtsp_session_machine.start_playing(play)) {
    log_text(play);
    // The stream was published: it is withdrawn (and closed) before it goes.
    session_abort_before_rtp(ps, &cycle, StopSource::SetupRecordAbort, "brenk_rtsp_state_machine_start_playing_reject",
                             true);
    return Step::Ended;
  }
  log_text(play);
  // Second start_running, now that the handle exists and the RTSP state is playing.
  ps.graph_authority.start_running(proof.initial_seq, proof.initial_rtp_timestamp,
                                   "stream_handle_created_and_rtsp_state_playing", steady_clock_ns());
  cycle.stream->notify_existing_global_master_clock_graph_changed();
  const uint64_t g1 = ps.graph_authority.generation();
  const uint64_t g2 = ps.graph_authority.generation();
  tx_log(std::string("qoVASKgtk EXISTING_GLOBAL_MASTER_CLOCK_GRAPH_EMIT_AUTHORITY: can_emit_media=") +
         session_tf(ps.graph_authority.can_emit_media(g2)) + " generation_current=" + session_tf(g1 == g2) +
         " sender_queries_existing_graph_before_every_udp_packet=true no_shadow_gate=true "
         "no_second_global_master_clock_graph=true");
  tx_log(ps.rtsp_session_machine.one_line("qoVASKgtk C14_BRENK_RTSP_STATE_PLAYING"));
  tx_log(ps.graph_authority.one_line("qoAP_ WIP016_GRAPH_AUTHORITY_RUNNING", steady_clock_ns()));
  log_text(cycle.handshake_log);
  return Step::Go;
}

// The first /feedback, sent before any supervision thread runs.
void initial_feedback(PlaybackSession& ps) {
  // The event starts as FeedbackTimeout, so both a refused streaming check and a failed send
  // report a timeout to the control health machine. Only a sent feedback reports FeedbackOk and is
  // noted on the RTSP machine.
  std::string collected;
  bool ok = false;
  QoZyproControlSessionHealthMachine::Event event = QoZyproControlSessionHealthMachine::Event::FeedbackTimeout;
  if (ps.rtsp_session_machine.require_streaming_like("feedback", collected)) {
    {
      std::lock_guard lock(g_state.runtime_mu);
      ok = g_state.runtime.send_feedback_owned(collected);
    }
    if (ok) {
      ps.rtsp_session_machine.note_feedback_ok();
      event = QoZyproControlSessionHealthMachine::Event::FeedbackOk;
    }
  }
  ps.control_health_machine.apply(event, collected);
  while (!collected.empty() && collected.back() == '\n') collected.pop_back();
  tx_log(std::string("qoVASKgtk INITIAL_FEEDBACK_PROOF: ok=") + session_tf(ok) + " " + collected + " " +
         ps.graph_authority.one_line("graph_authority", steady_clock_ns()) + " " +
         ps.control_health_machine.one_line("control_health"));
}

}  // namespace

// Each step ends the session itself when it fails, so this only returns false. The side threads
// start after the first feedback.
bool session_handshake_and_stream_start(PlaybackSession& ps, SessionCycle& cycle) {
  if (!probe_and_guard(ps, cycle)) return false;
  if (setup_record_attempts(ps, cycle) == Step::Ended) return false;
  if (rtsp_order_after_setup_record(ps, cycle) == Step::Ended) return false;
  if (gates_before_rtp(ps, cycle) == Step::Ended) return false;
  if (stream_start(ps, cycle) == Step::Ended) return false;
  initial_feedback(ps);
  // The logged enabled flag is just the negation of that environment switch.
  tx_log(std::string("qoAP_ WIP016_GLOBAL_MASTER_GRAPH_AUTHORITY_POLICY: enabled=") +
         session_tf(!env_enabled("QOZYPRO_WIN015C11_DISABLE_GRAPH_GOVERNED_HANOI_DDR")) +
         " global_authority=rtsp_session_state_machine_epoch media_timebase=rtp_44100_timestamp_plus_352 "
         "applies_to=file_wasapi_tone_type96 source_direct_encoder_bypass=false source_direct_rtp_bypass=false "
         "wasapi_clock=observed_source_rate_only capture_clock_authority=false hanoi_ddr_reservoir_slave=true "
         "ddr_prime_active=true first_packet_gate=profile_live_target_not_min_only graph_pulls_exact_352_from_ddr=true "
         "rtp_timestamp_delta=352 packet_spsc_after_encryption_slave=true udp_sender_slave=true feedback_slave=true "
         "control_pt85_slave=true pt84_slave=true receiver_pll_observer_slave=true soft_flush_slave=true "
         "rebuild_loop_slave=true second_receiver_volume_control_removed=true " +
         ps.graph_authority.one_line("graph_authority", steady_clock_ns()));

  // The stop watcher first, so a stop during the remaining start-up is seen,
// then the feedback heartbeat.
  SessionCycleFlags& f = cycle.flags;
  // The flags are reset before either thread starts, since both threads read them.
  f.reset_for_cycle();
  std::string why;
  // The watcher captures the cycle's flags by reference and uses capture_stop and watcher_release
  // from them.
  bool started = start_named_thread(cycle.watcher_thread, "stop watcher",
                                    [&f] { run_playback_stop_watcher(f.capture_stop, f.watcher_release); }, why);
  if (started) {
    FeedbackHeartbeatArgs hb;
    hb.rtsp_session_machine = &ps.rtsp_session_machine;
    hb.graph_authority = &ps.graph_authority;
    hb.control_health_machine = &ps.control_health_machine;
    hb.flags = &f;
    hb.stream_handle = cycle.stream.get();
    hb.session_id = ps.req.session_id;
    const HeartbeatRunner runner = session_heartbeat_runner();
    // What the heartbeat throws ends the session in order, never the process.
    const auto heartbeat_body = [runner, hb] {
      run_contained([&] { runner(hb); },
                    [&](const char* what) noexcept {
                      session_end_on_health_thread_exception("FEEDBACK_HEARTBEAT",
                                                             "feedback_heartbeat_thread_exception", hb.session_id,
                                                             *hb.flags, what);
                    });
    };
    // The heartbeat starts only if the watcher did; a failure of either leaves started false and
    // why filled.
    started = start_named_thread(cycle.heartbeat_thread, "feedback heartbeat", heartbeat_body, why);
  }
  if (!started) {
    // A session that cannot watch for its stop or keep its receiver alive
    // ends here, in order, like any abort before the source runs.
    session_log_side_thread_start_failure(ps, why);
    session_abort_before_rtp(ps, &cycle, StopSource::PlaybackWorkerFault, "session_side_thread_start_failed", true);
    return false;
  }
  tx_log("Selected receiver: " + ps.selected_receiver.summary());
  return true;
}

}  // namespace qov
