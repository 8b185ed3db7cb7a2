/*
 * Launches one stereo pair of worker processes, a left one and a right one, in
 * dualmono7_supervisor_launch_pair, with small helpers that build its log lines. The launch holds
 * the pair-operation lock from start to end. Its steps run in this order: stop the old workers,
 * pick the channel selects and leg volumes (saved state on a recovery, the request on a fresh
 * launch), and make the launch's private IPC folder. For PipeWire sound it then starts the shared
 * broker, launches both legs, and finally starts the meter thread and the READY/GO barrier, or
 * tears everything down. A scope guard undoes the launch on any unplanned exit until handed_over
 * is set.
 */
#include "dualmono/pair_launch.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/clock.hpp"
#include "core/log_sink.hpp"
#include "core/scope_exit.hpp"
#include "core/text.hpp"
#include "discovery/stream_choice.hpp"
#include "dualmono/health_poll.hpp"
#include "dualmono/meter_ipc.hpp"
#include "dualmono/pair_broker.hpp"
#include "dualmono/supervisor_records.hpp"
#include "dualmono/supervisor_stop.hpp"
#include "dualmono/sync_barrier_supervisor.hpp"
#include "dualmono/tonetest_supervisor.hpp"
#include "dualmono/worker_launch.hpp"
#include "rtp/epoch.hpp"
#include "ui/gain_latch.hpp"
#include "ui/volume_grid.hpp"

