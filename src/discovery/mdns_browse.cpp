/*
 * Runs one time-boxed multicast DNS browse over IPv4, and over IPv6 when local IPv6 addresses
 * exist, and returns what it learned as BonjourRecords. query_mdns_records sets up the sockets and
 * joins the groups per interface. It then asks in three rounds: PTR browses for three service
 * types, SRV and TXT for each instance found so far, and A and AAAA for each distinct host.
 * Between sends, receive_mdns_until feeds every datagram into the context's shared state, which
 * mdns_state_to_records converts once the groups are left; setup precedes joining, and joining
 * precedes sending.
 */
#include "discovery/mdns_browse.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "core/env.hpp"
#include "core/scope_exit.hpp"
#include "discovery/mdns_trace.hpp"
#include "netendpoint/net_endpoint.hpp"
#include "discovery/service_merge.hpp"

namespace qov {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint16_t kMdnsPort = 5353;
constexpr const char* kMdnsGroup4 = "224.0.0.251";
constexpr const char* kMdnsGroup6 = "ff02::fb";
// Large enough for any UDP datagram, so no answer is cut short.
constexpr std::size_t kReceiveBufferBytes = 65536;
// Caps each poll wait, so the stop flag is checked at least this often.
constexpr milliseconds kReceiveSlice{120};
// SRV/TXT and A/AAAA questions go out in groups of this many, each group with its own answer
// windows.
constexpr std::size_t kQuestionsPerBatch = 8;

std::string text_of_errno() { return qozygtk_socket_error_text(errno); }

// Failures are traced only when traced is set; the IPv6 setup passes false, so its option failures
// stay silent.
void set_int_opt(int fd, int level, int name, int value, const char* failure_label, bool traced) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0 && traced) {
    qozygtk_mdns_trace(std::string(failure_label) + text_of_errno());
  }
}

void set_rcv_timeout(int fd, const char* failure_label, bool traced) {
  timeval tv{};
  tv.tv_sec = 0;
  tv.tv_usec = 120000;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 && traced) {
    qozygtk_mdns_trace(std::string(failure_label) + text_of_errno());
  }
}

