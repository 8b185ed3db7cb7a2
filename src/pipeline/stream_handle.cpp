// Construction, move, close and destruction of a StreamHandle.
#include "pipeline/stream_handle.hpp"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "alac/frame_encoder.hpp"
#include "core/contained.hpp"
#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "netendpoint/net_endpoint.hpp"
#include "pipeline/receiver_feedback_pll.hpp"
#include "rtp/udp_socket.hpp"

namespace qov {
namespace {

const char* tf(bool v) { return v ? "true" : "false"; }

// Parses ip and port into an endpoint and returns its address family as a number, or 0 when the
// pair does not parse.
uint32_t family_of(const std::string& ip, uint16_t port) {
  const auto ep = qonet_endpoint_from_ip_port(ip, port, "");
  return ep ? static_cast<uint32_t>(ep->family) : 0u;
}

// Only the exact IPv6 value maps to IPv6. Everything else, including the 0 that family_of returns
// for an unparsable address, opens an IPv4 socket.
QoIpFamily as_family(uint32_t v) { return v == static_cast<uint32_t>(QoIpFamily::IPv6) ? QoIpFamily::IPv6 : QoIpFamily::IPv4; }

std::string hex_no_prefix(uint32_t v) {
  char buf[16];
  // Lowercase hex with no 0x prefix. Sixteen bytes hold the eight digits a uint32_t can need, plus
  // the terminator.
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(v));
  return buf;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // Resetting to -1 makes a second call a no-op, and close() reads data_fd < 0 as the sign that
  // the socket is already closed.
  fd = -1;
}

// The join step of close: two lines around the join of one thread, written
// whether or not the thread was ever started. A line that cannot be built
// (memory ran out) never skips the join or the steps after it.
void join_between_lines(std::thread& t, const char* begin_line, const char* end_line) {
  tx_log_contained([begin_line] { return std::string(begin_line); });
  if (t.joinable()) t.join();
  tx_log_contained([end_line] { return std::string(end_line); });
}

}  // namespace

// Null unless a test installs one. close() calls it once, after the stop flags are raised and
// before any join.
std::atomic<StreamHandle::CloseFaultHook> StreamHandle::close_fault_hook_for_test{nullptr};

// ---- construction ----------------------------------------------------------

StreamHandle::StreamHandle(NoReset) {}

// Each constructor shown, apart from the move, passes through here, so each new stream resets the
// process-wide PLL and draws a fresh RTP epoch. Moves use the NoReset constructor instead and
// touch neither.
StreamHandle::StreamHandle() : StreamHandle(NoReset{}) {
  qo_receiver_feedback_pll().reset("new_StreamHandle_session");
  epoch = make_rtp_epoch();
  rtp_seq = epoch.initial_seq;
  rtp_timestamp = epoch.initial_rtp_timestamp;
  markers.m9 = true;
  markers.m9_detail = kMMarkerOwnedRouteDetail;
  markers.m3 = false;
  markers.m3_detail = "audio_cipher_present=false key_present=false iv_present=false";
  markers.m4 = false;
  markers.m4_detail = "not_sent: no real SETUP2 local control socket/controlPort from encrypted RTSP provider";
  markers.m5 = false;
  markers.m5_detail = "not_seen: no control listener receiving receiver-origin PT85";
}

StreamHandle::StreamHandle(const std::string& dst, uint16_t port) : StreamHandle() {
  dst_ip = dst;
  data_port = port;
  // The family is resolved before the socket opens because the socket is opened for that family.
  // An unparsable destination gets an IPv4 socket.
  dst_family = family_of(dst_ip, data_port);
  // Stream type 96 here; the buffered type never takes the UDP data path.
  udp_sender_enabled = stream_type != 103 && !dst_ip.empty() && data_port != 0 &&
                       open_udp_sender_socket(data_fd, local_data_port, true, as_family(dst_family));
  markers.m1 = false;
  markers.m1_detail = "active_route=daVevo_kix_owned " + qonet_local_unspecified_kv(as_family(dst_family), local_data_port) +
                      " dst=" + qonet_endpoint_display_from_ip_port(dst_ip, data_port) +
                      " setup2_data_port=" + std::to_string(data_port) + " socket_bound=" + tf(udp_sender_enabled) +
                      " sender_thread=pending_until_first_audio_block";
}

