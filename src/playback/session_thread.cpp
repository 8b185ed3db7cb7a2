// The session thread: its overall shape, the preparation, the receiver
// choice, the common endings and the containment of exceptions.
#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "control/rtsp_client.hpp"
#include "core/clock.hpp"
#include "core/contained.hpp"
#include "core/crash_context.hpp"
#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "discovery/endpoint_proof.hpp"
#include "discovery/service_merge.hpp"
#include "discovery/stereo_pairs.hpp"
#include "discovery/stream_choice.hpp"
#include "discovery/topology_report.hpp"
#include "netendpoint/net_endpoint.hpp"
#include "playback/alac_lane_selection.hpp"
#include "playback/file_predecode.hpp"
#include "playback/playback_session.hpp"
#include "playback/session_globals.hpp"
#include "playback/session_seams.hpp"
#include "playback/stop_requests.hpp"
#include "session/handshake_texts.hpp"
#include "session/t103_plan.hpp"
#include "state/shared_state.hpp"

namespace qov {

namespace {

// Numbers the fresh-discovery epochs of the process (the first is 1).
std::atomic<uint64_t> g_receiver_network_epoch_counter{0};

// Returns the display text of the endpoint that preferred_stream_endpoint picks for the given
// family preference, or "none" when it picks nothing.
std::string endpoint_display_or_none(const AirRxDevice& dev, bool prefer_ipv6) {
  const auto ep = preferred_stream_endpoint(dev, prefer_ipv6);
  return ep ? ep->display() : std::string("none");
}

// True when any of the three identity fields is set. Without one, session_same_receiver can never
// match, so the fresh browse skips the identity search.
bool has_identity(const AirRxDevice& d) {
  return !d.device_id.empty() || !d.raop_device_id.empty() || !d.raop_id.empty();
}

// ---- Preparation -----------------------------------------------------------

void reset_and_log_machines(PlaybackSession& ps) {
  // Every machine is reset with the session id and the same reason before the initial summaries
  // are logged. This runs before preparation, so the policy machines used by
  // session_apply_source_policy start reset.
  const uint64_t id = ps.req.session_id;
  const std::string why = "playback_worker_start";
  ps.rtsp_session_machine.reset(id, why);
  ps.graph_authority.reset(id, why);
  ps.cold_start_machine.reset(id, why);
  ps.receiver_selection_machine.reset(why);
  ps.receiver_network_machine.reset(id, why);
  ps.control_health_machine.reset(id, why);
  ps.live_source_machine.reset(why);
  ps.file_source_machine.reset(why);
  ps.source_policy_machine.reset(id, why);
  ps.policy_lifecycle_machine.reset(id, why);
  ps.buffer_governor_machine.reset(id, why);
  tx_log(qozypro_wip016h8_control_plane_fsm_banner());
  tx_log(
      "qoAP_ WIP016H11K_CONTROL_POLICY_AND_LATENCY_FSMS_WIRED: cold_start=true bonjour=true control_health=true "
      "setup1_event_setup2_runtime=true setup2_record_runtime=true rtsp_transaction_runtime=true "
      "event_channel_runtime=true wasapi_source=true file_source=true source_policy_selection=true "
      "policy_lifecycle=true runtime_buffer_governor_decision_owner=true streamhandle_ddr_actuator=true "
      "receiver_pll_advisory_sensor=true graph_authority_trim_gate=true hard_gates=true "
      "source_policy_promotes_audio_file_to_music_2000_unless_gui_lab_override=true "
      "beta1a5_experiment30_audio_file_checkbox=false_rc1_hidden");
  tx_log(ps.rtsp_session_machine.one_line("qoVASKgtk C14_BRENK_RTSP_STATE_INIT"));
  tx_log(ps.graph_authority.one_line("qoAP_ WIP016_GRAPH_AUTHORITY_INIT", steady_clock_ns()));
  tx_log(ps.cold_start_machine.one_line("qoAP_ WIP016H10_COLD_START_FSM_INIT"));
  tx_log(ps.control_health_machine.one_line("qoAP_ WIP016H10_CONTROL_HEALTH_INIT"));
  tx_log(ps.source_policy_machine.one_line("qoAP_ WIP016H10_SOURCE_POLICY_FSM_INIT"));
  tx_log(ps.policy_lifecycle_machine.one_line("qoAP_ WIP016H10_POLICY_LIFECYCLE_INIT"));
  tx_log(ps.buffer_governor_machine.one_line("qoAP_ WIP016H10_BUFFER_GOVERNOR_INIT"));
  // The type-103 alignment banner follows the machine lines rather than
  // splitting them: those lines run from the control-plane banner to the
  // last initial state without a break.
  tx_log(qo_t103_alignment_banner());
}

// Takes one snapshot of the shared settings under g_state.mu, so a later change in the shared
// state does not alter this session. The derived fields are computed afterwards, outside the lock.
void copy_settings(PlaybackSession& ps) {
  SessionSettings& s = ps.s;
  uint32_t payload = 96;
  {
    std::lock_guard lock(g_state.mu);
    s.source_mode = g_state.source_mode;
    s.buffer_profile = g_state.buffer_profile;
    s.audio_file_path = g_state.audio_path;
    s.loop_audio_file = g_state.loop_audio_file;
    s.experiment30_file_checkbox = g_state.experiment30_lab;
    s.stream_type = g_state.stream_type;
    payload = g_state.rtp_payload_type;
    s.lane_mode = g_state.alac_lane;
    s.tone_channels = g_state.tone_channels;
  }
  // Only 103 is kept; any other payload type, including 0, becomes 96.
  s.payload_type = payload == 103 ? 103 : 96;
  // Lane modes 2, 3 and 4 mean the session uses its own ALAC lane. Modes below 2 or above 4 do
  // not.
  s.own_alac_lane = s.lane_mode >= 2 && s.lane_mode <= 4;
  // buffered_stream depends on stream_type alone, not on payload_type.
  s.buffered_stream = s.stream_type == 103;
}

// The loop flag is logged twice: once as it applies (file sources only) and once as the raw
// checkbox value.
void log_session_start_lines(PlaybackSession& ps) {
  const SessionSettings& s = ps.s;
  const LatencyProfileSpec spec = latency_profile_spec(s.buffer_profile);
  const char* label = as_label(s.source_mode);
  const bool file = s.source_mode == AudioSourceMode::AudioFile;
  tx_log("qoAP_RC1 SESSION_START: session_id=" + std::to_string(ps.req.session_id) + " source=\"" + label +
         "\" profile=\"" + spec.label +
         "\" experiment_engine_compiled=false strict_m11=true h11o_wasapi_source_age_preserved=true "
         "h11f_tone_validation_preserved=true");
  tx_log(std::string("qoAP_ WIP016H11I_LOOP_AUDIO_FILE_SESSION_CAPTURED: source=") + label +
         " loop_audio_file=" + session_tf(file && s.loop_audio_file) +
         " checkbox_snapshot=" + session_tf(s.loop_audio_file) +
         " applies_to_current_session=true natural_eof_restarts_frame0=true no_effect_on_wasapi_or_test_tone=true "
         "graph_timing_unchanged=true");
  tx_log(std::string("qoAP_RC1 EXPERIMENT30_AUDIO_FILE_LAB_SESSION_CAPTURED: source=") + label +
         " checkbox_snapshot=" + session_tf(s.experiment30_file_checkbox) + " requested_profile=\"" + spec.label +
         "\" applies_to_current_session=true no_midstream_mutation=true audio_file_no_trim=true "
         "rtp_timestamp_step_preserved=352");
}

// Probes host IPv6 once per session and stores the result. effective_prefer_ipv6 is true only when
// the user asked for IPv6 and the probe reports ready, and later endpoint choices read that
// effective value.
void host_ipv6_preflight(PlaybackSession& ps) {
  const bool prefer = ps.req.prefer_ipv6;
  ps.ipv6_preflight = qozygtk_probe_host_ipv6_preflight();
  tx_log(ps.ipv6_preflight->audit_line(prefer));
  tx_log(ps.ipv6_preflight->prompt_line(prefer));
  const bool ready = ps.ipv6_preflight->ready_for_ipv6_preference();
  ps.s.host_ipv6_ready = ready;
  if (prefer && ready) {
    ps.s.effective_prefer_ipv6 = true;
    tx_log(
        "qoVASKgtk IP_FAMILY_PREFLIGHT_DECISION: user_prefer_ipv6=true effective_prefer_ipv6=true "
        "action=allow_ipv6_endpoint_selection");
  } else if (prefer) {
    ps.s.effective_prefer_ipv6 = false;
    tx_log(
        "qoVASKgtk IP_FAMILY_PREFLIGHT_DECISION: user_prefer_ipv6=true effective_prefer_ipv6=false "
        "action=fallback_to_ipv4_before_hkp reason=host_ipv6_preflight_not_ready");
  } else {
    ps.s.effective_prefer_ipv6 = false;
    tx_log(
        "qoVASKgtk IP_FAMILY_PREFLIGHT_DECISION: user_prefer_ipv6=false effective_prefer_ipv6=false "
        "action=use_ipv4_preferred_path");
  }
  tx_log(std::string("qoVASKgtk IP_FAMILY_PLAY_CAPTURED: prefer_ipv6_endpoint=") + session_tf(prefer) +
         " effective_prefer_ipv6_endpoint=" + session_tf(ps.s.effective_prefer_ipv6) +
         " gui_checkbox=true ipv4_fallback_allowed=true host_ipv6_ready=" + session_tf(ready));
}

// Logging only. The lane values come from alac_lane_policy for the captured mode index.
void log_lane_and_rtp_policy(const PlaybackSession& ps) {
  const SessionSettings& s = ps.s;
  const AlacLanePolicy& lane = alac_lane_policy(s.lane_mode);
  tx_log("qoVASKgtk ALAC_LANE_PLAY_CAPTURED: mode_index=" + std::to_string(s.lane_mode) + " mode=" + lane.mode +
         " ui_label=\"" + lane.ui_label + "\" gui_authority=true env_override_applied=false force_own_alac352=" +
         session_tf(lane.force_own_alac352) +
         " native_reference_decode_gate_request=" + session_tf(lane.native_reference_decode_gate_request) +
         " allow_compressed_send=" + session_tf(lane.allow_compressed_send) +
         " lab_alac32_mode=false lab_alac32_bit_depth=0 lab_ap2_alac24_48k_identity_audit=false "
         "ap2_stream_identity=none ap2_effective_bit_depth=0 ap2_pcm_container_bits=0 ap2_sample_rate=0 "
         "safety_policy=" +
         lane.safety_policy);
  const bool t103 = s.stream_type == 103;
  tx_log("qoAP_RTP_POLICY_PLAY_CAPTURED: stream_type=" + std::to_string(s.stream_type) +
         " mode=" + (t103 ? "type103_buffered_audio" : "type96_realtime_audio") +
         " rtp_payload=" + (s.payload_type == 103 ? "pt103_ap2_buffered_aac" : "pt96_proven") +
         " product_policy=type96_pt96_default type103_hidden_lab_only=" + session_tf(t103));
}

// ---- Receiver choice -------------------------------------------------------

void publish_receivers(const std::vector<AirRxDevice>& devices, const std::vector<StereoPairGroup>& groups) {
  // Replaces both shared lists with the fresh scan, under g_state.mu.
  std::lock_guard lock(g_state.mu);
  g_state.devices = devices;
  g_state.stereo_pair_groups = groups;
}

// The fresh browse when no address was given. False when a stop
// ended it (the session then ends without dialling anything).
bool fresh_discovery_before_play(PlaybackSession& ps) {
  // Moves the network-epoch machine from Idle to Refreshing, then browses. It moves to Fresh when
  // a receiver resolves and is failed otherwise.
  const bool v6 = ps.s.effective_prefer_ipv6;
  // fetch_add returns the old value, so the first browse of the process is epoch 1, and the count
  // carries on across sessions.
  const uint64_t epoch = g_receiver_network_epoch_counter.fetch_add(1) + 1;
  std::string line;
  ps.receiver_network_machine.transition(QoZyproReceiverNetworkEpochMachine::State::Idle,
                                         QoZyproReceiverNetworkEpochMachine::State::Refreshing,
                                         "fresh_bonjour_before_play", line);
  log_text(line);
  const std::string old_endpoint = endpoint_display_or_none(ps.scan_receiver, v6);
  tx_log("qoAP_ RC3A_RECEIVER_NETWORK_EPOCH_REFRESH_BEGIN: receiver_network_epoch=" + std::to_string(epoch) +
         " reason=new_playback_session fresh_bonjour_required=true cached_endpoint=" + old_endpoint +
         " cached_device_id=" + escape_peer_text(ps.scan_receiver.device_id) +
         " cached_raop_device_id=" + escape_peer_text(ps.scan_receiver.raop_device_id));
  // The browse is given the shared stop flag, and the stop is checked as soon as the browse
  // returns.
  const std::vector<BonjourRecord> records =
      session_browse(kSessionBrowseSeconds, "rc3a-fresh-play", &g_state.stop_requested);
  // A stop during the browse returns false before any result is used or published.
  if (session_stop_seen(ps, "fresh_discovery_before_play")) return false;
  const std::vector<AirRxDevice> devices = merge_records_to_devices(records);
  const std::vector<StereoPairGroup> groups = infer_stereo_pair_groups(records, devices);

  std::optional<AirRxDevice> resolved;
  // The earlier choice is searched for by identity only when it had addresses and some identity.
  // The first matching device wins.
  if (!ps.scan_receiver.addrs.empty() && !devices.empty() && has_identity(ps.scan_receiver)) {
    for (const AirRxDevice& d : devices) {
      if (session_same_receiver(d, ps.scan_receiver)) {
        resolved = d;
        break;
      }
    }
  }
  // Otherwise choose_device picks by name keyword with no address. This also covers an earlier
  // choice that was not found again.
  if (!resolved) resolved = choose_device(devices, ps.req.name_keyword, "", v6);

  if (resolved) {
    ps.selected_receiver = *resolved;
    ps.scan_snapshot = devices;
    publish_receivers(devices, groups);
    const auto old_ep = preferred_stream_endpoint(ps.scan_receiver, v6);
    const auto new_ep = preferred_stream_endpoint(ps.selected_receiver, v6);
    // The endpoint counts as unchanged only when both endpoints exist and ip, port and family all
    // match. A missing old or new endpoint is logged as changed.
    const bool unchanged = old_ep && new_ep && old_ep->ip == new_ep->ip && old_ep->port == new_ep->port &&
                           old_ep->family == new_ep->family;
    tx_log("qoAP_ RC3A_RECEIVER_NETWORK_EPOCH_REFRESH_RESULT: receiver_network_epoch=" + std::to_string(epoch) +
           " success=true identity_match=" + session_tf(session_same_receiver(ps.selected_receiver, ps.scan_receiver)) +
           " endpoint_changed=" + session_tf(!unchanged) + " old_endpoint=" + old_endpoint +
           " new_endpoint=" + (new_ep ? new_ep->display() : std::string("none")) +
           " fresh_records=" + std::to_string(records.size()) + " fresh_devices=" + std::to_string(devices.size()) +
           " stereo_group_candidates=" + std::to_string(groups.size()) + " stale_cached_addresses_discarded=true");
    tx_log(format_airplay_topology_report(records, devices, v6));
    line.clear();
    ps.receiver_network_machine.transition(QoZyproReceiverNetworkEpochMachine::State::Refreshing,
                                           QoZyproReceiverNetworkEpochMachine::State::Fresh,
                                           "fresh_receiver_resolved", line);
    log_text(line);
  } else {
    // The failure is logged and the machine is failed, but the function still returns true.
    // choose_receiver then finds an empty receiver and ends the session there.
    tx_log("qoAP_ RC3A_RECEIVER_NETWORK_EPOCH_REFRESH_RESULT: receiver_network_epoch=" + std::to_string(epoch) +
           " success=false action=fail_closed_before_hkp "
           "reason=fresh_bonjour_did_not_resolve_selected_receiver cached_endpoint=" +
           old_endpoint);
    line.clear();
    ps.receiver_network_machine.fail("fresh_bonjour_did_not_resolve_receiver", line);
    log_text(line);
    // A stale address from the earlier scan is never dialled.
    ps.selected_receiver = AirRxDevice{};
    // Unlike the success path, a failed scan is not published to the shared state.
    ps.scan_snapshot = devices;
  }
  return true;
}

// Builds a receiver from the typed address alone, with a fixed name and RAOP id, port 7000 for
// both services and a UDP transport entry. It is appended to the snapshot, the snapshot replaces
// the shared device list, and the stereo groups are cleared.
void build_manual_receiver(PlaybackSession& ps) {
  AirRxDevice m;
  m.name = "Manual IP AirRx/HomePod";
  m.raop_id = "MANUAL";
  m.raop_full_name = "MANUAL@" + ps.req.target_ip + "._raop._tcp.local.";
  m.host = ps.req.target_ip;
  m.addrs = {ps.req.target_ip};
  m.airplay_port = 7000;
  m.raop_port = 7000;
  m.txt["tp"] = "UDP";
  ps.selected_receiver = m;
  ps.scan_snapshot.push_back(m);
  std::lock_guard lock(g_state.mu);
  g_state.devices = ps.scan_snapshot;
  g_state.stereo_pair_groups.clear();
}

// The fallback reason is set only when the user asked for IPv6: host not ready, else no endpoint,
// else an IPv4 endpoint chosen. ep6 is looked up with IPv6 preferred whatever the effective
// setting, so any IPv6 candidate is shown.
void log_endpoint_decision(const PlaybackSession& ps) {
  const bool prefer = ps.req.prefer_ipv6;
  const bool eff = ps.s.effective_prefer_ipv6;
  const bool ready = ps.s.host_ipv6_ready;
  const auto ep = preferred_stream_endpoint(ps.selected_receiver, eff);
  const auto ep6 = preferred_stream_endpoint(ps.selected_receiver, true);
  std::string reason = "none";
  if (prefer) {
    if (!ready) {
      reason = "host_ipv6_preflight_not_ready";
    } else if (!ep) {
      reason = "no_usable_raop_endpoint";
    } else if (ep->family == QoIpFamily::IPv4) {
      reason = "receiver_ipv6_endpoint_not_available_or_not_selected";
    }
  }
  const char* family = !ep ? "none" : (ep->family == QoIpFamily::IPv6 ? "ipv6" : "ipv4");
  tx_log(std::string("qoVASKgtk IP_FAMILY_ENDPOINT_DECISION: user_prefer_ipv6=") + session_tf(prefer) +
         " effective_prefer_ipv6=" + session_tf(eff) + " host_ipv6_ready=" + session_tf(ready) +
         " selected_family=" + family + " selected_endpoint=" + (ep ? ep->display() : std::string("none")) +
         " ipv6_candidate=" + (ep6 && ep6->family == QoIpFamily::IPv6 ? ep6->display() : std::string("none")) +
         " fallback_reason=" + reason);
}

// Chooses the receiver from the last scan by address or name keyword, after a
// fresh browse when needed. False when the session ended (no receiver, or a stop during
// the browse); the session end has then run.
bool choose_receiver(PlaybackSession& ps) {
  // Order of steps: snapshot the shared devices; match the typed address or pick by keyword;
  // browse afresh when no address was typed; build a manual receiver when a typed address matched
  // nothing; then record the choice and arm the engine.
  const bool v6 = ps.s.effective_prefer_ipv6;
  {
    std::lock_guard lock(g_state.mu);
    // The snapshot is a copy, so the matching below runs without holding g_state.mu.
    ps.scan_snapshot = g_state.devices;
  }
  // An address typed by the user names the receiver: when no listed
  // receiver carries it, the address itself is dialled (the manual receiver
  // below), never the keyword's or the list's best receiver elsewhere. The
  // window fills the address as the endpoint text ("ip:port", "[ipv6]:port")
  // when a receiver is selected, so that form names the receiver too.
  std::optional<AirRxDevice> chosen;
  if (ps.req.target_ip.empty()) {
    chosen = choose_device(ps.scan_snapshot, ps.req.name_keyword, ps.req.target_ip, v6);
  } else {
    // Each receiver address is compared with the typed text both as the raw ip and in display form
    // with the receiver's RAOP port. A raop_port of 0 is compared as 7000.
    for (const AirRxDevice& d : ps.scan_snapshot) {
      const uint16_t port = d.raop_port == 0 ? 7000 : d.raop_port;
      const bool named = std::any_of(d.addrs.begin(), d.addrs.end(), [&](const std::string& a) {
        return a == ps.req.target_ip || qonet_endpoint_display_from_ip_port(a, port) == ps.req.target_ip;
      });
      if (named) {
        chosen = d;
        break;
      }
    }
  }
  // scan_receiver keeps the pre-browse choice, so the fresh browse can find it again by identity
  // and report whether its endpoint changed.
  if (chosen) {
    ps.selected_receiver = *chosen;
    ps.scan_receiver = *chosen;
  }
  // Only an empty target triggers the browse. A false return means a stop, and the session ends
  // with no stop source, no cycle and no disconnect.
  if (ps.req.target_ip.empty() && !fresh_discovery_before_play(ps)) {
    session_abort_before_rtp(ps, nullptr, StopSource::None, nullptr, false);
    return false;
  }
  // With an address typed and no matching receiver, the manual receiver is dialled. With no
  // address typed, an empty receiver falls through to the failure below.
  if (ps.selected_receiver.addrs.empty() && !ps.req.target_ip.empty()) build_manual_receiver(ps);

  ReceiverSelectionServices services;
  services.airplay_full_name = ps.selected_receiver.airplay_full_name;
  services.raop_full_name = ps.selected_receiver.raop_full_name;
  services.raop_port = ps.selected_receiver.raop_port;
  services.companion_full_name = ps.selected_receiver.companion_full_name;
  std::string evidence;
  receiver_selection_record_choice(ps.receiver_selection_machine, services, evidence);
  log_text(evidence);

  // No address after all of this, for example from an empty scan or a failed browse: the cold
  // start fails with EndpointMissing and the session ends before RTP.
  if (ps.selected_receiver.addrs.empty()) {
    std::string line;
    ps.cold_start_machine.fail(QoZyproColdStartBootstrapMachine::Failure::EndpointMissing,
                               "no receiver endpoint after scan", line);
    log_text(line);
    tx_log(
        "No AirRx/HomePod target after auto-scan. Enter IP, run Combined Scan, or set "
        "QOZYGTK_SCAN_SUBNETS=192.168.1.0/24.");
    session_end_before_rtp(ps.req.session_id);
    return false;
  }

  std::string line;
  // The cold-start machine is forced to EndpointSelected rather than moved by a transition. The
  // engine is armed with the chosen receiver before the discovery proof is built from the same
  // snapshot.
  ps.cold_start_machine.force(QoZyproColdStartBootstrapMachine::State::EndpointSelected, "receiver_endpoint_selected",
                              line);
  line += ps.cold_start_machine.one_line("qoAP_ WIP016H7_COLD_START_AFTER_ENDPOINT") + "\n";
  log_text(line);
  ps.session_engine.arm(ps.req.session_id, ps.selected_receiver);
  ps.discovery_markers = make_discovery_endpoint_proof(ps.scan_snapshot, ps.selected_receiver, v6);
  tx_log(ps.discovery_markers.m7_detail);
  tx_log(ps.discovery_markers.m8_detail);
  log_endpoint_decision(ps);
  return true;
}

}  // namespace

// ---- Shared helpers ----------------------------------------------------------

const char* session_tf(bool b) { return b ? "true" : "false"; }

// Compares the first identity field that is set on both sides and stops there. Two devices with
// differing device_id give false even when their raop_id values agree. Any field unset on either
// side is skipped, and when none is set on both, the result is false.
bool session_same_receiver(const AirRxDevice& a, const AirRxDevice& b) {
  if (!a.device_id.empty() && !b.device_id.empty()) return a.device_id == b.device_id;
  if (!a.raop_device_id.empty() && !b.raop_device_id.empty()) return a.raop_device_id == b.raop_device_id;
  if (!a.raop_id.empty() && !b.raop_id.empty()) return a.raop_id == b.raop_id;
  return false;
}

// Logs once, with the step name and the audit snapshot, and leaves ending the session to the
// caller.
bool session_stop_seen(const PlaybackSession& ps, const char* step) {
  if (!g_state.stop_requested.load()) return false;
  tx_log("qoVASKgtk PLAYBACK_STOP_HONOURED_BEFORE_RTP: session_id=" + std::to_string(ps.req.session_id) +
         " step=" + step + " action=end_session_without_streaming " + stop_audit_snapshot());
  return true;
}

// Sleeps in slices of at most 10 ms and returns true as soon as a stop is seen. The final read
// also catches a stop set during the last slice. An ms of 0 skips the loop and just returns the
// current flag.
bool session_sleep_unless_stopped(uint64_t ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (g_state.stop_requested.load()) return true;
    const auto left = until - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
  }
  return g_state.stop_requested.load();
}

