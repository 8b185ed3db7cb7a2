/*
 * Collects the service records of a discovery run. It runs a multicast DNS query and, only when
 * that yields nothing, the run was not stopped and the fallback setting allows it, it TCP-probes
 * port 7000 on the addresses listed in QOZYGTK_SCAN_SUBNETS. The probe shares one TcpProbeWork
 * among a pool of threads: each takes the next target index from an atomic counter, appends any
 * answering address under the mutex, and stops at the deadline (at most 3 s), at the stop flag, or
 * when targets run out. Records from the query and the probe then pass one filter that drops
 * unknown classes and repeated keys.
 */
#include "discovery/bonjour_collection.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <thread>

#include "core/contained.hpp"
#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "core/scope_exit.hpp"
#include "core/text.hpp"
#include "core/thread_start.hpp"
#include "discovery/mdns_browse.hpp"
#include "discovery/mdns_trace.hpp"
#include "discovery/mdns_wire.hpp"

namespace qov {
namespace {

constexpr uint16_t kProbePort = 7000;
// A silent address costs a worker at most about 180 ms; a refused connect returns sooner.
constexpr int kProbeConnectWaitMs = 180;
constexpr uint32_t kProbeMaxSeconds = 3;

bool fallback_enabled() {
  const auto value = env_get("QOZYGTK_ENABLE_TCP_RAOP_FALLBACK");
  // Unset means on. Only the listed words turn it off; any other text, the empty string included,
  // leaves the fallback on.
  if (!value) return true;
  const std::string v = qozypro_dualmoon_workers1_ascii_lower(*value);
  return !(v == "0" || v == "false" || v == "no" || v == "off" || v == "disabled");
}

// The leading decimal integer of `text` after optional blanks and a sign, as
// strtol reads it. Nothing when there is no digit or the value does not fit
// a 32-bit int.
bool leading_int(const std::string& text, long& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // Cleared first, because strtol sets ERANGE only on overflow and leaves errno alone otherwise.
  // For example "24abc" yields 24, while "x" or "" yields no value.
  errno = 0;
  const long v = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  out = v;
  return true;
}

void add_range(std::set<std::string>& targets, uint32_t first, uint32_t last) {
  // Inclusive at both ends; when first > last, nothing is added.
  for (uint32_t h = first; h <= last; ++h) {
    in_addr a{};
    a.s_addr = htonl(h);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &a, text, sizeof text) != nullptr) targets.insert(text);
  }
}

bool probe_one(const std::string& address) {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(kProbePort);
  if (::inet_pton(AF_INET, address.c_str(), &dst.sin_addr) != 1) return false;
  // Non-blocking, so connect returns EINPROGRESS at once and the wait is bounded by the poll
  // below.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return false;
  bool answered = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) == 0) {
    answered = true;
  } else if (errno == EINPROGRESS) {
    // poll, unlike select, watches any descriptor number.
    pollfd p{fd, POLLOUT, 0};
    // Writability alone does not show success; SO_ERROR tells a completed connect from a refused
    // one. A timeout (0) or a poll error leaves answered false.
    if (::poll(&p, 1, kProbeConnectWaitMs) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      answered = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return answered;
}

}  // namespace

BonjourRecord tcp_probe_record(const std::string& address) {
  BonjourRecord r;
  r.service_type = "_raop._tcp.local.";
  // The address is part of the full name, so each probed address gets its own filter key.
  r.full_name = "QOSCAN@" + address + "._raop._tcp.local.";
  r.host = address;
  r.instance_name = "AirRx/HomePod candidate " + address;
  r.port = kProbePort;
  r.addrs = {address};
  r.txt = {{"am", "AirPlay/RAOP candidate"}, {"tp", "TCP,UDP"}, {"vs", "unknown"}};
  return r;
}

