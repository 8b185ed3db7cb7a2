/*
 * Returns two fixed identification texts, a link marker and the control-plane banner; neither
 * reads any state, so every call gives the same words.
 */
#include "session/handshake_texts.hpp"

namespace qov {

const char* qozypro_wip016b_statemachine_translation_unit() {
  return "qoAP_RC1 statemachine linked; hardened control-plane and graph-generation guards active; dormant "
         "Experiment FSM compile-time disabled in product sessions";
}

// Builds a new std::string from one literal on each call.
std::string qozypro_wip016h8_control_plane_fsm_banner() {
  return "qoAP_RC1_STATE_MACHINE_HARDENING: type96_only=true rtp_packet_frames=352 "
         "profiles=Monitoring_60ms,MusicStreaming_2000ms graph_guard=true record_before_play_gate=true "
         "pt84_source_aware=true pt85_pressure_pt84_resync=true no_flush_no_rebuild_for_pt85=true strict_m11=true";
}

}  // namespace qov
