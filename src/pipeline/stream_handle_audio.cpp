// The audio side of a StreamHandle: PCM ingress, the translator thread, the
// real-time audio worker with its prime cache and packet refill, and the
// buffered (type 103) worker. None of these threads writes a log line: what
// they do shows in the handle's counters, its published atomics and the
// milestone details. That holds for the end of a stuck reprime too:
// expire_stuck_wasapi_ddr_spsc_reprime returns its reason to the worker and
// writes no line, and the shadow health record takes the end.
#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "alac/frame_encoder.hpp"
#include "core/env.hpp"
#include "core/text.hpp"
#include "core/thread_start.hpp"
#include "pipeline/audio_worker.hpp"
#include "pipeline/ddr_prime_cache.hpp"
#include "pipeline/packet_path_hooks.hpp"
#include "pipeline/packet_refill.hpp"
#include "pipeline/stream_handle.hpp"
#include "pipeline/t103_worker_state.hpp"
#include "policy/experiment30_low_water.hpp"

namespace qov {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr auto kWorkerWait = std::chrono::milliseconds(2);
constexpr double kUsPerFrame = 1000000.0 / 44100.0;

uint64_t frames_of(const std::vector<int16_t>& block) { return block.size() / 2; }

// Frame counters are lowered by at most what they hold, so they never wrap.
void lower(uint64_t& counter, uint64_t frames) { counter -= std::min(counter, frames); }

bool encoder_ready(const StreamHandle& h) { return h.encoder && h.encoder->available(); }

// The handle's stamp and the worker's are the same five fields.
template <typename From>
PcmBlockStamp to_stamp(const From& s) {
  return PcmBlockStamp{s.source_frame_index, s.frames, s.source_qpc_us, s.forced_live, s.valid};
}

// The texts of one member of the push family.
struct PushVariant {
  const char* encoder_refusal;
  const char* t103_full;     // nullptr: no capacity test for type 103
  const char* overwrite;
  bool stamped;              // the caller supplies index and time; forced live
  bool experiment30_caps;
};

constexpr PushVariant kPushOrReturn{
    "ALAC encoder unavailable; refusing raw PCM fallback. ",
    "T103_BUFFERED_SPSC_BACKPRESSURE: try_send queue full; caller keeps block for retry; no overwrite no_loss_fifo=true",
    "HOMEPOD_SPSC_TRANSLATOR_BROADCASTER_QUEUE_OVERWRITE_OLDEST: try_send frame cap exceeded; consumed new block and "
    "dropped oldest broadcaster block; no raw PCM fallback",
    false, true};
constexpr PushVariant kPushCopy{
    "ALAC encoder unavailable; raw PCM is not a valid ALAC RTP payload. ",
    "T103_BUFFERED_SPSC_BACKPRESSURE: broadcaster queue full; rejected block without overwrite; source must retry "
    "no_loss_fifo=true",
    "HOMEPOD_SPSC_TRANSLATOR_BROADCASTER_QUEUE_OVERWRITE_OLDEST: broadcaster ingress queue frame cap exceeded; oldest "
    "block dropped; RTP sender private queue unchanged",
    false, true};
constexpr PushVariant kPushStamped{
    "ALAC encoder unavailable; refusing stamped raw PCM fallback. ", nullptr,
    "HOMEPOD_SPSC_TRANSLATOR_BROADCASTER_QUEUE_OVERWRITE_OLDEST_STAMPED: broadcaster ingress queue frame cap exceeded; "
    "oldest block/stamp dropped; source received accepted=true for latest live block",
    true, false};

// One push under the handle's mutex. On acceptance the block's samples are
// moved into the ingress queue and the result is true: the caller must not
// offer it again. On refusal the caller's vector is untouched.
bool push_locked(StreamHandle& h, std::vector<int16_t>& block, const PushVariant& v, uint64_t stamp_index,
                 int64_t stamp_us) {
  if (h.closed || block.empty()) return false;
  if (block.size() % 2 != 0) {
    // An odd sample count would shift every later frame by one channel.
    h.markers.m2_detail = "PCM_BLOCK_ODD_SAMPLE_COUNT: samples=" + std::to_string(block.size()) +
                          " interleaved stereo needs whole frames; block refused, caller keeps it";
    return false;
  }
  if (h.experiment30_engine_enabled &&
      (h.experiment30_clean_stop_requested.load() || h.experiment30_producer_stop)) {
    return false;
  }
  if (!encoder_ready(h)) {
    h.markers.m2 = false;
    h.markers.m2_detail = std::string(v.encoder_refusal) +
                          (h.encoder ? h.encoder->last_error() : std::string("encoder allocation failed"));
    return false;
  }
  const uint64_t n = frames_of(block);
  if (h.experiment30_engine_enabled && v.experiment30_caps &&
      (h.pcm_queue.size() > 5 || h.pcm_queue_frames + n > h.experiment30_cap_frames)) {
    return false;
  }
  const bool over = h.pcm_queue.size() >= h.pcm_queue_capacity || h.pcm_queue_frames + n > h.pcm_queue_max_frames;
  if (h.stream_type == 103 && v.t103_full != nullptr && over) {
    ++h.pcm_rejected_blocks;
    h.markers.m2_detail = v.t103_full;
    return false;
  }
  if (h.stream_type != 103 && !h.experiment30_engine_enabled) {
    // Real time: the newest audio wins; an emptied queue takes any block.
    while ((h.pcm_queue.size() >= h.pcm_queue_capacity || h.pcm_queue_frames + n > h.pcm_queue_max_frames) &&
           !h.pcm_queue.empty()) {
      const uint64_t dropped = frames_of(h.pcm_queue.front());
      h.pcm_queue.pop_front();
      if (!h.pcm_queue_stamps.empty()) h.pcm_queue_stamps.pop_front();
      h.pcm_overwritten_frames += dropped;
      lower(h.pcm_queue_frames, dropped);
      ++h.pcm_rejected_blocks;
      h.markers.m2_detail = v.overwrite;
    }
  }
  h.ensure_audio_worker_locked();
  h.pcm_ingress_frames += n;
  ++h.pcm_queued_blocks;
  h.pcm_queue_frames += n;
  StreamHandle::PcmBlockStamp stamp;
  stamp.frames = stamp_frames(n);
  stamp.valid = true;
  if (v.stamped) {
    stamp.source_frame_index = stamp_index;
    stamp.source_qpc_us = stamp_us > 0 ? stamp_us : StreamHandle::source_age_now_qpc_us();
    stamp.forced_live = true;
  } else {
    stamp.source_frame_index = h.pcm_ingress_frames >= n ? h.pcm_ingress_frames - n : 0;
    stamp.source_qpc_us = StreamHandle::source_age_now_qpc_us();
  }
  h.pcm_queue.push_back(std::move(block));
  block.clear();
  h.pcm_queue_stamps.push_back(stamp);
  h.translator_cv.notify_one();
  return true;
}

// Publishes the worker's prime cache into the handle's atomics, and reads the
// governor's last decision without the mutex.
class HandleCacheSink final : public DdrCacheSink {
 public:
  explicit HandleCacheSink(StreamHandle& h) : h_(h) {}
  void publish_ddr_state(const DdrCacheState& s) override {
    h_.ddr_cache_frames.store(s.cache_frames, kRelaxed);
    h_.ddr_target_frames.store(s.target_frames, kRelaxed);
    h_.ddr_error_frames.store(s.error_frames, kRelaxed);
    h_.ddr_ratio_ppm.store(s.ratio_ppm, kRelaxed);
    h_.ddr_ratio_target_ppm.store(s.ratio_target_ppm, kRelaxed);
    h_.ddr_underflow_packets.store(0, kRelaxed);  // the worker never pads or repeats audio
    h_.ddr_continuity_packets.store(0, kRelaxed);
    h_.ddr_overwritten_frames.store(s.overwritten_frames, kRelaxed);
    h_.ddr_target_ms.store(s.target_ms, kRelaxed);
    h_.ddr_low_streak.store(s.low_streak, kRelaxed);
    h_.ddr_critical_streak.store(s.critical_streak, kRelaxed);
  }
  void publish_trim_totals(const DdrTrimTotals& t) override {
    h_.trim_frames_total.store(t.trim_frames_total, kRelaxed);
    h_.trim_events_total.store(t.trim_events_total, kRelaxed);
    h_.emergency_rebase_total.store(t.emergency_rebase_total, kRelaxed);
    h_.source_age_trim_frames_total.store(t.source_age_trim_frames_total, kRelaxed);
    h_.source_age_trim_events_total.store(t.source_age_trim_events_total, kRelaxed);
    h_.source_age_emergency_rebase_total.store(t.source_age_emergency_rebase_total, kRelaxed);
  }
  void publish_source_age(const DdrSourceAge& a) override {
    h_.source_age_p50_us.store(a.p50_us, kRelaxed);
    h_.source_age_p95_us.store(a.p95_us, kRelaxed);
    h_.source_age_max_us.store(a.max_us, kRelaxed);
    h_.source_oldest_live_frame_index.store(a.oldest_live_frame_index, kRelaxed);
    h_.source_newest_live_frame_index.store(a.newest_live_frame_index, kRelaxed);
  }
  GovernorDecisionWord governor_decision() override {
    return GovernorDecisionWord{h_.governor_decision_action.load(kRelaxed),
                                h_.governor_decision_trim_frames.load(kRelaxed)};
  }

