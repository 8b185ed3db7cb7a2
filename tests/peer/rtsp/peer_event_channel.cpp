/*
 * Runs a TCP event listener, a second socket that is bound but never listens, and a background
 * thread that polls the listener and the one current connection. Each accepted connection replaces
 * the previous one, gets a PeerFrameCipher derived from the key last passed to arm(), and appends
 * incoming bytes to inbox_. read_available_locked cuts inbox_ into length-prefixed sealed frames
 * and stores their plaintexts in received_. accept_mu_ serializes accepts, whether from the loop
 * or from take_pending, with their note lines; mu_ guards the connection, cipher and records, and
 * cv_ wakes the wait_for_* callers. stop() joins the thread before it closes any descriptor.
 */
#include "peer/rtsp/peer_event_channel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <openssl/crypto.h>

#include "peer/rtsp/peer_threads.hpp"

namespace qov::testpeer {
namespace {

// Poll timeout in milliseconds; it also bounds how long the loop takes to notice stopping_ after
// stop().
constexpr int kPollStepMs = 50;

// Treats ip as IPv6 when it contains a colon and as IPv4 otherwise. Binds with the port field left
// zero, so the kernel picks an ephemeral port, and reports that port through port. With listening
// false the socket is only bound, so connects to its port are refused. Returns the fd, or -1 with
// reason filled and no descriptor left open.
int bind_tcp(const std::string& ip, bool listening, uint16_t& port, std::string& reason) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) != 1) {
      reason = "bad address " + ip;
      return -1;
    }
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    if (inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) != 1) {
      reason = "bad address " + ip;
      return -1;
    }
    len = sizeof(sockaddr_in);
  }
  // Non-blocking: two threads may reach for the same pending connection
  // (the loop and take_pending); the one that loses gets EAGAIN.
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | (listening ? SOCK_NONBLOCK : 0), IPPROTO_TCP);
  if (fd < 0) {
    reason = std::string("event socket failed: ") + std::strerror(errno);
    return -1;
  }
  // listen() runs only for the listening socket, with a backlog of 4; on any failure the fd is
  // closed before returning.
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (listening && listen(fd, 4) != 0)) {
    reason = std::string("event bind/listen failed: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  sockaddr_storage b{};
  socklen_t blen = sizeof b;
  // The chosen port is read back because bind asked for port 0; for example, if the kernel picks
  // 40123, that number comes back through port.
  getsockname(fd, reinterpret_cast<sockaddr*>(&b), &blen);
  port = b.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&b)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&b)->sin_port);
  return fd;
}

