#include "peer/rtsp/rtsp_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <openssl/rand.h>

#include "peer/rtsp/peer_frame_cipher.hpp"
#include "peer/rtsp/peer_info_plist.hpp"
#include "peer/rtsp/peer_srp_server.hpp"
#include "peer/rtsp/peer_tlv8.hpp"

namespace qov::testpeer {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 1024 * 1024;
constexpr int kPollStepMs = 50;

// Reads from a connection in small steps so that stop() is never kept waiting.
class ConnReader {
 public:
  ConnReader(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  // Appends at least one byte to buf_; false on close, error or stop.
  bool fill() {
    for (;;) {
      if (stopping_.load()) return false;
      pollfd p{fd_, POLLIN, 0};
      const int r = poll(&p, 1, kPollStepMs);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) continue;
      uint8_t tmp[4096];
      const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      buf_.insert(buf_.end(), tmp, tmp + n);
      return true;
    }
  }

  bool take(std::size_t n, Bytes& out) {
    while (buf_.size() < n)
      if (!fill()) return false;
    out.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
  }

  // The head through its blank line.
  bool take_head(std::string& head) {
    for (;;) {
      static const char kEnd[] = "\r\n\r\n";
      auto it = std::search(buf_.begin(), buf_.end(), kEnd, kEnd + 4);
      if (it != buf_.end()) {
        const std::size_t n = static_cast<std::size_t>(it - buf_.begin()) + 4;
        head.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
        return true;
      }
      if (buf_.size() > kMaxHead) return false;
      if (!fill()) return false;
    }
  }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  Bytes buf_;
};

bool send_all_bytes(int fd, const Bytes& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n, 0);
  if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1)
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

std::string request_key(const RecordedRequest& req) {
  std::string key = req.method + " " + req.uri;
  if (req.method == "POST" && req.uri == "/pair-setup") {
    std::map<uint8_t, Bytes> items;
    tlv8_read(req.body, items);
    const auto it = items.find(kTlvState);
    const int state = (it != items.end() && !it->second.empty()) ? it->second[0] : 0;
    key += " state=" + std::to_string(state);
  }
  return key;
}

bool matches(const std::string& fault_key, const std::string& key) { return !fault_key.empty() && fault_key == key; }

PeerResponse octet_answer(Bytes body) {
  PeerResponse r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.body = std::move(body);
  return r;
}

}  // namespace

RtspTestPeer::RtspTestPeer(PeerConfig config) : config_(std::move(config)) {
  handlers_[{"GET", "/info"}] = [this](const RecordedRequest&, PeerConnection&) {
    PeerResponse r;
    r.headers.emplace_back("Content-Type", "application/x-apple-binary-plist");
    r.body = info_body();
    return r;
  };
}

RtspTestPeer::~RtspTestPeer() { stop(); }

Bytes RtspTestPeer::info_body() const {
  PeerInfo info{config_.device_id, config_.name, config_.model, config_.features, config_.source_version};
  return build_info_plist(info);
}

void RtspTestPeer::set_handler(const std::string& method, const std::string& uri, PeerHandler handler) {
  std::lock_guard<std::mutex> lk(mu_);
  handlers_[{method, uri}] = std::move(handler);
}

std::optional<PeerHandler> RtspTestPeer::handler_for(const RecordedRequest& req) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = handlers_.find({req.method, req.uri});
  if (it == handlers_.end()) it = handlers_.find({req.method, "*"});
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

bool RtspTestPeer::start(std::string& reason) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (config_.bind_ip.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(config_.port);
    if (inet_pton(AF_INET6, config_.bind_ip.c_str(), &a6->sin6_addr) != 1 ||
        !IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr)) {
      reason = "peer bind address must be ::1";
      return false;
    }
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(config_.port);
    if (inet_pton(AF_INET, config_.bind_ip.c_str(), &a4->sin_addr) != 1 ||
        (ntohl(a4->sin_addr.s_addr) >> 24) != 127) {
      reason = "peer bind address must be in 127.0.0.0/8";
      return false;
    }
    len = sizeof(sockaddr_in);
  }
  listen_fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (listen_fd_ < 0) {
    reason = std::string("peer socket failed: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(listen_fd_, 16) != 0) {
    reason = std::string("peer bind/listen failed: ") + std::strerror(errno);
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &blen);
  port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  stopping_ = false;
  accept_thread_ = std::thread([this] { accept_loop(); });
  return true;
}

