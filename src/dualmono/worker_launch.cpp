/*
 * Starts one worker process for one leg of the dual-mono pair. qozypro_dualmono7_launch_one_worker
 * resolves the executable (a test override or /proc/self/exe), picks the stream address and the
 * IPC file paths, and writes the first control file. It builds the argument list with
 * dualmono7_worker_argv and spawns the child in a process group of its own. The handle is filled
 * and room is reserved in g_dualmono7_worker_handles before the spawn, so a successful spawn
 * leaves only a push_back into reserved room.
 */
#include "dualmono/worker_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "discovery/stream_choice.hpp"
#include "dualmono/control_file.hpp"
#include "dualmono/supervisor_records.hpp"
#include "state/shared_state.hpp"

extern char** environ;

namespace qov {

namespace {

std::mutex g_exe_override_mu;
// Empty unless a test set it; an empty override means /proc/self/exe is used.
std::string g_exe_override;  // under g_exe_override_mu

void launch_fail(const std::string& role, const std::string& reason, const std::string& extra) {
  tx_log("qoVASKgtk DUALMONO7_WORKER_LAUNCH_FAIL: role=" + role + " reason=" + reason + (extra.empty() ? "" : " " + extra));
}

// Preference: the preferred stream IPv4, then any preferred stream IP, then the first listed
// address. It is empty when the device lists none, which the launch refuses.
std::string target_address(const AirRxDevice& dev) {
  if (auto v4 = preferred_stream_ipv4(dev)) return *v4;
  if (auto ip = preferred_stream_ip(dev)) return *ip;
  if (!dev.addrs.empty()) return dev.addrs.front();
  return {};
}

int current_lane() {
  std::lock_guard lock(g_state.mu);
  return g_state.alac_lane;
}

}  // namespace

void dualmono7_set_worker_executable_for_test(const std::string& path) {
  std::lock_guard lock(g_exe_override_mu);
  g_exe_override = path;
}

// Lanes 0 to 4 pass through; anything else, e.g. -1 or 9, becomes 2.
int dualmono7_worker_lane(int lane) { return lane >= 0 && lane <= 4 ? lane : 2; }

const char* dualmono7_lane_name(int lane) {
  switch (dualmono7_worker_lane(lane)) {
    case 0: return "auto_native_apple_ONLY";
    case 1: return "native_apple_reference_decode_gate";
    case 2: return "qoown_safe_escape_production";
    case 3: return "qoown_ag0_gated_HYBRID_send_native_fallback";
    default: return "qoALACenc_OracleKVBGold";
  }
}

const char* dualmono7_launch_source_word(AudioSourceMode source) {
  switch (source) {
    case AudioSourceMode::AudioFile: return "audiofile";
    case AudioSourceMode::TestTone: return "testtone";
    default: return "pipewire";
  }
}

// One decimal, e.g. -12.34 becomes -12.3 on the command line.
std::string dualmono7_volume_arg(double volume_db) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.1f", volume_db);
  return buf;
}

// Every option is passed as --name=value even when empty. The audio path is blanked and loop is 0
// unless the source is a file, tone channels is 1 only for a test tone asking 1, and the lane is
// clamped.
std::vector<std::string> dualmono7_worker_argv(const std::string& exe, const DualmonoWorkerLaunch& l,
                                               const std::string& target_ip, int lane,
                                               const std::string& control_file, const std::string& meter_file,
                                               const std::string& health_file, const std::string& tone_status_file) {
  const bool file = l.source == AudioSourceMode::AudioFile;
  const bool tone = l.source == AudioSourceMode::TestTone;
  return {exe,
          "--qozypro-dualmono7-worker",
          "--role=" + l.role,
          "--target-ip=" + target_ip,
          std::string("--source=") + dualmono7_launch_source_word(l.source),
          "--audio-path=" + (file ? l.audio_path : std::string()),
          std::string("--loop-audio-file=") + (file && l.loop_audio_file ? "1" : "0"),
          std::string("--tone-channels=") + (tone && l.tone_channels == 1 ? "1" : "2"),
          "--channel-select=" + std::to_string(l.channel_select),
          "--endpoint-ordinal=" + std::to_string(l.endpoint_ordinal),
          "--endpoint-id=" + l.endpoint_id,
          "--volume-db=" + dualmono7_volume_arg(l.volume_db),
          "--alac-backend-mode=" + std::to_string(dualmono7_worker_lane(lane)),
          "--control-file=" + control_file,
          "--meter-file=" + meter_file,
          "--alpha15-health-file=" + health_file,
          "--tone-status-file=" + tone_status_file,
          "--sync-epoch=" + l.sync_epoch,
          "--sync-ready-file=" + l.sync_ready_file,
          "--sync-go-file=" + l.sync_go_file,
          "--alpha09-pcm-fifo=" + l.pcm_fifo,
          "--alpha09-pair-seq=" + std::to_string(l.pair_seq),
          "--alpha09-pair-ts=" + std::to_string(l.pair_ts),
          "--seconds=" + std::to_string(l.seconds),
          "--start-unix-ms=" + std::to_string(l.start_unix_ms)};
}

