#pragma once
// The session thread's own state: the session context that the phases of
// run_playback_session share (and hand to their side threads by pointer),
// and the per-cycle objects that each connect cycle makes anew. Internal to
// the playback library.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alac/frame_encoder.hpp"
#include "diagnostics/marker_proofs.hpp"
#include "diagnostics/stop_audit.hpp"
#include "discovery/host_ipv6_preflight.hpp"
#include "discovery/records.hpp"
#include "health/health_monitor.hpp"
#include "health/session_supervision.hpp"
#include "pipeline/buffer_profile.hpp"
#include "pipeline/pcm_reservoir.hpp"
#include "pipeline/stream_handle.hpp"
#include "playback/session_start.hpp"
#include "policy/cold_start.hpp"
#include "policy/file_source_machine.hpp"
#include "policy/policy_lifecycle.hpp"
#include "policy/control_health.hpp"
#include "policy/graph_authority.hpp"
#include "policy/live_source_machine.hpp"
#include "policy/receiver_network_epoch.hpp"
#include "policy/receiver_selection.hpp"
#include "policy/runtime_buffer_governor.hpp"
#include "policy/source_policy_selection.hpp"
#include "policy/strict_rtsp_session.hpp"
#include "session/stream_config.hpp"
#include "session/stream_session_engine.hpp"
#include "sources/source_types.hpp"

namespace qov {

// The settings of one session, copied once at its preparation.
struct SessionSettings {
  AudioSourceMode source_mode = AudioSourceMode::TestTone;
  AirRxBufferProfile buffer_profile = kProfileMonitoring60;  // after the source policy
  uint32_t stream_type = 96;
  uint8_t payload_type = 96;
  int lane_mode = 0;
  bool own_alac_lane = false;
  bool buffered_stream = false;
  bool effective_prefer_ipv6 = false;
  bool host_ipv6_ready = false;
  bool loop_audio_file = false;
  bool experiment30_file_checkbox = false;
  std::string audio_file_path;
  uint32_t tone_channels = 2;
};

// Lives for the whole session, on the session thread.
struct PlaybackSession {
  explicit PlaybackSession(SessionRequest r) : req(std::move(r)) {}

  const SessionRequest req;
  SessionSettings s;

  BrenkMirrorRtspSessionMachine rtsp_session_machine;
  QoZyproWip016GraphAuthority graph_authority;
  QoZyproColdStartBootstrapMachine cold_start_machine;
  QoZyproBonjourReceiverSelectionMachine receiver_selection_machine;
  QoZyproReceiverNetworkEpochMachine receiver_network_machine;
  QoZyproControlSessionHealthMachine control_health_machine;
  QoZyproRuntimeBufferGovernorMachine buffer_governor_machine;
  QoZyproWasapiSourceMachine live_source_machine;
  QoZyproFileSourceMachine file_source_machine;
  QoZyproSourcePolicySelectionMachine source_policy_machine;
  QoZyproPolicyLifecycleMachine policy_lifecycle_machine;
  StreamSessionEngine session_engine;

  AirRxDevice selected_receiver;
  AirRxDevice scan_receiver;
  std::vector<AirRxDevice> scan_snapshot;
  MMarkerProofs discovery_markers;
  std::optional<QoHostIpv6Preflight> ipv6_preflight;

  std::atomic<uint64_t> file_resume_frame{0};
  // The whole file decoded before connect (audio-file sessions that enabled
  // it); null otherwise. Held for the session; the file pump reads the file
  // through its own route.
  std::shared_ptr<std::vector<int16_t>> file_predecoded_pcm;
  uint32_t restart_cycle = 0;
  RenderContinuityRecord render_continuity;
  std::atomic<uint64_t> monitor_ticks{0};
  bool closed_by_user_stop = false;
};

// One connect cycle: made anew for every cycle and destroyed at its end.
// Its destructor is the last line of defence of the containment rule: any
// side thread still running is told to stop and joined, the published handle
// is withdrawn and the stream closed before a member goes away.
struct SessionCycle {
  explicit SessionCycle(uint64_t sid) : session_id(sid) {}
  ~SessionCycle();
  SessionCycle(const SessionCycle&) = delete;
  SessionCycle& operator=(const SessionCycle&) = delete;

  const uint64_t session_id;
  StreamConfig stream_config;
  AlacEncoderProbe encoder_probe;
  SetupRecordProof setup_record_proof;
  std::string handshake_log;
  std::unique_ptr<StreamHandle> stream;  // from the stream start on
  bool handle_published = false;
  bool stream_closed = false;
  std::unique_ptr<PcmReservoir> reservoir;
  SessionCycleFlags flags;