StreamHandle::StreamHandle(const std::string& dst, uint16_t port, const RtpEpoch& ep,
                           const std::array<uint8_t, 32>& key, const MMarkerProofs& initial_markers,
                           uint32_t frames_per_packet, bool own_encoder, int32_t mode_index, uint32_t type,
                           uint32_t preroll_frames, uint32_t burst_rate_x1000, uint8_t pt)
    : StreamHandle() {
  // The delegated default constructor drew its own epoch. It is replaced here by the caller's, and
  // sequence and timestamp are restarted from it.
  epoch = ep;
  rtp_seq = epoch.initial_seq;
  rtp_timestamp = epoch.initial_rtp_timestamp;

  // A value of 0 selects 3000, and any other value is raised to at least 1000. So 500 becomes
  // 1000, and 2500 stays 2500.
  const uint32_t burst = burst_rate_x1000 == 0 ? 3000u : std::max<uint32_t>(burst_rate_x1000, 1000u);
  // Any payload type other than 103, including 0, is sent as 96.
  const uint8_t normalized_pt = pt == 103 ? 103 : 96;
  // Type 0 means real-time type 96 with no preroll. Types other than 0 and 103 are stored as
  // given, with the preroll left unchanged.
  if (type == 0) {
    stream_type = 96;
    t103_preroll_frames = 0;
  } else if (type == 103) {
    stream_type = 103;
    t103_preroll_frames = preroll_frames;
    // A buffered stream keeps its whole preroll and more in the PCM queues.
    pcm_queue_capacity = std::max<uint64_t>(pcm_queue_capacity, 4096);
    homepod_queue_capacity = std::max<uint64_t>(homepod_queue_capacity, 8192);
    // With preroll_frames 100000, s becomes 352800, so the PCM queue limit rises to at least
    // 705600 frames and the homepod limit to at least 1058400. std::max keeps any larger default.
    const uint64_t s = std::max<uint64_t>(preroll_frames, 352800);
    pcm_queue_max_frames = std::max<uint64_t>(pcm_queue_max_frames, s + 352800);
    homepod_queue_max_frames = std::max<uint64_t>(homepod_queue_max_frames, s + 705600);
  } else {
    stream_type = type;
  }
  payload_type = normalized_pt;
  t103_burst_rate_x1000 = burst;

  stream_key = key;
  stream_key_present = true;

  // Zero frames per packet falls back to kStreamPacketFrames. The encoder is always built for
  // 44100 Hz and two channels.
  const uint32_t f = frames_per_packet == 0 ? kStreamPacketFrames : frames_per_packet;
  encoder = std::make_unique<AlacFrameEncoder>(44100, 2, f, own_encoder, mode_index);
  // The caller's markers replace the defaults set by the delegated constructor, so m9 has to be
  // set again below, whatever the caller passed.
  markers = initial_markers;
  // The encoder's error text ends a note that replaces the caller's m2 detail.
  if (!encoder->available()) {
    markers.m2_detail = "Codec encoder unavailable; refusing to mark M2 audio-renderable. " + encoder->last_error();
  }
  markers.m9 = true;
  markers.m9_detail = kMMarkerOwnedRouteDetail;

  dst_ip = dst;
  data_port = port;
  dst_family = family_of(dst_ip, data_port);
  // Unlike in the two-argument constructor, stream type 103 does not keep the UDP socket closed
  // here.
  udp_sender_enabled = !dst_ip.empty() && data_port != 0 &&
                       open_udp_sender_socket(data_fd, local_data_port, true, as_family(dst_family));
  markers.m1 = false;

  std::string r;
  r.reserve(900);
  r += "active_route=daVevo_kix_owned " + qonet_local_unspecified_kv(as_family(dst_family), local_data_port);
  r += " dst=" + qonet_endpoint_display_from_ip_port(dst_ip, data_port);
  r += " setup2_data_port=" + std::to_string(data_port);
  r += std::string(" socket_bound=") + tf(udp_sender_enabled);
  r += " sender_thread=pending_until_first_codec_packet";
  r += " setup_record_spf=" + std::to_string(f);
  r += " airplay_stream_type=" + std::to_string(stream_type);
  r += std::string(" airplay_mode=") + (stream_type == 103 ? "type103_buffered" : "type96_realtime");
  r += " t103_preroll_frames=" + std::to_string(t103_preroll_frames);
  r += " t103_burst_rate_x1000=" + std::to_string(t103_burst_rate_x1000);
  r += " rtp_audio_payload_type=" + std::to_string(static_cast<unsigned>(payload_type));
  r += std::string(" rtp_payload_type_probe=") + (payload_type == 103 ? "pt103_ap2_buffered" : "pt96_default");
  r += std::string(" force_own_alac352=") + tf(own_encoder);
  r += " mode_index=" + std::to_string(mode_index);
  r += std::string(" alac_lane=") + alac_lane_name(mode_index);
  r += " ap2_alac24_48k_identity_send=false ap2_stream_identity=none ap2_audioFormat=0x00000000"
       " ap2_renderer_contract=none gui_authority=true env_override_applied=false";
  r += " alac_encoder=" + (encoder->available() ? encoder->backend() : std::string("unavailable"));
  r += " epoch_seq=" + std::to_string(rtp_seq);
  r += " epoch_timestamp=" + std::to_string(rtp_timestamp);
  r += " epoch_ssrc=" + hex_no_prefix(epoch.ssrc);
  r += " epoch_source=" + epoch.description;
  markers.m1_detail = std::move(r);
}

