// TCP side of the control connection: connect with bounded waits, keepalive,
// liveness test, raw send and the identity the sender presents.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>

#include "control/rtsp_client.hpp"
#include "core/env.hpp"
#include "core/secure_wipe.hpp"

namespace qov {
namespace {

// IPv4 prints as "a.b.c.d:port" and IPv6 as "[addr]:port%scope=N", for example
// "[fe80::1]:7000%scope=2"; any other family, or a failed conversion, gives "unknown".
std::string sockaddr_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    if (inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf) == nullptr) return "unknown";
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf) == nullptr) return "unknown";
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port)) +
           "%scope=" + std::to_string(a->sin6_scope_id);
  }
  return "unknown";
}

// Peer address of an endpoint; false when its literal does not parse.
bool endpoint_sockaddr(const QoNetEndpoint& ep, sockaddr_storage& ss, socklen_t& len) {
  // The storage is zeroed first so fields not set below are zero; any family other than IPv6 is
  // built as IPv4.
  ss = {};
  if (ep.family == QoIpFamily::IPv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(ep.port);
    a->sin6_flowinfo = 0;
    a->sin6_scope_id = ep.scope_id;
    len = sizeof(sockaddr_in6);
    return inet_pton(AF_INET6, ep.ip.c_str(), &a->sin6_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(ep.port);
  len = sizeof(sockaddr_in);
  return inet_pton(AF_INET, ep.ip.c_str(), &a->sin_addr) == 1;
}

}  // namespace

std::string connect_wait_failure_detail(int wait_result, int bound_ms) {
  // A wait result of 0 means the wait timed out; any other value reaching here is a failed wait.
  return (wait_result == 0 ? "connect_timeout_ms=" : "select_failed_ms=") + std::to_string(bound_ms);
}

namespace {

// Connects fd within bound_ms. The readiness wait is a poll, not a select: a
// descriptor of 1024 or more cannot go into a select set, and the process may
// hold that many. The socket is blocking again afterwards. *waited, when
// given, tells whether the connect went into the bounded wait.
bool connect_within(int fd, const sockaddr_storage& ss, socklen_t len, int bound_ms, std::string& detail,
                    bool* waited = nullptr) {
  bool ok = false;
  if (waited) *waited = false;
  // The socket is made non-blocking so connect returns at once instead of waiting out the kernel's
  // own retry time.
  qonet_set_socket_blocking_kix(fd, false);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS || errno == EAGAIN) {
    if (waited) *waited = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    int r = 0;
    for (;;) {
      // The remaining time is recomputed on each pass, so a wait interrupted by a signal resumes
      // with what is left rather than the full bound; once the deadline has passed, poll gets 0
      // and checks readiness once.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (r < 0 && errno == EINTR) continue;
      break;
    }
    if (r <= 0) {
      detail = connect_wait_failure_detail(r, bound_ms);
    } else {
      // Writability alone does not mean success: a failed connect also makes the socket writable,
      // and SO_ERROR tells which.
      int so_error = 0;
      socklen_t sl = sizeof so_error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &sl) != 0) {
        detail = "getsockopt_so_error_failed errno=" + std::to_string(errno);
      } else if (so_error == 0) {
        ok = true;
      } else {
        detail = "connect_failed_so_error=" + std::to_string(so_error);
      }
    }
  } else {
    detail = "connect_immediate_failed errno=" + std::to_string(errno);
  }
  // Blocking mode returns on every path, so later sends and receives are bounded by SO_SNDTIMEO
  // and SO_RCVTIMEO rather than by poll.
  qonet_set_socket_blocking_kix(fd, true);
  return ok;
}

// Builds six random bytes as colon-separated hex pairs, 17 characters in all; a draw of 0x1A3
// keeps its low byte 0xA3 and gives "A3" (or "a3").
std::string device_id_text(bool upper) {
  std::random_device rd("default");
  static const char* kUpper = "0123456789ABCDEF";
  static const char* kLower = "0123456789abcdef";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  for (int i = 0; i < 6; ++i) {
    const unsigned v = rd() & 0xFFu;
    if (i > 0) out += ':';
    out += digits[v >> 4];
    out += digits[v & 0xF];
  }
  return out;
}

}  // namespace

