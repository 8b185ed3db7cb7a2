// Stream identities, mode mappings, feature-token parsing and the plan
// lines built on them.
#include "control/stream_identity.hpp"

#include <gtest/gtest.h>

#include "control/stream_plans.hpp"

namespace qoap2rt {
namespace {

// Expected identity_kv text for the realtime ALAC identity; the plan and proof lines below embed
// it verbatim.
const std::string kRealtimeKv =
    "stream_identity=ALAC_44100_S16_2_ap2_realtime_candidate audioFormat=0x00040000 format_name=ALAC/44100/S16_LE/2"
    " codec=ALAC sample_rate=44100 effective_bit_depth=16 pcm_container_bits=16 channels=2 codec_frame_size=352"
    " rtp_payload_type=96 timing_class=ap2_realtime transport_class=airplay2_realtime_pt96"
    " renderer_contract=airplay2_realtime_alac_pt96";
// Expected identity_kv text for the buffered AAC identity, reused in the PT103 contract and
// taxonomy lines.
const std::string kAacKv =
    "stream_identity=AAC_48000_F24_2_candidate audioFormat=0x00800000 format_name=AAC/48000/F24_LE/2 codec=AAC"
    " sample_rate=48000 effective_bit_depth=24 pcm_container_bits=32 channels=2 codec_frame_size=1024"
    " rtp_payload_type=103 timing_class=ap2_buffered transport_class=airplay2_buffered_pt103"
    " renderer_contract=ap2_buffered_or_format_aware_pt103_not_raop_type96";

TEST(StreamIdentity, ConstantsAndKeyValueText) {
  EXPECT_EQ(identity_kv(ap2_realtime_alac16_pt96()), kRealtimeKv);
  EXPECT_EQ(identity_kv(ap2_buffered_aac48000_f24_pt103()), kAacKv);
  // Compares addresses: the accessor must return a reference to the constant itself, not a copy.
  EXPECT_EQ(&classic_raop_alac16_realtime(), &kClassicRaopAlac16);
  // Only the first 72 characters are compared, enough to fix the name and audioFormat fields.
  EXPECT_EQ(identity_kv(ap2_buffered_alac48000_s24()).substr(0, 72),
            "stream_identity=ALAC_48000_S24_2_candidate audioFormat=0x00200000 format");
  EXPECT_EQ(kAp2BufferedAlacS24.pcm_container_bits, 32u);
  // hex32 writes eight uppercase digits after "0x": 262144 is 0x40000, so it prints as
  // "0x00040000".
  EXPECT_EQ(hex32(262144), "0x00040000");
  EXPECT_EQ(hex32(0xDEADBEEF), "0xDEADBEEF");
}

// Each row fixes every mode query for one mode index. The row pairs show how the mode treats the
// caller's value: the classic modes keep a nonzero stream type and map 0 to 96, modes 12 to 16
// always answer 103, AAC modes force payload type 103 and frame size 1024, and the ALAC24 modes
// force frame size 352.
TEST(StreamIdentity, ModeTable) {
  struct Row {
    int mode;
    bool aac, alac24, lab;
    uint32_t st0, st96;       // setup_stream_type_for_mode(mode, 0 / 96)
    unsigned pt0, pt103;      // rtp_payload_type_for_mode(mode, 0 / 103)
    uint32_t fs0, fs1024;     // codec_frame_size_for_mode(mode, 0 / 1024)
    const char* kv_identity;  // stream identity named by identity_kv_for_mode
    const char* truth_prefix;
  };
  const Row rows[] = {
      {-1, false, false, false, 96, 96, 96, 103, 352, 1024, "ALAC_44100_S16_2_classic_raop", "path_truth=production"},
      {0, false, false, false, 96, 96, 96, 103, 352, 1024, "ALAC_44100_S16_2_classic_raop", "path_truth=production"},
      {3, false, false, false, 96, 96, 96, 103, 352, 1024, "ALAC_44100_S16_2_classic_raop", "path_truth=production"},
      {5, false, false, false, 96, 96, 96, 103, 352, 1024, "ALAC_44100_S16_2_classic_raop", "path_truth=ALAC32"},
      {11, false, false, false, 96, 96, 96, 103, 352, 1024, "ALAC_44100_S16_2_classic_raop", "path_truth=ALAC32"},
      {12, false, true, true, 103, 103, 96, 103, 352, 352, "ALAC_48000_S24_2_candidate", "path_truth=production"},
      {13, false, true, true, 103, 103, 96, 103, 352, 352, "ALAC_48000_S24_2_candidate", "path_truth=production"},
      {14, false, true, true, 103, 103, 96, 103, 352, 352, "ALAC_48000_S24_2_candidate",
       "path_truth=ALAC_48000_S24_2_identity_probe"},
      {15, true, false, true, 103, 103, 103, 103, 1024, 1024, "AAC_48000_F24_2_candidate", "path_truth=true_ap2"},
      {16, true, false, true, 103, 103, 103, 103, 1024, 1024, "AAC_48000_F24_2_candidate", "path_truth=true_ap2"},
      {17, false, false, false, 96, 96, 96, 103, 352, 1024, "ALAC_44100_S16_2_classic_raop", "path_truth=production"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    EXPECT_EQ(is_aac48000_f24_send_mode(r.mode), r.aac);
    EXPECT_EQ(is_alac48000_s24_mode(r.mode), r.alac24);
    EXPECT_EQ(is_ap2_lab_mode(r.mode), r.lab);
    // For every row, the lab flag, the taxonomy requirement and the HKP pairing requirement agree.
    EXPECT_EQ(requires_true_ap2_taxonomy(r.mode), r.lab);
    EXPECT_EQ(requires_hkp_pairing(r.mode), r.lab);
    EXPECT_EQ(setup_stream_type_for_mode(r.mode, 0), r.st0);
    EXPECT_EQ(setup_stream_type_for_mode(r.mode, 96), r.st96);
    EXPECT_EQ(rtp_payload_type_for_mode(r.mode, 0), r.pt0);
    EXPECT_EQ(rtp_payload_type_for_mode(r.mode, 103), r.pt103);
    EXPECT_EQ(codec_frame_size_for_mode(r.mode, 0), r.fs0);
    EXPECT_EQ(codec_frame_size_for_mode(r.mode, 1024), r.fs1024);
    // rfind(..., 0) == 0 is a starts-with test, and the trailing space makes the identity name
    // match exactly rather than as a prefix of a longer name.
    EXPECT_EQ(identity_kv_for_mode(r.mode).rfind(std::string("stream_identity=") + r.kv_identity + " ", 0), 0u);
    EXPECT_EQ(dropdown_truth_for_mode(r.mode).rfind(r.truth_prefix, 0), 0u) << dropdown_truth_for_mode(r.mode);
  }
  // A classic mode passes through any nonzero stream type it is given, here 77.
  EXPECT_EQ(setup_stream_type_for_mode(3, 77), 77u);
  EXPECT_EQ(dropdown_truth_for_mode(0),
            "path_truth=production_RAOP_PT96_ALAC16 codec=ALAC sample_rate=44100 frames_per_packet=352");
}

// Only 96 and 103 map to named payload classes. Enum values outside the known range print a fixed
// fallback label instead of failing, and payload type 0 normalizes to 96.
TEST(StreamIdentity, Labels) {
  EXPECT_EQ(payload_class_from_type(96), PayloadClass::RealtimeAlac);
  EXPECT_EQ(payload_class_from_type(103), PayloadClass::BufferedAac);
  EXPECT_EQ(payload_class_from_type(97), PayloadClass::Unknown);
  EXPECT_STREQ(payload_class_label(PayloadClass::RealtimeAlac), "PT96_realtime_ALAC");
  EXPECT_STREQ(payload_class_label(PayloadClass::BufferedAac), "PT103_buffered_AAC");
  EXPECT_STREQ(payload_class_label(static_cast<PayloadClass>(5)), "unknown");
  EXPECT_EQ(normalize_payload_type(103), 103u);
  EXPECT_EQ(normalize_payload_type(0), 96u);
  EXPECT_STREQ(stage_label(CriticalStage::BonjourCapabilityDiscovery), "bonjour_capability_discovery");
  EXPECT_STREQ(stage_label(CriticalStage::FeedbackAlive), "feedback_alive");
  EXPECT_STREQ(stage_label(static_cast<CriticalStage>(11)), "unknown");
  EXPECT_STREQ(clock_sync_label(ClockSyncMode::NTP), "NTP_single_room_candidate");
  EXPECT_STREQ(clock_sync_label(ClockSyncMode::PTP), "PTP_airplay2_required_for_full_ap2_or_multiroom");
  EXPECT_STREQ(clock_sync_label(ClockSyncMode::Unknown), "unknown_clock_sync");
  EXPECT_STREQ(clock_sync_label(static_cast<ClockSyncMode>(9)), "unknown_clock_sync");
  EXPECT_STREQ(bool_word(true), "true");
}

// The 0x or 0X prefix is optional, and the value may be empty after it. Non-hex characters are
// skipped rather than stopping the parse, so "1g2" reads as 0x12 = 18. Success needs at least one
// digit or a prefix, so "zz" and "" fail. Past 16 digits, the earliest digits shift out of the
// 64-bit value.
TEST(FeatureTokens, HexTokens) {
  struct Row {
    const char* text;
    uint64_t value;
    bool ok;
  };
  const Row rows[] = {
      {"0x1C", 28, true},         {"0x", 0, true},  {"zz", 0, false}, {"1g2", 18, true},
      {"", 0, false},             {"0X1c", 28, true},
      {"123456789abcdef01", 0x23456789abcdef01ULL, true},  // the oldest digit falls out
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // ok starts as the opposite of the expected result, so the check proves the parser writes ok
    // in both directions.
    bool ok = !r.ok;
    EXPECT_EQ(parse_hex_token(r.text, ok), r.value);
    EXPECT_EQ(ok, r.ok);
  }
}

TEST(FeatureTokens, HintsAndSelection) {
  // The first argument is the high word and the second the low word; both parse, so every hint is
  // set.
  const FeatureTokenParse both = parse_feature_tokens("0x1E", "0x5A7FFFF7");
  EXPECT_TRUE(both.parsed && both.supports_airplay2_hint && both.supports_buffered_audio_hint &&
              both.low_word_audio_hint && both.supports_ptp_hint && both.low_word_raop_hint &&
              both.low_word_metadata_hint && both.high_word_extended_hint);
  EXPECT_EQ(both.features_hi, 0x1Eu);
  EXPECT_EQ(both.features_lo, 0x5A7FFFF7u);

  // An unparsable high word leaves features_hi at 0 and its hints false, but a good low word alone
  // still counts as parsed with no reason text.
  const FeatureTokenParse low = parse_feature_tokens("xyz", "0x5A7FFFF7");
  EXPECT_TRUE(low.parsed);
  EXPECT_EQ(low.features_lo, 0x5A7FFFF7u);
  EXPECT_EQ(low.features_hi, 0u);
  EXPECT_FALSE(low.supports_airplay2_hint || low.supports_buffered_audio_hint || low.supports_ptp_hint ||
               low.high_word_extended_hint);
  EXPECT_TRUE(low.low_word_audio_hint && low.low_word_raop_hint && low.low_word_metadata_hint);
  EXPECT_EQ(low.reason, "");

  // Neither "" nor "-" parses, so the result is unparsed, carries the reason, and has no low-word
  // hint.
  const FeatureTokenParse none = parse_feature_tokens("", "-");
  EXPECT_FALSE(none.parsed || none.low_word_audio_hint);
  EXPECT_EQ(none.reason, "missing_or_unparseable_features_tokens");

  struct Row {
    bool airplay, raop;
    uint16_t ap, rp;
    const char* service;
    bool selected, fallback;
  };
  // _airplay._tcp is chosen when AirPlay was seen and its port is nonzero. With a zero AirPlay
  // port and a live RAOP port, the choice falls back to legacy RAOP. The last two rows select
  // nothing.
  const Row rows[] = {
      {true, true, 7000, 7000, "_airplay._tcp", true, false},
      {true, true, 0, 7000, "_raop._tcp_legacy_fallback", false, true},
      {false, true, 7000, 0, "none", false, false},
      {false, false, 7000, 7000, "none", false, false},
  };
  for (const auto& r : rows) {
    CapabilityEvidence ev;
    ev.airplay_service_seen = r.airplay;
    ev.raop_service_seen = r.raop;
    ev.host = "rx.local";
    ev.features_lo = "0x5A7FFFF7";
    // The companion port is copied through unchanged whatever service is chosen.
    const BonjourSelection s = make_bonjour_selection(ev, r.ap, r.rp, 49152);
    EXPECT_EQ(s.selected_service, r.service);
    EXPECT_EQ(s.airplay_selected, r.selected);
    EXPECT_EQ(s.raop_legacy_fallback, r.fallback);
    EXPECT_EQ(s.host, "rx.local");
    EXPECT_EQ(s.companion_port, 49152);
    EXPECT_TRUE(s.features_parsed);
    EXPECT_TRUE(s.low_word_raop_hint);
    EXPECT_EQ(s.features_lo, 0x5A7FFFF7u);
    EXPECT_FALSE(s.supports_airplay2_hint) << "no high word: no high-word hint";
  }
  // Both words: the selection carries every word and hint of the parse.
  CapabilityEvidence ev;
  ev.airplay_service_seen = true;
  ev.features_lo = "0x5A7FFFF7";
  ev.features_hi = "0x1E";
  const BonjourSelection s = make_bonjour_selection(ev, 7000, 0, 0);
  EXPECT_EQ(s.features_lo, 0x5A7FFFF7u);
  EXPECT_EQ(s.features_hi, 0x1Eu);
  EXPECT_TRUE(s.supports_airplay2_hint && s.supports_buffered_audio_hint && s.supports_ptp_hint &&
              s.high_word_extended_hint && s.low_word_metadata_hint);
}

TEST(StreamPlans, PlansForModes) {
  const SetupPhase2StreamPlan p2 = make_setup_phase2_plan_for_mode(2);
  EXPECT_STREQ(p2.identity.name, "ALAC_44100_S16_2_ap2_realtime_candidate");
  // The mode 2 plan line is a fixed prefix, the full realtime identity text and then the stream
  // fields.
  EXPECT_EQ(setup_phase2_plan_line(p2), "qoAP2rt SETUP_PHASE2_STREAM_PLAN: required=true " + kRealtimeKv +
                                            " stream_type=96 rtp_payload_type=96 bplist_required=true"
                                            " encrypted_stream=true packetizer=alac_s16_352f_pt96_realtime");
  const SetupPhase2StreamPlan p13 = make_setup_phase2_plan_for_mode(13);
  EXPECT_STREQ(p13.identity.name, "ALAC_48000_S24_2_candidate");
  EXPECT_EQ(p13.stream_type, 103u);
  EXPECT_EQ(p13.packetizer, "alac_s24_352f_ap2_identity_candidate");
  EXPECT_EQ(make_setup_phase2_plan_for_mode(16).packetizer, "aac_access_unit_pt103_buffered");

  // Stages are joined by '>' in order; for mode 2 the line pairs setup stream type 96 with RTP
  // payload type 103 and frame size 352.
  EXPECT_EQ(full_critical_path_plan_line(2),
            "qoAP2rt TRUE_AP2_SENDER_CRITICAL_PATH_PLAN: mode_index=2 target=ALAC_44100_S16_2_ap2_realtime_candidate"
            " stages=bonjour_capability_discovery>hkp_pair_setup>hkp_pair_verify>session_encryption_ready>"
            "rtsp_like_bplist_control_ready>setup_phase1_session>setup_phase2_stream>record_start>"
            "global_master_clock_graph_sync>rtp_transport_ready>feedback_alive setup2_stream_type=96"
            " rtp_payload_type=103 codec_frame_size=352"
            " current_scope=taxonomy_owner_and_proof_gates_not_full_sender_yet");
  EXPECT_NE(full_critical_path_plan_line(15).find(" target=AAC_48000_F24_2_candidate "), std::string::npos);
  EXPECT_NE(full_critical_path_plan_line(15).find(" setup2_stream_type=103 rtp_payload_type=103 codec_frame_size=1024 "),
            std::string::npos);

  // Mode 15 yields the AAC contract with 1024 frames per packet.
  const Pt103PacketContract aac = make_pt103_packet_contract(15);
  EXPECT_EQ(pt103_contract_line(aac), "qoAP2rt PT103_BUFFERED_RTP_CONTRACT: " + kAacKv +
                                          " frames_per_packet=1024 rtp_payload_type=103 aac_access_unit=true"
                                          " encrypted_rtp=true over_legacy_raop_skeleton=true full_ap2_taxonomy=false"
                                          " acceptance_rule=pt103_shape_is_necessary_not_sufficient");
  // A non-AAC mode still yields a contract, but on the ALAC 48000 S24 identity with 352 frames and
  // no AAC access units.
  const Pt103PacketContract alac = make_pt103_packet_contract(2);
  EXPECT_STREQ(alac.identity.name, "ALAC_48000_S24_2_candidate");
  EXPECT_EQ(alac.frames_per_packet, 352u);
  EXPECT_FALSE(alac.aac_access_unit);
}

TEST(StreamPlans, CriticalPathGaps) {
  BonjourSelection sel;
  sel.airplay_selected = true;
  sel.selected_service = "_airplay._tcp";
  sel.features_parsed = true;
  sel.supports_ptp_hint = true;
  PairingSessionState pairing;
  pairing.pair_setup_ok = pairing.pair_verify_ok = pairing.control_cipher_ready = true;
  BplistControlExchange good;
  good.response_ok = good.encrypted = good.request_is_binary_plist = true;
  GlobalMasterClockGraphSync clock{true, false, false, true, ClockSyncMode::NTP, 48000, 1024, 0, 0,
                                   true, true,  352,   1024};
  const Pt103PacketContract aac = make_pt103_packet_contract(15);

  struct Row {
    const char* gap;
    // Captureless generic lambdas convert to this plain function pointer, so each row can damage
    // any of the six inputs.
    void (*spoil)(BonjourSelection&, PairingSessionState&, BplistControlExchange&, BplistControlExchange&,
                  GlobalMasterClockGraphSync&, Pt103PacketContract&);
  };
  const Row rows[] = {
      {"critical_path_shape_complete_record_feedback_render_still_must_be_proven",
       [](auto&, auto&, auto&, auto&, auto&, auto&) {}},
      {"missing_pt103_aac_packet_transport", [](auto&, auto&, auto&, auto&, auto&, auto& c) { c.frames_per_packet = 352; }},
      {"missing_ntp_or_ptp_clock_sync", [](auto&, auto&, auto&, auto&, auto& g, auto&) { g.mode = ClockSyncMode::Unknown; }},
      {"missing_encrypted_bplist_setup_phase2_pt103_stream",
       [](auto&, auto&, auto&, auto& p2, auto&, auto&) { p2.encrypted = false; }},
      {"missing_encrypted_bplist_setup_phase1",
       [](auto&, auto&, auto& p1, auto&, auto&, auto&) { p1.request_is_binary_plist = false; }},
      {"missing_chacha20_poly1305_control_channel",
       [](auto&, auto& p, auto&, auto&, auto&, auto&) { p.control_cipher_ready = false; }},
      {"missing_hkp_pair_setup_or_pair_verify", [](auto&, auto& p, auto&, auto&, auto&, auto&) { p.pair_verify_ok = false; }},
      {"must_select_airplay_tcp_not_raop_only",
       [](auto& s, auto& p, auto&, auto&, auto&, auto&) {
         s.airplay_selected = false;
         p.pair_setup_ok = false;
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.gap);
    // Each row works on fresh copies, so one row's damage never reaches the next.
    BonjourSelection s = sel;
    PairingSessionState p = pairing;
    BplistControlExchange p1 = good, p2 = good;
    GlobalMasterClockGraphSync g = clock;
    Pt103PacketContract c = aac;
    r.spoil(s, p, p1, p2, g, c);
    EXPECT_EQ(evaluate_critical_path(s, p, p1, p2, g, c).gap, r.gap);
  }

  // With every input good, record and feedback still report false, and buffered audio is false
  // because sel never set that hint.
  const CriticalPathState ok = evaluate_critical_path(sel, pairing, good, good, clock, aac);
  EXPECT_EQ(critical_path_state_line(ok),
            "qoAP2rt TRUE_AP2_CRITICAL_PATH_STATE: selected_service=_airplay._tcp bonjour_airplay_selected=true"
            " features_parsed=true supports_buffered_audio=false supports_ptp=true hkp_pairing_ok=true"
            " encrypted_control_ok=true setup_phase1_ok=true setup_phase2_ok=true record_ok=false feedback_ok=false"
            " timing_sync_ok=true rtp_pt103_ok=true timing_protocol=NTP_single_room_candidate"
            " gap=critical_path_shape_complete_record_feedback_render_still_must_be_proven");
  EXPECT_EQ(stage_matrix_line(ok),
            "qoAP2rt TRUE_AP2_STAGE_MATRIX: bonjour_capability_discovery=true hkp_pair_setup=true"
            " session_encryption_ready=true setup_phase1_session=true setup_phase2_stream=true"
            " global_master_clock_graph_sync=true rtp_transport_ready=true"
            " gap=critical_path_shape_complete_record_feedback_render_still_must_be_proven");
  // A default state reports the first stage as false.
  EXPECT_EQ(stage_matrix_line(CriticalPathState{}).substr(0, 68),
            "qoAP2rt TRUE_AP2_STAGE_MATRIX: bonjour_capability_discovery=false hk");
  EXPECT_EQ(global_master_clock_sync_line(clock),
            "qoAP2rt GLOBAL_MASTER_CLOCK_GRAPH_SYNC: graph_is_master=true source_is_master=false"
            " rtp_sender_is_master=false clock_sync_required=true mode=NTP_single_room_candidate sample_rate=48000"
            " codec_frame_size=1024 graph_epoch_qpc_us=0 first_rtp_timestamp=0 graph_is_authority=true"
            " packet_pacer_is_slave=true pt96_timestamp_step=352 pt103_timestamp_step=1024"
            " rule=global_master_graph_schedules_source_and_rtp_no_thread_may_become_master");
}

TEST(StreamPlans, DiagnosticLines) {
  // Stream type and payload type both 103 give the PT103 shape; any stage the legacy path cannot
  // observe prints as unknown_from_legacy_path.
  EXPECT_EQ(missing_ap2_taxonomy_line(kAp2BufferedAacF24, 103, 103),
            "qoAP2rt AP2_TAXONOMY_GAP_DIAG: " + kAacKv +
                " setup_stream_type=103 actual_rtp_payload_type=103 true_pt103_buffered_shape=true"
                " hkp_pairing_ok=unknown_from_legacy_path setup_phase1_ok=unknown_from_legacy_path"
                " setup_phase2_buffered_stream_ok=unknown_from_legacy_path"
                " verdict=pt103_payload_shape_present_but_full_ap2_taxonomy_still_must_be_proven");
  // Setup stream type 96 with payload 103 clears the shape flag.
  EXPECT_NE(missing_ap2_taxonomy_line(kAp2BufferedAacF24, 96, 103)
                .find(" true_pt103_buffered_shape=false hkp_pairing_ok=unknown_from_legacy_path"),
            std::string::npos);
  // Payload type 96 changes the verdict to a codec packet over a non-AP2 skeleton.
  EXPECT_NE(missing_ap2_taxonomy_line(kAp2BufferedAacF24, 103, 96)
                .find(" verdict=codec_packet_over_non_ap2_or_legacy_skeleton_not_true_airplay2"),
            std::string::npos);
  // A null phase prints as unknown, and payload type 96 with the sender not full AP2 marks
  // codec_only_over_raop_skeleton.
  EXPECT_EQ(packet_send_proof_line(kAp2RealtimeAlac16, nullptr, 352, 1408, 96, false),
            "qoAP2rt PT103_BUFFERED_PACKET_PROOF: phase=unknown " + kRealtimeKv +
                " actual_frames_per_packet=352 payload_bytes=1408 actual_rtp_payload_type=96"
                " expected_ap2_buffered_payload_type=103 current_sender_is_full_ap2=false"
                " codec_only_over_raop_skeleton=true");
  EXPECT_EQ(packet_send_proof_line(kAp2RealtimeAlac16, "queued", 1, 2, 3, true).substr(0, 51),
            "qoAP2rt PT103_BUFFERED_PACKET_PROOF: phase=queued s");
  // An empty session UUID prints as unknown.
  EXPECT_EQ(setup_phase1_plan_line(make_setup_phase1_plan("", ClockSyncMode::PTP, 5000, 6000)),
            "qoAP2rt SETUP_PHASE1_SESSION_PLAN: required=true session_uuid=unknown"
            " timing_protocol=PTP_airplay2_required_for_full_ap2_or_multiroom event_port=5000 timing_port=6000"
            " bplist_required=true");
  PairingSessionState p;
  p.pair_setup_ok = p.pair_verify_ok = p.control_cipher_ready = true;
  p.hkp_header = "X-Apple-HKP: 4";
  p.cipher = "chacha20_poly1305";
  p.write_nonce = 3;
  EXPECT_EQ(pairing_state_line(p),
            "qoAP2rt HKP_PAIRING_SESSION_ENCRYPTION_STATE: hkp_transient_requested=false pair_setup_ok=true"
            " pair_verify_ok=true control_cipher_ready=true hkp_header=\"X-Apple-HKP: 4\" cipher=chacha20_poly1305"
            " write_nonce=3 read_nonce=0 verdict=encrypted_session_ready");
  // Clearing pair_verify_ok alone is enough to lose the encrypted-session verdict.
  p.pair_verify_ok = false;
  EXPECT_NE(pairing_state_line(p).find(" verdict=not_true_ap2_yet"), std::string::npos);
  BplistControlExchange e;
  e.status = 200;
  e.request_bytes = 171;
  // An unset method and uri print as unknown, while the status and byte counts print as given.
  EXPECT_EQ(bplist_exchange_line(e),
            "qoAP2rt ENCRYPTED_RTSP_BPLIST_EXCHANGE: method=unknown uri=unknown request_is_binary_plist=false"
            " encrypted=false response_ok=false status=200 request_bytes=171 response_bytes=0");
  CapabilityEvidence ev;
  ev.airplay_service_seen = true;
  // The model holds CR LF and a header-like tail, so the line builders below see hostile receiver
  // text.
  ev.model = "Rx\r\nFAKE: 1";
  ev.features_lo = "0x5A7FFFF7";
  const BonjourSelection sel = make_bonjour_selection(ev, 7000, 0, 0);
  // The selection line prints ports, flags and hints but no receiver text such as the model.
  EXPECT_EQ(bonjour_selection_line(sel),
            "qoAP2rt BONJOUR_CAPABILITY_DISCOVERY: selected_service=_airplay._tcp airplay_seen=true raop_seen=false"
            " companion_seen=false airplay_port=7000 raop_port=0 companion_port=0 features_parsed=true"
            " supports_airplay2_hint=false supports_buffered_audio_hint=false supports_ptp_hint=false"
            " rule=true_ap2_must_prefer_airplay_tcp_raop_is_legacy_fallback");
  // A receiver's texts cannot break the line apart.
  EXPECT_EQ(receiver_capability_line(ev),
            "qoAP2rt RECEIVER_CAPABILITY_DISCOVERY_AUDIT: airplay_service_seen=true raop_service_seen=false"
            " companion_service_seen=false model=Rx\\r\\nFAKE: 1 device_id=unknown host=unknown features_hi=unknown"
            " features_lo=0x5A7FFFF7 srcvers=unknown"
            " ap2_buffered_audio_support=must_decode_feature_bits_not_assume_from_raop_port7000"
            " service_selection_rule=prefer_airplay_tcp_for_true_ap2_raop_tcp_is_legacy_fallback");
}

}  // namespace
}  // namespace qoap2rt
