// Start and stop of the control/retransmit listener: the thread that hears
// the receiver's retransmit requests on the session's control socket (the
// socket the first sync packet left from).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <thread>

#include "core/clock.hpp"
#include "core/contained.hpp"
#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "core/rc2a.hpp"
#include "core/text.hpp"
#include "core/thread_start.hpp"
#include "rtp/control_packets.hpp"
#include "rtp/rtx_cache.hpp"
#include "rtp/udp_socket.hpp"
#include "session/airplay_runtime.hpp"
#include "session/pt85_listener_rules.hpp"
#include "session/receiver_address_filter.hpp"

namespace qov {
namespace {

// How long a stop may wait for the listener to see its cleared flag.
constexpr int kListenerPollMs = 100;
// Receive buffer size for one control datagram. recvfrom on a datagram socket drops whatever does
// not fit, so every `n` handled below lies between 1 and 1500.
constexpr std::size_t kControlDatagramMax = 1500;
// Receive buffer for the one stimulus reply; a longer reply is cut to this length by `recv`.
constexpr std::size_t kStimulusReplyMax = 1600;

// Field text for the log and detail lines.
const char* tf(bool v) { return v ? "true" : "false"; }

// Adds double quotes but escapes nothing, so callers pass text that is already escaped or is hex.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Hex of at most `max` leading bytes; the `std::min` keeps the read inside the data, so n=10 with
// max=16 gives 10 bytes.
std::string hex_first(const uint8_t* data, std::size_t n, std::size_t max) { return hex_bytes(data, std::min(n, max)); }
std::string hex_first(const std::vector<uint8_t>& v, std::size_t max) { return hex_first(v.data(), v.size(), max); }

// Exactly "1", "true" or "TRUE": a lab switch that sends a PT85 to ourselves.
bool m5_stimulus_enabled() {
  // An unset variable gives false, and so does any other spelling such as "True" or "yes".
  const auto v = env_get("QOZYGTK_M5_STIMULUS");
  return v && (*v == "1" || *v == "true" || *v == "TRUE");
}

}  // namespace

// Any earlier listener is stopped and joined first, so at most one loop runs per runtime. A
// missing endpoint or a closed control socket starts nothing, leaves `listener_running` false and
// records why in `markers.m5_detail`. Only this calling thread writes to `log`; the loop reports
// through markers, counters and `tx_log`.
void QoOwnedAirplayRuntime::start_control_rtx_listener(const std::string& receiver_ip, uint16_t control_port,
                                                       std::string& log,
                                                       const std::vector<std::string>& receiver_addrs) {
  // The flag is cleared before the join so the old loop leaves at its next check, within about one
  // poll interval plus the datagram it is handling.
  listener_running.store(false);
  if (listener_thread.joinable()) listener_thread.join();
  // An empty IP or port 0 means there is no receiver control endpoint to answer.
  if (receiver_ip.empty() || control_port == 0) {
    std::lock_guard ser(serializer_mutex);
    markers.m5 = false;
    markers.m5_detail = "not_started: missing receiver control endpoint";
    return;
  }
  if (control_socket < 0) {
    std::lock_guard ser(serializer_mutex);
    markers.m5 = false;
    markers.m5_detail = "not_started: preserved control socket is not open";
    return;
  }
  listener_running.store(true);
  // The filter is used here only to pick the address family for the display text; text that does
  // not parse shows as IPv4.
  const auto filter = ReceiverAddressFilter::from_text(receiver_ip);
  const QoIpFamily family = filter ? filter->family() : QoIpFamily::IPv4;
  const std::string local = qonet_local_unspecified_kv(family, control_local_port);
  const std::string remote = qonet_endpoint_display_from_ip_port(receiver_ip, control_port);
  // Read under `serializer_mutex` and then handed to the thread by value, so the loop never reads
  // `trace.initial_seq` itself.
  uint16_t initial_seq = 0;
  {
    std::lock_guard ser(serializer_mutex);
    counters.listener_starts += 1;
    trace.control_listener_started = true;
    counters.listener_local_port = control_local_port;
    counters.listener_remote_port = control_port;
    markers.m5 = false;
    // serializer_mutex before the live cache's mutex, never the reverse.
    markers.m5_detail = "listener_active=true awaiting receiver-origin PT85 " + local + " remote=" + remote +
                        " cache_depth=" + std::to_string(live_rtx_size());
    initial_seq = trace.initial_seq;
  }
  log += "M5 CONTROL_RTX_LISTENER_STARTED: " + local + " remote=" + remote +
         " same_socket_for_PT84_PT85_PT86=true rtx_cache_packets=" + std::to_string(qozygtk_live_rtx_cache_capacity()) +
         " udp_rcvbuf_guard=true local_m5_stimulus_default=false enable_with_QOZYGTK_M5_STIMULUS_1=true\n";
  // The environment is read once per start; changing it later does not affect a listener that is
  // already running.
  const bool stimulus = m5_stimulus_enabled();
  // The loop works on this copy of the descriptor and never reads `control_socket` again.
  const int fd = control_socket;
  std::string why;
  // On failure `why` holds the reason, which is then shown in both the detail and the log.
  if (!start_named_thread(
          listener_thread, "control retransmit listener",
          // Moved into the loop: a copy there could fail outside its catch
          // (captured by name from a const reference, they would be const and
          // copied).
          [this, ip = receiver_ip, addrs = receiver_addrs, control_port, fd, initial_seq, stimulus]() mutable {
            control_rtx_listener_loop(std::move(ip), std::move(addrs), control_port, fd, initial_seq, stimulus);
          },
          why)) {
    // With no thread running, a later stop or start finds nothing to join because `joinable()` is
    // false.
    listener_running.store(false);
    {
      std::lock_guard ser(serializer_mutex);
      markers.m5 = false;
      markers.m5_detail = "not_started: " + why;
    }
    log += "M5 CONTROL_RTX_LISTENER_START_FAILED: reason=\"" + why + "\"\n";
  }
}

// Joins for at most about one 100 ms poll plus the pass in hand, which can include the 1 ms pauses
// between replies. When no thread is running, `joinable()` is false and nothing is waited for.
void QoOwnedAirplayRuntime::stop_control_rtx_listener() {
  // The returned old value is discarded, so this acts as a plain store of false.
  listener_running.exchange(false);
  if (listener_thread.joinable()) listener_thread.join();
}

// One pass per datagram: judge the sender, read the request, serve each
// number from the live cache, then account for the request. Everything that
// a request's sender controls is bounded: the datagram by its received
// length, the served numbers by kPt85MaxServedPerRequest, the replies of the
// whole session by its reply budget, and the replies' destination by the
// sender check (only the receiver's addresses, or the listener's own
// stimulus socket). The budget is one for the session, whichever of the
// receiver's addresses asks.
void QoOwnedAirplayRuntime::control_rtx_listener_loop(std::string receiver_ip, std::vector<std::string> receiver_addrs,
                                                      uint16_t control_port, int fd, uint16_t initial_seq,
                                                      bool stimulus) {
  int stim_fd = -1;
  try {
    const std::optional<ReceiverAddressFilter> receiver =
        ReceiverAddressFilter::for_receiver(receiver_ip, receiver_addrs);
    // Written by the handshake before this thread began; changed only after
    // this thread has been joined.
    const std::string session_id = escape_peer_text(session.rtsp_session_id);
    // The stimulus is sent to this local port, which is the port the listener itself reads on.
    const uint16_t local_control_port = control_local_port;
    // Used only in the text of rejection details; the receiver IP is escaped before use.
    const std::string expected = escape_peer_text(receiver_ip) + ":" + std::to_string(control_port);
    // This is 0 until a stimulus socket is open; it is passed on every call to `judge_pt85_peer`.
    uint16_t stim_port = 0;
    bool stim_sent = false;
    bool stim_line = false;
    bool stim_reply_seen = false;
    // One budget lives for the whole thread, so every request and every receiver address draws
    // from the same session-wide allowance.
    Pt86ReplyBudget budget(kPt86RepliesPerSecond, kPt86ReplyBurst);

    while (listener_running.load()) {
      // The lab stimulus: one request for the first audio packet, once it
      // is in the cache.
      if (stimulus && !stim_sent) {
        // Until `initial_seq` is in the cache, this check repeats on every pass, which is at least
        // once per poll interval.
        bool cached = false;
        {
          std::lock_guard rtx(g_live_rtx_mu);
          cached = g_live_rtx_cache.get(initial_seq).has_value();
        }
        if (cached) {
          // If the open fails, any descriptor it left is closed and the port is reset, so the next
          // pass tries again from a clean state.
          if (stim_fd < 0 && !open_udp_sender_socket(stim_fd, stim_port, true, QoIpFamily::IPv4)) {
            if (stim_fd >= 0) ::close(stim_fd);
            stim_fd = -1;
            stim_port = 0;
          }
          if (stim_fd >= 0) {
            const auto req = build_pt85_retransmit_request(initial_seq, 1);
            const int sent = send_udp_packet_to("127.0.0.1", local_control_port, stim_fd, req.data(), req.size());
            // A short or failed send leaves `stim_sent` false; the socket is closed and reopened
            // on a later pass.
            if (sent == static_cast<int>(req.size())) {
              stim_sent = true;
              if (!stim_line) {
                stim_line = true;
                std::lock_guard ser(serializer_mutex);
                markers.m5_detail = "qoVASKgtk M5G LOCAL_PT85_STIMULUS_TX: enabled=true local=127.0.0.1:" +
                                    std::to_string(stim_port) + " target=127.0.0.1:" +
                                    std::to_string(local_control_port) + " bytes=" + std::to_string(sent) +
                                    " start_seq=" + std::to_string(initial_seq) +
                                    " count=1 packet_shape=8byte_header_plus_seq_count first12=" +
                                    hex_bytes(req.data(), 12);
              }
            } else {
              ::close(stim_fd);
              stim_fd = -1;
              stim_port = 0;
            }
          }
        }
      }

      // Wait, then take one datagram.
      pollfd p{fd, POLLIN, 0};
      // A timeout, or a poll error such as EINTR, returns to the top, where the run flag and the
      // stimulus are checked again.
      if (::poll(&p, 1, kListenerPollMs) <= 0) continue;
      uint8_t buf[kControlDatagramMax];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      // MSG_DONTWAIT keeps the call from blocking if the datagram poll reported is no longer
      // there.
      const ssize_t got =
          ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
      // An empty datagram (0) and a failed receive (-1) are both counted as refused.
      if (got <= 0) {
        std::lock_guard ser(serializer_mutex);
        counters.control_rx_refused += 1;
        continue;
      }
      const auto n = static_cast<std::size_t>(got);

      // Who sent it; every datagram counts.
      uint16_t peer_port = 0;
      const std::string peer_ip = qonet_sockaddr_ip_string(from, &peer_port);
      const std::string peer = peer_ip + ":" + std::to_string(peer_port);
      // Everything below uses only this verdict's fields (accepted, receiver_packet, ip_match,
      // port_match, loopback, acceptance) to decide what to do and where replies go.
      const Pt85PeerVerdict who = judge_pt85_peer(receiver ? &*receiver : nullptr, from, control_port, stim_port);
      {
        std::lock_guard ser(serializer_mutex);
        // Counted before the sender is judged, so rejected datagrams appear in these totals too.
        counters.control_rx_packets += 1;
        counters.control_rx_bytes += n;
        // The payload type is the low seven bits of the second byte, with the marker bit masked
        // off: for example 0xD4 & 0x7F = 84. The `n >= 2` test keeps the read inside the datagram.
        if (n >= 2 && (buf[1] & 0x7F) == 84) counters.control_pt84_packets += 1;
      }

      // Anyone but the receiver (or our own stimulus) gets nothing.
      if (!who.accepted) {
        {
          // The two locks are taken one after the other here and never nested.
          std::lock_guard rtx(g_live_rtx_mu);
          g_live_pt85_rejected_packets += 1;
        }
        std::lock_guard ser(serializer_mutex);
        counters.control_rx_refused += 1;
        // Each rejection replaces the detail, so the detail shows only the most recent one.
        markers.m5_detail = "qoVASKgtk M5D CONTROL_RAW_RX_REJECTED: reason=unexpected_peer peer=" + peer +
                            " expected_receiver=" + expected + " receiver_peer_acceptance=" + who.acceptance;
        continue;
      }

      // Accepted although it is not the address the session connected to:
      // another address of the receiver's record.
      if (who.receiver_packet && !who.ip_match) {
        std::lock_guard rtx(g_live_rtx_mu);
        g_live_pt85_peer_mismatch_accepted_packets += 1;
      }

      // Not a PT85 request (PT84 echoes and anything else included).
      Pt85Request req;
      // Given whether the sender is the receiver, it fills `first_seq`, `count`, `capped`,
      // `shape`, `label` and `canonical_offsets`; when it returns false, nothing is served.
      if (!read_pt85_request(buf, n, who.receiver_packet, req)) {
        {
          std::lock_guard rtx(g_live_rtx_mu);
          g_live_pt85_rejected_packets += 1;
        }
        std::lock_guard ser(serializer_mutex);
        counters.control_rx_refused += 1;
        continue;
      }

      // The request.
      {
        std::lock_guard ser(serializer_mutex);
        // Counts only datagrams that parsed as requests.
        counters.control_pt85_requests += 1;
      }
      const char* source = who.receiver_packet ? "receiver" : "local_loopback";
      // Built once per request and appended to both the request audit and each reply audit.
      const std::string peer_facts = std::string(" receiver_ip_match=") + tf(who.ip_match) +
                                     " receiver_port_match=" + tf(who.port_match) +
                                     " receiver_ip_mismatch_but_port_match=false receiver_peer_acceptance=" +
                                     who.acceptance + " peer=" + peer;
      // `truncated` is `count - capped`, the part of the request that was not served.
      tx_log("qoAP_ PT85_REQUEST_AUDIT: session_id=" + quoted(session_id) + " source=" + source +
             " request_shape=" + req.shape + " pt85_request_shape=" + req.label + " pt85_parse_shape=" + req.shape +
             " canonical_offsets=" + tf(req.canonical_offsets) + " pt85_original_seq=" +
             std::to_string(req.first_seq) + " requested_count=" + std::to_string(req.count) +
             " capped_count=" + std::to_string(req.capped) + " truncated=" + std::to_string(req.count - req.capped) +
             " raw_bytes=" + std::to_string(n) + " request_first16=" + quoted(hex_first(buf, n, 16)) + peer_facts);

      // Serve each number in turn.
      uint64_t fulfilled = 0;
      // Per-request tallies; the `first_*` values describe the first reply that was built, whether
      // or not its send then succeeded.
      uint64_t failures = 0;
      uint64_t mismatches = 0;
      uint64_t limited = 0;
      std::string first_mismatch;
      bool have_first = false;
      std::string first_reply16;
      uint16_t first_seq_kept = 0;
      uint32_t first_ts_kept = 0;
      uint32_t first_ssrc_kept = 0;
      // Only the capped count is walked, so the loop never runs past the cap whatever count the
      // sender asks for.
      for (uint32_t i = 0; i < req.capped; ++i) {
        // Sequence numbers wrap in 16 bits: first_seq 65535 with i = 1 asks for 0.
        const auto seq = static_cast<uint16_t>(req.first_seq + i);
        std::optional<WirePacket> cached;
        {
          std::lock_guard rtx(g_live_rtx_mu);
          // `cached` holds its own WirePacket by value, so the cache lock is released before the
          // reply is built and sent.
          cached = g_live_rtx_cache.get(seq);
          if (cached) {
            g_live_rtx_hit_packets += 1;
          } else {
            g_live_rtx_missed_packets += 1;
          }
        }
        // A miss costs no budget; it still counts toward `g_live_pt85_missed_packets` through
        // requested minus fulfilled.
        if (!cached) continue;
        std::string why;
        // A cached packet that fails the sequence check is never sent and uses no budget; only the
        // first reason is kept.
        if (!qozygtk_cached_wire_packet_matches_seq(*cached, seq, &why)) {
          mismatches += 1;
          if (first_mismatch.empty()) first_mismatch = why;
          tx_log("qoAP_ PT86_REPLY_AUDIT: session_id=" + quoted(session_id) +
                 " reply_shape=not_sent_cache_mismatch pt85_original_seq=" + std::to_string(seq) +
                 " cached_audio_seq=unknown pt86_sendto_ok=false pt86_send_failed=false rtx_cache_mismatch=1"
                 " first_mismatch=" +
                 quoted(why) + " pt86_fulfilled_semantics=sendto_ok_not_receiver_recovered");
          continue;
        }
        // The budget is drawn from only for packets that would otherwise be sent; a held-back
        // packet is counted in `limited` and is not retried later.
        if (!budget.take(steady_clock_ns())) {
          limited += 1;
          continue;
        }
        const std::vector<uint8_t> reply = build_pt86_retransmit_reply(seq, *cached);
        const std::vector<uint8_t>& c = cached->wire_bytes;
        const Pt86ReplyShape shape = classify_pt86_reply(reply, c);
        if (!have_first) {
          have_first = true;
          first_reply16 = hex_first(reply, 16);
          first_seq_kept = shape.cached_seq;
          first_ts_kept = shape.cached_ts;
          first_ssrc_kept = shape.cached_ssrc;
        }
        // The reply goes back on the same socket to the datagram's source address. Because only
        // accepted senders reach this point, replies go only to the receiver's addresses or to the
        // stimulus socket.
        const ssize_t sent =
            ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_len);
        // A short send counts as a failure, just as an error does.
        const bool ok = sent == static_cast<ssize_t>(reply.size());
        if (ok) {
          fulfilled += 1;
        } else {
          failures += 1;
        }
        // The byte difference is computed in int64_t, so a reply shorter than the cached packet
        // prints as negative instead of wrapping around.
        tx_log("qoAP_ PT86_REPLY_AUDIT: session_id=" + quoted(session_id) + " source=" + source +
               " request_shape=" + req.shape + " pt85_request_shape=" + req.label + " pt85_parse_shape=" + req.shape +
               " reply_shape=" + shape.shape + " pt86_reply_shape=" + shape.shape +
               " pt85_original_seq=" + std::to_string(seq) + " cached_audio_seq=" + std::to_string(shape.cached_seq) +
               " rtp_seq=" + std::to_string(shape.cached_seq) +
               " pt86_header_seq=" + std::to_string(shape.reply_header_seq) +
               " pt86_header_seq_source=" + shape.header_seq_source +
               " cached_audio_ts=" + std::to_string(shape.cached_ts) +
               " cached_audio_ssrc=" + std::to_string(shape.cached_ssrc) +
               " reply_bytes=" + std::to_string(reply.size()) + " cached_wire_bytes=" + std::to_string(c.size()) +
               " reply_minus_cached_bytes=" +
               std::to_string(static_cast<int64_t>(reply.size()) - static_cast<int64_t>(c.size())) +
               " canonical_brenk_4byte_reply_bytes=" + std::to_string(c.size() + 4) +
               " legacy_8byte_reply_bytes=" + std::to_string(c.size() + 8) +
               " cached_rtp_offset=" + std::to_string(shape.offset) + " reply_first16=" + quoted(hex_first(reply, 16)) +
               " cached_first16=" + quoted(hex_first(c, 16)) + " exact_cached_full_audio_rtp=" + tf(shape.exact_full) +
               " exact_cached_full_audio_rtp_at_detected_offset=" + tf(shape.exact_at_offset) +
               " canonical_brenk_4byte_pt86_plus_cached_rtp=" + tf(shape.exact_full) +
               " canonical_8byte_pt86_plus_cached_rtp=" + tf(shape.exact_8byte) +
               " exact_rtp_packet_cache_replay=" + tf(shape.exact_full) + " bad_original_seq_shim=" + tf(shape.seq_shim) +
               " has_original_seq_shim=" + tf(shape.seq_shim) + " extra_original_seq_shim=" + tf(shape.seq_shim) +
               " pt86_reference_lock=brenk_airplay_4byte_wrapper_plus_exact_cached_full_rtp_alac_codec_not_pt86_"
               "authority_cached_rtp_wire_must_not_be_mutated pt86_sendto_ok=" +
               tf(ok) + " pt86_send_failed=" + tf(!ok) +
               " pt86_fulfilled_semantics=sendto_ok_not_receiver_recovered" + peer_facts);
        // The pause is reached only after a send attempt, because misses, mismatches and held-back
        // packets `continue` before it. Its position follows `i`, the index in the request, not
        // the number of replies sent.
        if (i % kPt86PauseEvery == kPt86PauseEvery - 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // At most one line per request, carrying the total held back during it.
      if (limited > 0) {
        tx_log("qoAP_ PT86_RATE_LIMITED: session_id=" + quoted(session_id) +
               " pt85_original_seq=" + std::to_string(req.first_seq) + " capped_count=" + std::to_string(req.capped) +
               " held_back=" + std::to_string(limited) + " budget_per_second=" + std::to_string(kPt86RepliesPerSecond) +
               " burst=" + std::to_string(kPt86ReplyBurst) + " peer=" + peer);
      }

      // Accounting; requested includes what was cut above 512.
      const uint64_t requested = req.count;
      // Receives the uncapped requested count together with the fulfilled and failure counts.
      rc2a::note_pt85(requested, fulfilled, failures);
      uint64_t depth = 0;
      {
        std::lock_guard rtx(g_live_rtx_mu);
        g_live_pt85_requests += 1;
        g_live_pt85_requested_packets += requested;
        g_live_pt85_fulfilled_packets += fulfilled;
        g_live_pt86_replies_sent += fulfilled;
        g_live_pt86_send_fail_packets += failures;
        g_live_pt85_cache_mismatch_packets += mismatches;
        // Everything not sent counts as missed, including cache misses, mismatches, held-back
        // packets, send failures and the part above the cap. For example, 600 requested with 500
        // sent adds 100.
        if (fulfilled < requested) g_live_pt85_missed_packets += requested - fulfilled;
        // Tracks the largest requested count seen in a single request.
        if (requested > g_live_pt85_burst_max) g_live_pt85_burst_max = requested;
        // The depth is read under the same lock as the counters, so it matches them.
        depth = g_live_rtx_cache.size();
      }

      // The M5 milestone.
      {
        const std::string mismatch_text = first_mismatch.empty() ? std::string("none") : first_mismatch;
        const bool truncated = req.count > req.capped;
        std::string d;
        // The long detail is written only for a receiver request that got at least one reply;
        // every other request gets the summary form.
        if (who.receiver_packet && fulfilled > 0) {
          d = "qoVASKgtk M5D CONTROL_RAW_RX=true qoVASKgtk M5E CONTROL_CLASSIFIED: pt=85 kind=retransmit "
              "source=receiver receiver_packet=true qoVASKgtk M5E2 PT85_PARSED start_seq=" +
              std::to_string(req.first_seq) + " count=" + std::to_string(req.capped) +
              " requested_count=" + std::to_string(req.count) + " truncated=" + tf(truncated) +
              " parse_shape=" + req.shape + " canonical_offsets=" + tf(req.canonical_offsets) +
              " receiver_ip_match=" + tf(who.ip_match) +
              " receiver_ip_mismatch_but_port_match=false receiver_peer_acceptance=" + who.acceptance +
              " rtx_requested_packets=" + std::to_string(requested) +
              " pt86_sendto_ok_packets=" + std::to_string(fulfilled) +
              " pt86_sendto_ok_semantics=transport_sendto_ok_not_receiver_recovered pt86_send_failed=" +
              std::to_string(failures) + " rtx_cache_mismatch=" + std::to_string(mismatches) +
              " first_mismatch=" + mismatch_text + " rtx_cache_depth=" + std::to_string(depth) +
              " qoVASKgtk M5F_RX_RTX_REPLY_TX receiver_request=true cache_hit=true pt86_reply_sent=true "
              "reply_shape=brenk_reference_4byte_pt86_wrapper_plus_exact_cached_full_audio_rtp "
              "pt86_header_seq_source=original_audio_rtp_seq original_rtp_seq=" +
              std::to_string(first_seq_kept) + " original_rtp_ts=" + std::to_string(first_ts_kept) +
              " original_rtp_ssrc=" + std::to_string(first_ssrc_kept) + " reply_first16=" + first_reply16 +
              " peer=" + peer;
        } else {
          d = std::string("qoVASKgtk M5D CONTROL_RAW_RX=true qoVASKgtk M5E CONTROL_CLASSIFIED: pt=85 kind=retransmit "
                          "source=") +
              (who.receiver_packet ? "receiver" : "local_stimulus") +
              " qoVASKgtk M5E2 PT85_PARSED parse_shape=" + req.shape +
              " canonical_offsets=" + tf(req.canonical_offsets) + " receiver_ip_match=" + tf(who.ip_match) +
              " receiver_ip_mismatch_but_port_match=false receiver_peer_acceptance=" + who.acceptance +
              " start_seq=" + std::to_string(req.first_seq) + " count=" + std::to_string(req.capped) +
              " pt86_sendto_ok_packets=" + std::to_string(fulfilled) +
              " pt86_sendto_ok_semantics=transport_sendto_ok_not_receiver_recovered pt86_send_failed=" +
              std::to_string(failures) + " rtx_cache_mismatch=" + std::to_string(mismatches) +
              " first_mismatch=" + mismatch_text + " receiver_packet=" + tf(who.receiver_packet) +
              " cache_depth=" + std::to_string(depth) + " loopback_packet=" + tf(who.loopback) +
              (fulfilled == 0 ? " qoVASKgtk M5F RTX_RESULT cache_hit=false pt86_reply_sent=false"
                              : " qoVASKgtk M5F_RX_RTX_REPLY_TX cache_hit=true pt86_reply_sent=true "
                                "reply_shape=brenk_reference_4byte_pt86_wrapper_plus_exact_cached_full_audio_rtp "
                                "pt86_header_seq_source=original_audio_rtp_seq");
        }
        // `m5` is only ever set true here, never cleared by the loop, while the detail is replaced
        // after every served request.
        std::lock_guard ser(serializer_mutex);
        if (fulfilled > 0) markers.m5 = true;
        markers.m5_detail = std::move(d);
        counters.control_pt86_rate_limited += limited;
      }

      // The stimulus reply, once, right after a served request.
      if (stim_sent && !stim_reply_seen && stim_fd >= 0) {
        pollfd sp{stim_fd, POLLIN, 0};
        if (::poll(&sp, 1, 0) > 0) {
          uint8_t rb[kStimulusReplyMax];
          const ssize_t rn = ::recv(stim_fd, rb, sizeof rb, MSG_DONTWAIT);
          if (rn > 0) {
            const auto len = static_cast<std::size_t>(rn);
            stim_reply_seen = true;
            // Every byte read below lies inside what was received.
            const unsigned pt = len >= 2 ? (rb[1] & 0x7Fu) : 0u;
            // 0x80 is the first byte of an RTP version 2 header with no padding, extension or
            // CSRC, checked here just after a 4-byte header.
            const bool rtp_follows = len >= 5 && rb[4] == 0x80;
            std::lock_guard ser(serializer_mutex);
            // The stimulus reply can set M5 when no served request has set it yet.
            if (!markers.m5 && pt == 86 && rtp_follows) markers.m5 = true;
            markers.m5_detail += " qoVASKgtk M5H LOCAL_PT86_STIMULUS_REPLY_RX: bytes=" + std::to_string(len) +
                                 " pt=" + std::to_string(pt) + " pt86_ok=" + tf(pt == 86) +
                                 " contains_original_audio_rtp_after_4byte_header=" + tf(rtp_follows) +
                                 " first16=" + hex_first(rb, len, 16);
          }
        }
      }
    }
  } catch (const std::exception& e) {
    // An exception ends the thread after one log line, and the exception text is escaped before it
    // is logged.
    tx_log_contained(
        [&] { return std::string("qoAP_ CONTROL_RTX_LISTENER_EXCEPTION: what=") + escape_peer_text(e.what()); });
  } catch (...) {
    tx_log_contained([] { return std::string("qoAP_ CONTROL_RTX_LISTENER_EXCEPTION: what=unknown_exception"); });
  }
  // Only the stimulus socket is closed here; `fd` belongs to the runtime and is left open.
  if (stim_fd >= 0) ::close(stim_fd);
}

}  // namespace qov
