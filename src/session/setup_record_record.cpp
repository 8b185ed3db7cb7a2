// Last stage of the SETUP/RECORD handshake: RECORD announcing the session's
// RTP epoch, the proof machine's verdict, the optional receiver volume, the
// session's ports published into the runtime, the live retransmit cache
// bound to the new stream, the first PT84 to the receiver's control port
// and, once it left in full, the control/retransmit listener.
//
// A first PT84 that did not leave is no handshake failure (RECORD was
// accepted), but nothing may read it as a complete start: marker M4 stays
// false, no listener starts, the acceptance line says first_PT84_sent=false
// and the stream start refuses the proof.
#include "control/rtsp_client.hpp"
#include "core/log_sink.hpp"
#include "core/rc2a.hpp"
#include "core/text.hpp"
#include "rtp/control_packets.hpp"
#include "rtp/ntp_time.hpp"
#include "rtp/rtx_cache.hpp"
#include "rtp/udp_socket.hpp"
#include "session/rtsp_transaction_machine.hpp"
#include "session/setup_record_attempt.hpp"

namespace qov {
namespace {

using S2 = QoZyproSetup2RecordProofMachine;
using Tx = QoZyproRtspTransactionMachine;

// Inclusive range check on the RTSP status: 200 and 204 both count as success, 199 and 300 do not.
bool is_2xx(int status) { return status >= 200 && status <= 299; }

}  // namespace

// Returns false only when RECORD gets no 2xx response or the proof machine is incomplete
// afterwards. It returns true even when the first PT84 did not leave, and it reports that through
// a.pt84_sent. Along the way it writes a.tx_record, a.log, the runtime markers, the session fields
// and the trace fields.
bool setup_record_record_stage(SetupRecordAttempt& a) {
  QoOwnedAirplayRuntime& rt = a.rt;
  SetupRecordProof& p = a.proof;

  // RECORD announces the stream's first sequence number and timestamp.
  const std::string rtp_info =
      "seq=" + std::to_string(p.initial_seq) + ";rtptime=" + std::to_string(p.initial_rtp_timestamp);
  // Each transition names its expected from-state, so the SETUP2 proof machine must already be in
  // AudioCryptoMaterialReady when this stage begins.
  a.setup2.transition(S2::State::AudioCryptoMaterialReady, S2::State::RecordRequestBuilt, "record_request_built",
                      a.log);
  RtspHeaderList headers = {{"Range", "npt=0-"}, {"RTP-Info", rtp_info}, {"X-Apple-ProtocolVersion", "1"}};
  {
    std::lock_guard rtsp(rt.rtsp_control_mutex);
    // A fallback Session value of "1" is added only when the pairing client holds no session
    // string. That string is read under rtsp_control_mutex, the same lock that serialises the send
    // below.
    if (rt.pairing_client->session.empty()) headers.emplace_back("Session", "1");
  }
  Tx tx;
  // The transaction is tagged with the runtime generation current at this moment, so its state
  // line belongs to this attempt's epoch.
  tx.reset(rt.generation.load(), "RECORD", a.uri);
  // The build, encrypt and write states are all recorded before the call. send_encrypted_rtsp
  // performs all three in one step, so the machine has to be at WriteFrame before the exchange is
  // attempted.
  tx.transition(Tx::State::Idle, Tx::State::BuildPlaintext, "build_record_plaintext", a.log);
  tx.transition(Tx::State::BuildPlaintext, Tx::State::EncryptFrame, "encrypt_record", a.log);
  tx.transition(Tx::State::EncryptFrame, Tx::State::WriteFrame, "write_record", a.log);
  a.setup2.transition(S2::State::RecordRequestBuilt, S2::State::RecordSent, "record_sent", a.log);

  std::string err;
  std::optional<RtspPlainResponse> resp;
  uint32_t cseq = 0;
  {
    std::lock_guard rtsp(rt.rtsp_control_mutex);
    // The CSeq is read inside the same lock as the send, so no other request on the pairing client
    // can change last_request_cseq in between.
    resp = rt.pairing_client->send_encrypted_rtsp("RECORD", a.uri, "", {}, headers, err);
    cseq = rt.pairing_client->last_request_cseq;
  }
  tx.note_cseq(cseq);

  if (!resp) {
    // A missing response is classed as a read timeout. The client's error text is used when it has
    // one, and a fixed message otherwise.
    tx.fail(Tx::Failure::ReadTimeout, err.empty() ? std::string("RECORD no encrypted response") : err, a.log);
  } else {
    // The read, decrypt and parse states are replayed only after a response exists, because the
    // whole exchange already happened inside send_encrypted_rtsp.
    tx.transition(Tx::State::WriteFrame, Tx::State::ReadEncryptedFrameHeader, "read_len", a.log);
    tx.transition(Tx::State::ReadEncryptedFrameHeader, Tx::State::ReadEncryptedFrameBody, "read_ciphertext", a.log);
    tx.transition(Tx::State::ReadEncryptedFrameBody, Tx::State::DecryptFrame, "decrypt", a.log);
    tx.transition(Tx::State::DecryptFrame, Tx::State::ParseRtspStatus, "parse_status", a.log);
    tx.note_status(resp->status);
    tx.transition(Tx::State::ParseRtspStatus, Tx::State::ParseHeaders, "parse_headers", a.log);
    tx.transition(Tx::State::ParseHeaders, Tx::State::ParseBody, "parse_body", a.log);
    tx.transition(Tx::State::ParseBody, Tx::State::ValidateProof, "validate_record_proof", a.log);
    // For example, status 200 completes the transaction and 453 ends it as BadStatus, with that
    // status number in the message.
    if (is_2xx(resp->status)) {
      tx.transition(Tx::State::ValidateProof, Tx::State::Complete, "record_complete", a.log);
    } else {
      tx.fail(Tx::Failure::BadStatus, "RECORD non-200 status=" + std::to_string(resp->status), a.log);
    }
  }
  // Stores the transaction's final state line on the attempt. The line below logs the same machine
  // under a separate tag.
  a.tx_record = qozypro_h9_tx_state_line(tx);
  a.log += tx.one_line("qoAP_ WIP016H7_RTSP_TX_RECORD_FINAL") + "\n";

  // The proof machine decides: exactly 200 with ports, key and iv.
  p.record_status = resp ? resp->status : 0;
  // Without a response, record_status is 0 and the detail is the client's error text. With a
  // response, the detail is the status number, and the failure kind tells a timeout
  // (RecordTimeout) from a rejection (RecordNon200).
  if (!resp || !is_2xx(resp->status)) {
    a.setup2.note_record_status(p.record_status, false);
    const std::string detail = resp ? std::to_string(resp->status) : err;
    a.setup2.fail(resp ? S2::Failure::RecordNon200 : S2::Failure::RecordTimeout, detail, a.log);
    // The detail can carry text from the peer, so it is escaped before it enters the failure
    // message.
    fail_setup_record(a, "encrypted RECORD failed: " + escape_peer_text(detail));
    a.log += a.setup2.one_line("qoAP_ WIP016H7_SETUP2_RECORD_FSM_FINAL") + "\n";
    return false;
  }
  a.setup2.note_record_status(p.record_status, !rtp_info.empty());
  a.setup2.transition(S2::State::RecordSent, S2::State::RecordStatus200, "record_status_200", a.log);
  a.setup2.transition(S2::State::RecordStatus200, S2::State::RecordRtpInfoAccepted, "record_rtp_info_accepted", a.log);
  a.setup2.transition(S2::State::RecordRtpInfoAccepted, S2::State::RecordComplete, "record_complete", a.log);
  // Passing through RecordComplete is not enough; the machine's own proof_complete check must also
  // hold. When it does not, the failure is recorded as MissingCrypto.
  if (!a.setup2.proof_complete()) {
    a.setup2.fail(S2::Failure::MissingCrypto, "proof_complete=false after record", a.log);
    fail_setup_record(a, "SETUP2/RECORD state machine proof incomplete after RECORD");
    a.log += a.setup2.one_line("qoAP_ WIP016H7_SETUP2_RECORD_FSM_FINAL") + "\n";
    return false;
  }
  a.log += a.setup2.one_line("qoAP_ WIP016H7_SETUP2_RECORD_FSM_COMPLETE") + "\n";

  // Receiver volume: never a reason to fail.
  if (a.config.send_volume) {
    std::string text;
    // An empty text from the runtime means no request was made, and it is replaced so the marker
    // detail is never blank. The result sets marker M13 only and never stops the stage.
    const bool ok = rt.send_receiver_volume_parameter_owned(a.config.volume_db, text);
    if (text.empty()) text = "SET_PARAMETER volume not attempted";
    {
      // serializer_mutex guards the markers, the session and the trace. Every write to them in
      // this stage takes that lock.
      std::lock_guard ser(rt.serializer_mutex);
      rt.markers.m13 = ok;
      rt.markers.m13_detail = text;
    }
    a.log += std::string("M13_RECEIVER_VOLUME_SET_PARAMETER_OK: ") + (ok ? "true " : "false ") + text + "\n";
  } else {
    {
      std::lock_guard ser(rt.serializer_mutex);
      rt.markers.m13 = false;
      rt.markers.m13_detail = "disabled_by_config";
    }
    a.log += "M13_RECEIVER_VOLUME_SET_PARAMETER_OK: false disabled_by_config\n";
  }

  // Publish the session.
  const uint32_t accepted_connection_id =
      p.setup2.stream_connection_id != 0 ? p.setup2.stream_connection_id : rt.stream_connection_id;
  const std::string destination = a.selected.display() + ":dataPort=" + std::to_string(p.setup2.data_port);
  std::string session_uuid;
  {
    std::lock_guard ser(rt.serializer_mutex);
    // Ports, stream id and acceptance flags are published under one lock, so a reader never sees
    // the ports of one session alongside the record status of another.
    rt.session.data_port = p.setup2.data_port;
    rt.session.control_port = p.setup2.control_port;
    rt.session.timing_port = p.setup2.timing_port;
    rt.session.stream_id = p.setup2.stream_id;
    rt.session.effective_stream_connection_id = accepted_connection_id;
    rt.session.record_status = p.record_status;
    StreamTraceState& t = rt.trace;
    t.data_port = p.setup2.data_port;
    t.control_port = p.setup2.control_port;
    t.timing_port = p.setup2.timing_port;
    t.stream_id = p.setup2.stream_id;
    t.stream_connection_id = accepted_connection_id;
    t.local_control_port = rt.control_local_port;
    t.local_timing_port = rt.timing_local_port;
    t.destination = destination;
    t.receiver_address = a.receiver_address;
    t.address_family = a.family;
    t.scope_id = a.selected.scope_id;
    t.destination_set = true;
    t.record_accepted = true;
    // The session UUID is copied while the lock is held, so the live-cache binding below works on
    // a stable value.
    session_uuid = rt.session.session_uuid;
  }

  // The live cache answers only this stream from now on.
  live_rtx_bind_epoch(rt.generation.load(), session_uuid, p.setup2.stream_id, p.setup2.data_port);

  // The audio key is in place: logged by its fingerprint only.
  const std::string key_hash = fnv64_hex_bytes(rt.stream_key.data(), rt.stream_key.size());
  // The presence flags here are fixed text, since reaching this point already required the proof
  // machine to be complete. The key itself never enters the log; only its FNV-64 fingerprint does.
  const std::string m3_text = "audio_cipher_present=true key_present=true iv_present=true record_status=200 "
                              "setup2_dataPort=" +
                              std::to_string(p.setup2.data_port) +
                              " setup2_controlPort=" + std::to_string(p.setup2.control_port) +
                              " key_hash_only=" + key_hash;
  {
    std::lock_guard ser(rt.serializer_mutex);
    rt.markers.m3 = true;
    rt.markers.m3_detail = m3_text;
  }
  a.log += "M3 RECORD_SETUP_KEY_IV_PRESENT: true " + m3_text + "\n";

  // The first PT84, on the control socket the listener will read.
  const auto packet = build_pt84_sync_packet(p.initial_rtp_timestamp, unix_to_ntp_now());
  // When the test hook is installed and answers true for "pt84_send", the send is skipped and
  // treated as a result of -1.
  const bool refused = QoOwnedAirplayRuntime::handshake_fault_hook_for_test &&
                       QoOwnedAirplayRuntime::handshake_fault_hook_for_test("pt84_send");
  const int sent = refused ? -1
                           : send_udp_packet_to(a.receiver_address, p.setup2.control_port, rt.control_socket,
                                                packet.data(), packet.size());
  // A short send counts as failure. Success requires the byte count to equal the packet length
  // exactly.
  const bool ok = sent == static_cast<int>(packet.size());
  const std::string display = qonet_endpoint_display_from_ip_port(a.receiver_address, p.setup2.control_port);
  const std::string local = qonet_local_unspecified_kv(a.selected.family, rt.control_local_port);
  std::string session_id;
  {
    std::lock_guard ser(rt.serializer_mutex);
    // The RTSP session id is copied under the serializer lock, and the audit line is built from
    // that copy outside it.
    session_id = rt.session.rtsp_session_id;
  }
  // The audit line is written whether or not the send succeeded. The session id is escaped because
  // it comes from the peer.
  tx_log("qoAP_ PT84_PACKET_AUDIT: session_id=\"" + escape_peer_text(session_id) +
         "\" source=record_start pt84_shape=brenk_a18_20byte_timing_sync_candidate pt=84 bytes=" +
         std::to_string(packet.size()) + " sendto_ok=" + setup_record_tf(ok) +
         " rtp_time=" + std::to_string(p.initial_rtp_timestamp) + " first20=\"" +
         hex_bytes(packet.data(), packet.size()) + "\" control_dst=" + display);
  // rc2a records every first-PT84 attempt, success or failure.
  rc2a::note_pt84_tx(ok);
  // Only a full send raises the trace's PT84 packet count and sets M4 true.
  if (ok) {
    const std::string m4_text = "timing_responder_alive=true control_socket_reused=true " + local +
                                " rtp_ts=" + std::to_string(p.initial_rtp_timestamp) +
                                " bytes=" + std::to_string(sent) + " control_dst=" + display +
                                " setup2_control_port=" + std::to_string(p.setup2.control_port) + " pt=84";
    {
      std::lock_guard ser(rt.serializer_mutex);
      rt.trace.pt84_packets += 1;
      rt.markers.m4 = true;
      rt.markers.m4_detail = m4_text;
    }
    a.log += "M4 FIRST_PT84_TX: true " + m4_text + "\n";
  } else {
    const std::string m4_text = "PT84 sendto failed " + local + " control_dst=" + display;
    {
      std::lock_guard ser(rt.serializer_mutex);
      // M4 is cleared explicitly, so a true value left from an earlier attempt cannot mark this
      // one as started.
      rt.markers.m4 = false;
      rt.markers.m4_detail = m4_text;
    }
    a.log += "M4 FIRST_PT84_TX: false " + m4_text + "\n";
  }
  // The stream start reads this flag to decide whether to accept the proof.
  a.pt84_sent = ok;

  // Retransmit requests are served only once the receiver has its first sync.
  if (ok) rt.start_control_rtx_listener(a.receiver_address, p.setup2.control_port, a.log, a.caller.addrs);

  // Says what was sent: a RECORD 200 without its first PT84 is no start.
  a.log += "SETUP_RECORD_ACCEPTANCE_PROOF: setup1=200 eventPort=" + std::to_string(p.event_port) +
           " event_connected=true setup2=200 dataPort=" + std::to_string(p.setup2.data_port) +
           " controlPort=" + std::to_string(p.setup2.control_port) + " RECORD=200 RTP-Info=" + rtp_info +
           " first_PT84_sent=" + setup_record_tf(ok) + "\n";
  // Reached whether or not the first PT84 was sent. The acceptance line above and a.pt84_sent are
  // what tell the two cases apart.
  return true;
}

}  // namespace qov
