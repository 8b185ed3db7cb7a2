// The audio side of one stream: throughput of translator + worker + encoder,
// wake-ups and CPU of its two threads while a 44.1 kHz source flows in real
// time, and the audio held by design in the prime cache and the send queue
// for the buffer profiles. A drainer thread stands in for the sender.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alac/frame_encoder.hpp"
#include "pipeline/buffer_profile.hpp"
#include "pipeline/ddr_prime_cache.hpp"
#include "pipeline/packet_refill.hpp"
#include "pipeline/stream_handle.hpp"
#include "rtp/epoch.hpp"

namespace qov {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPacketPeriod = std::chrono::nanoseconds(352LL * 1000000000LL / 44100);
constexpr double kPacketMs = 352.0 * 1000.0 / 44100.0;

std::unique_ptr<StreamHandle> make_handle() {
  std::array<uint8_t, 32> key{};
  auto h = std::make_unique<StreamHandle>("127.0.0.1", 9, make_rtp_epoch(), key, MMarkerProofs{}, 352, true, 2, 96, 0,
                                          3000, 96);
  std::lock_guard<std::mutex> lock(h->mutex);
  h->udp_sender_enabled = false;
  return h;
}

std::vector<int16_t> tone_block(uint64_t& n, uint64_t frames) {
  std::vector<int16_t> v(frames * 2);
  for (uint64_t i = 0; i < frames; ++i, ++n) {
    const auto s = static_cast<int16_t>(std::lround(16384.0 * std::sin(2.0 * M_PI * 1000.0 * n / 44100.0)));
    v[2 * i] = s;
    v[2 * i + 1] = s;
  }
  return v;
}

class Drainer {
 public:
  Drainer(StreamHandle& h, bool real_time) : h_(h), real_time_(real_time), t_([this] { run(); }) {}
  ~Drainer() {
    stop_ = true;
    t_.join();
  }

