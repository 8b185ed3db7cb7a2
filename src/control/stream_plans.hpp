/*
 * Declares the plan and state records for the setup, pairing, control-exchange, clock and
 * payload-type-103 stages, together with their factories, one evaluator and text formatters.
 * Factories build a plan from a session id, clock mode and ports, or from an integer mode.
 * evaluate_critical_path reads the Bonjour selection, the pairing state, two control exchanges,
 * the clock record and the packet contract, and returns one CriticalPathState. Each *_line
 * function turns one record or a few loose values into a std::string. Every record is a plain
 * aggregate whose defaults are written beside its fields.
 */
#pragma once
// Plan records for the stages of an AirPlay-2 sender, an evaluator naming
// the first missing stage, and one single-line text per record. They
// describe and never steer: nothing here changes a stream, request or state.
#include <cstdint>
#include <string>

#include "control/stream_identity.hpp"

namespace qoap2rt {

// Phase 1 defaults to required with a binary-plist body. Its ports start at 0 and its strings
// start empty in a default-built plan.
struct SetupPhase1Plan {
  bool required = true;
  std::string session_uuid;
  std::string timing_protocol;
  uint16_t event_port = 0;
  uint16_t timing_port = 0;
  bool bplist_required = true;
};

// required and encrypted_stream both default to true, so a default plan asks for an encrypted
// stream. stream_type and rtp_payload_type start at 0.
struct SetupPhase2StreamPlan {
  bool required = true;
  StreamIdentity identity;
  uint32_t stream_type = 0;
  uint8_t rtp_payload_type = 0;
  bool bplist_required = true;
  bool encrypted_stream = true;
  std::string packetizer;
};

// Unlike the other records, rtp_payload_type is preset to 103 while every flag starts false. A
// default contract therefore names the payload type but claims none of its properties.
struct Pt103PacketContract {
  StreamIdentity identity;
  uint32_t frames_per_packet = 0;
  uint8_t rtp_payload_type = 103;
  bool aac_access_unit = false;
  bool encrypted_rtp = false;
  bool over_legacy_raop_skeleton = false;
  bool full_ap2_taxonomy = false;
};

// Keeps separate timestamp steps for payload types 96 and 103, both 0 by default. The mode starts
// as ClockSyncMode::Unknown and the sample rate as 0.
struct GlobalMasterClockGraphSync {
  bool graph_is_master = false;
  bool source_is_master = false;
  bool rtp_sender_is_master = false;
  bool clock_sync_required = false;
  ClockSyncMode mode = ClockSyncMode::Unknown;
  uint32_t sample_rate = 0;
  uint32_t codec_frame_size = 0;
  uint64_t graph_epoch_qpc_us = 0;
  uint64_t first_rtp_timestamp = 0;
  bool graph_is_authority = false;
  bool packet_pacer_is_slave = false;
  uint32_t pt96_timestamp_step = 0;
  uint32_t pt103_timestamp_step = 0;
};

// gap starts as not_evaluated and both names as unknown, so a default state carries these markers
// rather than empty text.
struct CriticalPathState {
  bool bonjour_airplay_selected = false;
  bool features_parsed = false;
  bool supports_buffered_audio = false;
  bool supports_ptp = false;
  bool hkp_pairing_ok = false;
  bool encrypted_control_ok = false;
  bool setup_phase1_ok = false;
  bool setup_phase2_ok = false;
  bool record_ok = false;
  bool feedback_ok = false;
  bool timing_sync_ok = false;
  bool rtp_pt103_ok = false;
  std::string selected_service = "unknown";
  std::string timing_protocol = "unknown";
  std::string gap = "not_evaluated";
};

struct PairingSessionState {
  bool hkp_transient_requested = false;
  bool pair_setup_ok = false;
  bool pair_verify_ok = false;
  bool control_cipher_ready = false;
  std::string hkp_header;
  std::string cipher;
  uint64_t write_nonce = 0;
  uint64_t read_nonce = 0;
};

// One record holds one request and its response: status is a plain int starting at 0, and both
// byte counts are 64-bit. The evaluator takes one record for phase 1 and one for phase 2.
struct BplistControlExchange {
  std::string method;
  std::string uri;
  bool request_is_binary_plist = false;
  bool encrypted = false;
  bool response_ok = false;
  int status = 0;
  uint64_t request_bytes = 0;
  uint64_t response_bytes = 0;
};

// The phase-1 factory takes the clock mode as a ClockSyncMode, while the phase-2 and contract
// factories take a plain int mode.
SetupPhase1Plan make_setup_phase1_plan(const std::string& session_uuid, ClockSyncMode mode, uint16_t event_port,
                                       uint16_t timing_port);
SetupPhase2StreamPlan make_setup_phase2_plan_for_mode(int mode);
Pt103PacketContract make_pt103_packet_contract(int mode);
// Every input is a const reference, so the evaluator changes none of them and returns a fresh
// state.
CriticalPathState evaluate_critical_path(const BonjourSelection& selection, const PairingSessionState& pairing,
                                         const BplistControlExchange& phase1, const BplistControlExchange& phase2,
                                         const GlobalMasterClockGraphSync& clock,
                                         const Pt103PacketContract& contract);

// Most formatters take one record; missing_ap2_taxonomy_line and packet_send_proof_line build
// their text from separate values instead.
std::string critical_path_state_line(const CriticalPathState& state);
std::string stage_matrix_line(const CriticalPathState& state);
std::string full_critical_path_plan_line(int mode);
std::string setup_phase2_plan_line(const SetupPhase2StreamPlan& plan);
std::string pt103_contract_line(const Pt103PacketContract& contract);
std::string global_master_clock_sync_line(const GlobalMasterClockGraphSync& sync);
std::string missing_ap2_taxonomy_line(const StreamIdentity& identity, uint32_t stream_type, uint8_t payload_type);
std::string packet_send_proof_line(const StreamIdentity& identity, const char* phase, uint32_t frames,
                                   uint64_t payload_bytes, uint8_t payload_type, bool full);
std::string setup_phase1_plan_line(const SetupPhase1Plan& plan);
std::string pairing_state_line(const PairingSessionState& pairing);
std::string bplist_exchange_line(const BplistControlExchange& exchange);
std::string bonjour_selection_line(const BonjourSelection& selection);
// Receiver texts are escaped for a single line.
std::string receiver_capability_line(const CapabilityEvidence& evidence);

}  // namespace qoap2rt
