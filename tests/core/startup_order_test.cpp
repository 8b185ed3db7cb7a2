// The process-wide objects of the real program come into being before main
// in the start-up table's order and go after main in the reverse order, and
// none of them is left out by the linker. Read from qovask itself under gdb:
// each object registers its destructor as its construction ends, and exit
// calls the registered destructors.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace {

// The rows of the start-up table that exist in this program, in table order.
// Rows that come with later work are added here at their place.
const std::vector<std::string> kTableRows = {
    "qov::g_dualmoon_tonetest_workers2_worker_role[abi:cxx11]",
    "qov::g_dualmoon_tonetest_workers2_worker_status_file[abi:cxx11]",
    "qov::g_state",
    "qov::g_stop_audit",
    "qov::g_playback_thread",
    "qov::(anonymous namespace)::g_patch5_crash_context",
    "qov::g_alpha09_pair_broker_thread",
    "qov::g_alpha09_pair_left_fifo[abi:cxx11]",
    "qov::g_alpha09_pair_right_fifo[abi:cxx11]",
    "qov::g_dualmono7_wasapi_endpoint_rows",
    "qov::g_dualmono7_destination_rows",
    "qov::g_scan_thread",
    "qov::g_dualmoon_sync_rtp_egress1_worker",
    "qov::g_dualmono7_worker_handles",
    "qov::g_alpha15_pair_cfg",
    "qov::g_dualmoon_supervisor_meter_ipc_thread",
    "qov::g_dualmoon_tonetest_workers2_left_final_status",
    "qov::g_dualmoon_tonetest_workers2_right_final_status",
    "qov::g_live_rtx_cache",
    "qov::g_pw_diag",
};

struct Trace {
  std::vector<std::string> constructed;  // before main, table rows only
  std::vector<std::string> destroyed;    // after exit began, table rows only
  bool saw_main = false;
  bool saw_exit = false;
};

bool is_row(const std::string& name) {
  for (const auto& r : kTableRows) {
    if (r == name) return true;
  }
  return false;
}

Trace read_trace(const std::string& out) {
  Trace t;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "QOV_AT_MAIN") t.saw_main = true;
    if (line == "QOV_AT_EXIT") t.saw_exit = true;
    const std::string c = "QOV_CONSTRUCTED ";
    const std::string d = "QOV_DESTROYED ";
    if (line.rfind(c, 0) == 0 && !t.saw_main && is_row(line.substr(c.size()))) {
      t.constructed.push_back(line.substr(c.size()));
    }
    if (line.rfind(d, 0) == 0 && t.saw_exit && is_row(line.substr(d.size()))) {
      t.destroyed.push_back(line.substr(d.size()));
    }
  }
  return t;
}

TEST(StartupOrder, RealBinaryBuildsTheTableInOrderAndTearsItDownInReverse) {
  // The worker marker makes the program return from main at once (exit
  // status 2), so static destruction runs without a display.
  const auto r = qov::test::run_program(
      {"/usr/bin/gdb", "-batch", "-nx", "-x", QOV_STARTUP_GDB_SCRIPT, "--args", QOVASK_BINARY,
       "--qozypro-dualmono7-worker"},
      {"ASAN_OPTIONS=detect_leaks=0:halt_on_error=1"});
  ASSERT_TRUE(r.exited) << r.output;
  const Trace t = read_trace(r.output);
  ASSERT_TRUE(t.saw_main) << r.output;
  ASSERT_TRUE(t.saw_exit) << r.output;
  EXPECT_EQ(t.constructed, kTableRows) << r.output;
  const std::vector<std::string> reversed(kTableRows.rbegin(), kTableRows.rend());
  EXPECT_EQ(t.destroyed, reversed) << r.output;
}

}  // namespace
