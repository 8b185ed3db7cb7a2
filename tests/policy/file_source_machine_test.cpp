/*
 * Checks the file-source state machine's log text and state through three entry points.
 * file_source_machine_open moves FileIdle to Prebuffering, file_source_machine_finish walks the
 * rest of a session's pass from a FileSourceFeedEnd, and note_queue stores frame counts and may
 * make one automatic move. transition() is the guarded step: it moves only when the current state
 * equals the expected one; otherwise it appends a REJECT line and records last_error. The tests
 * compare whole log strings, so the prefix macros must match the machine's output byte for byte.
 */
#include "policy/file_source_machine.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qov {
namespace {

using M = QoZyproFileSourceMachine;
using S = M::State;

// Literal log prefixes. T lines come from guarded transitions, AUTO lines from moves the machine
// makes on its own when counts change, and FS_FAIL lines from fail().
#define T "qoAP_ WIP016H4_FILE_SOURCE_TRANSITION: "
#define AUTO "qoAP_ WIP016H4_FILE_SOURCE_AUTO: "
#define FS_FAIL "qoAP_ WIP016H4_FILE_SOURCE_FAIL: "
// In finish, the walk up to MediaPacedFeeding prints these zeros; only the later lines carry the
// counts from the FileSourceFeedEnd.
#define ZERO " queue_frames=0 decoded_frames=0 consumed_frames=0\n"

// The session's pass around the router: opened before the call, then fed
// the router's result.
struct FeedRow {
  const char* name;
  FileSourceFeedEnd end;
  S final_state;
  const char* lines;  // after the two opening lines
  const char* last_transition;
  // Empty for every end that does not fail.
  const char* last_error;
};

// Positional arguments: natural end, stop, open failure and decode failure flags, then decoded,
// consumed and remaining queue frames.
FileSourceFeedEnd feed(bool natural, bool stop, bool open_failed, bool decode_failed, uint64_t decoded,
                       uint64_t consumed, uint64_t queue) {
  FileSourceFeedEnd e;
  e.natural_eof = natural;
  e.stop_requested = stop;
  e.open_failed = open_failed;
  e.decode_failed = decode_failed;
  e.decoded_frames = decoded;
  e.consumed_frames = consumed;
  e.remaining_private_queue_frames = queue;
  return e;
}

// The rows show the order of checks. Open failure wins over stop and skips the walk entirely,
// while a decode failure walks to MediaPacedFeeding before failing. Stop drains through
// DecoderDraining to Done. A natural end reaches Done only with no queue frames left, passing
// through an AUTO move to QueueDrained; with 1000 frames left it stays in EofReached.
const std::vector<FeedRow> kFeedRows = {
    {"stop", feed(false, true, false, false, 1000, 800, 0), S::Done,
     T "op=private_queue_became_ready from=Prebuffering to=QueueReady" ZERO
     T "op=private_queue_consumed from=QueueReady to=MediaPacedFeeding" ZERO
     T "op=stop_requested from=MediaPacedFeeding to=DecoderDraining queue_frames=0 decoded_frames=1000 "
       "consumed_frames=800\n"
     T "op=source_stopped from=DecoderDraining to=Done queue_frames=0 decoded_frames=1000 consumed_frames=800\n",
     "DecoderDraining->Done:source_stopped", ""},
    {"natural end, queue drained", feed(true, false, false, false, 44100, 44100, 0), S::Done,
     T "op=private_queue_became_ready from=Prebuffering to=QueueReady" ZERO
     T "op=private_queue_consumed from=QueueReady to=MediaPacedFeeding" ZERO
     T "op=natural_eof from=MediaPacedFeeding to=EofReached queue_frames=0 decoded_frames=44100 "
       "consumed_frames=44100\n"
     AUTO "from=EofReached to=QueueDrained queue_frames=0 decoded_frames=44100 consumed_frames=44100\n"
     T "op=private_queue_drained from=QueueDrained to=Done queue_frames=0 decoded_frames=44100 "
       "consumed_frames=44100\n",
     "QueueDrained->Done:private_queue_drained", ""},
    {"natural end, frames left", feed(true, false, false, false, 5000, 4000, 1000), S::EofReached,
     T "op=private_queue_became_ready from=Prebuffering to=QueueReady" ZERO
     T "op=private_queue_consumed from=QueueReady to=MediaPacedFeeding" ZERO
     T "op=natural_eof from=MediaPacedFeeding to=EofReached queue_frames=1000 decoded_frames=5000 "
       "consumed_frames=4000\n",
     "MediaPacedFeeding->EofReached:natural_eof", ""},
    {"open failed", feed(false, false, true, false, 0, 0, 0), S::SourceFailed,
     FS_FAIL "detail=\"decoder_open_failed\"\n", "fail:decoder_open_failed", "decoder_open_failed"},
    {"open failed wins over stop", feed(false, true, true, false, 0, 0, 0), S::SourceFailed,
     FS_FAIL "detail=\"decoder_open_failed\"\n", "fail:decoder_open_failed", "decoder_open_failed"},
    {"decoder failed part way", feed(false, false, false, true, 300, 200, 100), S::SourceFailed,
     T "op=private_queue_became_ready from=Prebuffering to=QueueReady" ZERO
     T "op=private_queue_consumed from=QueueReady to=MediaPacedFeeding" ZERO
     FS_FAIL "detail=\"decoder_failed\"\n",
     "fail:decoder_failed", "decoder_failed"},
    {"neither stop nor end", feed(false, false, false, false, 70, 70, 0), S::MediaPacedFeeding,
     T "op=private_queue_became_ready from=Prebuffering to=QueueReady" ZERO
     T "op=private_queue_consumed from=QueueReady to=MediaPacedFeeding" ZERO,
     "QueueReady->MediaPacedFeeding:private_queue_consumed", ""},
};

TEST(FileSourceMachine, SessionPassTable) {
  for (const FeedRow& row : kFeedRows) {
    SCOPED_TRACE(row.name);
    M m;
    m.reset("playback_worker_start");
    std::string open;
    file_source_machine_open(m, open);
    EXPECT_EQ(open, T "op=file_decoder_opening from=FileIdle to=DecoderOpening" ZERO
                    T "op=file_prebuffering from=DecoderOpening to=Prebuffering" ZERO);
    std::string log;
    file_source_machine_finish(m, row.end, log);
    EXPECT_EQ(log, row.lines);
    EXPECT_EQ(m.state(), row.final_state);
    EXPECT_EQ(m.last_transition(), row.last_transition);
    EXPECT_EQ(m.last_error(), row.last_error);
    // No row may produce a REJECT, meaning every step finish takes must find the state it expects.
    EXPECT_EQ(log.find("REJECT"), std::string::npos);
  }
}

// one_line adds last_error only once it is set. reset clears counts and error but records its own
// reason as last_transition.
TEST(FileSourceMachine, SummaryAfterFailureAndReset) {
  M m;
  EXPECT_EQ(m.one_line("file_source_fsm"),
            "file_source_fsm: state=FileIdle queue_frames=0 decoded_frames=0 consumed_frames=0 last_transition=initial");
  std::string log;
  m.note_queue(0, 0, 0, log);
  file_source_machine_open(m, log);
  // In Prebuffering an empty queue makes no move, so only decoded_frames=12 changes before fail.
  m.note_queue(0, 12, 0, log);
  m.fail("decoder_open_failed", log);
  EXPECT_EQ(m.one_line("qoAP_ WIP016H7_FILE_SOURCE_FSM_END"),
            "qoAP_ WIP016H7_FILE_SOURCE_FSM_END: state=SourceFailed queue_frames=0 decoded_frames=12 "
            "consumed_frames=0 last_transition=fail:decoder_open_failed last_error=decoder_open_failed");
  m.reset("playback_worker_start");
  EXPECT_EQ(m.one_line("t"),
            "t: state=FileIdle queue_frames=0 decoded_frames=0 consumed_frames=0 "
            "last_transition=reset:playback_worker_start");
}

// note_queue from each state: the values are always stored, at most one
// automatic move is made, and last_transition and last_error stay.
struct NoteRow {
  S from;
  uint64_t queue;
  uint64_t consumed;
  S to;
  bool line;
};

// Each case places the machine with a transition from FileIdle, which a fresh machine accepts for
// any target. The saved last_transition then proves that note_queue never changes it.
TEST(FileSourceMachine, NoteQueueTable) {
  // Besides Prebuffering, only two cases move. QueueReady moves with an empty queue and 9
  // consumed, but stays with 3 queued and none consumed. EofReached moves once the queue is 0.
  // Every other state only stores the counts.
  const std::vector<NoteRow> rows = {
      {S::Prebuffering, 0, 5, S::Prebuffering, false},
      {S::Prebuffering, 3, 5, S::QueueReady, true},  // one move only, though consumed > 0 too
      {S::QueueReady, 3, 0, S::QueueReady, false},
      {S::QueueReady, 0, 9, S::MediaPacedFeeding, true},
      {S::EofReached, 1, 9, S::EofReached, false},
      {S::EofReached, 0, 9, S::QueueDrained, true},
      {S::MediaPacedFeeding, 0, 9, S::MediaPacedFeeding, false},
      {S::Done, 0, 9, S::Done, false},
      {S::SourceFailed, 7, 9, S::SourceFailed, false},
      {S::FileIdle, 7, 9, S::FileIdle, false},
  };
  for (const NoteRow& row : rows) {
    SCOPED_TRACE(M::name(row.from) + std::string(" q=") + std::to_string(row.queue));
    M m;
    std::string log;
    m.transition(S::FileIdle, row.from, "setup", log);
    const std::string lt = m.last_transition();
    // The setup line is dropped, so log holds only what note_queue appends.
    log.clear();
    m.note_queue(row.queue, 11, row.consumed, log);
    EXPECT_EQ(m.state(), row.to);
    EXPECT_EQ(m.queue_frames(), row.queue);
    EXPECT_EQ(m.decoded_frames(), 11u);
    EXPECT_EQ(m.consumed_frames(), row.consumed);
    EXPECT_EQ(m.last_transition(), lt);
    EXPECT_EQ(m.last_error(), "");
    // An automatic move prints from, to and all three counts, but no op, unlike a guarded
    // transition.
    if (row.line) {
      EXPECT_EQ(log, std::string(AUTO "from=") + M::name(row.from) + " to=" + M::name(row.to) +
                         " queue_frames=" + std::to_string(row.queue) + " decoded_frames=11 consumed_frames=" +
                         std::to_string(row.consumed) + "\n");
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST(FileSourceMachine, FrameRules) {
  M m;
  std::string log;
  // Any pair of states moves when the expected one matches, even the same.
  EXPECT_TRUE(m.transition(S::FileIdle, S::FileIdle, "same", log));
  EXPECT_EQ(log, T "op=same from=FileIdle to=FileIdle" ZERO);
  // transition checks only the expected state, not whether the pair makes sense, so FileIdle
  // straight to Done succeeds.
  EXPECT_TRUE(m.transition(S::FileIdle, S::Done, "jump", log));
  // A refusal keeps the state and last_transition and still appends its line.
  log = "kept\n";
  EXPECT_FALSE(m.transition(S::Prebuffering, S::QueueReady, "late", log));
  EXPECT_EQ(log, "kept\nqoAP_ WIP016H4_FILE_SOURCE_REJECT: op=late expected=Prebuffering actual=Done\n");
  EXPECT_EQ(m.state(), S::Done);
  EXPECT_EQ(m.last_transition(), "FileIdle->Done:jump");
  // last_error keeps the full refusal text, including both state names.
  EXPECT_EQ(m.last_error(), "invalid_transition op=late expected=Prebuffering actual=Done");
  // Values past the table print "Unknown".
  EXPECT_STREQ(M::name(static_cast<S>(10)), "Unknown");
  EXPECT_STREQ(M::name(S::SourceFailed), "SourceFailed");
  // An out-of-range target is stored as given and prints as Unknown. The earlier refusal text in
  // last_error survives this accepted move.
  EXPECT_TRUE(m.transition(S::Done, static_cast<S>(42), "odd", log));
  EXPECT_EQ(m.one_line("x"),
            "x: state=Unknown queue_frames=0 decoded_frames=0 consumed_frames=0 last_transition=Done->Unknown:odd "
            "last_error=invalid_transition op=late expected=Prebuffering actual=Done");
  // fail works from any state, even an unknown one.
  log.clear();
  m.fail("decoder_open_failed", log);
  EXPECT_EQ(log, FS_FAIL "detail=\"decoder_open_failed\"\n");
  EXPECT_EQ(m.state(), S::SourceFailed);
}

}  // namespace
}  // namespace qov
