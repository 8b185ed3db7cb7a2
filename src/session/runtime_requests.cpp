// Requests of a running session on the encrypted control connection: the
// receiver volume, FLUSH for a soft re-anchor, the /feedback heartbeat with
// its fault classification, and the liveness checks.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/rc2a.hpp"
#include "core/text.hpp"
#include "session/airplay_runtime.hpp"

namespace qov {
namespace {

// Renders a flag as "true" or "false" for the key=value log text.
const char* tf(bool v) { return v ? "true" : "false"; }

// The texts of a failed /feedback that mean the connection itself is gone,
// tested in this order.
constexpr const char* kHardDeadTokens[] = {"recv=0", "length read failed", "RTSP send failed", "Connection reset",
                                           "Connection refused"};

// Plain substring search of the error text; the first token found ends the search, and an empty
// text matches none.
bool has_hard_dead_token(const std::string& text) {
  for (const char* t : kHardDeadTokens)
    if (text.find(t) != std::string::npos) return true;
  return false;
}

// A missing response fails, and so does any status outside 200 to 299, so a 401 answer is treated
// like no answer at all.
bool is_2xx(const std::optional<RtspPlainResponse>& r) { return r && r->status >= 200 && r->status <= 299; }

}  // namespace

namespace {

// Prefers the endpoint's host name and falls back to its IP only when the name is empty; ep is
// dereferenced unchecked, so callers test it first.
std::string uri_host(const std::optional<QoNetEndpoint>& ep) { return ep->host.empty() ? ep->ip : ep->host; }

// FLUSH and /feedback: "rtsp://<host>/<uuid>", IPv6 hosts in brackets, "*"
// without an endpoint and "1" without a UUID.
std::string bracketed_session_uri(const std::optional<QoNetEndpoint>& ep, const std::string& uuid) {
  std::string host = "*";
  if (ep) {
    host = uri_host(ep);
    if (host.find(':') != std::string::npos && host.find('[') == std::string::npos) host = "[" + host + "]";
  }
  return "rtsp://" + host + "/" + (uuid.empty() ? std::string("1") : uuid);
}

// SET_PARAMETER: the URI "*" without an endpoint, the host as it is.
std::string plain_session_uri(const std::optional<QoNetEndpoint>& ep, const std::string& uuid) {
  // Unlike the bracketed form, no brackets are added and the UUID is never replaced by "1".
  if (!ep) return "*";
  return "rtsp://" + uri_host(ep) + "/" + uuid;
}

}  // namespace

// Sends SET_PARAMETER with a text/parameters body under the request mutex; returns true only for a
// 2xx answer, and detail is overwritten on every path.
bool QoOwnedAirplayRuntime::send_receiver_volume_parameter_owned(float volume_db, std::string& detail) {
  std::lock_guard rtsp(rtsp_control_mutex);
  // Nothing is sent while the cipher is missing, and the phase is left unchanged.
  if (!control_cipher_ready_locked()) {
    detail = "encrypted RTSP control cipher is not ready; SET_PARAMETER volume skipped";
    return false;
  }
  if (!std::isfinite(volume_db)) {
    // A NaN would pass through the clamp unchanged and print as "nan".
    detail = std::string("volume_db=") + (std::isnan(volume_db) ? "nan" : (volume_db > 0 ? "inf" : "-inf")) +
             " refused: the receiver volume must be a finite number of dB; SET_PARAMETER volume not sent";
    return false;
  }
  // Clamped into -30 to 0 dB: -42.5 becomes -30.00, 3 becomes 0.00, -7.5 stays -7.50; adding 0.0f
  // turns a negative zero into positive zero, so -0.0 prints "0.00", not "-0.00".
  const float v = std::min(std::max(volume_db, -30.0f), 0.0f) + 0.0f;
  char num[32];
  std::snprintf(num, sizeof num, "%.2f", static_cast<double>(v));
  // For -7.5 the body is "volume: -7.50\r\n".
  const std::string text = std::string("volume: ") + num + "\r\n";
  RtspHeaderList extra;
  // When the client holds no session value, a "Session: 1" header goes with the request in its
  // place.
  if (pairing_client->session.empty()) extra.emplace_back("Session", "1");
  std::string err;
  const auto resp = pairing_client->send_encrypted_rtsp("SET_PARAMETER", plain_session_uri(bound_endpoint, session.session_uuid),
                                                        "text/parameters",
                                                        std::vector<uint8_t>(text.begin(), text.end()), extra, err);
  const bool ok = is_2xx(resp);
  detail = std::string("volume_db=") + num +
           " content_type=text/parameters body_shape=volume_colon_db_crlf encrypted_rtsp=true status=" +
           std::to_string(resp ? resp->status : 0) + " ok=" + tf(ok);
  // The error text is the response's reason when the receiver answered with a non-2xx status, else
  // the transport error err; the status prints 0 when no answer came.
  if (!ok) detail += " err=" + escape_peer_text(resp ? resp->reason : err);
  return ok;
}

// Sends FLUSH with RTP-Info under the request mutex; a false return leaves the phase at Recovering
// whichever way it failed.
bool QoOwnedAirplayRuntime::send_flush_reanchor_owned(uint16_t seq, uint32_t rtptime, std::string& log) {
  std::lock_guard rtsp(rtsp_control_mutex);
  if (!control_cipher_ready_locked()) {
    // serializer_mutex is taken inside rtsp_control_mutex, the same nesting as in every method
    // shown here.
    std::lock_guard ser(serializer_mutex);
    phase = RtspControlSessionPhase::Recovering;
    log += "qoVASKgtk RTSP_SOFT_FLUSH_REANCHOR_SKIPPED: reason=control_cipher_not_ready action=full_rebuild_required\n";
    return false;
  }
  const std::string uri = bracketed_session_uri(bound_endpoint, session.session_uuid);
  // seq=100 and rtptime=44100 give "seq=100;rtptime=44100".
  const std::string rtp_info = "seq=" + std::to_string(seq) + ";rtptime=" + std::to_string(rtptime);
  RtspHeaderList extra = {{"RTP-Info", rtp_info}};
  if (pairing_client->session.empty()) extra.emplace_back("Session", "1");
  std::string err;
  const auto resp = pairing_client->send_encrypted_rtsp("FLUSH", uri, "", {}, extra, err);
  const bool ok = is_2xx(resp);
  std::lock_guard ser(serializer_mutex);
  // Set from this result alone, whatever the phase was before: a failed FLUSH moves even a
  // Streaming session to Recovering.
  phase = ok ? RtspControlSessionPhase::Streaming : RtspControlSessionPhase::Recovering;
  log += std::string("qoVASKgtk RTSP_SOFT_FLUSH_REANCHOR: ok=") + tf(ok) +
         " status=" + std::to_string(resp ? resp->status : 0) + " uri=" + escape_peer_text(uri) + " RTP-Info=" + rtp_info +
         " control_alive_precheck=false detail=skipped_brenk_send_first_no_zero_byte_liveness_probe"
         " policy=brenk_send_first_flush_when_rtsp_call_succeeds_rebuild_when_call_fails"
         " marker_next_packet_required=true brenk_reference=flush_with_info_seq_rtptime";
  if (!ok) log += " err=" + escape_peer_text(resp ? resp->reason : err);
  log += "\n";
  return ok;
}

// One heartbeat: returns whether this beat, or during shutdown the last completed one, succeeded;
// every path records its outcome under serializer_mutex.
bool QoOwnedAirplayRuntime::send_feedback_owned(std::string& log) {
  // Checked first without the request mutex, so a beat during shutdown does not queue behind the
  // TEARDOWN and reports the previous beat's result instead of a new failure.
  if (shutdown_in_progress.load()) {
    std::lock_guard ser(serializer_mutex);
    // After an earlier success the note is appended to that success detail; with no success yet
    // the detail is replaced.
    if (markers.m6) {
      markers.m6_detail += " | qoVASKgtk feedback_not_retried_after_shutdown=true";
    } else {
      markers.m6_detail = "qoVASKgtk /feedback suppressed because shutdown_in_progress=true before first heartbeat";
    }
    log += "qoVASKgtk FEEDBACK_SUPPRESSED_DURING_SHUTDOWN: generation=" + std::to_string(generation.load()) +
           " phase=" + rtsp_control_session_phase_name(phase) + " previous_feedback_ok=" + tf(markers.m6) + "\n";
    return markers.m6;
  }

  std::lock_guard rtsp(rtsp_control_mutex);
  // Read once so every line of this beat names the same generation.
  const uint64_t g = generation.load();
  if (shutdown_in_progress.load()) {
    // Shutdown began while this beat waited for the request mutex.
    std::lock_guard ser(serializer_mutex);
    log += "qoVASKgtk FEEDBACK_ABORTED_BY_RACE_FREE_SHUTDOWN_FLAG: generation=" + std::to_string(g) + "\n";
    return markers.m6;
  }
  // A missing cipher means Degraded rather than Recovering, nothing is sent, and
  // rc2a::note_feedback is not called on this path.
  if (!control_cipher_ready_locked()) {
    std::lock_guard ser(serializer_mutex);
    markers.m6 = false;
    markers.m6_detail = "not_sent: encrypted RTSP control cipher is not ready";
    phase = RtspControlSessionPhase::Degraded;
    log += "M6 FEEDBACK_CONTROL_ONLY_OK: false " + markers.m6_detail + " phase=Degraded\n";
    return false;
  }
  std::string event_reason;
  // Only a connected event channel is checked, so before it connects the beat goes straight to the
  // request; a dead worker is passed to rc2a as hard and moves the phase to Recovering.
  if (session.event_connected && !is_event_channel_alive_locked(event_reason)) {
    std::lock_guard ser(serializer_mutex);
    markers.m6 = false;
    phase = RtspControlSessionPhase::Recovering;
    markers.m6_detail = "event channel dead before /feedback: " + event_reason + " hard_dead=true f17_parity=true";
    rc2a::note_feedback(false, true, markers.m6_detail);
    log += "qoAP_ ALPHA12_EVENT_LIVENESS_FAULT: " + markers.m6_detail + "\n";
    log += "M6 FEEDBACK_CONTROL_ONLY_OK: false " + markers.m6_detail + "\n";
    return false;
  }

  const std::string uri = bracketed_session_uri(bound_endpoint, session.session_uuid);
  RtspHeaderList extra;
  if (pairing_client->session.empty()) extra.emplace_back("Session", "1");
  std::string err;
  const auto resp =
      pairing_client->send_encrypted_rtsp("POST", uri + "/feedback", "application/x-apple-binary-plist", {}, extra, err);

  // Held until return so markers, phase and the rc2a note change as one step.
  std::lock_guard ser(serializer_mutex);
  if (is_2xx(resp)) {
    markers.m6 = true;
    phase = RtspControlSessionPhase::Streaming;
    markers.m6_detail = "first encrypted /feedback heartbeat OK status=" + std::to_string(resp->status) +
                        " generation=" + std::to_string(g) +
                        " rtsp_control_serialized=true brenk_request=feedback_uri_content_type_bplist uri=" +
                        escape_peer_text(uri) +
                        " liveness_precheck=send_first_with_event_worker_liveness_gate";
    rc2a::note_feedback(true, false, markers.m6_detail);
    log += "M6 FEEDBACK_CONTROL_ONLY_OK: true " + markers.m6_detail + "\n";
    return true;
  }
  // A status number when the receiver answered, else the escaped transport error.
  const std::string failure = resp ? std::to_string(resp->status) : escape_peer_text(err);
  // Only a failure with no answer can be hard: a 500 answer is soft, while no answer with
  // "Connection reset" in err is hard.
  const bool hard = !resp && has_hard_dead_token(err);
  markers.m6 = false;
  // Hard moves to Recovering from any phase; soft demotes Streaming to Degraded and leaves any
  // other phase, Recovering for one, as it was.
  if (hard) {
    phase = RtspControlSessionPhase::Recovering;
  } else if (phase == RtspControlSessionPhase::Streaming) {
    phase = RtspControlSessionPhase::Degraded;
  }
  markers.m6_detail = "encrypted /feedback failed: " + failure + " generation=" + std::to_string(g) +
                      " rtsp_control_serialized=true brenk_send_first=true uri=" + escape_peer_text(uri) +
                      " precheck=send_first_with_event_worker_liveness_gate hard_dead=" + tf(hard) +
                      " phase=" + rtsp_control_session_phase_name(phase);
  rc2a::note_feedback(false, hard, markers.m6_detail);
  log += "M6 FEEDBACK_CONTROL_ONLY_OK: false " + markers.m6_detail + "\n";
  return false;
}

// Goes by the worker's own flag and end reason, not a socket probe; the reason carries the
// counters, e.g. "event_worker_alive rx=3 tx=5".
bool QoOwnedAirplayRuntime::is_event_channel_alive_locked(std::string& reason) const {
  if (!session.event_connected) {
    reason = "event_not_connected";
    return false;
  }
  const std::string counts = " rx=" + std::to_string(event_rx.load()) + " tx=" + std::to_string(event_tx.load());
  if (event_alive.load()) {
    reason = "event_worker_alive" + counts;
    return true;
  }
  reason = std::string("event_worker_dead reason=") + event_worker_end_reason_name(event_end_reason.load()) + counts;
  return false;
}

// Checks in order client, cipher, control socket, event worker, and the first failure decides the
// reason; the callers shown hold rtsp_control_mutex.
bool QoOwnedAirplayRuntime::is_control_channel_alive_locked(std::string& reason) const {
  if (!pairing_client) {
    reason = "no_hkp_client";
    return false;
  }
  if (!pairing_client->control_cipher.installed()) {
    reason = "control_cipher_not_ready";
    return false;
  }
  std::string d;
  // The probe's text d stays in the reason either way, behind "control_dead " on failure.
  if (!qozygtk_rtsp_socket_alive_kix(pairing_client->fd, d)) {
    reason = "control_dead " + d;
    return false;
  }
  // An event channel not yet connected does not make the control channel count as dead.
  if (!session.event_connected) {
    reason = d + "; event_not_yet_connected";
    return true;
  }
  std::string e;
  if (is_event_channel_alive_locked(e)) {
    reason = d + "; " + e;
    return true;
  }
  // The control socket passed but the event worker is dead, giving e.g.
  // "control_tcp_alive_but_event_worker_dead reason=... rx=0 tx=4".
  reason = "control_tcp_alive_but_" + e;
  return false;
}

bool QoOwnedAirplayRuntime::is_control_channel_alive_owned(std::string& log) {
  std::lock_guard rtsp(rtsp_control_mutex);
  std::string d;
  const bool alive = is_control_channel_alive_locked(d);
  std::lock_guard ser(serializer_mutex);
  // A failed check only demotes Streaming to Degraded; every other phase stays as it is.
  if (!alive && phase == RtspControlSessionPhase::Streaming) phase = RtspControlSessionPhase::Degraded;
  log += std::string("qoVASKgtk RTSP_CONTROL_LIVENESS_SS_CHECK: alive=") + tf(alive) +
         " generation=" + std::to_string(generation.load()) + " phase=" + rtsp_control_session_phase_name(phase) +
         " detail=" + d + "\n";
  return alive;
}

}  // namespace qov
