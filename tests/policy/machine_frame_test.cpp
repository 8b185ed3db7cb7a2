/*
 * Checks the shared name lookup policy_enum_name against a two-entry table, then uses two concrete
 * machines to show that transitions append TRANSITION or REJECT lines in call order, and that
 * reset shapes the summary.
 */
#include "policy/machine_frame.hpp"

#include <gtest/gtest.h>

#include "policy/cold_start.hpp"
#include "policy/receiver_network_epoch.hpp"

namespace qov {
namespace {

enum class Tiny : uint32_t { A = 0, B };
// Two names for two enumerators, so 2 is the first value past the table.
constexpr std::array<const char*, 2> kTinyNames = {"A", "B"};

TEST(MachineFrame, NameTablesEndInUnknown) {
  EXPECT_STREQ(policy_enum_name(kTinyNames, Tiny::B), "B");
  EXPECT_STREQ(policy_enum_name(kTinyNames, static_cast<Tiny>(2)), "Unknown");
  // The largest uint32_t value must also fall back to "Unknown".
  EXPECT_STREQ(policy_enum_name(kTinyNames, static_cast<Tiny>(0xffffffffu)), "Unknown");
}

TEST(MachineFrame, LinesAccumulateInCallOrder) {
  QoZyproReceiverNetworkEpochMachine m;
  m.reset(1, "playback_worker_start");
  std::string log = "before\n";
  EXPECT_TRUE(m.transition(QoZyproReceiverNetworkEpochMachine::State::Idle,
                           QoZyproReceiverNetworkEpochMachine::State::Idle, "same", log));
  // Refused because the machine is Idle, not Fresh; its REJECT line lands after the earlier
  // TRANSITION in the same text.
  EXPECT_FALSE(m.transition(QoZyproReceiverNetworkEpochMachine::State::Fresh,
                            QoZyproReceiverNetworkEpochMachine::State::Pairing, "wrong", log));
  EXPECT_EQ(log,
            "before\n"
            "qoAP_ RC3A_RECEIVER_NETWORK_FSM_TRANSITION: session_id=1 op=same from=Idle to=Idle\n"
            "qoAP_ RC3A_RECEIVER_NETWORK_FSM_REJECT: session_id=1 op=wrong expected=Fresh actual=Idle\n");
  // Still the accepted Idle->Idle move, so the refused move did not overwrite last_transition.
  EXPECT_EQ(m.last_transition(), "Idle->Idle:same");
}

TEST(MachineFrame, UnknownStateInSummary) {
  QoZyproColdStartBootstrapMachine m;
  m.reset(2, "playback_worker_start");
  std::string log;
  // force sets the state with no expected-state check, here to 40, which has no name.
  m.force(static_cast<QoZyproColdStartBootstrapMachine::State>(40), "odd", log);
  EXPECT_NE(m.one_line("cold_start_fsm").find(" state=Unknown "), std::string::npos);
  // After the second reset the summary has no last_error field and ends with the reset reason.
  m.reset(2, "playback_worker_start");
  EXPECT_EQ(m.one_line("t").find("last_error"), std::string::npos);
  EXPECT_TRUE(m.one_line("t").ends_with(" last_transition=reset:playback_worker_start"));
}

}  // namespace
}  // namespace qov