StreamHandle::StreamHandle(const std::string& dst, uint16_t port, const RtpEpoch& ep,
                           const std::array<uint8_t, 32>& key, const MMarkerProofs& initial_markers,
                           uint32_t frames_per_packet, const std::string& ctl_ip, uint16_t ctl_port,
                           uint16_t ctl_local_port, int ctl_fd, bool own_encoder, int32_t mode_index, uint32_t type,
                           uint32_t preroll_frames, uint32_t burst_rate_x1000, uint8_t pt)
    : StreamHandle(dst, port, ep, key, initial_markers, frames_per_packet, own_encoder, mode_index, type,
                   preroll_frames, burst_rate_x1000, pt) {
  // The control descriptor is stored as given; close() in this file only ever closes data_fd.
  control_ip = ctl_ip;
  control_port = ctl_port;
  control_family = family_of(control_ip, control_port);
  control_local_port = ctl_local_port;
  control_fd = ctl_fd;

  // Off unless asked for: only the enabling switch arms the worker, and
  // either disabling switch wins over it.
  periodic_pt84_env_disable_requested = qoalac_raw_env_truthy("QOZYPRO_DISABLE_PERIODIC_PT84") ||
                                        qoalac_raw_env_truthy("QOZYPRO_DISABLE_PERIODIC_PT84_IN_RTP_THREAD");
  periodic_pt84_env_enable_requested = qoalac_raw_env_truthy("QOZYPRO_ENABLE_PERIODIC_PT84_CONTROL_WORKER");
  // Besides the enable switch, this needs a control address, a port and an open descriptor. With
  // all of those present but no enable switch, it stays false.
  periodic_pt84_effective = !control_ip.empty() && control_port != 0 && control_fd >= 0 &&
                            !periodic_pt84_env_disable_requested && periodic_pt84_env_enable_requested;

  // One value feeds both the armed flag and the control-worker flag, so the two can never disagree
  // in the note.
  const char* e = tf(periodic_pt84_effective);
  std::string& m4 = markers.m4_detail;
  m4 += std::string(" qoVASKgtk_PERIODIC_PT84_ARMED=") + e;
  m4 += " periodic_pt84_hotpath=false pt84_in_rtp_thread=false";
  m4 += std::string(" pt84_in_control_worker=") + e;
  m4 += " rtp_thread_control_io=false rtp_thread_file_io=false periodic_pt84_default=disabled_acoustic_safe"
        " enable_escape=QOZYPRO_ENABLE_PERIODIC_PT84_CONTROL_WORKER"
        " disable_escape=QOZYPRO_DISABLE_PERIODIC_PT84_or_QOZYPRO_DISABLE_PERIODIC_PT84_IN_RTP_THREAD";
  m4 += std::string(" env_disable_requested=") + tf(periodic_pt84_env_disable_requested);
  m4 += std::string(" env_enable_requested=") + tf(periodic_pt84_env_enable_requested);
  m4 += " interval_rtp_frames=44100";
  m4 += " control_dst=" + qonet_endpoint_display_from_ip_port(control_ip, control_port);
  m4 += " " + qonet_local_unspecified_kv(as_family(control_family), control_local_port);
}

