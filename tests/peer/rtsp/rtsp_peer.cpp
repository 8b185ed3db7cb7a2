/*
 * Runs a loopback RTSP receiver for tests. start binds the listening socket and starts the media
 * and event helpers, then an accept thread hands each connection to its own serve thread. stop
 * sets stopping_, joins every thread, shuts down open connections and stops the helpers. serve
 * reads plain requests until transient pair-setup ends at M4, then reads and writes frames of the
 * control cipher. Each request is recorded and given a stage, checked against the configured
 * faults, and answered by the built-in pairing code, a registered handler, or receiver_answer
 * followed by the answer editor. Records, events, keys and counters live under mu_, and cv_ wakes
 * the wait_for_ functions whenever they change.
 */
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

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "peer/rtsp/peer_frame_cipher.hpp"
#include "peer/rtsp/peer_info_plist.hpp"
#include "peer/rtsp/peer_plist.hpp"
#include "peer/rtsp/peer_srp_server.hpp"
#include "peer/rtsp/peer_tlv8.hpp"
#include "peer/rtsp/peer_threads.hpp"

namespace qov::testpeer {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 1024 * 1024;
// Every blocking wait polls in 50 ms steps, which bounds how long stop waits for a thread to
// notice stopping_.
constexpr int kPollStepMs = 50;

// Reads from a connection in small steps so that stop() is never kept waiting.
class ConnReader {
 public:
  ConnReader(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  // Appends at least one byte to buf_; false on close, error or stop.
  bool fill() {
    // A poll timeout loops back to check stopping_; EINTR from poll and EINTR or EAGAIN from recv
    // retry, and recv returning 0 (orderly close) ends the read.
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
    // Blocks until n bytes are buffered; anything past them stays in buf_ for the next call.
    while (buf_.size() < n)
      if (!fill()) return false;
    out.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
  }

  // The head through its blank line.
  bool take_head(std::string& head) {
    // The blank line is searched for in whatever is buffered; once more than kMaxHead bytes arrive
    // without one, reading gives up.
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
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; partial sends resume at off.
    const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Sends in small pieces every 50 ms so that the whole takes about
// size / bytes_per_s seconds; a stop cuts it short.
bool send_trickled(int fd, const Bytes& data, int bytes_per_s, const std::atomic<bool>& stopping) {
  // Twenty 50 ms steps make a second, so each piece is bytes_per_s / 20. At 1000 B/s a 500-byte
  // answer goes out as ten 50-byte pieces with nine sleeps, about 450 ms.
  const std::size_t step = std::max<std::size_t>(1, static_cast<std::size_t>(bytes_per_s) / 20);
  for (std::size_t off = 0; off < data.size(); off += step) {
    if (stopping.load()) return false;
    const std::size_t n = std::min(step, data.size() - off);
    if (!send_all_bytes(fd, Bytes(data.begin() + static_cast<std::ptrdiff_t>(off),
                                  data.begin() + static_cast<std::ptrdiff_t>(off + n))))
      return false;
    // There is no sleep after the last piece.
    if (off + n < data.size()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n, 0);
  // When RAND_bytes fails a fixed pattern fills the buffer, so the result always has n bytes.
  if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1)
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

std::string request_key(const RecordedRequest& req) {
  // The key that faults are matched on: "METHOD URI", plus the TLV state for pair-setup, e.g.
  // "POST /pair-setup state=3". A missing or empty state gives state=0.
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

// SETUP phase 2 announces a stream ("streams" at the root); phase 1 does not.
bool is_setup2_body(const Bytes& body) {
  // A body that does not parse, or whose root is not a dictionary, counts as SETUP1.
  PeerPlist root;
  std::string reason;
  return peer_plist_parse(body, root, reason) && root.kind == PeerPlist::Kind::Dict &&
         root.find("streams") != nullptr;
}

std::string request_stage(const RecordedRequest& req) {
  if (req.method == "GET" && req.uri == "/info") return "GET_INFO";
  if (req.method == "POST" && req.uri == "/pair-setup") {
    std::map<uint8_t, Bytes> items;
    tlv8_read(req.body, items);
    const auto it = items.find(kTlvState);
    // Gives "PAIR_M1", "PAIR_M3", or "PAIR_M0" when the state is missing.
    const int state = (it != items.end() && !it->second.empty()) ? it->second[0] : 0;
    return "PAIR_M" + std::to_string(state);
  }
  // "/feedback" alone, or after the session URI ("rtsp://host/<uuid>/feedback").
  static const std::string kFeedback = "/feedback";
  if (req.method == "POST" && req.uri.size() >= kFeedback.size() &&
      req.uri.compare(req.uri.size() - kFeedback.size(), kFeedback.size(), kFeedback) == 0)
    return "FEEDBACK";
  if (req.method == "SETUP") return is_setup2_body(req.body) ? "SETUP2" : "SETUP1";
  return req.method;
}

std::string peer_ip_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // "" when getpeername fails; the buffer is large enough for either family.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  return buf;
}

PeerResponse plist_answer(Bytes body) {
  PeerResponse r;
  // 200 OK by default, with only the content type added.
  r.headers.emplace_back("Content-Type", "application/x-apple-binary-plist");
  r.body = std::move(body);
  return r;
}

PeerResponse status_answer(int status) {
  PeerResponse r;
  r.status = status;
  r.reason = standard_reason(status);
  return r;
}

// A request is whole once its head has arrived and as many body bytes as its
// Content-Length names. 1: whole, 0: not yet, -1: malformed.
int whole_request(const Bytes& buf, RecordedRequest& req, std::size_t& used, std::string& reason) {
  static const char kEnd[] = "\r\n\r\n";
  const auto it = std::search(buf.begin(), buf.end(), kEnd, kEnd + 4);
  // Without a blank line the request is not yet whole, until more than kMaxHead bytes have piled
  // up.
  if (it == buf.end()) return buf.size() > kMaxHead ? -1 : 0;
  const std::size_t head_len = static_cast<std::size_t>(it - buf.begin()) + 4;
  // The head is parsed again on each call, so req is rebuilt each time more plaintext arrives.
  if (!parse_request_head(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(head_len)), req, reason))
    return -1;
  const auto cl = request_content_length(req);
  if (!cl || *cl > kMaxBody) {
    reason = "bad Content-Length";
    return -1;
  }
  // With a 100-byte head, Content-Length 20 and 150 bytes buffered, the result is 1 with used =
  // 120, and 30 bytes are left for the next request.
  if (buf.size() < head_len + *cl) return 0;
  req.body.assign(buf.begin() + static_cast<std::ptrdiff_t>(head_len),
                  buf.begin() + static_cast<std::ptrdiff_t>(head_len + *cl));
  used = head_len + *cl;
  return 1;
}

// An empty fault key never matches, so faults left unset stay off.
bool matches(const std::string& fault_key, const std::string& key) { return !fault_key.empty() && fault_key == key; }

PeerResponse octet_answer(Bytes body) {
  PeerResponse r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.body = std::move(body);
  return r;
}

}  // namespace

RtspTestPeer::RtspTestPeer(PeerConfig config)
    : config_(std::move(config)),
      media_(config_.bind_ip, config_.other_ip),
      event_(config_.bind_ip, config_.max_frame_plaintext, [this](const std::string& line) { note(line); }) {
  // The default GET /info handler sits under the same key set_handler writes, so a test can
  // replace it.
  handlers_[{"GET", "/info"}] = [this](const RecordedRequest&, PeerConnection&) {
    PeerResponse r;
    r.headers.emplace_back("Content-Type", "application/x-apple-binary-plist");
    r.body = info_body();
    return r;
  };
}

RtspTestPeer::~RtspTestPeer() { stop(); }

Bytes RtspTestPeer::info_body() const {
  // A non-empty info_device_id fault takes the place of the configured device id in /info.
  const std::string& id = config_.faults.info_device_id.empty() ? config_.device_id : config_.faults.info_device_id;
  PeerInfo info{id, config_.name, config_.model, config_.features, config_.source_version};
  return build_info_plist(info);
}

void RtspTestPeer::set_handler(const std::string& method, const std::string& uri, PeerHandler handler) {
  std::lock_guard<std::mutex> lk(mu_);
  handlers_[{method, uri}] = std::move(handler);
}

void RtspTestPeer::set_answer_editor(PeerAnswerEditor editor) {
  std::lock_guard<std::mutex> lk(mu_);
  editor_ = std::move(editor);
}

std::optional<PeerHandler> RtspTestPeer::handler_for(const RecordedRequest& req) const {
  std::lock_guard<std::mutex> lk(mu_);
  // The exact method and URI are tried first, then the method with URI "*". A copy is returned, so
  // the handler runs without mu_ held.
  auto it = handlers_.find({req.method, req.uri});
  if (it == handlers_.end()) it = handlers_.find({req.method, "*"});
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

std::optional<StageFault> RtspTestPeer::stage_fault(const std::string& stage) {
  std::lock_guard<std::mutex> lk(mu_);
  // Every request of a stage is counted, fault or not, so n is its 1-based arrival number. With
  // first=2 and count=1 only the second request of that stage gets the fault; count 0 means no
  // end.
  const int n = ++stage_counts_[stage];
  const auto it = config_.faults.stages.find(stage);
  if (it == config_.faults.stages.end()) return std::nullopt;
  const StageFault& f = it->second;
  if (n < f.first || (f.count > 0 && n >= f.first + f.count)) return std::nullopt;
  return f;
}

bool RtspTestPeer::start(std::string& reason) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  // A colon in the bind address selects IPv6.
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
  if (!config_.other_ip.empty()) {
    in6_addr o6{};
    in_addr o4{};
    const bool ok = family == AF_INET6 ? inet_pton(AF_INET6, config_.other_ip.c_str(), &o6) == 1
                                       : inet_pton(AF_INET, config_.other_ip.c_str(), &o4) == 1 &&
                                             (ntohl(o4.s_addr) >> 24) == 127;
    if (!ok) {
      reason = "peer other address must be of the bind address's family (IPv4: in 127.0.0.0/8)";
      return false;
    }
  }
  // Media, event, then the listening socket start in that order; each failure stops the helpers
  // already started.
  if (!media_.start(reason)) return false;
  if (!event_.start(reason)) {
    media_.stop();
    return false;
  }
  listen_fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (listen_fd_ < 0) {
    reason = std::string("peer socket failed: ") + std::strerror(errno);
    event_.stop();
    media_.stop();
    return false;
  }
  const int one = 1;
  // SO_REUSEADDR lets a quick restart rebind the port; its result is ignored.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(listen_fd_, 16) != 0) {
    reason = std::string("peer bind/listen failed: ") + std::strerror(errno);
    close(listen_fd_);
    listen_fd_ = -1;
    event_.stop();
    media_.stop();
    return false;
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  // The port is read back from the socket, which matters when config_.port is 0 and the system
  // picks one.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &blen);
  port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // Cleared before the thread starts, so a peer stopped earlier can start again.
  stopping_ = false;
  accept_thread_ = std::thread([this] {
    run_peer_thread_entry();
    accept_loop();
  });
  return true;
}

void RtspTestPeer::stop() {
  stopping_ = true;
  // The accept thread is joined first, so no new connection threads appear while the rest are
  // collected.
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // shutdown makes pending reads and writes on each connection fail at once.
    for (int fd : conn_fds_) shutdown(fd, SHUT_RDWR);
    // The threads are swapped out under mu_ but joined outside it, because each serve thread takes
    // mu_ on its way out.
    threads.swap(conn_threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  event_.stop();
  media_.stop();
}

void RtspTestPeer::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    const int r = poll(&p, 1, kPollStepMs);
    // Timeouts and poll errors just loop to recheck stopping_.
    if (r <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The number, fd and thread are recorded under one lock, so the new thread's final cleanup
    // cannot run before its fd is listed.
    std::lock_guard<std::mutex> lk(mu_);
    const int number = ++accepted_;
    conn_fds_.push_back(fd);
    events_.push_back("accepted connection=" + std::to_string(number));
    conn_threads_.emplace_back([this, fd, number] {
      run_peer_thread_entry();
      serve(fd, number);
    });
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

std::vector<RecordedRequest> RtspTestPeer::requests_of(const std::string& stage) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.stage == stage) out.push_back(r);
  return out;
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
  // The predicate is checked again at each notify; false means the timeout passed first.
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= count; });
}

bool RtspTestPeer::wait_for_event(const std::string& prefix, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    // Events recorded before the call count too, so an event that has already happened satisfies
    // the wait at once.
    for (const auto& e : events_)
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  });
}