// Port 0 asks the kernel for an ephemeral port; both bind helpers accept any local address.
bool bind_v4(int fd, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

bool bind_v6(int fd, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

in_addr ipv4_iface_addr(const std::string& entry) {
  in_addr addr{};
  addr.s_addr = htonl(INADDR_ANY);
  if (entry != "0.0.0.0") ::inet_pton(AF_INET, entry.c_str(), &addr);
  return addr;
}

// Buffer sizes are requests, and their failure is ignored. Reuse options are set before bind so
// the socket can share 5353 with another responder on the host. If 5353 cannot be had, the socket
// falls back to an ephemeral port with bound_v4_5353 left false, which later forces every IPv4
// question to ask for unicast replies. Returns false only when there is no socket or neither bind
// works.
bool setup_ipv4(MdnsBrowseContext& ctx, int rcvbuf, int sndbuf) {
  ctx.fd4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (ctx.fd4 < 0) return false;
  (void)::setsockopt(ctx.fd4, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  (void)::setsockopt(ctx.fd4, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  qozygtk_mdns_trace("WIP00008L_MDNS_SOCKET_CAPACITY rcvbuf_request=" + std::to_string(rcvbuf) +
                     " sndbuf_request=" + std::to_string(sndbuf) +
                     " burst_parse_buffer=65536 rfc6762_compatible_client=true full_mdns_impl=false");
  set_int_opt(ctx.fd4, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR failed ", true);
  set_int_opt(ctx.fd4, SOL_SOCKET, SO_REUSEPORT, 1, "SO_REUSEPORT failed ", true);
  set_rcv_timeout(ctx.fd4, "SO_RCVTIMEO failed ", true);
  set_int_opt(ctx.fd4, IPPROTO_IP, IP_MULTICAST_TTL, 255, "IP_MULTICAST_TTL failed ", true);
  set_int_opt(ctx.fd4, IPPROTO_IP, IP_MULTICAST_LOOP, 1, "IP_MULTICAST_LOOP failed ", true);
  if (bind_v4(ctx.fd4, kMdnsPort)) {
    ctx.bound_v4_5353 = true;
    qozygtk_mdns_trace("bound IPv4 UDP 5353; normal QM multicast receive path enabled");
    return true;
  }
  // Saved now because the second bind overwrites errno.
  const std::string e1 = text_of_errno();
  if (bind_v4(ctx.fd4, 0)) {
    qozygtk_mdns_trace("bind IPv4 UDP 5353 failed " + e1 +
                       "; degraded to ephemeral source port; QU allowed after initial burst by RFC6762 client rule");
    return true;
  }
  qozygtk_mdns_trace("bind IPv4 UDP 5353 failed " + e1 + "; ephemeral bind also failed " + text_of_errno());
  ::close(ctx.fd4);
  ctx.fd4 = -1;
  return false;
}

// Opens nothing when no IPv6 address is listed, so every later IPv6 step is passed over. V6ONLY
// keeps this socket off IPv4 traffic, which the IPv4 socket already hears on the same port. If
// both binds fail, the socket is closed and the browse continues on IPv4 alone.
void setup_ipv6(MdnsBrowseContext& ctx, int rcvbuf, int sndbuf) {
  if (ctx.ipv6_ifaces.empty()) return;
  ctx.fd6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (ctx.fd6 < 0) return;
  set_int_opt(ctx.fd6, IPPROTO_IPV6, IPV6_V6ONLY, 1, "", false);
  (void)::setsockopt(ctx.fd6, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  (void)::setsockopt(ctx.fd6, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  set_int_opt(ctx.fd6, SOL_SOCKET, SO_REUSEADDR, 1, "", false);
  set_int_opt(ctx.fd6, SOL_SOCKET, SO_REUSEPORT, 1, "", false);
  set_rcv_timeout(ctx.fd6, "", false);
  set_int_opt(ctx.fd6, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255, "", false);
  set_int_opt(ctx.fd6, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1, "", false);
  if (bind_v6(ctx.fd6, kMdnsPort)) {
    ctx.bound_v6_5353 = true;
    qozygtk_mdns_trace("bound IPv6 UDP 5353; FF02::FB receive path enabled");
    return;
  }
  const std::string e1 = text_of_errno();
  if (bind_v6(ctx.fd6, 0)) {
    qozygtk_mdns_trace("bind IPv6 UDP 5353 failed " + e1 + "; degraded IPv6 mDNS to ephemeral source port");
    return;
  }
  qozygtk_mdns_trace("bind IPv6 UDP 5353 failed " + e1 + "; IPv6 ephemeral bind also failed " + text_of_errno() +
                     "; disabling IPv6 mDNS");
  ::close(ctx.fd6);
  ctx.fd6 = -1;
}

// Only memberships that succeed are recorded in joined_v4 and joined_v6, so leaving later mirrors
// exactly what was joined; IPv6 joins are skipped when the IPv6 socket is not open.
void join_groups(MdnsBrowseContext& ctx) {
  for (const std::string& entry : ctx.ipv4_ifaces) {
    ip_mreq mreq{};
    ::inet_pton(AF_INET, kMdnsGroup4, &mreq.imr_multiaddr);
    mreq.imr_interface = ipv4_iface_addr(entry);
    if (::setsockopt(ctx.fd4, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0) {
      ctx.joined_v4.push_back(entry);
      qozygtk_mdns_trace("joined 224.0.0.251 iface=" + entry);
    } else {
      qozygtk_mdns_trace("IP_ADD_MEMBERSHIP iface=" + entry + " failed " + text_of_errno());
    }
  }
  if (ctx.fd6 >= 0) {
    for (const MdnsIpv6Interface& e : ctx.ipv6_ifaces) {
      if (e.ifindex == 0) continue;
      ipv6_mreq mreq{};
      ::inet_pton(AF_INET6, kMdnsGroup6, &mreq.ipv6mr_multiaddr);
      mreq.ipv6mr_interface = e.ifindex;
      if (::setsockopt(ctx.fd6, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) == 0) {
        ctx.joined_v6.push_back(e.ifindex);
        qozygtk_mdns_trace("joined FF02::FB iface=" + e.label + " addr=" + e.address);
      } else {
        qozygtk_mdns_trace("IPV6_JOIN_GROUP ff02::fb iface=" + e.label + " failed " + text_of_errno());
      }
    }
  }
  // True only with IPv4 on 5353 and IPv6 either absent or also on 5353. For example, IPv4 on 5353
  // with IPv6 on an ephemeral port gives false, and the audit then reports QU after the initial
  // burst.
  const bool a = ctx.bound_v4_5353 && (ctx.fd6 < 0 || ctx.bound_v6_5353);
  const std::string sa = a ? "true" : "false";
  const std::string sb = a ? "false" : "true";
  qozygtk_mdns_trace(
      "RFC6762_MDNS_AUDIT: claim=RFC6762-compatible_mDNS_discovery_client full_mdns_implementation=false "
      "mdns_id_zero=true mdns_qr_query_zero=true mdns_dst=224.0.0.251:5353,FF02::FB:5353 mdns_ttl_255=true "
      "mdns_qu_initial_only=" +
      sa + " mdns_qm_retransmit=" + sa + " qu_after_initial_only_if_ephemeral=" + sb +
      " ipv4_join_count=" + std::to_string(ctx.joined_v4.size()) +
      " ipv6_join_count=" + std::to_string(ctx.joined_v6.size()) + " pim_sm_applicable=false pim_sm_ignored=true");
}

// Drops only the recorded memberships and traces the final counts. It then closes both descriptors
// and sets them to -1, which stops the scope guard in query_mdns_records from closing them again.
void leave_groups_and_close(MdnsBrowseContext& ctx) {
  for (const std::string& entry : ctx.joined_v4) {
    ip_mreq mreq{};
    ::inet_pton(AF_INET, kMdnsGroup4, &mreq.imr_multiaddr);
    mreq.imr_interface = ipv4_iface_addr(entry);
    (void)::setsockopt(ctx.fd4, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq);
  }
  for (uint32_t index : ctx.joined_v6) {
    ipv6_mreq mreq{};
    ::inet_pton(AF_INET6, kMdnsGroup6, &mreq.ipv6mr_multiaddr);
    mreq.ipv6mr_interface = index;
    (void)::setsockopt(ctx.fd6, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &mreq, sizeof mreq);
  }
  qozygtk_mdns_trace("RFC6762_MDNS_FINAL: records_partial=" + std::to_string(ctx.state.instances.size()) +
                     " host_addr_names=" + std::to_string(ctx.state.host_addrs.size()) +
                     " malformed_drops=" + std::to_string(ctx.state.malformed_drops) +
                     " explicit_drop_membership=true");
  if (ctx.fd6 >= 0) ::close(ctx.fd6);
  if (ctx.fd4 >= 0) ::close(ctx.fd4);
  ctx.fd6 = -1;
  ctx.fd4 = -1;
}

// Receives until w from now or the deadline, whichever is sooner, so no wait runs past the browse.
void wait_for(MdnsBrowseContext& ctx, milliseconds w, Clock::time_point deadline) {
  receive_mdns_until(ctx, std::min(Clock::now() + w, deadline));
}

// A host already given as an IPv4 literal needs no A or AAAA question.
bool is_ipv4_text(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// Each batch: one QU question set, then up to two QM retransmissions, each
// followed by its answer window; nothing new starts once the deadline passed.
void send_in_batches(MdnsBrowseContext& ctx, const std::vector<MdnsQuestion>& list, const std::string& qu_phase,
                     const std::string& qm_phase, Clock::time_point deadline) {
  // Example: 19 questions make batches of 8, 8 and 3. Each batch costs one QU send with 220 ms of
  // listening, then up to two QM sends with 300 ms each, so at most 820 ms before the next batch
  // starts.
  for (std::size_t start = 0; start < list.size(); start += kQuestionsPerBatch) {
    if (Clock::now() >= deadline || ctx.stopped()) return;
    const std::size_t end = std::min(list.size(), start + kQuestionsPerBatch);
    const std::vector<MdnsQuestion> batch(list.begin() + static_cast<std::ptrdiff_t>(start),
                                          list.begin() + static_cast<std::ptrdiff_t>(end));
    send_mdns_questions(ctx, batch, true, qu_phase);
    wait_for(ctx, milliseconds(220), deadline);
    for (int retry = 0; retry < 2; ++retry) {
      if (Clock::now() >= deadline || ctx.stopped()) break;
      send_mdns_questions(ctx, batch, false, qm_phase);
      wait_for(ctx, milliseconds(300), deadline);
    }
  }
}

}  // namespace

// One packet is built per family and sent once per interface, with the outgoing interface set
// before each sendto. A failed interface option is traced, but the send still goes out; an empty
// question list sends nothing.
void send_mdns_questions(MdnsBrowseContext& ctx, const std::vector<MdnsQuestion>& questions,
                         bool unicast_response, const std::string& phase) {
  if (questions.empty()) return;
  const std::string q = std::to_string(questions.size());
  if (ctx.fd4 >= 0) {
    // A socket not bound to 5353 cannot hear multicast answers sent to that port, so it always
    // asks for unicast replies.
    const bool qu = unicast_response || !ctx.bound_v4_5353;
    const std::vector<uint8_t> packet = build_mdns_query(questions, qu);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(kMdnsPort);
    ::inet_pton(AF_INET, kMdnsGroup4, &dst.sin_addr);
    for (const std::string& entry : ctx.ipv4_ifaces) {
      const in_addr iface = ipv4_iface_addr(entry);
      if (::setsockopt(ctx.fd4, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0) {
        qozygtk_mdns_trace("IP_MULTICAST_IF iface=" + entry + " failed " + text_of_errno());
      }
      const ssize_t n = ::sendto(ctx.fd4, packet.data(), packet.size(), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
      const std::string result = n >= 0 ? " bytes=" + std::to_string(n) : " failed " + text_of_errno();
      qozygtk_mdns_trace("sendto phase=" + phase + " family=ipv4 iface=" + entry + " qu=" + (qu ? "1" : "0") +
                         " q=" + q + result);
    }
  }
  if (ctx.fd6 >= 0 && !ctx.ipv6_ifaces.empty()) {
    const bool qu = unicast_response || !ctx.bound_v6_5353;
    const std::vector<uint8_t> packet = build_mdns_query(questions, qu);
    for (const MdnsIpv6Interface& e : ctx.ipv6_ifaces) {
      if (e.ifindex == 0) continue;
      const unsigned index = e.ifindex;
      if (::setsockopt(ctx.fd6, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) {
        qozygtk_mdns_trace("IPV6_MULTICAST_IF iface=" + e.label + " failed " + text_of_errno());
      }
      sockaddr_in6 dst{};
      dst.sin6_family = AF_INET6;
      dst.sin6_port = htons(kMdnsPort);
      // The scope id picks the link, since ff02::fb is link-local and exists once per interface.
      dst.sin6_scope_id = e.ifindex;
      ::inet_pton(AF_INET6, kMdnsGroup6, &dst.sin6_addr);
      const ssize_t n = ::sendto(ctx.fd6, packet.data(), packet.size(), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
      const std::string result = n >= 0 ? " bytes=" + std::to_string(n) : " failed " + text_of_errno();
      qozygtk_mdns_trace("sendto phase=" + phase + " family=ipv6 iface=" + e.label + " qu=" + (qu ? "1" : "0") +
                         " q=" + q + " dst=FF02::FB%" + std::to_string(e.ifindex) + result);
    }
  }
}

void receive_mdns_until(MdnsBrowseContext& ctx, Clock::time_point deadline) {
  // Both sockets are watched together with one poll rather than read in
  // turn with a 120 ms receive time-out each. Read in turn, every cycle
  // takes at most one datagram per socket and then waits out the other
  // socket's time-out, so a family that stays silent (IPv6 on many
  // networks) caps the other at about eight datagrams a second. Port 5353
  // hears every mDNS packet on the link, not only the answers to this
  // browse; datagrams beyond that rate are still queued when the deadline
  // comes and are lost with the socket, and an unread PTR answer is an
  // instance never asked for its SRV, TXT and addresses. The poll reads
  // whatever arrives as it arrives, and each wait is cut at the deadline.
  std::vector<uint8_t> buf(kReceiveBufferBytes);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline || ctx.stopped()) return;
    // The extra millisecond keeps a sub-millisecond remainder from becoming a zero time-out. With
    // 0.4 ms left, the cast gives 0 and the wait becomes 1 ms rather than a busy loop.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
    const int timeout_ms = static_cast<int>(std::min(left, kReceiveSlice).count());
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    if (ctx.fd4 >= 0) fds[n++] = pollfd{ctx.fd4, POLLIN, 0};
    if (ctx.fd6 >= 0) fds[n++] = pollfd{ctx.fd6, POLLIN, 0};
    if (n == 0) return;
    const int ready = ::poll(fds.data(), n, timeout_ms);
    if (ready < 0 && errno != EINTR) {
      // A poll that fails for another reason fails again at once: retrying
      // would spin the thread until the deadline. The browse ends with what
      // it gathered.
      ctx.receive_failure = "poll failed " + text_of_errno();
      qozygtk_mdns_trace("receive " + ctx.receive_failure + "; browse ends with what was gathered");
      return;
    }
    if (ready <= 0) continue;  // time-outs and interrupted waits just start the next cycle
    for (nfds_t i = 0; i < n; ++i) {
      // POLLERR also leads to a read; that recvfrom then returns -1 and is skipped. Only one
      // datagram is read per socket per cycle; more queued data makes the next poll return at
      // once.
      if ((fds[i].revents & (POLLIN | POLLERR)) == 0) continue;
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t got = ::recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
      if (got <= 0) continue;
      const std::span<const uint8_t> packet(buf.data(), static_cast<std::size_t>(got));
      if (fds[i].fd == ctx.fd6) {
        uint32_t scope = 0;
        // IPv6 answers pass the source's scope id, which is the arrival interface; IPv4 answers
        // pass 0.
        if (from.ss_family == AF_INET6) scope = reinterpret_cast<const sockaddr_in6*>(&from)->sin6_scope_id;
        parse_mdns_packet(packet, scope, "ipv6", ctx.state);
      } else {
        parse_mdns_packet(packet, 0, "ipv4", ctx.state);
      }
    }
  }
}

// Each partial instance becomes a record only if a service type can be found, from the record or
// from its DNS name, and that type is not classed as other. The host falls back to the SRV target,
// and addresses learned for that host are merged in. A host that is itself an IPv4 address becomes
// the only address, and a missing port becomes 7000.
std::vector<BonjourRecord> mdns_state_to_records(const MdnsBrowseState& state) {
  std::vector<BonjourRecord> out;
  for (const auto& [key, partial] : state.instances) {
    BonjourRecord r = partial.record;
    if (r.service_type.empty()) r.service_type = service_type_from_dns_name(r.full_name);
    if (r.service_type.empty()) continue;
    if (classify_service_type(r.service_type) == "other") continue;
    if (r.host.empty() && !partial.srv_target.empty()) r.host = partial.srv_target;
    if (!r.host.empty()) {
      const auto it = state.host_addrs.find(r.host);
      if (it != state.host_addrs.end()) r.addrs = merge_addresses(r.addrs, it->second);
    }
    if (r.addrs.empty() && is_normal_ipv4(r.host)) r.addrs.push_back(r.host);
    if (r.port == 0) r.port = 7000;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<BonjourRecord> query_mdns_records(uint32_t seconds, const std::atomic<bool>* stop) {
  // Environment values override these defaults: 2 MiB receive and 256 KiB send buffer requests.
  const int rcvbuf = qov_env_int_or_default("QOZYGTK_MDNS_RCVBUF", 2097152);
  const int sndbuf = qov_env_int_or_default("QOZYGTK_MDNS_SNDBUF", 262144);
  MdnsBrowseContext ctx;
  // The sockets are closed on every way out, memory running out mid-browse
  // included; the ordered close at the end leaves the groups first and marks
  // them closed.
  const ScopeExit close_sockets([&ctx] {
    if (ctx.fd6 >= 0) ::close(ctx.fd6);
    if (ctx.fd4 >= 0) ::close(ctx.fd4);
  });
  ctx.stop = stop;
  if (ctx.stopped()) return {};
  // Without an IPv4 socket nothing is browsed; an IPv6 failure only narrows the browse.
  if (!setup_ipv4(ctx, rcvbuf, sndbuf)) return {};
  // Must be filled before setup_ipv6, which opens nothing when the list is empty.
  ctx.ipv6_ifaces = local_ipv6_mcast_interfaces();
  setup_ipv6(ctx, rcvbuf, sndbuf);
  join_groups(ctx);

  // Zero seconds still gets one second. The deadline bounds every round, and the final receive
  // waits it out, so an unstopped browse normally lasts the full time.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds == 0 ? 1 : seconds);
  const std::vector<MdnsQuestion> browse{{"_airplay._tcp.local", kDnsTypePtr},
                                         {"_raop._tcp.local", kDnsTypePtr},
                                         {"_companion-link._tcp.local", kDnsTypePtr}};
  // RFC 6762 5.4: only the first question of a burst asks for unicast replies.
  send_mdns_questions(ctx, browse, true, "browse-qu-initial-only");
  wait_for(ctx, milliseconds(300), deadline);
  // Five QM retransmits, with waits growing 240, 300, 360, 420 and 480 ms; with the first 300 ms
  // wait, the browse round takes up to 2.1 s.
  for (milliseconds w(240); w <= milliseconds(480) && Clock::now() < deadline && !ctx.stopped();
       w += milliseconds(60)) {
    send_mdns_questions(ctx, browse, false, "browse-qm-rfc6762-retransmit");
    wait_for(ctx, w, deadline);
  }

  // Only instances already seen get SRV and TXT questions; instances first heard later are still
  // kept, with whatever their answers carried.
  std::vector<MdnsQuestion> instance_questions;
  for (const auto& [key, partial] : ctx.state.instances) {
    if (key.empty()) continue;
    instance_questions.push_back({key, kDnsTypeSrv});
    instance_questions.push_back({key, kDnsTypeTxt});
  }
  send_in_batches(ctx, instance_questions, "instance-srv-txt-qu-new-question", "instance-srv-txt-qm-retransmit",
                  deadline);

  std::vector<MdnsQuestion> host_questions;
  std::vector<std::string> hosts;
  // The host name is the record's host, else the SRV target; each distinct name is asked once for
  // A and AAAA.
  for (const auto& [key, partial] : ctx.state.instances) {
    const std::string& name = partial.record.host.empty() ? partial.srv_target : partial.record.host;
    if (name.empty() || is_ipv4_text(name)) continue;
    if (std::find(hosts.begin(), hosts.end(), name) != hosts.end()) continue;
    hosts.push_back(name);
    host_questions.push_back({name, kDnsTypeA});
    host_questions.push_back({name, kDnsTypeAaaa});
  }
  send_in_batches(ctx, host_questions, "host-a-aaaa-qu-new-question", "host-a-aaaa-qm-retransmit", deadline);

  // Listens out the rest of the time so late answers still count.
  receive_mdns_until(ctx, deadline);
  leave_groups_and_close(ctx);
  return mdns_state_to_records(ctx.state);
}

}  // namespace qov
