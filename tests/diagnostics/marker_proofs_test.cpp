/*
 * Pins the text that MMarkerProofs prints for the M1-M10 transport gates, byte for byte. This
 * covers the one-line chain summary, the full multi-line report with its fixed line order, the
 * post-record pending form, and the verdict lines chosen from the gate flags and details. It also
 * checks how mmarker_apply_m10_progress turns frame and block counters into the M10 gate. Reports
 * are split with lines_of and compared line by line or as whole golden strings.
 */
#include "diagnostics/marker_proofs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/build_identity.hpp"
#include "core/log_sink.hpp"

namespace qov {
namespace {

// Splits the report into lines and requires every line, including the last, to end in '\n'. Text
// without a final newline fails the expectation and its trailing fragment is dropped. Empty text
// gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    EXPECT_NE(nl, std::string::npos) << "every report line ends in a newline";
    if (nl == std::string::npos) break;
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Sets only M1-M10; m11 and m13-m15 keep their defaults, and m15 defaults to true.
MMarkerProofs all_ten() {
  MMarkerProofs r;
  r.m1 = r.m2 = r.m3 = r.m4 = r.m5 = r.m6 = r.m7 = r.m8 = r.m9 = r.m10 = true;
  return r;
}

// These verdict lines are reused by several tests; each must match report() output exactly.
const std::string kPassLine =
    "TRANSPORT_RESULT: PASS. M1-M10 transport gates are true. This is transport proof, not audible HomePod render "
    "proof. M5=true means receiver-origin PT85 was fulfilled when requested; fulfilled RTX is not itself "
    "receiver-health proof.";
const std::string kFailLine =
    "TRANSPORT_RESULT: FAIL. M1-M10 transport gates are not all true; do not interpret this as a HomePod render "
    "verdict.";
const std::string kDiagC =
    "ACCEPTANCE_DIAGNOSIS: first encrypted RTP ALAC packet was not sent. Check RTP_TRACE_STEP_01 through "
    "RTP_TRACE_STEP_08.";
const std::string kDiagB =
    "ACCEPTANCE_DIAGNOSIS: RTP/ALAC transport is proven; strict_homepod_audio_ok is false only because discovery "
    "endpoint gates are false. Fix M7/M8 by waiting for or reusing the _raop._tcp.local record; do not treat this "
    "as an ALAC/RTP sender failure.";

// m15 is the one gate that starts true, and strict_homepod_audio_ok stays false while the other
// gates are false.
TEST(MMarkerProofs, DefaultState) {
  const MMarkerProofs r;
  EXPECT_FALSE(r.m1 || r.m2 || r.m3 || r.m4 || r.m5 || r.m6 || r.m7 || r.m8 || r.m9 || r.m10 || r.m11 ||
               r.m13 || r.m14);
  EXPECT_TRUE(r.m15);
  EXPECT_FALSE(r.strict_homepod_audio_ok());
  EXPECT_EQ(r.one_line("M1_M10_TRANSPORT_CHAIN"),
            "M1_M10_TRANSPORT_CHAIN: M1=false M2=false M3=false M4=false M5=false M6=false M7=false M8=false "
            "M9=false M10=false m1_m10_transport_ok=false packets=0 bytes=0 ingress_frames=0 egress_frames=0 "
            "submitted_blocks=0 backpressure=0 closed=0");
}

TEST(MMarkerProofs, AllTrueChainIsTheLineTheConsoleWatchesFor) {
  MMarkerProofs r = all_ten();
  r.packets = 12;
  r.bytes = 3456;
  const std::string line = r.one_line("M1_M10_TRANSPORT_CHAIN");
  // rfind(prefix, 0) == 0 is the starts-with test. The line must begin with the all-true constant
  // and carry the counters after it.
  EXPECT_EQ(line.rfind(kTransportChainLine, 0), 0u) << line;
  EXPECT_EQ(line.substr(std::string(kTransportChainLine).size()),
            " packets=12 bytes=3456 ingress_frames=0 egress_frames=0 submitted_blocks=0 backpressure=0 closed=0");
}

// The golden text fixes the gate line order: M7, M8, M3, M1, M2, M4, M5, M6, M9, M10. A gate with
// empty detail still ends in a space after false.
TEST(MMarkerProofs, DefaultReportGolden) {
  MMarkerProofs r;
  r.m7_detail = "merged";
  // The banner carries the build time and compiler, so it is the one line taken from its own function.
  const std::string want = qozeqx_build_banner() + "\n" +
                           "qoVASKgtk M_CHAIN_VERSION_PROOF: package=qoVASK Linux PipeWire Edition "
                           "fix_id=QOVASK_LINUX_PIPEWIRE_EDITION strict_path_guard=qoAP_\n"
                           "M1_M10_TRANSPORT_CHAIN: M1=false M2=false M3=false M4=false M5=false M6=false M7=false "
                           "M8=false M9=false M10=false m1_m10_transport_ok=false packets=0 bytes=0 ingress_frames=0 "
                           "egress_frames=0 submitted_blocks=0 backpressure=0 closed=0\n"
                           "M7 BONJOUR_MERGE_PROOF: false merged\n"
                           "M8 RAOP_ENDPOINT_PROOF: false \n"
                           "M3 RECORD_SETUP_KEY_IV_PRESENT: false \n"
                           "M1 RTP_EGRESS_THREAD_STARTED: false \n"
                           "M2 FIRST_ENCRYPTED_RTP_ALAC_UDP_SENT: false \n"
                           "M4 FIRST_PT84_TX: false \n"
                           "M5 PT85_RTX_FULFILLED: false \n"
                           "M6 FEEDBACK_CONTROL_ONLY_OK: false \n"
                           "M9 OWNED_ROUTE_PROOF: false \n"
                           "M10 BUFFER_PROGRESS_BACKPRESSURE_PROOF: false \n" +
                           kFailLine + "\n" + kDiagC + "\n";
  EXPECT_EQ(r.report(), want);
}

// M3, M4 and M9 true with zero packets is the post-record pending state. The chain line at index 2
// becomes the PENDING form, and the verdict collapses to one line. With the capability dump
// inserted at index 5, that gives 15 lines in all: M3 at 6 and the verdict at 14.
TEST(MMarkerProofs, PendingFormGolden) {
  MMarkerProofs r;
  r.m3 = r.m4 = r.m9 = true;
  r.m3_detail = "record=200";
  r.receiver_capability_dump = "CAPS: features=0x1";
  const auto lines = lines_of(r.report());
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[2],
            "M1_M10_TRANSPORT_CHAIN_PENDING: phase=post_record_pre_first_alac_packet not_a_failure=true "
            "M1=pending_until_first_alac_packet M2=pending_until_first_encrypted_rtp_send M3=true M4=true "
            "M5=pending_until_receiver_pt85_or_later_cache_request M6=pending_until_first_feedback_heartbeat "
            "M7=deferred_to_final_report M8=deferred_to_final_report M9=true M10=pending_until_first_pcm_block "
            "packets=0 bytes=0 ingress_frames=0 egress_frames=0 submitted_blocks=0");
  EXPECT_EQ(lines[5], "CAPS: features=0x1");
  EXPECT_EQ(lines[6], "M3 RECORD_SETUP_KEY_IV_PRESENT: true record=200");
  EXPECT_EQ(lines[14],
            "TRANSPORT_RESULT: PENDING. SETUP2/RECORD/M3/M4 are accepted, but RTP has not yet been fed its first "
            "ALAC packet. This is a startup preflight snapshot, not a failed transport verdict. Final M1-M10 is "
            "printed at close or terminal playback state.");
}

// The verdict block is everything after the M10 line.
std::vector<std::string> verdict_of(const MMarkerProofs& r) {
  // The after flag is set only once the M10 line has been seen, so the M10 line itself is excluded
  // from the verdict.
  const auto lines = lines_of(r.report());
  std::vector<std::string> out;
  bool after = false;
  for (const auto& l : lines) {
    if (after) out.push_back(l);
    if (l.rfind("M10 BUFFER_PROGRESS_BACKPRESSURE_PROOF: ", 0) == 0) after = true;
  }
  return out;
}

// Each case edits the gates and compares only the lines after M10, so the gate lines need not be
// repeated per case.
TEST(MMarkerProofs, VerdictTable) {
  const std::string kPendingStart = "TRANSPORT_RESULT: PENDING.";
  const std::string kRender =
      "RENDER_EXTENSION_RESULT: REMOVED_IN_WIN015C11. M11/M13/M14/M15 telemetry proofs are not part of production "
      "transport.";
  const std::string kCoreAudio =
      "TRANSPORT_RESULT_CORE_AUDIO: PASS_WITH_M5_CONDITIONAL. M1/M2/M3/M4/M6/M7/M8/M9/M10 are true; M5 PT85/RTX is "
      "receiver-origin conditional and no PT85 request arrived. This must not be treated as a tone-payload, RTP, "
      "ALAC, timing, feedback, or buffer-progress failure. strict_homepod_audio_ok remains false only because the "
      "legacy M1-M10 chain still requires M5=true.";
  const std::string kM5Diag =
      "M5_CONDITIONAL_DIAGNOSIS: receiver did not request retransmission during this session; awaiting "
      "receiver-origin PT85 is informational for stable playback/tone tests.";

  struct Case {
    const char* label;
    MMarkerProofs rec;
    std::vector<std::string> verdict;  // a lone "PENDING" entry compares by prefix
  };
  std::vector<Case> cases;
  {
    MMarkerProofs r;
    r.m3 = r.m4 = r.m9 = true;
    r.backpressure = 3;
    r.closed = 1;
    r.m7 = true;
    // Pending is decided without regard to backpressure, closed or M7. The single-line PENDING
    // verdict still appears with all three set.
    cases.push_back({"pending ignores backpressure, closed and M7", r, {"PENDING"}});
    r.packets = 1;
    // A single packet ends the pending form. With M1 and M2 still false, the verdict is FAIL plus
    // the first-packet diagnosis.
    cases.push_back({"one packet leaves pending", r, {kFailLine, kDiagC}});
  }
  {
    MMarkerProofs r = all_ten();
    r.m15 = false;
    // With all ten true, a false m15 adds the render-extension line after the PASS line.
    cases.push_back({"all ten, extensions false", r, {kPassLine, kRender}});
  }
  {
    MMarkerProofs r = all_ten();
    r.m5 = false;
    // M5 false with no detail gives a bare FAIL; the conditional lines depend on the detail text.
    cases.push_back({"M5 false without awaiting text", r, {kFailLine}});
    r.m5_detail = "listener up; awaiting receiver-origin PT85 on port 6001";
    // With this awaiting-PT85 detail and every other gate true, the Core Audio conditional line
    // and the M5 diagnosis follow the FAIL line.
    cases.push_back({"M5 conditional", r, {kFailLine, kCoreAudio, kM5Diag}});
    r.m6 = false;
    // Once any other gate is false as well, the conditional lines disappear again.
    cases.push_back({"M5 conditional needs the rest", r, {kFailLine}});
  }
  {
    MMarkerProofs r = all_ten();
    r.m7 = false;
    // M7 or M8 false alone, with the rest true, selects the discovery-endpoint diagnosis (kDiagB).
    cases.push_back({"M7 false", r, {kFailLine, kDiagB}});
    r.m7 = true;
    r.m8 = false;
    cases.push_back({"M8 false", r, {kFailLine, kDiagB}});
  }
  {
    MMarkerProofs r = all_ten();
    r.m2 = false;
    r.m8 = false;
    // With M2 and M8 both false, the first-packet diagnosis is chosen over the discovery one.
    cases.push_back({"M2 false", r, {kFailLine, kDiagC}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = verdict_of(c.rec);
    // A one-entry PENDING verdict is matched by prefix, since its full text is pinned by
    // PendingFormGolden.
    if (c.verdict.size() == 1 && c.verdict[0] == "PENDING") {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].rfind(kPendingStart, 0), 0u);
      EXPECT_TRUE(c.rec.is_post_record_pending());
    } else {
      EXPECT_EQ(got, c.verdict);
    }
  }
}

TEST(MMarkerProofs, EmptyDumpsPrintNoLine) {
  MMarkerProofs r;
  const auto plain = lines_of(r.report());
  r.stream_identity_audit = "qoAP2rt IDENTITY: x=1";
  const auto with = lines_of(r.report());
  ASSERT_EQ(with.size(), plain.size() + 1);
  // A non-empty identity audit adds its line at index 5 and pushes M3 to index 6; an empty one
  // adds no line.
  EXPECT_EQ(with[5], "qoAP2rt IDENTITY: x=1");
  EXPECT_EQ(with[6].rfind("M3 ", 0), 0u);
}

TEST(MMarkerProofs, M10ProgressTable) {
  struct Case {
    uint64_t in, eg, blocks, bp, closed;
    bool exc;
    const char* exc_text;
    bool want;
    const char* detail;
  };
  // Only the first row passes: frames in and out and a submitted block, no close and no exception.
  // Backpressure events alone do not fail M10. A closed event, zero ingress or a worker exception
  // each make M10 false.
  const Case cases[] = {
      {1, 1, 1, 5, 0, false, "", true,
       "ingress_frames=1 egress_frames=1 submitted_blocks=1 backpressure_events=5 closed_events=0 "
       "audio_worker_exception=false audio_worker_exception_detail=none"},
      {1, 1, 1, 5, 1, false, "", false,
       "ingress_frames=1 egress_frames=1 submitted_blocks=1 backpressure_events=5 closed_events=1 "
       "audio_worker_exception=false audio_worker_exception_detail=none"},
      {0, 1, 1, 0, 0, false, "", false,
       "ingress_frames=0 egress_frames=1 submitted_blocks=1 backpressure_events=0 closed_events=0 "
       "audio_worker_exception=false audio_worker_exception_detail=none"},
      {352, 352, 1, 0, 0, true, "bad_alloc", false,
       "ingress_frames=352 egress_frames=352 submitted_blocks=1 backpressure_events=0 closed_events=0 "
       "audio_worker_exception=true audio_worker_exception_detail=bad_alloc"},
  };
  for (const auto& c : cases) {
    MMarkerProofs r;
    // The counters are copied into the record whatever the verdict. An empty exception text shows
    // as none in the detail.
    mmarker_apply_m10_progress(r, c.in, c.eg, c.blocks, c.bp, c.closed, c.exc, c.exc_text);
    EXPECT_EQ(r.m10, c.want) << c.detail;
    EXPECT_EQ(r.m10_detail, c.detail);
    EXPECT_EQ(r.ingress_frames, c.in);
    EXPECT_EQ(r.egress_frames, c.eg);
    EXPECT_EQ(r.submitted_blocks, c.blocks);
    EXPECT_EQ(r.backpressure, c.bp);
    EXPECT_EQ(r.closed, c.closed);
  }
}

}  // namespace
}  // namespace qov