PeerResponse RtspTestPeer::receiver_answer(const RecordedRequest& req, PeerConnection& conn, const Bytes& session_key,
                                           const std::string& sender_ip) {
  const std::string& stage = req.stage;
  if (stage == "SETUP1") {
    PeerPlist body;
    std::string reason;
    // The SETUP1 body must parse as a dictionary, otherwise 400.
    if (!peer_plist_parse(req.body, body, reason) || body.kind != PeerPlist::Kind::Dict) return status_answer(400);
    const uint64_t timing = body.uint_at("timingPort").value_or(0);
    // A missing timingPort, or one above 65535, is passed on as 0.
    media_.set_sender_timing(sender_ip, static_cast<uint16_t>(timing <= 0xFFFF ? timing : 0));
    // The event connection of this session speaks under this pairing's keys.
    event_.arm(session_key);
    const uint16_t event_port = config_.faults.event_port_closed ? event_.closed_port() : event_.port();
    return plist_answer(peer_setup1_answer(event_port, media_.timing_port()));
  }
  if (stage == "SETUP2") {
    PeerPlist root;
    std::string reason;
    if (!peer_plist_parse(req.body, root, reason)) return status_answer(400);
    const PeerPlist* streams = root.find("streams");
    if (streams == nullptr || streams->kind != PeerPlist::Kind::Array || streams->items.empty() ||
        streams->items[0].kind != PeerPlist::Kind::Dict)
      return status_answer(400);
    PeerStreamSetup s;
    s.connection = conn.number;
    s.stream = streams->items[0];
    // Missing shk or asc leave empty bytes; an empty shk is then refused below.
    s.stream_key = s.stream.data_at("shk").value_or(Bytes{});
    s.cookie = s.stream.data_at("asc").value_or(Bytes{});
    const uint64_t cport = s.stream.uint_at("controlPort").value_or(0);
    s.sender_control_port = static_cast<uint16_t>(cport <= 0xFFFF ? cport : 0);
    // spf defaults to 352. Any type but 103 gives payload type 96, while the answer echoes the
    // type as sent.
    s.frames_per_packet = static_cast<uint32_t>(s.stream.uint_at("spf").value_or(352));
    const uint64_t type = s.stream.uint_at("type").value_or(96);
    s.payload_type = type == 103 ? 103 : 96;
    s.sender_ip = sender_ip;
    s.stream_id = config_.stream_id;
    // Without a 32-byte stream key no audio could be opened: refused.
    if (s.stream_key.size() != 32) return status_answer(400);
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Streams are numbered from 1 under mu_ because several connections may set up at once.
      s.number = ++streams_set_up_;
    }
    media_.begin_stream(s);
    // The setup2_zero_ports fault announces 0 for both data and control port.
    const bool zero = config_.faults.setup2_zero_ports;
    return plist_answer(peer_setup2_answer(type, zero ? 0 : media_.data_port(), zero ? 0 : media_.control_port(),
                                           config_.stream_id));
  }
  if (stage == "RECORD" || stage == "FLUSH") {
    PeerRtpInfo info;
    // The parse result is not checked; the raw header text is kept alongside in info.text.
    peer_parse_rtp_info(req.header("RTP-Info"), info);
    info.text = req.header("RTP-Info");
    if (stage == "RECORD")
      media_.expect_record(info);
    else
      media_.expect_flush(info);
    return status_answer(200);
  }
  // Any other stage gets 200 with no body.
  if (stage == "TEARDOWN") media_.note_teardown();
  return status_answer(200);
}

