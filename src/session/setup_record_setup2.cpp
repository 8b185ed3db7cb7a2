// Third stage of the SETUP/RECORD handshake: the control UDP socket whose
// port every SETUP phase 2 body announces, the candidate ladder (one
// encrypted SETUP per candidate on the same connection, in order, until one
// is answered 2xx) and the checks of the accepted answer.
//
// Every SETUP phase 2 body carries the session's stream key ("shk"). The
// proof keeps the accepted body for the reports, so the key is wiped from
// that copy, from the client's record of its last request and from the
// bodies of this stage before they are released; lines name the key only by
// its FNV-64 fingerprint.
#include <unistd.h>

#include <algorithm>

#include "control/bplist_readers.hpp"
#include "control/setup2_bplist.hpp"
#include "core/secure_wipe.hpp"
#include "core/text.hpp"
#include "rtp/rtx_cache.hpp"
#include "rtp/udp_socket.hpp"
#include "session/rtsp_transaction_machine.hpp"
#include "session/setup2_ladder.hpp"
#include "session/setup_record_attempt.hpp"

namespace qov {
namespace {

using S2 = QoZyproSetup2RecordProofMachine;
using Tx = QoZyproRtspTransactionMachine;

// The range is inclusive at both ends, so 200 and 299 count as accepted, and 199 or 300 do not.
bool is_2xx(int status) { return status >= 200 && status <= 299; }

// Overwrites every copy of the key inside the bytes.
void wipe_key_copies(std::vector<uint8_t>& bytes, const std::array<uint8_t, 32>& key) {
  // A buffer shorter than the 32-byte key cannot hold a copy, so empty and short buffers return
  // untouched.
  if (bytes.size() < key.size()) return;
  auto it = bytes.begin();
  // This scans left to right without overlap. Each full match ends at or before end(), so
  // advancing by the key size never passes end(). For example, with the key at offset 10 of a
  // 100-byte body, bytes 10..41 are wiped and the search resumes at 42.
  while ((it = std::search(it, bytes.end(), key.begin(), key.end())) != bytes.end()) {
    wipe_memory(&*it, key.size());
    it += static_cast<std::ptrdiff_t>(key.size());
  }
}

// The configuration's own SETUP phase 2 contract as one candidate.
Setup2Candidate own_contract(const StreamConfig& c) {
  Setup2Candidate k;
  // An empty contract name falls back to "selected_setup2_contract", the same text the accepted
  // log line shows for an empty name.
  k.contract_name = c.setup2_contract_name.empty() ? "selected_setup2_contract" : c.setup2_contract_name;
  k.audio_type_policy = static_cast<uint32_t>(c.audio_type_policy);
  k.emit_is_media = c.emit_is_media;
  k.emit_supports_dynamic_stream_id = c.emit_supports_dynamic_stream_id;
  k.emit_aac_config = c.emit_aac_config_keys;
  k.emit_stream_format_identity = c.emit_stream_format_keys;
  k.emit_aac_fmtp = c.emit_aac_fmtp;
  k.latency_min = c.latency_min_override_frames;
  k.latency_max = c.latency_max_override_frames;
  // Zero fields take the defaults listed in StreamConfig: type and payload 96, 44100 Hz, 2
  // channels, 352 frames. The AAC-specific defaults are not applied here.
  k.stream_type = c.stream_type == 0 ? 96 : c.stream_type;
  k.payload_type = c.payload_type == 0 ? 96 : c.payload_type;
  k.codec = c.codec;
  k.sample_rate = c.sample_rate == 0 ? 44100 : c.sample_rate;
  k.channels = c.channels == 0 ? 2 : c.channels;
  k.frames_per_packet = c.frames_per_packet == 0 ? 352 : c.frames_per_packet;
  k.ct = c.compression_type;
  k.audio_format = c.audio_format;
  k.effective_bit_depth = c.effective_bit_depth;
  k.pcm_container_bits = c.pcm_container_bits;
  // This candidate is never marked as the production fallback and never builds its own codec
  // config. It reuses the configuration's codec config only when that configuration is AAC.
  k.production_fallback = false;
  k.reuse_codec_config = airplay_bplist::qozypro_setup2_cfg_is_aac(c);
  k.build_codec_config = false;
  return k;
}

const char* stream_class(uint32_t type) { return SetupRecordProof::stream_class(type); }
// Only 103 selects the buffered texts; 0, 96 and any lab value all report the type-96 contract.
const char* transport_contract(uint32_t type) {
  return type == 103 ? "ap2_buffered_tcp_expected_not_legacy_udp" : "type96_realtime_udp_rtp";
}
const char* crypto_contract(uint32_t type) {
  return type == 103 ? "ap2_buffered_chacha20_poly1305_aad_expected" : "legacy_type96_audio_cipher_path";
}

std::string stream_identity(const StreamConfig& w) {
  // Any AAC rate other than 44100 is labelled 48000; for example, an AAC stream at 32000 Hz still
  // shows "AAC_48000_F24_2_candidate".
  if (airplay_bplist::qozypro_setup2_cfg_is_aac(w))
    return w.sample_rate == 44100 ? "AAC_44100_F24_2_candidate" : "AAC_48000_F24_2_candidate";
  if (airplay_bplist::qozypro_setup2_cfg_is_alac24(w)) return "ALAC_48000_S24_2_candidate";
  return "ALAC_44100_S16_2_production_fallback";
}

// The AAC check comes first, so an AAC stream ignores the candidate's codec-config form. For ALAC,
// any form other than atom36 or omitted is reported as the 24-bit magic cookie.
const char* asc_kind(const StreamConfig& w, const Setup2Candidate& k) {
  if (airplay_bplist::qozypro_setup2_cfg_is_aac(w)) return "AAC_AudioSpecificConfig";
  if (k.codec_config_form == kSetup2CodecConfigAtom36) return "ALAC_full_atom36";
  if (k.codec_config_form == kSetup2CodecConfigOmitted) return "ALAC_asc_omitted";
  return "ALAC_magic_cookie24";
}

}  // namespace

// Returns true only after an answer is accepted as 2xx, its property list parses, its data and
// control ports are nonzero and the stream key is valid. Every failure path goes through
// fail_setup_record, and the SETUP2 machine paths also log its final line.
bool setup_record_setup2_stage(SetupRecordAttempt& a) {
  QoOwnedAirplayRuntime& rt = a.rt;
  const StreamConfig& config = a.config;

  // The control socket, kept for PT84, PT85 and PT86 until the session ends.
  const bool refused = QoOwnedAirplayRuntime::handshake_fault_hook_for_test &&
                       QoOwnedAirplayRuntime::handshake_fault_hook_for_test("control_socket");
  // The test hook can force this branch before a socket exists. Either way, any descriptor held is
  // closed and reset to -1 and port 0, so later stages never see a half-open control socket.
  if (refused || !open_udp_sender_socket(rt.control_socket, rt.control_local_port, false, a.selected.family)) {
    if (rt.control_socket >= 0) ::close(rt.control_socket);
    rt.control_socket = -1;
    rt.control_local_port = 0;
    return fail_setup_record(a, "failed to bind preserved local control UDP socket before SETUP2");
  }
  std::size_t capacity = 0;
  {
    // The global cache capacity is shared with other threads, so it is copied out under its mutex
    // and the log line is built outside the lock.
    std::lock_guard rtx(g_live_rtx_mu);
    capacity = g_live_rtx_capacity;
  }
  a.log += "M4 CONTROL_PRE_SETUP2_BIND: local_control_port=" + std::to_string(rt.control_local_port) +
           " inserted_into_setup2=true socket_preserved=true udp_rcvbuf_guard=true rtx_cache_packets=" +
           std::to_string(capacity) + "\n";

  // "Session: 1" while the receiver has named no session.
  RtspHeaderList extra;
  {
    std::lock_guard rtsp(rt.rtsp_control_mutex);
    // The pairing client's session is shared under rtsp_control_mutex. The header is added only
    // while that session is still empty, and the same list is reused for every candidate.
    if (rt.pairing_client->session.empty()) extra.emplace_back("Session", "1");
  }

  // The candidates: the production stream alone, or a matrix of stream shapes.
  const uint32_t i = config.setup2_schema_index;
  std::vector<Setup2Candidate> list;
  bool matrix = false;
  if (i == 9) {
    list = setup2_candidates_for_schema(9);
  } else if (i >= 1 && i <= 8) {
    list = setup2_candidates_for_schema(i);
    matrix = true;
  } else if (i == 0 && !(config.buffered || config.stream_type == 103)) {
    list.push_back(own_contract(config));
  } else {
    list = setup2_candidates_for_schema(0);
    matrix = true;
  }

  if (matrix) {
    a.log += "AP2_SETUP2_CANDIDATE_MATRIX_BEGIN: selected_schema_index=" + std::to_string(i) +
             " selected_schema_label=" +
             escape_peer_text(config.setup2_schema_label.empty() ? std::string("Auto matrix")
                                                                 : config.setup2_schema_label) +
             " setup2_candidate_count=" + std::to_string(list.size()) +
             " continue_on_reject=true includes_A_AAC48=true includes_B_AAC44=true includes_C_ALAC24=true "
             "includes_C4_asc36=true includes_C5_no_asc=true includes_C6_buffered_latency=true "
             "includes_D_production_fallback=true true_auto_matrix_wip008=true production_type96_unchanged=true "
             "stream_class_authority=type96_realtime_type103_buffered aac_ct_4=true alac_ct_2=true "
             "type103_legacy_udp_blocked_after_record=true rtp_blocked_until_setup2_and_record_ok=true "
             "type103_media_transport_not_implemented_yet=true hardened_fsm=true\n";
  }
  a.setup2.transition(S2::State::Idle, S2::State::Setup2RequestBuilt, "setup2_request_build_begin", a.log);
  const std::string tx_prefix = matrix ? "AP2_SETUP2_CANDIDATE_TX: " : "SETUP2 ENCRYPTED_TX: ";
  const std::string result_prefix = matrix ? "AP2_SETUP2_CANDIDATE_RESULT: " : "SETUP2_RESULT: ";
  // The key is fingerprinted once; every log line of this stage carries this hash instead of key
  // bytes.
  const std::string key_hash = fnv64_hex_bytes(rt.stream_key.data(), rt.stream_key.size());

  // The ladder: each candidate in turn until one is accepted (a single
  // candidate outside a matrix).
  StreamConfig accepted = config;
  // These outlive the loop. The post-loop check reads the final candidate's response and error,
  // and on acceptance the break leaves last_body holding the accepted request body.
  std::string accepted_name;
  std::vector<uint8_t> last_body;
  std::optional<RtspPlainResponse> last_resp;
  std::string last_err;
  for (std::size_t k = 0; k < list.size(); ++k) {
    const Setup2Candidate& cand = list[k];
    // Each candidate is applied to the untouched config, so candidates do not inherit one
    // another's changes; the logged name comes from the result.
    StreamConfig w = apply_setup2_candidate(config, cand, matrix);
    const std::string name = w.setup2_contract_name;

    std::string build_reason;
    // The previous candidate's body holds the stream key; wipe it before the
    // rebuild, whose assign may move to a larger block and free this one.
    wipe_bytes(last_body);
    // The builder writes the body into last_body from the candidate config, the preserved control
    // port, the connection id and the stream key. On failure it fills build_reason instead.
    const bool built = airplay_bplist::build_setup2_request(w, rt.control_local_port, rt.stream_connection_id,
                                                            rt.stream_key, {}, last_body, build_reason);

    // An enabled override is sent as it stands, zero included. Otherwise the helper's effective
    // minimum is used.
    const uint32_t latency_min = w.use_latency_min_override ? w.latency_min_override_frames
                                                            : airplay_bplist::qozypro_effective_setup2_latency_min(w);
    // The order is override, then a nonzero latency_max, then the default; with latency_max 0 and
    // no override the default maximum is sent.
    const uint32_t latency_max = w.use_latency_max_override ? w.latency_max_override_frames
                                 : w.latency_max != 0      ? w.latency_max
                                                           : airplay_bplist::kSetup2DefaultLatencyMax;
    const bool aac = airplay_bplist::qozypro_setup2_cfg_is_aac(w);
    // A configured compression type wins; 0 means the value derived from the codec.
    const uint32_t ct = w.compression_type != 0 ? w.compression_type : airplay_bplist::qozypro_setup2_ct_value(w);
    // The timestamp step is codec_frame_size when set; with 0 and 352 frames per packet the delta
    // is 352.
    const uint32_t delta = w.codec_frame_size != 0 ? w.codec_frame_size : w.frames_per_packet;
    a.log += tx_prefix + "candidate_index=" + std::to_string(k) + " candidate_name=" + escape_peer_text(name) +
             " body_len=" + std::to_string(last_body.size()) +
             " local_control_port=" + std::to_string(rt.control_local_port) +
             " streamConnectionID=" + std::to_string(rt.stream_connection_id) +
             " stream_type=" + std::to_string(w.stream_type) +
             " rtp_payload_type=" + std::to_string(w.payload_type) + " stream_class=" + stream_class(w.stream_type) +
             " media_transport_contract=" + transport_contract(w.stream_type) +
             " media_crypto_contract=" + crypto_contract(w.stream_type) +
             " type103_legacy_udp_blocked_after_record=" + setup_record_tf(w.stream_type == 103) +
             " airplay_buffered_audio=" + setup_record_tf(w.buffered || w.stream_type == 103) +
             " audioType_policy=" + std::to_string(w.audio_type_policy) +
             " emit_isMedia=" + setup_record_tf(w.emit_is_media) +
             " emit_supportsDynamicStreamID=" + setup_record_tf(w.emit_supports_dynamic_stream_id) +
             " latencyMin=" + std::to_string(latency_min) + " latencyMax=" + std::to_string(latency_max) +
             " codec=" + (aac ? "aac" : "alac") + " format_name=" + airplay_bplist::qozypro_setup2_format_name(w) +
             " stream_identity=" + stream_identity(w) + " audioFormat=0x" + setup2_audio_format_text(w) +
             " ct=" + std::to_string(ct) + " sample_rate=" + std::to_string(w.sample_rate) +
             " channels=" + std::to_string(w.channels) + " effective_bit_depth=" + std::to_string(w.effective_bit_depth) +
             " pcm_container_bits=" + std::to_string(w.pcm_container_bits) +
             " codec_frame_size=" + std::to_string(w.frames_per_packet) +
             " frames_per_packet=" + std::to_string(w.frames_per_packet) + " rtp_timestamp_delta=" +
             std::to_string(delta) + " asc_kind=" + asc_kind(w, cand) +
             " asc_len=" + std::to_string(w.codec_config.size()) +
             " asc_hash_only=" + fnv64_hex_bytes(w.codec_config.data(), w.codec_config.size()) +
             " production_fallback=" + setup_record_tf(w.production_fallback) +
             " gui_authority=true env_override_applied=false shk_key_hash_only=" + key_hash + "\n";

    // Each candidate gets a fresh transaction machine tied to the current runtime generation. The
    // build, encrypt and write steps are recorded into a local trace that is then appended to the
    // log.
    Tx tx;
    std::string trace;
    tx.reset(rt.generation.load(), "SETUP2:" + name, a.uri);
    tx.transition(Tx::State::Idle, Tx::State::BuildPlaintext, "build_setup2_plaintext", trace);
    tx.transition(Tx::State::BuildPlaintext, Tx::State::EncryptFrame, "encrypt_setup2", trace);
    tx.transition(Tx::State::EncryptFrame, Tx::State::WriteFrame, "write_setup2", trace);
    if (k == 0) a.setup2.transition(S2::State::Setup2RequestBuilt, S2::State::Setup2EncryptedSent, "send_setup2", trace);
    a.log += trace;

    std::string err;
    std::size_t plaintext_len = 0;
    uint32_t cseq = 0;
    if (built) {
      // The send, the CSeq read and the read of the last-request buffer share one lock, so another
      // request cannot replace them in between. That buffer holds the plaintext request with the
      // key, so it is measured and then wiped.
      std::lock_guard rtsp(rt.rtsp_control_mutex);
      AirPlayRtspPairingClient& c = *rt.pairing_client;
      last_resp = c.send_encrypted_rtsp("SETUP", a.uri, "application/x-apple-binary-plist", last_body, extra, err);
      cseq = c.last_request_cseq;
      plaintext_len = c.last_request_bytes.size();
      wipe_key_copies(c.last_request_bytes, rt.stream_key);
    } else {
      // A body that cannot be built is never sent; the candidate counts as
      // unanswered with the builder's reason.
      last_resp.reset();
      err = "SETUP2 body could not be built: " + build_reason;
    }
    // This keeps only the final candidate's error, which becomes the failure detail when there is
    // no response.
    last_err = err;
    tx.note_cseq(cseq);

    std::string trace2;
    if (!last_resp) {
      // Without a response the transaction fails as a read timeout, using the send or build error
      // when there is one.
      tx.fail(Tx::Failure::ReadTimeout, err.empty() ? std::string("SETUP2 no encrypted response") : err, trace2);
    } else {
      // With a response, the read, decrypt and parse steps are recorded after the fact in their
      // fixed order before the status decides between Complete and BadStatus.
      tx.transition(Tx::State::WriteFrame, Tx::State::ReadEncryptedFrameHeader, "read_len", trace2);
      tx.transition(Tx::State::ReadEncryptedFrameHeader, Tx::State::ReadEncryptedFrameBody, "read_ciphertext",
                    trace2);
      tx.transition(Tx::State::ReadEncryptedFrameBody, Tx::State::DecryptFrame, "decrypt", trace2);
      tx.transition(Tx::State::DecryptFrame, Tx::State::ParseRtspStatus, "parse_status", trace2);
      tx.note_status(last_resp->status);
      tx.transition(Tx::State::ParseRtspStatus, Tx::State::ParseHeaders, "parse_headers", trace2);
      tx.transition(Tx::State::ParseHeaders, Tx::State::ParseBody, "parse_body", trace2);
      tx.transition(Tx::State::ParseBody, Tx::State::ValidateProof, "validate_setup2_proof", trace2);
      if (is_2xx(last_resp->status)) {
        tx.transition(Tx::State::ValidateProof, Tx::State::Complete, "setup2_complete", trace2);
      } else {
        tx.fail(Tx::Failure::BadStatus, "SETUP2 non-200 status=" + std::to_string(last_resp->status), trace2);
      }
    }
    // This is overwritten on every candidate, so after the ladder it describes the last one tried.
    a.tx_setup2 = qozypro_h9_tx_state_line(tx);
    a.log += trace2;
    a.log += tx.one_line("qoAP_ WIP007_RTSP_TX_SETUP2_FINAL") + "\n";
    a.log += "qoVASKgtk RTSP_CIPHER_EXPOSURE SETUP2: disk_sidecar_enabled=false release_default=disabled candidate=" +
             escape_peer_text(name) + " plaintext_len=" + std::to_string(plaintext_len) +
             " body_len=" + std::to_string(last_body.size()) + " cseq=" + std::to_string(cseq) + "\n";

    const bool ok = last_resp && is_2xx(last_resp->status);
    const std::vector<uint8_t> no_body;
    // Without a response the line refers to an empty vector, so the log shows length 0 and empty
    // hex. Otherwise at most the first 64 response bytes are printed.
    const std::vector<uint8_t>& rb = last_resp ? last_resp->body : no_body;
    a.log += result_prefix + "candidate_index=" + std::to_string(k) + " candidate_name=" + escape_peer_text(name) +
             " body_len=" + std::to_string(last_body.size()) + " stream_type=" + std::to_string(w.stream_type) +
             " rtp_payload_type=" + std::to_string(w.payload_type) + " codec=" + (aac ? "aac" : "alac") +
             " format_name=" + airplay_bplist::qozypro_setup2_format_name(w) +
             " sample_rate=" + std::to_string(w.sample_rate) +
             " codec_frame_size=" + std::to_string(w.frames_per_packet) +
             " asc_len=" + std::to_string(w.codec_config.size()) +
             " asc_variant=" + std::to_string(cand.codec_config_form) + " latencyMin=" + std::to_string(latency_min) +
             " latencyMax=" + std::to_string(latency_max) +
             " setup2_status=" + std::to_string(last_resp ? last_resp->status : 0) + " accepted=" +
             setup_record_tf(ok) + " response_body_len=" + std::to_string(rb.size()) + " response_first64=" +
             hex_bytes(rb.data(), std::min<std::size_t>(64, rb.size())) +
             " continue_on_reject=" + setup_record_tf(matrix && !ok) + "\n";
    // Acceptance stops the ladder, and accepted carries the candidate's config forward for the
    // stream parameters.
    if (ok) {
      accepted_name = name;
      accepted = w;
      break;
    }
    // Outside a matrix a rejection ends the ladder after one candidate.
    if (!matrix) break;
  }

  // Every candidate refused.
  if (!last_resp || !is_2xx(last_resp->status)) {
    if (matrix) {
      a.log += "AP2_SETUP2_ALL_CANDIDATES_REJECTED: candidates_tested=" + std::to_string(list.size()) +
               " last_status=" + std::to_string(last_resp ? last_resp->status : 0) +
               " continue_on_reject=true no_crash=true record_accepted=false first_rtp_sent=false "
               "audible_render=not_proven hardened_fsm=true\n";
    }
    // The detail is the last status as text, or the last error when nothing was answered. Because
    // of this, a body that could not be built is reported as Setup2Timeout.
    const std::string detail = last_resp ? std::to_string(last_resp->status) : last_err;
    a.setup2.fail(last_resp ? S2::Failure::Setup2Non200 : S2::Failure::Setup2Timeout, detail, a.log);
    // The last built body still holds the key, so it is wiped before the stage gives up.
    wipe_bytes(last_body);
    fail_setup_record(a, "encrypted SETUP2 failed: " + escape_peer_text(detail));
    a.log += a.setup2.one_line("qoAP_ WIP016H7_SETUP2_RECORD_FSM_FINAL") + "\n";
    return false;
  }

  // Acceptance: the stream parameters come from the accepted candidate.
  a.setup2.transition(S2::State::Setup2EncryptedSent, S2::State::Setup2ResponseRead, "setup2_response_read", a.log);
  a.setup2.transition(S2::State::Setup2ResponseRead, S2::State::Setup2Status200, "setup2_status_200", a.log);
  // The values are normalized: stream type 0 becomes 96, and any payload type but 103 becomes 96
  // (97 becomes 96). Buffered is set by type 103 or by the config flag.
  a.proof.stream_type = accepted.stream_type == 0 ? 96 : accepted.stream_type;
  a.proof.payload_type = accepted.payload_type == 103 ? 103 : 96;
  a.proof.buffered = a.proof.stream_type == 103 || accepted.buffered;
  // A zero frame count keeps the value the proof already held.
  if (accepted.frames_per_packet != 0) a.proof.frames_per_packet = accepted.frames_per_packet;
  {
    // The session and trace frame counts are updated together under the serializer mutex that the
    // packet path reads them under.
    std::lock_guard ser(rt.serializer_mutex);
    rt.session.frames_per_packet = a.proof.frames_per_packet;
    rt.trace.frames_per_packet = a.proof.frames_per_packet;
  }
  // An empty accepted name is shown as the same default name that own_contract uses.
  const std::string shown_name =
      escape_peer_text(accepted_name.empty() ? std::string("selected_setup2_contract") : accepted_name);
  const uint32_t accepted_delta =
      accepted.codec_frame_size != 0 ? accepted.codec_frame_size : accepted.frames_per_packet;
  a.log += "AP2_SETUP2_ACCEPTED: candidate=" + shown_name +
           " codec=" + (airplay_bplist::qozypro_setup2_cfg_is_aac(accepted) ? "aac" : "alac") +
           " format_name=" + airplay_bplist::qozypro_setup2_format_name(accepted) +
           " stream_type=" + std::to_string(a.proof.stream_type) +
           " stream_class=" + stream_class(a.proof.stream_type) +
           " media_transport_contract=" + transport_contract(a.proof.stream_type) +
           " media_crypto_contract=" + crypto_contract(a.proof.stream_type) +
           " type103_legacy_udp_blocked_after_record=" +
           setup_record_tf(a.proof.stream_type == 103 || a.proof.buffered) +
           " rtp_payload_type=" + std::to_string(a.proof.payload_type) +
           " sample_rate=" + std::to_string(accepted.sample_rate) + " audioFormat=0x" +
           setup2_audio_format_text(accepted) + " ct=" +
           std::to_string(accepted.compression_type != 0 ? accepted.compression_type
                                                         : airplay_bplist::qozypro_setup2_ct_value(accepted)) +
           " codec_frame_size=" + std::to_string(accepted.frames_per_packet) +
           " rtp_timestamp_delta=" + std::to_string(accepted_delta) +
           " action=proceed_to_parse_setup2_then_record no_rtp_yet=true setup2_accepted=true "
           "record_accepted=pending first_rtp_sent=false audible_render=not_proven hardened_fsm=true\n";
  a.log += "qoAP_CONTRACT_PROBE_ACCEPTED: candidate=" + shown_name +
           " action=proceed_to_parse_setup2_then_record no_rtp_yet=true\n";

  // Bodies; the proof's copy of the request never holds the key.
  wipe_key_copies(last_body, rt.stream_key);
  // The key copies are wiped first, and then the body is moved into the proof, leaving last_body
  // moved-from. The response is copied, not moved, because it is parsed next.
  a.proof.setup2_request = std::move(last_body);
  a.proof.setup2_response = last_resp->body;

  // The accepted answer: its property list and the ports it must name.
  std::string perr;
  // The parser writes only the fields it finds, so any port it misses keeps the proof's zero.
  if (!airplay_bplist::parse_setup2_stream(last_resp->body, a.proof.setup2, perr)) {
    a.setup2.fail(S2::Failure::Setup2BadBplist, perr, a.log);
    fail_setup_record(a, "SETUP2 bplist parse failed: " + escape_peer_text(perr));
    a.log += a.setup2.one_line("qoAP_ WIP016H7_SETUP2_RECORD_FSM_FINAL") + "\n";
    return false;
  }
  a.setup2.transition(S2::State::Setup2Status200, S2::State::Setup2BplistParsed, "setup2_bplist_parsed", a.log);
  // Ports are noted before the check, so a failure line still shows which ones came back.
  a.setup2.note_ports(a.proof.setup2.data_port, a.proof.setup2.control_port, a.proof.setup2.timing_port);
  // Only the data and control ports are required; a zero timing port is allowed, as the proof
  // summary notes for type 96.
  if (a.proof.setup2.data_port == 0 || a.proof.setup2.control_port == 0) {
    a.setup2.fail(S2::Failure::MissingPorts,
                  "dataPort=" + std::to_string(a.proof.setup2.data_port) +
                      " controlPort=" + std::to_string(a.proof.setup2.control_port),
                  a.log);
    fail_setup_record(a, "SETUP2 bplist parsed but required receiver ports are missing");
    a.log += a.setup2.one_line("qoAP_ WIP016H7_SETUP2_RECORD_FSM_FINAL") + "\n";
    return false;
  }
  a.setup2.transition(S2::State::Setup2BplistParsed, S2::State::ReceiverPortsExtracted, "receiver_ports_extracted",
                      a.log);
  // The key check comes only after the ports, so a reply with missing ports fails as MissingPorts
  // even when the key is also invalid.
  a.setup2.note_crypto(rt.stream_key_valid, true);
  if (!rt.stream_key_valid) {
    a.setup2.fail(S2::Failure::MissingCrypto, "stream_key_valid=false", a.log);
    fail_setup_record(a, "SETUP2 accepted but stream crypto material is missing");
    a.log += a.setup2.one_line("qoAP_ WIP016H7_SETUP2_RECORD_FSM_FINAL") + "\n";
    return false;
  }
  a.setup2.transition(S2::State::ReceiverPortsExtracted, S2::State::AudioCryptoMaterialReady,
                      "audio_crypto_material_ready", a.log);
  // Success leaves the proof machine in AudioCryptoMaterialReady, with the control socket still
  // open for later stages.
  return true;
}

}  // namespace qov
