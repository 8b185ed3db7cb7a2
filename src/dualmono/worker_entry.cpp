/*
 * Runs one worker process of the dual-mono pair, from its command-line options to its exit status.
 * qozypro_dualmono7_worker_main reads the options and hands them to run_worker inside
 * run_contained, so a throw ends in end_worker_on_exception with code 2. run_worker sets the
 * environment and shared state before any thread starts, writes phase ready and waits for the go
 * barrier. It then starts the session and the file-IPC thread, and either times a finite run or
 * waits while the session stays active, turning a stop signal into a session stop. Paths that
 * started threads stop the signal thread and join before finish writes the exit phase and picks 0
 * or 75.
 */
#include "dualmono/worker_entry.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "alac/frame_encoder.hpp"
#include "core/clock.hpp"
#include "core/contained.hpp"
#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "core/scope_exit.hpp"
#include "core/startup_order.hpp"
#include "core/text.hpp"
#include "core/thread_start.hpp"
#include "diagnostics/level_meter.hpp"
#include "dualmono/rtp_egress_telemetry.hpp"
#include "dualmono/sync_files.hpp"
#include "dualmono/tonetest_worker_status.hpp"
#include "dualmono/worker_barrier.hpp"
#include "dualmono/worker_file_ipc.hpp"
#include "dualmono/worker_options.hpp"
#include "dualmono/worker_signal_stop.hpp"
#include "pipeline/buffer_profile.hpp"
#include "playback/alac_lane_selection.hpp"
#include "playback/session_globals.hpp"
#include "playback/session_start.hpp"
#include "playback/stop_requests.hpp"
#include "playback/tone_worker_status.hpp"
#include "sources/channel_select.hpp"
#include "state/shared_state.hpp"
#include "ui/volume_grid.hpp"

