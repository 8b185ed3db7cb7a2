// The controls of a stream's latency and send-queue depth: the live latency
// governor's configuration and decisions, the reservoir ladder, the reprime of
// the send queue after a starved clock, the audio-file rekey preroll and the
// (always switched off) Experiment-30 engine. None of them changes an RTP
// sequence number or timestamp.
#include <algorithm>
#include <chrono>
#include <string>

#include "core/log_sink.hpp"
#include "core/rc2a.hpp"
#include "pipeline/audio_worker.hpp"
#include "pipeline/experiment30_demand.hpp"
#include "pipeline/packet_refill.hpp"
#include "pipeline/stream_handle.hpp"
#include "policy/experiment30_low_water.hpp"
#include "rtp/pair_clock.hpp"

namespace qov {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;

QoExperiment30DemandSnapshot demand_locked(const StreamHandle& h) {
  QoExperiment30DemandSnapshot s;
  s.engine_enabled = h.experiment30_engine_enabled;
  s.clean_stop_requested = h.experiment30_clean_stop_requested.load();
  s.graceful_drain_active = h.experiment30_graceful_drain_active;
  s.pcm_queue_frames = h.pcm_queue_frames;
  s.homepod_queue_frames = h.homepod_queue_frames;
  s.ddr_cache_frames = h.ddr_cache_frames.load(kRelaxed);
  s.staged_frames = h.experiment30_staged_frames;
  s.packet_queue_frames = h.packet_queue.size() * kStreamPacketFrames;
  s.source_frames = s.pcm_queue_frames + s.homepod_queue_frames + s.ddr_cache_frames;
  s.inflight_frames = s.source_frames + s.staged_frames;
  s.total_frames = s.inflight_frames + s.packet_queue_frames;
  s.producer_target_frames = h.experiment30_producer_target_frames;
  s.cap_frames = h.experiment30_cap_frames;
  s.limit_packets = h.experiment30_limit_packets;
  s.low_water_state = QoZyproExperiment30LowWaterMachine::name(
      static_cast<QoZyproExperiment30LowWaterMachine::State>(h.beta1a5_low_water_state));
  s.stop_reason = h.experiment30_stop_reason;
  return s;
}

std::chrono::steady_clock::time_point deadline_after_ms(uint64_t timeout_ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<uint64_t>(timeout_ms, 1));
}
}  // namespace

// ---- live latency governor ------------------------------------------------

void qozypro_h11j_enable_wasapi_latency_governor(StreamHandle& handle, const std::string& context) {
  handle.configure_wasapi_live_latency_governor(true, 2816, 4224, 5632, 11025);
  handle.configure_wasapi_live_latency_governor_graph_owned(true);
  tx_log("qoAP_ WIP016H11J_WASAPI_LATENCY_GOVERNOR_ENABLE: source=WASAPI_Loopback context=" + context +
         " bottom_frames=0 target_frames=2816 target_ms=63.855 soft_high_frames=4224 soft_high_ms=95.782"
         " hard_high_frames=5632 hard_high_ms=127.710 emergency_high_frames=11025 emergency_high_ms=250.000"
         " graph_owned_decision_owner=RuntimeBufferGovernorMachine streamhandle_is_ddr_actuator=true"
         " receiver_pll_advisory_sensor=true audio_file_no_trim=true test_tone_no_trim=true"
         " trim_oldest_live_source_before_alac_rtp=true rtp_timestamp_step_preserved=352");
}

void StreamHandle::configure_wasapi_live_latency_governor(bool enabled, uint64_t target_frames,
                                                          uint64_t soft_high_frames, uint64_t hard_high_frames,
                                                          uint64_t emergency_high_frames) {
  std::lock_guard<std::mutex> lock(mutex);
  governor_enabled = enabled;
  governor_target_frames.store(target_frames, kRelaxed);
  governor_soft_high_frames.store(soft_high_frames, kRelaxed);
  governor_hard_high_frames.store(hard_high_frames, kRelaxed);
  governor_emergency_high_frames.store(emergency_high_frames, kRelaxed);
  trim_frames_total.store(0, kRelaxed);
  trim_events_total.store(0, kRelaxed);
  emergency_rebase_total.store(0, kRelaxed);
}

void StreamHandle::configure_wasapi_live_latency_governor_graph_owned(bool graph_owned) {
  governor_graph_owned.store(graph_owned, kRelaxed);
  governor_decision_action.store(0, kRelaxed);
  governor_decision_trim_frames.store(0, kRelaxed);
}