namespace qov {

namespace {

const char* b(bool v) { return v ? "true" : "false"; }

// Formats with "%f", so six decimals always follow the point: -6.5 logs as "-6.500000".
std::string fmt_f(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%f", v);
  return buf;
}

// Quoting keeps a value with spaces inside one log field; escape_peer_text handles the text
// itself.
std::string q(const std::string& s) { return "\"" + escape_peer_text(s) + "\""; }

// A fresh launch has no expected epoch and always passes. A relaunch passes only while the epoch
// it was planned under is still current.
bool epoch_still(const PairLaunchRequest& r) {
  return !r.expected_control_epoch || *r.expected_control_epoch == g_alpha15_control_epoch.load();
}

// lstat checks the path itself, so a symlink counts as existing without following it. A missing
// path is skipped. A path that exists but will not unlink counts in existed only.
void stale_cleanup(const std::vector<std::string>& paths, int& existed, int& removed) {
  for (const auto& p : paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    ++existed;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
}

}  // namespace

// Value 0 has its own name here. Any value outside 0..4 logs as "unknown".
const char* dualmono7_channel_select_long_name(int s) {
  switch (s) {
    case 0: return "role_default_or_stereo_LR_unchanged";
    case 1: return "source_channel_1_of_2";
    case 2: return "source_channel_2_of_2";
    case 3: return "mono_mix_1_plus_2";
    case 4: return "silence";
    default: return "unknown";
  }
}

// Unlike the long name, 0 and every unlisted value share "role_default".
const char* dualmono7_channel_select_short_name(int s) {
  switch (s) {
    case 1: return "1/2_only";
    case 2: return "2/2_only";
    case 3: return "mono_mix_1_plus_2";
    case 4: return "silence";
    default: return "role_default";
  }
}

// Reached only for a value outside the three enumerators, since every case returns.
const char* dualmono7_source_long_name(AudioSourceMode source) {
  switch (source) {
    case AudioSourceMode::AudioFile: return "Audio File";
    case AudioSourceMode::PipeWireOutputMonitor: return "PipeWire Output Monitor";
    case AudioSourceMode::TestTone: return "Test Tone";
  }
  return "Unknown";
}

bool dualmono7_supervisor_launch_pair(const PairLaunchRequest& r) {
  std::lock_guard op(g_dualmono7_pair_op_mu);
  // A cancelled relaunch returns before it stops anything, so the pair state stays as the Stop
  // left it.
  if (!epoch_still(r)) {
    tx_log("qoVASKgtk DUALMONO7_SUPERVISOR_RELAUNCH_CANCELLED: reason=control_epoch_changed stop_wins=true");
    return false;
  }

  // The old pair and the recovery state.
  int left_select = 1, right_select = 2;
  // A recovery keeps the gain latches, counters and control epoch. It reuses the channel selects
  // saved by the last fresh launch, read only after the old workers are gone.
  if (r.recovery_launch) {
    dualmono7_supervisor_stop_workers_locked(false);
    std::lock_guard lock(g_alpha15_pair_cfg_mu);
    left_select = g_alpha15_pair_cfg.left_channel_select;
    right_select = g_alpha15_pair_cfg.right_channel_select;
  } else {
    // A fresh launch clears the gain latches and recovery counters and disarms recovery. It raises
    // the control epoch, so a recovery planned under the old epoch gives up at its next check, and
    // it restarts the generation count at 1.
    g_alpha16_left_gain_mdb.store(kGainLatchNone);
    g_alpha16_right_gain_mdb.store(kGainLatchNone);
    g_alpha16_gain_latch_revision.store(0);
    g_alpha15_recovery_armed.store(false);
    g_alpha15_control_epoch.fetch_add(1);
    g_alpha15_pair_generation.store(1);
    g_alpha15_recovery_requests.store(0);
    g_alpha15_recovery_successes.store(0);
    g_alpha15_recovery_failures.store(0);
    g_alpha15_health_recoveries.store(0);
    dualmono7_supervisor_stop_workers_locked(false);
    // An out-of-range window select falls back per leg: 0 or 7 becomes 1 on the left and 2 on the
    // right.
    left_select = r.ui_left_channel_select >= 1 && r.ui_left_channel_select <= 4 ? r.ui_left_channel_select : 1;
    right_select = r.ui_right_channel_select >= 1 && r.ui_right_channel_select <= 4 ? r.ui_right_channel_select : 2;
  }
  // These copies keep what was asked for, logged beside the effective selects that a file or tone
  // launch overwrites just below.
  const int ui_left = left_select, ui_right = right_select;

  // Values of the launch.
  const bool file = r.source == AudioSourceMode::AudioFile;
  const bool tone = r.source == AudioSourceMode::TestTone;
  const bool pipewire = r.source == AudioSourceMode::PipeWireOutputMonitor;
  const std::string word = dualmono7_launch_source_word(r.source);
  // A tone worker gets 0 seconds, so it runs until the supervisor stops it, whatever the request
  // says.
  const uint32_t eff_seconds = tone ? 0 : r.seconds;
  if (file || tone) {
    left_select = 1;
    right_select = 2;
  }
  // For a file, 0 seconds means continuous play, so looping is forced on even with the loop option
  // off.
  const bool auto_loop = file && r.seconds == 0;
  const bool eff_loop = file && (auto_loop || r.loop_audio_file);
  // Both workers share this start stamp, 1800 ms ahead. The sync epoch is "<stamp>_<source word>".
  const uint64_t start_unix_ms = now_unix_ms() + 1800;
  const std::string epoch = std::to_string(start_unix_ms) + "_" + word;
  // Any tone_channels value other than 1 is treated as 2.
  const int tone_ch = r.tone_channels == 1 ? 1 : 2;

  // Made before the folder: the removal without memory below needs it.
  const std::string prefix = dualmono7_ipc_name_prefix(start_unix_ms);
  std::string dir, reason;
  if (!qozypro_dualmono7_make_ipc_dir(start_unix_ms, dir, reason)) {
    tx_log("qoVASKgtk DUALMONO7_SUPERVISOR_IPC_DIR_FAIL: sync_epoch=" + epoch + " reason=" + reason +
           " action=abort_dual_pair_launch");
    return false;
  }
  // Every path of the launch lies in the new folder and carries the launch stamp.
  auto path = [&](const char* role, const char* kind) {
    return qozypro_dualmono7_make_ipc_path(dir, role, start_unix_ms, kind);
  };
  // The removal report is discarded; drop_dir is called only on failure paths.
  auto drop_dir = [&] {
    IpcRemovalReport rep;
    dualmono7_remove_ipc_dir(dir, start_unix_ms, rep);
  };
  // Until the pair is up, or a failure below has cleaned up itself, any way
  // out (memory running out while a line, a path or a list is built) takes
  // down what this launch made, in the order of the failure paths: the
  // broker, the workers, the files and the folder. Without memory for that,
  // the stop has killed and collected the workers and kept their handles,
  // and C calls remove this launch's files and its folder.
  bool handed_over = false;
  const ScopeExit drop_unless_handed_over([&] {
    if (handed_over) return;
    try {
      dualmono7_supervisor_stop_workers_locked(false);
      drop_dir();
    } catch (...) {
      // Reached when the stop or the folder removal throws. It unlinks only the entries whose
      // names start with this launch's prefix, then tries rmdir, which leaves the folder if
      // anything else is still in it.
      if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
          if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) ::unlinkat(::dirfd(d), e->d_name, 0);
        }
        ::closedir(d);
      }
      ::rmdir(dir.c_str());
    }
  });

  // Barrier files.
  const std::string left_ready = path("left", "sync_ready");
  const std::string right_ready = path("right", "sync_ready");
  const std::string go = path("pair", "sync_go");

  // The shared capture (PipeWire only).
  uint16_t pair_seq = 0;
  uint32_t pair_ts = 0;
  std::string left_fifo, right_fifo;
  // Only live sound gets a shared RTP epoch and pipes. File and tone legs get seq 0, ts 0 and an
  // empty pipe path.
  if (pipewire) {
    const RtpEpoch e = make_rtp_epoch();
    pair_seq = e.initial_seq;
    pair_ts = e.initial_rtp_timestamp;
    left_fifo = path("left", "alpha09_pair_pcm_fifo");
    right_fifo = path("right", "alpha09_pair_pcm_fifo");
    if (!qoalpha09_pair_source_broker_start(left_fifo, right_fifo, r.endpoint_ordinal, r.endpoint_id, pair_seq,
                                            pair_ts)) {
      tx_log(
          "qoVASKgtk ALPHA09_PAIR_SOURCE_BROKER_START_FAIL: action=abort_dual_pair_launch "
          "no_fallback_to_independent_capture=true");
      // The broker did not start, so only the folder is removed. Setting handed_over keeps the
      // guard from running its full teardown as well.
      drop_dir();
      handed_over = true;
      return false;
    }
    tx_log("qoVASKgtk ALPHA09_PAIR_MEDIA_EPOCH_CREATED: shared_seq=" + std::to_string(pair_seq) +
           " shared_ts=" + std::to_string(pair_ts) +
           " shared_capture=true shared_resampler=true immutable_pair_clock=true");
  }

  // The sync observer starts afresh.
  g_dualmoon_syncobserve_first_rtp_delta_us.store(-1);
  g_dualmoon_syncobserve_last_drift_us.store(0);
  g_dualmoon_syncobserve_max_abs_drift_us.store(0);
  g_dualmoon_syncobserve_last_update_ms.store(0);

  // Stale files of this launch's names (the folder is new, so normally none).
  std::vector<std::string> expected;
  // The sync_ready paths are pushed again below, so they appear twice. The second lstat finds
  // nothing, so each counts once in existed. A non-tone launch lists 4×2+3 = 11 expected paths; a
  // tone launch lists 13.
  for (const char* role : {"left", "right"}) {
    for (const char* kind : {"control", "meter", "alpha15_health", "sync_ready"}) expected.push_back(path(role, kind));
    if (tone) expected.push_back(path(role, "tone_status"));
  }
  expected.push_back(go);
  expected.push_back(left_ready);
  expected.push_back(right_ready);
  int existed = 0, removed = 0;
  stale_cleanup(expected, existed, removed);
  tx_log("qoVASKgtk DUALMOON_SYNCOBSERVE_MILESTONE1_STALE_IPC_CLEANUP: start_unix_ms=" + std::to_string(start_unix_ms) +
         " source=" + word + " expected_paths=" + std::to_string(expected.size()) +
         " existed=" + std::to_string(existed) + " removed=" + std::to_string(removed) +
         " cleanup_scope=pre_worker_launch no_audio_behavior_change=true no_rtp_change=true "
         "no_ready_go_lifetime_change=true");
  // What the sync observer watches; it never gates the start.
  tx_log("qoVASKgtk DUALMOON_SYNCOBSERVE_MILESTONE1_PROMOTION_PLAN: source=" + word +
         " milestone=qoVASK_WASAPI_STEREO_TRAY1 base=validated_DualMOON_current rtp_start_gate=not_added "
         "reason=sub30ms_is_observe_not_strict no_audio_behavior_change=true low_cpu_policy=observer_only "
         "low_latency_policy=no_extra_start_gate telemetry_only=true");
  // Test tone: the supervisor follows both workers' tone status.
  const std::string tone_pairs =
      " source=testtone frequency_hz=1000 duration_seconds=100 tone_channels=" + std::to_string(tone_ch);
  if (tone) {
    // Armed before the workers exist, so their first tone status files have a watcher.
    dualmoon_tonetest_supervisor_arm();
    tx_log("qoVASKgtk DUALMOON_TONETEST_WORKERS2_SUPERVISOR_VISUAL_PROMPT_ARMED:" + tone_pairs +
           " progress_owner=supervisor status_ipc=worker_status_files poller=below_normal_supervisor_meter_ipc_thread "
           "write_hz=1 poll_hz=25 final_popup=supervisor_owned worker_gtk_popup_not_required=true sync_impact=none "
           "audio_hotpath_untouched=true");
  }
  // The supervisor's start lines: the egress sync watch, the source and its
  // route, and a file's loop policy.
  tx_log("qoVASKgtk DUALMOON_SYNC_RTP_EGRESS1_PLAN: source=" + word + " sync_epoch=" + epoch +
         " scope=first_actual_successful_media_udp_sendto plus_30s_drift_samples worker_rtp_thread_updates=atomics_only "
         "worker_file_ipc=below_normal_thread supervisor_polling=below_normal_thread threshold_watch_ms=10 "
         "threshold_warning_ms=20 threshold_fail_ms=30 correction=none "
         "pair_restart=alpha15_supervisor_generation_recovery logfix2_safe_late_observer=supervisor_meter_ipc_thread "
         "barrier_thread_lifetime=short_lived");
  tx_log("qoVASKgtk DUALMONO7_SUPERVISOR_START: source=" + q(dualmono7_source_long_name(r.source)) +
         " model=two_worker_processes_ab start_delay_ms=1800 endpoint_ordinal=" + std::to_string(r.endpoint_ordinal) +
         " endpoint_id=" + q(r.endpoint_id) + " volume_db=" + fmt_f(r.volume_db) +
         " seconds=" + std::to_string(r.seconds) + " effective_worker_seconds=" + std::to_string(eff_seconds) +
         " run_mode=" + (eff_seconds != 0 ? "finite_seconds" : "continuous_until_supervisor_stop") +
         " left_channel=" + dualmono7_channel_select_long_name(left_select) +
         " right_channel=" + dualmono7_channel_select_long_name(right_select) +
         " ui_left_channel=" + dualmono7_channel_select_long_name(ui_left) +
         " ui_right_channel=" + dualmono7_channel_select_long_name(ui_right) + " source_cli=" + word +
         " audio_path=" + q(file ? r.audio_path : std::string()) + " loop_audio_file=" + b(file && r.loop_audio_file) +
         " effective_loop_audio_file=" + b(eff_loop) + " sync_epoch=" + epoch +
         " sync_model=dualmoon_sync_barrier1_ready_go_qpc process_isolation=true");
  tx_log("qoVASKgtk DUALMOON_AUDIOFILE_WORKERS1_SUPERVISOR_ROUTE_DECISION: source=" + word +
         " audio_path=" + q(file ? r.audio_path : std::string()) + " loop_audio_file=" + b(file && r.loop_audio_file) +
         " effective_loop_audio_file=" + b(eff_loop) +
         " left_channel_select=" + dualmono7_channel_select_short_name(left_select) +
         " right_channel_select=" + dualmono7_channel_select_short_name(right_select) +
         " audiofile_forced_lr_split=" + b(file) + " testtone_two_worker_route=" + b(tone) +
         " production_path=two_isolated_worker_processes historical_one_process_file_pair_path=false");
  if (tone) {
    tx_log("qoVASKgtk DUALMOON_TONETEST_WORKERS1_SUPERVISOR_ROUTE_DECISION:" + tone_pairs +
           " left_worker=enabled right_worker=enabled process_model=two_isolated_single_receiver_workers "
           "profile=Monitoring_60ms exact_100s_payload_owned_by_worker=true type96_pt96_preserved=true");
    tx_log("qoVASKgtk DUALMOON_TONETEST_WORKERS2_SUPERVISOR_ROUTE_DECISION:" + tone_pairs +
           " visual_progress_restored=true progress_owner=supervisor status_ipc=worker_status_files "
           "worker_popup_disabled_by_topology_not_sync_policy=true audio_hotpath_untouched=true");
  }
  if (file && r.seconds == 0 && !r.loop_audio_file) {
    tx_log(
        "qoVASKgtk DUALMOON_AUDIOFILE_WORKERS2_CONTINUOUS_AUDIOFILE_AUTO_LOOP_ARMED: source=audiofile seconds=0 "
        "user_loop_audio_file=false effective_loop_audio_file=true "
        "reason=seconds0_means_continuous_until_supervisor_stop_for_finite_audio_file "
        "eof_rewinds_inside_each_isolated_worker=true no_rtp_change=true no_alac_change=true "
        "no_pt84_pt85_pt86_change=true");
  } else if (file) {
    tx_log("qoVASKgtk DUALMOON_AUDIOFILE_WORKERS2_AUDIOFILE_LOOP_POLICY: source=audiofile seconds=" +
           std::to_string(r.seconds) + " user_loop_audio_file=" + b(r.loop_audio_file) +
           " effective_loop_audio_file=" + b(eff_loop) + " no_rtp_change=true no_alac_change=true "
           "no_pt84_pt85_pt86_change=true");
  }
  // The schedule: left is worker A, right is worker B.
  tx_log("qoVASKgtk DUALMONO7_SUPERVISOR_AB_SCHEDULE: start_unix_ms=" + std::to_string(start_unix_ms) +
         " left_target=" + q(qozygtk_device_node_name_for_keyword(r.left)) +
         " right_target=" + q(qozygtk_device_node_name_for_keyword(r.right)) + " worker_A=left worker_B=right");

  // Leg volumes.
  double left_db = 0.0, right_db = 0.0;
  if (r.recovery_launch) {
    // The latches hold millidecibels: -6500 becomes -6.5 dB before snapping.
    const int64_t lm = g_alpha16_left_gain_mdb.load();
    const int64_t rm = g_alpha16_right_gain_mdb.load();
    // A recovery without both latches launches nothing, instead of guessing a gain for either leg.
    if (lm == kGainLatchNone || rm == kGainLatchNone) {
      tx_log("qoVASKgtk ALPHA16_RECOVERY_GAIN_ABORT: reason=invalid_gain_latch fail_closed=true no_worker_launch=true");
      // Nothing of this launch stays behind: no broker waiting for readers
      // that never come, no folder.
      qoalpha09_pair_source_broker_stop();
      drop_dir();
      handed_over = true;
      return false;
    }
    left_db = qozygtk_volume_db_snap(static_cast<double>(lm) / 1000.0);
    right_db = qozygtk_volume_db_snap(static_cast<double>(rm) / 1000.0);
    tx_log("qoVASKgtk ALPHA16_RECOVERY_GAIN_LATCH: revision=" + std::to_string(g_alpha16_gain_latch_revision.load()) +
           " left_db=" + fmt_f(left_db) + " right_db=" + fmt_f(right_db) +
           " source=supervisor_current_gain c17_f17_parity=true stale_initial_snapshot=false");
  } else {
    // A leg slider, when present, overrides the master volume for that leg.
    left_db = qozygtk_volume_db_snap(r.ui_left_leg_db.value_or(r.volume_db));
    right_db = qozygtk_volume_db_snap(r.ui_right_leg_db.value_or(r.volume_db));
    {
      std::lock_guard lock(g_alpha15_pair_cfg_mu);
      QoAlpha15PairLaunchConfig& c = g_alpha15_pair_cfg;
      // Copies only the PairLaunchSettings part of the request into the saved config. The
      // recovery-only fields are left out, and the whole config is what a later recovery relaunch
      // reads.
      static_cast<PairLaunchSettings&>(c) = r;
      c.left_channel_select = left_select;
      c.right_channel_select = right_select;
      c.left_volume_db = left_db;
      c.right_volume_db = right_db;
      c.valid = true;
    }
    // The latches take the snapped values, so a recovery relaunch reproduces exactly these leg
    // gains. The revision counts each fresh setting.
    g_alpha16_left_gain_mdb.store(gain_latch_mdb_from_db(left_db));
    g_alpha16_right_gain_mdb.store(gain_latch_mdb_from_db(right_db));
    g_alpha16_gain_latch_revision.fetch_add(1);
  }
  tx_log("qoVASKgtk DUALMONO7_PATCH2A_INITIAL_WORKER_VOLUME_CAPTURED: left_volume_db=" + fmt_f(left_db) +
         " right_volume_db=" + fmt_f(right_db) + " supervisor_volume_db=" + fmt_f(r.volume_db) +
         " source=per_leg_sliders_or_master_fallback");

  // Both legs, the right one even when the left one failed. A Stop
  // that came meanwhile (it raises the epoch before it waits for this lock)
  // cancels a relaunch before any worker exists.
  auto leg = [&](const char* role, const AirRxDevice& dev, int select, double vol, const std::string& ready,
                 const std::string& fifo) {
    // Each leg checks the epoch again, so a Stop that arrives between the two launches keeps the
    // right worker from starting. The left worker is then removed in the failure branch.
    if (!epoch_still(r)) return false;
    DualmonoWorkerLaunch l;
    l.role = role;
    l.device = dev;
    l.source = r.source;
    l.audio_path = r.audio_path;
    l.loop_audio_file = eff_loop;
    l.tone_channels = r.tone_channels;
    l.channel_select = select;
    l.endpoint_ordinal = r.endpoint_ordinal;
    l.endpoint_id = r.endpoint_id;
    l.volume_db = vol;
    l.seconds = eff_seconds;
    l.start_unix_ms = start_unix_ms;
    l.sync_epoch = epoch;
    l.sync_ready_file = ready;
    l.sync_go_file = go;
    l.pcm_fifo = fifo;
    l.pair_seq = pair_seq;
    l.pair_ts = pair_ts;
    l.ipc_dir = dir;
    // Returns the worker launch result. The leg's device, select and volume come from the
    // arguments; everything else is shared by both legs.
    return qozypro_dualmono7_launch_one_worker(l);
  };
  const bool left_ok = leg("left", r.left, left_select, left_db, left_ready, left_fifo);
  const bool right_ok = leg("right", r.right, right_select, right_db, right_ready, right_fifo);
  const bool both = left_ok && right_ok;

  // With both legs running: the meter thread and the start barrier; with
  // either missing, no half pair is left behind.
  bool meter_started = false;
  if (both) {
    meter_started = qozypro_dualmoon_supervisor_meter_ipc_start_thread();
    if (!meter_started) {
      tx_log(
          "qoVASKgtk DUALMOON_PATCH1_SUPERVISOR_METER_IPC_THREAD_START_FAILED: fallback=gtk_timer_atom_only "
          "no_audio_change=true");
    }
    // A recovery uses a 40 ms start guard, a fresh launch 500 ms. The barrier thread receives it.
    const uint32_t guard = r.recovery_launch ? 40 : 500;
    tx_log(std::string("qoVASKgtk ALPHA17C_PAIR_START_GUARD: recovery_launch=") + b(r.recovery_launch) +
           " guard_ms=" + std::to_string(guard) +
           " cold_guard_ms=500 recovery_guard_ms=40 common_qpc_target=true dual_channel_sync_preserved=true "
           "gain_latch_unchanged=true c17_f17_recovery_guard_parity=" +
           (r.recovery_launch ? "true" : "not_applicable"));
    qozypro_dualmoon_sync_barrier1_supervisor_start_thread(epoch, left_ready, right_ready, go, r.source,
                                                           start_unix_ms, guard, r.recovery_launch);
  } else {
    // One failed leg tears down both, including a worker that did start, and the folder. No half
    // pair survives.
    dualmono7_supervisor_stop_workers_locked(false);
    drop_dir();
  }
  // The pair is up, its workers and folder in the stop's hands; or it failed
  // and is gone.
  handed_over = true;

  // The launch result.
  tx_log(std::string("qoVASKgtk DUALMOON_PATCH1_SUPERVISOR_LAUNCH_RESULT: left_ok=") + b(left_ok) +
         " right_ok=" + b(right_ok) +
         " both_required=true fallback_to_one_process_pair_worker=false background_meter_ipc_thread=" +
         (both ? "started" : "not_started"));
  // The pids come from a copy of the handle list. A role without a handle logs pid 0.
  const auto handles = dualmono7_copy_worker_handles();
  int left_pid = 0, right_pid = 0;
  for (const auto& h : handles) {
    if (h.role == "left") left_pid = h.pid;
    if (h.role == "right") right_pid = h.pid;
  }
  tx_log(std::string("qoVASKgtk DUALMOON_SYNCOBSERVE_MILESTONE1_WORKER_LAUNCH_RESULT: left_ok=") + b(left_ok) +
         " right_ok=" + b(right_ok) + " worker_count=" + std::to_string(handles.size()) +
         " left_pid=" + std::to_string(left_pid) + " right_pid=" + std::to_string(right_pid) + " source=" + word +
         " sync_epoch=" + epoch + " meter_ipc_thread=" + (both ? "started" : "not_started") +
         " sync_barrier_thread=short_lived rtp_start_gate=not_added impossible_to_miss=true "
         "no_audio_behavior_change=true");

  // Only a continuous live pair is relaunched after a fault.
  if (pipewire && both && r.seconds == 0) {
    qoalpha15_reset_worker_watches();
    g_alpha15_recovery_armed.store(true);
    tx_log("qoVASKgtk ALPHA15_PAIR_GENERATION_ARMED: generation=" + std::to_string(g_alpha15_pair_generation.load()) +
           "/4 recovery_owner=supervisor child_local_transport_recovery=disabled shared_pcm=true "
           "fresh_epoch_on_transport_fault=true");
  }
  // True only when both worker launches succeeded. The barrier's READY/GO result comes later and
  // is not reflected here.
  return both;
}

}  // namespace qov