// Loops until every byte is written, retrying on EINTR. MSG_NOSIGNAL makes a send on a closed peer
// return an error instead of raising SIGPIPE. Any other failure returns false and leaves errno for
// the caller's message; empty data returns true without sending anything.
bool send_all(int fd, const Bytes& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

PeerEventChannel::PeerEventChannel(std::string bind_ip, std::size_t max_frame,
                                   std::function<void(const std::string&)> note)
    : bind_ip_(std::move(bind_ip)), max_frame_(max_frame), note_(std::move(note)) {}

PeerEventChannel::~PeerEventChannel() { stop(); }

// If the second bind fails, the listener is closed as well, so a failed start leaves both
// descriptors at -1. stopping_ is cleared before the thread is created, so a start after stop()
// still runs its loop.
bool PeerEventChannel::start(std::string& reason) {
  listen_fd_ = bind_tcp(bind_ip_, true, port_, reason);
  if (listen_fd_ < 0) return false;
  closed_fd_ = bind_tcp(bind_ip_, false, closed_port_, reason);
  if (closed_fd_ < 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  stopping_ = false;
  thread_ = std::thread([this] {
    run_peer_thread_entry();
    loop();
  });
  return true;
}

// The thread is joined first so the loop no longer reads listen_fd_ or conn_fd_. accept_mu_ is
// then held while the listeners close, so a concurrent take_pending cannot accept on a descriptor
// being closed. Finally cv_ wakes every waiter so it can re-check its condition.
void PeerEventChannel::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> order(accept_mu_);
  for (int* fd : {&listen_fd_, &closed_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (conn_fd_ >= 0) close(conn_fd_);
  conn_fd_ = -1;
  open_ = false;
  if (!armed_key_.empty()) OPENSSL_cleanse(armed_key_.data(), armed_key_.size());
  cv_.notify_all();
}

// Overwrites the previous key's bytes before copying the new one. Only connections accepted after
// this call use the key; the current connection keeps its cipher.
void PeerEventChannel::arm(const Bytes& session_key) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!armed_key_.empty()) OPENSSL_cleanse(armed_key_.data(), armed_key_.size());
  armed_key_ = session_key;
}

// Caller holds mu_. Only the first end of an open connection records its reason, so a later cause
// cannot overwrite it. Because the fd is closed here, the loop re-checks conn_fd_ against its
// snapshot before it reads.
void PeerEventChannel::end_locked(const std::string& reason) {
  if (!open_) return;
  open_ = false;
  end_reason_ = reason;
  if (conn_fd_ >= 0) close(conn_fd_);
  conn_fd_ = -1;
  cv_.notify_all();
}

// Does nothing after stop(), because listen_fd_ is then -1. If the loop thread already took the
// waiting connection, accept4 on the non-blocking listener fails and this returns quietly.
void PeerEventChannel::take_pending() {
  std::lock_guard<std::mutex> order(accept_mu_);
  if (listen_fd_ >= 0) accept_pending_locked();
}

// Under accept_mu_, which also orders the "event_connected" notes.
void PeerEventChannel::accept_pending_locked() {
  // The accepted fd itself is blocking; loop() reads it with MSG_DONTWAIT.
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string line;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // One event connection per session: a new one replaces the last.
    end_locked("replaced");
    // Per-connection state is reset here, so received() and end_reason() describe only the latest
    // connection.
    conn_fd_ = fd;
    open_ = true;
    end_reason_.clear();
    inbox_.clear();
    received_.clear();
    cipher_.reset();
    // accepted_ counts every accepted connection, starting at 1, including ones later replaced;
    // wait_for_connections compares against it.
    const int number = ++accepted_;
    line = "event_connected number=" + std::to_string(number);
    // Keys are derived with the read and write labels as the receiver uses them. With no armed
    // key, or a failed derivation, the connection is held with cipher_ null and its line gets "
    // cipher=none". The first complete frame on such a connection then ends it with
    // "no_session_key".
    if (!armed_key_.empty()) {
      auto c = std::make_unique<PeerFrameCipher>();
      std::string reason;
      if (c->install(armed_key_, "Events-Salt", "Events-Read-Encryption-Key", "Events-Write-Encryption-Key", reason))
        cipher_ = std::move(c);
    }
    if (!cipher_) line += " cipher=none";
    cv_.notify_all();
  }
  // note_ is called outside mu_ but inside accept_mu_, which every caller holds. Notes therefore
  // appear in accept order, and a callback can use the mu_-guarded methods.
  if (note_) note_(line);
}

// conn_fd_ is copied under mu_, then poll runs without the lock. A listener event takes priority
// and restarts the pass, so a new connection is polled on the next pass; with no connection only
// the listener is polled.
void PeerEventChannel::loop() {
  while (!stopping_.load()) {
    int conn = -1;
    {
      std::lock_guard<std::mutex> lk(mu_);
      conn = conn_fd_;
    }
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {conn, POLLIN, 0}};
    const int r = poll(fds, conn >= 0 ? 2 : 1, kPollStepMs);
    if (r <= 0) continue;
    if (fds[0].revents & POLLIN) {
      std::lock_guard<std::mutex> order(accept_mu_);
      accept_pending_locked();
      continue;
    }
    if (conn >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      std::string line;
      {
        std::lock_guard<std::mutex> lk(mu_);
        // The connection may have been replaced or closed between poll and the lock; a stale fd is
        // then skipped and line stays empty.
        if (conn_fd_ != conn) continue;
        uint8_t buf[4096];
        const ssize_t n = recv(conn, buf, sizeof buf, MSG_DONTWAIT);
        // n == 0 is an orderly shutdown by the sender and ends with "peer_eof"; any other error
        // ends with "recv_error".
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          end_locked(n == 0 ? "peer_eof" : "recv_error");
          line = "event_closed number=" + std::to_string(accepted_) + " reason=" + end_reason_;
        } else {
          inbox_.insert(inbox_.end(), buf, buf + n);
          read_available_locked();
          // Frame processing may itself have ended the connection, with "no_session_key" or
          // "frame_open_failed", and that close is reported too.
          if (!open_) line = "event_closed number=" + std::to_string(accepted_) + " reason=" + end_reason_;
        }
      }
      if (!line.empty() && note_) note_(line);
    }
  }
}