void StreamHandle::apply_wasapi_latency_governor_decision(int action, uint64_t trim_frames, uint64_t target_frames,
                                                          uint64_t soft_high_frames, uint64_t hard_high_frames,
                                                          uint64_t emergency_high_frames) {
  // A running worker keeps the bands it copied at its start; only the action
  // and the trim size reach it.
  if (target_frames != 0) governor_target_frames.store(target_frames, kRelaxed);
  if (soft_high_frames != 0) governor_soft_high_frames.store(soft_high_frames, kRelaxed);
  if (hard_high_frames != 0) governor_hard_high_frames.store(hard_high_frames, kRelaxed);
  if (emergency_high_frames != 0) governor_emergency_high_frames.store(emergency_high_frames, kRelaxed);
  governor_decision_action.store(static_cast<uint32_t>(action), kRelaxed);
  governor_decision_trim_frames.store(trim_frames, kRelaxed);
}

// ---- reservoir ladder -----------------------------------------------------

namespace {
// A stream the ladder does not step (tone, file, pair pipe, ladder switched
// off) leaves the check at once, before the clock read and without the
// mutex: its next check still falls due every interval, and each of its
// worker wakes would otherwise take the handle's mutex only to return. The
// three fields are written once, by the audio worker at its start, and only
// that worker runs the check, so reading them without the mutex races with
// nothing.
bool ladder_steps(const StreamHandle& h) {
  return h.patch10c_ladder_enabled && h.patch10c_ladder_applies && h.ladder_stepdown_interval_us != 0;
}
}  // namespace

void StreamHandle::maybe_step_wasapi_live_reservoir_ladder(const std::string& /*reason*/) {
  if (!ladder_steps(*this)) return;
  maybe_step_wasapi_live_reservoir_ladder_at(*this, static_cast<uint64_t>(source_age_now_qpc_us()));
}

void maybe_step_wasapi_live_reservoir_ladder_at(StreamHandle& h, uint64_t now_us) {
  if (!ladder_steps(h)) return;
  // The early test costs one clock read per worker wake until a step is due.
  if (now_us < h.ladder_next_stepdown_us.load(kRelaxed)) return;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    const LadderCheck check = reservoir_ladder_check(
        h.patch10c_ladder_current_multiplier, h.patch10_ladder_min_multiplier, h.patch10_ladder_base_packets,
        h.packet_queue.empty(), h.audio_worker_exception, h.final_pcm_real_packets_total, h.alac_encoded_packets);
    h.ladder_next_stepdown_us.store(now_us + h.ladder_stepdown_interval_us, kRelaxed);
    if (check.verdict == LadderVerdict::Hold) h.patch10c_ladder_holds_total.fetch_add(1);
    if (check.verdict != LadderVerdict::Step) return;
    // Only admission and refill follow the new ceiling; queued packets stay
    // and drain to it by normal sending.
    h.packet_spsc_active_ceiling_packets = h.patch10_ladder_base_packets * check.new_multiplier;
    h.packet_spsc_active_ceiling_frames = h.packet_spsc_active_ceiling_packets * kStreamPacketFrames;
    h.patch10c_ladder_current_multiplier = check.new_multiplier;
    h.patch10c_ladder_stepdowns_total.fetch_add(1);
  }
  // A sender whose packet clock has no anchor waits, without a deadline,
  // until the queue holds the ceiling. The lower ceiling may already be held,
  // and the worker, whose queue is then at its target, queues nothing that
  // would wake the sender. The worker's own waits read the refill target,
  // which follows the ceiling, so both look again.
  h.sender_cv.notify_all();
  h.audio_worker_cv.notify_all();
}

// ---- reprime of the send queue -------------------------------------------

