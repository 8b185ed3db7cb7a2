// The fresh-session contract probe of the buffered (type 103) lab path: a
// realtime baseline, then a fixed whitelist of buffered SETUP phase 2
// contracts, each on a brand-new connection, pairing and session. The first
// buffered contract the receiver takes through RECORD wins and its session
// stays up; otherwise the probe fails closed with a proof no start accepts.
// It proves contracts only: every proof it returns is refused by the live
// start, so no RTP ever follows it.
#include "control/rtsp_client.hpp"
#include "core/text.hpp"
#include "session/airplay_runtime.hpp"

namespace qov {
namespace {

// Renders a bool as the text used in the key=value log lines.
const char* tf(bool v) { return v ? "true" : "false"; }

// One whitelist row; candidate_config maps its fields onto a copy of the caller's StreamConfig.
struct ProbeCandidate {
  const char* label;
  uint32_t stream_type;
  bool buffered;
  // Copied unchanged into cfg.audio_type_policy and printed in the try line.
  int32_t audio_type_policy;
  bool emit_flags;  // isMedia and supportsDynamicStreamID
  bool own_latency; // the baseline keeps the configuration's latencies
  // Used only when own_latency is false; rows with 0 here send 0 as both overrides.
  uint32_t latency_min;
  uint32_t latency_max;
  // Marks the realtime row: its failure ends the whole probe, and even when accepted it is torn
  // down and never returned.
  bool baseline;
};

// Rows are tried in this order; the baseline is first, so a broken transport stops the probe
// before any type 103 row is sent.
constexpr ProbeCandidate kWhitelist[] = {
    {"type96_realtime_baseline_known_good", 96, false, 0, false, true, 0, 0, true},
    {"t103_minimal_no_audioType_flags", 103, true, 0, true, false, 0, 0, false},
    {"t103_audioType_media_string_flags", 103, true, 3, true, false, 0, 0, false},
    {"t103_audioType_default_string_flags", 103, true, 2, true, false, 0, 0, false},
    {"t103_minimal_no_audioType_no_media_flags", 103, true, 0, false, false, 0, 0, false},
    {"t103_audioType_media_string_no_media_flags", 103, true, 3, false, false, 0, 0, false},
    {"t103_near_realtime_latency_no_audioType_flags", 103, true, 0, true, false, 1, 44100, false},
    {"t103_receiver_buffer_latency_media_string", 103, true, 3, true, false, 88200, 5292000, false},
};
// Derived from the table, eight with the rows above; printed as candidate_count and
// candidates_tested.
constexpr std::size_t kCandidateCount = sizeof kWhitelist / sizeof kWhitelist[0];

// The proof returned on every failing path: only framing fields are set here, and no SETUP phase 2
// port or RECORD status is filled in.
SetupRecordProof fresh_proof() {
  SetupRecordProof p;
  p.frames_per_packet = 352;
  p.stream_type = 96;
  p.payload_type = 96;
  p.t103_burst_rate_x1000 = 3000;
  return p;
}

// Starts from the caller's configuration and replaces only the contract fields, so pairing, codec
// and address settings carry over to every row.
StreamConfig candidate_config(const StreamConfig& base, const ProbeCandidate& c) {
  StreamConfig cfg = base;
  cfg.setup2_contract_name = c.label;
  cfg.stream_type = c.stream_type;
  cfg.buffered = c.buffered;
  cfg.payload_type = 96;
  cfg.audio_type_policy = c.audio_type_policy;
  cfg.emit_is_media = c.emit_flags;
  cfg.emit_supports_dynamic_stream_id = c.emit_flags;
  // Example: the receiver-buffer row sends 88200 and 5292000; the baseline sends the
  // configuration's own latencies, still as overrides.
  cfg.latency_min_override_frames = c.own_latency ? base.latency_min : c.latency_min;
  cfg.latency_max_override_frames = c.own_latency ? base.latency_max : c.latency_max;
  // Both overrides are on for every row, so each contract states its latencies explicitly, even
  // the baseline.
  cfg.use_latency_min_override = true;
  cfg.use_latency_max_override = true;
  // Never dispatches into the probe again.
  cfg.contract_probe = false;
  cfg.fresh_session_contract_probe = false;
  // Only the type 96 row has its preroll and burst rate replaced; type 103 rows keep the caller's
  // values.
  if (c.stream_type == 96) {
    cfg.t103_preroll_frames = 0;
    cfg.t103_burst_rate_x1000 = 1000;
  }
  return cfg;
}

// Appends the teardown's own lines when it wrote any.
void teardown(QoOwnedAirplayRuntime& rt, std::string& log) {
  std::string text;
  rt.disconnect_owned(text);
  log += text;
}

}  // namespace

SetupRecordProof QoOwnedAirplayRuntime::setup_record_owned_fresh_session_contract_probe(const AirRxDevice& device,
                                                                                        const StreamConfig& config,
                                                                                        std::string& log) {
  log += "qoAP_FRESH_CONTRACT_PROBE_BEGIN: mode=type103 candidate_count=" + std::to_string(kCandidateCount) +
         " baseline_first=true fresh_session_per_candidate=true brute_force=false whitelist_only=true "
         "session_policy=new_tcp_new_hkp_new_setup1_new_streamConnectionID_new_stream_key_new_udp_control_port_each_"
         "candidate record_required_for_accept=true rtp_blocked_until_setup2_and_record_ok=true\n";
  {
    // Drops any session left from before the probe so that the first row also starts on a new
    // connection; noted only when the disconnect wrote something.
    std::string pre;
    disconnect_owned(pre);
    if (!pre.empty()) log += "qoAP_FRESH_CONTRACT_PROBE_PRE_CLEANUP: " + pre;
  }
  // Every row pairs with the same pin; an empty configured pin falls back to
  // default_transient_pin().
  const std::string pin = config.pin.empty() ? default_transient_pin() : config.pin;
  const bool prefer_ipv6 = config.connect_prefer_ipv6 || config.prefer_ipv6;
  // Read only by the closing line; it can be true there only because a failed baseline returns
  // early.
  bool baseline_passed = false;

  for (std::size_t index = 0; index < kCandidateCount; ++index) {
    const ProbeCandidate& c = kWhitelist[index];
    const StreamConfig cfg = candidate_config(config, c);
    // The codec configuration is logged as its length and a hash only, never as its bytes.
    log += "qoAP_FRESH_CONTRACT_PROBE_TRY: candidate_index=" + std::to_string(index) + " candidate=" + c.label +
           " stream_type=" + std::to_string(c.stream_type) + " baseline_transport_only=" + tf(c.baseline) +
           " rtp_payload_type=" + std::to_string(cfg.payload_type) +
           "  fresh_session=true audioType_policy=" + std::to_string(cfg.audio_type_policy) +
           " emit_isMedia=" + tf(cfg.emit_is_media) +
           " emit_supportsDynamicStreamID=" + tf(cfg.emit_supports_dynamic_stream_id) +
           " latencyMinOverride=" + std::to_string(cfg.latency_min_override_frames) +
           " latencyMaxOverride=" + std::to_string(cfg.latency_max_override_frames) +
           " asc_len=" + std::to_string(cfg.codec_config.size()) +
           " asc_hash_only=" + fnv64_hex_bytes(cfg.codec_config.data(), cfg.codec_config.size()) + "\n";

    // Each row's handshake text is gathered apart so it follows that row's result line in the log.
    std::string candidate_log;
    // Every row opens a new connection and pairing; a failed non-baseline row is skipped, with no
    // teardown call, and the next row is tried.
    if (!connect_with_pin(device, pin, candidate_log, prefer_ipv6)) {
      log += "qoAP_FRESH_CONTRACT_PROBE_RESULT: candidate_index=" + std::to_string(index) + " candidate=" + c.label +
             " hkp_connect=false accepted=false abort=" + tf(c.baseline) + " detail=connect_or_pairing_failed\n" +
             candidate_log;
      if (c.baseline) {
        log += "qoAP_FRESH_CONTRACT_PROBE_ABORT: type96_baseline_failed_before_setup2 reason=hkp_connect_failed\n";
        return fresh_proof();
      }
      continue;
    }

    // Runs the SETUP phase 1, SETUP phase 2 and RECORD steps on the connection just opened, using
    // this row's contract.
    SetupRecordProof proof = setup_record_owned_current_session_impl(device, cfg, candidate_log);
    log += candidate_log;
    // Accepted needs a nonzero data port, a nonzero control port and RECORD status 200; the timing
    // port is only logged.
    const bool accepted =
        proof.setup2.data_port != 0 && proof.record_status == 200 && proof.setup2.control_port != 0;
    log += "qoAP_FRESH_CONTRACT_PROBE_RESULT: candidate_index=" + std::to_string(index) + " candidate=" + c.label +
           " stream_type=" + std::to_string(c.stream_type) +
           " rtp_payload_type=" + std::to_string(proof.payload_type) +
           " setup2_dataPort=" + std::to_string(proof.setup2.data_port) +
           " setup2_controlPort=" + std::to_string(proof.setup2.control_port) +
           " setup2_timingPort=" + std::to_string(proof.setup2.timing_port) +
           " record_status=" + std::to_string(proof.record_status) + " accepted=" + tf(accepted) +
           " baseline_transport_only=" + tf(c.baseline) + " fresh_session=true\n";

    // A rejected baseline aborts before any type 103 row; an accepted one is torn down so the next
    // row still gets a fresh session.
    if (c.baseline) {
      if (!accepted) {
        log += "qoAP_FRESH_CONTRACT_PROBE_ABORT: type96_baseline_failed "
               "reason=transport_or_known_good_contract_broken stop_before_type103=true\n";
        teardown(*this, log);
        return fresh_proof();
      }
      log += std::string("qoAP_FRESH_CONTRACT_PROBE_BASELINE_OK: candidate=") + c.label +
             " action=teardown_then_continue_to_type103_candidates\n";
      teardown(*this, log);
      baseline_passed = true;
      continue;
    }
    // The first accepted type 103 row ends the loop with its session still connected, so later
    // rows are never tried.
    if (accepted) {
      log += std::string("qoAP_FRESH_CONTRACT_PROBE_ACCEPTED: candidate=") + c.label +
             " stream_type=" + std::to_string(c.stream_type) +
             " rtp_payload_type=" + std::to_string(proof.payload_type) +
             " action=return_live_setup_record_proof no_rtp_yet=true\n";
      return proof;
    }
    // A rejected row is torn down so the next one starts from a closed session.
    teardown(*this, log);
  }
  // Reached only when the baseline passed and every type 103 row failed or could not connect.
  log += std::string("qoAP_FRESH_CONTRACT_PROBE_NO_ACCEPTED_TYPE103: type96_baseline_passed=") + tf(baseline_passed) +
         " candidates_tested=" + std::to_string(kCandidateCount) + " action=fail_closed_before_rtp\n";
  return fresh_proof();
}

}  // namespace qov