 private:
  StreamHandle& h_;
};

// The detail kept when the exception's own text cannot be built: short
// enough to fit a string's own small buffer, so keeping it needs no memory.
constexpr const char* kWorkerExceptionDetailUnbuilt = "out_of_memory";

// One of the stream's audio threads (`m10_tag` names it) ends on an exception
// whose text is `what` (null: not a standard exception). What needs no memory
// comes first: the flags that end the audio side and the session's stop, so
// the session ends in order instead of streaming silence. The texts follow,
// each contained; a text that cannot be built leaves a fixed one. The M10
// detail gets " <tag>=true " and, when `m10_with_detail`, the detail text.
void note_worker_exception(StreamHandle& h, const char* m10_tag, const char* what_prefix, const char* what,
                           bool stops_audio_worker, bool m10_with_detail) noexcept {
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.audio_worker_exception = true;
    if (stops_audio_worker) h.audio_worker_stop = true;
    h.markers.m10 = false;
    h.experiment30_cv.notify_all();
  }
  h.audio_worker_cv.notify_all();
  request_stream_session_stop(StopSource::AudioWorkerException, m10_tag);
  std::string detail;
  try {
    detail = std::string(what_prefix) + (what != nullptr ? what : "unknown_exception");
  } catch (...) {
    detail.clear();
  }
  std::lock_guard<std::mutex> lock(h.mutex);
  if (detail.empty()) {
    assign_within_room(h.audio_worker_exception_detail, kWorkerExceptionDetailUnbuilt);
  } else {
    h.audio_worker_exception_detail.swap(detail);
  }
  try {
    h.markers.m10_detail += std::string(" ") + m10_tag + "=true " +
                            (m10_with_detail ? h.audio_worker_exception_detail : std::string());
  } catch (...) {
    // The milestone keeps its earlier detail; m10 already reads false.
  }
}