 private:
  void run() {
    auto next = Clock::now();
    while (!stop_) {
      {
        std::lock_guard<std::mutex> lock(h_.mutex);
        if (real_time_) {
          if (!h_.packet_queue.empty()) h_.packet_queue.pop_front();
        } else {
          h_.packet_queue.clear();
        }
      }
      if (real_time_) {
        next += kPacketPeriod;
        std::this_thread::sleep_until(next);
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
  }
  StreamHandle& h_;
  bool real_time_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Blocks per second through translator, worker and encoder, the sender
// draining at once. One block is one 352-frame packet (7.98 ms of audio).
double thread_cpu_seconds(std::thread& t) {
  clockid_t clk;
  if (!t.joinable() || pthread_getcpuclockid(t.native_handle(), &clk) != 0) return 0;
  timespec ts{};
  clock_gettime(clk, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_WorkerThroughput(benchmark::State& state) {
  uint64_t packets = 0;
  double seconds = 0;
  double cpu = 0;
  for (auto _ : state) {
    auto h = make_handle();
    h->configure_common_packet_refill_source(3);
    Drainer drain(*h, false);
    uint64_t n = 0;
    const uint64_t blocks = 8000;
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < blocks; ++i) {
      auto b = tone_block(n, 352);
      for (;;) {  // keep the ingress queue short so no block is overwritten
        {
          std::lock_guard<std::mutex> lock(h->mutex);
          if (h->pcm_queue.size() + h->homepod_queue.size() < 64) break;
        }
        std::this_thread::yield();
      }
      h->push_pcm_or_return(b);
    }
    h->flush_audio_encoder();
    // Done when both PCM queues are empty and the cache holds less than a
    // packet; the resampler may take a few frames more or less per packet,
    // so the packet count itself is not the test.
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < give_up) {
      {
        std::lock_guard<std::mutex> lock(h->mutex);
        if (h->pcm_queue.empty() && h->homepod_queue.empty() && h->ddr_cache_frames.load() < 704) break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    // CPU of the stream's own two threads: the work one core does per packet.
    cpu += thread_cpu_seconds(h->translator_thread) + thread_cpu_seconds(h->audio_worker_thread);
    std::lock_guard<std::mutex> lock(h->mutex);
    packets += h->alac_encoded_packets;
  }
  state.counters["packets_per_s"] = packets / seconds;
  state.counters["x_real_time_wall"] = packets / seconds * kPacketMs / 1000.0;
  state.counters["x_real_time_per_core"] = packets * kPacketMs / 1000.0 / cpu;
}
BENCHMARK(BM_WorkerThroughput)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The prime cache's cut alone (ratio controller and resampler), no encoder.
void BM_PrimeCacheCut(benchmark::State& state) {
  class NullSink : public DdrCacheSink {
    void publish_ddr_state(const DdrCacheState&) override {}
    void publish_trim_totals(const DdrTrimTotals&) override {}
    void publish_source_age(const DdrSourceAge&) override {}
    GovernorDecisionWord governor_decision() override { return {}; }
  } sink;
  DdrCacheConfig cfg;
  DdrPrimeCache cache(cfg, sink);
  uint64_t n = 0;
  const auto block = tone_block(n, 352);
  std::vector<int16_t> out;
  for (int i = 0; i < 9; ++i) cache.append_block(block, PcmBlockStamp{}, 1);
  for (auto _ : state) {
    cache.append_block(block, PcmBlockStamp{}, 1);
    benchmark::DoNotOptimize(cache.cut_block(out, false, 1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrimeCacheCut);

struct ThreadTimes {
  uint64_t voluntary = 0;
  uint64_t involuntary = 0;
  uint64_t cpu_ticks = 0;
};

std::set<int> task_ids() {
  std::set<int> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
    }
    closedir(d);
  }
  return ids;
}

ThreadTimes thread_times(int tid) {
  ThreadTimes t;
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.voluntary = std::stoull(line.substr(24));
    if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) t.involuntary = std::stoull(line.substr(27));
  }
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    t.cpu_ticks = utime + stime;
  }
  return t;
}

// Wake-ups and CPU of the translator and the worker while a 44.1 kHz source
// pushes one packet's worth every 7.98 ms, for `range(0)` seconds.
void BM_RealTimeWakeupsAndCpu(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  for (auto _ : state) {
    auto h = make_handle();
    h->configure_common_packet_refill_source(3);
    const std::set<int> before = task_ids();
    uint64_t n = 0;
    auto first = tone_block(n, 352);
    h->push_pcm_or_return(first);  // starts translator and worker
    std::set<int> mine;
    for (int id : task_ids()) {
      if (!before.count(id)) mine.insert(id);
    }
    std::vector<ThreadTimes> start;
    for (int id : mine) start.push_back(thread_times(id));
    Drainer drain(*h, true);
    const auto t0 = Clock::now();
    auto next = t0;
    while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
      auto b = tone_block(n, 352);
      h->push_pcm_or_return(b);
      next += kPacketPeriod;
      std::this_thread::sleep_until(next);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    uint64_t wakes = 0;
    uint64_t ticks = 0;
    size_t i = 0;
    for (int id : mine) {
      const ThreadTimes end = thread_times(id);
      wakes += (end.voluntary + end.involuntary) - (start[i].voluntary + start[i].involuntary);
      ticks += end.cpu_ticks - start[i].cpu_ticks;
      ++i;
    }
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    state.counters["threads"] = static_cast<double>(mine.size());
    state.counters["wakeups_per_s_both_threads"] = wakes / wall;
    state.counters["cpu_pct_per_stream"] = 100.0 * (ticks / hz) / wall;
    h->close();
  }
}
BENCHMARK(BM_RealTimeWakeupsAndCpu)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Audio held by design between the bridge and the wire, sampled every 2 ms:
// the prime cache (its start gate is 2816 frames) and the send queue. The
// bridge hands 352-frame blocks in bursts of the profile's push size.
void BM_DesignLatency(benchmark::State& state) {
  const auto profile = static_cast<AirRxBufferProfile>(state.range(0));
  const LatencyProfileSpec spec = latency_profile_spec(profile);
  const uint64_t burst = std::max<uint64_t>(spec.push_frames / 352, 1);
  for (auto _ : state) {
    auto h = make_handle();
    h->configure_common_packet_refill_source(3);
    Drainer drain(*h, true);
    std::atomic<bool> stop{false};
    std::thread source([&] {
      uint64_t n = 0;
      auto next = Clock::now();
      while (!stop) {
        for (uint64_t k = 0; k < burst; ++k) {
          auto b = tone_block(n, 352);
          h->push_pcm_or_return(b);
        }
        next += kPacketPeriod * burst;
        std::this_thread::sleep_until(next);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the start gate
    double cache_sum = 0, queue_sum = 0, cache_max = 0, queue_max = 0;
    int samples = 0;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(3)) {
      const double cache_ms = h->ddr_cache_frames.load() * 1000.0 / 44100.0;
      double queue_ms = 0;
      {
        std::lock_guard<std::mutex> lock(h->mutex);
        queue_ms = h->packet_queue.size() * kPacketMs;
      }
      cache_sum += cache_ms;
      queue_sum += queue_ms;
      cache_max = std::max(cache_max, cache_ms);
      queue_max = std::max(queue_max, queue_ms);
      ++samples;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    source.join();
    state.counters["prime_gate_ms"] = 2816 * 1000.0 / 44100.0;
    state.counters["cache_mean_ms"] = cache_sum / samples;
    state.counters["cache_max_ms"] = cache_max;
    state.counters["send_queue_mean_ms"] = queue_sum / samples;
    state.counters["send_queue_max_ms"] = queue_max;
    state.counters["source_cushion_ms"] = spec.prebuffer_frames * 1000.0 / 44100.0;
    h->close();
  }
  state.SetLabel(spec.label);
}
BENCHMARK(BM_DesignLatency)
    ->Arg(kProfileMonitoring60)
    ->Arg(kProfileMusicStreaming2000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace qov