// Strips one trailing newline before logging. Empty text or a lone newline logs nothing, and inner
// newlines are kept.
void log_text(const std::string& text) {
  if (text.empty()) return;
  if (text.back() == '\n') {
    const std::string trimmed = text.substr(0, text.size() - 1);
    if (!trimmed.empty()) tx_log(trimmed);
    return;
  }
  tx_log(text);
}

void session_disconnect_runtime() {
  std::string log;
  {
    std::lock_guard lock(g_state.runtime_mu);
    g_state.runtime.disconnect_owned(log);
  }
  log_text(log);
}

// The session's handle is withdrawn and its id cleared before the busy flag is released, since a
// new play_audio_to_airrx can claim the flag as soon as it reads false.
void session_end(uint64_t session_id) noexcept {
  clear_active_stream_handle_if_session(session_id, "playback_worker_exit");
  g_current_playback_session_id.store(0);
  g_state.playback_active.exchange(false);
}

void session_end_before_rtp(uint64_t session_id) noexcept {
  // The handle a failed stream start may have published is withdrawn too.
  session_end(session_id);
}

// Requests a stop unless the source is StopSource::None (a null detail becomes empty). Then it
// stops the cycle's threads and stream if a cycle is given, disconnects if asked, and ends the
// session.
void session_abort_before_rtp(PlaybackSession& ps, SessionCycle* cycle, StopSource source, const char* detail,
                              bool disconnect) {
  if (source != StopSource::None) request_playback_stop_only(source, detail == nullptr ? "" : detail);
  if (cycle != nullptr) cycle->stop_side_threads_and_close();
  if (disconnect) session_disconnect_runtime();
  session_end_before_rtp(ps.req.session_id);
}

