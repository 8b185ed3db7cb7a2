#pragma once
// StreamHandle: the whole sending side of one receiver stream. PCM comes in
// from the session's bridge thread, crosses two queues to the audio worker,
// is encoded to ALAC, sealed into RTP packets with the stream key and sent
// over the UDP data socket at the packet clock by the sender thread.
//
// Threads (none starts at construction; close joins them in this order):
//   translator     started with the audio worker on the first accepted push
//                  or flush request; moves blocks pcm_queue -> homepod_queue
//   audio worker   same start; homepod_queue -> prime cache -> encoder ->
//                  packet_queue (the buffered worker for stream type 103)
//   RTP sender     started on the first queued packet when the data socket
//                  is bound; packet_queue -> wire, paced
//   PT84 worker    optional, started with the sender when armed
//
// Locking: one mutex, `mutex`, guards every member that is not atomic.
// Members and functions ending in _locked expect the caller to hold it; the
// two ending in _unlocked take no lock and their caller holds it too. Lock
// order: g_active_handle_mu, then a handle's mutex, then the graph
// authority's mutex or the receiver PLL's mutex. A move assignment locks the
// destination, then the source. No thread of the handle is joined and no
// socket is opened while the mutex is held; every wait of the handle's
// threads waits on `mutex`.
//
// Closing: once `closed` is set nothing may start again on this handle. The
// pushes, flushes, reprime requests and soft re-anchors refuse, queueing a
// packet is refused and the sender does not start, and the audio worker
// leaves at once dropping its cache (a drain would wait on a start gate that
// close has shut). Only a move assignment gives `closed` a new value.
//
// Moving: a handle is moved only before any of its threads started (the
// runtime returns it by value). Moving from or onto a handle whose threads
// run is refused: an assertion in debug builds, an error line and no move in
// release builds.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alac/encoded_packet.hpp"
#include "diagnostics/marker_proofs.hpp"
#include "pipeline/pcm_block_stamp.hpp"
#include "pipeline/stream_egress_counters.hpp"
#include "pipeline/stream_health_snapshot.hpp"
#include "rtp/epoch.hpp"
#include "rtp/packet.hpp"
#include "rtp/pacing.hpp"
#include "rtp/rtx_cache.hpp"
#include "rtp/seal.hpp"
#include "rtp/tx_observers.hpp"

namespace qov {

class AlacFrameEncoder;
class QoZyproWip016GraphAuthority;
struct QoExperiment30DemandSnapshot;

// Frames per RTP packet of every live stream.
inline constexpr uint32_t kStreamPacketFrames = 352;
// Linear gain range of a stream: -110 dB to 0 dB.
inline constexpr float kStreamMinGain = 3.1622776e-6f;
inline constexpr float kStreamMaxGain = 1.0f;

class StreamHandle : public SendQueueCounters, public FinalPcmMeasures {
 public:
  // One sealed packet waiting in the send queue: the wire packet plus what
  // the encoder said about the PCM it came from (the AlacUnitFacts base).
  // Owns all its members; moved into the queue and out by the sender.
  struct QueuedRtpPacket : AlacUnitFacts {
    WirePacket wire;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t frames = 0;
    uint64_t enqueued_us = 0;  // steady clock at enqueue; 0 = unknown
    uint64_t payload_bytes = 0;
    bool small_payload = false;  // payload_bytes <= 64
  };

  // The stamp of one PCM block, and a stamp span of the worker's prime cache.
  using PcmBlockStamp = ::qov::PcmBlockStamp;
  using DdrStampSpan = ::qov::DdrStampSpan;

  // ---- construction, move, close ----------------------------------------