void RtspTestPeer::serve(int fd, int number) {
  PeerConnection conn;
  conn.number = number;
  const std::string tag = " connection=" + std::to_string(number);
  const std::string sender_ip = peer_ip_of(fd);
  ConnReader reader(fd, stopping_);
  PeerSrpServer srp;
  PeerFrameCipher cipher;
  bool encrypted = false;
  bool reset = false;
  // Plaintext past the current request stays here, so a frame carrying the end of one request and
  // the start of the next is split correctly.
  Bytes plain_buf;  // opened plaintext not yet taken by a request
  int frames_in_buf = 0;
  const PeerFaults& f = config_.faults;

  for (;;) {
    RecordedRequest req;
    std::string reason;
    std::string head;
    Bytes body;
    if (!encrypted) {
      // Before pairing, a request is its head followed by exactly Content-Length bytes.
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
      req.body = std::move(body);
    } else {
      // A request may span several frames; gather until it is whole.
      bool ok = true;
      for (;;) {
        std::size_t used = 0;
        // Buffered plaintext is tried before another frame is read, so leftovers from the last
        // frame are used first.
        const int w = whole_request(plain_buf, req, used, reason);
        if (w < 0) {
          note("bad_encrypted_request" + tag + " reason=" + reason);
          ok = false;
          break;
        }
        if (w > 0) {
          plain_buf.erase(plain_buf.begin(), plain_buf.begin() + static_cast<std::ptrdiff_t>(used));
          req.frames = frames_in_buf;
          // Leftover bytes count as one frame for the next request, since they came from the last
          // frame opened.
          frames_in_buf = plain_buf.empty() ? 0 : 1;
          break;
        }
        Bytes lb, sealed;
        if (!reader.take(2, lb)) {
          ok = false;
          break;
        }
        // The frame header is a 2-byte little-endian plaintext length; the sealed part is that
        // plus a 16-byte tag, so 0x10 0x01 means 272 bytes and 288 are read.
        const std::size_t n = lb[0] | (static_cast<std::size_t>(lb[1]) << 8);
        if (!reader.take(n + 16, sealed)) {
          ok = false;
          break;
        }
        const auto plain = cipher.open(lb.data(), sealed, reason);
        if (!plain) {
          note("frame_open_failed" + tag + " reason=" + reason);
          ok = false;
          break;
        }
        plain_buf.insert(plain_buf.end(), plain->begin(), plain->end());
        ++frames_in_buf;
      }
      if (!ok) break;
    }
    req.connection = number;
    req.encrypted = encrypted;
    req.stage = request_stage(req);
    const std::string key = request_key(req);
    event_.take_pending();
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Indices are assigned under mu_, so requests on different connections get distinct
      // positions in requests_.
      req.index = static_cast<int>(requests_.size());
      requests_.push_back(req);
      events_.push_back("request" + tag + " stage=" + req.stage);
      cv_.notify_all();
    }

    // Looked up for every request, before any close fault, so the stage's count always advances.
    const std::optional<StageFault> sf = stage_fault(req.stage);
    if (matches(f.close_before_answer, key)) {
      note("closed_before_answer" + tag + " request=" + key);
      break;
    }
    int late_ms = matches(f.answer_late, key) ? f.late_ms : 0;
    // The wait is the longer of answer_late and the stage fault's delay, slept in 10 ms slices so
    // a stop cuts it short.
    if (sf && sf->delay_ms > late_ms) late_ms = sf->delay_ms;
    if (late_ms > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(late_ms);
      while (!stopping_.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    PeerResponse resp;
    bool install_after = false;
    // Built-in pairing runs only before encryption; later pair-setup requests go to handlers or
    // receiver_answer.
    if (!encrypted && req.method == "POST" && req.uri == "/pair-setup") {
      std::map<uint8_t, Bytes> items;
      tlv8_read(req.body, items);
      const int state = items.count(kTlvState) && !items[kTlvState].empty() ? items[kTlvState][0] : 0;
      std::vector<std::pair<uint8_t, Bytes>> out;
      if (state == 1) {
        // Transient M1 needs a 4-byte Flags item whose first byte is 0x10.
        const bool transient = items.count(kTlvFlags) && items[kTlvFlags].size() == 4 && items[kTlvFlags][0] == 0x10;
        if (!transient || !srp.begin(config_.pin, reason)) {
          note("pairing_failed" + tag + " reason=" + (transient ? reason : std::string("M1 is not transient")));
          out = {{kTlvState, {2}}, {kTlvError, {1}}};
        } else {
          // The m2_state fault sets the M2 state byte; a negative m2_error_code adds no error
          // item.
          out = {{kTlvState, {static_cast<uint8_t>(f.m2_state)}},
                 {kTlvSalt, srp.salt()},
                 {kTlvPublicKey, srp.public_key()}};
          if (f.m2_error_code >= 0) out.push_back({kTlvError, {static_cast<uint8_t>(f.m2_error_code)}});
        }
      } else if (state == 3) {
        // operator[] supplies empty values for a missing A or proof, which verify_client then
        // refuses.
        if (!srp.verify_client(items[kTlvPublicKey], items[kTlvProof], reason)) {
          conn.pairing_error = reason;
          note("pairing_failed" + tag + " reason=" + reason);
          out = {{kTlvState, {4}}, {kTlvError, {2}}};  // authentication
        } else {
          out = {{kTlvState, {static_cast<uint8_t>(f.m4_state)}}};
          Bytes proof = srp.server_proof();
          // Wrong flips one bit in the middle of the proof; Missing leaves the proof item out.
          if (f.m4_proof == M4Proof::Wrong) proof[proof.size() / 2] ^= 0x01;
          if (f.m4_proof != M4Proof::Missing) out.push_back({kTlvProof, proof});
          if (f.m4_error_code >= 0) out.push_back({kTlvError, {static_cast<uint8_t>(f.m4_error_code)}});
          // The keys are installed further down, after stage faults have been applied and before
          // the answer is sent.
          install_after = true;
        }
      } else {
        note("pairing_failed" + tag + " reason=unexpected state " + std::to_string(state));
        // Any other state is answered with state + 1 and error 1.
        out = {{kTlvState, {static_cast<uint8_t>(state + 1)}}, {kTlvError, {1}}};
      }
      resp = octet_answer(tlv8_write(out));
    } else if (auto h = handler_for(req)) {
      resp = (*h)(req, conn);
    } else {
      // The pairing's session key is passed only once this connection has paired; otherwise it is
      // empty.
      resp = receiver_answer(req, conn, conn.paired ? srp.session_key() : Bytes{}, sender_ip);
      // The editor is copied under mu_ and run outside it; it sees only receiver_answer's answers,
      // not those of handlers or pairing.
      PeerAnswerEditor editor;
      {
        std::lock_guard<std::mutex> lk(mu_);
        editor = editor_;
      }
      if (editor) editor(req, resp);
    }
    // Stage faults come last, so they override status and action from every answer source, pairing
    // included.
    if (sf) {
      if (sf->status != 0) {
        resp.status = sf->status;
        resp.reason = sf->reason.empty() ? standard_reason(sf->status) : sf->reason;
      }
      if (sf->action != PeerAction::Answer) resp.action = sf->action;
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
    if (resp.action == PeerAction::Silent) {
      note("silent" + tag + " stage=" + req.stage);
      continue;
    }
    if (resp.action == PeerAction::Close) {
      note("closed_before_answer" + tag + " request=" + key);
      break;
    }
    if (resp.action == PeerAction::Reset) {
      note("reset_before_answer" + tag + " stage=" + req.stage);
      reset = true;
      break;
    }
    // The Session header goes only on encrypted answers.
    if (encrypted && !config_.session_header.empty()) resp.headers.emplace_back("Session", config_.session_header);

    std::optional<std::string> cl_override;
    const bool cl_fault = matches(f.content_length_override_at, key);
    if (cl_fault) cl_override = f.content_length_text;
    Bytes wire = format_response(resp, req.header("CSeq"), cl_override);
    if (encrypted) {
      // garbage_frame sends a frame header of 40 followed by 56 random bytes in place of a sealed
      // frame.
      if (matches(f.garbage_frame, key)) {
        const std::size_t n = 40;
        wire = {static_cast<uint8_t>(n), 0};
        const Bytes junk = random_bytes(n + 16);
        wire.insert(wire.end(), junk.begin(), junk.end());
      } else {
        // seal_message splits the answer into frames of at most max_frame_plaintext bytes; an
        // empty result means sealing failed.
        wire = cipher.seal_message(wire, config_.max_frame_plaintext, reason);
        if (wire.empty()) {
          note("seal_failed" + tag + " reason=" + reason);
          break;
        }
        // bad_tag flips the top bit of the last byte, which belongs to the final frame's tag.
        if (matches(f.bad_tag, key)) wire.back() ^= 0x80;
      }
    }
    if (sf && sf->trickle_bytes_per_s > 0) {
      if (!send_trickled(fd, wire, sf->trickle_bytes_per_s, stopping_)) break;
    } else if (!send_all_bytes(fd, wire)) {
      break;
    }
    // Frames start with the request after the M4 answer.
    if (install_after) encrypted = true;
    // After a plain answer carrying the overridden Content-Length, the connection closes at once.
    if (cl_fault && !encrypted) {
      note("closed_after_short_body" + tag);
      break;
    }
    if (resp.action == PeerAction::ResetAfterAnswer) {
      note("reset_after_answer" + tag + " stage=" + req.stage);
      reset = true;
      break;
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  // The fd leaves conn_fds_ under mu_, so stop does not shut it down after it is closed.
  for (auto it = conn_fds_.begin(); it != conn_fds_.end(); ++it) {
    if (*it == fd) {
      conn_fds_.erase(it);
      break;
    }
  }
  if (reset) {
    // Closing with a zero linger time sends RST instead of FIN.
    const linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  } else {
    // Without a reset, shutdown sends FIN before the descriptor is closed.
    shutdown(fd, SHUT_RDWR);
  }
  close(fd);
  events_.push_back("closed" + tag);
  cv_.notify_all();
}

}  // namespace qov::testpeer