// ---- SessionCycle ------------------------------------------------------------

void SessionCycle::stop_side_threads_and_close() {
  flags.capture_stop.store(true);
  flags.monitor_stop.store(true);
  flags.watcher_release.store(1);
  flags.heartbeat_stop.store(true);
  // The bridge first: it is the one that pushes into the stream.
  for (std::thread* t : {&bridge_thread, &monitor_thread, &watcher_thread, &heartbeat_thread}) {
    if (t->joinable()) t->join();
  }
  // The published handle is withdrawn before the stream closes, in the same order as close_stream.
  if (handle_published) {
    clear_active_stream_handle_if_session(session_id, "before_StreamHandle_close");
    handle_published = false;
  }
  if (stream && !stream_closed) {
    stream->close();
    stream_closed = true;
  }
}

// Runs the same shutdown, so a cycle destroyed on any path, including an exception, has its side
// threads joined before its members go.
SessionCycle::~SessionCycle() {
  try {
    stop_side_threads_and_close();
  } catch (...) {
    // close() reports by its result; a join that throws leaves the process
    // to the destructor of the thread member, which ends it rather than
    // letting a thread run on freed objects.
  }
}

// ---- The thread body ---------------------------------------------------------

namespace {

// The session meets an exception it did not handle where it arose. The stop
// is recorded first (that needs no memory), then everything is ended in
// order: side threads joined, the published handle withdrawn, the stream
// closed, the receiver disconnected. Each step may meet memory running out
// again and is contained on its own, so one failing step never skips the
// ones after it. `ps` is null when the session record itself could not be
// made.
void contain_exception(PlaybackSession* ps, std::unique_ptr<SessionCycle>& cycle, const char* what) noexcept {
  // The stop is recorded first. Its detail shows whether an exception message was available.
  const bool known = what != nullptr;
  request_playback_stop_only(StopSource::PlaybackWorkerFault,
                             known ? "playback_kix_exception" : "playback_kix_or_seh_exception");
  // The cycle's stop and the disconnect are each in their own try, so a failure in one does not
  // skip the other.
  if (cycle) {
    try {
      cycle->stop_side_threads_and_close();
    } catch (...) {
    }
  }
  try {
    session_disconnect_runtime();
  } catch (...) {
  }
  // Destroying the cycle runs its destructor. That call finds nothing left to do when the first
  // call completed, and it catches anything thrown otherwise.
  cycle.reset();
  // ps is null when the exception came from making the session record, and then there is no engine
  // to mark.
  if (ps != nullptr) ps->session_engine.fault(known ? what : "unknown Vorn/SEH exception");
  // The log line is written last and built inside containment, because building the text may
  // itself fail.
  tx_log_contained([&] {
    if (known) return std::string("qoVASKgtk PLAYBACK_KIX_EXCEPTION: ") + what + " " + stop_audit_snapshot();
    return "qoVASKgtk PLAYBACK_KIX_OR_SEH_EXCEPTION: unknown exception caught; app_kept_alive=true "
           "worker_aborted=true " +
           stop_audit_snapshot();
  });
}

}  // namespace