  // The empty handle: no destination, no encoder, no socket. Resets the
  // process-wide receiver PLL.
  StreamHandle();
  // A data socket but no encoder; every push refuses.
  StreamHandle(const std::string& dst_ip, uint16_t data_port);
  // A stream ready to accept PCM.
  StreamHandle(const std::string& dst_ip, uint16_t data_port, const RtpEpoch& epoch,
               const std::array<uint8_t, 32>& stream_key, const MMarkerProofs& markers, uint32_t frames_per_packet,
               bool own_encoder, int32_t mode_index, uint32_t stream_type, uint32_t t103_preroll_frames,
               uint32_t t103_burst_rate_x1000, uint8_t payload_type);
  // The full stream plus the control endpoint (the runtime's control socket,
  // borrowed, never closed here) and the periodic-PT84 policy read from the
  // environment now. Every live stream is built with this one.
  StreamHandle(const std::string& dst_ip, uint16_t data_port, const RtpEpoch& epoch,
               const std::array<uint8_t, 32>& stream_key, const MMarkerProofs& markers, uint32_t frames_per_packet,
               const std::string& control_ip, uint16_t control_port, uint16_t control_local_port, int control_fd,
               bool own_encoder, int32_t mode_index, uint32_t stream_type, uint32_t t103_preroll_frames,
               uint32_t t103_burst_rate_x1000, uint8_t payload_type);
  // Does not reset the PLL and draws no epoch. Both may throw std::bad_alloc
  // when memory runs out (an empty handle's queues allocate).
  StreamHandle(StreamHandle&& other);
  StreamHandle& operator=(StreamHandle&& other);
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;
  // close(); if close failed, the joins are made here; a thread that cannot
  // be joined ends the process with a clear line rather than a use after
  // free.
  ~StreamHandle();

  // Stops and joins the four threads (translator, audio worker, sender, PT84
  // worker), drops unsent packets, closes the data socket and writes the
  // close summary into M2. True when it ran or had run; false on an
  // exception (nothing logged then).
  bool close();
  void stop_pt84_control_worker_unlocked();
  void stop_audio_worker_unlocked(bool flush);

  // True while any of the four threads was started and not yet joined by
  // close.
  bool any_thread_running_locked() const;

  // Fault seam: when set, close calls it after signalling the stop and
  // before the joins; a hook that throws makes close fail there.
  using CloseFaultHook = void (*)();
  static std::atomic<CloseFaultHook> close_fault_hook_for_test;

  // ---- PCM ingress and translator ---------------------------------------
  bool push_pcm_or_return(std::vector<int16_t>& block);
  bool push_pcm(const std::vector<int16_t>& block);
  bool push_pcm_wasapi_stamped_or_return(std::vector<int16_t>& block, uint64_t source_frame_index,
                                         int64_t source_qpc_us);
  bool push_pcm_exact352_direct_or_return(std::vector<int16_t>& block);
  void ensure_homepod_translator_locked();
  void ensure_audio_worker_locked();
  bool flush_audio_encoder();
  void reset_wasapi_source_epoch(uint64_t generation, const std::string& reason);
  // The source-age clock: steady nanoseconds / 1000, truncated.
  static int64_t source_age_now_qpc_us();
  void homepod_translator_loop();

  // ---- audio worker, refill, reprime, governor, ladder -------------------
  void audio_worker_loop();
  void audio_worker_loop_t103_buffered();
  void configure_common_packet_refill_source(int kind);
  bool request_wasapi_ddr_spsc_reprime_on_clock_starved(uint64_t target_frames, uint64_t packet_frames,
                                                        const std::string& reason);
  void maybe_finish_wasapi_ddr_spsc_reprime_locked(const std::string& reason);
  void configure_wasapi_live_latency_governor(bool enabled, uint64_t target_frames, uint64_t soft_high_frames,
                                              uint64_t hard_high_frames, uint64_t emergency_high_frames);
  void configure_wasapi_live_latency_governor_graph_owned(bool graph_owned);
  void apply_wasapi_latency_governor_decision(int action, uint64_t trim_frames, uint64_t target_frames,
                                              uint64_t soft_high_frames, uint64_t hard_high_frames,
                                              uint64_t emergency_high_frames);
  void maybe_step_wasapi_live_reservoir_ladder(const std::string& reason);