// Reads the setting's leading digits and ignores what follows: "5000ms" gives 5000. No digits
// (including a leading blank), or a value outside 2000..60000, gives 16000; "1500" gives 16000.
int rtsp_io_timeout_ms() {
  const auto v = env_get("QOZYPRO_WIP016H3_RTSP_IO_TIMEOUT_MS");
  if (!v) return 16000;
  uint64_t n = 0;
  std::size_t i = 0;
  bool any = false;
  for (; i < v->size() && (*v)[i] >= '0' && (*v)[i] <= '9'; ++i) {
    any = true;
    // Accumulation stops once n reaches 1000000, so a long digit string cannot overflow; such a
    // value is out of range anyway.
    if (n < 1000000) n = n * 10 + static_cast<uint64_t>((*v)[i] - '0');
  }
  if (!any || n < 2000 || n > 60000) return 16000;
  return static_cast<int>(n);
}

namespace {
// Each thread has its own cap, so a bound set by one thread never shortens another thread's reads.
thread_local int t_answer_bound_ms = 0;  // 0 = no cap on this thread
}

int rtsp_answer_bound_ms() {
  const int io = rtsp_io_timeout_ms();
  // The smaller of the cap and the I/O time-out wins: with the default 16000, a cap of 3000 gives
  // 3000 and a cap of 20000 gives 16000.
  return t_answer_bound_ms > 0 && t_answer_bound_ms < io ? t_answer_bound_ms : io;
}

// The previous value is saved and restored on destruction, so nested bounds unwind in order; a
// nested bound replaces the outer value for its lifetime rather than tightening it.
ScopedRtspAnswerBound::ScopedRtspAnswerBound(int max_ms) : previous_(t_answer_bound_ms) { t_answer_bound_ms = max_ms; }

ScopedRtspAnswerBound::~ScopedRtspAnswerBound() { t_answer_bound_ms = previous_; }

std::string random_client_device_id() { return device_id_text(true); }
std::string generate_device_id() { return device_id_text(false); }

// Flags appear in a fixed order, and last_error is appended only when it is non-empty.
std::string HkpPairingProof::one_line(const std::string& label) const {
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string s = label + ": tcp_connected=" + b(tcp_connected) + " get_info_attempted=" + b(get_info_attempted) +
                  " get_info_ok=" + b(get_info_ok) + " m1_sent=" + b(m1_sent) + " m2_received=" + b(m2_received) +
                  " m3_sent=" + b(m3_sent) + " m4_received=" + b(m4_received) +
                  " control_cipher_installed=" + b(control_cipher_installed) + " pin=" + pin +
                  " m1_body_hex=" + m1_body_hex + " session_key_hash_only=" + session_key_hash_only;
  if (!last_error.empty()) s += " last_error=" + last_error;
  return s;
}

AirPlayRtspPairingClient::AirPlayRtspPairingClient() {
  // instance_id is the device id with the colons removed, for example "0A:1B:2C:3D:4E:5F" gives
  // "0A1B2C3D4E5F".
  device_id = random_client_device_id();
  for (char c : device_id)
    if (c != ':') instance_id += c;
  // The printable PIN starts as the default's form, before any pair-setup has run.
  pairing_proof.pin = transient_pin_for_log(default_transient_pin());
}

AirPlayRtspPairingClient::~AirPlayRtspPairingClient() {
  close_socket();
  wipe_bytes(pairing_session_key);
}

// The object's own socket is closed and its key wiped before the other's are taken, so neither
// leaks. The other is left with fd -1 and no key, so its destructor closes nothing of ours.
// info_body and the last_request_* fields are not transferred and keep this object's values.
void AirPlayRtspPairingClient::take_over(AirPlayRtspPairingClient& other) {
  close_socket();
  fd = other.fd;
  other.fd = -1;
  host = std::move(other.host);
  port = other.port;
  keepalive_installed = other.keepalive_installed;
  other.keepalive_installed = false;
  cseq = other.cseq;
  device_id = std::move(other.device_id);
  instance_id = std::move(other.instance_id);
  session = std::move(other.session);
  control_cipher = std::move(other.control_cipher);
  wipe_bytes(pairing_session_key);
  pairing_session_key = std::move(other.pairing_session_key);
  other.pairing_session_key.clear();
  pairing_proof = std::move(other.pairing_proof);
}

AirPlayRtspPairingClient::AirPlayRtspPairingClient(AirPlayRtspPairingClient&& other) noexcept { take_over(other); }

AirPlayRtspPairingClient& AirPlayRtspPairingClient::operator=(AirPlayRtspPairingClient&& other) noexcept {
  // Without this check a self-move would close the socket, then read back the -1 just stored and
  // lose it.
  if (this != &other) take_over(other);
  return *this;
}