// Encodes one cut block and hands its units to the send queue; returns the
// packets queued.
std::size_t produce_packet(StreamHandle& h, const std::vector<int16_t>& block, float gain, bool buffered) {
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.record_pcm_quality_locked(block, gain);
  }
  // The encoder is fixed before any thread starts and used by this thread
  // alone, so it is called without the mutex.
  if (!h.encoder) return 0;
  std::vector<AlacEncodedPacket> units = h.encoder->encode_pcm16_interleaved(block, gain);
  if (units.empty()) return 0;
  std::lock_guard<std::mutex> lock(h.mutex);
  return hand_off_encoded_units_locked(h, units, buffered);
}

// The clean stops of the Experiment-30 engine that the worker asks for.
constexpr const char* kExperiment30CacheCapStop = "ddr_cache_would_exceed_six_packets";
constexpr const char* kExperiment30NoProgressStop = "low_water_fsm_critical_no_progress_120ms";

// The worker's side of the lab-only Experiment-30 engine: the low-water
// machine is asked twice a wake, before the pop (how many source blocks) and
// before the refill (how many packets). Used only when the handle's engine
// flag was set as the worker started, which no playback path does. The
// machine's state lines are not logged: the handle's Experiment-30 record
// carries its state and counters.
class Experiment30Steering {
 public:
  using Machine = QoZyproExperiment30LowWaterMachine;

  Experiment30Steering(StreamHandle& h, Machine& machine, uint64_t source_cap_frames, uint64_t limit_packets)
      : h_(h), machine_(machine), source_cap_frames_(source_cap_frames), limit_packets_(limit_packets) {}

  // Source blocks this wake may take (experiment30_source_pop_allowance).
  uint64_t pop_allowance(const DdrPrimeCache& cache) {
    const Machine::Decision d = decide(cache, false);
    return experiment30_source_pop_allowance(d.source_pop_limit, cache.cached_frames(), source_cap_frames_);
  }

  // Packets this wake may produce (experiment30_packet_budget).
  uint64_t packet_budget(const DdrPrimeCache& cache) {
    const Machine::Decision d = decide(cache, true);
    return experiment30_packet_budget(d.packet_refill_target, limit_packets_);
  }

  void packets_queued(std::size_t n) { queued_packets_ += n; }

 private:
  Machine::Decision decide(const DdrPrimeCache& cache, bool with_counters) {
    Machine::Observation o;
    o.prime_complete = cache.startup_prime_satisfied();
    o.ddr_frames = cache.cached_frames();
    o.progress_marker = queued_packets_;
    {
      std::lock_guard<std::mutex> lock(h_.mutex);
      o.enabled = !h_.experiment30_graceful_drain_active;
      o.packet_queue_packets = h_.packet_queue.size();
      o.queued_source_ddr_frames = o.ddr_frames + h_.pcm_queue_frames + h_.homepod_queue_frames;
      o.inflight_frames = h_.experiment30_staged_frames;
    }
    o.now_us = static_cast<uint64_t>(StreamHandle::source_age_now_qpc_us());
    line_.clear();
    const Machine::Decision d = machine_.decide(o, line_);
    {
      std::lock_guard<std::mutex> lock(h_.mutex);
      h_.beta1a5_low_water_state = static_cast<uint32_t>(d.state);
      if (with_counters) {
        h_.beta1a5_low_water_events = machine_.low_water_events();
        h_.beta1a5_refill_boost_entries = machine_.refill_entries();
        h_.beta1a5_critical_guard_entries = machine_.critical_entries();
        h_.beta1a5_packet_queue_empty_events = machine_.packet_queue_empty_events();
        h_.beta1a5_min_playable_reserve_packets = machine_.min_playable_reserve_packets();
        h_.beta1a5_max_refill_duration_us = machine_.max_refill_duration_us();
      }
    }
    // The stop latches in the machine and in the handle; asking once is enough.
    if (d.controlled_stop && !stop_asked_) {
      stop_asked_ = true;
      h_.request_audio_file_experiment30_clean_stop(kExperiment30NoProgressStop);
    }
    return d;
  }

