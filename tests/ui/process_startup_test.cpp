// The real program on a real X server: `qovask` started as a user starts it
// logs its 26 start-up lines in the window's order (and the tree's line), with "Ready." before the
// tray's line. Its echo of the log on standard output is read through a pipe;
// the child is stopped by its process id once the last line arrived.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Expected {
  std::string text;
  bool prefix_only = false;  // the line begins with text (its rest depends on the build)
};

// Lines 1 to 18 and 20 to 26; line 19 (the sink list) depends on the
// machine's PipeWire and is checked apart. Between lines 7 and 8 the first
// receiver tree rebuild, with no receiver yet, says so for its two
// destination combos.
const std::vector<Expected> kBeforeSinkList = {
    {"qoVASKgtk ALPHA04_LINUX_GTK_THEME_AND_VOLUME_FIX: forced_win32_theme=false native_fedora_gtk3=true "
     "volume_scale_css=true master_to_worker_atomic_ipc=true"},
    {"qoVASKgtk VOLUME_SLIDER_DBFS_POLICY: range=-110.0..0.0dBFS drag_keyboard_step_db=0.1 mouse_wheel_step_db=0.5 "
     "wheel_event_consumed=true smooth_scroll_accumulated=true step_count=1100 default_snap=-33.0dBFS safe_start=true "
     "min_width_px=280 expands_with_main_window=true coarse_ticks=20dB fine_ticks=5dB "
     "backend_gain_conversion=pow10(db/20)_attenuation_only"},
    {"qoVASKgtk ALPHA17A_GAIN_FINE_WHEEL_POLICY: master_db_per_detent=0.5 left_db_per_detent=0.5 "
     "right_db_per_detent=0.5 gtk_default_scroll_consumed=true smooth_scroll_accumulated=true "
     "drag_keyboard_grid_db=0.1 safety_goal=avoid_coarse_gain_jump_audio_shock"},
    {"qoVASKgtk ALPHA17A_SAFE_INITIAL_GAIN: master_db=-33.0 left_db=-33.0 right_db=-33.0 linear_gain=0.0223872114 "
     "rationale=startup_audio_shock_protection user_adjustable=true max_db=0.0 "
     "recovery_uses_live_alpha16_gain_latch=true"},
    {"qoAP_ WIN015_SECOND_RECEIVER_VOLUME_CONTROL_REMOVED: only_source_dbfs_slider_remains=true "
     "receiver_SET_PARAMETER_volume_disabled=true"},
    {"qoVASKgtk DUALMONO7_UNIFIED_SHELL_CONTROLS_READY: per_leg_destination_dropdowns=true "
     "per_leg_channel_dropdowns=true per_leg_volume_sliders=true per_leg_meter_labels=true "
     "shared_wasapi_capture_clock_target=false two_worker_processes=true absolute_start_schedule=true "
     "supervisor_gain_meter_ipc=dualmoon_patch1_background_meter_ipc "
     "replicates_two_instance_workaround_inside_one_shell=true"},
    {"qoVASKgtk ALAC_LANE_GUI_SELECTED: mode_index=2 ", true},
    {"qoVASKgtk DUALMONO7_LEG_DESTINATION_COMBOS_READY: receiver_count=0 valid=false"},
    {"qoVASK BUILD_BANNER: ", true},
    {"qoAP_ VERSION_PROOF: version=", true},
    {"qoAP_ RC1_GUI_READY: context_menu=true wrap=true obsolete_buttons_removed=true crash_context=true"},
    {"qoVASK RECEIVER_TREE_READY: receiver_tree=true pair_or_single=true wasapi_loopback_sender=true "
     "bonjour_mdns_ipv4_ipv6=true"},
    {"qoVASKgtk NETWORK_SAFE_RTP_GUARD: rtx_cache=profile_dynamic socket_buffers=best_effort "
     "rtp_clock_untouched=true"},
    {"qoVASKgtk STOP_SOURCE_AUDIT_READY: typed_stop=true stale_guard=true worker_exception_fails=true"},
    {"qoAP_ GUI_PATCH_PROOF: rtp_clock_untouched=true feedback_untouched=true meter=25hz lab_modes=guarded"},
    {"qoAP_ CODEC_BACKEND_DROPDOWN_READY: production_modes=0_4 lab=guarded default=mode0_native_apple_PT96"},
    {"qoAP_ LOGGING_POLICY_READY: qozeqx=false qoZEQrt=false qoALAC=false hotpath=false context_menu=true "
     "worker_scans=true"},
    {"qoVASKgtk CODEC_BACKEND_DROPDOWN_READY: modes=prod0_4 lab_guarded=true env_force_own=false "
     "env_oracle_gate=false"},
    {"qoVASK DISK_LOGS_READY: qozeqx=false qoZEQrt=false qoALAC=false hotpath=false latcreep=false "
     "crash_guard=false release_total_disk_silent=true sidecar=false diagnostics_ui=false"},
};

