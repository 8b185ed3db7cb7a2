/*
 * Checks the runtime buffer governor's decide step against a table of single observations, then
 * its exact decision log line, its one-line summary and its name lookups. Each row starts from
 * live(), a healthy WASAPI loopback observation, and edits one or two fields through with(). Rows
 * that need RunningHealthy first feed two healthy ticks, walking Priming to TargetCushionReady to
 * RunningHealthy. Every decision is expected to report the same thresholds for 44100 Hz and
 * 352-frame packets: target 2816, soft 4224, hard 5632 and emergency 11264 frames. The graph is
 * authorised only when the decision trims or asks for a reprime.
 */
#include "policy/runtime_buffer_governor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qov {
namespace {

using Gov = QoZyproRuntimeBufferGovernorMachine;
using State = Gov::State;
using Action = Gov::Action;

// A healthy live observation: graph running, queue at 8 of 16 packets.
Gov::Observation live() {
  Gov::Observation o;
  o.source = SourceKind::WasapiLoopback;
  o.graph_running_like = true;
  // 8 packets of 352 frames queued against a 16-packet ceiling of 5632 frames.
  o.packet_spsc_frames = 8 * 352;
  o.packet_spsc_active_ceiling_frames = 16 * 352;
  // 2816 equals the target, so the backlog sits inside the band and the decision only observes.
  o.estimated_live_backlog_frames = 2816;
  return o;
}

struct Row {
  const char* name;
  Gov::Observation obs;
  State from;  // Priming or RunningHealthy (reached by a first in-band tick)
  State next;
  Action action;
  // Frames to drop: for hard and emergency it is the backlog minus the 2816 target, for soft it is
  // one 352-frame packet.
  uint64_t trim;
  bool reprime;
  // Reason text, compared verbatim.
  const char* reason;
};

// Copies the observation, applies a captureless lambda (which converts to the function pointer)
// and returns the copy, so live() itself is never changed.
Gov::Observation with(Gov::Observation o, void (*edit)(Gov::Observation&)) {
  edit(o);
  return o;
}

TEST(RuntimeBufferGovernor, DecideTable) {
  // Covers sources that skip trimming, the suspension rules, clock starvation and damage, and the
  // backlog bands. Boundaries are strict: 11264 is still hard while 11265 is emergency, and 5632
  // is soft while 5633 is hard.
  const Row rows[] = {
      {"audio file", with(live(), [](Gov::Observation& o) { o.source = SourceKind::AudioFile; }), State::Priming,
       State::RunningHealthy, Action::NoTrimForAudioFile, 0, false, "audio_file_no_live_trim"},
      {"test tone", with(live(), [](Gov::Observation& o) { o.source = SourceKind::TestTone; }), State::Priming,
       State::RunningHealthy, Action::NoTrimForTestTone, 0, false, "test_tone_no_live_trim"},
      {"graph not running", with(live(), [](Gov::Observation& o) { o.graph_running_like = false; }),
       State::RunningHealthy, State::Priming, Action::SuspendTrimGraphNotRunning, 0, false, "graph_not_running_like"},
      {"feedback streak 2", with(live(), [](Gov::Observation& o) { o.feedback_fail_streak = 2; }),
       State::RunningHealthy, State::NetworkRisk, Action::SuspendTrimControlDegraded, 0, false,
       "control_or_feedback_degraded"},
      {"empty queue, source starved", with(live(), [](Gov::Observation& o) {
         // Empty queue with the source truly starved: ClockStarved plus a reprime request and no
         // trim.
         o.packet_spsc_frames = 0;
         o.true_source_starved = true;
       }),
       State::RunningHealthy, State::ClockStarved, Action::WasapiDdrSpscReprimeOnClockStarved, 0, true,
       "wasapi_ddr_spsc_reprime_on_true_source_starved_clock_starved"},
      {"8 late events, source starved", with(live(), [](Gov::Observation& o) {
         // With the source starved, eight late events give ClockDamaged and a reprime; the next
         // row shows seven late events alone stay in band.
         o.rtp_late_events_delta = 8;
         o.true_source_starved = true;
       }),
       State::RunningHealthy, State::ClockDamaged, Action::WasapiDdrSpscReprimeOnClockStarved, 0, true,
       "wasapi_ddr_spsc_reprime_on_true_source_starved_clock_damaged"},
      {"7 late events are not damage", with(live(), [](Gov::Observation& o) { o.rtp_late_events_delta = 7; }),
       State::RunningHealthy, State::RunningHealthy, Action::ObserveOnly, 0, false,
       "wasapi_live_backlog_within_band"},
      {"empty queue, source alive", with(live(), [](Gov::Observation& o) { o.packet_spsc_frames = 0; }),
       State::RunningHealthy, State::ClockStarved, Action::ObserveOnly, 0, false,
       "wasapi_source_alive_clock_starved_observe_no_sender_pause"},
      {"two resets", with(live(), [](Gov::Observation& o) { o.rtp_reset_events_delta = 2; }), State::RunningHealthy,
       State::ClockDamaged, Action::ObserveOnly, 0, false, "wasapi_source_alive_clock_damaged_observe_no_sender_pause"},
      {"4 packets queued of 16: preempty", with(live(), [](Gov::Observation& o) { o.packet_spsc_frames = 4 * 352; }),
       State::RunningHealthy, State::ClockUnderfilled, Action::ObserveOnly, 0, false,
       "wasapi_source_alive_preempty_low_water_observe_no_sender_pause"},
      {"backlog 11265 > 11264", with(live(), [](Gov::Observation& o) { o.estimated_live_backlog_frames = 11265; }),
       State::RunningHealthy, State::WasapiLatencyEmergency, Action::WasapiEmergencyRebaseToTarget, 11265 - 2816,
       false, "wasapi_live_backlog_above_emergency_high"},
      {"backlog 11264 is hard", with(live(), [](Gov::Observation& o) { o.estimated_live_backlog_frames = 11264; }),
       State::RunningHealthy, State::WasapiLatencyHardHigh, Action::WasapiHardTrimToTarget, 11264 - 2816, false,
       "wasapi_live_backlog_above_hard_high"},
      {"backlog 5633", with(live(), [](Gov::Observation& o) { o.estimated_live_backlog_frames = 5633; }),
       State::RunningHealthy, State::WasapiLatencyHardHigh, Action::WasapiHardTrimToTarget, 2817, false,
       "wasapi_live_backlog_above_hard_high"},
      {"backlog 5632 is soft", with(live(), [](Gov::Observation& o) { o.estimated_live_backlog_frames = 5632; }),
       State::RunningHealthy, State::WasapiLatencySoftHigh, Action::WasapiSoftTrimOnePacket, 352, false,
       "wasapi_live_backlog_above_soft_high"},
      {"backlog 4225 trims one packet at most",
       with(live(), [](Gov::Observation& o) { o.estimated_live_backlog_frames = 4225; }), State::RunningHealthy,
       State::WasapiLatencySoftHigh, Action::WasapiSoftTrimOnePacket, 352, false,
       "wasapi_live_backlog_above_soft_high"},
      {"backlog from ddr_ms: 100 ms = 4410", with(live(), [](Gov::Observation& o) {
         // A zero frame estimate falls back to ddr_ms: 100 ms at 44100 Hz is 4410 frames, above
         // 4224 but not above 5632, so the soft trim of one packet applies; the 4225 row shows the
         // soft trim stays 352 even though 1409 frames exceed the target.
         o.estimated_live_backlog_frames = 0;
         o.ddr_ms = 100;
       }),
       State::RunningHealthy, State::WasapiLatencySoftHigh, Action::WasapiSoftTrimOnePacket, 352, false,
       "wasapi_live_backlog_above_soft_high"},
      {"first in-band tick", live(), State::Priming, State::TargetCushionReady, Action::ObserveOnly, 0, false,
       "wasapi_live_backlog_within_band"},
      {"other source, stall 51", with(live(), [](Gov::Observation& o) {
         // With source None the governor only observes; a 51 ms decoder stall moves it to
         // DecoderStallSuspected.
         o.source = SourceKind::None;
         o.decoder_stall_ms = 51;
       }),
       State::Priming, State::DecoderStallSuspected, Action::ObserveOnly, 0, false, "decoder_stall_observe"},
      {"other source, starved source", with(live(), [](Gov::Observation& o) {
         // A starved source under source None gives ReservoirRisk, still with no trim or reprime.
         o.source = SourceKind::None;
         o.true_source_starved = true;
       }),
       State::Priming, State::ReservoirRisk, Action::ObserveOnly, 0, false, "reservoir_underflow_observe"},
      {"other source, one late", with(live(), [](Gov::Observation& o) {
         // One late event under source None is already network risk, while the WASAPI row with
         // seven stays in band.
         o.source = SourceKind::None;
         o.rtp_late_events_delta = 1;
       }),
       State::Priming, State::NetworkRisk, Action::ObserveOnly, 0, false, "network_risk_observe"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Gov g;
    // Session 7 appears as session_id in the log lines.
    g.reset(7, "playback_worker_start");
    std::string log;
    // Only RunningHealthy rows need the two warm-up ticks; Priming rows use the machine as reset.
    if (row.from == State::RunningHealthy) {
      g.decide(live(), log);  // Priming -> TargetCushionReady
      g.decide(live(), log);  // -> RunningHealthy
      ASSERT_EQ(g.state(), State::RunningHealthy);
    }
    // Warm-up lines are dropped so the log check below sees only the row's own decision.
    log.clear();
    const auto d = g.decide(row.obs, log);
    EXPECT_EQ(g.state(), row.next);
    EXPECT_EQ(d.action, row.action);
    EXPECT_EQ(d.trim_frames, row.trim);
    EXPECT_EQ(d.reprime_requested, row.reprime);
    // graph_authorized must be true exactly when the decision trims or requests a reprime.
    EXPECT_EQ(d.graph_authorized, row.reprime || row.trim != 0);
    EXPECT_EQ(d.reason, row.reason);
    EXPECT_EQ(d.target_frames, 2816u);
    EXPECT_EQ(d.soft_high_frames, 4224u);
    EXPECT_EQ(d.hard_high_frames, 5632u);
    EXPECT_EQ(d.emergency_high_frames, 11264u);  // 11025 raised to 32 packets
    // A line is written only when the state changes or the action is not ObserveOnly, so the
    // in-band RunningHealthy row leaves the log empty.
    const bool logged = row.next != row.from || row.action != Action::ObserveOnly;
    EXPECT_EQ(!log.empty(), logged) << log;
  }
}

TEST(RuntimeBufferGovernor, DecisionLineAndOneLine) {
  Gov g;
  g.reset(42, "playback_worker_start");
  // After reset the summary shows Priming, zeroed counters, the 44100 sample rate and 352-frame
  // packets, and last_transition=reset:<reason>.
  EXPECT_EQ(g.one_line("qoAP_ WIP016H10_BUFFER_GOVERNOR_INIT"),
            "qoAP_ WIP016H10_BUFFER_GOVERNOR_INIT: session_id=42 state=Priming source_queue_ms=0 hanoi_ms=0 ddr_ms=0 "
            "sample_rate=44100 packet_frames=352 estimated_live_backlog_frames=0 packet_spsc_frames=0 "
            "packet_spsc_active_ceiling_frames=0 queue_starved_frames=0 queue_starved_packets=0 "
            "rtp_late_events_delta=0 rtp_reset_events_delta=0 graph_running_like=false receiver_pll_enabled=false "
            "receiver_pll_locked=false action=ObserveOnly reprime_requested=false trim_frames=0 reason=observe "
            "last_transition=reset:playback_worker_start");
  auto o = live();
  // 6000 lies above the 5632 hard line and below 11264, so the trim is 6000 - 2816 = 3184 frames.
  o.estimated_live_backlog_frames = 6000;
  // 10 packets are 3520 frames; against the 5632 ceiling the line reports 2112 starved frames,
  // which is 6 packets.
  o.packet_spsc_frames = 10 * 352;
  // The line echoes the PLL as enabled but unlocked and reports pll_advisory_used=true.
  o.receiver_pll_enabled = true;
  std::string log;
  // A first decide can jump straight from Priming to a trim state without any warm-up tick.
  g.decide(o, log);
  EXPECT_EQ(log,
            "qoAP_ WIP016H11K_RUNTIME_BUFFER_GOVERNOR_DECISION: session_id=42 from=Priming to=WasapiLatencyHardHigh "
            "source=WasapiLoopback graph_running_like=true control_degraded=false ddr_ms=0 "
            "estimated_live_backlog_frames=6000 sample_rate=44100 packet_frames=352 packet_spsc_frames=3520 "
            "packet_spsc_active_ceiling_frames=5632 preempty_low_water_packets=4 preempty_low_water_frames=1408 "
            "preempty_reprime_triggered=false queue_starved_frames=2112 queue_starved_packets=6 "
            "queue_starved_below_one_packet=false rtp_late_events_delta=0 rtp_reset_events_delta=0 "
            "feedback_fail_streak=0 receiver_pll_enabled=true receiver_pll_locked=false "
            "receiver_pll_last_sample_age_ms=0 action=WasapiHardTrimToTarget trim_frames=3184 target_frames=2816 "
            "soft_high_frames=4224 hard_high_frames=5632 emergency_high_frames=11264 graph_authorized=true "
            "reprime_requested=false pll_advisory_used=true reason=wasapi_live_backlog_above_hard_high\n");
  // The transition is tagged decide, not with the reason.
  EXPECT_EQ(g.last_transition(), "Priming->WasapiLatencyHardHigh:decide");
  EXPECT_EQ(g.last_decision().action, Action::WasapiHardTrimToTarget);
}

TEST(RuntimeBufferGovernor, NamesAndUnknown) {
  EXPECT_STREQ(Gov::name(State::Failed), "Failed");
  // 16 lies outside the named states and 9 outside the actions; both fall back to Unknown, as does
  // SourceKind::None.
  EXPECT_STREQ(Gov::name(static_cast<State>(16)), "Unknown");
  EXPECT_STREQ(Gov::action_name(Action::NoTrimForTestTone), "NoTrimForTestTone");
  EXPECT_STREQ(Gov::action_name(static_cast<Action>(9)), "Unknown");
  EXPECT_STREQ(source_kind_name(SourceKind::None), "Unknown");
}

}  // namespace
}  // namespace qov
