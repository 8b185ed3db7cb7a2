// The buffered (type 103) worker's states: their names and the state step
// after each intake, queued preroll packet and encode pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/t103_worker_state.hpp"

namespace qov {
namespace {

// Rows cover every named value 0 to 4 plus two values past the end, 5 and the largest uint32_t, so
// any value above 4 must still map to "Unknown" rather than read past a table.
TEST(T103WorkerState, NamesInOrderAndUnknownAbove4) {
  const struct {
    uint32_t value;
    const char* name;
  } rows[] = {
      {0, "Priming"},  {1, "AcceleratedPreroll"}, {2, "Running"},       {3, "Draining"},
      {4, "GracefulPark"}, {5, "Unknown"},        {0xFFFFFFFFu, "Unknown"},
  };
  for (const auto& r : rows) {
    EXPECT_STREQ(t103_worker_state_name(static_cast<T103WorkerState>(r.value)), r.name) << r.value;
  }
  // Pins GracefulPark at 4, so the last named value and the first "Unknown" value (5) in the rows
  // above stay adjacent.
  EXPECT_EQ(static_cast<uint32_t>(T103WorkerState::GracefulPark), 4u);
}

// One step of the machine from a given start.
enum class Op { Intake, PrerollPacket, Pass };
struct Step {
  Op op;
  // Overloaded by op: for PrerollPacket it is the count of preroll frames already sent, compared
  // against target, not the FIFO fill.
  uint64_t fifo_frames;  // intake, pass: FIFO frames; preroll packet: preroll sent
  bool stop;             // intake: stop seen; pass: stop or flush seen
  bool flush;            // intake: flush seen
  uint64_t target;       // preroll packet: t103 preroll frames
  // state and reason are what the machine must report after this step, and ends is the expected
  // return of after_pass; for the other ops it must stay false.
  T103WorkerState state;
  std::string reason;
  bool ends;
};

TEST(T103WorkerState, TransitionTable) {
  using S = T103WorkerState;
  const struct {
    const char* what;
    std::vector<Step> steps;
  } rows[] = {
      {"priming waits for a whole packet",
       {{Op::Intake, 351, false, false, 0, S::Priming, "", false},
        {Op::Pass, 351, false, false, 0, S::Priming, "", false},
        {Op::Intake, 352, false, false, 0, S::AcceleratedPreroll, "first_packet_quantum_available", false}}},
      {"stop on an empty FIFO: draining and parked in one wake",
       {{Op::Intake, 0, true, false, 0, S::Draining, "stop_after_drain", false},
        {Op::Pass, 0, true, false, 0, S::GracefulPark, "worker_exit_normal", true}}},
      {"a flush names itself, also when the first packet came in the same intake",
       {{Op::Intake, 1000, false, true, 0, S::Draining, "flush_requested", false},
        {Op::Pass, 352, true, false, 0, S::Draining, "flush_requested", false},
        {Op::Pass, 0, true, false, 0, S::GracefulPark, "worker_exit_normal", true}}},
      {"preroll of 1408 frames ends with the fourth packet",
       {{Op::Intake, 4000, false, false, 0, S::AcceleratedPreroll, "first_packet_quantum_available", false},
        {Op::PrerollPacket, 1056, false, false, 1408, S::AcceleratedPreroll, "first_packet_quantum_available", false},
        {Op::PrerollPacket, 1408, false, false, 1408, S::Running, "", false},
        {Op::Intake, 4000, true, false, 0, S::Draining, "stop_after_drain", false}}},
      {"a preroll target of 0 keeps the accelerated state",
       {{Op::Intake, 352, false, false, 0, S::AcceleratedPreroll, "first_packet_quantum_available", false},
        {Op::PrerollPacket, 352000, false, false, 0, S::AcceleratedPreroll, "first_packet_quantum_available", false}}},
      {"no stop, no end however empty the FIFO",
       {{Op::Intake, 352, false, false, 0, S::AcceleratedPreroll, "first_packet_quantum_available", false},
        {Op::Pass, 0, false, false, 0, S::AcceleratedPreroll, "first_packet_quantum_available", false}}},
  };
  // Each row builds a fresh machine, so rows share no state and every sequence starts from
  // Priming.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    T103WorkerMachine m;
    EXPECT_EQ(m.state(), S::Priming);
    int n = 0;
    for (const Step& st : row.steps) {
      // Adds the step index to failure output, so a failing row shows which step in its sequence
      // diverged.
      SCOPED_TRACE(n++);
      // Only after_pass returns a value, so Intake and PrerollPacket steps always compare false
      // here.
      bool ends = false;
      switch (st.op) {
        case Op::Intake:
          m.after_intake(st.fifo_frames, st.stop, st.flush);
          break;
        case Op::PrerollPacket:
          m.after_preroll_packet(st.fifo_frames, st.target);
          break;
        case Op::Pass:
          ends = m.after_pass(st.stop, st.fifo_frames);
          break;
      }
      // Compares names rather than raw enum values, so a failure prints readable state names; this
      // relies on the name test above giving distinct names to 0 to 4.
      EXPECT_STREQ(t103_worker_state_name(m.state()), t103_worker_state_name(st.state));
      // An empty reason is expected too: reaching Running with 1408 of 1408 preroll frames clears
      // "first_packet_quantum_available", while a pass that stays in Draining with 352 frames
      // keeps "flush_requested".
      EXPECT_EQ(m.reason(), st.reason);
      EXPECT_EQ(ends, st.ends);
    }
  }
}

}  // namespace
}  // namespace qov