const std::vector<Expected> kAfterSinkList = {
    {"qoVASKgtk STEREO_LEVEL_METER_READY: source=DualMoon_worker_meter draw=25hz poll=25hz label=1hz"},
    {"qoVASKgtk LATENCY_GOVERNOR_READY: profiles=60ms,2000ms ceiling=8pkt/2816f packet=352 patch10c=true "
     "pt85_pt84_resync=true no_flush_rebuild=true"},
    {"qoAP_RC1 PRODUCT_DEFAULTS_READY: file=2000ms wasapi=60ms tone=60ms alac=auto_native_apple lab_guards=off "
     "exp30=false strict_m11=true"},
    {"qoT103 HIDDEN_LAB_ALIGNMENT: type96=product type103=hidden_lab packet=352"},
    {"Ready."},
    // No tray host on the test's X server: the icon is created and probed.
    {"qoVASK TRAY_PROBE: gtk_status_icon=true backend=x11 awaiting_embed=true"},
    {"qoVASKgtk ALPHA05_GTK_SCALE_FACTOR_FIX: tray_creation_after_window_realize=true "
     "wayland_legacy_tray_skipped=true popup_uses_pointer_api=true"},
};

bool matches(const std::string& line, const Expected& e) {
  return e.prefix_only ? line.rfind(e.text, 0) == 0 : line == e.text;
}

// The program's standard output, line by line, without the sink's stamps,
// until `last` arrived or the time is up.
class ProgramUnderTest {
 public:
  bool start(std::string& reason) {
    int fds[2];
    if (pipe(fds) != 0) {
      reason = "pipe failed";
      return false;
    }
    pid_ = fork();
    if (pid_ < 0) {
      reason = "fork failed";
      return false;
    }
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      setenv("QOZYGTK_CONSOLE_LOG", "1", 1);
      execl(QOV_QOVASK_PROGRAM, QOV_QOVASK_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    return true;
  }

  std::vector<std::string> read_until(const std::string& last, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string pending;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;  // the program ended
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        const std::size_t stamp = line.find(" log_utc=");
        if (stamp != std::string::npos) line.erase(stamp);
        lines_.push_back(line);
        if (line.rfind(last, 0) == 0) return lines_;
      }
    }
    return lines_;
  }

  ~ProgramUnderTest() {
    if (fd_ >= 0) close(fd_);
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::vector<std::string> lines_;
};

TEST(QovaskProcess, StartUpLinesInOrderEndingInReady) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "no X display: this test runs under tests/ui/with_xvfb.sh";
  ProgramUnderTest program;
  std::string reason;
  ASSERT_TRUE(program.start(reason)) << reason;
  // Generous: the machine may be loaded by parallel builds.
  const std::vector<std::string> lines = program.read_until(kAfterSinkList.back().text, 120000);

  std::size_t at = 0;
  auto next = [&]() -> std::string { return at < lines.size() ? lines[at++] : std::string("(no more lines)"); };
  for (std::size_t i = 0; i < kBeforeSinkList.size(); ++i) {
    const std::string line = next();
    EXPECT_TRUE(matches(line, kBeforeSinkList[i])) << "start-up line " << i + 1 << ": " << line;
  }
  // Line 19: the sink list (at least its count line), up to the meter line.
  std::size_t sink_lines = 0;
  while (at < lines.size() && !matches(lines[at], kAfterSinkList.front())) {
    const char* form = sink_lines == 0 ? "Refresh PipeWire Output Sinks: count=" : "  [";
    EXPECT_EQ(lines[at].rfind(form, 0), 0u) << "in the sink list: " << lines[at];
    ++at;
    ++sink_lines;
  }
  EXPECT_GE(sink_lines, 1u);
  for (std::size_t i = 0; i < kAfterSinkList.size(); ++i) {
    const std::string line = next();
    EXPECT_TRUE(matches(line, kAfterSinkList[i])) << "start-up line " << i + 20 << ": " << line;
  }
  EXPECT_EQ(at, lines.size()) << "lines after the last start-up line";
}

}  // namespace
