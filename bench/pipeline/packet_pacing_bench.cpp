// Pacing of a stream's RTP sender as a receiver sees it. A loopback receiver
// thread takes the kernel receive time stamp (SO_TIMESTAMPNS) of every
// packet; each packet's deviation is measured from t0 + n x 7981859 ns, the
// sender's own schedule, with t0 the first packet's arrival. Reported: p50,
// p99 and max of |deviation|, packets later than 1.5 ms, the drift in ppm (the
// least-squares slope of the deviation against one period; the kernel stamps
// are CLOCK_REALTIME, the sender paces on CLOCK_MONOTONIC, so a clock slew by
// NTP shows here too), and the CPU the sender thread used
// (from /proc/self/task/<tid>/stat), idle and with every other core busy.
//
// The sender sleeps to 1 ms before each deadline and then spins on
// sched_yield; the plain-sleep runs pace the same stream with one absolute
// clock_nanosleep per packet instead, to show what the yield loop buys and
// costs. QOV_BENCH_PACING_PACKETS sets the packet count (10000 by default,
// 80 s per run).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alac/encoded_packet.hpp"
#include "core/clock.hpp"
#include "pipeline/stream_handle.hpp"
#include "rtp/pacing.hpp"

namespace {

constexpr int64_t kPeriodNs = 7981859;

std::size_t packet_count() {
  const char* v = std::getenv("QOV_BENCH_PACING_PACKETS");
  const long n = v ? std::atol(v) : 0;
  return n > 10 ? static_cast<std::size_t>(n) : 10000;
}

// Receives n datagrams on 127.0.0.1 and keeps their kernel time stamps.
class StampingReceiver {
 public:
  StampingReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    const int rcvbuf = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~StampingReceiver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  void start(std::size_t n) {
    stamps_.reserve(n);
    thread_ = std::thread([this, n] {
      std::vector<uint8_t> buf(2048);
      alignas(cmsghdr) char control[256];
      while (!stop_ && stamps_.size() < n) {
        iovec iov{buf.data(), buf.size()};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        if (recvmsg(fd_, &m, 0) < 0) continue;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            stamps_.push_back(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
          }
        }
      }
      done_ = true;
    });
  }
  bool wait(int timeout_s) {
    for (int i = 0; i < timeout_s * 100 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return stamps_.size() > 1;
  }
  const std::vector<int64_t>& stamps() const { return stamps_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::vector<int64_t> stamps_;
};

// One absolute sleep per packet, no yield loop.
class PlainSleepClock : public qov::PacketClock {
 public:
  int64_t now_ns() const override { return static_cast<int64_t>(qov::steady_clock_ns()); }
  void sleep_until_ns(int64_t d) const override {
    timespec ts{static_cast<time_t>(d / 1000000000), static_cast<long>(d % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
};

std::set<int> task_ids() {
  std::set<int> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
    }
    closedir(d);
  }
  return out;
}

// utime + stime of a thread, in seconds.
double thread_cpu_seconds(int tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long utime = 0;
  unsigned long stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

qov::AlacEncodedPacket unit() {
  qov::AlacEncodedPacket p;
  p.payload.assign(700, 0x3C);
  p.frames = 352;
  p.origin = "real_pcm_audio";
  p.real_input_frames = 352;
  p.final_pcm_real_packet = true;
  return p;
}

void run_pacing(benchmark::State& state, bool loaded, bool plain_sleep) {
  const std::size_t n = packet_count();
  for (auto _ : state) {
    std::atomic<bool> spin{loaded};
    std::vector<std::thread> busy;
    if (loaded) {
      const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
      for (unsigned i = 0; i + 1 < cores; ++i) {
        busy.emplace_back([&spin] {
          volatile uint64_t x = 0;
          while (spin.load(std::memory_order_relaxed)) x = x + 1;
        });
      }
    }
    StampingReceiver rx;
    rx.start(n);
    qov::RtpEpoch epoch;
    epoch.initial_seq = 1;
    epoch.initial_rtp_timestamp = 0;
    epoch.ssrc = 0x11223344;
    epoch.description = "bench";
    std::array<uint8_t, 32> key{};
    key.fill(0x42);
    PlainSleepClock plain;
    qov::StreamHandle h("127.0.0.1", rx.port(), epoch, key, qov::MMarkerProofs{}, 352, "", 0, 0, -1, false, 0, 96, 0,
                        3000, 96);
    if (plain_sleep) {
      std::lock_guard lk(h.mutex);
      h.packet_clock = &plain;
    }
    const std::set<int> before = task_ids();
    {
      std::lock_guard lk(h.mutex);
      for (std::size_t i = 0; i < n; ++i) {
        qov::AlacEncodedPacket p = unit();
        std::vector<uint8_t> payload = std::move(p.payload);
        h.queue_alac_payload_locked(std::move(payload), 352, p);
      }
    }
    int sender_tid = 0;
    for (int t : task_ids()) {
      if (!before.count(t)) sender_tid = t;
    }
    const bool got = rx.wait(static_cast<int>(n / 100 + 60));
    const double cpu_s = sender_tid ? thread_cpu_seconds(sender_tid) : 0;
    h.close();
    spin = false;
    for (auto& t : busy) t.join();
    if (!got) {
      state.SkipWithError("no packets received");
      return;
    }
    const auto& s = rx.stamps();
    const int64_t t0 = s.front();
    std::vector<double> dev_us;
    std::size_t late = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const int64_t d = s[i] - (t0 + static_cast<int64_t>(i) * kPeriodNs);
      if (d > 1500000) ++late;
      dev_us.push_back(std::fabs(static_cast<double>(d)) / 1000.0);
    }
    // Drift: the least-squares slope of the deviation over the packet number,
    // against one period.
    double sn = 0, sd = 0, snn = 0, snd = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const double x = static_cast<double>(i);
      const double y = static_cast<double>(s[i] - (t0 + static_cast<int64_t>(i) * kPeriodNs));
      sn += x;
      sd += y;
      snn += x * x;
      snd += x * y;
    }
    const double cnt = static_cast<double>(s.size());
    const double slope = (cnt * snd - sn * sd) / (cnt * snn - sn * sn);
    const double drift_ppm = slope / kPeriodNs * 1e6;
    const double span_ns = static_cast<double>(s.size() - 1) * kPeriodNs;
    std::vector<double> sorted = dev_us;
    std::sort(sorted.begin(), sorted.end());
    auto pct = [&sorted](double q) { return sorted[static_cast<std::size_t>(q * (sorted.size() - 1))]; };
    // The same with t0 moved by the median deviation, so that a first
    // packet that happened to be early or late does not shift every figure.
    std::vector<double> signed_us;
    for (std::size_t i = 0; i < s.size(); ++i) {
      signed_us.push_back(static_cast<double>(s[i] - (t0 + static_cast<int64_t>(i) * kPeriodNs)) / 1000.0);
    }
    std::vector<double> tmp = signed_us;
    std::nth_element(tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(tmp.size() / 2), tmp.end());
    const double median = tmp[tmp.size() / 2];
    std::vector<double> aligned;
    std::size_t aligned_late = 0;
    for (double v : signed_us) {
      aligned.push_back(std::fabs(v - median));
      if (v - median > 1500.0) ++aligned_late;
    }
    std::sort(aligned.begin(), aligned.end());
    auto apct = [&aligned](double q) { return aligned[static_cast<std::size_t>(q * (aligned.size() - 1))]; };
    state.counters["t0_offset_us"] = median;
    state.counters["aligned_p50_us"] = apct(0.50);
    state.counters["aligned_p99_us"] = apct(0.99);
    state.counters["aligned_late"] = static_cast<double>(aligned_late);
    const double wall_s = span_ns / 1e9;
    state.counters["packets"] = static_cast<double>(s.size());
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = sorted.back();
    state.counters["late_gt_1500us"] = static_cast<double>(late);
    state.counters["drift_ppm"] = drift_ppm;
    state.counters["sender_cpu_pct"] = wall_s > 0 ? 100.0 * cpu_s / wall_s : 0;
  }
}

void BM_PacingIdle(benchmark::State& state) { run_pacing(state, false, false); }
void BM_PacingLoaded(benchmark::State& state) { run_pacing(state, true, false); }
void BM_PacingIdlePlainSleep(benchmark::State& state) { run_pacing(state, false, true); }
void BM_PacingLoadedPlainSleep(benchmark::State& state) { run_pacing(state, true, true); }
BENCHMARK(BM_PacingIdle)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PacingLoaded)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PacingIdlePlainSleep)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PacingLoadedPlainSleep)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