// ---- move ------------------------------------------------------------------

bool StreamHandle::any_thread_joinable() const noexcept {
  // Reads only the four std::thread objects. The destructor calls it after close() without holding
  // the mutex.
  return sender_thread.joinable() || pt84_worker_thread.joinable() || audio_worker_thread.joinable() ||
         translator_thread.joinable();
}

// A thread counts as live while its running flag is set or its std::thread is still joinable. So a
// thread that has finished but has not been joined still blocks a move. Callers hold the handle's
// mutex.
bool StreamHandle::any_thread_running_locked() const {
  return sender_running || pt84_worker_running || audio_worker_running || translator_running ||
         any_thread_joinable();
}

namespace {

// Moving a handle under running threads would leave them working on the
// members of the other object: refused, loudly.
void refuse_move(const char* which) {
  tx_log(std::string("qoVASKgtk STREAMHANDLE_MOVE_REFUSED_ERROR: op=") + which +
         " reason=threads_running moved=false");
  // When NDEBUG removes the assert, the operation simply returns. The source keeps its state, and
  // a refused move-constructed target stays as the NoReset constructor left it.
  assert(false && "StreamHandle moved while its threads run");
}

}  // namespace

// NoReset keeps a move from resetting the shared PLL or drawing a new epoch. Only the source's
// mutex is taken, since the object under construction is not yet visible to any thread.
StreamHandle::StreamHandle(StreamHandle&& other) : StreamHandle(NoReset{}) {
  bool refused = false;
  {
    std::lock_guard lock(other.mutex);
    if (other.any_thread_running_locked()) {
      refused = true;
    } else {
      take_over_from_locked(other);
      leave_inert_locked(other);
    }
  }
  if (refused) refuse_move("move_construct");
}

StreamHandle& StreamHandle::operator=(StreamHandle&& other) {
  // Without this guard, the same mutex would be locked twice below.
  if (this == &other) return *this;
  // The replaced encoder is destroyed after both locks are released: its
  // destructor may join the encoder's own worker.
  std::unique_ptr<AlacFrameEncoder> old_encoder;
  std::deque<std::vector<int16_t>> old_pcm, old_homepod;
  bool refused = false;
  {
    std::unique_lock own(mutex);
    std::unique_lock src(other.mutex);
    if (any_thread_running_locked() || other.any_thread_running_locked()) {
      refused = true;
    } else {
      // The target's own socket is closed before take_over_from_locked overwrites data_fd;
      // otherwise that descriptor would stay open with no owner.
      close_fd(data_fd);
      old_encoder = std::move(encoder);
      // The replaced PCM queues are held next to the old encoder and freed only when this function
      // returns, after both locks are released.
      old_pcm = std::move(pcm_queue);
      old_homepod = std::move(homepod_queue);
      take_over_from_locked(other);
      leave_inert_locked(other);
    }
  }
  if (refused) refuse_move("move_assign");
  return *this;
}

