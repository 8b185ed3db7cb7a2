/*
 * Runs a small multicast DNS responder on a background thread for tests. start opens receive
 * sockets bound to the mDNS group addresses and separate send sockets, then run polls the receive
 * sockets and passes each datagram to handle. handle parses the questions and records them in
 * heard_ under mu_. It then expands options_.receivers into Service entries and appends matching
 * PTR, SRV, TXT, A and AAAA records to a Msg, which is sent by unicast or multicast behind a
 * response header. stop joins the thread before closing the sockets, and the destructor calls it.
 */
#include "peer/mdns_responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace qov::test {
namespace {

// The mDNS port; both the bind addresses and the legacy-unicast test in handle compare against it.
constexpr uint16_t kPort = 5353;
// DNS record type codes; kAny makes handle add every record it has for the asked name.
constexpr uint16_t kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33, kAny = 255;
// TTL in seconds, written into every record by Msg::rr.
constexpr uint32_t kTtl = 120;

// Case folding for name comparison, since DNS names match regardless of case; the unsigned char
// cast keeps bytes above 127 within tolower's allowed range.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Drops every trailing dot, so "kitchen.local." and "kitchen.local" compare equal.
std::string strip_dot(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// RFC 1035 4.1: the DNS message, built without any name compression.
struct Msg {
  // Record bytes only, big-endian as DNS requires; the header is built separately by
  // header_response once the answer count is known.
  std::vector<uint8_t> b;
  // Number of records appended by rr, later written as ANCOUNT.
  uint16_t answers = 0;

  void u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  // Appends the full name uncompressed, so every record repeats its owner name in full.
  void name(const std::string& n) {
    const auto enc = responder_encode_name(n);
    b.insert(b.end(), enc.begin(), enc.end());
  }
  // Owner, type, class IN with cache-flush for unique records, TTL, rdata.
  void rr(const std::string& owner, uint16_t type, bool unique, const std::vector<uint8_t>& rdata) {
    name(owner);
    u16(type);
    u16(unique ? 0x8001 : 0x0001);
    u32(kTtl);
    // RDLENGTH precedes the data and is rdata.size() cut to 16 bits.
    u16(static_cast<uint16_t>(rdata.size()));
    b.insert(b.end(), rdata.begin(), rdata.end());
    // Every call counts as an answer, volunteered SRV, TXT and address records included.
    ++answers;
  }
};

// Header with ID 0, flags 0x8400 and no questions; ANCOUNT goes into bytes 6 and 7, e.g. 3 gives
// 0x00 0x03, and the authority and additional counts stay 0.
std::vector<uint8_t> header_response(uint16_t ancount) {
  std::vector<uint8_t> h{0, 0, 0x84, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};  // QR=1, AA=1
  h[6] = static_cast<uint8_t>(ancount >> 8);
  h[7] = static_cast<uint8_t>(ancount);
  return h;
}

// Keeps only the hex digits of the id, upper-cased: "aa:bb:cc:dd:ee:01" becomes "AABBCCDDEE01",
// the prefix of the second service's instance name.
std::string hex12(const std::string& device_id) {
  std::string out;
  for (char c : device_id) {
    if (std::isxdigit(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::toupper(c)));
  }
  return out;
}

// Each pair becomes one length-prefixed string in map key order, e.g. {"a","1"} gives 3 'a' '='
// '1'; strings over 255 bytes are cut because the length is a single byte.
std::vector<uint8_t> txt_rdata(const std::map<std::string, std::string>& kv) {
  std::vector<uint8_t> r;
  for (const auto& [k, v] : kv) {
    std::string s = k + "=" + v;
    if (s.size() > 255) s.resize(255);
    r.push_back(static_cast<uint8_t>(s.size()));
    r.insert(r.end(), s.begin(), s.end());
  }
  // An empty map still yields one zero-length string, so TXT rdata is never empty.
  if (r.empty()) r.push_back(0);
  return r;
}

// rx points into options_.receivers, so a Service is valid only while that vector stays unchanged.
struct Service {
  std::string type;      // "_airplay._tcp.local"
  std::string instance;  // full instance name
  const FakeReceiver* rx;
  uint16_t port;
  std::map<std::string, std::string> txt;
};

// Each receiver yields two services, and a third when companion_port is nonzero; deviceid is added
// to a copy of the TXT map, leaving the receiver's own map untouched.
std::vector<Service> services_of(const std::vector<FakeReceiver>& rxs) {
  std::vector<Service> out;
  for (const FakeReceiver& rx : rxs) {
    auto atxt = rx.airplay_txt;
    atxt["deviceid"] = rx.device_id;
    out.push_back({"_airplay._tcp.local", rx.name + "._airplay._tcp.local", &rx, rx.airplay_port, atxt});
    out.push_back({"_raop._tcp.local", hex12(rx.device_id) + "@" + rx.name + "._raop._tcp.local", &rx,
                   rx.raop_port, rx.raop_txt});
    if (rx.companion_port != 0) {
      out.push_back({"_companion-link._tcp.local", rx.name + "._companion-link._tcp.local", &rx,
                     rx.companion_port, {}});
    }
  }
  return out;
}

// SRV rdata: priority 0, weight 0, the service port, then the receiver's host as the target.
std::vector<uint8_t> srv_rdata(const Service& s) {
  Msg m;
  m.u16(0);
  m.u16(0);
  m.u16(s.port);
  m.name(s.rx->host);
  return m.b;
}

// One A or AAAA record per address that inet_pton accepts; other strings are skipped silently. The
// parsed bytes are already in network order and are copied as they are.
void add_address_records(Msg& m, const FakeReceiver& rx, bool want_a, bool want_aaaa) {
  if (want_a) {
    for (const std::string& a : rx.ipv4) {
      in_addr v{};
      if (::inet_pton(AF_INET, a.c_str(), &v) != 1) continue;
      const auto* p = reinterpret_cast<const uint8_t*>(&v);
      m.rr(rx.host, kA, true, std::vector<uint8_t>(p, p + 4));
    }
  }
  if (want_aaaa) {
    for (const std::string& a : rx.ipv6) {
      in6_addr v{};
      if (::inet_pton(AF_INET6, a.c_str(), &v) != 1) continue;
      const auto* p = reinterpret_cast<const uint8_t*>(&v);
      m.rr(rx.host, kAaaa, true, std::vector<uint8_t>(p, p + 16));
    }
  }
}

// The header claims one answer, followed by a record broken in the way the mode names; none
// returns the bare header.
std::vector<uint8_t> malformed_packet(MalformedMode mode) {
  std::vector<uint8_t> p = header_response(1);
  switch (mode) {
    case MalformedMode::compression_loop:
      // Owner name: a pointer to its own offset (12).
      p.insert(p.end(), {0xC0, 0x0C, 0x00, 0x0C, 0x00, 0x01, 0, 0, 0, 120, 0, 2, 0xC0, 0x0C});
      break;
    case MalformedMode::truncated_record: {
      const auto n = responder_encode_name("trap._airplay._tcp.local");
      p.insert(p.end(), n.begin(), n.end());
      p.insert(p.end(), {0x00, 0x21, 0x00});  // TYPE SRV, then half a CLASS
      break;
    }
    case MalformedMode::length_past_end: {
      const auto n = responder_encode_name("trap._airplay._tcp.local");
      p.insert(p.end(), n.begin(), n.end());
      p.insert(p.end(), {0x00, 0x10, 0x00, 0x01, 0, 0, 0, 120, 0xFF, 0xF0, 3, 'a', '=', '1'});
      break;
    }
    case MalformedMode::bad_txt_length: {
      const auto n = responder_encode_name("trap._airplay._tcp.local");
      p.insert(p.end(), n.begin(), n.end());
      p.insert(p.end(), {0x00, 0x10, 0x00, 0x01, 0, 0, 0, 120, 0, 4, 9, 'a', '=', '1'});
      break;
    }
    case MalformedMode::none: break;
  }
  return p;
}

}  // namespace

// Dotted name to length-prefixed labels ending in a zero byte, e.g. "kitchen.local." gives 7
// kitchen 5 local 0. Each label is cut to 63 bytes, the DNS label limit, and an empty string gives
// just the zero byte.
std::vector<uint8_t> responder_encode_name(const std::string& dotted) {
  std::vector<uint8_t> out;
  std::string n = strip_dot(dotted);
  std::size_t pos = 0;
  while (pos < n.size()) {
    std::size_t dot = n.find('.', pos);
    if (dot == std::string::npos) dot = n.size();
    const std::size_t len = std::min<std::size_t>(dot - pos, 63);
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), n.begin() + static_cast<long>(pos), n.begin() + static_cast<long>(pos + len));
    pos = dot + 1;
  }
  out.push_back(0);
  return out;
}

