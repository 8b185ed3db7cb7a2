/*
 * Drives the WASAPI source machine through one long session table on a single instance, so each
 * step starts from the state the previous one left, then checks reset, the summary and name
 * lookups separately. Each Step holds one operation (a move, a block of frames with its level, or
 * a failure) and what must hold afterward: the state, the line appended, the frame total and the
 * silent streak. The loop hands every call a log that already holds a line, so a step passes only
 * if the machine appends exactly its line, or nothing. Row order matters, because later rows rely
 * on the totals built up by earlier ones.
 */
#include "policy/live_source_machine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qov {
namespace {

using M = QoZyproWasapiSourceMachine;
using S = M::State;

// Prefixes of the four kinds of line; expected lines are built by string-literal concatenation,
// such as TR "op=...", which works only while these stay macros.
#define TR "qoAP_ WIP016H4_WASAPI_SOURCE_TRANSITION: "
#define RJ "qoAP_ WIP016H4_WASAPI_SOURCE_REJECT: "
#define AU "qoAP_ WIP016H4_WASAPI_SOURCE_AUTO: "
#define FL "qoAP_ WIP016H4_WASAPI_SOURCE_FAIL: "

// Picks which machine call a Step makes; fields that kind does not read keep their defaults.
enum class Op { Move, Frames, Fail };

// One step of a session's walk over the machine, in order, on one instance.
struct Step {
  Op op;
  // Only Move reads expected and next; the frames and fail builders fill them with SourceIdle.
  S expected = S::SourceIdle;  // Move
  S next = S::SourceIdle;      // Move
  const char* text = "";       // Move: op; Fail: detail
  uint64_t frames = 0;         // Frames
  double level = 0.0;          // Frames
  // after the step
  S state;
  // The exact text the step must append, including its trailing newline, or "" when it must append
  // nothing.
  const char* line;
  // In the table, moves and failures leave this total unchanged and each frames block adds its
  // count.
  uint64_t frames_seen;
  // In the table this rises 1, 2, 3 over silent blocks, holds through a zero-frame block, and
  // drops to 0 when a non-silent block arrives.
  uint32_t silent_streak;
};

// seen and streak default to 0 because the four start moves run before any frames; the later
// refused move passes them explicitly.
Step move(S e, S n, const char* op, S state, const char* line, uint64_t seen = 0, uint32_t streak = 0) {
  return {Op::Move, e, n, op, 0, 0.0, state, line, seen, streak};
}
// f and level are the only inputs note_frames takes; expected and next stay unused.
Step frames(uint64_t f, double level, S state, const char* line, uint64_t seen, uint32_t streak) {
  return {Op::Frames, S::SourceIdle, S::SourceIdle, "", f, level, state, line, seen, streak};
}
// The detail goes in text, the same field a Move uses for its op name.
Step fail(const char* detail, S state, const char* line, uint64_t seen, uint32_t streak) {
  return {Op::Fail, S::SourceIdle, S::SourceIdle, detail, 0, 0.0, state, line, seen, streak};
}

TEST(LiveSourceMachine, SessionWalkTable) {
  // Level rules as these rows expect them: a block with frames above 1e-9 counts as sound, one
  // below 1e-4 also writes a weak_input line, and 1e-9 or below, or NaN, counts as silence. A
  // zero-frame block writes a line only when it leaves SilentButAlive. With 352 frames per block,
  // frames_seen runs 352, 704, 1056, 1408, 1760.
  const std::vector<Step> steps = {
      move(S::SourceIdle, S::EndpointSelected, "wasapi_endpoint_selected", S::EndpointSelected,
           TR "op=wasapi_endpoint_selected from=SourceIdle to=EndpointSelected frames_seen=0\n"),
      move(S::EndpointSelected, S::AudioClientOpening, "wasapi_audio_client_opening", S::AudioClientOpening,
           TR "op=wasapi_audio_client_opening from=EndpointSelected to=AudioClientOpening frames_seen=0\n"),
      move(S::AudioClientOpening, S::FormatResolved, "wasapi_format_resolved_by_backend", S::FormatResolved,
           TR "op=wasapi_format_resolved_by_backend from=AudioClientOpening to=FormatResolved frames_seen=0\n"),
      move(S::FormatResolved, S::LoopbackStarted, "wasapi_loopback_started", S::LoopbackStarted,
           TR "op=wasapi_loopback_started from=FormatResolved to=LoopbackStarted frames_seen=0\n"),
      // Loud block: to FramesArriving with a line.
      frames(352, 0.25, S::FramesArriving,
             AU "from=LoopbackStarted to=FramesArriving frames_seen=352 rms=0.250000 weak_input_not_silence=false "
                "zero_rms_gate=false silence_classification=frames_arriving\n",
             352, 0),
      // Loud after loud: no line.
      frames(352, 0.5, S::FramesArriving, "", 704, 0),
      // Weak blocks always write a line, also in FramesArriving.
      frames(352, 5e-5, S::FramesArriving,
             AU "from=FramesArriving to=FramesArriving frames_seen=1056 rms=0.000050 weak_input_not_silence=true "
                "zero_rms_gate=false silence_classification=frames_arriving\n",
             1056, 0),
      // Exactly 1e-4 is not weak.
      frames(352, 1e-4, S::FramesArriving, "", 1408, 0),
      // Silence after frames: one line, then the streak counts quietly.
      frames(352, 0.0, S::SilentButAlive,
             AU "from=FramesArriving to=SilentButAlive frames_seen=1760 rms=0.000000 weak_input_not_silence=false "
                "zero_rms_gate=false silence_classification=zero_or_flagged_silence\n",
             1760, 1),
      frames(352, 1e-9, S::SilentButAlive, "", 2112, 2),  // exactly 1e-9 is silence
      frames(352, std::numeric_limits<double>::quiet_NaN(), S::SilentButAlive, "", 2464, 3),
      // No frames while silent: NoFramesTimeout, classified "frames_arriving".
      frames(0, 0.0, S::NoFramesTimeout,
             AU "from=SilentButAlive to=NoFramesTimeout frames_seen=2464 rms=0.000000 weak_input_not_silence=false "
                "zero_rms_gate=false silence_classification=frames_arriving\n",
             2464, 3),
      // No frames elsewhere: nothing.
      frames(0, 0.0, S::NoFramesTimeout, "", 2464, 3),
      frames(100, 0.01, S::FramesArriving,
             AU "from=NoFramesTimeout to=FramesArriving frames_seen=2564 rms=0.010000 weak_input_not_silence=false "
                "zero_rms_gate=false silence_classification=frames_arriving\n",
             2564, 0),
      frames(0, 0.0, S::FramesArriving, "", 2564, 0),
      // A start move after frames arrived is refused and names the actual state.
      move(S::SourceIdle, S::EndpointSelected, "wasapi_endpoint_selected", S::FramesArriving,
           RJ "op=wasapi_endpoint_selected expected=SourceIdle actual=FramesArriving\n", 2564, 0),
      fail("ALPHA13 default PipeWire sink changed", S::SourceFailed,
           FL "detail=\"ALPHA13 default PipeWire sink changed\"\n", 2564, 0),
      // note_frames moves from SourceFailed too.
      frames(10, 0.001, S::FramesArriving,
             AU "from=SourceFailed to=FramesArriving frames_seen=2574 rms=0.001000 weak_input_not_silence=false "
                "zero_rms_gate=false silence_classification=frames_arriving\n",
             2574, 0),
  };
  // One instance for the whole walk; the reset before the first row leaves it in SourceIdle, which
  // the first move expects.
  M m;
  m.reset("playback_worker_start");
  int i = 0;
  for (const Step& s : steps) {
    // Numbers the failing row in gtest output, since several rows share the same op and line
    // shape.
    SCOPED_TRACE("step " + std::to_string(i++));
    // A fresh log that already holds a line, so the comparison below catches a call that
    // overwrites instead of appending.
    std::string log = "earlier\n";
    switch (s.op) {
      case Op::Move:
        // A move reports true exactly when it wrote a TRANSITION line.
        EXPECT_EQ(m.transition(s.expected, s.next, s.text, log), std::string(s.line).rfind(TR, 0) == 0);
        break;
      case Op::Frames:
        // note_frames returns nothing to check here; its effect shows in the log, state and
        // counters after the switch.
        m.note_frames(s.frames, s.level, log);
        break;
      case Op::Fail:
        m.fail(s.text, log);
        break;
    }
    // For a row whose line is "", this requires the log to be untouched.
    EXPECT_EQ(log, std::string("earlier\n") + s.line);
    EXPECT_EQ(m.state(), s.state);
    // The counters are checked after every step, including the refused move and the failure, which
    // must leave them as they were.
    EXPECT_EQ(m.frames_seen(), s.frames_seen);
    EXPECT_EQ(m.silent_streak(), s.silent_streak);
  }
  // note_frames leaves the last transition and error of the failure alone.
  EXPECT_EQ(m.last_transition(), "fail:ALPHA13 default PipeWire sink changed");
  // The summary lists state, counters, last_transition and last_error in that order; the last two
  // still name the failure even though the state has since moved to FramesArriving.
  EXPECT_EQ(m.one_line("qoAP_ WIP016H7_WASAPI_SOURCE_FSM_END"),
            "qoAP_ WIP016H7_WASAPI_SOURCE_FSM_END: state=FramesArriving frames_seen=2574 silent_streak=0 "
            "last_transition=fail:ALPHA13 default PipeWire sink changed "
            "last_error=ALPHA13 default PipeWire sink changed");
}

TEST(LiveSourceMachine, ResetNamesAndSummary) {
  M m;
  // Before any reset the summary reads last_transition=initial and has no last_error field.
  EXPECT_EQ(m.one_line("tag"), "tag: state=SourceIdle frames_seen=0 silent_streak=0 last_transition=initial");
  std::string log;
  m.transition(S::LoopbackStarted, S::FramesArriving, "x", log);  // refused
  // A refused move records its op, the expected state and the actual state as last_error.
  EXPECT_EQ(m.last_error(), "invalid_transition op=x expected=LoopbackStarted actual=SourceIdle");
  m.note_frames(5, 0.0, log);
  // The summary after this shows frames_seen=0 despite the five noted frames, and no last_error,
  // so reset clears both.
  m.reset("playback_worker_start");
  EXPECT_EQ(m.one_line("qoAP_ WIP016H7_WASAPI_SOURCE_FSM_BEGIN"),
            "qoAP_ WIP016H7_WASAPI_SOURCE_FSM_BEGIN: state=SourceIdle frames_seen=0 silent_streak=0 "
            "last_transition=reset:playback_worker_start");
  // Any pair of states is allowed when the expected one matches, also equal ones.
  log.clear();
  EXPECT_TRUE(m.transition(S::SourceIdle, S::SourceIdle, "same", log));
  EXPECT_EQ(log, TR "op=same from=SourceIdle to=SourceIdle frames_seen=0\n");
  // 12 has no state name; the move is still accepted because the expected state matches.
  EXPECT_TRUE(m.transition(S::SourceIdle, static_cast<S>(12), "wild", log));
  // The first 16 characters are exactly "t: state=Unknown", so only the state name is checked.
  EXPECT_EQ(m.one_line("t").substr(0, 16), "t: state=Unknown");
  EXPECT_STREQ(M::name(S::SourceFailed), "SourceFailed");
  EXPECT_STREQ(M::name(S::NoFramesTimeout), "NoFramesTimeout");
  // 9 is past the state names and falls back to "Unknown".
  EXPECT_STREQ(M::name(static_cast<S>(9)), "Unknown");
}

}  // namespace
}  // namespace qov
