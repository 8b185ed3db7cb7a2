/*
 * Tests the source buffer policy chosen when playback starts. The text tests compare the
 * multi-line log that qozypro_h8_source_policy_resolution_text builds from a source mode, a buffer
 * profile and a file size. The session tests drive the selection and lifecycle machines through
 * the decide and apply functions. They then check what reaches the PlaybackControl, the shared
 * profile and the log. LogCapture routes the log sink's console push into a global vector so a
 * test can count the entries one call produced.
 */
#include "sources/source_policy.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/log_sink.hpp"

namespace qov {
namespace {

using Sel = QoZyproSourcePolicySelectionMachine;
using Life = QoZyproPolicyLifecycleMachine;

// Raw casts let the tables hold values past the named enumerators, such as profile 3 or 5 and
// source 7.
AirRxBufferProfile profile(uint32_t v) { return static_cast<AirRxBufferProfile>(v); }
AudioSourceMode mode(uint32_t v) { return static_cast<AudioSourceMode>(v); }

// Collects what reaches the log sink, one element per tx_log call.
std::mutex g_entries_mu;
// collect and entries() both take g_entries_mu, so copying never overlaps an append.
std::vector<std::string> g_entries;
void collect(const std::string* lines, std::size_t count) {
  std::lock_guard lock(g_entries_mu);
  for (std::size_t i = 0; i < count; ++i) g_entries.push_back(lines[i]);
}
class LogCapture {
 public:
  // Turns on the verbose log variable, empties whatever an earlier capture left, then installs
  // collect as the console push.
  LogCapture() {
    std::string r;
    env_set("QOZYGTK_GUI_VERBOSE_LOG", "1", r);
    std::lock_guard lock(g_entries_mu);
    g_entries.clear();
    set_log_console_push(&collect);
  }
  // The push is removed before the variable is unset, so nothing lands in g_entries once the
  // capture is gone; a failed env_unset is ignored.
  ~LogCapture() {
    set_log_console_push(nullptr);
    std::string r;
    env_unset("QOZYGTK_GUI_VERBOSE_LOG", r);
  }
  // Returns a copy made under the lock, so callers can read it after the lock is released.
  std::vector<std::string> entries() const {
    std::lock_guard lock(g_entries_mu);
    return g_entries;
  }
};

// Five lines for a live capture at Monitoring_60ms: selection, lifecycle to CapturedAtPlayPressed,
// commit, lifecycle to CommittedForSession, then the effective buffer profile. The machine lines
// name the source WasapiLoopback while the profile line says "PipeWire Output Monitor", so two
// name tables feed the text.
const char* kLiveMonitoring =
    "qoAP_ WIP016H10_SOURCE_POLICY_FSM: session_id=0 source=WasapiLoopback requested_profile=\"Monitoring_60ms\" "
    "effective_profile=\"Monitoring_60ms\" state=EffectivePolicySelected reason=WasapiMonitoringAllowed "
    "file_size_bytes=0 auto_promoted=false lab_override=false allow_graph_prime=true\n"
    "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=0 from=EditableInUI to=CapturedAtPlayPressed "
    "requested_profile=\"Monitoring_60ms\" effective_profile=\"Monitoring_60ms\" applies_to_current_session=true\n"
    "qoAP_ WIP016H10_SOURCE_POLICY_COMMIT: session_id=0 state=PolicyCommitted allow_graph_prime=true "
    "effective_profile=\"Monitoring_60ms\"\n"
    "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=0 from=CapturedAtPlayPressed to=CommittedForSession "
    "active_session_policy=\"Monitoring_60ms\"\n"
    "qoAP_ WIP016H10_EFFECTIVE_BUFFER_PROFILE: source=PipeWire Output Monitor requested_profile=\"Monitoring_60ms\" "
    "effective_profile=\"Monitoring_60ms\" file_size_bytes=0 push_frames=352 file_prebuffer_frames=2816 "
    "wasapi_prebuffer_frames=2816 setup_latency_min=22050 setup_latency_max=44100 realtime_file_lab_override=false "
    "experiment30_audio_file_checkbox=false policy=type96_product_source_aware_buffer_policy_fsm\n";

// Exact equality also proves that an accepted profile adds no REJECT line.
TEST(SourcePolicyAtPlay, LiveCaptureWithMonitoring) {
  EXPECT_EQ(qozypro_h8_source_policy_resolution_text(AudioSourceMode::PipeWireOutputMonitor, kProfileMonitoring60, 0),
            kLiveMonitoring);
}

TEST(SourcePolicyAtPlay, TestToneWithMusicStreaming) {
  // Only the start of the first line and the whole last line are pinned; a test tone reports
  // reason=None.
  const std::string text =
      qozypro_h8_source_policy_resolution_text(AudioSourceMode::TestTone, kProfileMusicStreaming2000, 0);
  EXPECT_NE(text.find("qoAP_ WIP016H10_SOURCE_POLICY_FSM: session_id=0 source=TestTone "
                      "requested_profile=\"MusicStreaming_2000ms\" effective_profile=\"MusicStreaming_2000ms\" "
                      "state=EffectivePolicySelected reason=None "),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(
      "qoAP_ WIP016H10_EFFECTIVE_BUFFER_PROFILE: source=Test Tone requested_profile=\"MusicStreaming_2000ms\" "
      "effective_profile=\"MusicStreaming_2000ms\" file_size_bytes=0 push_frames=1760 file_prebuffer_frames=88352 "
      "wasapi_prebuffer_frames=88352 setup_latency_min=22050 setup_latency_max=132300 "
      "realtime_file_lab_override=false experiment30_audio_file_checkbox=false "
      "policy=type96_product_source_aware_buffer_policy_fsm\n"));
  EXPECT_EQ(text.find("REJECT"), std::string::npos);
}

TEST(SourcePolicyAtPlay, FileIsPromotedAndNoProfileFallsBack) {
  // A file at Monitoring_60ms is auto-promoted: requested_profile stays Monitoring_60ms while
  // effective_profile becomes MusicStreaming_2000ms, and the 4096-byte size is printed.
  const std::string file = qozypro_h8_source_policy_resolution_text(AudioSourceMode::AudioFile, kProfileMonitoring60,
                                                                    4096);
  EXPECT_NE(file.find("state=AutoPromoted reason=MusicStreamingRequired file_size_bytes=4096 auto_promoted=true"),
            std::string::npos);
  EXPECT_NE(file.find("qoAP_ WIP016H10_EFFECTIVE_BUFFER_PROFILE: source=Audio File requested_profile=\"Monitoring_60ms\" "
                      "effective_profile=\"MusicStreaming_2000ms\" file_size_bytes=4096 push_frames=1760 "),
            std::string::npos);

  // No profile: the machines print "Unknown", the two profile lines print
  // what the profile table makes of 3, and the fallback is the long profile.
  const std::string none = qozypro_h8_source_policy_resolution_text(AudioSourceMode::PipeWireOutputMonitor,
                                                                    profile(3), 0);
  // On rejection the machines still reach CommittedForSession, with allow_graph_prime=false. A
  // REJECT line naming the fallback is inserted just before the effective buffer profile line,
  // which then uses the fallback's counts (1760 / 88352).
  EXPECT_EQ(none,
            "qoAP_ WIP016H10_SOURCE_POLICY_FSM: session_id=0 source=WasapiLoopback requested_profile=\"Unknown\" "
            "effective_profile=\"Unknown\" state=PolicyRejected reason=UnknownProfile file_size_bytes=0 "
            "auto_promoted=false lab_override=false allow_graph_prime=false\n"
            "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=0 from=EditableInUI to=CapturedAtPlayPressed "
            "requested_profile=\"Unknown\" effective_profile=\"Unknown\" applies_to_current_session=true\n"
            "qoAP_ WIP016H10_SOURCE_POLICY_COMMIT: session_id=0 state=PolicyRejected allow_graph_prime=false "
            "effective_profile=\"Unknown\"\n"
            "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=0 from=CapturedAtPlayPressed to=CommittedForSession "
            "active_session_policy=\"Unknown\"\n"
            "qoAP_ WIP016H10_SOURCE_POLICY_REJECT: action=force_safe_profile requested_profile=\"Monitoring_60ms\" "
            "fallback_profile=\"MusicStreaming_2000ms\"\n"
            "qoAP_ WIP016H10_EFFECTIVE_BUFFER_PROFILE: source=PipeWire Output Monitor "
            "requested_profile=\"Monitoring_60ms\" effective_profile=\"MusicStreaming_2000ms\" file_size_bytes=0 "
            "push_frames=1760 file_prebuffer_frames=88352 wasapi_prebuffer_frames=88352 setup_latency_min=22050 "
            "setup_latency_max=132300 realtime_file_lab_override=false experiment30_audio_file_checkbox=false "
            "policy=type96_product_source_aware_buffer_policy_fsm\n");
}

// One resolver call must reach the sink as one entry holding all its lines, not one entry per
// line.
TEST(SourcePolicyAtPlay, ResolverLogsItsTextAsOneEntry) {
  LogCapture capture;
  // The path and label do not show in the logged text, which must equal kLiveMonitoring from the
  // first character.
  qozypro_h8_resolve_source_policy(AudioSourceMode::PipeWireOutputMonitor, kProfileMonitoring60, "/ignored.wav", 0,
                                   "ignored label");
  const std::vector<std::string> entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  // The sink appends its time stamp after the last character.
  EXPECT_EQ(entries[0].rfind(kLiveMonitoring, 0), 0u);
}

// The session start: what reaches the playback control and the shared
// state's profile, row by row. The control starts at other counts so every
// applied row shows; a rejected verdict leaves control and profile alone.
struct SessionRow {
  const char* name;
  // Raw values, cast through mode() and profile(). Going by the row names, source 0 is a file, 1
  // live capture and 2 a test tone; profile 0 is the lab profile, 1 Monitoring_60ms and 2
  // MusicStreaming_2000ms.
  uint32_t source_mode;
  uint32_t buffer_profile;
  bool lab;
  // Expected control counts after the call; 100 and 200 mean the control was left as set up.
  uint64_t push;
  uint64_t prebuffer;
  // Expected value of the shared profile and of the function's return value.
  uint32_t state_profile;
  Sel::State selection_state;
  // Everything after "session_id=41 " on the committed line, without the final line feed.
  const char* committed_tail;
};

TEST(SessionSourcePolicy, ApplyTable) {
  // Promotion wins over the lab switch: a file at Monitoring_60ms gets 1760 / 88352 and profile 2
  // whether the switch is on or off, while the lab profile with the switch on keeps 352 / 1408.
  // Profile 5 is rejected, so control stays at 100 / 200 and the state at 5, yet its committed
  // line prints the Monitoring_60ms counts. Source 7 prints Unknown but still commits.
  const SessionRow rows[] = {
      {"live capture, Monitoring_60ms", 1, 1, false, 352, 2816, 1, Sel::State::PolicyCommitted,
       "source=PipeWire Output Monitor loop_audio_file=false loop_scope=AudioFile_only "
       "experiment30_audio_file_lab_checkbox=false effective_profile=\"Monitoring_60ms\" push_frames=352 "
       "file_prebuffer_frames=2816 wasapi_prebuffer_frames=2816 no_midstream_mutation=true"},
      {"test tone, Monitoring_60ms", 2, 1, false, 352, 2816, 1, Sel::State::PolicyCommitted,
       "source=Test Tone loop_audio_file=false loop_scope=AudioFile_only experiment30_audio_file_lab_checkbox=false "
       "effective_profile=\"Monitoring_60ms\" push_frames=352 file_prebuffer_frames=2816 "
       "wasapi_prebuffer_frames=2816 no_midstream_mutation=true"},
      {"live capture, lab profile", 1, 0, false, 352, 1408, 0, Sel::State::PolicyCommitted,
       "source=PipeWire Output Monitor loop_audio_file=false loop_scope=AudioFile_only "
       "experiment30_audio_file_lab_checkbox=false effective_profile=\"Experiment_30ms (lab-only)\" push_frames=352 "
       "file_prebuffer_frames=1408 wasapi_prebuffer_frames=1408 no_midstream_mutation=true"},
      {"test tone, MusicStreaming_2000ms", 2, 2, false, 1760, 88352, 2, Sel::State::PolicyCommitted,
       "source=Test Tone loop_audio_file=false loop_scope=AudioFile_only experiment30_audio_file_lab_checkbox=false "
       "effective_profile=\"MusicStreaming_2000ms\" push_frames=1760 file_prebuffer_frames=88352 "
       "wasapi_prebuffer_frames=88352 no_midstream_mutation=true"},
      {"file, Monitoring_60ms", 0, 1, false, 1760, 88352, 2, Sel::State::PolicyCommitted,
       "source=Audio File loop_audio_file=true loop_scope=AudioFile_only experiment30_audio_file_lab_checkbox=false "
       "effective_profile=\"MusicStreaming_2000ms\" push_frames=1760 file_prebuffer_frames=88352 "
       "wasapi_prebuffer_frames=88352 no_midstream_mutation=true"},
      {"file, Monitoring_60ms, lab switch on: not the lab profile", 0, 1, true, 1760, 88352, 2,
       Sel::State::PolicyCommitted,
       "source=Audio File loop_audio_file=true loop_scope=AudioFile_only experiment30_audio_file_lab_checkbox=true "
       "effective_profile=\"MusicStreaming_2000ms\" push_frames=1760 file_prebuffer_frames=88352 "
       "wasapi_prebuffer_frames=88352 no_midstream_mutation=true"},
      {"file, lab profile, lab switch on", 0, 0, true, 352, 1408, 0, Sel::State::PolicyCommitted,
       "source=Audio File loop_audio_file=true loop_scope=AudioFile_only experiment30_audio_file_lab_checkbox=true "
       "effective_profile=\"Experiment_30ms (lab-only)\" push_frames=352 file_prebuffer_frames=1408 "
       "wasapi_prebuffer_frames=1408 no_midstream_mutation=true"},
      {"profile 5 reaches decide as 3: rejected, kept", 1, 5, false, 100, 200, 5, Sel::State::PolicyRejected,
       "source=PipeWire Output Monitor loop_audio_file=false loop_scope=AudioFile_only "
       "experiment30_audio_file_lab_checkbox=false effective_profile=\"Monitoring_60ms\" push_frames=352 "
       "file_prebuffer_frames=2816 wasapi_prebuffer_frames=2816 no_midstream_mutation=true"},
      {"source past the table", 7, 1, false, 352, 2816, 1, Sel::State::PolicyCommitted,
       "source=Unknown loop_audio_file=false loop_scope=AudioFile_only experiment30_audio_file_lab_checkbox=false "
       "effective_profile=\"Monitoring_60ms\" push_frames=352 file_prebuffer_frames=2816 "
       "wasapi_prebuffer_frames=2816 no_midstream_mutation=true"},
  };
  for (const SessionRow& r : rows) {
    SCOPED_TRACE(r.name);
    Sel selection;
    Life lifecycle;
    // Both machines are reset with session 41, the same id the input carries.
    selection.reset(41, "playback_worker_start");
    lifecycle.reset(41, "playback_worker_start");
    PlaybackControl control;
    control.set_buffer_profile(100, 200);
    std::mutex state_mu;
    // The shared profile starts at the requested value, so a rejected row shows it unchanged.
    AirRxBufferProfile state_profile = profile(r.buffer_profile);
    SessionSourcePolicyInput in;
    in.session_id = 41;
    in.source_mode = mode(r.source_mode);
    in.buffer_profile = profile(r.buffer_profile);
    // Only the file source gets a nonzero size.
    in.file_size_bytes = r.source_mode == 0 ? 5000 : 0;
    in.loop_audio_file = true;  // printed only for a file
    in.experiment30_lab = r.lab;
    // The capture starts after the setup calls, so only the apply call's log entries are counted.
    LogCapture capture;
    const AirRxBufferProfile p =
        qozypro_h8_apply_session_source_policy(selection, lifecycle, in, control, state_mu, state_profile);
    EXPECT_EQ(control.push_frames(), r.push);
    EXPECT_EQ(control.prebuffer_frames(), r.prebuffer);
    EXPECT_EQ(static_cast<uint32_t>(state_profile), r.state_profile);
    // The returned profile must equal what was left in state_profile; both are compared with the
    // same column.
    EXPECT_EQ(static_cast<uint32_t>(p), r.state_profile);
    EXPECT_EQ(selection.state(), r.selection_state);
    // The lifecycle ends locked even for the rejected row.
    EXPECT_EQ(lifecycle.state(), Life::State::LockedDuringRunning);
    // One entry; the committed line is its last line.
    const std::vector<std::string> entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    const std::string committed =
        std::string("qoAP_ WIP016H10_SESSION_POLICY_COMMITTED: session_id=41 ") + r.committed_tail + "\n";
    const std::size_t at = entries[0].find(committed);
    EXPECT_NE(at, std::string::npos);
    // The last "qoAP_ " in the entry must start the committed line, so nothing is logged after it.
    EXPECT_EQ(entries[0].rfind("qoAP_ "), at);
  }
}

// Decides without applying: the result carries the apply flag, the chosen profile and the full
// log. The log also includes the LockedDuringRunning transition. loop_audio_file is left at its
// default and prints as false.
TEST(SessionSourcePolicy, FileSessionText) {
  Sel selection;
  Life lifecycle;
  selection.reset(9, "playback_worker_start");
  lifecycle.reset(9, "playback_worker_start");
  SessionSourcePolicyInput in;
  in.session_id = 9;
  in.source_mode = AudioSourceMode::AudioFile;
  in.buffer_profile = kProfileMonitoring60;
  in.file_size_bytes = 123456;
  const SessionSourcePolicy policy = qozypro_h8_decide_session_source_policy(selection, lifecycle, in);
  EXPECT_TRUE(policy.apply);
  EXPECT_EQ(policy.profile, kProfileMusicStreaming2000);
  EXPECT_EQ(policy.log,
            "qoAP_ WIP016H10_SOURCE_POLICY_FSM: session_id=9 source=AudioFile requested_profile=\"Monitoring_60ms\" "
            "effective_profile=\"MusicStreaming_2000ms\" state=AutoPromoted reason=MusicStreamingRequired "
            "file_size_bytes=123456 auto_promoted=true lab_override=false allow_graph_prime=true\n"
            "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=9 from=EditableInUI to=CapturedAtPlayPressed "
            "requested_profile=\"Monitoring_60ms\" effective_profile=\"MusicStreaming_2000ms\" "
            "applies_to_current_session=true\n"
            "qoAP_ WIP016H10_SOURCE_POLICY_COMMIT: session_id=9 state=PolicyCommitted allow_graph_prime=true "
            "effective_profile=\"MusicStreaming_2000ms\"\n"
            "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=9 from=CapturedAtPlayPressed to=CommittedForSession "
            "active_session_policy=\"MusicStreaming_2000ms\"\n"
            "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=9 from=CommittedForSession to=LockedDuringRunning "
            "active_session_policy=\"MusicStreaming_2000ms\" mutable_mid_session=false\n"
            "qoAP_ WIP016H10_SESSION_POLICY_COMMITTED: session_id=9 source=Audio File loop_audio_file=false "
            "loop_scope=AudioFile_only experiment30_audio_file_lab_checkbox=false "
            "effective_profile=\"MusicStreaming_2000ms\" push_frames=1760 file_prebuffer_frames=88352 "
            "wasapi_prebuffer_frames=88352 no_midstream_mutation=true\n");
  // After the decision the lifecycle summary reports the locked state with both profiles; nothing
  // in this test set a pending next profile, so it prints Unknown.
  EXPECT_EQ(lifecycle.one_line("qoAP_ WIP016H10_POLICY_LIFECYCLE_INIT"),
            "qoAP_ WIP016H10_POLICY_LIFECYCLE_INIT: session_id=9 state=LockedDuringRunning "
            "requested=\"Monitoring_60ms\" effective=\"MusicStreaming_2000ms\" pending_next=\"Unknown\" "
            "last_transition=CommittedForSession->LockedDuringRunning:running");
}

}  // namespace
}  // namespace qov