void AirPlayRtspPairingClient::close_socket() {
  // The keepalive flag is cleared even when there is no socket to close.
  keepalive_installed = false;
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

bool AirPlayRtspPairingClient::connect_endpoint(const QoNetEndpoint& endpoint, std::string& log) {
  // Any earlier socket is closed first; every failure below also leaves fd at -1.
  close_socket();
  const bool v6 = endpoint.family == QoIpFamily::IPv6;
  const std::string family = v6 ? "ipv6" : "ipv4";
  fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    fd = -1;
    log += "RTSP TCP socket create failed family=" + family + "\n";
    return false;
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!endpoint_sockaddr(endpoint, ss, len)) {
    log += std::string(v6 ? "RTSP invalid IPv6 address: " : "RTSP invalid IPv4 address: ") + endpoint.ip + "\n";
    close_socket();
    return false;
  }
  const int io_ms = rtsp_io_timeout_ms();
  // The I/O time-out splits into seconds and microseconds: 16000 gives 16 s and 0 us, 2500 gives 2
  // s and 500000 us. It applies to later sends and receives; the connect itself uses the shorter
  // connect bound.
  timeval tv{};
  tv.tv_sec = io_ms / 1000;
  tv.tv_usec = (io_ms % 1000) * 1000;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  const int bound_ms = rtsp_connect_timeout_ms(v6);
  std::string detail;
  const bool ok = connect_within(fd, ss, len, bound_ms, detail);
  if (!ok) {
    log += "RTSP TCP connect failed family=" + family + " dst=" + endpoint.display() + " detail=" + detail +
           " bounded_timeout_ms=" + std::to_string(bound_ms) + "\n";
    close_socket();
    return false;
  }
  // Host, port and the connected flag are set only after the connect succeeds.
  host = endpoint.ip;
  pairing_proof.tcp_connected = true;
  port = endpoint.port;
  log += "RTSP 01 CONNECT_OK: real TCP RAOP " + family + " control socket connected to " + endpoint.display() + "\n";
  log += "qoAP_ RC3A_RTSP_SOCKET_PATH_BOUND: " + socket_path_summary() + " endpoint_epoch_candidate=true\n";
  // A keepalive failure is logged but does not fail the connect.
  install_tcp_keepalive(log);
  return true;
}

bool AirPlayRtspPairingClient::connect_ipv4(const std::string& ip, uint16_t port_in, std::string& log) {
  const auto ep = qonet_endpoint_from_ip_port(ip, port_in, "");
  // An address that parses as IPv6 is refused here even though connect_endpoint could handle it.
  if (!ep || ep->family == QoIpFamily::IPv6) {
    log += "RTSP invalid IPv4 address: " + ip + "\n";
    return false;
  }
  return connect_endpoint(*ep, log);
}

bool AirPlayRtspPairingClient::install_tcp_keepalive(std::string& log) {
  std::string detail;
  keepalive_installed = qozygtk_rtsp_enable_tcp_keepalive_kix(fd, detail);
  log += std::string("qoVASKgtk RTSP_TCP_KEEPALIVE_") + (keepalive_installed ? "ENABLED" : "FAILED") + ": " + detail +
         " control_socket=true heartbeat_liveness_guard=true\n";
  return keepalive_installed;
}

bool AirPlayRtspPairingClient::is_tcp_socket_alive(std::string& detail) const {
  return qozygtk_rtsp_socket_alive_kix(fd, detail);
}

bool AirPlayRtspPairingClient::copy_pairing_session_key_for_event(std::vector<uint8_t>& out) const {
  if (pairing_session_key.empty()) {
    // Without a key the output is wiped, so the caller is never left holding an older key.
    wipe_bytes(out);
    return false;
  }
  out = pairing_session_key;
  return true;
}

