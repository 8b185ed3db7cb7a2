/*
 * Drives the receiver selection machine through two row tables and a summary check, comparing the
 * exact log text, state, last transition and last error after each step. RecordChoiceTable runs
 * receiver_selection_record_choice once per set of discovered services on a freshly reset machine.
 * MoveTable first forces the row's start state with a setup transition from DiscoveryIdle, then
 * applies one transition or one mark_stale. The T and STALE macros prepend the shared log prefixes
 * so the rows stay readable, and they are undefined once both tables are built.
 */
#include "policy/receiver_selection.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qov {
namespace {

using Sel = QoZyproBonjourReceiverSelectionMachine;
using S = Sel::State;

// Prefix of every accepted-transition line; string-literal concatenation joins it to each row's
// text at compile time.
#define T "qoAP_ WIP016H4_BONJOUR_SELECTION_TRANSITION: "
// Prefix of every stale line; these lines carry from, why and refresh_required instead of op and
// to.
#define STALE "qoAP_ WIP016H4_BONJOUR_ENDPOINT_STALE: "

// The session's one pass over a chosen record, from the services it carries.
struct RecordRow {
  const char* name;
  // Brace-initialised in member order; the rows pass three names and one number, and
  // raop_by_port_only shows that an empty second name with 7000 in the number still reaches
  // RaopFound.
  ReceiverSelectionServices services;
  S next;
  // Whole expected log, each line ending in a newline; rows that stop early expect fewer lines.
  const char* lines;
  // Expected last_transition, in the form from->to:op.
  const char* last_transition;
  // Empty for rows that end without a stale verdict; for stale rows it repeats the why text.
  const char* last_error;
};

// The records are needed in turn: no_raop stops quietly at AirPlayFound with no error, while
// no_companion and manual_address end in EndpointStale with a reason naming what was missing.
const std::vector<RecordRow> kRecordRows = {
    {"all_three",
     {"Kitchen._airplay._tcp.local.", "AA@Kitchen._raop._tcp.local.", 7000, "Kitchen._companion-link._tcp.local."},
     S::MergedPhysicalDevice,
     T "op=receiver_selection_begin from=DiscoveryIdle to=Browsing endpoint_fresh=false\n"
     T "op=airplay_record_present from=Browsing to=AirPlayFound endpoint_fresh=false\n"
     T "op=raop_record_present from=AirPlayFound to=RaopFound endpoint_fresh=false\n"
     T "op=companion_record_present from=RaopFound to=CompanionFound endpoint_fresh=false\n"
     T "op=merged_airplay_raop_companion from=CompanionFound to=MergedPhysicalDevice endpoint_fresh=false\n",
     "CompanionFound->MergedPhysicalDevice:merged_airplay_raop_companion", ""},
    {"raop_by_port_only", {"Den._airplay._tcp.local.", "", 7000, "Den._companion-link._tcp.local."},
     S::MergedPhysicalDevice,
     T "op=receiver_selection_begin from=DiscoveryIdle to=Browsing endpoint_fresh=false\n"
     T "op=airplay_record_present from=Browsing to=AirPlayFound endpoint_fresh=false\n"
     T "op=raop_record_present from=AirPlayFound to=RaopFound endpoint_fresh=false\n"
     T "op=companion_record_present from=RaopFound to=CompanionFound endpoint_fresh=false\n"
     T "op=merged_airplay_raop_companion from=CompanionFound to=MergedPhysicalDevice endpoint_fresh=false\n",
     "CompanionFound->MergedPhysicalDevice:merged_airplay_raop_companion", ""},
    {"no_companion", {"Den._airplay._tcp.local.", "AA@Den._raop._tcp.local.", 0, ""}, S::EndpointStale,
     T "op=receiver_selection_begin from=DiscoveryIdle to=Browsing endpoint_fresh=false\n"
     T "op=airplay_record_present from=Browsing to=AirPlayFound endpoint_fresh=false\n"
     T "op=raop_record_present from=AirPlayFound to=RaopFound endpoint_fresh=false\n"
     STALE "from=RaopFound why=\"companion_record_missing_but_raop_usable\" refresh_required=true\n",
     "RaopFound->EndpointStale:companion_record_missing_but_raop_usable",
     "companion_record_missing_but_raop_usable"},
    {"no_raop", {"Den._airplay._tcp.local.", "", 0, "Den._companion-link._tcp.local."}, S::AirPlayFound,
     T "op=receiver_selection_begin from=DiscoveryIdle to=Browsing endpoint_fresh=false\n"
     T "op=airplay_record_present from=Browsing to=AirPlayFound endpoint_fresh=false\n",
     "Browsing->AirPlayFound:airplay_record_present", ""},
    {"manual_address", {"", "", 7000, ""}, S::EndpointStale,
     T "op=receiver_selection_begin from=DiscoveryIdle to=Browsing endpoint_fresh=false\n"
     STALE "from=Browsing why=\"airplay_record_missing_or_manual\" refresh_required=true\n",
     "Browsing->EndpointStale:airplay_record_missing_or_manual", "airplay_record_missing_or_manual"},
};

TEST(ReceiverSelection, RecordChoiceTable) {
  for (const RecordRow& row : kRecordRows) {
    SCOPED_TRACE(row.name);
    Sel m;
    // Reset leaves the machine in DiscoveryIdle, which is where each expected log's first from=
    // begins.
    m.reset("playback_worker_start");
    std::string log;
    receiver_selection_record_choice(m, row.services, log);
    EXPECT_EQ(log, row.lines);
    EXPECT_EQ(m.state(), row.next);
    EXPECT_EQ(m.last_transition(), row.last_transition);
    EXPECT_EQ(m.last_error(), row.last_error);
    // No record choice reaches EndpointFresh, so freshness stays false even after a merge.
    EXPECT_FALSE(m.endpoint_fresh());
  }
}

// Single moves from a given state.
struct MoveRow {
  const char* name;
  S start;
  bool stale;  // mark_stale instead of transition
  // State the transition is checked against; ignored when stale is true.
  S expected;
  S target;
  const char* text;
  // Expected return of transition; stale rows use true because the test leaves the verdict at its
  // default.
  bool verdict;
  S next;
  // Expected line without its newline; the test appends one after the kept prefix.
  const char* line;
  const char* last_error;
};

// refused shows that a mismatch between the expected and the current state leaves the state
// unchanged and writes a REJECT line plus an invalid_transition error; refused_unknown casts 12,
// outside the named states, which prints as Unknown. same_state shows a self-move is accepted.
const std::vector<MoveRow> kMoveRows = {
    {"stale_again", S::EndpointStale, true, S::DiscoveryIdle, S::DiscoveryIdle, "still_stale", true,
     S::EndpointStale, STALE "from=EndpointStale why=\"still_stale\" refresh_required=true", "still_stale"},
    {"to_fresh", S::EndpointSelected, false, S::EndpointSelected, S::EndpointFresh, "probe", true,
     S::EndpointFresh, T "op=probe from=EndpointSelected to=EndpointFresh endpoint_fresh=true", ""},
    {"same_state", S::Browsing, false, S::Browsing, S::Browsing, "again", true, S::Browsing,
     T "op=again from=Browsing to=Browsing endpoint_fresh=false", ""},
    {"refused", S::AirPlayFound, false, S::RaopFound, S::CompanionFound, "companion_record_present", false,
     S::AirPlayFound,
     "qoAP_ WIP016H4_BONJOUR_SELECTION_REJECT: op=companion_record_present expected=RaopFound actual=AirPlayFound",
     "invalid_transition op=companion_record_present expected=RaopFound actual=AirPlayFound"},
    {"refused_unknown", static_cast<S>(12), false, S::DiscoveryIdle, S::Browsing, "receiver_selection_begin",
     false, static_cast<S>(12),
     "qoAP_ WIP016H4_BONJOUR_SELECTION_REJECT: op=receiver_selection_begin expected=DiscoveryIdle actual=Unknown",
     "invalid_transition op=receiver_selection_begin expected=DiscoveryIdle actual=Unknown"},
};

#undef T
#undef STALE

TEST(ReceiverSelection, MoveTable) {
  for (const MoveRow& row : kMoveRows) {
    SCOPED_TRACE(row.name);
    Sel m;
    m.reset("playback_worker_start");
    std::string scratch;
    // The setup move jumps straight from DiscoveryIdle to the row's start state, even the
    // out-of-range 12, into a scratch log so only the row's own output is compared.
    ASSERT_TRUE(m.transition(S::DiscoveryIdle, row.start, "setup", scratch));
    // Captured so refused rows can prove a rejection leaves last_transition alone.
    const std::string transition_before = m.last_transition();
    // A pre-filled log checks that the machine appends rather than overwrites.
    std::string log = "kept\n";
    bool verdict = true;
    if (row.stale) {
      m.mark_stale(row.text, log);
    } else {
      verdict = m.transition(row.expected, row.target, row.text, log);
    }
    EXPECT_EQ(verdict, row.verdict);
    EXPECT_EQ(log, std::string("kept\n") + row.line + "\n");
    EXPECT_EQ(m.state(), row.next);
    EXPECT_EQ(m.last_error(), row.last_error);
    // Freshness is true only when the row ends in EndpointFresh, which here is only to_fresh.
    EXPECT_EQ(m.endpoint_fresh(), row.next == S::EndpointFresh);
    if (!row.verdict) {
      EXPECT_EQ(m.last_transition(), transition_before);
    }
  }
}

TEST(ReceiverSelection, SummaryAndNames) {
  Sel m;
  // Before any reset the summary shows last_transition=initial and no last_error field while the
  // error is empty.
  EXPECT_EQ(m.one_line("sel"), "sel: state=DiscoveryIdle endpoint_fresh=false last_transition=initial");
  m.reset("playback_worker_start");
  std::string log;
  // All-empty names with a zero number take the manual-address path, as in the matching table row.
  receiver_selection_record_choice(m, {"", "", 0, ""}, log);
  EXPECT_EQ(m.one_line("sel"),
            "sel: state=EndpointStale endpoint_fresh=false "
            "last_transition=Browsing->EndpointStale:airplay_record_missing_or_manual "
            "last_error=airplay_record_missing_or_manual");
  EXPECT_STREQ(Sel::name(S::Failed), "Failed");
  // 12 lies outside the named states and falls back to Unknown.
  EXPECT_STREQ(Sel::name(static_cast<S>(12)), "Unknown");
}

}  // namespace
}  // namespace qov