bool StreamHandle::request_wasapi_ddr_spsc_reprime_on_clock_starved(uint64_t target_frames, uint64_t packet_frames,
                                                                    const std::string& reason) {
  const uint64_t pf = packet_frames != 0 ? packet_frames : kStreamPacketFrames;
  const uint64_t t = target_frames != 0 ? target_frames : 8 * pf;
  uint64_t tp = std::max<uint64_t>((t + pf - 1) / pf, 1);
  uint64_t generation = 0;
  {
    std::unique_lock<std::mutex> lock(mutex);
    generation = existing_graph_generation;
    if (packet_spsc_active_ceiling_packets != 0) tp = std::max(tp, packet_spsc_active_ceiling_packets);
    if (closed || sender_stop) return false;
    // A leg of a stereo pair sends on the pair clock alone: a paused dequeue
    // only lets the held packets' deadlines pass, and a pair source that has
    // gone quiet never refills the queue, so its last packets would never
    // leave. A late leg is judged by the pair clock's own late limit.
    if (g_alpha09_pair_clock_active.load(std::memory_order_acquire)) return false;
    if (packet_queue.size() >= tp) {
      if (!reprime_active) return false;
      // Already deep enough, yet a reprime is under way: a ladder step has
      // lowered the admission ceiling since it began, so either its depth
      // now lies above what the queue admits, or the queue already holds it
      // but no packet is admitted any more to end it at the enqueue. It ends
      // here like its other ends (not counted as a success), and the sender,
      // which waits on the flag without a deadline, is woken to re-anchor.
      // The shadow record names this end by its own text, since it covers
      // both cases: the refill text belongs to the counted end at an
      // enqueue, and the worker's bounded end names the unreachable depth
      // alone.
      reprime_active = false;
      packet_clock_anchored = false;
      lock.unlock();
      sender_cv.notify_all();
      rc2a::note_graph_clock_recovered(generation, "reprime_ended_queue_at_request_target");
      return false;
    }
    if (reprime_active) {
      lock.unlock();
      audio_worker_cv.notify_all();
      translator_cv.notify_all();
      sender_cv.notify_all();
      return false;
    }
    reprime_active = true;
    wasapi_ddr_spsc_reprime_target_packets = tp;
    wasapi_ddr_spsc_reprime_target_frames = pf * tp;
    reprime_reason = reason;
    wasapi_ddr_spsc_reprime_requests_total.fetch_add(1);
  }
  audio_worker_cv.notify_all();
  translator_cv.notify_all();
  sender_cv.notify_all();
  rc2a::note_graph_clock_starved(generation, reason.find("damaged") != std::string::npos, reason);
  return true;
}

void StreamHandle::maybe_finish_wasapi_ddr_spsc_reprime_locked(const std::string& reason) {
  if (!reprime_active) return;
  const uint64_t ceiling = packet_spsc_active_ceiling_packets != 0 ? packet_spsc_active_ceiling_packets : 8;
  const uint64_t target = wasapi_ddr_spsc_reprime_target_packets != 0 ? wasapi_ddr_spsc_reprime_target_packets : 8;
  if (packet_queue.size() < std::max(ceiling, target)) return;
  reprime_active = false;
  packet_clock_anchored = false;  // the sender anchors its packet clock afresh
  wasapi_ddr_spsc_reprime_success_total.fetch_add(1);
  rc2a::note_graph_clock_recovered(existing_graph_generation, reason);
  sender_cv.notify_all();
}

std::string expire_stuck_wasapi_ddr_spsc_reprime(StreamHandle& h, uint64_t started_us, uint64_t now_us) {
  std::string why;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!h.reprime_active) return {};
    const uint64_t ceiling = h.packet_spsc_active_ceiling_packets != 0 ? h.packet_spsc_active_ceiling_packets : 8;
    const uint64_t target =
        h.wasapi_ddr_spsc_reprime_target_packets != 0 ? h.wasapi_ddr_spsc_reprime_target_packets : 8;
    const uint64_t need = std::max(ceiling, target);
    // The queue admits packets up to the active ceiling and the worker's
    // physical capacity, whichever is lower.
    uint64_t admits = ceiling;
    if (h.packet_spsc_physical_capacity_packets != 0) admits = std::min(admits, h.packet_spsc_physical_capacity_packets);
    if (need > admits) {
      why = "depth_unreachable_above_active_ceiling";
    } else if (now_us >= started_us && now_us - started_us >= kReprimeMaxHoldUs) {
      why = "bounded_wait_elapsed";
    } else {
      return {};
    }
    h.reprime_active = false;
    h.packet_clock_anchored = false;
    generation = h.existing_graph_generation;
    h.sender_cv.notify_all();
  }
  // Like a reprime that ends at its depth, this end writes no line: the shadow
  // health record and the handle's counters carry it.
  rc2a::note_graph_clock_recovered(generation, "reprime_ended_" + why);
  return why;
}

// ---- audio-file rekey preroll ----------------------------------------------

void StreamHandle::configure_audio_file_rekey_preroll(bool enabled, uint64_t target_packets,
                                                      const std::string& reason) {
  const uint64_t target = target_packets != 0 ? target_packets : 1;
  std::lock_guard<std::mutex> lock(mutex);
  audio_file_rekey_preroll_enabled = enabled;
  audio_file_rekey_preroll_released = !enabled;
  if (enabled) {
    audio_file_rekey_preroll_target_packets = target;
    audio_file_rekey_preroll_reason = reason;
    packet_clock_anchored = false;
  } else {
    audio_file_rekey_preroll_target_packets = 0;
    audio_file_rekey_preroll_reason.clear();
  }
}

// ---- Experiment-30 engine (its configuration always leaves it off) --------