  StreamHandle& h_;
  Machine& machine_;
  const uint64_t source_cap_frames_;
  const uint64_t limit_packets_;
  uint64_t queued_packets_ = 0;  // the machine's progress marker
  bool stop_asked_ = false;
  std::string line_;
};

}  // namespace

bool StreamHandle::push_pcm_or_return(std::vector<int16_t>& block) {
  std::lock_guard<std::mutex> lock(mutex);
  return push_locked(*this, block, kPushOrReturn, 0, 0);
}

bool StreamHandle::push_pcm(const std::vector<int16_t>& block) {
  std::vector<int16_t> copy = block;
  std::lock_guard<std::mutex> lock(mutex);
  return push_locked(*this, copy, kPushCopy, 0, 0);
}

bool StreamHandle::push_pcm_wasapi_stamped_or_return(std::vector<int16_t>& block, uint64_t source_frame_index,
                                                     int64_t source_qpc_us) {
  std::lock_guard<std::mutex> lock(mutex);
  return push_locked(*this, block, kPushStamped, source_frame_index, source_qpc_us);
}

bool StreamHandle::push_pcm_exact352_direct_or_return(std::vector<int16_t>& block) {
  return push_pcm_or_return(block);
}

namespace {

// A worker thread the system refused: the stream records it as a worker
// failure (no audio leaves; the health lines and M10 say why) and the next
// push tries the start again. M10 names the refusal once: a start refused on
// every push must not grow its text without end.
void note_worker_start_failure_locked(StreamHandle& h, const std::string& why) {
  h.audio_worker_exception = true;
  h.audio_worker_exception_detail = "thread_start_failed=" + why;
  h.markers.m10 = false;
  if (h.markers.m10_detail.find(" worker_thread_start_failed=true ") == std::string::npos) {
    h.markers.m10_detail += " worker_thread_start_failed=true " + why;
  }
}

}  // namespace

void StreamHandle::ensure_homepod_translator_locked() {
  if (translator_running) return;
  translator_stop = false;
  translator_running = true;
  std::string why;
  if (!start_named_thread(translator_thread, "homepod translator", [this] { homepod_translator_loop(); }, why)) {
    translator_running = false;
    note_worker_start_failure_locked(*this, why);
  }
}

void StreamHandle::ensure_audio_worker_locked() {
  ensure_homepod_translator_locked();
  if (!translator_running || audio_worker_running || !encoder_ready(*this)) return;
  audio_worker_stop = false;
  flush_requested = false;
  audio_worker_exception = false;
  audio_worker_exception_detail.clear();
  audio_worker_running = true;
  std::string why;
  if (!start_named_thread(audio_worker_thread, "audio worker", [this] { audio_worker_loop(); }, why)) {
    audio_worker_running = false;
    note_worker_start_failure_locked(*this, why);
  }
}

bool StreamHandle::flush_audio_encoder() {
  std::lock_guard<std::mutex> lock(mutex);
  if (closed || !encoder_ready(*this)) return false;
  ensure_audio_worker_locked();
  flush_requested = true;
  translator_cv.notify_one();
  audio_worker_cv.notify_one();
  return true;
}

void StreamHandle::reset_wasapi_source_epoch(uint64_t generation, const std::string& /*reason*/) {
  std::lock_guard<std::mutex> lock(mutex);
  if (wasapi_source_generation.exchange(generation) == generation) return;
  pcm_queue.clear();
  pcm_queue_stamps.clear();
  homepod_queue.clear();
  homepod_queue_stamps.clear();
  pcm_queue_frames = 0;
  homepod_queue_frames = 0;
  source_age_p50_us.store(0, kRelaxed);
  source_age_p95_us.store(0, kRelaxed);
  source_age_max_us.store(0, kRelaxed);
  source_oldest_live_frame_index.store(0, kRelaxed);
  source_newest_live_frame_index.store(0, kRelaxed);
  translator_cv.notify_all();
  audio_worker_cv.notify_all();
}

void StreamHandle::configure_common_packet_refill_source(int kind) {
  std::lock_guard<std::mutex> lock(mutex);
  packet_refill_source_kind = clamp_refill_source_kind(kind);
}