  // ---- audio-file rekey preroll and the experiment-30 engine -------------
  void configure_audio_file_rekey_preroll(bool enabled, uint64_t target_packets, const std::string& reason);
  void configure_audio_file_experiment30_governor(bool requested, uint64_t target_frames, uint64_t cap_frames);
  bool request_audio_file_experiment30_clean_stop(const std::string& reason);
  void begin_audio_file_experiment30_graceful_drain(const std::string& reason);
  QoExperiment30DemandSnapshot audio_file_experiment30_demand_snapshot() const;
  bool audio_file_experiment30_should_stop_producer() const;
  bool latch_audio_file_experiment30_survival_pass();
  bool wait_audio_file_experiment30_producer_slot(uint64_t timeout_ms, QoExperiment30DemandSnapshot& out);
  bool wait_audio_file_experiment30_graceful_drain(uint64_t timeout_ms, QoExperiment30DemandSnapshot& out);

  // ---- packet path: queue, sender, PT84, soft re-anchor ------------------
  void queue_alac_payload_locked(std::vector<uint8_t> payload, uint32_t frames, const AlacEncodedPacket& packet);
  void ensure_sender_thread_locked();
  void sender_loop();
  void ensure_pt84_control_worker_locked();
  void pt84_control_worker_loop();
  bool send_pt84_resync_burst(uint32_t count, uint32_t spacing_ms, std::string& detail);
  bool prepare_soft_rtp_reanchor_for_flush(uint16_t& next_seq, uint32_t& next_rtptime, const std::string& reason);
  void finish_soft_rtp_reanchor_after_flush(bool flush_ok, const std::string& reason);
  std::string rtp_egress_proof_summary_with_label(const std::string& label) const;
  std::string rfc3550_tx_summary_with_label(const std::string& label) const;
  std::string crypto_packet_observer_summary_with_label(const std::string& label) const;
  std::string timing_control_summary_with_label(const std::string& label) const;
  std::string rtp_egress_proof_summary_compact() const;

  // ---- master clock graph gate and gain ---------------------------------
  void bind_existing_global_master_clock_graph(const QoZyproWip016GraphAuthority* authority, uint64_t generation,
                                               const std::string& reason);
  void unbind_existing_global_master_clock_graph(const std::string& reason);
  void notify_existing_global_master_clock_graph_changed();
  bool existing_global_master_clock_allows_media_locked() const;
  // Clamped to [kStreamMinGain, 1]; a NaN keeps the gain in force.
  void set_volume(float gain);

  // ---- health snapshot and milestones -----------------------------------
  QoStreamHealthSnapshot health_snapshot() const;
  void mark_m13_receiver_volume(bool ok, const std::string& detail);
  void mark_m14_local_alac_decode(bool ok, const std::string& detail);
  void record_pcm_quality_locked(const std::vector<int16_t>& block, float gain);
  std::string timing_control_summary_compact() const;
  void mark_m10_progress(uint64_t ingress_frames, uint64_t egress_frames, uint64_t submitted_blocks,
                         uint64_t backpressure_events, uint64_t closed_events);
  MMarkerProofs marker_snapshot() const;

  // ======================================================================
  // Members, in declaration order. Unless said, guarded by `mutex`.

  // Synchronisation.
  mutable std::mutex mutex;
  std::condition_variable sender_cv;  // queued packet, gate change, reprime/re-anchor end, close
  std::condition_variable pt84_cv;
  std::condition_variable translator_cv;
  std::condition_variable audio_worker_cv;
  std::condition_variable experiment30_cv;  // also the producer-slot wait; woken after each dequeue

  // Queues.
  std::deque<QueuedRtpPacket> packet_queue;
  std::deque<std::vector<int16_t>> pcm_queue;
  std::deque<PcmBlockStamp> pcm_queue_stamps;
  std::deque<std::vector<int16_t>> homepod_queue;
  std::deque<PcmBlockStamp> homepod_queue_stamps;

  // Threads and their flags. A running flag is set by the starter under
  // the mutex before the thread runs and cleared only by close after the
  // join.
  std::thread sender_thread;
  std::thread pt84_worker_thread;
  std::thread translator_thread;
  std::thread audio_worker_thread;
  bool sender_stop = false;
  bool sender_running = false;
  bool pt84_worker_stop = false;
  bool pt84_worker_running = false;
  bool audio_worker_stop = false;
  bool audio_worker_running = false;
  bool translator_stop = false;
  bool translator_running = false;
  bool flush_requested = false;
  bool audio_worker_exception = false;
  std::string audio_worker_exception_detail;