std::set<std::string> scan_subnet_targets(const std::string& value, std::vector<std::string>& skipped) {
  std::set<std::string> targets;
  std::string v = value;
  // After this step, ';' and ',' split pieces alike.
  std::replace(v.begin(), v.end(), ';', ',');
  std::size_t pos = 0;
  // The `<=` lets the text after the last comma be read. Setting pos to size + 1 ends the loop,
  // and empty pieces such as the one after a trailing comma are skipped.
  while (pos <= v.size()) {
    std::size_t comma = v.find(',', pos);
    if (comma == std::string::npos) comma = v.size();
    const std::string piece = trim_copy(v.substr(pos, comma - pos));
    pos = comma + 1;
    if (piece.empty()) continue;
    std::string base = piece;
    long prefix = 24;
    const std::size_t slash = piece.find('/');
    if (slash != std::string::npos) {
      base = piece.substr(0, slash);
      if (!leading_int(piece.substr(slash + 1), prefix)) {
        skipped.push_back(piece + " prefix_not_a_32bit_decimal");
        continue;
      }
      // Out-of-range prefixes are clamped, not rejected: "/8" becomes 16 and "/32" becomes 30.
      prefix = std::clamp(prefix, 16L, 30L);
    }
    in_addr a{};
    if (::inet_pton(AF_INET, base.c_str(), &a) != 1 || a.s_addr == 0) {
      skipped.push_back(piece + " base_not_an_ipv4_address");
      continue;
    }
    const uint32_t b = ntohl(a.s_addr);
    if (prefix >= 24) {
      const uint32_t host_bits = (uint32_t{1} << (32 - prefix)) - 1;
      add_range(targets, (b & ~host_bits) + 1, (b | host_bits) - 1);
    } else {
      add_range(targets, (b & ~uint32_t{0xFF}) + 1, (b & ~uint32_t{0xFF}) + 254);
    }
  }
  // The set removes duplicates across overlapping pieces and orders the targets by their text.
  return targets;
}

void run_tcp_probe_worker_body(TcpProbeWork& work) {
  for (;;) {
    // Checked only before taking a target, so a probe that is already running finishes.
    if (std::chrono::steady_clock::now() >= work.deadline) return;
    if (work.stop != nullptr && work.stop->load()) return;
    // fetch_add hands each index to exactly one worker; an index past the end ends that worker.
    const std::size_t i = work.next.fetch_add(1);
    if (i >= work.targets.size()) return;
    if (!probe_one(work.targets[i])) continue;
    // Held only for the append, so probes run in parallel.
    std::lock_guard lock(work.mu);
    work.found.push_back(tcp_probe_record(work.targets[i]));
  }
}

// A worker that fails (memory ran out) only probes fewer targets: the scan
// keeps what the others found.
void run_tcp_probe_worker(TcpProbeWork& work) noexcept {
  run_contained([&work] { run_tcp_probe_worker_body(work); },
                [](const char* what) noexcept {
                  tx_log_contained([what] {
                    return std::string("qoVASKgtk SCAN_PROBE_WORKER_THREAD_EXCEPTION: what=\"") +
                           escape_peer_text(what) + "\" action=worker_ends_scan_keeps_other_results";
                  });
                });
}

