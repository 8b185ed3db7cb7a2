// Play and Stop of the window reach the pair supervisor through the hooks the
// program installs: the pair launch reads the leg channel selects captured at
// Play and the two leg sliders; the Stop action ends the workers. Scripted
// fake workers (this program as its own worker); GTK on its own X server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/env.hpp"
#include "dualmono/supervisor_hooks.hpp"
#include "dualmono/supervisor_records.hpp"
#include "dualmono/supervisor_stop.hpp"
#include "dualmono/sync_barrier_supervisor.hpp"
#include "dualmono/worker_launch.hpp"
#include "playback/stop_requests.hpp"
#include "sources/file_source_fixtures.hpp"
#include "ui/capture_controls.hpp"
#include "ui/gain_latch.hpp"
#include "ui/pair_launch_hook.hpp"
#include "ui/ui_widgets.hpp"
#include "ui/volume_fanout_hook.hpp"

namespace qov {
namespace {

// Each leg device carries one address, so every launch in this suite has one stream address per
// leg.
AirRxDevice device_at(const std::string& addr) {
  AirRxDevice d;
  d.name = "Leg";
  d.addrs.push_back(addr);
  return d;
}

// waitpid(-1, WNOHANG) fails with ECHILD only when this process has no child at all. A child that
// still runs makes it return 0, and an unreaped zombie makes it return that child's pid, so both
// cases give false.
bool no_child_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// What the launcher gave a worker: its control file (volume and reason).
std::string control_of(const std::string& role) {
  // Scans a copy of the handle list and reads the first handle whose role matches. The result is
  // empty when no handle has that role, as after a stop, or when the control file cannot be read.
  for (const auto& h : dualmono7_copy_worker_handles()) {
    if (h.role != role) continue;
    std::ifstream in(h.control_file);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  return {};
}

// GTK is initialised once for the suite because the leg sliders are GTK ranges. Each test installs
// the supervisor hooks, and the globals it touched are put back at teardown.
class SupervisorHooks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display for GTK"; }
  void SetUp() override {
    // Clears any worker executable set earlier, so every launch here runs the scripted fake worker
    // named by fake_.
    dualmono7_set_worker_executable_for_test("");
    // launch_dualmono_pair and stop_release_homepod reach the supervisor only through these hooks.
    // Without them the launch is refused, as the second test shows.
    install_dualmono_supervisor_hooks();
  }
  void TearDown() override {
    // The workers and their IPC folders are stopped while the hooks are still in place. Then the
    // barrier threads end and the hooks are removed, so the next test starts with no supervisor
    // and no worker.
    qozypro_dualmono7_supervisor_stop_workers_impl(true);
    dualmoon_sync_barrier_threads_shutdown();
    set_dualmono_pair_launch_hook(nullptr);
    set_dualmono_worker_stop_hook(nullptr);
    // The sliders are unreffed at the end of the test, so these pointers are cleared before a
    // later launch could read a freed widget.
    g_ui.left_leg_scale = nullptr;
    g_ui.right_leg_scale = nullptr;
    // The next test sees the leg selects at 1 and 2 again, whatever this test stored.
    g_dualmono7_left_leg_channel_select.store(1);
    g_dualmono7_right_leg_channel_select.store(2);
  }
  // Every worker launched in this suite runs the single step "ready". ScopedEnv puts the variable
  // back when the fixture is destroyed.
  test::ScopedEnv fake_{"QOV_TEST_FAKE_WORKER", "ready"};
};

TEST_F(SupervisorHooks, PlayLaunchesThePairWithTheLegSelectsAndSlidersAndStopEndsIt) {
  test::LogCapture log;
  // The window's two leg sliders, on its grid of 0.1 dB.
  GtkWidget* left_scale = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, -110.0, 0.0, 0.1);
  GtkWidget* right_scale = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, -110.0, 0.0, 0.1);
  // The scales are never packed into a window, so ref_sink takes the floating reference and the
  // unrefs at the end free them.
  g_object_ref_sink(left_scale);
  g_object_ref_sink(right_scale);
  // -20.04 reaches the workers and the latch as -20.0, so the launch uses the slider value on the
  // 0.1 dB grid.
  gtk_range_set_value(GTK_RANGE(left_scale), -20.04);
  gtk_range_set_value(GTK_RANGE(right_scale), -7.0);
  g_ui.left_leg_scale = left_scale;
  g_ui.right_leg_scale = right_scale;
  // Captured at Play: a mono mix on the left, an unknown choice (7) on the right.
  g_dualmono7_left_leg_channel_select.store(3);
  // Select 3 shows as mono_mix_1_plus_2. The unknown 7 falls back to the right role's own source
  // channel 2, both in the worker channel and in the reported ui channel.
  g_dualmono7_right_leg_channel_select.store(7);

