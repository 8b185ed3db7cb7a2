/*
 * Maps numbered send modes onto stream-shape records and wire numbers, turns those records, stages
 * and clock modes into fixed label text, and parses a receiver's two feature tokens into a service
 * selection. The mode predicates steer every per-mode function: 15 and 16 are AAC, 12 to 14 are
 * ALAC S24, and every other mode falls to the ALAC16 values. make_bonjour_selection runs
 * parse_feature_tokens, which runs parse_hex_token on each word, and then picks a service from the
 * discovery flags and the ports it is given.
 */
#include "control/stream_identity.hpp"

#include <cstdio>

namespace qoap2rt {

const StreamIdentity& classic_raop_alac16_realtime() { return kClassicRaopAlac16; }
const StreamIdentity& ap2_realtime_alac16_pt96() { return kAp2RealtimeAlac16; }
const StreamIdentity& ap2_buffered_aac48000_f24_pt103() { return kAp2BufferedAacF24; }
const StreamIdentity& ap2_buffered_alac48000_s24() { return kAp2BufferedAlacS24; }

bool is_aac48000_f24_send_mode(int mode) { return mode == 15 || mode == 16; }
bool is_alac48000_s24_mode(int mode) { return mode >= 12 && mode <= 14; }
bool is_ap2_lab_mode(int mode) { return mode >= 12 && mode <= 16; }
bool requires_true_ap2_taxonomy(int mode) { return is_ap2_lab_mode(mode); }
bool requires_hkp_pairing(int mode) { return is_ap2_lab_mode(mode); }

// Modes 12..16 always give 103, whatever is configured. Otherwise a configured zero means 96, so
// mode 3 with 0 gives 96 and mode 3 with 100 gives 100.
uint32_t setup_stream_type_for_mode(int mode, uint32_t configured) {
  if (is_ap2_lab_mode(mode)) return 103;
  return configured != 0 ? configured : 96;
}

// Only modes 15 and 16 force 103. Every other mode keeps a configured 103 and turns any other
// value into 96, so mode 12 with 96 configured gives 96.
uint8_t rtp_payload_type_for_mode(int mode, uint8_t configured) {
  if (is_aac48000_f24_send_mode(mode)) return 103;
  return configured == 103 ? 103 : 96;
}

// AAC modes use 1024 frames per packet and ALAC S24 modes use 352. Other modes keep a nonzero
// configured size, and zero means 352.
uint32_t codec_frame_size_for_mode(int mode, uint32_t configured) {
  if (is_aac48000_f24_send_mode(mode)) return 1024;
  if (is_alac48000_s24_mode(mode)) return 352;
  return configured != 0 ? configured : 352;
}

// The realtime AP2 record is never picked here; every mode outside 12..16 gets the classic RAOP
// record.
std::string identity_kv_for_mode(int mode) {
  if (is_aac48000_f24_send_mode(mode)) return identity_kv(kAp2BufferedAacF24);
  if (is_alac48000_s24_mode(mode)) return identity_kv(kAp2BufferedAlacS24);
  return identity_kv(kClassicRaopAlac16);
}

PayloadClass payload_class_from_type(uint32_t payload_type) {
  if (payload_type == 96) return PayloadClass::RealtimeAlac;
  if (payload_type == 103) return PayloadClass::BufferedAac;
  return PayloadClass::Unknown;
}

const char* payload_class_label(PayloadClass c) {
  switch (c) {
    case PayloadClass::RealtimeAlac: return "PT96_realtime_ALAC";
    case PayloadClass::BufferedAac: return "PT103_buffered_AAC";
    default: return "unknown";
  }
}

uint32_t normalize_payload_type(uint32_t payload_type) { return payload_type == 103 ? 103 : 96; }

const char* stage_label(CriticalStage stage) {
  // The table is indexed by the CriticalStage value, so its entries must stay in the enum's order
  // and count. A value cast from outside 0..10 gets "unknown".
  static const char* const kLabels[kCriticalStageCount] = {
      "bonjour_capability_discovery", "hkp_pair_setup",      "hkp_pair_verify",
      "session_encryption_ready",     "rtsp_like_bplist_control_ready",
      "setup_phase1_session",         "setup_phase2_stream", "record_start",
      "global_master_clock_graph_sync", "rtp_transport_ready", "feedback_alive"};
  const auto i = static_cast<unsigned>(stage);
  return i < kCriticalStageCount ? kLabels[i] : "unknown";
}

const char* clock_sync_label(ClockSyncMode mode) {
  switch (mode) {
    case ClockSyncMode::NTP: return "NTP_single_room_candidate";
    case ClockSyncMode::PTP: return "PTP_airplay2_required_for_full_ap2_or_multiroom";
    default: return "unknown_clock_sync";
  }
}

const char* bool_word(bool value) { return value ? "true" : "false"; }

std::string hex32(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", value);
  return buf;
}

// One line of space-separated key=value pairs in a fixed order; the text fields go in as stored,
// without escaping.
std::string identity_kv(const StreamIdentity& id) {
  std::string out = "stream_identity=";
  out += id.name;
  out += " audioFormat=" + hex32(id.audio_format);
  out += std::string(" format_name=") + id.format_name;
  out += std::string(" codec=") + id.codec;
  out += " sample_rate=" + std::to_string(id.sample_rate);
  out += " effective_bit_depth=" + std::to_string(id.effective_bit_depth);
  out += " pcm_container_bits=" + std::to_string(id.pcm_container_bits);
  out += " channels=" + std::to_string(id.channels);
  out += " codec_frame_size=" + std::to_string(id.codec_frame_size);
  out += " rtp_payload_type=" + std::to_string(id.rtp_payload_type);
  out += std::string(" timing_class=") + id.timing_class;
  out += std::string(" transport_class=") + id.transport_class;
  out += std::string(" renderer_contract=") + id.renderer_contract;
  return out;
}

// Checked in order: AAC modes 15 and 16, then mode 14, then modes 5..11. Every other mode, 12 and
// 13 included, gets the production ALAC16 text.
std::string dropdown_truth_for_mode(int mode) {
  if (is_aac48000_f24_send_mode(mode)) {
    return "path_truth=true_ap2_target_AAC_48000_F24_2_PT103_but_current_sender_may_be_raop_skeleton codec=AAC "
           "frames_per_packet=1024 not_alac32=true not_alac_s24=true";
  }
  if (mode == 14) {
    return "path_truth=ALAC_48000_S24_2_identity_probe_or_forced_send codec=ALAC frames_per_packet=352 "
           "not_aac=true not_alac32=true";
  }
  if (mode >= 5 && mode <= 11) {
    return "path_truth=ALAC32_RAOP_PT96_artifact_probe_preserved codec=ALAC sample_rate=44100 "
           "frames_per_packet=352 expected_result=clicks_or_invalid_audio_not_valid_render "
           "do_not_route_through_pt103=true";
  }
  return "path_truth=production_RAOP_PT96_ALAC16 codec=ALAC sample_rate=44100 frames_per_packet=352";
}

std::string critical_path_banner() {
  return "qoAP2rt TRUE_AP2_CRITICAL_PATH_DECLARED: service=_airplay._tcp preferred "
         "fallback=_raop._tcp_only_for_legacy hkp_pairing_required=true encrypted_rtsp_bplist_required=true "
         "setup_phase1_required=true setup_phase2_required=true realtime_definition=PT96_ALAC_44100_S16_2 "
         "buffered_definition=PT103_AAC_48000_F24_2 clock_sync=NTP_or_PTP full_ap2_sender_fsm_required=true "
         "codec_only_over_raop_is_not_true_ap2=true";
}

// text is taken by value so the prefix can be erased from the copy. Each digit shifts the value
// four bits left, so beyond sixteen digits the leading ones fall off. "0x1F" gives 31 with ok true
// and "1f-2a" gives 0x1F2A; "zz" and "" give 0 with ok false. A bare "0x" is not stripped: its '0'
// counts, so the result is 0 with ok true.
uint64_t parse_hex_token(std::string text, bool& ok) {
  ok = false;
  if (text.empty()) return 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
  uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) continue;
    value = (value << 4) | static_cast<uint64_t>(digit);
    ok = true;
  }
  return value;
}