void StreamHandle::take_over_from_locked(StreamHandle& s) {
  // The PCM queues travel with their stamps, block for stamp.
  pcm_queue = std::move(s.pcm_queue);
  pcm_queue_stamps = std::move(s.pcm_queue_stamps);
  homepod_queue = std::move(s.homepod_queue);
  homepod_queue_stamps = std::move(s.homepod_queue_stamps);
  // A moved-from deque is valid but unspecified, so the source queues are cleared explicitly to
  // keep queues and stamps empty together.
  s.pcm_queue.clear();
  s.pcm_queue_stamps.clear();
  s.homepod_queue.clear();
  s.homepod_queue_stamps.clear();
  audio_worker_exception = s.audio_worker_exception;
  audio_worker_exception_detail = std::move(s.audio_worker_exception_detail);

  // These totals are copied, not moved. The source keeps its values, except the two queue frame
  // counts that leave_inert_locked sets to zero.
  pcm_queue_frames = s.pcm_queue_frames;
  homepod_queue_frames = s.homepod_queue_frames;
  pcm_overwritten_frames = s.pcm_overwritten_frames;
  homepod_translated_frames = s.homepod_translated_frames;
  homepod_overwritten_frames = s.homepod_overwritten_frames;
  homepod_translator_blocks = s.homepod_translator_blocks;
  pcm_ingress_frames = s.pcm_ingress_frames;
  pcm_queued_blocks = s.pcm_queued_blocks;
  pcm_rejected_blocks = s.pcm_rejected_blocks;

  packet_refill_source_kind = s.packet_refill_source_kind;
  packet_spsc_frame_ceiling_dropped_packets_total = s.packet_spsc_frame_ceiling_dropped_packets_total;
  packet_spsc_frame_ceiling_dropped_frames_total = s.packet_spsc_frame_ceiling_dropped_frames_total;

  alac_encoded_packets = s.alac_encoded_packets;
  alac_small_packets = s.alac_small_packets;
  small_from_real_pcm = s.small_from_real_pcm;
  small_low_energy = s.small_low_energy;
  small_flush_zero_pad = s.small_flush_zero_pad;
  small_underflow = s.small_underflow;
  origin_real_audio = s.origin_real_audio;
  origin_real_low_energy = s.origin_real_low_energy;
  origin_flush_zero_pad = s.origin_flush_zero_pad;
  origin_encoder_drain = s.origin_encoder_drain;
  origin_underflow = s.origin_underflow;

  stream_type = s.stream_type;
  t103_preroll_frames = s.t103_preroll_frames;
  t103_burst_rate_x1000 = s.t103_burst_rate_x1000;
  payload_type = s.payload_type;
  t103_preroll_sent_frames = s.t103_preroll_sent_frames;
  t103_preroll_done = s.t103_preroll_done;

  // RTP identity, sealing state and watchers. Not carried: send_failures,
  // pt84_source_rtp_ts and the per-packet PCM measures below, which describe
  // sends of the old object only.
  epoch = s.epoch;
  rfc3550_tx = s.rfc3550_tx;
  nonce_progression = s.nonce_progression;
  rtx_cache = s.rtx_cache;
  packet_index = s.packet_index;
  rtp_timestamp = s.rtp_timestamp;
  rtp_seq = s.rtp_seq;
  gain = s.gain;
  closed = s.closed;
  dst_ip = s.dst_ip;
  dst_family = s.dst_family;
  data_port = s.data_port;
  udp_sender_enabled = s.udp_sender_enabled;
  local_data_port = s.local_data_port;
  sender_paused = s.sender_paused;
  soft_reanchor_marker_pending = s.soft_reanchor_marker_pending;
  last_sent_valid = s.last_sent_valid;
  last_sent_seq = s.last_sent_seq;
  last_sent_rtp_ts = s.last_sent_rtp_ts;
  soft_reanchor_requests_total = s.soft_reanchor_requests_total;
  soft_reanchor_success_total = s.soft_reanchor_success_total;
  // Assigns the whole SendQueueCounters base from the source, copying every send-queue counter in
  // one step.
  static_cast<SendQueueCounters&>(*this) = s;
  soft_reanchor_dropped_packets_total = s.soft_reanchor_dropped_packets_total;
  packets_sent = s.packets_sent;
  bytes_sent = s.bytes_sent;
  first_udp_send_ok = s.first_udp_send_ok;
  stream_key = s.stream_key;
  // Moving the unique_ptr leaves the source with no encoder.
  encoder = std::move(s.encoder);
  first_alac_packet_queued = s.first_alac_packet_queued;
  stream_key_present = s.stream_key_present;
  periodic_pt84_effective = s.periodic_pt84_effective;
  periodic_pt84_env_disable_requested = s.periodic_pt84_env_disable_requested;
  periodic_pt84_env_enable_requested = s.periodic_pt84_env_enable_requested;
  // Once its settings have moved, the source no longer reports the periodic worker as effective.
  s.periodic_pt84_effective = false;
  pt84_sent_once = s.pt84_sent_once;
  pt84_last_rtp_ts = s.pt84_last_rtp_ts;
  pt84_tx_count = s.pt84_tx_count;
  pt84_tx_fail_count = s.pt84_tx_fail_count;
  rtp_pacing_late_events = s.rtp_pacing_late_events;
  rtp_pacing_reset_events = s.rtp_pacing_reset_events;
  rtp_pacing_max_late_us = s.rtp_pacing_max_late_us;
  final_pcm_zero_packets_total = s.final_pcm_zero_packets_total;
  final_pcm_marker_packets_total = s.final_pcm_marker_packets_total;
  final_pcm_real_packets_total = s.final_pcm_real_packets_total;
  final_pcm_peak_last = s.final_pcm_peak_last;
  final_pcm_rms_last = s.final_pcm_rms_last;
  packet_clock_anchored = s.packet_clock_anchored;
  packet_clock_anchor_rtp_ts = s.packet_clock_anchor_rtp_ts;
  packet_clock_anchor_ns = s.packet_clock_anchor_ns;
  packet_clock_next_deadline_ns = s.packet_clock_next_deadline_ns;

  control_ip = s.control_ip;
  control_family = s.control_family;
  control_port = s.control_port;
  control_local_port = s.control_local_port;
  control_fd = s.control_fd;

  markers = s.markers;
  data_fd = s.data_fd;
  // The descriptor changes owner. Because the source is left with -1, closing the source cannot
  // close the target's socket.
  s.data_fd = -1;

  // The nonce counter moves with the key: the destination must never seal
  // with a counter value the source already used.
  seal_state = s.seal_state;
  seal_failure_reason = s.seal_failure_reason;
  packet_clock = s.packet_clock;
  // A move is only allowed while no thread runs, so no send can be in flight on the target.
  sender_send_in_flight = false;
  sender_ended = s.sender_ended;
  sender_end_reason = s.sender_end_reason;
  pt84_worker_ended = s.pt84_worker_ended;
  pt84_worker_end_reason = s.pt84_worker_end_reason;
}