  // -33.0 and 30 reappear as volume_db and seconds in the start line. The legs take the slider
  // values instead of the master volume.
  ASSERT_TRUE(launch_dualmono_pair(device_at("127.0.0.2"), device_at("127.0.0.3"),
                                   AudioSourceMode::PipeWireOutputMonitor, "", false, 2, -1, "", -33.0, 30, false));
  EXPECT_EQ(log.count("DUALMONO7_SUPERVISOR_UNAVAILABLE"), 0u);
  ASSERT_EQ(dualmono7_copy_worker_handles().size(), 2u);
  const std::string start = log.first("DUALMONO7_SUPERVISOR_START:");
  EXPECT_NE(start.find(" volume_db=-33.000000 seconds=30 effective_worker_seconds=30 run_mode=finite_seconds "
                       "left_channel=mono_mix_1_plus_2 right_channel=source_channel_2_of_2 "
                       "ui_left_channel=mono_mix_1_plus_2 ui_right_channel=source_channel_2_of_2 "),
            std::string::npos)
      << start;
  EXPECT_NE(log.first("INITIAL_WORKER_VOLUME_CAPTURED:")
                .find("left_volume_db=-20.000000 right_volume_db=-7.000000 supervisor_volume_db=-33.000000"),
            std::string::npos)
      << log.first("INITIAL_WORKER_VOLUME_CAPTURED:");
  // The latch holds milli-dB: -20.0 dB is stored as -20000 and -7.0 dB as -7000.
  EXPECT_EQ(g_alpha16_left_gain_mdb.load(), -20000);
  EXPECT_EQ(g_alpha16_right_gain_mdb.load(), -7000);
  // Each worker's control file carries its own slider value, not the master -33.
  EXPECT_NE(control_of("left").find("volume_db=-20.000"), std::string::npos) << control_of("left");
  EXPECT_NE(control_of("right").find("volume_db=-7.000"), std::string::npos) << control_of("right");
  // The IPC folder is read now because the stop empties the handle list.
  const auto dir = dualmono7_copy_worker_handles().front().ipc_dir;

  // The window's Stop: the workers first, then the session's stop request.
  stop_release_homepod();
  // Each role is terminated exactly once.
  EXPECT_EQ(log.count("DUALMONO7_SUPERVISOR_TERMINATE_WORKER: role=left"), 1u);
  EXPECT_EQ(log.count("DUALMONO7_SUPERVISOR_TERMINATE_WORKER: role=right"), 1u);
  // The window's Stop ends the workers with recovery disabled.
  EXPECT_NE(log.first("DUALMONO7_SUPERVISOR_STOP_END:").find(" alpha15_disable_recovery=true "), std::string::npos);
  EXPECT_TRUE(dualmono7_copy_worker_handles().empty());
  EXPECT_TRUE(no_child_left());
  EXPECT_FALSE(std::filesystem::exists(dir));
  g_object_unref(left_scale);
  g_object_unref(right_scale);
}