void StreamHandle::configure_audio_file_experiment30_governor(bool /*requested*/, uint64_t /*target_frames*/,
                                                              uint64_t /*cap_frames*/) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    experiment30_engine_enabled = false;
    experiment30_clean_stop_requested.store(false);
    experiment30_graceful_drain_active = false;
    experiment30_producer_stop = false;
    experiment30_producer_target_frames = 1408;
    experiment30_cap_frames = 2112;
    experiment30_limit_packets = 8;
    beta1a5_low_water_state = 0;
    beta1a5_low_water_events = 0;
    beta1a5_refill_boost_entries = 0;
    beta1a5_critical_guard_entries = 0;
    beta1a5_packet_queue_empty_events = 0;
    beta1a5_min_playable_reserve_packets = UINT64_MAX;
    beta1a5_max_refill_duration_us = 0;
    experiment30_started_us = 0;
    experiment30_survival_pass = false;
    experiment30_failed_after_survival = false;
    experiment30_stop_reason.clear();
    experiment30_staged_frames = 0;
  }
  experiment30_cv.notify_all();
}

bool StreamHandle::request_audio_file_experiment30_clean_stop(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!experiment30_engine_enabled) return false;
    const bool first = !experiment30_clean_stop_requested.exchange(true);
    if (first) experiment30_stop_reason = reason.empty() ? "unspecified_low_latency_contract_failure" : reason;
    experiment30_producer_stop = true;
    if (experiment30_survival_pass) experiment30_failed_after_survival = true;
    audio_worker_stop = true;
    translator_stop = true;
    flush_requested = false;
    if (!first) {
      translator_cv.notify_all();
      audio_worker_cv.notify_all();
      sender_cv.notify_all();
      experiment30_cv.notify_all();
      return false;
    }
  }
  translator_cv.notify_all();
  audio_worker_cv.notify_all();
  sender_cv.notify_all();
  experiment30_cv.notify_all();
  return true;
}

void StreamHandle::begin_audio_file_experiment30_graceful_drain(const std::string& /*reason*/) {
  {
    // The flags are plain members, so they are written under the mutex.
    std::lock_guard<std::mutex> lock(mutex);
    if (!experiment30_engine_enabled) return;
    experiment30_graceful_drain_active = true;
    experiment30_producer_stop = true;
  }
  experiment30_cv.notify_all();
  translator_cv.notify_all();
  audio_worker_cv.notify_all();
  sender_cv.notify_all();
}

QoExperiment30DemandSnapshot StreamHandle::audio_file_experiment30_demand_snapshot() const {
  std::lock_guard<std::mutex> lock(mutex);
  return demand_locked(*this);
}

bool StreamHandle::audio_file_experiment30_should_stop_producer() const {
  std::lock_guard<std::mutex> lock(mutex);
  if (experiment30_producer_stop || experiment30_clean_stop_requested.load()) return true;
  return closed;
}

bool StreamHandle::latch_audio_file_experiment30_survival_pass() {
  std::lock_guard<std::mutex> lock(mutex);
  if (experiment30_engine_enabled) experiment30_survival_pass = true;
  return experiment30_engine_enabled;
}

bool StreamHandle::wait_audio_file_experiment30_producer_slot(uint64_t timeout_ms, QoExperiment30DemandSnapshot& out) {
  const auto deadline = deadline_after_ms(timeout_ms);
  std::unique_lock<std::mutex> lock(mutex);
  auto stopped = [&] { return closed || experiment30_producer_stop || experiment30_clean_stop_requested.load(); };
  auto slot = [&] {
    return experiment30_cap_frames >=
               ddr_cache_frames.load(kRelaxed) + pcm_queue_frames + homepod_queue_frames + kStreamPacketFrames &&
           experiment30_staged_frames < 353;
  };
  bool got = true;
  if (!stopped() && experiment30_engine_enabled) {
    got = experiment30_cv.wait_until(lock, deadline, [&] { return stopped() || slot(); });
  }
  out = demand_locked(*this);
  if (stopped()) return false;
  return got;
}

bool StreamHandle::wait_audio_file_experiment30_graceful_drain(uint64_t timeout_ms,
                                                               QoExperiment30DemandSnapshot& out) {
  const auto deadline = deadline_after_ms(timeout_ms);
  std::unique_lock<std::mutex> lock(mutex);
  auto drained = [&] {
    return pcm_queue_frames == 0 && homepod_queue_frames == 0 && experiment30_staged_frames == 0 &&
           ddr_cache_frames.load(kRelaxed) < 353 && packet_queue.empty();
  };
  experiment30_cv.wait_until(lock, deadline,
                             [&] { return drained() || closed || experiment30_clean_stop_requested.load(); });
  out = demand_locked(*this);
  if (pcm_queue_frames == 0 && homepod_queue_frames == 0 && experiment30_staged_frames == 0 &&
      out.ddr_cache_frames <= 352) {
    out.residual_frames = out.ddr_cache_frames;
  }
  return drained() && out.ddr_cache_frames <= 352 && !experiment30_clean_stop_requested.load();
}

}  // namespace qov