bool qozypro_dualmono7_launch_one_worker(const DualmonoWorkerLaunch& l) {
  // The lane comes from the shared state under its lock, clamped to 0 to 4.
  const int lane = dualmono7_worker_lane(current_lane());

  std::string exe;
  {
    std::lock_guard lock(g_exe_override_mu);
    exe = g_exe_override;
  }
  if (exe.empty()) {
    char buf[4097] = {};
    // readlink writes no terminator, so exe takes exactly n bytes; the buffer keeps one spare
    // zeroed byte.
    const ssize_t n = ::readlink("/proc/self/exe", buf, 4096);
    if (n <= 0 || n > 4096) {
      launch_fail(l.role, "readlink_proc_self_exe_failed", "errno=" + std::to_string(errno));
      return false;
    }
    exe.assign(buf, static_cast<std::size_t>(n));
  }

  const std::string target_ip = target_address(l.device);
  // Paths are named from ipc_dir, role and start_unix_ms; the tone status path exists only for a
  // test tone and is empty otherwise.
  const std::string control = qozypro_dualmono7_make_ipc_path(l.ipc_dir, l.role, l.start_unix_ms, "control");
  const std::string meter = qozypro_dualmono7_make_ipc_path(l.ipc_dir, l.role, l.start_unix_ms, "meter");
  const std::string health = qozypro_dualmono7_make_ipc_path(l.ipc_dir, l.role, l.start_unix_ms, "alpha15_health");
  const std::string tone = l.source == AudioSourceMode::TestTone
                               ? qozypro_dualmono7_make_ipc_path(l.ipc_dir, l.role, l.start_unix_ms, "tone_status")
                               : std::string();

  (void)qozypro_dualmono7_write_control_file(control, l.role, l.volume_db, "initial_launch_volume");

  // The control file above is written before this check; its result is not looked at.
  if (target_ip.empty()) {
    launch_fail(l.role, "no_stream_ip_for_device",
                "device=\"" + escape_peer_text(qozygtk_device_node_name_for_keyword(l.device)) + "\"");
    return false;
  }
  if (l.source == AudioSourceMode::AudioFile && l.audio_path.empty()) {
    launch_fail(l.role, "audiofile_source_without_audio_path", "");
    return false;
  }

  const std::vector<std::string> args = dualmono7_worker_argv(exe, l, target_ip, lane, control, meter, health, tone);
  // argv points into args, which lives until after the spawn; posix_spawn needs the closing null
  // entry.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The handle, all but the pid, and room for it in the list, before the
  // worker exists. Only a launch and the stop change the list, both under the
  // pair-operation lock, so the room is still there after the spawn.
  QoZyproDualmono7WorkerHandle h;
  h.role = l.role;
  h.target_ip = target_ip;
  h.control_file = control;
  h.meter_file = meter;
  h.alpha15_health_file = health;
  h.tone_status_file = tone;
  h.sync_status_file = l.sync_ready_file;
  h.sync_go_file = l.sync_go_file;
  h.sync_epoch = l.sync_epoch;
  h.ipc_dir = l.ipc_dir;
  h.start_unix_ms = l.start_unix_ms;
  {
    std::lock_guard lock(g_dualmono7_supervisor_mu);
    g_dualmono7_worker_handles.reserve(g_dualmono7_worker_handles.size() + 1);
  }

  // posix_spawn does the child's part in one step and reports a failed
  // execv to the parent (the plain fork/execv of old reported success and
  // left a child that exited 127): a process group of its own (setpgid),
  // every descriptor above 2 closed (close_range), no blocked signal, and
  // the broken-pipe signal back at its default (the supervisor ignores it).
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  // rc chains the setup steps: the first nonzero return skips the rest and is reported with the
  // reason fork_failed.
  int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  sigaddset(&dflt, SIGTERM);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Process group 0 makes the child's own pid its group id.
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &dflt);
  pid_t pid = -1;
  // fork_failed covers every failure before posix_spawn itself; execv_failed covers a nonzero
  // result from posix_spawn.
  const char* reason = "fork_failed";
  if (rc == 0) {
    rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
    if (rc != 0) reason = "execv_failed";
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0 || pid <= 0) {
    // posix_spawn and its setup return the error number instead of setting errno, so rc is logged
    // under errno.
    launch_fail(l.role, reason, "errno=" + std::to_string(rc) + " exe=\"" + escape_peer_text(exe) + "\"");
    return false;
  }

  // Once the worker runs, registering it takes no memory, so it cannot fail:
  // no worker streams without the stop knowing it.
  h.pid = static_cast<int>(pid);
  {
    std::lock_guard lock(g_dualmono7_supervisor_mu);
    g_dualmono7_worker_handles.push_back(std::move(h));
  }
  tx_log("qoVASKgtk DUALMONO7_WORKER_LAUNCHED: role=" + l.role + " pid=" + std::to_string(pid) + " target_ip=\"" +
         escape_peer_text(target_ip) + "\" source=" + dualmono7_launch_source_word(l.source) +
         " endpoint_ordinal=" + std::to_string(l.endpoint_ordinal) + " endpoint_id=\"" +
         escape_peer_text(l.endpoint_id) + "\" alac_backend_mode=" + std::to_string(lane) + " alac_backend=\"" +
         dualmono7_lane_name(lane) + "\" force_own_alac352=" + (lane >= 2 ? "true" : "false") +
         " sync_epoch=" + l.sync_epoch + " process_api=fork_execv process_model=isolated_single_receiver_worker");
  return true;
}

}  // namespace qov