  // PCM ingress and per-receiver queue limits and counters.
  uint64_t pcm_queue_capacity = 256;
  uint64_t homepod_queue_capacity = 512;
  uint64_t pcm_queue_max_frames = 88200;
  uint64_t homepod_queue_max_frames = 176400;
  uint64_t pcm_queue_frames = 0;
  uint64_t homepod_queue_frames = 0;
  uint64_t experiment30_staged_frames = 0;
  uint64_t pcm_overwritten_frames = 0;
  uint64_t homepod_translated_frames = 0;
  uint64_t homepod_overwritten_frames = 0;
  uint64_t homepod_translator_blocks = 0;
  uint64_t pcm_ingress_frames = 0;
  uint64_t pcm_queued_blocks = 0;
  uint64_t pcm_rejected_blocks = 0;

  // Packet refill source and master clock graph binding.
  uint32_t packet_refill_source_kind = 0;  // 0 none, 1 audio file, 2 live capture, 3 test tone
  const QoZyproWip016GraphAuthority* existing_graph_authority = nullptr;  // not owned
  uint64_t existing_graph_generation = 0;
  uint64_t existing_graph_blocked_wakes = 0;
  std::string existing_graph_reason;

  // Latency governor, prime-cache reprime and source age. The governor's
  // decision and bands are single relaxed atomics written and read without
  // the mutex (a decision may take effect one append late). The prime-cache,
  // trim and source-age values are published by the audio worker as atomics
  // so health_snapshot can read them while the worker runs.
  bool governor_enabled = false;
  std::atomic<bool> governor_graph_owned{false};
  std::atomic<uint32_t> governor_decision_action{0};
  std::atomic<uint64_t> governor_decision_trim_frames{0};
  std::atomic<uint64_t> wasapi_ddr_spsc_reprime_requests_total{0};
  std::atomic<uint64_t> wasapi_ddr_spsc_reprime_success_total{0};
  std::atomic<uint64_t> wasapi_ddr_spsc_reprime_blocked_dequeues_total{0};
  bool reprime_active = false;  // the sender takes no packet while set
  uint64_t wasapi_ddr_spsc_reprime_target_frames = 0;
  uint64_t wasapi_ddr_spsc_reprime_target_packets = 0;
  std::string reprime_reason;
  uint64_t reprime_started_us = 0;  // steady microseconds at which the active reprime began
  std::atomic<uint64_t> governor_target_frames{0};
  std::atomic<uint64_t> governor_soft_high_frames{0};
  std::atomic<uint64_t> governor_hard_high_frames{0};
  std::atomic<uint64_t> governor_emergency_high_frames{0};
  std::atomic<uint64_t> trim_frames_total{0};
  std::atomic<uint64_t> trim_events_total{0};
  std::atomic<uint64_t> emergency_rebase_total{0};
  std::atomic<uint64_t> source_age_p50_us{0};
  std::atomic<uint64_t> source_age_p95_us{0};
  std::atomic<uint64_t> source_age_max_us{0};
  std::atomic<uint64_t> source_age_trim_frames_total{0};
  std::atomic<uint64_t> source_age_trim_events_total{0};
  std::atomic<uint64_t> source_age_emergency_rebase_total{0};
  std::atomic<uint64_t> source_oldest_live_frame_index{0};
  std::atomic<uint64_t> source_newest_live_frame_index{0};
  std::atomic<uint64_t> wasapi_source_generation{1};

  // Experiment-30 engine, first part (the product never switches it on).
  bool experiment30_engine_enabled = false;
  std::atomic<bool> experiment30_clean_stop_requested{false};
  bool experiment30_graceful_drain_active = false;
  bool experiment30_producer_stop = false;
  uint64_t experiment30_producer_target_frames = 1408;
  uint64_t experiment30_cap_frames = 2112;
  uint64_t experiment30_limit_packets = 8;