// Each frame is a 2-byte little-endian length n, then n ciphertext bytes and a 16-byte tag. For
// example, a header of 05 00 needs 2 + 5 + 16 = 23 bytes before anything is taken; a partial frame
// waits in inbox_ for the next recv. Frames are opened strictly in arrival order, because each
// open advances the cipher's read counter.
void PeerEventChannel::read_available_locked() {
  while (open_ && inbox_.size() >= 2) {
    const std::size_t n = inbox_[0] | (static_cast<std::size_t>(inbox_[1]) << 8);
    if (inbox_.size() < 2 + n + 16) return;
    if (!cipher_) {
      end_locked("no_session_key");
      return;
    }
    // The length bytes are copied before the erase because open() authenticates them as AAD.
    const uint8_t lb[2] = {inbox_[0], inbox_[1]};
    const Bytes sealed(inbox_.begin() + 2, inbox_.begin() + static_cast<std::ptrdiff_t>(2 + n + 16));
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(2 + n + 16));
    std::string reason;
    const auto plain = cipher_->open(lb, sealed, reason);
    if (!plain) {
      end_locked("frame_open_failed");
      return;
    }
    received_.emplace_back(plain->begin(), plain->end());
    cv_.notify_all();
  }
}

int PeerEventChannel::connections() const {
  std::lock_guard<std::mutex> lk(mu_);
  return accepted_;
}

bool PeerEventChannel::wait_for_connections(int count, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  // Returns false on timeout. The count includes replaced connections.
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return accepted_ >= count; });
}

bool PeerEventChannel::connected() const {
  std::lock_guard<std::mutex> lk(mu_);
  return open_;
}

bool PeerEventChannel::wait_for_close(int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  // accepted_ > 0 keeps the wait from succeeding before any connection exists. It is also
  // satisfied after close_connection() or a replacement ends the connection.
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return accepted_ > 0 && !open_; });
}

std::string PeerEventChannel::end_reason() const {
  std::lock_guard<std::mutex> lk(mu_);
  return end_reason_;
}

bool PeerEventChannel::send_message(const std::string& text, std::string& reason) {
  // mu_ is held across sealing and sending, so the write counter matches the wire order and the fd
  // cannot be closed mid-send.
  std::lock_guard<std::mutex> lk(mu_);
  if (!open_ || !cipher_) {
    reason = open_ ? "event connection has no session key" : "no event connection";
    return false;
  }
  const Bytes wire = cipher_->seal_message(Bytes(text.begin(), text.end()), max_frame_, reason);
  // An empty result means seal_message failed, and it has already set reason.
  if (wire.empty()) return false;
  if (!send_all(conn_fd_, wire)) {
    reason = std::string("event send failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// The bytes go out unsealed and do not advance the cipher's write counter; no cipher is needed.
bool PeerEventChannel::send_raw(const Bytes& bytes, std::string& reason) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!open_) {
    reason = "no event connection";
    return false;
  }
  if (!send_all(conn_fd_, bytes)) {
    reason = std::string("event send failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

std::vector<std::string> PeerEventChannel::received() const {
  std::lock_guard<std::mutex> lk(mu_);
  return received_;
}

bool PeerEventChannel::wait_for_received(std::size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  // Counts plaintext frames, not messages; a message the sender split over several frames adds
  // several entries.
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return received_.size() >= count; });
}

// Returns without a note when no connection is open; otherwise end_reason() becomes
// "closed_by_receiver".
void PeerEventChannel::close_connection() {
  std::string line;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!open_) return;
    end_locked("closed_by_receiver");
    line = "event_closed number=" + std::to_string(accepted_) + " reason=closed_by_receiver";
  }
  if (note_) note_(line);
}

}  // namespace qov::testpeer