// Leaves the source closed and unable to send, but does not raise sender_stop or audio_worker_stop
// unless they were already set. Its later close() therefore misses the already-closed shortcut and
// runs the full path, which joins nothing and finds data_fd already at -1.
void StreamHandle::leave_inert_locked(StreamHandle& s) noexcept {
  s.translator_stop = true;
  s.translator_running = false;
  s.udp_sender_enabled = false;
  s.audio_worker_exception = false;
  s.audio_worker_exception_detail.clear();
  s.pcm_queue_frames = 0;
  s.homepod_queue_frames = 0;
  s.closed = true;
}

// ---- close and destruction -------------------------------------------------

void StreamHandle::stop_pt84_control_worker_unlocked() { pt84_worker_stop = true; }

void StreamHandle::stop_audio_worker_unlocked(bool flush) {
  // Records the flush choice, raises the stop flags of the audio worker and the translator, and
  // wakes the translator, audio worker and experiment30 condition variables.
  flush_requested = flush;
  audio_worker_stop = true;
  translator_stop = true;
  translator_cv.notify_all();
  audio_worker_cv.notify_all();
  experiment30_cv.notify_all();
}

bool StreamHandle::close() {
  try {
    std::size_t discarded = 0;
    {
      std::unique_lock lock(mutex);
      // A close that failed before its joins left the flags set: the joins
      // and the socket's close are still owed, so only a close that joined
      // everything and closed the socket counts.
      if (closed && sender_stop && audio_worker_stop && !any_thread_joinable() && data_fd < 0) {
        lock.unlock();
        tx_log(
            "qoVASKgtk STREAMHANDLE_CLOSE_ALREADY_CLOSED_VISIBLE: closed=true sender_stop=true "
            "audio_worker_stop=true");
        return true;
      }
      // From here on nothing restarts: the starters and the packet queue
      // refuse once closed is set.
      closed = true;
      // Packets still queued are dropped unsent. Their count only goes into the log line below.
      discarded = packet_queue.size();
      packet_queue.clear();
      sender_stop = true;
      pt84_worker_stop = true;
      audio_worker_stop = true;
      translator_stop = true;
      // close never flushes: the remaining PCM tail is discarded, as the m2 detail below records.
      flush_requested = false;
      translator_cv.notify_all();
      audio_worker_cv.notify_all();
      experiment30_cv.notify_all();
      // A sender held by a soft re-anchor or a reprime must see the stop.
      sender_paused = false;
      reprime_active = false;
    }
    // The first round of notifies ran under the lock. This round runs after release and adds
    // sender_cv and pt84_cv, which were not notified above.
    translator_cv.notify_all();
    audio_worker_cv.notify_all();
    sender_cv.notify_all();
    pt84_cv.notify_all();
    experiment30_cv.notify_all();
    tx_log("qoVASKgtk STREAMHANDLE_CLOSE_UNBLOCK_BEGIN: all_owned_workers_stop_signaled=true "
           "stale_unsent_rtp_packets_discarded=" +
           std::to_string(discarded) +
           " close_only=true rtp_sequence_mutation=false rtp_timestamp_mutation=false "
           "pt84_pt85_pt86_format_unchanged=true");

    // A hook that throws makes close return false before any join, leaving exactly the state that
    // join_after_failed_close handles.
    if (CloseFaultHook hook = close_fault_hook_for_test.load()) hook();

    // The thread objects are written only by the starters under the mutex,
    // and no starter runs once closed is set, so they are read here without
    // it.
    join_between_lines(translator_thread, "qoVASKgtk STREAMHANDLE_CLOSE_JOIN_HOMEPOD_TRANSLATOR_BEGIN_VISIBLE",
                       "qoVASKgtk STREAMHANDLE_CLOSE_JOIN_HOMEPOD_TRANSLATOR_END_VISIBLE");
    // Threads are joined in the order translator, audio worker, sender, PT84 worker. Each
    // condition variable is notified again just before its thread's join, so a wait entered after
    // the first notifies still ends.
    audio_worker_cv.notify_all();
    join_between_lines(audio_worker_thread, "qoVASKgtk STREAMHANDLE_CLOSE_JOIN_AUDIO_BEGIN_VISIBLE",
                       "qoVASKgtk STREAMHANDLE_CLOSE_JOIN_AUDIO_END_VISIBLE");
    sender_cv.notify_all();
    join_between_lines(sender_thread, "qoVASKgtk STREAMHANDLE_CLOSE_JOIN_SENDER_BEGIN_VISIBLE",
                       "qoVASKgtk STREAMHANDLE_CLOSE_JOIN_SENDER_END_VISIBLE");
    pt84_cv.notify_all();
    join_between_lines(pt84_worker_thread, "qoVASKgtk STREAMHANDLE_CLOSE_JOIN_PT84_CONTROL_WORKER_BEGIN_VISIBLE",
                       "qoVASKgtk STREAMHANDLE_CLOSE_JOIN_PT84_CONTROL_WORKER_END_VISIBLE");

    // The mutex is retaken only after every join, so the data socket is closed once the sender
    // thread has ended, and the running flags are cleared for threads that are gone.
    std::lock_guard lock(mutex);
    close_fd(data_fd);
    sender_running = false;
    pt84_worker_running = false;
    translator_running = false;
    audio_worker_running = false;

    // Each close that gets past the already-closed check appends this tally, so a second full
    // close adds it again.
    std::string& d = markers.m2_detail;
    auto kv = [&d](const char* key, uint64_t v) {
      d += key;
      d += std::to_string(v);
    };
    d += " brenk_live_audio_worker=stopped close_flush_skipped=true pcm_residual_tail_discarded_on_close=true";
    kv(" pcm_ingress_frames=", pcm_ingress_frames);
    kv(" pcm_queued_blocks=", pcm_queued_blocks);
    kv(" pcm_rejected_blocks=", pcm_rejected_blocks);
    kv(" pcm_overwritten_frames=", pcm_overwritten_frames);
    kv(" pcm_queue_frames=", pcm_queue_frames);
    kv(" homepod_translator_blocks=", homepod_translator_blocks);
    kv(" homepod_translated_frames=", homepod_translated_frames);
    kv(" homepod_overwritten_frames=", homepod_overwritten_frames);
    kv(" homepod_queue_blocks=", homepod_queue.size());
    kv(" homepod_queue_frames=", homepod_queue_frames);
    kv(" alac_encoded_packets=", alac_encoded_packets);
    kv(" alac_small_packets=", alac_small_packets);
    kv(" small_from_real_pcm=", small_from_real_pcm);
    kv(" small_low_energy=", small_low_energy);
    kv(" small_flush_zero_pad=", small_flush_zero_pad);
    kv(" small_underflow=", small_underflow);
    kv(" origin_real_audio=", origin_real_audio);
    kv(" origin_real_low_energy=", origin_real_low_energy);
    kv(" origin_flush_zero_pad=", origin_flush_zero_pad);
    kv(" origin_encoder_drain=", origin_encoder_drain);
    kv(" origin_underflow=", origin_underflow);
    d += " rtp_packet_clock_paced=true";
    kv(" rtp_pacing_late_events=", rtp_pacing_late_events);
    kv(" rtp_pacing_reset_events=", rtp_pacing_reset_events);
    kv(" rtp_pacing_max_late_us=", rtp_pacing_max_late_us);
    d += " rtp_thread_control_io=false rtp_thread_file_io=false pt84_in_rtp_thread=false";
    d += std::string(" pt84_in_control_worker=") + tf(periodic_pt84_effective);
    d += std::string(" periodic_pt84_effective=") + tf(periodic_pt84_effective);
    d += std::string(" periodic_pt84_env_disable_requested=") + tf(periodic_pt84_env_disable_requested);
    d += std::string(" periodic_pt84_env_enable_requested=") + tf(periodic_pt84_env_enable_requested);
    d += std::string(" audio_worker_exception=") + tf(audio_worker_exception);
    d += " audio_worker_exception_detail=" +
         (audio_worker_exception_detail.empty() ? std::string("none") : audio_worker_exception_detail);
    // An audio worker failure clears m10 and appends its detail to m10's note.
    if (audio_worker_exception) {
      markers.m10 = false;
      markers.m10_detail += " audio_worker_exception=true " + audio_worker_exception_detail;
    }
    return true;
  } catch (...) {
    return false;
  }
}

