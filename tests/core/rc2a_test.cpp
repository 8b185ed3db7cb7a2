/*
 * Tests the process-wide rc2a shadow record. begin_session resets the record for a generation, and
 * the mark, note and park calls move its counters, state and reason, which snapshot and
 * snapshot_line report. The record is shared, so every test and every table row starts with
 * begin_session, and the expected values hold only while nothing else writes to it. The _at forms
 * take a steady-clock time in nanoseconds so that ages and time stamps can be checked exactly. The
 * last test checks that counts stay exact under concurrent writers.
 */
#include "core/rc2a.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using rc2a::ShadowState;

struct Scenario {
  const char* name;
  std::function<void()> steps;  // run after begin_session(7, ...)
  ShadowState state;
  // Expected number of state changes since begin_session, which starts the count at 0.
  uint64_t transitions;
  // Expected stored reason, which the most recent note or mark sets even when the state does not
  // change.
  std::string reason;
  std::string last_transition;  // "" = not checked
};

// The record is process-wide: every row starts from a fresh begin_session.
TEST(Rc2aShadow, StateTable) {
  const std::string long_why(200, 'w');
  const std::vector<Scenario> rows = {
      {"begin_only", [] {}, ShadowState::Degraded, 0, "session_begin_waiting_for_streaming_evidence", ""},
      {"mark_streaming", [] { rc2a::mark_streaming(7); }, ShadowState::Healthy, 1, "control_streaming",
       "Degraded->Healthy"},
      {"park_then_failed_send",
       [] {
         rc2a::mark_streaming(7);
         rc2a::park_session(7, "control_shutdown");
         // Once the record is parked, a failed send changes neither the state nor the reason.
         rc2a::note_udp_send(false, ENOBUFS, 10);
       },
       ShadowState::Parked, 2, "control_shutdown", "Healthy->Parked"},
      {"park_null_why", [] { rc2a::park_session(7, nullptr); }, ShadowState::Parked, 1, "parked", "Degraded->Parked"},
      {"parked_mark_streaming_stays",
       [] {
         rc2a::park_session(7, "p");
         // mark_streaming does not leave Parked and adds no transition, so the count stays at the
         // park's 1.
         rc2a::mark_streaming(7);
       },
       ShadowState::Parked, 1, "p", ""},
      {"two_soft_feedback_failures",
       [] {
         rc2a::mark_streaming(7);
         // The first soft failure moves Healthy to Degraded and the second moves it to
         // ControlSuspect, so with the streaming step that makes 3 transitions.
         rc2a::note_feedback(false, false, "timeout");
         rc2a::note_feedback(false, false, "timeout");
       },
       ShadowState::ControlSuspect, 3, "feedback_fail:timeout", "Degraded->ControlSuspect"},
      {"three_soft_feedback_failures",
       [] {
         rc2a::mark_streaming(7);
         // The third soft failure moves ControlSuspect on to RebuildRecommended, transition 4.
         for (int i = 0; i < 3; ++i) rc2a::note_feedback(false, false, "timeout");
       },
       ShadowState::RebuildRecommended, 4, "feedback_fail:timeout", "ControlSuspect->RebuildRecommended"},
      {"feedback_recovers",
       [] {
         rc2a::mark_streaming(7);
         for (int i = 0; i < 3; ++i) rc2a::note_feedback(false, false, "timeout");
         // One successful feedback goes straight back to Healthy from RebuildRecommended.
         rc2a::note_feedback(true, false, "");
       },
       ShadowState::Healthy, 5, "feedback_ok", "RebuildRecommended->Healthy"},
      {"one_hard_feedback_failure",
       [] {
         rc2a::mark_streaming(7);
         // A hard failure (second argument true) jumps from Healthy to RebuildRecommended in one
         // step.
         rc2a::note_feedback(false, true, "recv=0");
       },
       ShadowState::RebuildRecommended, 2, "feedback_fail:recv=0", "Healthy->RebuildRecommended"},
      {"hard_ok_keeps_rebuild",
       [] {
         rc2a::mark_streaming(7);
         // Even with ok true, the hard flag moves Healthy to RebuildRecommended; only the reason
         // shows the success.
         rc2a::note_feedback(true, true, "");
       },
       ShadowState::RebuildRecommended, 2, "feedback_ok", ""},
      {"slow_send_degrades",
       [] {
         rc2a::mark_streaming(7);
         // A successful send that takes 3001 µs degrades Healthy, even though the send itself
         // succeeded.
         rc2a::note_udp_send(true, 0, 3001);
       },
       ShadowState::Degraded, 2, "udp_send_ok", "Healthy->Degraded"},
      {"send_at_3000_is_healthy",
       [] {
         rc2a::mark_streaming(7);
         rc2a::note_udp_send(true, 0, 3001);
         // A send of exactly 3000 µs counts as fast and restores Healthy, so the limit is
         // inclusive.
         rc2a::note_udp_send(true, 0, 3000);
       },
       ShadowState::Healthy, 3, "udp_send_ok", "Degraded->Healthy"},
      {"seven_failed_sends",
       [] {
         rc2a::mark_streaming(7);
         // Seven failures in a row degrade the state but stay below the rebuild threshold, and the
         // reason names the error class of the last failure.
         for (int i = 0; i < 7; ++i) rc2a::note_udp_send(false, EAGAIN, 5);
       },
       ShadowState::Degraded, 2, "udp_send_fail:retryable_pressure", ""},
      {"eight_failed_sends",
       [] {
         rc2a::mark_streaming(7);
         // The eighth failure in a row recommends a rebuild; here the class is a network path
         // failure.
         for (int i = 0; i < 8; ++i) rc2a::note_udp_send(false, EHOSTUNREACH, 5);
       },
       ShadowState::RebuildRecommended, 3, "udp_send_fail:network_path_failure", "Degraded->RebuildRecommended"},
      {"sender_form_counts_like_the_short_form",
       [] {
         rc2a::mark_streaming(7);
         // The four-argument form counts toward the same streak of eight.
         for (int i = 0; i < 8; ++i) rc2a::note_udp_send(false, ENOBUFS, 900, 3);
       },
       ShadowState::RebuildRecommended, 3, "udp_send_fail:retryable_pressure", "Degraded->RebuildRecommended"},
      {"sender_form_success_clears_the_streak",
       [] {
         rc2a::mark_streaming(7);
         rc2a::note_udp_send(false, ENOBUFS, 900, 3);
         // One failure in the four-argument form degrades the state, and one success clears the
         // streak and restores Healthy.
         rc2a::note_udp_send(true, 0, 40, 1);
       },
       ShadowState::Healthy, 3, "udp_send_ok", "Degraded->Healthy"},
      {"starved_and_poisoned",
       [] {
         rc2a::mark_streaming(7);
         // The poisoned-receiver note moves the state to ReceiverRenderPoisoned, and the
         // starvation note then moves it on to ClockStarved.
         rc2a::note_receiver_render_poisoned(7, 10, 9, "no render");
         rc2a::note_graph_clock_starved(7, false, "dry");
       },
       ShadowState::ClockStarved, 3, "graph_clock_starved:dry", "ReceiverRenderPoisoned->ClockStarved"},
      {"recovered_leaves_poisoned",
       [] {
         rc2a::mark_streaming(7);
         rc2a::note_receiver_render_poisoned(7, 10, 9, "no render");
         rc2a::note_graph_clock_starved(7, false, "dry");
         // Recovery steps back only to ReceiverRenderPoisoned, which the earlier note left in
         // force, not to Healthy.
         rc2a::note_graph_clock_recovered(7, "flowing");
       },
       ShadowState::ReceiverRenderPoisoned, 4, "graph_clock_recovered:flowing", "ClockStarved->ReceiverRenderPoisoned"},
      {"damaged_wins_and_sticks",
       [] {
         rc2a::mark_streaming(7);
         // A damaged starvation (second argument true) gives ClockDamaged, and a later undamaged
         // one neither leaves it nor adds a transition; only the reason follows the last note.
         rc2a::note_graph_clock_starved(7, true, "gap");
         rc2a::note_graph_clock_starved(7, false, "dry");
       },
       ShadowState::ClockDamaged, 2, "graph_clock_starved:dry", "Healthy->ClockDamaged"},
      {"route_event",
       [] {
         rc2a::mark_streaming(7);
         // A route event moves Healthy to RouteSuspect and stores the event text itself as the
         // reason, with no prefix.
         rc2a::note_route_event("interface_down");
       },
       ShadowState::RouteSuspect, 2, "interface_down", "Healthy->RouteSuspect"},
      {"pt86_send_failure_evaluates",
       [] {
         rc2a::mark_streaming(7);
         rc2a::note_udp_send(true, 0, 5000);
         // The 5000 µs send degrades Healthy; note_pt85 with a nonzero third count then evaluates
         // again and sets the reason pt86_send_failed without another transition.
         rc2a::note_pt85(3, 2, 1);
       },
       ShadowState::Degraded, 2, "pt86_send_failed", ""},
      {"pt85_without_failure_does_not_evaluate",
       [] {
         rc2a::mark_streaming(7);
         // With a third count of 0, note_pt85 does not evaluate, and the PT84 note changes
         // nothing, so the streaming reason stays.
         rc2a::note_pt85(3, 3, 0);
         rc2a::note_pt84_tx(true);
       },
       ShadowState::Healthy, 1, "control_streaming", ""},
      {"long_reason_clipped",
       [long_why] {
         rc2a::mark_streaming(7);
         // Only 120 characters of the 200-character text are kept after the feedback_fail: prefix.
         rc2a::note_feedback(false, false, long_why);
       },
       ShadowState::Degraded, 2, "feedback_fail:" + std::string(120, 'w'), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts fresh at generation 7, and one snapshot is read after its steps.
    rc2a::begin_session(7, "Kitchen", 6000, 6001);
    row.steps();
    const rc2a::Snapshot s = rc2a::snapshot();
    // States are compared by name so that a failure prints a readable state.
    EXPECT_EQ(rc2a::shadow_state_name(s.state), std::string(rc2a::shadow_state_name(row.state)));
    EXPECT_EQ(s.transitions, row.transitions);
    EXPECT_EQ(s.reason, row.reason);
    if (!row.last_transition.empty()) {
      EXPECT_EQ(s.last_route_event_transition, row.last_transition);
    }
    EXPECT_EQ(s.generation, 7u);
  }
}

TEST(Rc2aShadow, CountersMoveWhileParkedAndBeginClearsThem) {
  rc2a::begin_session(3, "Den", 1, 2);
  rc2a::mark_streaming(3);
  // Parking with another generation number still parks, and the notes after it still move their
  // counters, though not the state or the reason.
  rc2a::park_session(4, "stop");
  rc2a::note_udp_send(false, EHOSTUNREACH, 42);
  rc2a::note_feedback(false, false, "x");
  rc2a::note_pt85(5, 4, 0);
  // The poisoned note moves the generation to 9 even while the record is parked.
  rc2a::note_receiver_render_poisoned(9, 5, 4, "r");
  rc2a::Snapshot s = rc2a::snapshot();
  EXPECT_EQ(s.state, ShadowState::Parked);
  EXPECT_EQ(s.reason, "stop");
  EXPECT_EQ(s.udp_fail, 1u);
  EXPECT_EQ(s.udp_last_error, EHOSTUNREACH);
  EXPECT_EQ(s.udp_error_class, rc2a::UdpErrorClass::network_path_failure);
  EXPECT_EQ(s.udp_send_us_max, 42u);
  EXPECT_EQ(s.feedback_fail_streak, 1u);
  EXPECT_EQ(s.pt85_requested, 5u);
  EXPECT_EQ(s.pt86_fulfilled, 4u);
  EXPECT_TRUE(s.receiver_render_poisoned);
  EXPECT_EQ(s.receiver_render_poisoned_pt85_requested, 5u);
  EXPECT_EQ(s.generation, 9u);

  // begin_session clears every counter, flag and route transition and the transition count, and
  // starts at Degraded under generation 10.
  rc2a::begin_session(10, "Den", 1, 2);
  s = rc2a::snapshot();
  EXPECT_EQ(s.state, ShadowState::Degraded);
  EXPECT_EQ(s.udp_fail, 0u);
  EXPECT_EQ(s.udp_last_error, 0);
  EXPECT_EQ(s.udp_send_us_max, 0u);
  EXPECT_EQ(s.feedback_fail_streak, 0u);
  EXPECT_EQ(s.pt85_requested, 0u);
  EXPECT_FALSE(s.receiver_render_poisoned);
  EXPECT_EQ(s.receiver_render_poisoned_events, 0u);
  EXPECT_TRUE(s.last_route_event_transition.empty());
  EXPECT_EQ(s.transitions, 0u);
  EXPECT_EQ(s.generation, 10u);
}

TEST(Rc2aShadow, UdpErrorClassesTable) {
  // Interrupted, would-block and no-buffer errors count as retryable pressure, network or host
  // down or unreachable as path failures, and socket-level errors as socket failures; EPERM,
  // unlisted, out-of-range and negative values are unknown.
  const std::vector<std::pair<int, rc2a::UdpErrorClass>> rows = {
      {0, rc2a::UdpErrorClass::none},
      {EINTR, rc2a::UdpErrorClass::retryable_pressure},
      {EAGAIN, rc2a::UdpErrorClass::retryable_pressure},
      {EWOULDBLOCK, rc2a::UdpErrorClass::retryable_pressure},
      {ENOBUFS, rc2a::UdpErrorClass::retryable_pressure},
      {ENETDOWN, rc2a::UdpErrorClass::network_path_failure},
      {ENETUNREACH, rc2a::UdpErrorClass::network_path_failure},
      {ENETRESET, rc2a::UdpErrorClass::network_path_failure},
      {EHOSTDOWN, rc2a::UdpErrorClass::network_path_failure},
      {EHOSTUNREACH, rc2a::UdpErrorClass::network_path_failure},
      {ENOTSOCK, rc2a::UdpErrorClass::socket_failure},
      {ECONNRESET, rc2a::UdpErrorClass::socket_failure},
      {ESHUTDOWN, rc2a::UdpErrorClass::socket_failure},
      {EACCES, rc2a::UdpErrorClass::socket_failure},
      {EINVAL, rc2a::UdpErrorClass::socket_failure},
      {EPERM, rc2a::UdpErrorClass::unknown},
      {999, rc2a::UdpErrorClass::unknown},
      {-1, rc2a::UdpErrorClass::unknown},
  };
  for (const auto& [err, cls] : rows) {
    SCOPED_TRACE(err);
    EXPECT_EQ(rc2a::classify_udp_error(err), cls);
  }
  EXPECT_STREQ(rc2a::udp_error_class_name(rc2a::UdpErrorClass::unknown), "unknown");
  // Values outside the enums get the fallback names "unknown" and "Unknown".
  EXPECT_STREQ(rc2a::udp_error_class_name(static_cast<rc2a::UdpErrorClass>(200)), "unknown");
  EXPECT_STREQ(rc2a::shadow_state_name(static_cast<ShadowState>(9)), "Unknown");
  EXPECT_STREQ(rc2a::shadow_state_name(ShadowState::ReceiverRenderPoisoned), "ReceiverRenderPoisoned");
}

TEST(Rc2aShadow, SnapshotLineTexts) {
  rc2a::begin_session(12, "Kitchen", 6000, 6001);
  rc2a::mark_streaming(12);
  // After "qoAP_ " and the label, the line gives every field in a fixed order, with
  // behavior_authority false, a fixed text for pt86_fulfilled_semantics and the quoted reason
  // last.
  EXPECT_EQ(rc2a::snapshot_line("RC2A_SHADOW_SESSION_START"),
            "qoAP_ RC2A_SHADOW_SESSION_START: state=Healthy generation=12 behavior_authority=false udp_ok=0 "
            "udp_fail=0 udp_error_streak=0 udp_last_error=0 udp_error_class=none udp_send_us_last=0 "
            "udp_send_us_max=0 feedback_ok=0 feedback_fail=0 feedback_fail_streak=0 pt84_tx=0 pt84_age_ms=0 "
            "pt85_requested=0 pt86_fulfilled=0 pt86_fulfilled_semantics=sendto_ok_not_receiver_recovered "
            "pt86_send_failed=0 receiver_render_poisoned=false receiver_render_poisoned_events=0 "
            "receiver_render_poisoned_pt85_requested=0 receiver_render_poisoned_pt86_fulfilled=0 route_events=0 "
            "interface_events=0 route_event_sequence=0 last_route_event_kind=none last_route_event_qpc_us=0 "
            "last_route_event_transition=Degraded->Healthy route_monitor_active=false transitions=1 "
            "reason=\"control_streaming\"");
  // With no label or an empty label the line uses RC2A_SHADOW.
  EXPECT_EQ(rc2a::snapshot_line().rfind("qoAP_ RC2A_SHADOW: state=Healthy ", 0), 0u);
  EXPECT_EQ(rc2a::snapshot_line("").rfind("qoAP_ RC2A_SHADOW: ", 0), 0u);

  // Control characters of a reason become blanks; the line stays one line.
  rc2a::note_feedback(false, false, "a\tb\nc\rd");
  std::string line = rc2a::snapshot_line(nullptr);
  EXPECT_NE(line.find("reason=\"feedback_fail:a b c d\""), std::string::npos) << line;
  EXPECT_NE(line.find("udp_last_error=0"), std::string::npos);

  // A negative errno prints signed.
  rc2a::note_udp_send(false, -5, 1);
  // -5 also falls into the unknown class, as the table above shows.
  EXPECT_NE(rc2a::snapshot_line().find(" udp_last_error=-5 udp_error_class=unknown "), std::string::npos);

  // The line shows at most 120 characters of the reason, also of one that a
  // note stored longer ("feedback_fail:" and 120 clipped characters).
  rc2a::note_feedback(false, false, std::string(200, 'q'));
  line = rc2a::snapshot_line();
  // The stored reason is 134 characters (a 14-character prefix plus 120), but the line shows only
  // 120 of them, so 106 q's follow the prefix.
  EXPECT_NE(line.find(" reason=\"feedback_fail:" + std::string(106, 'q') + "\""), std::string::npos) << line;
  EXPECT_EQ(rc2a::snapshot().reason.size(), 134u);

  // A long label pushes the line past 1024 characters: it is cut there.
  const std::string label(900, 'L');
  // The 900-character label plus the fixed fields run past 1024 characters, so the line is cut to
  // exactly 1024 and its start stays whole.
  line = rc2a::snapshot_line(label.c_str());
  EXPECT_EQ(line.size(), 1024u);
  EXPECT_EQ(line.rfind("qoAP_ " + label + ": state=", 0), 0u);
}

TEST(Rc2aShadow, Pt84AgeFollowsTheSteadyClock) {
  rc2a::begin_session(1, "r", 1, 2);
  // Before any PT84 the age is 0 at any time.
  EXPECT_EQ(rc2a::snapshot_at(9'000'000'000ULL).pt84_age_ms, 0u);
  // A failed PT84 is neither counted nor stamped.
  rc2a::note_pt84_tx_at(false, 5'000'000'000ULL);
  EXPECT_EQ(rc2a::snapshot_at(9'000'000'000ULL).pt84_tx, 0u);
  EXPECT_EQ(rc2a::snapshot_at(9'000'000'000ULL).pt84_age_ms, 0u);
  rc2a::note_pt84_tx_at(true, 5'000'000'000ULL);
  // Age is in whole milliseconds, rounded down: 30,999,999 ns after the send gives 30.
  const rc2a::Snapshot s = rc2a::snapshot_at(5'030'999'999ULL);
  EXPECT_EQ(s.pt84_tx, 1u);
  EXPECT_EQ(s.pt84_age_ms, 30u);
  // At 7.5 s, 2.5 s after the send at 5 s, the age is 2500 ms.
  EXPECT_NE(rc2a::snapshot_line_at("T", 7'500'000'000ULL).find(" pt84_tx=1 pt84_age_ms=2500 "), std::string::npos);
  // A time before the last PT84 (another thread's older reading) gives age 0.
  EXPECT_EQ(rc2a::snapshot_at(4'000'000'000ULL).pt84_age_ms, 0u);
  // The public form reads the steady clock: a PT84 just sent is younger than a minute.
  rc2a::note_pt84_tx(true);
  EXPECT_LT(rc2a::snapshot().pt84_age_ms, 60'000u);
  // A new session forgets the last PT84.
  rc2a::begin_session(2, "r", 1, 2);
  EXPECT_EQ(rc2a::snapshot_at(9'000'000'000ULL).pt84_age_ms, 0u);
}

TEST(Rc2aShadow, RouteEventStampsTheGivenTime) {
  rc2a::begin_session(3, "r", 1, 2);
  rc2a::mark_streaming(3);
  // Times are in nanoseconds, and last_route_event_qpc_us keeps the last one in microseconds:
  // 12,400,000,000 ns gives 12,400,000.
  rc2a::note_route_event_at("route_change", 12'345'678'901ULL);
  // A null kind still counts as a route event, so the kind stays "route" and the second event
  // moves RouteSuspect to itself.
  rc2a::note_route_event_at(nullptr, 12'400'000'000ULL);
  const rc2a::Snapshot s = rc2a::snapshot_at(12'400'000'000ULL);
  EXPECT_EQ(s.route_events, 2u);
  EXPECT_EQ(s.interface_events, 0u);
  EXPECT_EQ(s.route_event_sequence, 2u);
  EXPECT_EQ(s.last_route_event_kind, "route");
  EXPECT_EQ(s.last_route_event_qpc_us, 12'400'000u);
  EXPECT_EQ(s.last_route_event_transition, "RouteSuspect->RouteSuspect");
}

TEST(Rc2aShadow, ConcurrentWritersKeepExactCounts) {
  rc2a::begin_session(5, "r", 1, 2);
  rc2a::mark_streaming(5);
  // The two even-numbered threads send and the two odd-numbered ones note PT85 while formatting
  // lines, so each count should reach 2 × 2000.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (t % 2 == 0) {
          rc2a::note_udp_send(true, 0, 10);
        } else {
          rc2a::note_pt85(1, 1, 0);
          (void)rc2a::snapshot_line();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const rc2a::Snapshot s = rc2a::snapshot();
  // kPerThread * kThreads / 2 is 2000 × 4 / 2 = 4000, the sends from the two even-numbered
  // threads.
  EXPECT_EQ(s.udp_ok, static_cast<uint64_t>(kPerThread * kThreads / 2));
  EXPECT_EQ(s.pt85_requested, static_cast<uint64_t>(kPerThread * kThreads / 2));
  // Fast successful sends and PT85 notes with a zero third count never leave Healthy.
  EXPECT_EQ(s.state, ShadowState::Healthy);
}

}  // namespace