TEST_F(SupervisorHooks, WithoutLegSlidersTheMasterVolumeAndDefaultSelectsApply) {
  test::LogCapture log;
  // The launch maps this select to the left role's source channel 1.
  g_dualmono7_left_leg_channel_select.store(0);  // out of 1..4: the role's own channel
  // -4 is also out of range, so the right leg gets source channel 2.
  g_dualmono7_right_leg_channel_select.store(-4);
  ASSERT_TRUE(launch_dualmono_pair(device_at("127.0.0.2"), device_at("127.0.0.3"),
                                   AudioSourceMode::PipeWireOutputMonitor, "", false, 2, -1, "", -12.34, 30, false));
  const std::string start = log.first("DUALMONO7_SUPERVISOR_START:");
  EXPECT_NE(start.find(" left_channel=source_channel_1_of_2 right_channel=source_channel_2_of_2 "), std::string::npos)
      << start;
  // Without sliders both legs take the master value on the 0.1 dB grid, -12.34 becoming -12.3,
  // while the supervisor keeps -12.34.
  EXPECT_NE(log.first("INITIAL_WORKER_VOLUME_CAPTURED:")
                .find("left_volume_db=-12.300000 right_volume_db=-12.300000 supervisor_volume_db=-12.340000"),
            std::string::npos)
      << log.first("INITIAL_WORKER_VOLUME_CAPTURED:");
  qozypro_dualmono7_supervisor_stop_workers();
  EXPECT_TRUE(no_child_left());
  // Removing the hook leaves the window without a supervisor: one refusal line.
  set_dualmono_pair_launch_hook(nullptr);
  // With the hook removed the launch returns false at once, logs one refusal and starts no worker.
  EXPECT_FALSE(launch_dualmono_pair(device_at("127.0.0.2"), device_at("127.0.0.3"),
                                    AudioSourceMode::PipeWireOutputMonitor, "", false, 2, -1, "", -33.0, 0, false));
  EXPECT_EQ(log.count("DUALMONO7_SUPERVISOR_UNAVAILABLE: pair_launch=refused"), 1u);
  EXPECT_TRUE(dualmono7_copy_worker_handles().empty());
}