void RtspTestPeer::stop() {
  stopping_ = true;
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (int fd : conn_fds_) shutdown(fd, SHUT_RDWR);
    threads.swap(conn_threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void RtspTestPeer::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    const int r = poll(&p, 1, kPollStepMs);
    if (r <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lk(mu_);
    const int number = ++accepted_;
    conn_fds_.push_back(fd);
    events_.push_back("accepted connection=" + std::to_string(number));
    conn_threads_.emplace_back([this, fd, number] { serve(fd, number); });
    cv_.notify_all();
  }
}

void RtspTestPeer::note(const std::string& event) {
  std::lock_guard<std::mutex> lk(mu_);
  events_.push_back(event);
  cv_.notify_all();
}

std::vector<RecordedRequest> RtspTestPeer::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

std::vector<std::string> RtspTestPeer::events() const {
  std::lock_guard<std::mutex> lk(mu_);
  return events_;
}

std::vector<Bytes> RtspTestPeer::session_keys() const {
  std::lock_guard<std::mutex> lk(mu_);
  return session_keys_;
}

int RtspTestPeer::connections() const {
  std::lock_guard<std::mutex> lk(mu_);
  return accepted_;
}

bool RtspTestPeer::wait_for_requests(std::size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= count; });
}

bool RtspTestPeer::wait_for_event(const std::string& prefix, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& e : events_)
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  });
}