void StreamHandle::homepod_translator_loop() {
  try {
    std::vector<std::pair<std::vector<int16_t>, qov::PcmBlockStamp>> batch;
    for (;;) {
      batch.clear();
      bool end = false;
      bool exp30 = false;
      {
        std::unique_lock<std::mutex> lock(mutex);
        exp30 = experiment30_engine_enabled;
        auto admits = [&] {
          if (pcm_queue.empty()) return false;
          if (!experiment30_engine_enabled) return true;
          return frames_of(pcm_queue.front()) + experiment30_staged_frames + homepod_queue_frames <=
                 experiment30_cap_frames;
        };
        if (!translator_stop) {
          const auto deadline = std::chrono::steady_clock::now() + kWorkerWait;
          translator_cv.wait_until(lock, deadline, [&] { return audio_worker_stop || admits(); });
        }
        while (admits() && (!exp30 || batch.size() < 2)) {
          std::vector<int16_t> block = std::move(pcm_queue.front());
          pcm_queue.pop_front();
          const uint64_t n = frames_of(block);
          lower(pcm_queue_frames, n);
          qov::PcmBlockStamp stamp{0, stamp_frames(n), source_age_now_qpc_us(), false, true};
          if (!pcm_queue_stamps.empty()) {
            stamp = to_stamp(pcm_queue_stamps.front());
            pcm_queue_stamps.pop_front();
          }
          if (exp30) experiment30_staged_frames += n;
          batch.emplace_back(std::move(block), stamp);
        }
        end = translator_stop || (audio_worker_stop && pcm_queue.empty());
      }
      if (exp30) experiment30_cv.notify_all();
      if (batch.empty()) {
        audio_worker_cv.notify_all();
        if (end) return;
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [block, stamp] : batch) {
          uint64_t n = frames_of(block);
          if (experiment30_engine_enabled) {
            lower(experiment30_staged_frames, n);
            // The lab engine never overwrites: a seventh staged packet stops it cleanly.
            if (homepod_queue.size() > 5 || homepod_queue_frames + n > experiment30_cap_frames) {
              if (!experiment30_clean_stop_requested.exchange(true)) {
                experiment30_stop_reason = "homepod_source_staging_exceeded_six_packets";
              }
              audio_worker_stop = true;
              translator_stop = true;
              flush_requested = false;
              break;
            }
          } else {
            if (homepod_queue_max_frames != 0 && n > homepod_queue_max_frames) {
              const uint64_t d = n - homepod_queue_max_frames;
              block.erase(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(d * 2));
              n = homepod_queue_max_frames;
              if (stamp.valid) {
                stamp.source_frame_index += d;
                stamp.frames = stamp_frames(n);
                if (stamp.forced_live && stamp.source_qpc_us > 0) {
                  stamp.source_qpc_us += static_cast<int64_t>(static_cast<double>(d) * kUsPerFrame);
                }
              }
            }
            if (stream_type != 103) {
              while ((homepod_queue.size() >= homepod_queue_capacity ||
                      homepod_queue_frames + n > homepod_queue_max_frames) &&
                     !homepod_queue.empty()) {
                const uint64_t dropped = frames_of(homepod_queue.front());
                homepod_queue.pop_front();
                if (!homepod_queue_stamps.empty()) homepod_queue_stamps.pop_front();
                homepod_overwritten_frames += dropped;
                lower(homepod_queue_frames, dropped);
              }
            }
          }
          homepod_translated_frames += n;
          homepod_queue_frames += n;
          ++homepod_translator_blocks;
          StreamHandle::PcmBlockStamp out;
          out.source_frame_index = stamp.source_frame_index;
          out.frames = stamp_frames(n);
          out.source_qpc_us = stamp.valid ? stamp.source_qpc_us : source_age_now_qpc_us();
          out.forced_live = stamp.forced_live;
          out.valid = true;
          homepod_queue.push_back(std::move(block));
          homepod_queue_stamps.push_back(out);
        }
      }
      audio_worker_cv.notify_all();
    }
  } catch (const std::exception& e) {
    note_worker_exception(*this, "homepod_translator_exception", "homepod_translator_exception=", e.what(), false,
                          false);
  } catch (...) {
    note_worker_exception(*this, "homepod_translator_exception", "homepod_translator_", nullptr, false, false);
  }
}

