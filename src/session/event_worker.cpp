// The event-connection worker: owns the TCP connection to the receiver's
// event port, opens the receiver's sealed requests with the Events keys and
// answers each with an empty "200 OK" that echoes its CSeq. Its state is read
// by the liveness checks through atomics only.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>

#include "core/contained.hpp"
#include "core/log_sink.hpp"
#include "core/secure_wipe.hpp"
#include "core/text.hpp"
#include "core/thread_start.hpp"
#include "session/airplay_runtime.hpp"
#include "session/event_worker.hpp"

namespace qov {
namespace {

// Receive and send time-outs of the event socket: the receive time-out lets
// the worker see a cleared run flag without a shutdown.
constexpr int kEventRecvTimeoutMs = 1000;
constexpr int kEventSendTimeoutMs = 3000;

void set_timeout(int fd, int opt, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  (void)setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

enum class ReadEnd { ok, eof, error, stopped, deadline };

// The CSeq of a request text: the first line whose key is "cseq" in any
// letter case, value trimmed; empty when there is none.
std::string find_cseq(const std::string& text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos &&
        qozypro_dualmoon_workers1_ascii_lower(trim_copy(line.substr(0, colon))) == "cseq")
      return trim_copy(line.substr(colon + 1));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

}  // namespace

std::string event_reply_text(const std::string& request_text) {
  std::string cseq = find_cseq(request_text);
  // A CSeq with a control byte would end the reply's header line and let the
  // receiver's text add lines of its own; it is not echoed.
  if (rtsp_text_has_control_byte(cseq)) cseq.clear();
  std::string reply = "RTSP/1.0 200 OK\r\n";
  if (!cseq.empty()) reply += "CSeq: " + cseq + "\r\n";
  reply += "Content-Length: 0\r\n\r\n";
  return reply;
}

bool event_take_messages(std::vector<uint8_t>& buffer, std::vector<std::string>& messages, std::string& err) {
  // The extent reader wants the message at the start of its buffer. The
  // receiver sends few and small messages, so each is read from a copy of
  // what is left.
  std::size_t taken = 0;
  bool ok = true;
  while (taken < buffer.size()) {
    // A blank line before a message (CR LF or a bare LF) is skipped, as an
    // RTSP server skips one before a request line: read as the start of a
    // message it makes an empty request, answered without a CSeq, or puts an
    // empty line before the next one's first line. A CR at the end of what
    // has come may begin a blank line, so it stays.
    if (buffer[taken] == '\n') {
      ++taken;
      continue;
    }
    if (buffer[taken] == '\r' && taken + 1 < buffer.size() && buffer[taken + 1] == '\n') {
      taken += 2;
      continue;
    }
    const std::vector<uint8_t> rest(buffer.begin() + static_cast<std::ptrdiff_t>(taken), buffer.end());
    std::size_t head_len = 0;
    uint64_t body_len = 0;
    const RtspMessageExtent extent =
        rtsp_message_extent(rest, kRtspPlainHeadCap, kRtspPlainBodyCap, RtspHeadEnd::CrlfOrLf, "event request",
                            head_len, body_len, err);
    if (extent == RtspMessageExtent::Refused) {
      ok = false;
      break;
    }
    if (extent == RtspMessageExtent::Incomplete) break;
    const std::size_t len = head_len + static_cast<std::size_t>(body_len);
    const auto from = buffer.begin() + static_cast<std::ptrdiff_t>(taken);
    messages.emplace_back(from, from + static_cast<std::ptrdiff_t>(len));
    taken += len;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(taken));
  return ok;
}

bool QoOwnedAirplayRuntime::start_event_channel_worker(std::string& log) {
  if (event_socket < 0) {
    log += "qoAP_ ALPHA12_EVENT_START: ok=false reason=invalid_event_socket\n";
    return false;
  }
  if (event_thread.joinable() || event_running.load()) {
    event_end_reason.store(EventWorkerEndReason::dirty_worker_start);
    log += "qoAP_ ALPHA12_EVENT_START: ok=false reason=dirty_previous_worker\n";
    return false;
  }
  if (!pairing_client) {
    log += "qoAP_ ALPHA12_EVENT_START: ok=false reason=no_hkp_client\n";
    return false;
  }
  std::vector<uint8_t> key;
  if (!pairing_client->copy_pairing_session_key_for_event(key)) {
    log += "qoAP_ ALPHA12_EVENT_START: ok=false reason=pairing_session_key_unavailable\n";
    return false;
  }
  std::string err;
  // The receiver's read key is the sender's write key.
  const bool installed = event_cipher.install_from_pairing_session_key_labeled(
      key, "Events-Salt", "Events-Read-Encryption-Key", "Events-Write-Encryption-Key", err);
  wipe_bytes(key);
  if (!installed) {
    event_end_reason.store(EventWorkerEndReason::cipher_install_or_seal);
    log += "qoAP_ ALPHA12_EVENT_START: ok=false reason=cipher_install detail=" + err + "\n";
    return false;
  }
  set_timeout(event_socket, SO_RCVTIMEO, kEventRecvTimeoutMs);
  set_timeout(event_socket, SO_SNDTIMEO, kEventSendTimeoutMs);
  event_rx.store(0);
  event_tx.store(0);
  event_end_reason.store(EventWorkerEndReason::not_observed);
  event_running.store(true);
  event_alive.store(true);
  std::string why;
  if (!start_named_thread(event_thread, "event channel", [this] { event_loop(); }, why)) {
    event_running.store(false);
    event_alive.store(false);
    log += "qoAP_ ALPHA12_EVENT_START: ok=false reason=thread_start_failed detail=\"" + why + "\"\n";
    return false;
  }
  log += "qoAP_ ALPHA12_EVENT_START: ok=true encrypted=true labels=Events-Salt/ReadWriteSwappedFromReceiverPerspective "
         "nonce_space=independent worker=active f17_parity=true\n";
  return true;
}

void QoOwnedAirplayRuntime::stop_event_channel_worker() {
  event_running.store(false);
  // Ends a receive or a send that is waiting, so the join waits at most for
  // the frame in hand.
  if (event_socket >= 0) ::shutdown(event_socket, SHUT_RDWR);
  if (event_thread.joinable()) event_thread.join();
  event_alive.store(false);
}

void QoOwnedAirplayRuntime::event_loop() {
  const int fd = event_socket;
  int last_errno = 0;
  EventWorkerEndReason reason = EventWorkerEndReason::intentional_stop;
  // Reads exactly n bytes. A request that spans several frames must be
  // whole within the I/O time-out of its first frame (`deadline`).
  auto read_exact = [&](uint8_t* p, std::size_t n,
                        const std::optional<std::chrono::steady_clock::time_point>& deadline) -> ReadEnd {
    std::size_t got = 0;
    while (got < n) {
      if (!event_running.load()) return ReadEnd::stopped;
      // The end line's os_error stays that of the last failed receive (the
      // time-outs repeated while the message waited): no receive failed here.
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return ReadEnd::deadline;
      const ssize_t r = ::recv(fd, p + got, n - got, 0);
      if (r > 0) {
        got += static_cast<std::size_t>(r);
        continue;
      }
      if (r == 0) return ReadEnd::eof;
      last_errno = errno;
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return ReadEnd::error;
    }
    return ReadEnd::ok;
  };
  // A message still unfinished when its time is up cannot be completed:
  // where it ends, and so where the next one starts, will never be known.
  // That is a fault of the message, not of the receive, which only timed
  // out (a time-out on its own is repeated, never an end).
  auto end_of = [](ReadEnd e) {
    switch (e) {
      case ReadEnd::eof:
        return EventWorkerEndReason::peer_tcp_eof;
      case ReadEnd::deadline:
        return EventWorkerEndReason::invalid_message_length;
      default:
        return EventWorkerEndReason::recv_error;
    }
  };

  try {
    std::vector<uint8_t> message;  // plaintext of the request being assembled
    std::optional<std::chrono::steady_clock::time_point> deadline;
    while (event_running.load()) {
      uint8_t lb[2] = {0, 0};
      ReadEnd e = read_exact(lb, 2, deadline);
      if (e == ReadEnd::stopped) break;
      if (e != ReadEnd::ok) {
        reason = end_of(e);
        break;
      }
      const std::size_t n = static_cast<std::size_t>(lb[0]) | (static_cast<std::size_t>(lb[1]) << 8);
      if (n == 0) {
        reason = EventWorkerEndReason::invalid_frame_length;
        break;
      }
      std::vector<uint8_t> sealed(n + 16, 0);
      e = read_exact(sealed.data(), sealed.size(), deadline);
      if (e == ReadEnd::stopped) break;
      if (e != ReadEnd::ok) {
        reason = end_of(e);
        break;
      }
      std::string err;
      const auto plain = event_cipher.decrypt_frame(lb, sealed, err);
      if (!plain) {
        reason = EventWorkerEndReason::aead_decrypt_or_frame;
        break;
      }
      event_rx.fetch_add(1);
      const bool first_frame = message.empty();
      message.insert(message.end(), plain->begin(), plain->end());
      std::vector<std::string> texts;
      // A refused message ends the worker, but only after the whole
      // requests taken before it are answered: they were read in full.
      const bool all_taken = event_take_messages(message, texts, err);
      // The time limit runs from the frame a partial message began in: this
      // one, unless the partial was already waiting before it.
      if (message.empty())
        deadline.reset();
      else if (first_frame || !texts.empty())
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(rtsp_io_timeout_ms());
      bool failed = false;
      for (const std::string& text : texts) {
        // A response from the receiver needs no answer.
        if (text.rfind("RTSP/", 0) == 0) continue;
        const std::string reply = event_reply_text(text);
        const std::vector<uint8_t> frame =
            event_cipher.encrypt_frame(std::vector<uint8_t>(reply.begin(), reply.end()), err);
        if (frame.empty()) {
          reason = EventWorkerEndReason::cipher_install_or_seal;
          failed = true;
          break;
        }
        std::size_t off = 0;
        bool sent = true;
        while (off < frame.size()) {
          const ssize_t r = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
          if (r > 0) {
            off += static_cast<std::size_t>(r);
            continue;
          }
          if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            last_errno = errno;
            continue;
          }
          last_errno = r < 0 ? errno : 0;
          sent = false;
          break;
        }
        if (!sent) {
          reason = EventWorkerEndReason::response_send;
          failed = true;
          break;
        }
        event_tx.fetch_add(1);
      }
      if (failed) break;
      if (!all_taken) {
        reason = EventWorkerEndReason::invalid_message_length;
        break;
      }
    }
  } catch (const std::exception& ex) {
    reason = EventWorkerEndReason::recv_error;
    tx_log_contained(
        [&] { return std::string("qoAP_ ALPHA12_EVENT_WORKER_EXCEPTION: what=") + escape_peer_text(ex.what()); });
  } catch (...) {
    reason = EventWorkerEndReason::recv_error;
    tx_log_contained([] { return std::string("qoAP_ ALPHA12_EVENT_WORKER_EXCEPTION: what=unknown_exception"); });
  }
  // A stop shuts the socket down, which the worker sees as an end of stream
  // or an error: whenever the flag is already clear, the stop is the reason.
  if (!event_running.load()) reason = EventWorkerEndReason::intentional_stop;
  event_end_reason.store(reason);
  // The end line is out before the worker reads as ended, so whoever waits on
  // event_alive finds the line already written.
  std::fprintf(stderr,
               "qoAP_ ALPHA12_EVENT_WORKER_END: reason=%s os_error=%d rx_frames=%llu tx_frames=%llu action=%s\n",
               event_worker_end_reason_name(reason), last_errno, static_cast<unsigned long long>(event_rx.load()),
               static_cast<unsigned long long>(event_tx.load()),
               reason == EventWorkerEndReason::intentional_stop ? "none" : "mark_session_unhealthy");
  std::fflush(stderr);
  event_alive.store(false);
  event_running.store(false);
}

}  // namespace qov