void RtspTestPeer::serve(int fd, int number) {
  PeerConnection conn;
  conn.number = number;
  const std::string tag = " connection=" + std::to_string(number);
  ConnReader reader(fd, stopping_);
  PeerSrpServer srp;
  PeerFrameCipher cipher;
  bool encrypted = false;
  const PeerFaults& f = config_.faults;

  for (;;) {
    RecordedRequest req;
    std::string reason;
    std::string head;
    Bytes body;
    if (!encrypted) {
      if (!reader.take_head(head)) break;
      if (!parse_request_head(head, req, reason)) {
        note("bad_request" + tag + " reason=" + reason);
        break;
      }
      const auto cl = request_content_length(req);
      if (!cl || *cl > kMaxBody) {
        note("bad_content_length" + tag);
        break;
      }
      if (!reader.take(*cl, body)) break;
    } else {
      Bytes lb, sealed;
      if (!reader.take(2, lb)) break;
      const std::size_t n = lb[0] | (static_cast<std::size_t>(lb[1]) << 8);
      if (!reader.take(n + 16, sealed)) break;
      const auto plain = cipher.open(lb.data(), sealed, reason);
      if (!plain) {
        note("frame_open_failed" + tag + " reason=" + reason);
        break;
      }
      const std::string text(plain->begin(), plain->end());
      const std::size_t end = text.find("\r\n\r\n");
      if (end == std::string::npos || !parse_request_head(text.substr(0, end + 4), req, reason)) {
        note("bad_encrypted_request" + tag);
        break;
      }
      const auto cl = request_content_length(req);
      if (!cl || *cl != plain->size() - (end + 4)) {
        note("bad_content_length" + tag);
        break;
      }
      body.assign(plain->begin() + static_cast<std::ptrdiff_t>(end + 4), plain->end());
    }
    req.connection = number;
    req.encrypted = encrypted;
    req.body = std::move(body);
    const std::string key = request_key(req);
    {
      std::lock_guard<std::mutex> lk(mu_);
      req.index = static_cast<int>(requests_.size());
      requests_.push_back(req);
      cv_.notify_all();
    }

    if (matches(f.close_before_answer, key)) {
      note("closed_before_answer" + tag + " request=" + key);
      break;
    }
    if (matches(f.answer_late, key)) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(f.late_ms);
      while (!stopping_.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    PeerResponse resp;
    bool install_after = false;
    if (!encrypted && req.method == "POST" && req.uri == "/pair-setup") {
      std::map<uint8_t, Bytes> items;
      tlv8_read(req.body, items);
      const int state = items.count(kTlvState) && !items[kTlvState].empty() ? items[kTlvState][0] : 0;
      std::vector<std::pair<uint8_t, Bytes>> out;
      if (state == 1) {
        const bool transient = items.count(kTlvFlags) && items[kTlvFlags].size() == 4 && items[kTlvFlags][0] == 0x10;
        if (!transient || !srp.begin(config_.pin, reason)) {
          note("pairing_failed" + tag + " reason=" + (transient ? reason : std::string("M1 is not transient")));
          out = {{kTlvState, {2}}, {kTlvError, {1}}};
        } else {
          out = {{kTlvState, {static_cast<uint8_t>(f.m2_state)}},
                 {kTlvSalt, srp.salt()},
                 {kTlvPublicKey, srp.public_key()}};
          if (f.m2_error_code >= 0) out.push_back({kTlvError, {static_cast<uint8_t>(f.m2_error_code)}});
        }
      } else if (state == 3) {
        if (!srp.verify_client(items[kTlvPublicKey], items[kTlvProof], reason)) {
          conn.pairing_error = reason;
          note("pairing_failed" + tag + " reason=" + reason);
          out = {{kTlvState, {4}}, {kTlvError, {2}}};  // authentication
        } else {
          out = {{kTlvState, {static_cast<uint8_t>(f.m4_state)}}};
          Bytes proof = srp.server_proof();
          if (f.m4_proof == M4Proof::Wrong) proof[proof.size() / 2] ^= 0x01;
          if (f.m4_proof != M4Proof::Missing) out.push_back({kTlvProof, proof});
          if (f.m4_error_code >= 0) out.push_back({kTlvError, {static_cast<uint8_t>(f.m4_error_code)}});
          install_after = true;
        }
      } else {
        note("pairing_failed" + tag + " reason=unexpected state " + std::to_string(state));
        out = {{kTlvState, {static_cast<uint8_t>(state + 1)}}, {kTlvError, {1}}};
      }
      resp = octet_answer(tlv8_write(out));
    } else if (auto h = handler_for(req)) {
      resp = (*h)(req, conn);
    }
    if (install_after) {
      // Keys are in place before M4 leaves, so whoever reads M4 finds the
      // receiver paired.
      if (!cipher.install(srp.session_key(), "Control-Salt", "Control-Write-Encryption-Key",
                          "Control-Read-Encryption-Key", reason)) {
        note("pairing_failed" + tag + " reason=" + reason);
        break;
      }
      conn.paired = true;
      {
        std::lock_guard<std::mutex> lk(mu_);
        session_keys_.push_back(srp.session_key());
      }
      note("paired" + tag);
    }
    if (encrypted && !config_.session_header.empty()) resp.headers.emplace_back("Session", config_.session_header);

    std::optional<std::string> cl_override;
    const bool cl_fault = matches(f.content_length_override_at, key);
    if (cl_fault) cl_override = f.content_length_text;
    Bytes wire = format_response(resp, req.header("CSeq"), cl_override);
    if (encrypted) {
      if (matches(f.garbage_frame, key)) {
        const std::size_t n = 40;
        wire = {static_cast<uint8_t>(n), 0};
        const Bytes junk = random_bytes(n + 16);
        wire.insert(wire.end(), junk.begin(), junk.end());
      } else {
        wire = cipher.seal(wire, reason);
        if (wire.empty()) {
          note("seal_failed" + tag + " reason=" + reason);
          break;
        }
        if (matches(f.bad_tag, key)) wire.back() ^= 0x80;
      }
    }
    if (!send_all_bytes(fd, wire)) break;
    // Frames start with the request after the M4 answer.
    if (install_after) encrypted = true;
    if (cl_fault && !encrypted) {
      note("closed_after_short_body" + tag);
      break;
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = conn_fds_.begin(); it != conn_fds_.end(); ++it) {
    if (*it == fd) {
      conn_fds_.erase(it);
      break;
    }
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
  events_.push_back("closed" + tag);
  cv_.notify_all();
}

}  // namespace qov::testpeer