void StreamHandle::audio_worker_loop() {
  uint32_t type = 96;
  {
    std::lock_guard<std::mutex> lock(mutex);
    type = stream_type;
  }
  if (type == 103) {
    audio_worker_loop_t103_buffered();
    return;
  }
  try {
    // Start-up values, read once.
    uint32_t kind = 0;
    bool gov_enabled = false;
    bool exp30 = false;
    uint64_t exp30_target_frames = 0;
    uint64_t exp30_cap_frames = 0;
    uint64_t exp30_limit_packets = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      kind = packet_refill_source_kind;
      gov_enabled = governor_enabled;
      exp30 = experiment30_engine_enabled;
      exp30_target_frames = experiment30_producer_target_frames;
      exp30_cap_frames = experiment30_cap_frames;
      exp30_limit_packets = experiment30_limit_packets;
    }
    const DdrCacheConfig cfg =
        exp30 ? ddr_cache_config_for_experiment30(exp30_target_frames, exp30_cap_frames)
              : ddr_cache_config_from_env(gov_enabled, governor_graph_owned.load(kRelaxed), kind,
                                          governor_target_frames.load(kRelaxed),
                                          governor_soft_high_frames.load(kRelaxed),
                                          governor_hard_high_frames.load(kRelaxed),
                                          governor_emergency_high_frames.load(kRelaxed));
    const PacketRefillPlan plan =
        exp30 ? plan_experiment30_packet_refill(cfg.live_target_frames, exp30_limit_packets)
              : plan_packet_refill(kind, 96, cfg.live_target_frames, reservoir_ladder_settings_from_env());
    {
      std::lock_guard<std::mutex> lock(mutex);
      packet_spsc_physical_capacity_packets = plan.graph_packet_spsc_cap;
      packet_spsc_active_profile_target_frames = plan.profile_target_frames;
      packet_spsc_active_ceiling_packets = plan.refill_target_packets;
      packet_spsc_active_ceiling_frames = plan.refill_target_packets * kStreamPacketFrames;
      patch10c_ladder_enabled = plan.ladder_enabled;
      patch10c_ladder_applies = plan.ladder_applies;
      patch10_ladder_base_packets = plan.base_packets;
      patch10_ladder_coldstart_multiplier = plan.coldstart_multiplier;
      patch10c_ladder_current_multiplier = plan.current_multiplier;
      patch10_ladder_min_multiplier = plan.min_multiplier;
      patch10c_ladder_stepdowns_total.store(0);
      patch10c_ladder_holds_total.store(0);
      ladder_stepdown_interval_us = plan.stepdown_interval_us;
      ladder_next_stepdown_us.store(static_cast<uint64_t>(source_age_now_qpc_us()) + plan.stepdown_interval_us);
    }
    // The packet check's decoder is opened here, while the cache still
    // fills, and not by the first packet: a leg of a stereo pair has its
    // first packet ready only a few milliseconds before the pair's start.
    if (encoder) encoder->open_packet_check_on_this_thread();
    {
      // Likewise the cipher context of the stream's seals.
      std::lock_guard<std::mutex> lock(mutex);
      AeadFailure ignored = AeadFailure::none;
      seal_state.cipher().prepare_to_seal(ignored);
    }
    // The lab engine's low-water machine; outside the engine it only resets.
    QoZyproExperiment30LowWaterMachine low_water;
    low_water.reset(0, "audio_worker_start");
    Experiment30Steering exp30_steering(*this, low_water, exp30_cap_frames, exp30_limit_packets);

    HandleCacheSink sink(*this);
    DdrPrimeCache cache(cfg, sink);
    uint64_t last_source_generation = wasapi_source_generation.load();
    std::vector<std::vector<int16_t>> blocks;
    std::vector<qov::PcmBlockStamp> stamps;
    std::vector<int16_t> out;
    uint64_t reprime_seen = 0;     // requests total when the current reprime was first seen
    uint64_t reprime_since_us = 0;
    // A flush means the source has ended. Its wake may find the send queue
    // at its target, or come before the last pushed block has passed the
    // translator; a drain held to that one wake would then keep the last
    // block in the cache for good. Every later wake drains as well.
    bool source_ended = false;
    // A stopped worker that still holds a whole block but found the send
    // queue at its target waits for the sender to make room, instead of
    // skipping the wait as the other wakes after a stop do.
    bool drain_waits_for_room = false;
    // The depth the refill fills the send queue to; the caller holds the mutex.
    auto refill_target_locked = [&] {
      return std::min<uint64_t>(std::max<uint64_t>(packet_spsc_active_ceiling_packets, 1),
                                plan.graph_packet_spsc_cap);
    };

    for (;;) {
      maybe_step_wasapi_live_reservoir_ladder("audio_worker_loop");
      if (cfg.governor_enabled) {
        const uint64_t generation = wasapi_source_generation.load();
        if (generation != last_source_generation) {
          cache.source_generation_switch();
          last_source_generation = generation;
        }
      }
      bool wake_flush = false;
      bool wake_stop = false;
      bool wake_closed = false;
      bool reprime = false;
      float wake_gain = 1.0f;
      blocks.clear();
      stamps.clear();
      // Blocks that may be taken in this wake: all of them, except under the
      // Experiment-30 engine. A queued block that may not be taken does not
      // end the wait, or the worker would spin until the cache made room.
      uint64_t pop_allowance = std::numeric_limits<uint64_t>::max();
      if (exp30) pop_allowance = exp30_steering.pop_allowance(cache);
      {
        std::unique_lock<std::mutex> lock(mutex);
        const auto deadline = std::chrono::steady_clock::now() + kWorkerWait;
        if (!audio_worker_stop) {
          audio_worker_cv.wait_until(lock, deadline, [&] {
            return audio_worker_stop || flush_requested || (!homepod_queue.empty() && pop_allowance > 0);
          });
        } else if (drain_waits_for_room) {
          // The sender wakes this wait each time it takes a packet; a close
          // or the sender's end wakes it too and ends the drain below.
          audio_worker_cv.wait_until(lock, deadline, [&] {
            return closed || sender_stop || sender_ended || packet_queue.size() < refill_target_locked();
          });
        }
        wake_gain = gain;
        while (!homepod_queue.empty() && blocks.size() < pop_allowance) {
          blocks.push_back(std::move(homepod_queue.front()));
          homepod_queue.pop_front();
          lower(homepod_queue_frames, frames_of(blocks.back()));
          qov::PcmBlockStamp stamp{0, stamp_frames(frames_of(blocks.back())), source_age_now_qpc_us(), false, true};
          if (!homepod_queue_stamps.empty()) {
            stamp = to_stamp(homepod_queue_stamps.front());
            homepod_queue_stamps.pop_front();
          }
          stamps.push_back(stamp);
        }
        wake_flush = flush_requested;
        flush_requested = false;
        wake_stop = audio_worker_stop;
        wake_closed = closed;
        reprime = reprime_active;
      }
      // Close drops the cache without a drain: the send queue is gone and the
      // sender stopped, so nothing could take the packets.
      if (wake_closed) {
        cache.discard_tail();
        return;
      }
      const int64_t now = source_age_now_qpc_us();
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (cache.append_block(blocks[i], stamps[i], now)) continue;
        // Only the Experiment-30 cache refuses: it never overwrites, so a
        // block past its cap stops the stream cleanly, and the blocks after
        // it in this wake are dropped with the stop.
        request_audio_file_experiment30_clean_stop(kExperiment30CacheCapStop);
        wake_stop = true;
        break;
      }

      if (reprime) {
        const uint64_t requests = wasapi_ddr_spsc_reprime_requests_total.load();
        if (requests != reprime_seen || reprime_since_us == 0) {
          reprime_seen = requests;
          reprime_since_us = static_cast<uint64_t>(now);
        }
      } else {
        reprime_since_us = 0;
      }

      // Refill the send queue up to the active ceiling.
      uint64_t target = 1;
      {
        std::lock_guard<std::mutex> lock(mutex);
        target = refill_target_locked();
      }
      const uint64_t per_wake = exp30 ? exp30_steering.packet_budget(cache) : plan.refill_max_per_wake;
      uint64_t produced = 0;
      source_ended = source_ended || wake_flush;
      const bool draining = source_ended || wake_stop;
      bool queue_at_target = false;
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          queue_at_target = packet_queue.size() >= target;
          if (queue_at_target || closed) break;
        }
        if (produced >= per_wake && !wake_flush) break;
        if (!cache.cut_block(out, draining, source_age_now_qpc_us())) break;
        exp30_steering.packets_queued(produce_packet(*this, out, wake_gain, false));
        ++produced;
      }

      if (reprime_since_us != 0) {
        if (!expire_stuck_wasapi_ddr_spsc_reprime(*this, reprime_since_us,
                                                  static_cast<uint64_t>(source_age_now_qpc_us()))
                 .empty()) {
          reprime_since_us = 0;
        }
      }

      if (wake_stop && blocks.empty()) {
        // Drain while a whole block can still be cut, by the same rule as
        // the cut itself: each further wake either cuts, or finds the queue
        // at its target and waits for the sender to take a packet. What the
        // cut can no longer take (a tail under one block, or a cache the
        // start-up gate still holds) is dropped, and so is everything once
        // the sender has stopped or ended: nothing would take the packets.
        bool sender_gone = false;
        {
          std::lock_guard<std::mutex> lock(mutex);
          sender_gone = sender_stop || sender_ended;
        }
        if (!sender_gone && cache.can_cut_block_draining()) {
          drain_waits_for_room = queue_at_target;
          continue;
        }
        cache.discard_tail();
        return;
      }
    }
  } catch (const std::exception& e) {
    note_worker_exception(*this, "audio_worker_exception", "std_exception=", e.what(), true, true);
  } catch (...) {
    note_worker_exception(*this, "audio_worker_exception", "seh_or_", nullptr, true, true);
  }
}