TEST_F(SupervisorHooks, LegSliderReachesOnlyItsWorkerTheLatchAndTheSavedLaunch) {
  test::LogCapture log;
  // TearDown cleared the slider pointers, so both legs start at the master -33 dB.
  ASSERT_TRUE(launch_dualmono_pair(device_at("127.0.0.2"), device_at("127.0.0.3"),
                                   AudioSourceMode::PipeWireOutputMonitor, "", false, 2, -1, "", -33.0, 30, false));
  const std::string right_before = control_of("right");
  ASSERT_NE(right_before.find("volume_db=-33.000"), std::string::npos) << right_before;
  // Revisions are checked relative to this snapshot, since the latch is global across tests.
  const uint64_t rev0 = g_alpha16_gain_latch_revision.load();

  // The left slider at its floor (-110 dBFS).
  set_live_leg_volume(true, 3.1622776e-6f, "gtk_left_leg_slider");
  EXPECT_EQ(log.count("DUALMONO7_LIVE_LEG_VOLUME_SET: role=left gain=0.000003 dbfs=-110.000000 active_leg_handle=false "
                      "isolated_worker_process=true reason=gtk_left_leg_slider per_channel_volume_control=true "
                      "common_slider_unchanged=true"),
            1u);
  EXPECT_EQ(g_alpha16_left_gain_mdb.load(), -110000);
  EXPECT_EQ(g_alpha16_right_gain_mdb.load(), -33000);
  // Each accepted leg change bumps the revision by exactly one.
  EXPECT_EQ(g_alpha16_gain_latch_revision.load(), rev0 + 1);
  EXPECT_EQ(log.count("ALPHA17_GAIN_STATE_CHANGE: scope=left revision=" + std::to_string(rev0 + 1) +
                      " volume_db=-110.000000 source=supervisor_live_gain_latch"),
            1u);
  {
    // The pair config, read under its mutex, records the leg value, so a later launch from it
    // carries -110 for the left leg.
    std::lock_guard lock(g_alpha15_pair_cfg_mu);
    EXPECT_EQ(g_alpha15_pair_cfg.left_volume_db, -110.0);
    EXPECT_EQ(g_alpha15_pair_cfg.right_volume_db, -33.0);
  }
  EXPECT_NE(control_of("left").find("role=left volume_db=-110.000 reason=gtk_left_leg_slider "), std::string::npos)
      << control_of("left");
  EXPECT_EQ(control_of("right"), right_before);  // the other leg's worker is not touched
  // log.count matches part of a line, so these prefixes count every write line for that role.
  EXPECT_EQ(log.count("DUALMONO7_PATCH2_SUPERVISOR_VOLUME_IPC_WRITE: role=left pid="), 1u);
  EXPECT_NE(log.first("DUALMONO7_PATCH2_SUPERVISOR_VOLUME_IPC_WRITE:").find(" volume_db=-110.000000 control_file=\""),
            std::string::npos);
  EXPECT_NE(log.first("DUALMONO7_PATCH2_SUPERVISOR_VOLUME_IPC_WRITE:").find("\" wrote=true reason=gtk_left_leg_slider"),
            std::string::npos);

  // Unity gain on the right leg: 0 dBFS, latch 0.
  set_live_leg_volume(false, 1.0f, "gtk_right_leg_slider");
  // The shorter prefix here matches the DUALMONO7_ line as well.
  EXPECT_EQ(log.count("LIVE_LEG_VOLUME_SET: role=right gain=1.000000 dbfs=0.000000 "), 1u);
  // 1.0 gain is 0 dBFS, so the latch holds 0.
  EXPECT_EQ(g_alpha16_right_gain_mdb.load(), 0);
  EXPECT_NE(control_of("right").find("role=right volume_db=0.000 reason=gtk_right_leg_slider "), std::string::npos);

  // A gain that is not a number changes nothing anywhere.
  const std::string left_now = control_of("left");
  // A NaN gain is refused before any state changes. The revision stays at rev0 + 2, one bump each
  // for the left and the right change.
  set_live_leg_volume(true, std::nanf(""), "gtk_left_leg_slider");
  EXPECT_EQ(log.count("DUALMONO7_LIVE_LEG_VOLUME_REFUSED: role=left"), 1u);
  EXPECT_EQ(g_alpha16_left_gain_mdb.load(), -110000);
  EXPECT_EQ(g_alpha16_gain_latch_revision.load(), rev0 + 2);
  EXPECT_EQ(control_of("left"), left_now);

  // The master slider: both workers and the saved launch at its value.
  fan_out_master_volume(-20.0);
  EXPECT_NE(control_of("left").find("volume_db=-20.000 reason=gtk_value_changed_dbfs_slider "), std::string::npos);
  EXPECT_NE(control_of("right").find("volume_db=-20.000 reason=gtk_value_changed_dbfs_slider "), std::string::npos);
  EXPECT_EQ(log.count("DUALMONO7_PATCH2_SUPERVISOR_MASTER_VOLUME_IPC_WRITE: role="), 2u);
  {
    std::lock_guard lock(g_alpha15_pair_cfg_mu);
    EXPECT_EQ(g_alpha15_pair_cfg.volume_db, -20.0);
    EXPECT_EQ(g_alpha15_pair_cfg.left_volume_db, -20.0);
    EXPECT_EQ(g_alpha15_pair_cfg.right_volume_db, -20.0);
  }

  // No pair running: the latch still follows, no control file is written.
  qozypro_dualmono7_supervisor_stop_workers_impl(true);
  set_live_leg_volume(false, 0.1f, "gtk_right_leg_slider");
  // 0.1 gain is 20·log10(0.1) = -20 dB, so the latch holds -20000.
  EXPECT_EQ(g_alpha16_right_gain_mdb.load(), -20000);
  EXPECT_EQ(g_alpha16_gain_latch_revision.load(), rev0 + 3);
  EXPECT_EQ(log.count("PATCH2_SUPERVISOR_VOLUME_IPC_WRITE: role=right"), 1u);  // only the one before the stop
}

}  // namespace
}  // namespace qov
