// The two runtime operations on either side of the handshake: which
// handshake runs (setup_record_owned), and the last gate before audio leaves
// the machine (start_streaming_live_owned), which builds the receiver's
// StreamHandle from an accepted proof or refuses with an empty handle.
#include "core/text.hpp"
#include "pipeline/stream_handle.hpp"
#include "rtp/epoch.hpp"
#include "session/airplay_runtime.hpp"
#include "session/rtp_start_gates.hpp"

namespace qov {

SetupRecordProof QoOwnedAirplayRuntime::setup_record_owned(const AirRxDevice& device, const StreamConfig& config,
                                                           std::string& log) {
  const bool buffered = config.buffered || config.stream_type == 103;
  if (config.contract_probe && config.fresh_session_contract_probe && buffered)
    return setup_record_owned_fresh_session_contract_probe(device, config, log);
  return setup_record_owned_current_session_impl(device, config, log);
}

StreamHandle QoOwnedAirplayRuntime::start_streaming_live_owned(const SetupRecordProof& proof, std::string& log) {
  // A buffered stream has no sender here: it never reaches RTP.
  if (proof.stream_type == 103 || proof.buffered) {
    const bool t103 = proof.stream_type == 103;
    log += std::string("AP2_TYPE103_BUFFERED_MEDIA_START_BLOCKED: wip007_stream_class_guard=true "
                       "reason=type103_buffered_is_not_type96_udp_rtp stream_class=") +
           SetupRecordProof::stream_class(proof.stream_type) + " expected_transport=" +
           (t103 ? "ap2_buffered_tcp_expected_not_legacy_udp" : "type96_realtime_udp_rtp") + " expected_crypto=" +
           (t103 ? "ap2_buffered_chacha20_poly1305_aad_expected" : "legacy_type96_audio_cipher_path") +
           " setup2_record_may_be_valid=true legacy_udp_rtp_sender_started=false first_rtp_sent=false "
           "cannot_claim_audible_render=true next_required_work=implement_type103_buffered_tcp_aad_media_sender "
           "action=stop_before_media_until_buffered_tcp_aad_sender_exists\n";
    return StreamHandle();
  }

  // The proof gate: RECORD 200, a data port, and both handshake milestones.
  bool m3 = false;
  bool m4 = false;
  std::string destination;
  uint32_t trace_frames = 352;
  {
    std::lock_guard ser(serializer_mutex);
    m3 = markers.m3;
    m4 = markers.m4;
    destination = trace.receiver_address;
    trace_frames = trace.frames_per_packet;
  }
  if (proof.record_status != 200 || proof.setup2.data_port == 0 || !m4 || !m3) {
    log += qozypro_h9_rtp_refusal_line(proof, m3, m3, m4, "runtime_start_streaming_live_owned_existing_gate") + "\n";
    log += "RTP START BLOCKED: M3/M4 or RECORD/SETUP2 not proven. No RTP sender is started.\n";
    return StreamHandle();
  }

  // Without the receiver's address there is nowhere to send.
  if (destination.empty()) {
    log += "WIP016H9_RTP_START_REFUSED: gate_owner=runtime_start_streaming_live_owned_destination "
           "fsm=rtp_destination_ip_missing allow_rtp=false no_transport_change=true\n";
    log += "RTP START BLOCKED: missing RTP destination IP.\n";
    return StreamHandle();
  }

  // The handle: the epoch RECORD announced, the session's key, the
  // runtime's control socket (borrowed; the runtime closes it).
  RtpEpoch epoch;
  epoch.initial_seq = proof.initial_seq;
  epoch.initial_rtp_timestamp = proof.initial_rtp_timestamp;
  epoch.ssrc = proof.ssrc;
  epoch.description = "RECORD accepted epoch";
  const uint32_t frames = proof.frames_per_packet != 0 ? proof.frames_per_packet : trace_frames;
  StreamHandle handle(destination, proof.setup2.data_port, epoch, stream_key, setup_marker_snapshot(), frames,
                      destination, proof.setup2.control_port, control_local_port, control_socket,
                      proof.force_own_alac352, proof.mode_index, proof.stream_type, proof.t103_preroll_frames,
                      proof.t103_burst_rate_x1000, proof.payload_type);

  // The lane the handle encodes with, and its milestones before the first packet.
  log += "qoVASKgtk ALAC_LANE_STREAM_HANDLE_BOUND: mode_index=" + std::to_string(proof.mode_index) +
         " mode=" + escape_peer_text(proof.mode) + " gui_authority=true env_override_applied=false rtp_payload_type=" +
         std::to_string(proof.payload_type) + "\n";
  MMarkerProofs preflight;
  {
    std::lock_guard lk(handle.mutex);
    preflight = handle.markers;
  }
  log += preflight.report();
  log += "qoVASKgtk daVevo Vorn stream handle created from real SETUP2/RECORD proof; startup preflight is pending "
         "until first ALAC packet and first sendto(); final M1-M10 is printed at close.\n";
  return handle;
}

}  // namespace qov