void StreamHandle::audio_worker_loop_t103_buffered() {
  try {
    const int64_t send_cap = std::max(qov_env_int_or_default("QOZYGTK_T103_SEND_QUEUE_CAP", 256), 32);
    const uint32_t accel_limit =
        static_cast<uint32_t>(std::max(qov_env_int_or_default("QOZYGTK_T103_MAX_PACKETS_PER_WAKE_ACCEL", 64), 16));
    const uint32_t run_limit =
        static_cast<uint32_t>(std::max(qov_env_int_or_default("QOZYGTK_T103_MAX_PACKETS_PER_WAKE_RUN", 4), 1));
    T103WorkerMachine machine;
    std::deque<int16_t> fifo;
    uint64_t preroll_sent = 0;
    float wake_gain = 1.0f;
    std::vector<std::vector<int16_t>> taken;
    std::vector<int16_t> block;

    auto publish = [&] {
      const uint64_t frames = fifo.size() / 2;
      ddr_cache_frames.store(frames, kRelaxed);
      ddr_target_frames.store(352, kRelaxed);
      ddr_error_frames.store(static_cast<int64_t>(frames) - 352, kRelaxed);
      ddr_ratio_ppm.store(1000000, kRelaxed);
      ddr_ratio_target_ppm.store(1000000, kRelaxed);
      ddr_underflow_packets.store(0, kRelaxed);
      ddr_continuity_packets.store(0, kRelaxed);
      ddr_overwritten_frames.store(0, kRelaxed);
      ddr_target_ms.store(0, kRelaxed);
      ddr_low_streak.store(0, kRelaxed);
      ddr_critical_streak.store(0, kRelaxed);
    };

    for (;;) {
      bool saw_stop = false;
      bool saw_flush = false;
      bool wake_closed = false;
      taken.clear();
      {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
          // A flush ends this worker, so it counts only once every block
          // pushed before it has come through the translator; taken earlier,
          // it would end the worker ahead of the file's last blocks.
          const bool flush_ready = flush_requested && pcm_queued_blocks == homepod_translator_blocks;
          if (audio_worker_stop || flush_ready || !homepod_queue.empty()) {
            wake_gain = gain;
            while (!homepod_queue.empty()) {
              taken.push_back(std::move(homepod_queue.front()));
              homepod_queue.pop_front();
              if (!homepod_queue_stamps.empty()) homepod_queue_stamps.pop_front();
              lower(homepod_queue_frames, frames_of(taken.back()));
            }
            saw_stop = audio_worker_stop;
            saw_flush = flush_ready;
            if (flush_ready) flush_requested = false;
            break;
          }
          if (fifo.size() >= 704) break;
          // Nothing to do: wait for the translator, a flush or a stop. The
          // bounded wait keeps a stop without a notification from hanging.
          audio_worker_cv.wait_for(lock, kWorkerWait);
        }
        wake_closed = closed;
      }
      if (wake_closed) return;  // close drops what was never encoded
      for (auto& b : taken) {
        fifo.insert(fifo.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(frames_of(b) * 2));
        publish();
      }
      const bool ending = saw_stop || saw_flush;
      machine.after_intake(fifo.size() / 2, saw_stop, saw_flush);
      const uint32_t limit = machine.state() == T103WorkerState::AcceleratedPreroll ? accel_limit : run_limit;

      for (uint32_t taken_blocks = 0;; ++taken_blocks) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (static_cast<int64_t>(packet_queue.size()) >= send_cap || closed) break;
        }
        const bool drain = machine.state() == T103WorkerState::Draining || ending;
        if (fifo.size() < 704) {
          if (!drain || fifo.empty()) break;
          fifo.resize(704, 0);  // the tail is padded with silence
        } else if (taken_blocks >= limit && !drain) {
          break;
        }
        block.assign(fifo.begin(), fifo.begin() + 704);
        fifo.erase(fifo.begin(), fifo.begin() + 704);
        publish();
        {
          std::lock_guard<std::mutex> lock(mutex);
          record_pcm_quality_locked(block, wake_gain);
        }
        if (!encoder) continue;
        std::vector<AlacEncodedPacket> units = encoder->encode_pcm16_interleaved(block, wake_gain);
        if (units.empty()) continue;
        std::lock_guard<std::mutex> lock(mutex);
        const std::size_t queued = hand_off_encoded_units_locked(*this, units, true);
        if (machine.state() == T103WorkerState::AcceleratedPreroll) {
          preroll_sent += queued * kStreamPacketFrames;
          machine.after_preroll_packet(preroll_sent, t103_preroll_frames);
        }
      }
      if (machine.after_pass(ending, fifo.size() / 2)) return;
    }
  } catch (const std::exception& e) {
    note_worker_exception(*this, "t103_audio_worker_exception", "t103_audio_worker_exception=", e.what(), true,
                          true);
  } catch (...) {
    note_worker_exception(*this, "t103_audio_worker_exception", "t103_audio_worker_", nullptr, true, true);
  }
}

