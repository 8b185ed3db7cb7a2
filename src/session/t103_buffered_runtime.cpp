/*
 * Forwards the buffered (type 103) session steps to the bound QoOwnedAirplayRuntime, which keeps
 * the pairing, control channel and handshake. Each method first checks runtime; when it is null,
 * it appends a refusal line and returns false, an empty handle or a fresh proof. The buffered
 * handshake adds an encoder-cookie gate before delegating, then marks the proof as type 103, and
 * that mark makes the runtime's live start refuse it.
 */
#include "session/t103_buffered_runtime.hpp"

#include "alac/stream_profile.hpp"
#include "alac/t103_probe.hpp"
#include "core/text.hpp"
#include "pipeline/stream_handle.hpp"
#include "session/airplay_runtime.hpp"

namespace qov {

void QoT103BufferedRuntime::begin_new_buffered_session_owned(std::string& log) {
  if (runtime == nullptr) {
    log += "qoT103 ERROR: no reusable QoOwnedAirplayRuntime bound.\n";
    return;
  }
  runtime->begin_new_control_session_owned(log);
  log += "qoT103 SESSION_BEGIN: runtime=forked_buffered_wrapper reuses_hkp_setup1_record=true stream_type_target=103\n";
}

bool QoT103BufferedRuntime::connect_with_pin_buffered_owned(const AirRxDevice& device, const std::string& pin,
                                                            std::string& log, bool prefer_ipv6) {
  if (runtime == nullptr) {
    log += "qoT103 CONNECT_BLOCKED: no reusable runtime bound.\n";
    return false;
  }
  log += "qoT103 CONNECT_BEGIN: HKP/pairing/control channel reused from qoZEQruntime; SETUP2 will be type103.\n";
  // The stream type is not chosen here: SETUP2 becomes type 103 later, from the configuration that
  // setup_record_buffered_owned rewrites.
  return runtime->connect_with_pin(device, pin, log, prefer_ipv6);
}

bool QoT103BufferedRuntime::send_feedback_owned(std::string& log) {
  if (runtime == nullptr) {
    log += "qoT103 FEEDBACK_BLOCKED: no reusable runtime bound.\n";
    return false;
  }
  return runtime->send_feedback_owned(log);
}

bool QoT103BufferedRuntime::disconnect_owned(std::string& log) {
  if (runtime == nullptr) {
    log += "qoT103 DISCONNECT_BLOCKED: no reusable runtime bound.\n";
    return false;
  }
  return runtime->disconnect_owned(log);
}

namespace {

// The proof returned on refusal has a 352-frame type-96 shape, burst rate 3000 and its record
// status left at 0, so it carries no buffered mark and the live start's proof gate turns it away.
SetupRecordProof fresh_buffered_proof() {
  SetupRecordProof p;
  p.frames_per_packet = 352;
  p.stream_type = 96;
  p.payload_type = 96;
  p.t103_burst_rate_x1000 = 3000;
  return p;
}

}  // namespace

SetupRecordProof QoT103BufferedRuntime::setup_record_buffered_owned(const AirRxDevice& device,
                                                                    const StreamConfig& config,
                                                                    const QoT103BufferedPlan& plan, std::string& log) {
  if (runtime == nullptr) {
    log += "qoT103 SETUP_RECORD_BLOCKED: no reusable runtime bound.\n";
    return fresh_buffered_proof();
  }
  StreamConfig cfg = qo_t103_apply_setup_path(config, plan);
  log += qo_t103_plan_summary(plan) + "\n";
  // The cookie comes from the reference encoder opened with the rewritten shape, so it matches
  // what SETUP2 announces.
  const QoT103NativeAlacProbe probe =
      qo_t103_probe_native_open_alac352(cfg.sample_rate, cfg.channels, cfg.frames_per_packet);
  if (!probe.available) {
    log += "qoT103 NATIVE_OPEN_ALAC_MIRROR_BLOCKED: available=false reason=" + escape_peer_text(probe.message) +
           " action=fail_closed_before_SETUP2 type103_requires_real_native_cookie=true\n";
    return fresh_buffered_proof();
  }
  // The probe's backend replaces the mode string that qo_t103_apply_setup_path set.
  cfg.codec_config = probe.magic_cookie;
  cfg.mode = probe.backend;
  log += "qoT103 NATIVE_OPEN_ALAC_MIRROR_READY: available=true asc_len=" + std::to_string(probe.magic_cookie.size()) +
         " reason=" + escape_peer_text(probe.message) + " backend=\"" + escape_peer_text(probe.backend) +
         "\" raop_fmtp=\"" + qo_t103_raop_fmtp() +
         "\" type103_setup_uses_exact_encoder_cookie=true shared_cookie_validator=true fail_closed=true\n";
  // Since buffered is now true, this runs the fresh-session contract probe when both probe flags
  // are set, and otherwise the current-session handshake.
  SetupRecordProof proof = runtime->setup_record_owned(device, cfg, log);
  // These marks are set whatever the handshake returned, so even a failed handshake yields a
  // buffered proof.
  proof.stream_type = 103;
  proof.buffered = true;
  proof.t103_preroll_frames = plan.accelerated_preroll_frames;
  proof.t103_burst_rate_x1000 = plan.burst_rate_x1000;
  return proof;
}

StreamHandle QoT103BufferedRuntime::start_streaming_buffered_owned(const SetupRecordProof& proof, std::string& log) {
  if (runtime == nullptr) {
    log += "qoT103 START_BLOCKED: no reusable runtime bound.\n";
    return StreamHandle();
  }
  log += "qoT103 START_BUFFERED_STREAM: stream_type=103 sender_state=Priming accelerated_preroll=true "
         "packet_frames=352 codec=alac rtp_payload_type=103 native_open_alac_reused=true\n";
  // The live start logs why and returns an empty handle for any proof marked type 103 or buffered.
  return runtime->start_streaming_live_owned(proof, log);
}

}  // namespace qov