  // Send-queue ceiling and reservoir ladder.
  uint64_t packet_spsc_physical_capacity_packets = 0;
  uint64_t packet_spsc_active_profile_target_frames = 0;
  uint64_t packet_spsc_active_ceiling_packets = 0;
  uint64_t packet_spsc_active_ceiling_frames = 0;  // packets x 352
  bool patch10c_ladder_enabled = false;
  bool patch10c_ladder_applies = false;
  uint64_t patch10_ladder_base_packets = 0;
  uint64_t patch10_ladder_coldstart_multiplier = 0;
  uint64_t patch10c_ladder_current_multiplier = 0;
  uint64_t patch10_ladder_min_multiplier = 0;
  std::atomic<uint64_t> patch10c_ladder_stepdowns_total{0};
  std::atomic<uint64_t> patch10c_ladder_holds_total{0};
  std::atomic<uint64_t> ladder_next_stepdown_us{0};  // read without the mutex by the ladder's early test
  uint64_t ladder_stepdown_interval_us = 0;

  // Audio-file rekey preroll.
  bool audio_file_rekey_preroll_enabled = false;
  bool audio_file_rekey_preroll_released = false;
  uint64_t audio_file_rekey_preroll_target_packets = 0;
  std::string audio_file_rekey_preroll_reason;

  // Send-queue ceiling drops.
  uint64_t packet_spsc_frame_ceiling_dropped_packets_total = 0;
  uint64_t packet_spsc_frame_ceiling_dropped_frames_total = 0;

  // Experiment-30 engine, second part.
  uint32_t beta1a5_low_water_state = 0;
  uint64_t beta1a5_low_water_events = 0;
  uint64_t beta1a5_refill_boost_entries = 0;
  uint64_t beta1a5_critical_guard_entries = 0;
  uint64_t beta1a5_packet_queue_empty_events = 0;
  uint64_t beta1a5_min_playable_reserve_packets = UINT64_MAX;
  uint64_t beta1a5_max_refill_duration_us = 0;
  int64_t experiment30_started_us = 0;
  bool experiment30_survival_pass = false;
  bool experiment30_failed_after_survival = false;
  std::string experiment30_stop_reason;

  // Encoder output counters.
  uint64_t alac_encoded_packets = 0;
  uint64_t alac_small_packets = 0;
  uint64_t small_from_real_pcm = 0;
  uint64_t small_low_energy = 0;
  uint64_t small_flush_zero_pad = 0;
  uint64_t small_underflow = 0;
  uint64_t origin_real_audio = 0;
  uint64_t origin_real_low_energy = 0;
  uint64_t origin_flush_zero_pad = 0;
  uint64_t origin_encoder_drain = 0;
  uint64_t origin_underflow = 0;

  // Prime-cache values published by the audio worker (atomics; the worker's
  // own state is with the latency governor above).
  std::atomic<uint64_t> ddr_cache_frames{0};
  std::atomic<uint64_t> ddr_target_frames{0};
  std::atomic<int64_t> ddr_error_frames{0};
  std::atomic<int64_t> ddr_ratio_ppm{1000000};
  std::atomic<int64_t> ddr_ratio_target_ppm{1000000};
  std::atomic<uint64_t> ddr_underflow_packets{0};
  std::atomic<uint64_t> ddr_continuity_packets{0};
  std::atomic<uint64_t> ddr_overwritten_frames{0};
  std::atomic<uint32_t> ddr_target_ms{60};
  std::atomic<uint32_t> ddr_low_streak{0};
  std::atomic<uint32_t> ddr_critical_streak{0};

  // Receiver PLL slew, stream type and buffered preroll.
  int64_t receiver_pll_slew_ppm_x1000 = 0;
  uint32_t stream_type = 96;
  uint32_t t103_preroll_frames = 0;
  uint32_t t103_burst_rate_x1000 = 3000;
  uint8_t payload_type = 96;
  uint64_t t103_preroll_sent_frames = 0;
  bool t103_preroll_done = false;
  bool t103_preroll_begun = false;
  int64_t t103_preroll_begin_ns = 0;