std::size_t hand_off_encoded_units_locked(StreamHandle& h, std::vector<AlacEncodedPacket>& units, bool buffered) {
  std::size_t queued = 0;
  for (auto& unit : units) {
    if (unit.frames == 0 || unit.payload.empty()) continue;
    const bool lab_aac = !buffered && unit.ap2_aac_actual_codec_frame_size != 0 &&
                         unit.ap2_aac_actual_codec_frame_size == unit.frames;
    if (unit.frames != kStreamPacketFrames && !lab_aac) {
      h.markers.m2 = false;
      h.markers.m2_detail =
          buffered ? "T103_ALAC352_FRAME_CONTRACT_GUARD_DROP: packet_samples=" + std::to_string(unit.frames) +
                         " expected=352 action=drop_non_352_packet_before_RTP rtp_jumbo_forbidden=true"
                   : "ALAC352_FRAME_CONTRACT_GUARD_DROP: packet_samples=" + std::to_string(unit.frames) +
                         " expected=352 action=drop_non_352_native_packet_before_RTP "
                         "native_apple_352_adapter_failed=true";
      continue;
    }
    ++h.alac_encoded_packets;
    h.first_alac_packet_queued = true;
    std::vector<uint8_t> payload = std::move(unit.payload);
    unit.payload.clear();
    h.queue_alac_payload_locked(std::move(payload), unit.frames, unit);
    ++queued;
  }
  return queued;
}

}  // namespace qov