// Settings are copied before the source policy, which reads buffer_profile and may rewrite it, so
// the start lines log the policy's profile. Receiver choice runs last and uses
// effective_prefer_ipv6 from the preflight.
bool session_prepare_and_choose_receiver(PlaybackSession& ps) {
  tx_trace_banner("Playback");
  tx_log(
      "qoVASK PLAYBACK_WORKER_ENTER: background thread alive; logging_policy=release_total_disk_silent "
      "standard_runtime_disk_log=false crash_disk_log=false session_id=" +
      std::to_string(ps.req.session_id));
  copy_settings(ps);
  session_apply_source_policy(ps);
  log_session_start_lines(ps);
  host_ipv6_preflight(ps);
  log_lane_and_rtp_policy(ps);
  return choose_receiver(ps);
}

// ended records that the session end has already run on some path, so it is not run twice. A stop
// before the first cycle, FinalReports, EndedNoReports and a contained exception all leave ended
// false and get the session end at the bottom.
void run_playback_session(SessionRequest request) noexcept {
  const uint64_t id = request.session_id;
  std::unique_ptr<PlaybackSession> ps;
  std::unique_ptr<SessionCycle> cycle;
  bool ended = false;
  run_contained(
      [&] {
        ps = std::make_unique<PlaybackSession>(std::move(request));
        reset_and_log_machines(*ps);
        // False means choose_receiver has already ended the session.
        bool go = session_prepare_and_choose_receiver(*ps);
        if (go) {
          // First pass only: an audio file may be decoded whole before
          // connect. A failed decode has already ended the session (stop
          // requested, busy released); nothing is connected yet.
          ps->file_resume_frame.store(0);
          FilePredecodeDecision pre = qozypro_file_predecode_before_record(
              ps->s.source_mode, ps->s.stream_type, ps->s.audio_file_path, 0, &request_playback_stop_only);
          if (pre.verdict == FilePredecodeVerdict::AbortSession) {
            go = false;
          } else {
            ps->file_predecoded_pcm = std::move(pre.held.pcm);
          }
        }
        // A stop recorded during preparation skips the cycles, and the session end below still
        // runs.
        if (!go) {
          ended = true;
        } else if (g_state.stop_requested.load()) {
          // A stop before the first cycle: nothing was connected.
        } else {
          ps->restart_cycle = 0;
          for (;;) {
            // Each cycle gets a new SessionCycle. The previous one was destroyed, with its threads
            // joined, before this one is made.
            cycle = std::make_unique<SessionCycle>(id);
            const CycleEnd end = session_run_cycle(*ps, *cycle);
            // ended is set here so the session end is not run again at the bottom.
            if (end == CycleEnd::EndedBeforeRtp) {
              cycle.reset();
              ended = true;
              break;
            }
            if (end == CycleEnd::FinalReports) {
              // The final reports read the cycle, so it is destroyed only after them.
              session_final_reports(*ps, *cycle);
              cycle.reset();
              break;
            }
            cycle.reset();
            // Restart loops; any other ending leaves the loop and gets the session end below.
            if (end != CycleEnd::Restart) break;
          }
        }
      },
      [&](const char* what) noexcept { contain_exception(ps.get(), cycle, what); },
      nullptr);
  // This also runs after a contained exception, because contain_exception does not end the session
  // itself.
  if (!ended) session_end(id);
}

}  // namespace qov