// A byte with both top bits set joins the next byte into a 14-bit offset, e.g. C0 0C jumps to 12.
// Only these jumps are counted, up to 32, which ends self-pointing loops; plain labels always move
// forward. On success off lands past the final zero, or two bytes past the first pointer once one
// was followed.
bool responder_read_name(const uint8_t* data, std::size_t len, std::size_t& off, std::string& out) {
  std::string name;
  std::size_t cur = off;
  std::size_t end_after = 0;  // where the caller's cursor goes once a pointer was followed
  bool jumped = false;
  for (int hops = 0; hops < 32;) {
    if (cur >= len) return false;
    const uint8_t c = data[cur];
    if ((c & 0xC0) == 0xC0) {
      if (cur + 1 >= len) return false;
      if (!jumped) end_after = cur + 2;
      jumped = true;
      cur = static_cast<std::size_t>((c & 0x3F) << 8 | data[cur + 1]);
      ++hops;
      continue;
    }
    if ((c & 0xC0) != 0) return false;
    if (c == 0) {
      out = name;
      off = jumped ? end_after : cur + 1;
      return true;
    }
    // The label must fit: with len 20, cur 15 and c 5, 21 > 20 fails.
    if (cur + 1 + c > len) return false;
    if (!name.empty()) name.push_back('.');
    name.append(reinterpret_cast<const char*>(data + cur + 1), c);
    cur += 1 + c;
  }
  return false;
}