// The destructor's last resort. It raises every stop flag and wakes every wait as close() does,
// joins the four threads in the same order, then closes the data socket. If anything throws,
// threads may still be using members about to be freed, so it logs and aborts.
void StreamHandle::join_after_failed_close() noexcept {
  try {
    {
      std::lock_guard lock(mutex);
      closed = true;
      sender_stop = pt84_worker_stop = audio_worker_stop = translator_stop = true;
      sender_paused = false;
      reprime_active = false;
    }
    translator_cv.notify_all();
    audio_worker_cv.notify_all();
    sender_cv.notify_all();
    pt84_cv.notify_all();
    experiment30_cv.notify_all();
    // A thread that is not joinable was never started or has already been joined, and is skipped.
    for (std::thread* t : {&translator_thread, &audio_worker_thread, &sender_thread, &pt84_worker_thread}) {
      if (t->joinable()) t->join();
    }
    close_fd(data_fd);
    return;
  } catch (const std::exception& e) {
    tx_log_contained([&] {
      return std::string("qoVASKgtk STREAMHANDLE_DESTROY_JOIN_FAILED_ABORT: reason=") + e.what() +
             " threads_may_run=true action=abort_instead_of_use_after_free";
    });
  } catch (...) {
    tx_log_contained([] {
      return std::string(
          "qoVASKgtk STREAMHANDLE_DESTROY_JOIN_FAILED_ABORT: reason=unknown threads_may_run=true "
          "action=abort_instead_of_use_after_free");
    });
  }
  // Reached only through one of the catch blocks; the successful path returns above.
  std::abort();
}

StreamHandle::~StreamHandle() {
  // A failed close may leave threads running on these members; they are
  // joined before any member is released, or the process ends.
  if (!close() || any_thread_joinable()) join_after_failed_close();
}

}  // namespace qov
