// The SETUP/RECORD handshake, its entry and first stage: the per-session
// reset (new UUID, stream key, streamConnectionID and RTP epoch, an emptied
// live retransmit cache, stopped side threads and closed sockets), the
// endpoint, network-epoch and identity checks, the timing socket and
// responder, and SETUP phase 1. The later stages live in
// setup_record_event.cpp, setup_record_setup2.cpp and setup_record_record.cpp.
//
// No step is retried on the same connection: the first failure ends the
// call through fail_setup_record, and the caller reconnects and pairs anew.
#include <unistd.h>

#include <atomic>

#include "control/bplist_readers.hpp"
#include "control/setup1_bplist.hpp"
#include "core/big_endian.hpp"
#include "core/secure_wipe.hpp"
#include "core/text.hpp"
#include "discovery/stream_choice.hpp"
#include "rtp/epoch.hpp"
#include "rtp/rtx_cache.hpp"
#include "session/rtp_start_gates.hpp"
#include "session/rtsp_transaction_machine.hpp"
#include "session/setup1_device_id.hpp"
#include "session/setup_record_attempt.hpp"

namespace qov {
namespace {

using S1 = QoZyproSetup1EventSetup2Machine;
using Tx = QoZyproRtspTransactionMachine;

// setup_record_mode_text indexes this with mode_index - 1, so the sixteen entries stand for
// indices 1 to 16 in order. Adding a label also needs that range check widened.
const char* const kLaneLabels[] = {"native_apple_reference_decode_gate",
                                   "qoown_safe_escape_production",
                                   "qoown_ag0_gated_HYBRID_send_native_fallback",
                                   "qoALACenc_OracleKVBGold",
                                   "LAB_qoOWN_ALAC32_16bit_cookie_probe_only",
                                   "LAB_qoOWN_ALAC32_24bit_cookie_probe_only",
                                   "LAB_qoOWN_ALAC32_32bit_cookie_probe_only",
                                   "LAB_qoOWN_ALAC32_32bit_local_oracle_only",
                                   "LAB_qoOWN_ALAC32_32bit_send_probe_EXPLICIT_RISK",
                                   "LAB_ALAC32_native_apple_32bit_SEND_forced_ARTIFACT_PROBE",
                                   "LAB_ALAC32_qoOWN_32bit_SEND_forced_ARTIFACT_PROBE",
                                   "LAB_AP2_ALAC_48000_S24_2_IDENTITY_AUDIT_only",
                                   "LAB_AP2_ALAC_48000_S24_2_SETUP2_AUDIT_only",
                                   "LAB_AP2_ALAC_48000_S24_2_SEND_forced_EXPLICIT_RISK",
                                   "LAB_AP2_AAC_48000_F24_2_SEND_forced_pathA",
                                   "LAB_AP2_AAC_48000_F24_2_SEND_forced_pathB"};

// Any family other than IPv6 is named ipv4.
const char* family_name(QoIpFamily f) { return f == QoIpFamily::IPv6 ? "ipv6" : "ipv4"; }

// Setting the descriptor to -1 after closing makes a second call a no-op. Both reset_session and
// start_timing close the same sockets.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Zero frames become 352, stream type 0 becomes 96, and any payload type other than 103 becomes
// 96. buffered is true for stream type 103 or when the config already says so. A burst rate of 0
// becomes 3000, in thousandths.
SetupRecordProof initial_proof(const StreamConfig& c) {
  SetupRecordProof p;
  p.frames_per_packet = c.frames_per_packet == 0 ? 352 : c.frames_per_packet;
  p.stream_type = c.stream_type == 0 ? 96 : c.stream_type;
  p.payload_type = c.payload_type == 103 ? 103 : 96;
  p.buffered = p.stream_type == 103 || c.buffered;
  p.t103_preroll_frames = c.t103_preroll_frames;
  p.t103_burst_rate_x1000 = c.t103_burst_rate_x1000 == 0 ? 3000 : c.t103_burst_rate_x1000;
  p.force_own_alac352 = c.force_own_alac352;
  p.mode_index = c.mode_index;
  p.mode = setup_record_mode_text(c);
  return p;
}

// Any 2xx passes SETUP1, whereas the RECORD proof needs exactly 200.
bool is_2xx(int status) { return status >= 200 && status <= 299; }

// Enters the SETUP/RECORD phase: the serializer phase, the proof lines, the
// per-session reset (UUID, stream key, connection id) and fresh machines.
bool reset_session(SetupRecordAttempt& a) {
  QoOwnedAirplayRuntime& rt = a.rt;
  {
    std::lock_guard ser(rt.serializer_mutex);
    // The phase moves to SetupRecord before any thread, socket or key of the old session is
    // touched.
    rt.phase = RtspControlSessionPhase::SetupRecord;
  }
  a.log += "qoVASKgtk SESSION_SERIALIZER_SETUP_RECORD: generation=" + std::to_string(rt.generation.load()) +
           " phase=SetupRecord\n";
  a.log += "qoAP_RTP_PAYLOAD_TYPE_BOUND: setup_stream_type=" + std::to_string(a.proof.stream_type) +
           " rtp_payload_type=" + std::to_string(a.proof.payload_type) +
           " namespace_guard=setup_type_is_not_rtp_payload_type\n";
  a.log += "qoVASKgtk ALAC_LANE_SETUP_RECORD_BOUND: mode_index=" + std::to_string(a.proof.mode_index) +
           " mode=" + escape_peer_text(a.proof.mode) + " gui_authority=true env_override_applied=false force_own_alac352=" +
           setup_record_tf(a.proof.force_own_alac352) + "\n";

  // Threads before the sockets they read.
  rt.stop_control_rtx_listener();
  rt.stop_timing_responder();
  close_fd(rt.timing_socket);
  close_fd(rt.control_socket);
  rt.stop_event_channel_worker();
  close_fd(rt.event_socket);
  // Once the flag is false, check_identity_and_keys draws a fresh key. A stream_connection_id of 0
  // likewise makes it draw a new id.
  wipe_memory(rt.stream_key.data(), rt.stream_key.size());
  rt.stream_key_valid = false;
  rt.control_local_port = 0;
  rt.timing_local_port = 0;
  rt.stream_connection_id = 0;
  live_rtx_reset_unbound();
  std::string uuid;
  std::string reason;
  // The UUID is drawn outside the lock and stored even when drawing failed, so the records are
  // reset either way. The failure exit runs only after the lock is released, because
  // fail_setup_record takes serializer_mutex itself.
  const bool uuid_ok = random_uuid_upper_kix(uuid, reason);
  {
    std::lock_guard ser(rt.serializer_mutex);
    MMarkerProofs fresh;
    // The discovery and endpoint proofs were made before the session.
    fresh.m7 = rt.markers.m7;
    fresh.m8 = rt.markers.m8;
    fresh.m7_detail = rt.markers.m7_detail;
    fresh.m8_detail = rt.markers.m8_detail;
    // Everything else in the markers starts over, so M3 and the other markers from a previous
    // session do not carry into this one's verdict.
    rt.markers = std::move(fresh);
    rt.counters = TimingControlCounters{};
    rt.session = RuntimeSessionRecord{};
    rt.trace = StreamTraceState{};
    rt.session.session_uuid = uuid;
    rt.trace.session_uuid = uuid;
    // The frames come from the proof, which initial_proof already turned from 0 into 352.
    rt.session.frames_per_packet = a.proof.frames_per_packet;
    rt.trace.frames_per_packet = a.proof.frames_per_packet;
  }
  if (!uuid_ok) {
    // Neither random source answered: no session rather than a made-up URI.
    return fail_setup_record(a, "per-session reset failed: " + reason);
  }
  a.log += "qoVASKgtk PER_SESSION_RESET: new_session_uuid=" + uuid +
           " stream_key_regenerated=true streamConnectionID_regenerated=true sockets_rebound=true "
           "rtx_cache_cleared=true\n";

  // Both machines restart from Idle with the generation read at entry as their session id. The
  // event machine is reset later, in the event stage.
  a.setup1.reset(a.session_id, "setup_record_current_session_begin");
  a.setup2.reset(a.session_id, "setup_record_current_session_begin");
  a.log += "qoAP_ WIP016H9_CONTROL_PLANE_SOAK_TRACE_BEGIN: attempt=" + std::to_string(a.attempt) +
           " session_id=" + std::to_string(a.session_id) +
           " verdict_after_every_setup_record_exit=true no_behavior_change=true\n";
  a.log += "qoAP_ WIP016H7_CONTROL_PLANE_FSM_WIRED: setup1_event_setup2=true setup2_record_proof=true "
           "event_channel=true rtsp_transaction=true hard_gates=true no_rtp_until_record_complete=true " +
           a.setup1.one_line("setup1_event_fsm") + " " + a.setup2.one_line("setup2_record_fsm") + "\n";
  return true;
}

// Fixes where the stream goes: the endpoint, the receiver network epoch, the
// addresses, and the RTP epoch RECORD will announce.
bool select_endpoint(SetupRecordAttempt& a) {
  QoOwnedAirplayRuntime& rt = a.rt;
  // An endpoint bound by the pairing connection wins. A fresh selection from the caller's record
  // is only the fallback.
  const char* source = "hkp_connected_endpoint";
  if (rt.bound_endpoint) {
    a.selected = *rt.bound_endpoint;
  } else {
    source = "fresh_selection";
    const std::optional<QoNetEndpoint> ep = preferred_stream_endpoint(a.caller, a.config.prefer_ipv6);
    if (!ep) {
      a.endpoint_state = "EndpointMissing";
      return fail_setup_record(a, std::string("no RAOP IPv4/IPv6 endpoint; SETUP/RECORD not attempted prefer_ipv6=") +
                                      setup_record_tf(a.config.prefer_ipv6));
    }
    a.selected = *ep;
  }
  a.family = family_name(a.selected.family);
  a.endpoint_state = "EndpointSelected:" + a.family;
  a.log += "qoVASKgtk IP_FAMILY_SETUP_RECORD_ENDPOINT_LOCK: selected_family=" + a.family +
           " endpoint=" + a.selected.display() + " source=" + source +
           " prefer_ipv6=" + setup_record_tf(a.config.prefer_ipv6) + "\n";

  // The preferred endpoint is looked up again and compared by family, ip and port. With no bound
  // endpoint, endpoint_match is false, so the guard below fails every fresh selection.
  const std::optional<QoNetEndpoint> current = preferred_stream_endpoint(a.caller, a.config.prefer_ipv6);
  const bool endpoint_match = rt.bound_endpoint && current && rt.bound_endpoint->family == current->family &&
                              rt.bound_endpoint->ip == current->ip && rt.bound_endpoint->port == current->port;
  // The identity prefers device_id, then raop_device_id, then raop_id. An empty identity on either
  // side never matches.
  const std::string identity = !a.caller.device_id.empty()        ? a.caller.device_id
                               : !a.caller.raop_device_id.empty() ? a.caller.raop_device_id
                                                                  : a.caller.raop_id;
  const bool identity_match = !rt.receiver_identity.empty() && !identity.empty() && rt.receiver_identity == identity;
  a.log += "qoAP_ RC3A_RECEIVER_NETWORK_EPOCH_SETUP1_GUARD: receiver_network_generation=" +
           std::to_string(rt.receiver_network_generation) + " endpoint_match=" + setup_record_tf(endpoint_match) +
           " identity_match=" + setup_record_tf(identity_match) +
           " bound_endpoint=" + (rt.bound_endpoint ? rt.bound_endpoint->display() : std::string("none")) +
           " current_endpoint=" + (current ? current->display() : std::string("none")) +
           " same_hkp_socket_required=true\n";
  // A receiver network generation of 0 fails too, so a recorded epoch is required before SETUP1.
  if (rt.receiver_network_generation == 0 || !endpoint_match || !identity_match)
    return fail_setup_record(a, "RC3A receiver-network epoch mismatch before SETUP1; stale endpoint/session rejected");

  a.receiver_address = a.selected.ip;
  // Example: fe80::1 with scope 3 becomes fe80::1%3. Without a host name, the URI host becomes
  // [fe80::1%3].
  if (a.selected.family == QoIpFamily::IPv6 && a.selected.scope_id != 0)
    a.receiver_address += "%" + std::to_string(a.selected.scope_id);
  if (!a.selected.host.empty()) {
    a.uri_host = a.selected.host;
  } else {
    a.uri_host = a.selected.family == QoIpFamily::IPv6 ? "[" + a.receiver_address + "]" : a.receiver_address;
  }
  a.log += "qoVASKgtk IP_FAMILY_PLAYBACK_ENDPOINT_SELECTED: prefer_ipv6=" +
           std::string(setup_record_tf(a.config.prefer_ipv6)) + " selected_family=" + a.family +
           " endpoint=" + a.selected.display() + " host_for_uri=" + escape_peer_text(a.selected.host) + "\n";

  // The epoch is drawn once and copied into the proof, the session record and the trace, so all
  // three hold the same sequence, timestamp and SSRC.
  RtpEpoch epoch = make_rtp_epoch();
  a.proof.initial_seq = epoch.initial_seq;
  a.proof.initial_rtp_timestamp = epoch.initial_rtp_timestamp;
  a.proof.ssrc = epoch.ssrc;
  std::lock_guard ser(rt.serializer_mutex);
  rt.session.initial_seq = epoch.initial_seq;
  rt.session.initial_rtptime = epoch.initial_rtp_timestamp;
  rt.session.ssrc = epoch.ssrc;
  rt.trace.initial_seq = epoch.initial_seq;
  rt.trace.initial_rtptime = epoch.initial_rtp_timestamp;
  rt.trace.ssrc = epoch.ssrc;
  return true;
}

// Nothing goes out before the control cipher is ready, the receiver has one
// real device id (filled from GET /info where discovery gave none, and the
// same under AirPlay and RAOP), and the key material is there.
bool check_identity_and_keys(SetupRecordAttempt& a) {
  QoOwnedAirplayRuntime& rt = a.rt;
  bool cipher_ready = false;
  {
    std::lock_guard rtsp(rt.rtsp_control_mutex);
    // Both keys must be exactly 32 bytes. A missing pairing client also counts as not ready.
    cipher_ready = rt.pairing_client && rt.pairing_client->control_cipher.write_key.size() == 32 &&
                   rt.pairing_client->control_cipher.read_key.size() == 32;
  }
  if (!cipher_ready)
    return fail_setup_record(a, "encrypted RTSP control cipher is not ready; SETUP1/SETUP2/RECORD refused");

  AirRxDevice& d = a.device;
  // Only the private copy in the attempt is filled; the caller's record stays as passed.
  if (d.device_id.empty() || is_pseudo_or_manual_device(d)) {
    airplay_bplist::GetInfoIdentity id;
    std::string err;
    std::vector<uint8_t> info;
    {
      std::lock_guard rtsp(rt.rtsp_control_mutex);
      // The info body is copied under the control lock and parsed after the lock is released.
      info = rt.pairing_client->info_body;
    }
    if (airplay_bplist::parse_get_info_identity(info, id, err)) {
      d.device_id = id.device_id;
      // raop_device_id is filled only when empty. A different discovered value therefore survives
      // and fails the mismatch check below.
      if (d.raop_device_id.empty()) d.raop_device_id = id.device_id;
      if (d.model.empty() && !id.model.empty()) d.model = id.model;
      if (!id.features.empty()) d.txt["features"] = id.features;
      if (!id.source_version.empty()) d.txt["srcvers"] = id.source_version;
      // This txt key records that the id came from GET /info. The check below accepts a pseudo or
      // manual record only when the key is present.
      d.txt["qo_get_info_deviceid"] = id.device_id;
      a.log += "qoVASKgtk GET_INFO_IDENTITY_PARITY: filled_receiver_deviceID_from_GET_INFO=true device_id=" +
               escape_peer_text(id.device_id) + " model=" + escape_peer_text(id.model) +
               " features=" + escape_peer_text(id.features) + " srcvers=" + escape_peer_text(id.source_version) +
               " original_selected=" + a.caller.summary() + "\n";
    } else {
      a.log += "qoVASKgtk GET_INFO_IDENTITY_PARITY: fill_failed=" + escape_peer_text(err) +
               " original_selected=" + a.caller.summary() + "\n";
    }
  }

  const std::string identity = !d.device_id.empty() ? d.device_id : d.raop_device_id;
  const auto qo_info = d.txt.find("qo_get_info_deviceid");
  std::string parity_reason;
  // The checks run in order and the first reason wins: no id at all, then a pseudo record without
  // a GET /info id, then differing AirPlay and RAOP ids.
  if (identity.empty()) {
    parity_reason = "receiver deviceID missing; QOSCAN/manual TCP probe is not enough for encrypted SETUP1";
  } else if (is_pseudo_or_manual_device(d) && qo_info == d.txt.end()) {
    parity_reason =
        "receiver identity came from QOSCAN/MANUAL pseudo record; run full Bonjour merge or enter real RAOP deviceID";
  } else if (!d.raop_device_id.empty() && d.raop_device_id != d.device_id) {
    parity_reason = "AirPlay deviceID and RAOP deviceID mismatch: deviceID=" + escape_peer_text(d.device_id) +
                    " raop_device_id=" + escape_peer_text(d.raop_device_id);
  }
  if (!parity_reason.empty()) {
    fail_setup_record(a, "receiver identity parity failed before SETUP1: " + parity_reason);
    a.log += "qoVASKgtk RECEIVER_IDENTITY_PARITY: selected=" + d.summary() +
             " airplay=" + setup_record_tf(!d.airplay_full_name.empty()) +
             " raop=" + setup_record_tf(!d.raop_full_name.empty()) +
             " companion=" + setup_record_tf(!d.companion_full_name.empty()) + " get_info_deviceid=" +
             escape_peer_text(qo_info == d.txt.end() ? std::string() : qo_info->second) + "\n";
    return false;
  }

  // The stream key comes from the crypto library's generator, else from the
  // kernel's; only when both fail is there no key, and so no session. The
  // connection id only names the stream: when the generator fails or draws
  // 0 the clock stands in, so it never stops a session.
  std::string reason;
  // A key that is still valid is kept. reset_session cleared the flag, so each new session draws
  // its own key here.
  if (!rt.stream_key_valid) {
    if (!runtime_random_bytes(rt.stream_key.data(), rt.stream_key.size(), "stream key", reason))
      return fail_setup_record(a, "stream key material unavailable before SETUP1: " + reason);
    rt.stream_key_valid = true;
  }
  if (rt.stream_connection_id == 0) rt.stream_connection_id = draw_stream_connection_id();
  return true;
}

// The timing socket, then its responder: it must already answer when SETUP1
// names the port.
bool start_timing(SetupRecordAttempt& a) {
  QoOwnedAirplayRuntime& rt = a.rt;
  // Closing again is a no-op for sockets already at -1, so this step stands whether or not
  // reset_session has just closed them.
  close_fd(rt.timing_socket);
  close_fd(rt.control_socket);
  rt.stop_event_channel_worker();
  close_fd(rt.event_socket);
  std::string reason;
  const bool refused = QoOwnedAirplayRuntime::handshake_fault_hook_for_test &&
                       QoOwnedAirplayRuntime::handshake_fault_hook_for_test("timing_socket");
  // When the test hook refuses, no socket is opened, and this reason appears in the detail line.
  if (refused) reason = "refused by the test seam";
  if (refused || !rt.open_timing_socket_for_receiver(a.receiver_address, reason)) {
    fail_setup_record(a, "failed to bind local timing UDP socket before SETUP1");
    a.log += "qoVASKgtk TIMING_SOCKET_BIND_DETAIL: " + reason + "\n";
    return false;
  }
  // The responder starts after the bind and before SETUP1 sends rt.timing_local_port to the
  // receiver.
  rt.start_timing_responder(a.receiver_address, a.log, a.caller.addrs);
  return true;
}

// SETUP phase 1: the request, its answer and the event port it names.
bool setup1_exchange(SetupRecordAttempt& a) {
  QoOwnedAirplayRuntime& rt = a.rt;
  // The path is the UUID that reset_session stored. The host is a host name, an IPv4 address or a
  // bracketed IPv6 literal.
  a.uri = "rtsp://" + a.uri_host + "/" + rt.session.session_uuid;

  // Machine lines from building and sending collect in machine_trace and reach the log in one
  // piece, ahead of the wire lines.
  std::string machine_trace;
  a.setup1.transition(S1::State::Idle, S1::State::Setup1RequestBuilt, "build_setup1_bplist", machine_trace);
  Tx tx;
  tx.reset(a.session_id, "SETUP1", a.uri);
  tx.transition(Tx::State::Idle, Tx::State::BuildPlaintext, "build_rtsp_plaintext", machine_trace);
  const std::string device_id = !a.device.device_id.empty() ? a.device.device_id : a.device.raop_device_id;
  std::vector<uint8_t> body;
  std::string build_reason;
  // The body names the local timing port and NTP timing. The device id prefers device_id over
  // raop_device_id.
  if (!airplay_bplist::build_setup1_brenk_shape_bplist(device_id, rt.session.session_uuid, rt.timing_local_port, "NTP",
                                                       body, build_reason)) {
    tx.fail(Tx::Failure::BuildFail, build_reason, machine_trace);
    a.setup1.fail(S1::Failure::BuildFail, build_reason, machine_trace);
    a.log += machine_trace;
    a.tx_setup1 = qozypro_h9_tx_state_line(tx);
    return fail_setup_record(a, "SETUP1 body could not be built: " + escape_peer_text(build_reason));
  }
  tx.transition(Tx::State::BuildPlaintext, Tx::State::EncryptFrame, "encrypt_setup1", machine_trace);
  tx.transition(Tx::State::EncryptFrame, Tx::State::WriteFrame, "write_setup1", machine_trace);
  a.setup1.transition(S1::State::Setup1RequestBuilt, S1::State::Setup1EncryptedSent, "send_encrypted_setup1",
                      machine_trace);
  a.log += machine_trace;
  a.log += "SETUP1 ENCRYPTED_TX: uri=" + escape_peer_text(a.uri) + " body_len=" + std::to_string(body.size()) +
           " first64=" + hex_bytes(body.data(), std::min<std::size_t>(64, body.size())) +
           " timingPort=" + std::to_string(rt.timing_local_port) +
           " timing_responder_started_before_setup1=true content_type=application/x-apple-binary-plist "
           "setup1_deviceID=" +
           escape_peer_text(receiver_device_id_for_setup1(a.device)) + " brenk_bplist_key_first_refs=true\n";

  std::string err;
  std::optional<RtspPlainResponse> resp;
  std::string last_method;
  uint32_t last_cseq = 0;
  std::string head;
  std::vector<uint8_t> plaintext;
  // Only the last-frame diagnostics are copied under the lock, not the keys. The log lines below
  // are then built without holding rtsp_control_mutex.
  RtspControlCipher cipher_copy;
  {
    std::lock_guard rtsp(rt.rtsp_control_mutex);
    AirPlayRtspPairingClient& c = *rt.pairing_client;
    resp = c.send_encrypted_rtsp("SETUP", a.uri, "application/x-apple-binary-plist", body, {}, err);
    last_method = c.last_request_method;
    last_cseq = c.last_request_cseq;
    head = c.last_request_head;
    plaintext = c.last_request_bytes;
    cipher_copy.last_length_bytes = c.control_cipher.last_length_bytes;
    cipher_copy.last_nonce = c.control_cipher.last_nonce;
    cipher_copy.last_ciphertext = c.control_cipher.last_ciphertext;
    cipher_copy.last_tag = c.control_cipher.last_tag;
    cipher_copy.last_frame = c.control_cipher.last_frame;
    cipher_copy.direction = c.control_cipher.direction;
  }
  tx.note_cseq(last_cseq);

  std::string tx_lines;
  if (!resp) {
    // No response counts as a read timeout, with err as the detail or a fixed text when err is
    // empty.
    tx.fail(Tx::Failure::ReadTimeout, err.empty() ? std::string("SETUP1 no encrypted response") : err, tx_lines);
  } else {
    tx.transition(Tx::State::WriteFrame, Tx::State::ReadEncryptedFrameHeader, "read_len", tx_lines);
    tx.transition(Tx::State::ReadEncryptedFrameHeader, Tx::State::ReadEncryptedFrameBody, "read_ciphertext",
                  tx_lines);
    tx.transition(Tx::State::ReadEncryptedFrameBody, Tx::State::DecryptFrame, "decrypt", tx_lines);
    tx.transition(Tx::State::DecryptFrame, Tx::State::ParseRtspStatus, "parse_status", tx_lines);
    tx.note_status(resp->status);
    tx.transition(Tx::State::ParseRtspStatus, Tx::State::ParseHeaders, "parse_headers", tx_lines);
    tx.transition(Tx::State::ParseHeaders, Tx::State::ParseBody, "parse_body", tx_lines);
    tx.transition(Tx::State::ParseBody, Tx::State::ValidateProof, "validate_setup1_proof", tx_lines);
    if (is_2xx(resp->status)) {
      tx.transition(Tx::State::ValidateProof, Tx::State::Complete, "setup1_complete", tx_lines);
    } else {
      tx.fail(Tx::Failure::BadStatus, "SETUP1 non-200 status=" + std::to_string(resp->status), tx_lines);
    }
  }
  a.tx_setup1 = qozypro_h9_tx_state_line(tx);
  a.log += tx_lines;
  a.log += tx.one_line("qoAP_ WIP016H7_RTSP_TX_SETUP1_FINAL") + "\n";

  // Wire diagnostics: lengths and fingerprints only.
  const auto* head_bytes = reinterpret_cast<const uint8_t*>(head.data());
  a.log += "qoVASKgtk RTSP_HEADER_PARITY SETUP1: method=" + last_method + " cseq=" + std::to_string(last_cseq) +
           " head_len=" + std::to_string(head.size()) + " plaintext_len=" + std::to_string(plaintext.size()) +
           " head_fnv64=" + fnv64_hex_bytes(head_bytes, head.size()) +
           " plaintext_fnv64=" + fnv64_hex_bytes(plaintext.data(), plaintext.size()) +
           " head_first256=" + hex_bytes(head_bytes, std::min<std::size_t>(256, head.size())) +
           " brenk_exact_build_rtsp_request_head=true\n";
  a.log += "qoVASKgtk RTSP_CIPHER_EXPOSURE SETUP1: disk_sidecar_enabled=false release_default=disabled plaintext_len=" +
           std::to_string(plaintext.size()) + " ciphertext_len=" + std::to_string(cipher_copy.last_ciphertext.size()) +
           " tag_len=" + std::to_string(cipher_copy.last_tag.size()) +
           " frame_len=" + std::to_string(cipher_copy.last_frame.size()) + "\n";
  const std::vector<uint8_t>& lb = cipher_copy.last_length_bytes;
  // Example: length bytes 03 02 read as little-endian give 515 and as big-endian give 770. When
  // both bytes are equal the two readings agree, and ambiguous is true.
  const bool two = lb.size() >= 2;
  const unsigned le = two ? static_cast<unsigned>(lb[0] | (lb[1] << 8)) : 0u;
  const unsigned be = two ? get_be16(lb.data()) : 0u;
  a.log += "qoVASKgtk ENDIAN_BYTE_CONTRACT SETUP1: " +
           airplay_bplist::setup1_byte_contract_report(body, rt.timing_local_port) +
           " rtsp_len_header_hex=" + hex_bytes(lb.data(), std::min<std::size_t>(2, lb.size())) +
           " rtsp_len_little_endian_dec=" + std::to_string(le) +
           " rtsp_len_big_endian_interpretation_dec=" + std::to_string(be) +
           " rtsp_plaintext_len=" + std::to_string(plaintext.size()) +
           " rtsp_len_hex_ambiguous=" + setup_record_tf(two && lb[0] == lb[1]) +
           " asymmetric_le_example_len515=0302 control_nonce_counter_little_endian_bytes4_11=" +
           hex_bytes(cipher_copy.last_nonce.data(), std::min<std::size_t>(12, cipher_copy.last_nonce.size())) + "\n";

  // The failure exit comes after the diagnostic lines, so those lines are written for failed
  // exchanges too.
  if (!resp || !is_2xx(resp->status)) {
    std::string detail;
    if (resp) {
      detail = std::to_string(resp->status) + " reason=" + resp->reason + " body_first64=" +
               hex_bytes(resp->body.data(), std::min<std::size_t>(64, resp->body.size()));
    } else {
      detail = err;
    }
    // The machine escapes what it prints; the texts below are escaped here.
    a.setup1.fail(resp ? S1::Failure::Non200 : S1::Failure::Timeout, detail, a.log);
    fail_setup_record(a, "encrypted SETUP1 failed with cipher_direction=" + cipher_copy.direction_label() + ": " +
                             escape_peer_text(detail) +
                             "; same-socket retry is intentionally forbidden after encrypted SETUP failure; "
                             "cold-start recovery must disconnect and rebuild a fresh TCP/HKP/SETUP session. For an "
                             "alternate-key diagnostic, restart the app with QOZYGTK_RTSP_CIPHER_DIRECTION=swapped so "
                             "pairing and SETUP1 run on a fresh TCP/HKP session.");
    a.log += a.setup1.one_line("qoAP_ WIP016H7_SETUP1_EVENT_FSM_FINAL") + "\n";
    return false;
  }

  a.setup1.transition(S1::State::Setup1EncryptedSent, S1::State::Setup1ResponseRead, "setup1_response_read", a.log);
  a.setup1.transition(S1::State::Setup1ResponseRead, S1::State::Setup1Status200, "setup1_status_200", a.log);
  // The request and response bodies are kept in the proof before the event port is parsed, so they
  // survive a parse failure.
  a.proof.setup1_request = body;
  a.proof.setup1_response = resp->body;
  uint16_t port = 0;
  std::string perr;
  if (!airplay_bplist::parse_setup1_event_port(resp->body, port, perr)) {
    a.setup1.fail(S1::Failure::BadBplist, perr, a.log);
    fail_setup_record(a, "SETUP1 bplist parse failed: " + escape_peer_text(perr));
    a.log += a.setup1.one_line("qoAP_ WIP016H7_SETUP1_EVENT_FSM_FINAL") + "\n";
    return false;
  }
  a.setup1.transition(S1::State::Setup1Status200, S1::State::Setup1BplistParsed, "setup1_bplist_parsed", a.log);
  // The port is stored before the zero check, so a zero port still shows in the proof and the
  // session record.
  a.proof.event_port = port;
  a.setup1.note_event_port(port);
  {
    std::lock_guard ser(rt.serializer_mutex);
    rt.session.event_port = port;
  }
  if (port == 0) {
    a.setup1.fail(S1::Failure::MissingEventPort, "eventPort=0", a.log);
    return fail_setup_record(a, "SETUP1 bplist parsed but eventPort is zero");
  }
  a.setup1.transition(S1::State::Setup1BplistParsed, S1::State::Setup1EventPortExtracted,
                      "setup1_event_port_extracted", a.log);

  std::string session_value;
  {
    std::lock_guard rtsp(rt.rtsp_control_mutex);
    session_value = rt.pairing_client->session;
  }
  std::lock_guard ser(rt.serializer_mutex);
  // An empty RTSP session value is recorded as 1.
  rt.session.rtsp_session_id = session_value.empty() ? std::string("1") : session_value;
  rt.trace.rtsp_session_id = rt.session.rtsp_session_id;
  return true;
}

// The stages run in fixed order, and any false ends the chain. The record stage is last, so its
// result is not needed.
void run_setup_record(SetupRecordAttempt& a) {
  if (!reset_session(a)) return;
  if (!select_endpoint(a)) return;
  if (!check_identity_and_keys(a)) return;
  if (!start_timing(a)) return;
  if (!setup1_exchange(a)) return;
  if (!setup_record_event_stage(a)) return;
  if (!setup_record_setup2_stage(a)) return;
  (void)setup_record_record_stage(a);
}

}  // namespace

// The config's own mode text wins. An index of 0 or above 16 gives the automatic label.
std::string setup_record_mode_text(const StreamConfig& config) {
  if (!config.mode.empty()) return config.mode;
  if (config.mode_index >= 1 && config.mode_index <= 16) return kLaneLabels[config.mode_index - 1];
  return "auto_native_apple_ONLY";
}

// Takes serializer_mutex itself, so it must not be called while that lock is held.
bool fail_setup_record(SetupRecordAttempt& a, const std::string& text) {
  {
    std::lock_guard ser(a.rt.serializer_mutex);
    a.rt.markers.m3 = false;
    a.rt.markers.m3_detail = text;
  }
  a.log += "M3 RECORD_SETUP_KEY_IV_PRESENT: false " + text + "\n";
  return false;
}

SetupRecordProof QoOwnedAirplayRuntime::setup_record_owned_current_session_impl(const AirRxDevice& device,
                                                                                const StreamConfig& config,
                                                                                std::string& log) {
  // A process-wide counter: the first call gets attempt 1.
  static std::atomic<uint64_t> s_wip016h9_setup_record_attempt{0};
  SetupRecordProof proof = initial_proof(config);
  {
    // The attempt and the verdict scope end with this block, before proof is returned. The attempt
    // holds references to proof and log.
    SetupRecordAttempt a(*this, device, config, log, proof);
    // The generation is read once at entry, so later changes to it do not alter this attempt's
    // session id.
    a.session_id = generation.load();
    a.attempt = s_wip016h9_setup_record_attempt.fetch_add(1) + 1;
    // One verdict line on every way out, success or failure.
    QoZyproH9VerdictScope verdict([&a] {
      std::string phase_name;
      {
        std::lock_guard ser(a.rt.serializer_mutex);
        phase_name = rtsp_control_session_phase_name(a.rt.phase);
      }
      a.log += qozypro_h9_fsm_verdict_line(qozypro_h9_handshake_verdict_fields(
                   a.session_id, a.attempt, a.endpoint_state, a.setup1, a.event, a.setup2, a.tx_setup1, a.tx_setup2,
                   a.tx_record, phase_name, a.proof, a.pt84_sent)) +
               "\n";
    });
    run_setup_record(a);
  }
  return proof;
}

}  // namespace qov