bool AirPlayRtspPairingClient::send_all(const std::vector<uint8_t>& data, std::string& err) {
  std::string detail;
  // A socket with a pending error or a failed zero-byte probe is reported before any bytes go out.
  if (!qozygtk_rtsp_socket_alive_kix(fd, detail)) {
    err = "RTSP socket dead before send: " + detail;
    return false;
  }
  std::size_t off = 0;
  while (off < data.size()) {
    // Sends loop until every byte is out, because a send may take only part of the buffer;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send that returns 0 counts as failure with errno shown as 0.
    if (n <= 0) {
      err = "RTSP send failed errno=" + std::to_string(n < 0 ? errno : 0);
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Each address that cannot be read, for example with fd -1, shows as "unknown"; the configured
// peer comes from the stored host and port.
std::string AirPlayRtspPairingClient::socket_path_summary() const {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  const std::string l =
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0 ? sockaddr_text(local) : "unknown";
  const std::string p =
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0 ? sockaddr_text(peer) : "unknown";
  return "local=" + l + " peer=" + p + " configured_peer=" + host + ":" + std::to_string(port);
}

bool qozygtk_rtsp_socket_alive_kix(int fd, std::string& detail) {
  if (fd < 0) {
    detail = "invalid_socket";
    return false;
  }
  int so_error = 0;
  socklen_t sl = sizeof so_error;
  // SO_ERROR reports an error already pending on the socket, such as a reset peer.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &sl) != 0) {
    detail = "getsockopt(SO_ERROR) failed errno=" + std::to_string(errno);
    return false;
  }
  if (so_error != 0) {
    detail = "SO_ERROR=" + std::to_string(so_error);
    return false;
  }
  // A zero-length send probes the socket without putting data on the wire; would-block still
  // counts as alive.
  if (::send(fd, nullptr, 0, MSG_NOSIGNAL) == 0) {
    detail = "alive so_error=0 zero_byte_send=ok";
    return true;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    detail = "alive so_error=0 zero_byte_send=would_block";
    return true;
  }
  detail = "zero_byte_send_failed errno=" + std::to_string(errno);
  return false;
}

bool qozygtk_rtsp_enable_tcp_keepalive_kix(int fd, std::string& detail) {
  if (fd < 0) {
    detail = "invalid_socket";
    return false;
  }
  const int one = 1;
  // Only SO_KEEPALIVE itself decides the result; the three tunings below are best effort and their
  // failures are ignored.
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
    detail = "SO_KEEPALIVE failed errno=" + std::to_string(errno);
    return false;
  }
  // With these values a silent peer is probed after 1 s idle, then up to 3 probes 1 s apart, so a
  // dead connection is noticed after about 4 s.
  const int idle = 1, intvl = 1, cnt = 3;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  detail = "SO_KEEPALIVE enabled; tcp_keepalive idle_s=1 interval_s=1 probes=3_best_effort";
  return true;
}

void qonet_set_socket_blocking_kix(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL, 0);
  // When the flags cannot be read, the socket is left unchanged.
  if (flags < 0) return;
  (void)fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

int rtsp_connect_timeout_ms(bool ipv6) { return ipv6 ? 1800 : 3500; }

// The socket is closed on every failure after it was opened, including an address that does not
// convert, which never reaches the wait.
bool tcp_connect_bounded(const QoNetEndpoint& endpoint, int& fd, std::string& detail, bool* waited) {
  if (waited) *waited = false;
  const bool v6 = endpoint.family == QoIpFamily::IPv6;
  fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    fd = -1;
    detail = "socket_failed errno=" + std::to_string(errno);
    return false;
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!endpoint_sockaddr(endpoint, ss, len)) {
    detail = "invalid_address";
  } else if (connect_within(fd, ss, len, rtsp_connect_timeout_ms(v6), detail, waited)) {
    return true;
  }
  ::close(fd);
  fd = -1;
  return false;
}

bool tcp_connect_keepalive_kix(const std::string& ip, uint16_t port, int& fd, std::string* detail) {
  // An address that does not parse touches nothing: fd may still name a
  // socket the caller owns.
  const auto ep = qonet_endpoint_from_ip_port(ip, port, "");
  if (!ep) {
    if (detail) *detail = "invalid_endpoint";
    return false;
  }
  // Bounded like the control connect, not left to the kernel: the handshake
  // connects while it holds the runtime mutex, and a receiver that swallows
  // the SYN would otherwise hold that mutex for the kernel's minutes of SYN
  // retries.
  std::string why;
  bool waited = false;
  if (!tcp_connect_bounded(*ep, fd, why, &waited)) {
    // The bound is named only when the connect waited under it: a socket
    // that could not be opened, an address that did not convert or a refusal
    // that came at once never reached the wait.
    if (detail)
      *detail = waited ? why + " bounded_timeout_ms=" +
                             std::to_string(rtsp_connect_timeout_ms(ep->family == QoIpFamily::IPv6))
                       : why;
    return false;
  }
  (void)qozygtk_rtsp_enable_tcp_keepalive_kix(fd, why);
  return true;
}

}  // namespace qov