  // RTP identity, sealing state and watchers. The send queue's counters
  // and the PCM measures of the packets sent are the two bases.
  RtpEpoch epoch;
  Rfc3550TxObserver rfc3550_tx;  // fed by the sender per packet sent in full
  NonceProgressionState nonce_progression;  // fed per sealed packet
  RtxCache rtx_cache{kStreamRtxCacheCapacity};  // this stream's own cache of sent packets, never bound
  uint64_t packet_index = 0;   // packets sealed so far (the nonce counter)
  uint32_t rtp_timestamp = 0;  // of the next packet
  uint16_t rtp_seq = 0;        // of the next packet
  float gain = 1.0f;
  bool closed = false;
  std::string dst_ip;
  uint32_t dst_family = 0;  // QoIpFamily; 0 when dst_ip does not parse
  uint16_t data_port = 0;
  bool udp_sender_enabled = false;  // data socket open and bound
  uint16_t local_data_port = 0;
  bool sender_paused = false;  // held by a soft re-anchor
  bool soft_reanchor_marker_pending = false;
  bool last_sent_valid = false;
  uint16_t last_sent_seq = 0;
  uint32_t last_sent_rtp_ts = 0;
  uint64_t soft_reanchor_requests_total = 0;
  uint64_t soft_reanchor_success_total = 0;
  uint64_t soft_reanchor_dropped_packets_total = 0;
  uint64_t packets_sent = 0;
  uint64_t bytes_sent = 0;
  uint64_t send_failures = 0;
  bool first_udp_send_ok = false;
  uint32_t pt84_source_rtp_ts = 0;
  std::array<uint8_t, 32> stream_key{};
  std::unique_ptr<AlacFrameEncoder> encoder;
  bool first_alac_packet_queued = false;
  bool stream_key_present = false;
  bool periodic_pt84_effective = false;
  bool periodic_pt84_env_disable_requested = false;
  bool periodic_pt84_env_enable_requested = false;
  bool pt84_sent_once = false;
  uint32_t pt84_last_rtp_ts = 0;
  uint64_t pt84_tx_count = 0;
  uint64_t pt84_tx_fail_count = 0;
  uint64_t rtp_pacing_late_events = 0;
  uint64_t rtp_pacing_reset_events = 0;
  uint64_t rtp_pacing_max_late_us = 0;
  bool packet_clock_anchored = false;
  uint32_t packet_clock_anchor_rtp_ts = 0;
  int64_t packet_clock_anchor_ns = 0;
  int64_t packet_clock_next_deadline_ns = 0;

  // Control endpoint (the runtime's control socket, borrowed).
  std::string control_ip;
  uint32_t control_family = 0;  // QoIpFamily; 0 when control_ip does not parse
  uint16_t control_port = 0;
  uint16_t control_local_port = 0;
  int control_fd = -1;

  // Milestones and the data socket (owned).
  MMarkerProofs markers;
  int data_fd = -1;

  // Packet path: the sealing state of the stream key, the sender's time
  // seam, and how the packet path's threads ended.
  AudioSealState seal_state;       // the 64-bit nonce counter of stream_key
  std::string seal_failure_reason;  // of the last packet that failed to seal
  const PacketClock* packet_clock = &steady_packet_clock();
  bool sender_send_in_flight = false;  // a re-anchor waits until it clears
  bool sender_ended = false;           // the sender's body returned (before close joined it)
  std::string sender_end_reason;       // "stopped", "exception:<what>", "thread_start_failed:<what>"
  bool pt84_worker_ended = false;
  std::string pt84_worker_end_reason;

 private:
  // Default construction without the PLL reset and the epoch draw: the
  // first step of every constructor.
  struct NoReset {};
  explicit StreamHandle(NoReset);
  // The members a move carries over; both locks held by the caller.
  void take_over_from_locked(StreamHandle& src);
  // Leaves a moved-from handle inert; its lock held by the caller.
  static void leave_inert_locked(StreamHandle& src) noexcept;
  bool any_thread_joinable() const noexcept;
  // After a failed close: stop, wake and join every thread, or end the
  // process with a line saying why.
  void join_after_failed_close() noexcept;
};

}  // namespace qov