  uint64_t source_block_frames = 352;
  uint64_t requested_prebuffer_frames = 2816;
  uint64_t effective_prebuffer_frames = 2816;
  uint64_t packet_frames = 352;
  uint64_t sample_rate = 44100;

  std::thread watcher_thread;
  std::thread heartbeat_thread;
  std::thread monitor_thread;
  std::thread bridge_thread;

  // Stops and joins every side thread still joinable (bridge, monitor,
  // watcher, heartbeat), withdraws the published handle and closes the
  // stream. Safe to call twice.
  void stop_side_threads_and_close();
};

// How a connect cycle ended.
enum class CycleEnd {
  EndedBeforeRtp,  // an abort or a stop before the stream ran: the session is over, busy already released
  FinalReports,    // user stop or natural end: the final reports and the disconnect follow
  Restart,         // a rebuild request passed the restart gate: a new cycle follows
  EndedNoReports,  // rebuild limit, a stop at the restart gate or a pair transport fault: the session end follows
};

// Phases of run_playback_session (session_*.cpp).
bool session_prepare_and_choose_receiver(PlaybackSession& ps);
CycleEnd session_run_cycle(PlaybackSession& ps, SessionCycle& cycle);
void session_final_reports(PlaybackSession& ps, SessionCycle& cycle);
// The common last steps of every ending: handle withdrawn, session id 0,
// busy flag released.
void session_end(uint64_t session_id) noexcept;
void session_end_before_rtp(uint64_t session_id) noexcept;
// An end before RTP: stop recorded when `source` is not None, disconnect
// when asked, then the session end.
void session_abort_before_rtp(PlaybackSession& ps, SessionCycle* cycle, StopSource source, const char* detail,
                              bool disconnect);

// The phases inside one cycle.
bool session_connect_and_pair(PlaybackSession& ps, SessionCycle& cycle);
void session_build_stream_config(PlaybackSession& ps, SessionCycle& cycle);
// False when the session ended before RTP (busy released).
bool session_handshake_and_stream_start(PlaybackSession& ps, SessionCycle& cycle);
void session_source_phase(PlaybackSession& ps, SessionCycle& cycle);
void session_run_test_tone(PlaybackSession& ps, SessionCycle& cycle);
CycleEnd session_teardown(PlaybackSession& ps, SessionCycle& cycle);

// The reservoir's latency record for a profile (the source's prebuffer as
// `base_frames`).
HanoiCacheTarget session_latency_record(AirRxBufferProfile profile, uint64_t base_frames, uint64_t packet_frames,
                                        uint64_t sample_rate);

// A stop is honoured between every two steps before RTP: true when the
// shared stop flag is up (then one line naming the step is logged).
bool session_stop_seen(const PlaybackSession& ps, const char* step);
// Sleeps up to `ms`, waking early on a stop; true when it was cut short.
bool session_sleep_unless_stopped(uint64_t ms);

// The source policy of the preparation: the effective buffer profile of the
// session, applied to the playback control and the shared state.
void session_apply_source_policy(PlaybackSession& ps);

// TEARDOWN of the current control connection, its threads joined, its line
// logged.
void session_disconnect_runtime();

// Same receiver: equal non-empty device ids, else RAOP device ids, else RAOP
// ids; names, hosts and addresses never decide it.
bool session_same_receiver(const AirRxDevice& a, const AirRxDevice& b);

// The line of a side thread of the session that could not start; the caller
// then ends the session in order.
void session_log_side_thread_start_failure(const PlaybackSession& ps, const std::string& reason);

// A health thread of the session (`tag` FEEDBACK_HEARTBEAT or
// MASTER_CLOCK_GRAPH_HEALTH) ended on an exception with text `what`: one
// "<tag>_THREAD_EXCEPTION" line, a PlaybackWorkerFault stop with `detail` and
// the cycle's capture stop, so the session thread ends the session in order
// as when the thread could not start (side threads joined, TEARDOWN to the
// receiver). Each step may fail for want of memory; the stop is raised all
// the same.
void session_end_on_health_thread_exception(const char* tag, const char* detail, uint64_t session_id,
                                            SessionCycleFlags& flags, const char* what) noexcept;

// Logs a machine's collected text (lines ending in "\n") as one record;
// nothing when empty.
void log_text(const std::string& text);

// Labels used by many lines.
const char* session_tf(bool b);

}  // namespace qov