std::vector<BonjourRecord> active_raop_lan_probe_records(uint32_t seconds, const std::atomic<bool>* stop) {
  // Capped at 3 s whatever the browse length.
  const uint32_t probe_seconds = std::min(seconds, kProbeMaxSeconds);
  const auto subnets = env_get("QOZYGTK_SCAN_SUBNETS");
  // Without the setting there is nothing to probe.
  if (!subnets) return {};
  std::vector<std::string> skipped;
  const std::set<std::string> targets = scan_subnet_targets(*subnets, skipped);
  // A bad piece of the setting must not cost the scan: it is named and left out.
  for (const std::string& s : skipped) {
    // The reason is the text after the last blank and the piece is everything before it, which
    // matches the "piece reason" texts built by scan_subnet_targets.
    const std::size_t blank = s.rfind(' ');
    tx_log("qoVASKgtk SCAN_SUBNETS_PIECE_SKIPPED: piece=\"" + escape_peer_text(s.substr(0, blank)) +
           "\" reason=" + s.substr(blank + 1) + " setting=QOZYGTK_SCAN_SUBNETS");
  }
  if (targets.empty()) return {};

  TcpProbeWork work;
  work.stop = stop;
  work.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(probe_seconds);
  // Copied into a vector so the workers can take targets by index.
  work.targets.assign(targets.begin(), targets.end());
  const unsigned h = std::thread::hardware_concurrency();
  // No known core count gives 16 workers, one or two cores give 8, and otherwise 4 per core up to
  // 96; for example 8 cores give 32 workers.
  const unsigned count = h == 0 ? 16 : (h <= 2 ? 8 : std::min(4 * h, 96u));
  std::vector<std::thread> workers;
  workers.reserve(count);
  // The started workers are joined on every way out, before the work they
  // share goes away: a joinable thread left to unwinding (a line below that
  // runs out of memory) would end the process.
  const auto join_workers = [&workers] {
    for (std::thread& t : workers) {
      if (t.joinable()) t.join();
    }
  };
  const ScopeExit join_workers_on_exit(join_workers);
  for (unsigned i = 0; i < count; ++i) {
    std::thread worker;
    std::string why;
    if (!start_named_thread(worker, "scan probe worker", [&work] { run_tcp_probe_worker(work); }, why)) {
      // Fewer workers only probe fewer targets before the deadline; the ones
      // already running must still be joined.
      tx_log(std::string("qoVASKgtk SCAN_PROBE_WORKER_START_FAILED: started=") + std::to_string(workers.size()) +
             " wanted=" + std::to_string(count) + " what=" + why);
      break;
    }
    workers.push_back(std::move(worker));  // room was reserved: no reallocation
  }
  // Joined here, before `found` is read; the ScopeExit then finds no joinable thread.
  join_workers();
  // Every worker has ended, so `found` is no longer shared and can be moved out.
  return std::move(work.found);
}

std::vector<BonjourRecord> filter_collected_records(const std::vector<BonjourRecord>& records) {
  std::vector<BonjourRecord> out;
  std::set<std::string> seen;
  for (const BonjourRecord& r : records) {
    // Classified by service_type, falling back to full_name when the type is empty.
    const std::string cls = classify_service_type(r.service_type.empty() ? r.full_name : r.service_type);
    if (cls == "other") continue;
    // Addresses and TXT are not part of the key, so records that differ only in those keep the
    // first one seen.
    const std::string key = r.service_type + "|" + r.full_name + "|" + r.host + "|" + std::to_string(r.port);
    if (!seen.insert(key).second) continue;
    out.push_back(r);
  }
  return out;
}

std::vector<BonjourRecord> collect_bonjour_records(uint32_t seconds, const std::string& label,
                                                   const std::atomic<bool>* stop) {
  (void)label;
  const uint32_t browse_seconds = seconds == 0 ? 1 : seconds;
  std::vector<BonjourRecord> records = query_mdns_records(browse_seconds, stop);
  // The stop flag is read once, after the browse.
  const bool stopped = stop != nullptr && stop->load();
  // The probe runs only when the browse returned no records at all; any single record skips it.
  if (fallback_enabled() && records.empty() && !stopped) {
    qozygtk_mdns_trace(
        "real Bonjour returned zero records; WIP00008K TCP RAOP discovery hint fallback enabled, probing TCP :7000 "
        "because multicast may be blocked or lossy");
    std::vector<BonjourRecord> probed = active_raop_lan_probe_records(browse_seconds, stop);
    records.insert(records.end(), probed.begin(), probed.end());
  }
  // Browse and probe records both pass the same filter.
  return filter_collected_records(records);
}

}  // namespace qov
