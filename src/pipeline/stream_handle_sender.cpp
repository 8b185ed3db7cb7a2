// The RTP sender thread of a stream: takes sealed packets off the queue in
// order, gives each a deadline on the stream's packet clock (or on the
// dual-mono pair clock), sleeps to it without the stream mutex, sends the
// wire bytes and keeps every packet that left in full in both retransmit
// caches and the sender statistics. It writes no log line while it runs; it
// reports through the stream's counters and markers, the shadow health
// record and the dual-mono egress record. Only an end by an exception is
// logged, once.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <sstream>
#include <string>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "core/rc2a.hpp"
#include "core/thread_start.hpp"
#include "netendpoint/net_endpoint.hpp"
#include "pipeline/packet_path_hooks.hpp"
#include "pipeline/packet_path_internal.hpp"
#include "pipeline/receiver_feedback_pll.hpp"
#include "pipeline/stream_handle.hpp"
#include "rtp/pacing.hpp"
#include "rtp/pair_clock.hpp"
#include "rtp/realpcm_admission.hpp"
#include "rtp/rtx_cache.hpp"
#include "rtp/udp_socket.hpp"

namespace qov {
namespace {

constexpr const char* kPairStopDetail = "alpha09_immutable_pair_hard_late_requires_fresh_pair_session";

const char* tf(bool b) { return b ? "true" : "false"; }

std::string hex_lower(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

std::string num(double v) {
  std::ostringstream o;
  o << v;
  return o.str();
}

const char* audio_format_text(uint32_t v) {
  if (v == 0x800000) return "0x800000";
  if (v == 0x200000) return "0x200000";
  return "0x00000000";
}

std::string first_send_detail(const StreamHandle::QueuedRtpPacket& p, const std::string& dst_ip, uint16_t data_port,
                              long rc) {
  std::string s = "FIRST_ENCRYPTED_RTP_CODEC_UDP_SENT seq=" + std::to_string(p.seq) +
                  " timestamp=" + std::to_string(p.timestamp) + " plain_len=" + std::to_string(p.payload_bytes) +
                  " codec_payload=true frames_per_packet=" + std::to_string(p.frames) +
                  " wire_len=" + std::to_string(p.wire.wire_bytes.size()) + " bytes_sent=" + std::to_string(rc) +
                  " dst=" + dst_ip + ":" + std::to_string(data_port) +
                  " dst_matches_setup2_dataPort=true cipher_provider=chacha20_poly1305_setup2_stream_key";
  auto kv = [&s](const char* key, const std::string& value) {
    s += ' ';
    s += key;
    s += value;
  };
  auto kb = [&kv](const char* key, bool v) { kv(key, tf(v)); };
  auto ku = [&kv](const char* key, uint64_t v) { kv(key, std::to_string(v)); };
  kv("payload_origin=", p.origin);
  kv("packet_mode=", p.packet_mode);
  ku("ag0_candidate_bytes=", p.ag0_candidate_bytes);
  kb("alac32_pcm_source_conversion_executed=", p.alac32_pcm_source_conversion_executed);
  kb("alac32_pcm_source_conversion_endian_verified=", p.alac32_pcm_source_conversion_endian_verified);
  kv("alac32_pcm_source_domain=", p.alac32_pcm_source_domain);
  kv("alac32_pcm_destination_domain=", p.alac32_pcm_destination_domain);
  kv("alac32_pcm_input_endian=", p.alac32_pcm_input_endian);
  kv("alac32_magic_cookie_endian=", p.alac32_magic_cookie_endian);
  ku("alac32_s32_peak=", p.alac32_s32_peak);
  kv("alac32_s32_rms=", num(p.alac32_s32_rms));
  kb("alac32_artifact_stimulus_applied=", p.alac32_artifact_stimulus_applied);
  ku("alac32_artifact_probe_packet_index=", p.alac32_artifact_probe_packet_index);
  kv("alac32_artifact_stimulus_label=", p.alac32_artifact_stimulus_label);
  kb("ap2_alac24_48k_identity_send_executed=", p.ap2_alac24_48k_identity_send_executed);
  kv("ap2_stream_identity=", p.ap2_stream_identity);
  kv("ap2_audioFormat=", audio_format_text(p.ap2_audioFormat));
  ku("ap2_effective_bit_depth=", p.ap2_effective_bit_depth);
  ku("ap2_pcm_container_bits=", p.ap2_pcm_container_bits);
  kv("ap2_pcm_container_endian=", p.ap2_pcm_container_endian);
  ku("ap2_sample_rate=", p.ap2_sample_rate);
  ku("ap2_frames_per_packet=", p.ap2_frames_per_packet);
  kv("ap2_renderer_contract=", p.ap2_renderer_contract);
  kb("ap2_pt96_renderer_selection_assumed=", p.ap2_pt96_renderer_selection_assumed);
  kb("ap2_requires_session_taxonomy=", p.ap2_requires_session_taxonomy);
  ku("ap2_s32_peak=", p.ap2_s32_peak);
  kv("ap2_s32_rms=", num(p.ap2_s32_rms));
  kb("ap2_aac24_48k_f24_send_executed=", p.ap2_aac24_48k_f24_send_executed);
  kv("ap2_aac_stream_identity=", p.ap2_aac_stream_identity);
  s += " ap2_aac_audioFormat=0x800000 retired_symbolic_identity=0x17000000";
  kv("ap2_aac_format_name=", p.ap2_aac_format_name);
  ku("ap2_aac_effective_bit_depth=", p.ap2_aac_effective_bit_depth);
  ku("ap2_aac_pcm_container_bits=", p.ap2_aac_pcm_container_bits);
  ku("ap2_aac_sample_rate=", p.ap2_aac_sample_rate);
  ku("ap2_aac_requested_frames_per_packet=", p.ap2_aac_requested_frames_per_packet);
  ku("ap2_aac_actual_codec_frame_size=", p.ap2_aac_actual_codec_frame_size);
  kv("ap2_aac_codec=", p.ap2_aac_codec);
  kv("ap2_aac_packetizer=", p.ap2_aac_packetizer);
  kb("used_ag0_compressed=", p.used_ag0_compressed);
  kb("used_escape=", p.used_escape);
  kb("compressed_env_enabled=", p.compressed_env_enabled);
  kb("apple_oracle_runtime_submitted=", p.apple_oracle_runtime_submitted);
  kb("apple_oracle_gate_passed=", p.apple_oracle_gate_passed);
  kb("apple_oracle_lab_send=", p.apple_oracle_lab_send);
  kb("internal_oracle_allowed=", p.internal_oracle_allowed);
  kb("internal_roundtrip_ok=", p.internal_roundtrip_ok);
  kb("C3_M10_first_rtp_send_contains_oracle_passed=",
     p.apple_oracle_runtime_submitted && p.apple_oracle_gate_passed && p.internal_roundtrip_ok);
  kb("blocked_by_oracle=", p.blocked_by_oracle);
  kv("fallback_reason=", p.fallback_reason);
  kb("small_payload=", p.small_payload);
  ku("source_real_frames=", p.real_input_frames);
  ku("zero_pad_frames=", p.zero_pad_frames);
  kv("source_peak=", std::to_string(p.source_peak));
  kv("source_rms=", num(p.source_rms));
  kb("source_low_energy=", p.low_energy);
  kb("source_underflow=", p.underflow);
  s += " rtp_packet_clock_paced=true";
  const char* interpretation = "not_small";
  if (p.small_payload) {
    interpretation = p.underflow    ? "underflow_or_zero_pad_suspect"
                     : p.low_energy ? "valid_compressed_silence_candidate"
                                    : "small_encoded_audio_payload";
  }
  kv("small_packet_interpretation=", interpretation);
  return s;
}

// One run of the sender thread: the state the thread keeps for itself, and
// the loop.
class SenderRun {
 public:
  explicit SenderRun(StreamHandle& h) : h_(h), clock_(h.packet_clock ? *h.packet_clock : steady_packet_clock()) {}

  void run();

 private:
  enum class Wait { Send, Finish };
  enum class Pace { Send, Drop };

  Wait wait_for_packet(std::unique_lock<std::mutex>& lk);
  bool hold_satisfied_locked() const;
  bool file_preroll_pending_locked() const;
  uint64_t file_preroll_target_locked() const;
  Pace pace_locked(std::unique_lock<std::mutex>& lk, const StreamHandle::QueuedRtpPacket& p, int64_t& deadline,
                   int64_t& sleep_target);
  long send(const StreamHandle::QueuedRtpPacket& p);
  void bookkeep_locked(StreamHandle::QueuedRtpPacket& p, long rc, uint64_t late_us);

  StreamHandle& h_;
  const PacketClock& clock_;
  // Pair-clock state of this thread.
  uint64_t ordinal_ = 0;
  bool ordinal_started_ = false;
  int64_t last_wake_ns_ = 0;  // 0 = none recorded
  // Accelerated preroll of a buffered stream (lab path).
  bool t103_clock_started_ = false;
  int64_t t103_deadline_ns_ = 0;
  // Destination, parsed once: it is fixed for the life of the handle.
  bool dst_parsed_ = false;
  bool dst_ok_ = false;
  sockaddr_storage dst_{};
  socklen_t dst_len_ = 0;
};

bool SenderRun::file_preroll_pending_locked() const {
  return h_.packet_refill_source_kind == 1 && h_.stream_type == 96 && !h_.experiment30_engine_enabled &&
         h_.audio_file_rekey_preroll_enabled && !h_.audio_file_rekey_preroll_released;
}

uint64_t SenderRun::file_preroll_target_locked() const {
  if (h_.audio_file_rekey_preroll_target_packets != 0) return h_.audio_file_rekey_preroll_target_packets;
  if (h_.packet_spsc_active_ceiling_packets != 0) return h_.packet_spsc_active_ceiling_packets;
  return 1;
}

// A stream whose packet clock has no anchor waits for its start reserve:
// live capture until the queue holds its ceiling, an audio file until its
// rekey preroll is queued.
bool SenderRun::hold_satisfied_locked() const {
  if (h_.packet_clock_anchored) return true;
  const uint64_t q = h_.packet_queue.size();
  if (h_.packet_refill_source_kind == 2 && h_.stream_type == 96 && !h_.experiment30_engine_enabled &&
      h_.packet_spsc_active_ceiling_packets != 0) {
    return q >= h_.packet_spsc_active_ceiling_packets;
  }
  if (file_preroll_pending_locked()) return q >= file_preroll_target_locked();
  return true;
}

SenderRun::Wait SenderRun::wait_for_packet(std::unique_lock<std::mutex>& lk) {
  auto sendable = [this] {
    return !h_.sender_paused && !h_.reprime_active && !h_.packet_queue.empty() && hold_satisfied_locked() &&
           h_.existing_global_master_clock_allows_media_locked();
  };
  for (;;) {
    if (h_.sender_stop) {
      if (h_.packet_queue.empty() || h_.sender_paused || h_.reprime_active) return Wait::Finish;
      // Stopped with packets left: they still go out under the usual rules.
      // What the hold or the gate keeps back is looked at again shortly
      // rather than spun on.
      if (sendable()) return Wait::Send;
      h_.sender_cv.wait_for(lk, std::chrono::milliseconds(20));
      continue;
    }
    // One pass per wake-up. A pass that finds packets queued but held back
    // by a reprime, or by the master clock graph, is counted; the pass then
    // waits for the next notification, so counting never spins.
    if (!h_.sender_paused && !h_.packet_queue.empty()) {
      if (h_.reprime_active) {
        ++h_.existing_graph_blocked_wakes;
        h_.wasapi_ddr_spsc_reprime_blocked_dequeues_total.fetch_add(1);
      } else if (hold_satisfied_locked()) {
        if (h_.existing_global_master_clock_allows_media_locked()) return Wait::Send;
        ++h_.existing_graph_blocked_wakes;
      }
    }
    h_.sender_cv.wait(lk);
  }
}

SenderRun::Pace SenderRun::pace_locked(std::unique_lock<std::mutex>& lk, const StreamHandle::QueuedRtpPacket& p,
                                       int64_t& deadline, int64_t& sleep_target) {
  const uint32_t frames = p.frames;
  const bool pair_active = g_alpha09_pair_clock_active.load(std::memory_order_acquire);
  const bool pair_mode = pair_active && h_.stream_type == 96 && frames == kFramesPerPacket;

  double ppm = 0;
  if (qoalac_raw_env_truthy("QOZYPRO_ENABLE_RECEIVER_PLL_PERIOD_SLEW")) {
    QoReceiverFeedbackPll& pll = qo_receiver_feedback_pll();
    std::lock_guard pll_lock(pll.mutex);
    ppm = std::clamp(pll.slew_ppm, -10.0, 10.0);
  }
  h_.receiver_pll_slew_ppm_x1000 = ppm_x1000(ppm);

  if (pair_mode) {
    const uint64_t start = g_alpha09_pair_start_mono_ns.load(std::memory_order_relaxed);
    const uint32_t base = g_alpha09_pair_base_rtp_ts.load(std::memory_order_relaxed);
    if (!ordinal_started_) {
      ordinal_started_ = true;
      ordinal_ = 0;
    } else {
      ++ordinal_;
    }
    const int64_t dn = static_cast<int64_t>(pair_clock_deadline_ns(start, ordinal_));
    if (!h_.packet_clock_anchored) {
      h_.packet_clock_anchored = true;
      h_.packet_clock_anchor_rtp_ts = base;
      h_.packet_clock_anchor_ns = static_cast<int64_t>(start);
    }
    h_.packet_clock_next_deadline_ns = static_cast<int64_t>(pair_clock_deadline_ns(start, ordinal_ + 1));
    const bool ordinal_fault = p.timestamp != pair_clock_expected_timestamp(base, ordinal_);
    const bool hard_late = clock_.now_ns() > dn + kPairHardLateNs;
    if (hard_late) ++h_.rtp_pacing_reset_events;
    if (ordinal_fault || hard_late) {
      // Both legs share one immutable time base: a leg that lost its place
      // cannot rejoin, only a fresh pair session can.
      lk.unlock();
      request_stream_session_stop(StopSource::PlaybackWorkerFault, kPairStopDetail);
      lk.lock();
      return Pace::Drop;
    }
    deadline = dn;
    sleep_target = dn;
    if (last_wake_ns_ != 0) sleep_target = std::max(sleep_target, last_wake_ns_ + kPairCatchUpSpacingNs);
  } else {
    const int64_t period = packet_period_ns(frames, ppm);
    if (!h_.packet_clock_anchored) {
      const int64_t now = clock_.now_ns();
      h_.packet_clock_anchored = true;
      h_.packet_clock_anchor_rtp_ts = p.timestamp;
      h_.packet_clock_anchor_ns = now;
      h_.packet_clock_next_deadline_ns = now + period;
      deadline = now;
      if (h_.experiment30_engine_enabled && h_.experiment30_started_us == 0) h_.experiment30_started_us = now / 1000;
      sleep_target = deadline;
    } else {
      deadline = h_.packet_clock_next_deadline_ns;
      const int64_t now = clock_.now_ns();
      // The chain is never moved to the present: a late packet keeps its
      // deadline and goes at once, and those behind it follow on their own
      // past deadlines until the schedule is ahead of the clock again.
      const bool past_limit = now > deadline + packet_late_limit_ns(frames, ppm);
      if (past_limit) {
        ++h_.rtp_pacing_reset_events;
        h_.packet_clock_next_deadline_ns = deadline + packet_period_ns(frames, 0);
      } else {
        h_.packet_clock_next_deadline_ns = deadline + period;
      }
      sleep_target = deadline;
      if (past_limit && last_wake_ns_ != 0) sleep_target = std::max(sleep_target, last_wake_ns_ + kPairCatchUpSpacingNs);
    }
  }

  // Buffered streams (lab path) send their preroll at an accelerated rate.
  if (h_.stream_type == 103 && h_.t103_preroll_frames != 0 && h_.t103_preroll_sent_frames < h_.t103_preroll_frames) {
    const int64_t now = clock_.now_ns();
    if (!h_.t103_preroll_begun) {
      h_.t103_preroll_begun = true;
      h_.t103_preroll_begin_ns = now;
    }
    const int64_t base_period = packet_period_ns(frames, 0);
    const int64_t accel = base_period * 1000 / std::max<int64_t>(h_.t103_burst_rate_x1000, 1000);
    if (!t103_clock_started_) {
      t103_clock_started_ = true;
      t103_deadline_ns_ = now;
    }
    sleep_target = t103_deadline_ns_ < now - accel ? now : t103_deadline_ns_;
    t103_deadline_ns_ = sleep_target + accel;
  }
  return Pace::Send;
}

long SenderRun::send(const StreamHandle::QueuedRtpPacket& p) {
  // Read without the mutex: these members are fixed once the sender runs.
  const std::vector<uint8_t>& bytes = p.wire.wire_bytes;
  if (!dst_parsed_) {
    dst_parsed_ = true;
    dst_ok_ = !h_.dst_ip.empty() && h_.data_port != 0 && udp_destination_sockaddr(h_.dst_ip, h_.data_port, dst_, dst_len_);
  }
  uint32_t calls = 0;
  int last_err = 0;
  const uint64_t t0 = steady_clock_ns();
  long rc = -1;
  if (h_.udp_sender_enabled && dst_ok_ && h_.data_fd >= 0 && !bytes.empty()) {
    rc = udp_send_with_bounded_retry(udp_send_retry_attempts(), [&](int) -> long {
      ++calls;
      const long n = ::sendto(h_.data_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&dst_), dst_len_);
      if (n < 0) last_err = errno;
      return n;
    });
  }
  const uint64_t send_us = (steady_clock_ns() - t0) / 1000;
  rc2a::note_udp_send(rc >= 0 && static_cast<std::size_t>(rc) == bytes.size(), rc < 0 ? last_err : 0, send_us,
                      calls);
  return rc;
}

void SenderRun::bookkeep_locked(StreamHandle::QueuedRtpPacket& p, long rc, uint64_t late_us) {
  if (late_us > kLateEventThresholdUs) {
    ++h_.rtp_pacing_late_events;
    h_.rtp_pacing_max_late_us = std::max(h_.rtp_pacing_max_late_us, late_us);
  }
  const std::size_t wire_len = p.wire.wire_bytes.size();
  if (rc < 0 || static_cast<std::size_t>(rc) != wire_len) {
    ++h_.send_failures;
    // The caches hold only packets that left in full, so a failed packet
    // cannot be asked for again.
    h_.markers.m2_detail = "sendto_failed_or_partial seq=" + std::to_string(p.seq) +
                           " attempted_wire_len=" + std::to_string(wire_len) + " sent=" + std::to_string(rc) +
                           " dst=" + h_.dst_ip + ":" + std::to_string(h_.data_port) +
                           " send_failures=" + std::to_string(h_.send_failures) +
                           " rtx_cached=false failed_send_retransmittable=false";
    return;
  }
  const uint32_t frames = p.frames;
  h_.rtx_cache.put(p.seq, p.wire);
  live_rtx_put_sent_packet(p.seq, p.wire);
  const uint64_t packets_before = h_.packets_sent;
  const uint64_t frames_before = h_.final_pcm_frames_total;
  h_.first_udp_send_ok = true;
  ++h_.packets_sent;
  h_.bytes_sent += static_cast<uint64_t>(rc);
  note_rtp_egress(static_cast<uint64_t>(clock_.now_ns()), 1000000000ull, p.seq, p.timestamp, frames, packets_before,
                  frames_before);
  h_.final_pcm_frames_total += frames;
  if (p.low_energy) ++h_.final_pcm_low_energy_packets_total;
  if (p.small_payload) ++h_.final_pcm_small_packets_total;
  if (p.digital_silence) ++h_.final_pcm_zero_packets_total;
  if (p.final_pcm_marker_applied) ++h_.final_pcm_marker_packets_total;
  if (p.final_pcm_real_packet) ++h_.final_pcm_real_packets_total;
  // On live capture every packet sent must be real captured PCM; once the
  // counts part, the sender sends what is queued and ends.
  if (h_.packet_refill_source_kind == 2 && h_.stream_type == 96 && !h_.experiment30_engine_enabled &&
      h_.packets_sent != h_.final_pcm_real_packets_total) {
    h_.sender_stop = true;
  }
  h_.last_sent_valid = true;
  h_.last_sent_seq = p.seq;
  h_.last_sent_rtp_ts = p.timestamp;
  h_.pt84_source_rtp_ts = p.timestamp;
  h_.final_pcm_peak_last = static_cast<uint32_t>(p.source_peak);
  h_.final_pcm_rms_last = p.source_rms * (1.0 / 32768.0);
  h_.source_rms_last = h_.final_pcm_rms_last;
  h_.source_peak_last = p.source_peak * (1.0 / 32768.0);
  if (h_.stream_type == 103 && h_.t103_preroll_sent_frames < h_.t103_preroll_frames) {
    h_.t103_preroll_sent_frames += frames;
    if (h_.t103_preroll_sent_frames >= h_.t103_preroll_frames) h_.t103_preroll_done = true;
  }
  h_.rfc3550_tx.observe_at(p.seq, p.timestamp, wire_len, frames, static_cast<uint64_t>(clock_.now_ns()));
  if (!h_.markers.m2) h_.markers.m2_detail = first_send_detail(p, h_.dst_ip, h_.data_port, rc);
  h_.markers.m2 = true;
  h_.markers.packets = h_.packets_sent;
  h_.markers.bytes = h_.bytes_sent;
}

void SenderRun::run() {
  std::unique_lock lk(h_.mutex);
  for (;;) {
    if (wait_for_packet(lk) == Wait::Finish) return;

    // Preroll release: this packet anchors a new packet clock.
    if (file_preroll_pending_locked() && h_.packet_queue.size() >= file_preroll_target_locked()) {
      h_.audio_file_rekey_preroll_released = true;
      h_.packet_clock_anchored = false;
    }

    StreamHandle::QueuedRtpPacket p = std::move(h_.packet_queue.front());
    h_.packet_queue.pop_front();
    ++h_.packet_spsc_dequeued_total;
    h_.packet_spsc_last_dequeue_depth = h_.packet_queue.size();
    const uint64_t now_ns = steady_clock_ns();
    const uint64_t now_us = now_ns < 1000 ? 0 : now_ns / 1000;
    h_.packet_spsc_last_dequeue_age_us =
        (p.enqueued_us > 0 && p.enqueued_us <= now_us) ? now_us - p.enqueued_us : 0;
    h_.packet_spsc_max_dequeue_age_us = std::max(h_.packet_spsc_max_dequeue_age_us, h_.packet_spsc_last_dequeue_age_us);
    // A re-anchor from here on announces this packet's number again.
    const uint64_t reanchors_at_dequeue = h_.soft_reanchor_requests_total;
    lk.unlock();
    h_.audio_worker_cv.notify_one();
    h_.experiment30_cv.notify_all();
    lk.lock();

    int64_t deadline = 0;
    int64_t sleep_target = 0;
    if (pace_locked(lk, p, deadline, sleep_target) == Pace::Drop) continue;

    lk.unlock();
    clock_.sleep_until_ns(sleep_target);
    const int64_t woke = clock_.now_ns();
    if (g_alpha09_pair_clock_active.load(std::memory_order_acquire)) last_wake_ns_ = woke;
    const uint64_t late_us = woke > deadline ? static_cast<uint64_t>(woke - deadline) / 1000 : 0;

    lk.lock();
    // A soft re-anchor during the sleep moved the stream back to the last
    // packet sent and announces this packet's number in its FLUSH: sent now,
    // it would follow the FLUSH without the marker and its number would
    // carry two contents. It is dropped like the rest of the queue was.
    if (h_.sender_paused || h_.soft_reanchor_requests_total != reanchors_at_dequeue) {
      ++h_.soft_reanchor_dropped_packets_total;
      continue;
    }
    // A re-anchor must wait for a send in flight, so that it anchors after
    // the packet that is leaving now.
    h_.sender_send_in_flight = true;
    const bool live_strict =
        h_.packet_refill_source_kind == 2 && h_.stream_type == 96 && !h_.experiment30_engine_enabled;
    lk.unlock();

    if (live_strict) {
      std::string reason;
      if (!qozypro_strict_wasapi_realpcm_packet_ok(p.frames, p.frames, p.origin, p.real_input_frames,
                                                   p.zero_pad_frames, p.underflow, p.final_pcm_marker_applied,
                                                   p.final_pcm_real_packet, reason)) {
        h_.audio_worker_cv.notify_one();
        lk.lock();
        h_.sender_send_in_flight = false;
        continue;
      }
    }
    const long rc = send(p);

    lk.lock();
    bookkeep_locked(p, rc, late_us);
    h_.sender_send_in_flight = false;
  }
}

}  // namespace

void stream_handle_record_thread_end(StreamHandle& h, bool sender, const std::string& reason, bool log_it) {
  std::string line;
  {
    std::lock_guard lk(h.mutex);
    if (sender) {
      h.sender_ended = true;
      h.sender_end_reason = reason;
      h.sender_send_in_flight = false;
    } else {
      h.pt84_worker_ended = true;
      h.pt84_worker_end_reason = reason;
    }
    if (log_it) {
      line = std::string(sender ? "qoVASKgtk RTP_SENDER_THREAD_END" : "qoVASKgtk PT84_CONTROL_WORKER_END") +
             ": reason=" + reason + " packets_sent=" + std::to_string(h.packets_sent) +
             " send_failures=" + std::to_string(h.send_failures) + " pt84_tx=" + std::to_string(h.pt84_tx_count) +
             " next_seq=" + std::to_string(h.rtp_seq) + " dst=" + h.dst_ip + ":" + std::to_string(h.data_port);
    }
  }
  if (!line.empty()) tx_log(line);
}

void StreamHandle::ensure_sender_thread_locked() {
  if (sender_running || !udp_sender_enabled || closed) return;
  sender_stop = false;
  sender_running = true;
  sender_ended = false;
  sender_end_reason.clear();
  markers.m1 = true;
  markers.m1_detail = "RTP_EGRESS_THREAD_STARTED active_route=daVevo_kix_owned " +
                      qonet_local_unspecified_kv(static_cast<QoIpFamily>(dst_family), local_data_port) +
                      " dst=" + qonet_endpoint_display_from_ip_port(dst_ip, data_port) +
                      " setup2_data_port=" + std::to_string(data_port) + " socket_bound=" + tf(udp_sender_enabled) +
                      " epoch_seq=" + std::to_string(epoch.initial_seq) +
                      " epoch_timestamp=" + std::to_string(epoch.initial_rtp_timestamp) +
                      " epoch_ssrc=" + hex_lower(epoch.ssrc) + " epoch_source=" + epoch.description;
  std::string why;
  if (!start_named_thread(sender_thread, "rtp sender", [this] { sender_loop(); }, why)) {
    // No thread: the stream must not look as if audio were leaving.
    sender_running = false;
    sender_ended = true;
    sender_end_reason = "thread_start_failed:" + why;
    markers.m1 = false;
    markers.m1_detail = "RTP_EGRESS_THREAD_START_FAILED " + sender_end_reason;
    return;
  }
  ensure_pt84_control_worker_locked();
}

void StreamHandle::sender_loop() {
  stream_handle_run_packet_thread(*this, true, [this] { SenderRun(*this).run(); });
}

}  // namespace qov