namespace qov {

// Written by configure_tone_status under g_dualmoon_tonetest_workers2_worker_status_mu, together
// with the status file path below.
QOV_STARTUP_OBJECT(kStartupRowTonetestWorkerRole) std::string g_dualmoon_tonetest_workers2_worker_role;
QOV_STARTUP_OBJECT(kStartupRowTonetestWorkerStatusFile) std::string g_dualmoon_tonetest_workers2_worker_status_file;
std::mutex g_dualmoon_tonetest_workers2_worker_status_mu;
QOV_STARTUP_OBJECT(kStartupRowPairBrokerThread) std::thread g_alpha09_pair_broker_thread;
QOV_STARTUP_OBJECT(kStartupRowPairLeftFifo) std::string g_alpha09_pair_left_fifo;
QOV_STARTUP_OBJECT(kStartupRowPairRightFifo) std::string g_alpha09_pair_right_fifo;
QOV_STARTUP_OBJECT(kStartupRowSupervisorMeterThread) std::thread g_dualmoon_supervisor_meter_ipc_thread;

namespace {

std::string u(uint64_t v) { return std::to_string(v); }
const char* tf(bool b) { return b ? "true" : "false"; }
std::string quoted(const std::string& s) { return "\"" + escape_peer_text(s) + "\""; }
// Six decimals, e.g. -3.25 becomes -3.250000; snprintf truncates at the buffer size rather than
// writing past it.
std::string six(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.6f", v);
  return buf;
}

// Maps channel_select 0 to 4 to a label for the log; any value outside that range, e.g. -1 or 7,
// gets the label of 0.
const char* channel_label(int select) {
  static const char* const kLabels[] = {"role_default_or_stereo_LR_unchanged", "source_channel_1_of_2",
                                        "source_channel_2_of_2", "mono_mix_1_plus_2", "silence"};
  return select >= 0 && select <= 4 ? kLabels[select] : kLabels[0];
}

// Called only when a shared PCM fifo was given. It exports the fifo path, the starting RTP
// sequence and timestamp, and fixed reservoir and refill values.
void set_pair_pipe_environment(const QoZyproDualmono7WorkerOptions& o) {
  const std::pair<const char*, std::string> vars[] = {
      {"QOV_ALPHA09_PAIR_PCM_FIFO", o.alpha09_shared_pcm_fifo},
      {"QOZYGTK_INITIAL_RTP_SEQ", u(o.alpha09_pair_seq)},
      {"QOZYGTK_INITIAL_RTP_TIMESTAMP_44100", u(o.alpha09_pair_ts)},
      {"QOZYPRO_WASAPI_LIVE_RESERVOIR_LADDER_ENABLE", "0"},
      {"QOZYPRO_WASAPI_LIVE_RESERVOIR_MULTIPLIER", "1"},
      {"QOZYPRO_WASAPI_LIVE_RESERVOIR_COLDSTART_MULTIPLIER", "1"},
      {"QOZYPRO_WASAPI_LIVE_RESERVOIR_MIN_MULTIPLIER", "1"},
      {"QOZYPRO_PACKET_REFILL_TARGET_LIVE", "8"},
      {"QOZYPRO_PACKET_REFILL_MAX_PER_WAKE", "8"},
  };
  // A failed set is logged for that variable alone, and the remaining variables are still set.
  for (const auto& [name, value] : vars) {
    std::string reason;
    if (!env_set(name, value, reason)) {
      tx_log(std::string("qoVASKgtk DUALMONO7_WORKER_ENV_SET_FAILED: variable=") + name + " reason=" + reason);
    }
  }
}

// A negative seconds option is logged as 0 and makes run_mode read
// continuous_until_supervisor_stop.
void log_enter_line(const QoZyproDualmono7WorkerOptions& o) {
  const int seconds = std::max(o.seconds, 0);
  tx_log("qoVASKgtk DUALMONO7_WORKER_PROCESS_ENTER: role=" + o.role + " pid=" + std::to_string(::getpid()) +
         " target_ip=" + quoted(o.target_ip) + " source=" + dualmono7_source_word(o.source_mode) +
         " audio_path=" + quoted(o.audio_path) + " loop_audio_file=" + tf(o.loop_audio_file) +
         " tone_channels=" + std::to_string(o.tone_channels) + " endpoint_ordinal=" +
         std::to_string(o.endpoint_ordinal) + " endpoint_id=" + quoted(o.endpoint_id) +
         " channel_select=" + channel_label(o.channel_select) + " volume_db=" + six(o.volume_db) +
         " alac_backend_mode=" + std::to_string(o.alac_backend_mode) +
         " alac_backend=" + quoted(alac_lane_name(o.alac_backend_mode)) +
         " force_own_alac352=" + tf(o.force_own_alac352) + " control_file=" + quoted(o.control_file) +
         " meter_file=" + quoted(o.meter_file) + " alpha15_health_file=" + quoted(o.alpha15_health_file) +
         " sync_epoch=" + escape_peer_text(o.sync_epoch) + " sync_ready_file=" + quoted(o.sync_ready_file) +
         " sync_go_file=" + quoted(o.sync_go_file) + " seconds=" + std::to_string(seconds) +
         " run_mode=" + (seconds > 0 ? "finite_seconds" : "continuous_until_supervisor_stop") +
         " scheduled_start_unix_ms=" + u(o.start_unix_ms) +
         " alpha09_shared_pcm_fifo=" + quoted(o.alpha09_shared_pcm_fifo) +
         " alpha09_pair_seq=" + u(o.alpha09_pair_seq) + " alpha09_pair_ts=" + u(o.alpha09_pair_ts) +
         " process_isolation=true single_receiver_engine=true");
  // Each refused option gets a line of its own, after the enter line.
  for (const std::string& r : o.refused) {
    tx_log("qoVASKgtk DUALMONO7_WORKER_OPTION_REFUSED: role=" + o.role + " " + r + " action=safe_default_used");
  }
}

// The shared state a session reads, written before any other thread exists.
void configure_shared_state(const QoZyproDualmono7WorkerOptions& o) {
  {
    // Under g_state.mu: audio_path and loop_audio_file are cleared whatever the options say.
    // tone_channels is 1 only for a test tone that asked for 1, so an audio file with
    // tone_channels 1 still gets 2.
    std::lock_guard lock(g_state.mu);
    g_state.audio_path.clear();
    g_state.source_mode = o.source_mode;
    g_state.buffer_profile = kProfileMonitoring60;
    g_state.loop_audio_file = false;
    g_state.experiment30_lab = false;
    g_state.test_tone_enabled = o.source_mode == AudioSourceMode::TestTone;
    g_state.tone_channels = o.source_mode == AudioSourceMode::TestTone && o.tone_channels == 1 ? 1 : 2;
    g_state.stream_type = 96;
    g_state.rtp_payload_type = 96;
    g_state.type103_contract_probe = false;
    g_state.setup2_candidate_schema = 0;
    g_state.alac_lane = o.alac_backend_mode;
    g_state.alac_own_lane = o.force_own_alac352;
  }
  // Clears the pair transport fault that finish turns into exit code 75, and any stop request left
  // set, before the session can start.
  g_alpha15_worker_pair_transport_fault.store(false);
  g_state.stop_requested.store(false, std::memory_order_release);
}

// Publishes role and path under their mutex, then resets the status. Status is enabled only for a
// test tone with a non-empty status path, and only then are the progress and final hooks installed
// and the configuration logged.
void configure_tone_status(const QoZyproDualmono7WorkerOptions& o) {
  {
    std::lock_guard lock(g_dualmoon_tonetest_workers2_worker_status_mu);
    g_dualmoon_tonetest_workers2_worker_role = o.role;
    g_dualmoon_tonetest_workers2_worker_status_file = o.tone_status_file;
  }
  auto& s = g_dualmoon_tonetest_workers2_status;
  s.reset();
  const bool enabled = o.source_mode == AudioSourceMode::TestTone && !o.tone_status_file.empty();
  s.enabled.store(enabled);
  if (!enabled) return;
  set_tone_worker_status_hooks(&dualmoon_tonetest_workers2_note_progress,
                               &qozypro_dualmoon_tonetest_workers2_note_final);
  tx_log("qoVASKgtk DUALMOON_TONETEST_WORKERS2_WORKER_STATUS_IPC_CONFIGURED: role=" + o.role +
         " tone_status_file=\"" + escape_peer_text(o.tone_status_file) +
         "\" writer=worker_side_ipc_thread write_hz=1 producer_hotpath_file_io=false");
}

void log_source_lines(const QoZyproDualmono7WorkerOptions& o) {
  const char* profile = latency_profile_spec(kProfileMonitoring60).label;
  // Reads tone_channels back from the shared state, so the log shows the value
  // configure_shared_state settled on rather than the raw option.
  uint32_t shared_tone_channels = 2;
  {
    std::lock_guard lock(g_state.mu);
    shared_tone_channels = g_state.tone_channels;
  }
  tx_log("qoVASKgtk DUALMOON_AUDIOFILE_WORKERS1_WORKER_SOURCE_CONFIGURED: role=" + o.role +
         " source=" + dualmono7_source_word(o.source_mode) + " audio_path=\"\" buffer_profile=" + profile +
         " loop_audio_file=false tone_channels=" + std::to_string(shared_tone_channels) +
         " channel_select=" + dualmono7_channel_select_word(o.channel_select) +
         " legacy_channel_label=" + channel_label(o.channel_select) +
         " container=[selected,selected] type96_pt96_preserved=true");
  // The two tone lines follow only for a test tone source.
  if (o.source_mode != AudioSourceMode::TestTone) return;
  const std::string tone = " source=testtone frequency_hz=1000 duration_seconds=100 tone_channels=" +
                           std::to_string(o.tone_channels);
  tx_log("qoVASKgtk DUALMOON_TONETEST_WORKERS1_WORKER_SOURCE_CONFIGURED: role=" + o.role + tone +
         " buffer_profile=" + profile + " channel_select=" + dualmono7_channel_select_word(o.channel_select) +
         " container=stereo_S16_44100 generated_inside_isolated_worker=true type96_pt96_preserved=true");
  tx_log("qoVASKgtk DUALMOON_TONETEST_WORKERS2_WORKER_SOURCE_CONFIGURED: role=" + o.role + tone +
         " tone_status_file=" + quoted(o.tone_status_file) +
         " progress_ipc=worker_side_status_file visual_prompt_owner=supervisor no_worker_gtk_popup_required=true "
         "type96_pt96_preserved=true");
}

// The code of a start that failed (no target address). The supervisor reads
// every code but 75 as a leg that ended without a transport fault of its
// pair; a worker whose own work threw ends with this one too.
constexpr int kWorkerFailedStartExitCode = 2;

// Steady-clock nanoseconds of the ready write and of the start call; start_call_qpc stays 0 when
// the worker ends before starting a session.
struct ExitReport {
  uint64_t ready_qpc = 0;
  uint64_t start_call_qpc = 0;
};

// Writes the exit phase to the sync ready file: after_pcm once the level meter counted at least
// one block, before_pcm otherwise.
int finish(const QoZyproDualmono7WorkerOptions& o, const ExitReport& times) {
  const uint64_t blocks = g_level_meter.blocks.load();
  const uint64_t frames = g_level_meter.frames.load();
  const bool after_pcm = blocks != 0;
  qozypro_dualmoon_sync_barrier1_write_worker_status_file(
      o.sync_ready_file, o.role, o.sync_epoch, after_pcm ? "worker_exit_after_pcm" : "worker_exit_before_pcm",
      o.source_mode, o.channel_select, times.ready_qpc, times.start_call_qpc);
  const bool fault = g_alpha15_worker_pair_transport_fault.load();
  // The only nonzero result here: 75 when the pair transport fault flag was set during the run, 0
  // in every other case.
  const int exit_code = fault ? 75 : 0;
  tx_log("qoVASKgtk DUALMONO7_WORKER_PROCESS_EXIT: role=" + o.role + " target_ip=" + quoted(o.target_ip) +
         " meter_blocks=" + u(blocks) + " meter_frames=" + u(frames) +
         " exit_phase=" + (after_pcm ? "after_pcm" : "before_pcm") + " alpha15_pair_transport_fault=" + tf(fault) +
         " exit_code=" + std::to_string(exit_code) +
         " process_isolation=true pair_generation_recovery_owner=supervisor");
  return exit_code;
}

// Ends the file-IPC thread on an exception, most likely for want of memory:
// without it the leg would play on unseen and deaf to volume changes, so the
// session is stopped as when the thread cannot start, and the worker ends in
// order. Nothing may leave the thread body.
void end_ipc_thread_on_exception(const std::string& role, const char* what) noexcept {
  // The line is built inside the callback given to tx_log_contained, so the string work happens
  // there and not in this noexcept body.
  tx_log_contained([&role, what] {
    return "qoVASKgtk DUALMONO7_WORKER_IPC_THREAD_EXCEPTION: role=" + role + " what=\"" + escape_peer_text(what) +
           "\" action=stop_session";
  });
  // Only a request: the main thread watches playback_active, sees the session end, and goes on to
  // its joins and finish.
  request_playback_stop_only(StopSource::PlaybackWorkerFault, "dualmono7_worker_file_ipc_thread_exception");
}

}  // namespace

bool qozypro_dualmono7_is_worker_invocation(int argc, char** argv) {
  // argc of 1 or less means no argument beyond the program name.
  if (argc <= 1 || argv == nullptr) return false;
  const std::size_t n = std::strlen(kDualmonoWorkerMarker);
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a == nullptr) continue;
    // Prefix match plus a check of the next character: --qozypro-dualmono7-worker=x matches,
    // --qozypro-dualmono7-workerX does not.
    if (std::strncmp(a, kDualmonoWorkerMarker, n) == 0 && (a[n] == '\0' || a[n] == '=')) return true;
  }
  return false;
}

