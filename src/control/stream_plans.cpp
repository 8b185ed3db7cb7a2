/*
 * Builds the plan and state records of the AirPlay 2 sender path from a send mode and from what
 * discovery, pairing, the two control exchanges and the clock reported, and renders each record as
 * one log line that starts "qoAP2rt " and continues with key=value pairs. evaluate_critical_path
 * is the only judgement: it folds its six inputs into per-stage booleans and names the first
 * missing stage as the gap. The line writers only read their records. receiver_capability_line
 * passes every discovery text through qov::escape_peer_text before writing it.
 */
#include "control/stream_plans.hpp"

#include "core/text.hpp"

namespace qoap2rt {

namespace {

// Each helper returns its pair with a leading space, so pairs can be appended back to back. A
// const char* value converts to bool ahead of std::string, so a C string passed to kv would print
// as true; callers below wrap such values in std::string.
std::string kv(const char* key, bool v) { return std::string(" ") + key + "=" + bool_word(v); }
std::string kv(const char* key, const std::string& v) { return std::string(" ") + key + "=" + v; }
template <typename N>
std::string kvn(const char* key, N v) {
  return std::string(" ") + key + "=" + std::to_string(v);
}
std::string or_unknown(const std::string& s) { return s.empty() ? "unknown" : s; }
// Peer text is escaped only when non-empty; an empty field prints as "unknown".
std::string peer_or_unknown(const std::string& s) { return s.empty() ? "unknown" : qov::escape_peer_text(s); }

}  // namespace

// Only the four given values are set here; the required and bplist flags keep the record's
// defaults.
SetupPhase1Plan make_setup_phase1_plan(const std::string& session_uuid, ClockSyncMode mode, uint16_t event_port,
                                       uint16_t timing_port) {
  SetupPhase1Plan p;
  p.session_uuid = session_uuid;
  p.timing_protocol = clock_sync_label(mode);
  p.event_port = event_port;
  p.timing_port = timing_port;
  return p;
}

// Modes 15 and 16 get the AAC record on 103, and modes 12..14 get the ALAC S24 record on 103.
// Every other mode gets the realtime ALAC16 record on 96, not the classic RAOP one.
SetupPhase2StreamPlan make_setup_phase2_plan_for_mode(int mode) {
  SetupPhase2StreamPlan p;
  if (is_aac48000_f24_send_mode(mode)) {
    p.identity = kAp2BufferedAacF24;
    p.stream_type = 103;
    p.rtp_payload_type = 103;
    p.packetizer = "aac_access_unit_pt103_buffered";
  } else if (is_alac48000_s24_mode(mode)) {
    p.identity = kAp2BufferedAlacS24;
    p.stream_type = 103;
    p.rtp_payload_type = 103;
    p.packetizer = "alac_s24_352f_ap2_identity_candidate";
  } else {
    p.identity = kAp2RealtimeAlac16;
    p.stream_type = 96;
    p.rtp_payload_type = 96;
    p.packetizer = "alac_s16_352f_pt96_realtime";
  }
  return p;
}

// Any mode other than 15 or 16, whether a lab mode or not, gets the ALAC S24 record with 352
// frames. Payload type 103 and the three transport flags are the same for every mode.
Pt103PacketContract make_pt103_packet_contract(int mode) {
  Pt103PacketContract c;
  const bool aac = is_aac48000_f24_send_mode(mode);
  c.identity = aac ? kAp2BufferedAacF24 : kAp2BufferedAlacS24;
  c.frames_per_packet = aac ? 1024 : 352;
  c.aac_access_unit = aac;
  c.rtp_payload_type = 103;
  c.encrypted_rtp = true;
  c.over_legacy_raop_skeleton = true;
  c.full_ap2_taxonomy = false;
  return c;
}

CriticalPathState evaluate_critical_path(const BonjourSelection& selection, const PairingSessionState& pairing,
                                         const BplistControlExchange& phase1, const BplistControlExchange& phase2,
                                         const GlobalMasterClockGraphSync& clock,
                                         const Pt103PacketContract& contract) {
  CriticalPathState s;
  s.selected_service = selection.selected_service;
  s.bonjour_airplay_selected = selection.airplay_selected;
  s.features_parsed = selection.features_parsed;
  s.supports_buffered_audio = selection.supports_buffered_audio_hint;
  s.supports_ptp = selection.supports_ptp_hint;
  s.hkp_pairing_ok = pairing.pair_setup_ok && pairing.pair_verify_ok;
  s.encrypted_control_ok = pairing.control_cipher_ready;
  // A control exchange passes only when the response was good, it travelled encrypted and the
  // request was a binary plist. Any one of these missing fails its phase.
  auto exchange_ok = [](const BplistControlExchange& e) {
    return e.response_ok && e.encrypted && e.request_is_binary_plist;
  };
  s.setup_phase1_ok = exchange_ok(phase1);
  s.setup_phase2_ok = exchange_ok(phase2);
  // When no sync is required, the stage passes even in Unknown mode; otherwise NTP or PTP passes.
  s.timing_sync_ok = !clock.clock_sync_required || clock.mode != ClockSyncMode::Unknown;
  s.timing_protocol = clock_sync_label(clock.mode);
  // Needs payload 103, 1024 frames and AAC access units together. So only a contract built for
  // modes 15 or 16 passes, and the ALAC S24 contract with 352 frames fails.
  s.rtp_pt103_ok = contract.rtp_payload_type == 103 && contract.frames_per_packet == 1024 && contract.aac_access_unit;
  // The gap names the first failing stage in path order, so later failures stay hidden. For
  // example, with AirPlay selected and pairing done but no cipher, the gap is the control channel
  // whatever the setup phases report. The feature hints never affect the gap, and record_ok and
  // feedback_ok are not set here.
  if (!s.bonjour_airplay_selected) {
    s.gap = "must_select_airplay_tcp_not_raop_only";
  } else if (!s.hkp_pairing_ok) {
    s.gap = "missing_hkp_pair_setup_or_pair_verify";
  } else if (!s.encrypted_control_ok) {
    s.gap = "missing_chacha20_poly1305_control_channel";
  } else if (!s.setup_phase1_ok) {
    s.gap = "missing_encrypted_bplist_setup_phase1";
  } else if (!s.setup_phase2_ok) {
    s.gap = "missing_encrypted_bplist_setup_phase2_pt103_stream";
  } else if (!s.timing_sync_ok) {
    s.gap = "missing_ntp_or_ptp_clock_sync";
  } else if (s.rtp_pt103_ok) {
    s.gap = "critical_path_shape_complete_record_feedback_render_still_must_be_proven";
  } else {
    s.gap = "missing_pt103_aac_packet_transport";
  }
  return s;
}

std::string critical_path_state_line(const CriticalPathState& s) {
  std::string out = "qoAP2rt TRUE_AP2_CRITICAL_PATH_STATE:";
  out += kv("selected_service", s.selected_service);
  out += kv("bonjour_airplay_selected", s.bonjour_airplay_selected);
  out += kv("features_parsed", s.features_parsed);
  out += kv("supports_buffered_audio", s.supports_buffered_audio);
  out += kv("supports_ptp", s.supports_ptp);
  out += kv("hkp_pairing_ok", s.hkp_pairing_ok);
  out += kv("encrypted_control_ok", s.encrypted_control_ok);
  out += kv("setup_phase1_ok", s.setup_phase1_ok);
  out += kv("setup_phase2_ok", s.setup_phase2_ok);
  out += kv("record_ok", s.record_ok);
  out += kv("feedback_ok", s.feedback_ok);
  out += kv("timing_sync_ok", s.timing_sync_ok);
  out += kv("rtp_pt103_ok", s.rtp_pt103_ok);
  out += kv("timing_protocol", s.timing_protocol);
  out += kv("gap", s.gap);
  return out;
}

std::string stage_matrix_line(const CriticalPathState& s) {
  std::string out = "qoAP2rt TRUE_AP2_STAGE_MATRIX:";
  // Discovery counts only when AirPlay was selected and the feature words parsed. The
  // hkp_pair_setup column reflects both pair-setup and pair-verify. The matrix has no pair-verify,
  // record or feedback columns.
  out += kv("bonjour_capability_discovery", s.bonjour_airplay_selected && s.features_parsed);
  out += kv("hkp_pair_setup", s.hkp_pairing_ok);
  out += kv("session_encryption_ready", s.encrypted_control_ok);
  out += kv("setup_phase1_session", s.setup_phase1_ok);
  out += kv("setup_phase2_stream", s.setup_phase2_ok);
  out += kv("global_master_clock_graph_sync", s.timing_sync_ok);
  out += kv("rtp_transport_ready", s.rtp_pt103_ok);
  out += kv("gap", s.gap);
  return out;
}

std::string full_critical_path_plan_line(int mode) {
  const SetupPhase2StreamPlan plan = make_setup_phase2_plan_for_mode(mode);
  std::string stages;
  // Joins all eleven stage labels in enum order with '>', starting
  // "bonjour_capability_discovery>hkp_pair_setup>".
  for (int i = 0; i < kCriticalStageCount; ++i) {
    if (i != 0) stages += ">";
    stages += stage_label(static_cast<CriticalStage>(i));
  }
  std::string out = "qoAP2rt TRUE_AP2_SENDER_CRITICAL_PATH_PLAN:";
  out += kvn("mode_index", mode);
  out += kv("target", std::string(plan.identity.name));
  out += kv("stages", stages);
  out += kvn("setup2_stream_type", plan.stream_type);
  // The payload type is written as 103 for every mode, while setup2_stream_type comes from the
  // plan and is 96 outside modes 12..16.
  out += " rtp_payload_type=103";
  out += kvn("codec_frame_size", is_aac48000_f24_send_mode(mode) ? 1024 : 352);
  out += " current_scope=taxonomy_owner_and_proof_gates_not_full_sender_yet";
  return out;
}

std::string setup_phase2_plan_line(const SetupPhase2StreamPlan& p) {
  std::string out = "qoAP2rt SETUP_PHASE2_STREAM_PLAN:";
  out += kv("required", p.required);
  // identity_kv's text starts without a space, unlike the kv helpers, so one is added here.
  out += " " + identity_kv(p.identity);
  out += kvn("stream_type", p.stream_type);
  out += kvn("rtp_payload_type", static_cast<unsigned>(p.rtp_payload_type));
  out += kv("bplist_required", p.bplist_required);
  out += kv("encrypted_stream", p.encrypted_stream);
  out += kv("packetizer", p.packetizer);
  return out;
}

std::string pt103_contract_line(const Pt103PacketContract& c) {
  std::string out = "qoAP2rt PT103_BUFFERED_RTP_CONTRACT: " + identity_kv(c.identity);
  out += kvn("frames_per_packet", c.frames_per_packet);
  out += kvn("rtp_payload_type", static_cast<unsigned>(c.rtp_payload_type));
  out += kv("aac_access_unit", c.aac_access_unit);
  out += kv("encrypted_rtp", c.encrypted_rtp);
  out += kv("over_legacy_raop_skeleton", c.over_legacy_raop_skeleton);
  out += kv("full_ap2_taxonomy", c.full_ap2_taxonomy);
  out += " acceptance_rule=pt103_shape_is_necessary_not_sufficient";
  return out;
}

std::string global_master_clock_sync_line(const GlobalMasterClockGraphSync& g) {
  std::string out = "qoAP2rt GLOBAL_MASTER_CLOCK_GRAPH_SYNC:";
  out += kv("graph_is_master", g.graph_is_master);
  out += kv("source_is_master", g.source_is_master);
  out += kv("rtp_sender_is_master", g.rtp_sender_is_master);
  out += kv("clock_sync_required", g.clock_sync_required);
  out += kv("mode", std::string(clock_sync_label(g.mode)));
  out += kvn("sample_rate", g.sample_rate);
  out += kvn("codec_frame_size", g.codec_frame_size);
  out += kvn("graph_epoch_qpc_us", g.graph_epoch_qpc_us);
  out += kvn("first_rtp_timestamp", g.first_rtp_timestamp);
  out += kv("graph_is_authority", g.graph_is_authority);
  out += kv("packet_pacer_is_slave", g.packet_pacer_is_slave);
  out += kvn("pt96_timestamp_step", g.pt96_timestamp_step);
  out += kvn("pt103_timestamp_step", g.pt103_timestamp_step);
  out += " rule=global_master_graph_schedules_source_and_rtp_no_thread_may_become_master";
  return out;
}

std::string missing_ap2_taxonomy_line(const StreamIdentity& identity, uint32_t stream_type, uint8_t payload_type) {
  // The shape counts only when both the setup stream type and the actual payload type are 103; for
  // example, 103 with payload 96 gives false. The shape alone picks the verdict. The pairing and
  // setup fields are fixed text, since this line is built without that evidence.
  const bool shape = stream_type == 103 && payload_type == 103;
  std::string out = "qoAP2rt AP2_TAXONOMY_GAP_DIAG: " + identity_kv(identity);
  out += kvn("setup_stream_type", stream_type);
  out += kvn("actual_rtp_payload_type", static_cast<unsigned>(payload_type));
  out += kv("true_pt103_buffered_shape", shape);
  out += " hkp_pairing_ok=unknown_from_legacy_path setup_phase1_ok=unknown_from_legacy_path"
         " setup_phase2_buffered_stream_ok=unknown_from_legacy_path";
  out += shape ? " verdict=pt103_payload_shape_present_but_full_ap2_taxonomy_still_must_be_proven"
               : " verdict=codec_packet_over_non_ap2_or_legacy_skeleton_not_true_airplay2";
  return out;
}

std::string packet_send_proof_line(const StreamIdentity& identity, const char* phase, uint32_t frames,
                                   uint64_t payload_bytes, uint8_t payload_type, bool full) {
  std::string out = "qoAP2rt PT103_BUFFERED_PACKET_PROOF: phase=";
  // A null or empty phase prints as "unknown".
  out += (phase != nullptr && *phase != '\0') ? phase : "unknown";
  out += " " + identity_kv(identity);
  out += kvn("actual_frames_per_packet", frames);
  out += kvn("payload_bytes", payload_bytes);
  out += kvn("actual_rtp_payload_type", static_cast<unsigned>(payload_type));
  out += " expected_ap2_buffered_payload_type=103";
  // These two flags always print as opposites.
  out += kv("current_sender_is_full_ap2", full);
  out += kv("codec_only_over_raop_skeleton", !full);
  return out;
}

std::string setup_phase1_plan_line(const SetupPhase1Plan& p) {
  std::string out = "qoAP2rt SETUP_PHASE1_SESSION_PLAN:";
  out += kv("required", p.required);
  out += kv("session_uuid", or_unknown(p.session_uuid));
  out += kv("timing_protocol", p.timing_protocol);
  out += kvn("event_port", p.event_port);
  out += kvn("timing_port", p.timing_port);
  out += kv("bplist_required", p.bplist_required);
  return out;
}

std::string pairing_state_line(const PairingSessionState& p) {
  std::string out = "qoAP2rt HKP_PAIRING_SESSION_ENCRYPTION_STATE:";
  out += kv("hkp_transient_requested", p.hkp_transient_requested);
  out += kv("pair_setup_ok", p.pair_setup_ok);
  out += kv("pair_verify_ok", p.pair_verify_ok);
  out += kv("control_cipher_ready", p.control_cipher_ready);
  // The header is quoted as stored, without escaping.
  out += " hkp_header=\"" + p.hkp_header + "\"";
  out += kv("cipher", p.cipher);
  out += kvn("write_nonce", p.write_nonce);
  out += kvn("read_nonce", p.read_nonce);
  // The verdict needs setup, verify and the cipher together; the transient-request flag plays no
  // part in it.
  out += (p.pair_setup_ok && p.pair_verify_ok && p.control_cipher_ready) ? " verdict=encrypted_session_ready"
                                                                         : " verdict=not_true_ap2_yet";
  return out;
}

std::string bplist_exchange_line(const BplistControlExchange& e) {
  std::string out = "qoAP2rt ENCRYPTED_RTSP_BPLIST_EXCHANGE:";
  out += kv("method", or_unknown(e.method));
  out += kv("uri", or_unknown(e.uri));
  out += kv("request_is_binary_plist", e.request_is_binary_plist);
  out += kv("encrypted", e.encrypted);
  out += kv("response_ok", e.response_ok);
  out += kvn("status", e.status);
  out += kvn("request_bytes", e.request_bytes);
  out += kvn("response_bytes", e.response_bytes);
  return out;
}

std::string bonjour_selection_line(const BonjourSelection& s) {
  std::string out = "qoAP2rt BONJOUR_CAPABILITY_DISCOVERY:";
  out += kv("selected_service", s.selected_service);
  out += kv("airplay_seen", s.airplay_seen);
  out += kv("raop_seen", s.raop_seen);
  out += kv("companion_seen", s.companion_seen);
  out += kvn("airplay_port", s.airplay_port);
  out += kvn("raop_port", s.raop_port);
  out += kvn("companion_port", s.companion_port);
  out += kv("features_parsed", s.features_parsed);
  // Only three of the seven feature hints are printed.
  out += kv("supports_airplay2_hint", s.supports_airplay2_hint);
  out += kv("supports_buffered_audio_hint", s.supports_buffered_audio_hint);
  out += kv("supports_ptp_hint", s.supports_ptp_hint);
  out += " rule=true_ap2_must_prefer_airplay_tcp_raop_is_legacy_fallback";
  return out;
}

std::string receiver_capability_line(const CapabilityEvidence& ev) {
  std::string out = "qoAP2rt RECEIVER_CAPABILITY_DISCOVERY_AUDIT:";
  out += kv("airplay_service_seen", ev.airplay_service_seen);
  out += kv("raop_service_seen", ev.raop_service_seen);
  out += kv("companion_service_seen", ev.companion_service_seen);
  // Every discovery text is either escaped or printed as "unknown"; only the three service flags
  // go out as they are.
  out += kv("model", peer_or_unknown(ev.model));
  out += kv("device_id", peer_or_unknown(ev.device_id));
  out += kv("host", peer_or_unknown(ev.host));
  out += kv("features_hi", peer_or_unknown(ev.features_hi));
  out += kv("features_lo", peer_or_unknown(ev.features_lo));
  out += kv("srcvers", peer_or_unknown(ev.srcvers));
  out += " ap2_buffered_audio_support=must_decode_feature_bits_not_assume_from_raop_port7000";
  out += " service_selection_rule=prefer_airplay_tcp_for_true_ap2_raop_tcp_is_legacy_fallback";
  return out;
}

}  // namespace qoap2rt