MdnsTestResponder::MdnsTestResponder(ResponderOptions options) : options_(std::move(options)) {}

MdnsTestResponder::~MdnsTestResponder() { stop(); }

// IPv6 is set up only when interface indexes are given. On failure, sockets already opened stay
// open until stop closes them.
bool MdnsTestResponder::start(std::string& reason) {
  // The receiving sockets are bound to the group addresses themselves, so
  // that unicast answers meant for a browser on port 5353 of this host are
  // never delivered here instead. Answers leave through separate sockets.
  const int one = 1;
  // TTL and hop limit 255 on outgoing multicast, as mDNS uses.
  const int ttl = 255;
  fd4_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  tx4_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd4_ < 0 || tx4_ < 0) {
    reason = "socket4";
    return false;
  }
  ::setsockopt(fd4_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd4_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  ::setsockopt(tx4_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(tx4_, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one);
  // The reuse options set above let this bind share port 5353 with other sockets on the host.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  ::inet_pton(AF_INET, "224.0.0.251", &a.sin_addr);
  if (::bind(fd4_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    reason = std::string("bind4: ") + std::strerror(errno);
    return false;
  }
  ip_mreq m{};
  ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
  if (::setsockopt(fd4_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    reason = std::string("join4: ") + std::strerror(errno);
    return false;
  }
  if (!options_.ipv6_ifindexes.empty()) {
    fd6_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tx6_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd6_ < 0 || tx6_ < 0) {
      reason = "socket6";
      return false;
    }
    ::setsockopt(fd6_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    ::setsockopt(fd6_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd6_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    ::setsockopt(tx6_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
    ::setsockopt(tx6_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(kPort);
    ::inet_pton(AF_INET6, "ff02::fb", &a6.sin6_addr);
    // The bind is scoped to the first interface, but the loop below joins the group on every
    // listed one.
    a6.sin6_scope_id = options_.ipv6_ifindexes.front();
    if (::bind(fd6_, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0) {
      reason = std::string("bind6: ") + std::strerror(errno);
      return false;
    }
    for (unsigned idx : options_.ipv6_ifindexes) {
      ipv6_mreq m6{};
      ::inet_pton(AF_INET6, "ff02::fb", &m6.ipv6mr_multiaddr);
      m6.ipv6mr_interface = idx;
      if (::setsockopt(fd6_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m6, sizeof m6) != 0) {
        reason = std::string("join6: ") + std::strerror(errno);
        return false;
      }
    }
  }
  // The thread reads the descriptors, so it starts only after every socket is ready.
  thread_ = std::thread([this] { run(); });
  return true;
}

// Setting stop_ ends run within one 50 ms poll, and joining before closing keeps the thread off
// closed descriptors; a second call finds nothing to join and all fds at -1.
void MdnsTestResponder::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&fd4_, &fd6_, &tx4_, &tx6_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// Returns a copy under the lock while the thread may keep appending.
std::vector<HeardQuery> MdnsTestResponder::heard() const {
  std::lock_guard lock(mu_);
  return heard_;
}

void MdnsTestResponder::run() {
  std::vector<uint8_t> buf(9000);
  while (!stop_.load()) {
    // The IPv6 slot is polled only when fd6_ is open; otherwise n is 1.
    pollfd fds[2] = {{fd4_, POLLIN, 0}, {fd6_, POLLIN, 0}};
    const nfds_t n = fd6_ >= 0 ? 2 : 1;
    // Timeouts and errors both loop back to recheck stop_.
    if (::poll(fds, n, 50) <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      const ssize_t got = ::recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fl);
      // Index 1 is the IPv6 socket, answered through tx6_.
      if (got > 0) handle(i == 1 ? tx6_ : tx4_, i == 1, buf.data(), static_cast<std::size_t>(got), &from, fl);
    }
  }
}

void MdnsTestResponder::handle(int tx, bool v6, const uint8_t* data, std::size_t len, const void* from,
                               unsigned from_len) {
  // Shorter than a DNS header.
  if (len < 12) return;
  const uint16_t flags = static_cast<uint16_t>(data[2] << 8 | data[3]);
  if (flags & 0x8000) return;  // responses (ours looped back, or other responders)
  // QDCOUNT; a question that fails to parse drops the whole packet unrecorded.
  const unsigned qd = static_cast<unsigned>(data[4] << 8 | data[5]);
  HeardQuery hq;
  hq.at = std::chrono::steady_clock::now();
  hq.family = v6 ? "ipv6" : "ipv4";
  std::size_t off = 12;
  for (unsigned i = 0; i < qd; ++i) {
    std::string qn;
    if (!responder_read_name(data, len, off, qn) || off + 4 > len) return;
    const uint16_t qt = static_cast<uint16_t>(data[off] << 8 | data[off + 1]);
    const uint16_t qc = static_cast<uint16_t>(data[off + 2] << 8 | data[off + 3]);
    // Only the first question's class top bit becomes the QU flag.
    if (i == 0) hq.qu = (qc & 0x8000) != 0;
    hq.questions.emplace_back(qn, qt);
    off += 4;
  }
  {
    std::lock_guard lock(mu_);
    heard_.push_back(hq);
  }

  const std::vector<Service> services = services_of(options_.receivers);
  Msg m;
  for (const auto& [qname_raw, qtype] : hq.questions) {
    const std::string qname = lower(strip_dot(qname_raw));
    for (const Service& s : services) {
      const bool any = qtype == kAny;
      // PTR or ANY on a service type adds one shared PTR per matching service, e.g. two receivers
      // give two PTR records.
      if (qname == lower(s.type) && (qtype == kPtr || any)) {
        Msg rd;
        rd.name(s.instance);
        m.rr(s.type, kPtr, false, rd.b);
        if (options_.volunteer_additionals) {
          m.rr(s.instance, kSrv, true, srv_rdata(s));
          m.rr(s.instance, kTxt, true, txt_rdata(s.txt));
          add_address_records(m, *s.rx, true, true);
        }
      }
      // An instance name gets SRV, TXT, or both for ANY.
      if (qname == lower(s.instance)) {
        if (qtype == kSrv || any) m.rr(s.instance, kSrv, true, srv_rdata(s));
        if (qtype == kTxt || any) m.rr(s.instance, kTxt, true, txt_rdata(s.txt));
      }
    }
    for (const FakeReceiver& rx : options_.receivers) {
      if (qname == lower(strip_dot(rx.host))) {
        add_address_records(m, rx, qtype == kA || qtype == kAny, qtype == kAaaa || qtype == kAny);
      }
    }
  }
  // No match: stay silent.
  if (m.answers == 0) return;

  // RFC 6762 5.4 and 6.7: unicast to a QU asker or to a legacy (non-5353)
  // source port, multicast otherwise.
  const bool unicast = hq.qu || ntohs(reinterpret_cast<const sockaddr_in*>(from)->sin_port) != kPort;
  sockaddr_storage dst{};
  socklen_t dst_len = 0;
  if (unicast) {
    // Unicast goes back to the exact source, including its IPv6 scope.
    std::memcpy(&dst, from, from_len);
    dst_len = from_len;
  } else if (v6) {
    auto* d = reinterpret_cast<sockaddr_in6*>(&dst);
    d->sin6_family = AF_INET6;
    d->sin6_port = htons(kPort);
    ::inet_pton(AF_INET6, "ff02::fb", &d->sin6_addr);
    // IPv6 multicast needs an interface, taken from the query's scope id.
    d->sin6_scope_id = reinterpret_cast<const sockaddr_in6*>(from)->sin6_scope_id;
    dst_len = sizeof(sockaddr_in6);
  } else {
    auto* d = reinterpret_cast<sockaddr_in*>(&dst);
    d->sin_family = AF_INET;
    d->sin_port = htons(kPort);
    ::inet_pton(AF_INET, "224.0.0.251", &d->sin_addr);
    dst_len = sizeof(sockaddr_in);
  }
  // The broken packet goes first to the same destination; the good answer follows whether or not
  // it was sent.
  if (options_.malformed != MalformedMode::none) {
    const auto bad = malformed_packet(options_.malformed);
    if (::sendto(tx, bad.data(), bad.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&dst), dst_len) > 0) {
      malformed_sent_.fetch_add(1);
    }
  }
  std::vector<uint8_t> packet = header_response(m.answers);
  packet.insert(packet.end(), m.b.begin(), m.b.end());
  if (::sendto(tx, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&dst), dst_len) > 0) {
    // Counted only when sendto accepts the packet.
    answers_sent_.fetch_add(1);
  }
}

}  // namespace qov::test