namespace {

// Ends a worker whose own work threw (most likely for want of memory), after
// its file-IPC and signal threads were stopped and joined on the way out: a
// session that runs is asked to stop and is joined, so the receiver gets its
// TEARDOWN and no thread outlives the worker main. The line needs memory;
// without it the stop still goes through its flag.
void end_worker_on_exception(const char* role, const char* what) noexcept {
  // The stop first: it needs no memory.
  const bool session = g_state.playback_active.load();
  // Only a running session is asked to stop; otherwise there is nothing to tear down.
  if (session) request_playback_stop_only(StopSource::PlaybackWorkerFault, "dualmono7_worker_main_exception");
  tx_log_contained([role, what, session] {
    return std::string("qoVASKgtk DUALMONO7_WORKER_MAIN_EXCEPTION: role=") + role + " what=\"" +
           escape_peer_text(what) + "\" session_running=" + tf(session) +
           " action=stop_session_and_exit exit_code=" + std::to_string(kWorkerFailedStartExitCode);
  });
  // Exceptions from the join are swallowed, since this noexcept function is the last handler and
  // nothing may leave it.
  try {
    join_playback_thread();
  } catch (...) {
  }
}

// The worker's life from its options to its exit code.
int run_worker(const QoZyproDualmono7WorkerOptions& o) {
  // Only a pair launch carries a shared PCM fifo; its variables are set while the process still
  // has a single thread.
  if (!o.alpha09_shared_pcm_fifo.empty()) set_pair_pipe_environment(o);
  const float gain = qozygtk_volume_gain_from_db(o.volume_db);
  log_enter_line(o);
  // No thread exists yet, so the worker returns code 2 directly, without finish and without an
  // exit phase in the sync file.
  if (o.target_ip.empty()) {
    tx_log("qoVASKgtk DUALMONO7_WORKER_ABORT: reason=empty_target_ip");
    return kWorkerFailedStartExitCode;
  }
  // Before the first thread: every thread inherits the blocked stop signals.
  WorkerSignalStop signal_stop;
  std::string signal_reason;
  // A failed start is only logged and the worker runs on; requested() then has nothing to set it,
  // and the log names the effect.
  if (!signal_stop.start(o.role, signal_reason)) {
    tx_log("qoVASKgtk DUALMONO7_WORKER_SIGNAL_STOP_UNAVAILABLE: role=" + o.role + " reason=\"" +
           escape_peer_text(signal_reason) + "\" effect=signal_ends_process_without_teardown");
  }
  configure_shared_state(o);
  // Runs after configure_shared_state has already stored alac_lane from the same option.
  apply_alac_backend_mode_env_and_state(o.alac_backend_mode, "dualmono7_worker_cli");
  // strict_gate_expected_pass reads true for backend modes 2 and above, otherwise
  // depends_on_native_apple.
  tx_log("qoVASKgtk PIPEWIRE_WORKER_CODEC_AUTHORITY: role=" + o.role +
         " parent_cli_mode=" + std::to_string(o.alac_backend_mode) +
         " effective_backend=" + quoted(alac_lane_name(o.alac_backend_mode)) +
         " force_own_alac352=" + tf(o.force_own_alac352) +
         " strict_gate_expected_pass=" + (o.alac_backend_mode >= 2 ? "true" : "depends_on_native_apple") +
         " source=" + dualmono7_source_word(o.source_mode));
  configure_tone_status(o);
  qozypro_dualmoon_sync_rtp_egress1_configure_worker(o.role, o.sync_epoch, o.sync_ready_file, o.source_mode,
                                                     o.channel_select);
  // Both channel-select atomics take the same option value whatever the source mode.
  g_dualmono7_wasapi_channel_select.store(o.channel_select);
  g_dualmono7_audiofile_channel_select.store(o.channel_select);
  log_source_lines(o);

  ExitReport times;
  // steady_clock_ns gives nanoseconds, which is why the log pairs ready_qpc with qpc_freq
  // 1000000000 and divides by 1000 for ready_qpc_us.
  times.ready_qpc = steady_clock_ns();
  // Phase ready with a start time of 0; the go wait follows this write.
  qozypro_dualmoon_sync_barrier1_write_worker_status_file(o.sync_ready_file, o.role, o.sync_epoch, "ready",
                                                          o.source_mode, o.channel_select, times.ready_qpc, 0);
  tx_log("qoVASKgtk DUALMOON_SYNC_WORKER_READY: role=" + o.role + " sync_epoch=" + escape_peer_text(o.sync_epoch) +
         " source=" + dualmono7_source_word(o.source_mode) + " ready_qpc=" + u(times.ready_qpc) +
         " ready_qpc_us=" + u(times.ready_qpc / 1000) + " qpc_freq=1000000000 sync_ready_file=" +
         quoted(o.sync_ready_file) + " sync_go_file=" + quoted(o.sync_go_file) +
         " barrier_phase=ready_to_start_audio pre_audio=true hotpath_file_io=false");
  tx_log("qoVASKgtk DUALMONO7_WORKER_SCHEDULE_WAIT: role=" + o.role + " now_unix_ms=" + u(now_unix_ms()) +
         " start_unix_ms=" + u(o.start_unix_ms) + " sync_epoch=" + escape_peer_text(o.sync_epoch) +
         " sync_model=dualmoon_sync_barrier1_ready_go_qpc");
  // Returns on an accepted go file's target, on the fail-open deadline 6 s after start_unix_ms, or
  // early once the signal flag is set.
  const WorkerGoWait go = dualmono7_wait_for_go(o.role, o.sync_epoch, o.sync_go_file, o.start_unix_ms,
                                                system_worker_barrier_clock(), signal_stop.requested());
  if (go.stopped) {
    // Stopped before the start: no session, nothing reached the receiver.
    tx_log("qoVASKgtk DUALMONO7_WORKER_STOPPED_BEFORE_START: role=" + o.role +
           " signal=" + std::to_string(signal_stop.signal_number()) + " session_started=false");
    // The signal thread is stopped before finish; start_call_qpc is still 0 in the status written
    // then.
    signal_stop.stop();
    return finish(o, times);
  }

  times.start_call_qpc = steady_clock_ns();
  // The same start time goes to the rtp_egress telemetry and into the started phase of the sync
  // file.
  g_dualmoon_sync_rtp_egress1_worker.start_call_qpc.store(times.start_call_qpc);
  qozypro_dualmoon_sync_barrier1_write_worker_status_file(o.sync_ready_file, o.role, o.sync_epoch, "started",
                                                          o.source_mode, o.channel_select, times.ready_qpc,
                                                          times.start_call_qpc);
  // Start error against the go target in milliseconds: start 2000500000 ns and target 2000000000
  // ns give 0.5 ms late. Working in doubles keeps a negative value when the start came early, and
  // a target of 0 reports 0.
  const double target_error_ms =
      go.target_qpc == 0
          ? 0.0
          : (static_cast<double>(times.start_call_qpc) - static_cast<double>(go.target_qpc)) / 1000000.0;
  tx_log("qoVASKgtk DUALMOON_SYNC_FIRST_AUDIO: role=" + o.role + " sync_epoch=" + escape_peer_text(o.sync_epoch) +
         " first_pcm_frame_index=0 first_play_call_qpc=" + u(times.start_call_qpc) +
         " first_play_call_qpc_us=" + u(times.start_call_qpc / 1000) + " target_qpc=" + u(go.target_qpc) +
         " target_error_ms=" + six(target_error_ms) +
         " marker_scope=pre_sender_call_not_rtp_egress single_streamhandle=true independent_rtp_pacer=true "
         "independent_rtsp_serializer=true");
  tx_log("qoVASKgtk DUALMONO7_WORKER_START_NOW: role=" + o.role + " now_unix_ms=" + u(now_unix_ms()) +
         " qpc=" + u(times.start_call_qpc) +
         " sync_model=dualmoon_sync_barrier1_ready_go_qpc single_streamhandle=true independent_rtp_pacer=true "
         "independent_rtsp_serializer=true");

  const int seconds = std::max(o.seconds, 0);
  // Seconds is clamped to 0 for negative options; the session is joined later through
  // join_playback_thread, while this thread watches it.
  play_audio_to_airrx(o.target_ip, "", gain, o.endpoint_ordinal, o.endpoint_id, static_cast<unsigned>(seconds));

  std::atomic<bool> stop_ipc{false};
  std::thread ipc;
  // Stopped and joined on every way out, before the options it reads go away.
  const auto join_ipc = [&stop_ipc, &ipc] {
    stop_ipc.store(true);
    if (ipc.joinable()) ipc.join();
  };
  const ScopeExit join_ipc_on_exit(join_ipc);
  std::string ipc_error;
  // run_contained keeps any exception inside the thread body, where escaping would call
  // std::terminate; its handler stops the session instead.
  const bool ipc_started = start_named_thread(
      ipc, "worker file IPC",
      [&o, &stop_ipc] {
        run_contained(
            [&o, &stop_ipc] {
              // volume_db goes by reference and is read once when the IPC loop starts.
              run_worker_file_ipc(o.role, o.control_file, o.meter_file, o.alpha15_health_file, o.tone_status_file,
                                  o.sync_ready_file, stop_ipc, o.volume_db);
            },
            [&o](const char* what) noexcept { end_ipc_thread_on_exception(o.role, what); });
      },
      ipc_error);
  if (!ipc_started) {
    // Without its file IPC the leg would play on unseen and deaf to volume
    // changes: the session is stopped and the worker ends in order.
    tx_log("qoVASKgtk DUALMONO7_WORKER_IPC_THREAD_START_FAILED: role=" + o.role + " reason=\"" +
           escape_peer_text(ipc_error) + "\" action=stop_session");
    // The session already started, so it is asked to stop and joined before the signal thread ends
    // and finish runs.
    request_playback_stop_only(StopSource::PlaybackWorkerFault, "dualmono7_worker_file_ipc_thread_start_failed");
    join_playback_thread();
    signal_stop.stop();
    return finish(o, times);
  }

  const std::string files = " patch2b_control_file=" + quoted(o.control_file) +
                            " patch2b_meter_file=" + quoted(o.meter_file) + " patch2b_meter_ipc_thread=below_normal";
  // A stop signal is noticed within one slice of the waits below.
  const auto wait_unless_signalled = [&signal_stop](std::chrono::milliseconds total) {
    // Sleeps in slices of at most 10 ms, the last cut to the time left: 100 ms gives ten slices,
    // each preceded by a check of the signal flag.
    const auto end = std::chrono::steady_clock::now() + total;
    while (!signal_stop.requested().load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(10), end - std::chrono::steady_clock::now()));
  };
  const auto request_signal_stop = [&signal_stop] {
    // The supervisor kills a worker that outlives its grace after SIGTERM:
    // the session must reach its TEARDOWN well inside it.
    set_stop_close_delay(kWorkerSignalStopCloseDelayMs, "worker_stop_signal");
    request_playback_stop_only(StopSource::Internal, worker_signal_stop_detail(signal_stop.signal_number()));
  };
  if (seconds > 0) {
    // The worker times a finite run itself, whatever the session makes of its
    // own seconds argument.
    const uint64_t end_ms = now_unix_ms() + static_cast<uint64_t>(seconds) * 1000;
    tx_log("qoVASKgtk DUALMONO7_PATCH1_WORKER_FINITE_RUN_ARMED: role=" + o.role +
           " seconds=" + std::to_string(seconds) + files);
    // Leaves on the deadline or a signal, or right after a wait in which the session stopped being
    // active.
    while (now_unix_ms() < end_ms && !signal_stop.requested().load()) {
      wait_unless_signalled(std::chrono::milliseconds(100));
      if (!g_state.playback_active.load()) break;
    }
    // A stop is requested either way; only the signal path first sets the short close delay and
    // names the signal as the stop detail.
    if (signal_stop.requested().load()) {
      request_signal_stop();
    } else {
      request_playback_stop_only(StopSource::Internal, "dualmono7_worker_scheduled_stop");
    }
  } else {
    tx_log("qoVASKgtk DUALMONO7_PATCH1_WORKER_CONTINUOUS_RUN_ARMED: role=" + o.role +
           " run_mode=continuous_until_supervisor_stop no_local_scheduled_stop=true" + files);
    bool asked = false;
    // A session that ends on its own ends this loop with no stop request from the worker.
    while (g_state.playback_active.load()) {
      if (!signal_stop.requested().load()) {
        wait_unless_signalled(std::chrono::milliseconds(250));
        continue;
      }
      // Signalled: ask once, then wait for the teardown to release the
      // session.
      if (!asked) request_signal_stop();
      asked = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    tx_log("qoVASKgtk DUALMONO7_PATCH1_WORKER_CONTINUOUS_RUN_ENDED: role=" + o.role +
           " reason=playback_worker_no_longer_busy_or_process_terminated_by_supervisor");
  }

  // Joined here before the playback join; the ScopeExit's later call only sets the flag again,
  // because the thread is no longer joinable.
  join_ipc();
  join_playback_thread();
  signal_stop.stop();
  return finish(o, times);
}

}  // namespace

// The last catch of the worker process: whatever its work throws ends it
// with its line and the failed-start code, never through the terminate
// handler (status 134, which the supervisor cannot tell from a crash).
int qozypro_dualmono7_worker_main(int argc, char** argv) {
  // Outlives the work, so that its end can name the role; the threads that
  // read the options are joined before the work returns or unwinds.
  std::optional<QoZyproDualmono7WorkerOptions> options;
  // Stays 2 when run_worker throws, including a throw while the options are read, before options
  // holds a value.
  int exit_code = kWorkerFailedStartExitCode;
  run_contained(
      [&] { exit_code = run_worker(options.emplace(qozypro_dualmono7_read_worker_options(argc, argv, now_unix_ms()))); },
      [&options](const char* what) noexcept {
        // options is empty when reading them threw; the role is then logged as none, as it is for
        // an empty role.
        end_worker_on_exception(options && !options->role.empty() ? options->role.c_str() : "none", what);
      });
  return exit_code;
}

}  // namespace qov
