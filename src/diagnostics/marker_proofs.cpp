/*
 * Formats the transport milestone record as a single line or a multi-line report, and decides its
 * summary states. strict_homepod_audio_ok is the conjunction of M1..M10 that both formats print.
 * is_post_record_pending picks out the state after RECORD but before any packet, which report
 * prints as pending rather than as a failure. report opens with build identity lines, then the
 * chain line, the per-flag lines with details, and one verdict with an optional diagnosis.
 * mmarker_apply_m10_progress is the only function here that writes the record.
 */
#include "diagnostics/marker_proofs.hpp"

#include "core/build_identity.hpp"

namespace qov {
namespace {

const char* b(bool v) { return v ? "true" : "false"; }

// Appends "<head><true|false> <detail>\n"; an empty detail still leaves the space before the
// newline.
void flag_line(std::string& out, const char* head, bool flag, const std::string& detail) {
  out += head;
  out += b(flag);
  out += ' ';
  out += detail;
  out += '\n';
}

}  // namespace

bool MMarkerProofs::strict_homepod_audio_ok() const {
  // M11, M13, M14 and M15 play no part, so m15 starting true has no effect on this result.
  return m1 && m2 && m3 && m4 && m5 && m6 && m7 && m8 && m9 && m10;
}

std::string MMarkerProofs::one_line(const std::string& label) const {
  std::string out = label;
  out += ": M1=";
  out += b(m1);
  out += " M2=";
  out += b(m2);
  out += " M3=";
  out += b(m3);
  out += " M4=";
  out += b(m4);
  out += " M5=";
  out += b(m5);
  out += " M6=";
  out += b(m6);
  out += " M7=";
  out += b(m7);
  out += " M8=";
  out += b(m8);
  out += " M9=";
  out += b(m9);
  out += " M10=";
  out += b(m10);
  out += " m1_m10_transport_ok=";
  // Repeats the conjunction, so this line alone shows both the ten flags and their combined
  // verdict.
  out += b(strict_homepod_audio_ok());
  out += " packets=" + std::to_string(packets);
  out += " bytes=" + std::to_string(bytes);
  out += " ingress_frames=" + std::to_string(ingress_frames);
  out += " egress_frames=" + std::to_string(egress_frames);
  out += " submitted_blocks=" + std::to_string(submitted_blocks);
  out += " backpressure=" + std::to_string(backpressure);
  out += " closed=" + std::to_string(closed);
  return out;
}

bool MMarkerProofs::is_post_record_pending() const {
  // Needs M3, M4 and M9 true, M1, M2, M5, M6 and M10 false, and the five progress counters at
  // zero. M7, M8, backpressure and closed are not checked, so a record with only m3, m4 and m9 set
  // is pending.
  return m3 && m4 && m9 && !m1 && !m2 && !m5 && !m6 && !m10 && packets == 0 && bytes == 0 &&
         ingress_frames == 0 && egress_frames == 0 && submitted_blocks == 0;
}

std::string MMarkerProofs::report() const {
  std::string out = qozeqx_build_banner();
  out += '\n';
  out += "qoVASKgtk M_CHAIN_VERSION_PROOF: package=" + qozeqx_build_package() + " fix_id=" + qozeqx_fix_id() +
         " strict_path_guard=" + qozeqx_strict_guard_name() + "\n";

  // Computed once because it both selects the chain line and ends the report early below.
  const bool pending = is_post_record_pending();
  if (pending) {
    // The hard-coded zero counters agree with the record, since pending requires them to be zero.
    // M7 and M8 are shown as deferred because pending does not check them.
    out += "M1_M10_TRANSPORT_CHAIN_PENDING: phase=post_record_pre_first_alac_packet not_a_failure=true "
           "M1=pending_until_first_alac_packet M2=pending_until_first_encrypted_rtp_send M3=";
    out += b(m3);
    out += " M4=";
    out += b(m4);
    out += " M5=pending_until_receiver_pt85_or_later_cache_request M6=pending_until_first_feedback_heartbeat "
           "M7=deferred_to_final_report M8=deferred_to_final_report M9=";
    out += b(m9);
    out += " M10=pending_until_first_pcm_block packets=0 bytes=0 ingress_frames=0 egress_frames=0 "
           "submitted_blocks=0";
  } else {
    out += one_line("M1_M10_TRANSPORT_CHAIN");
  }
  out += '\n';

  flag_line(out, "M7 BONJOUR_MERGE_PROOF: ", m7, m7_detail);
  flag_line(out, "M8 RAOP_ENDPOINT_PROOF: ", m8, m8_detail);
  // The two dumps are printed only when non-empty, so they never add blank lines.
  if (!receiver_capability_dump.empty()) out += receiver_capability_dump + "\n";
  if (!stream_identity_audit.empty()) out += stream_identity_audit + "\n";

  flag_line(out, "M3 RECORD_SETUP_KEY_IV_PRESENT: ", m3, m3_detail);
  flag_line(out, "M1 RTP_EGRESS_THREAD_STARTED: ", m1, m1_detail);
  flag_line(out, "M2 FIRST_ENCRYPTED_RTP_ALAC_UDP_SENT: ", m2, m2_detail);
  flag_line(out, "M4 FIRST_PT84_TX: ", m4, m4_detail);
  flag_line(out, "M5 PT85_RTX_FULFILLED: ", m5, m5_detail);
  flag_line(out, "M6 FEEDBACK_CONTROL_ONLY_OK: ", m6, m6_detail);
  flag_line(out, "M9 OWNED_ROUTE_PROOF: ", m9, m9_detail);
  flag_line(out, "M10 BUFFER_PROGRESS_BACKPRESSURE_PROOF: ", m10, m10_detail);

  // Returns before any verdict, so a pending record never prints FAIL even though
  // strict_homepod_audio_ok is false.
  if (pending) {
    out += "TRANSPORT_RESULT: PENDING. SETUP2/RECORD/M3/M4 are accepted, but RTP has not yet been fed its first "
           "ALAC packet. This is a startup preflight snapshot, not a failed transport verdict. Final M1-M10 is "
           "printed at close or terminal playback state.\n";
    return out;
  }
  if (strict_homepod_audio_ok()) {
    out += "TRANSPORT_RESULT: PASS. M1-M10 transport gates are true. This is transport proof, not audible "
           "HomePod render proof. M5=true means receiver-origin PT85 was fulfilled when requested; fulfilled "
           "RTX is not itself receiver-health proof.\n";
    out += "RENDER_EXTENSION_RESULT: REMOVED_IN_WIN015C11. M11/M13/M14/M15 telemetry proofs are not part of "
           "production transport.\n";
    return out;
  }
  out += "TRANSPORT_RESULT: FAIL. M1-M10 transport gates are not all true; do not interpret this as a HomePod "
         "render verdict.\n";
  // The other nine gates, with M5 left out.
  const bool others_but_m5 = m1 && m2 && m3 && m4 && m6 && m7 && m8 && m9 && m10;
  // A conditional pass needs M5 false, its detail containing the awaiting text, and the other nine
  // true. If M5 is false with an empty detail and the rest true, no branch matches, and only FAIL
  // is printed.
  if (!m5 && m5_detail.find("awaiting receiver-origin PT85") != std::string::npos && others_but_m5) {
    out += "TRANSPORT_RESULT_CORE_AUDIO: PASS_WITH_M5_CONDITIONAL. M1/M2/M3/M4/M6/M7/M8/M9/M10 are true; M5 "
           "PT85/RTX is receiver-origin conditional and no PT85 request arrived. This must not be treated as a "
           "tone-payload, RTP, ALAC, timing, feedback, or buffer-progress failure. strict_homepod_audio_ok "
           "remains false only because the legacy M1-M10 chain still requires M5=true.\n";
    out += "M5_CONDITIONAL_DIAGNOSIS: receiver did not request retransmission during this session; awaiting "
           "receiver-origin PT85 is informational for stable playback/tone tests.\n";
  } else if (m1 && m2 && m3 && m4 && m5 && m6 && m9 && m10 && (!m7 || !m8)) {
    out += "ACCEPTANCE_DIAGNOSIS: RTP/ALAC transport is proven; strict_homepod_audio_ok is false only because "
           "discovery endpoint gates are false. Fix M7/M8 by waiting for or reusing the _raop._tcp.local "
           "record; do not treat this as an ALAC/RTP sender failure.\n";
  } else if (!m2) {
    out += "ACCEPTANCE_DIAGNOSIS: first encrypted RTP ALAC packet was not sent. Check RTP_TRACE_STEP_01 through "
           "RTP_TRACE_STEP_08.\n";
  }
  return out;
}

void mmarker_apply_m10_progress(MMarkerProofs& rec, uint64_t ingress_frames, uint64_t egress_frames,
                                uint64_t submitted_blocks, uint64_t backpressure_events,
                                uint64_t closed_events, bool worker_exception,
                                const std::string& worker_exception_text) {
  rec.ingress_frames = ingress_frames;
  rec.egress_frames = egress_frames;
  rec.submitted_blocks = submitted_blocks;
  rec.backpressure = backpressure_events;
  rec.closed = closed_events;
  // M10 needs positive ingress, egress and submitted counts, zero closed events and no worker
  // exception; backpressure is recorded but not weighed. For example, 480/480/1 with 0 closed
  // gives true, and a single closed event gives false.
  rec.m10 = ingress_frames > 0 && egress_frames > 0 && submitted_blocks > 0 && closed_events == 0 &&
            !worker_exception;
  // Rebuilt on every call, so it always shows the latest counts; empty exception text prints as
  // "none".
  rec.m10_detail = "ingress_frames=" + std::to_string(ingress_frames) +
                   " egress_frames=" + std::to_string(egress_frames) +
                   " submitted_blocks=" + std::to_string(submitted_blocks) +
                   " backpressure_events=" + std::to_string(backpressure_events) +
                   " closed_events=" + std::to_string(closed_events) +
                   " audio_worker_exception=" + b(worker_exception) + " audio_worker_exception_detail=" +
                   (worker_exception_text.empty() ? std::string("none") : worker_exception_text);
}

}  // namespace qov