// Both words are stored even when they fail to parse, as 0. A parsed high word sets all seven
// hints. With only the low word, just the three low-word hints are set. With neither, parsed stays
// false and the reason is filled.
FeatureTokenParse parse_feature_tokens(const std::string& high_word, const std::string& low_word) {
  FeatureTokenParse p;
  bool hi_ok = false;
  bool lo_ok = false;
  p.features_hi = parse_hex_token(high_word, hi_ok);
  p.features_lo = parse_hex_token(low_word, lo_ok);
  if (hi_ok) {
    p.parsed = true;
    p.supports_airplay2_hint = p.supports_buffered_audio_hint = p.low_word_audio_hint = p.supports_ptp_hint =
        p.low_word_raop_hint = p.low_word_metadata_hint = p.high_word_extended_hint = true;
  } else if (lo_ok) {
    p.parsed = true;
    p.low_word_audio_hint = p.low_word_raop_hint = p.low_word_metadata_hint = true;
  } else {
    p.reason = "missing_or_unparseable_features_tokens";
  }
  return p;
}

BonjourSelection make_bonjour_selection(const CapabilityEvidence& evidence, uint16_t airplay_port,
                                        uint16_t raop_port, uint16_t companion_port) {
  BonjourSelection s;
  s.airplay_seen = evidence.airplay_service_seen;
  s.raop_seen = evidence.raop_service_seen;
  s.companion_seen = evidence.companion_service_seen;
  s.host = evidence.host;
  s.airplay_port = airplay_port;
  s.raop_port = raop_port;
  s.companion_port = companion_port;
  const FeatureTokenParse p = parse_feature_tokens(evidence.features_hi, evidence.features_lo);
  s.features_parsed = p.parsed;
  // Copies only the FeatureWordHints base of the parse, the two words and the seven hints. parsed
  // and reason are copied by name around it.
  static_cast<FeatureWordHints&>(s) = p;
  s.reason = p.reason;
  // A service counts only when it was seen and has a nonzero port. AirPlay wins when both hold,
  // and RAOP is used only otherwise. "none" is set when neither qualifies, so the "unknown"
  // default never survives. The companion service never affects the choice.
  if (s.airplay_seen && airplay_port != 0) {
    s.airplay_selected = true;
    s.selected_service = "_airplay._tcp";
  } else {
    s.airplay_selected = false;
    s.raop_legacy_fallback = s.raop_seen && raop_port != 0;
    s.selected_service = s.raop_legacy_fallback ? "_raop._tcp_legacy_fallback" : "none";
  }
  return s;
}

}  // namespace qoap2rt
