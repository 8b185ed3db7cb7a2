// How far apart the first packets of a stereo pair's two legs arrive: the
// supervisor in this process, the real executable as both workers, and two
// loopback receivers (127.0.0.187 and .188, port 7000), one per leg. Every
// iteration is one whole pair from launch to the supervisor stop.
//
//   BM_LivePairFirstPackets  the live pair: one capture (the broker's seam,
//                            1 kHz left and 2 kHz right in 441-frame blocks
//                            every 10 ms, as a sound card delivers them),
//                            one pair clock; both legs aim at its start
//                            T(0). The goal is under 10 ms apart.
//   BM_TonePairFirstPackets  each worker plays its own test tone: no pair
//                            clock, the legs only share the barrier's go
//                            time, so their handshakes set the spread.
//
// Counters (milliseconds, over the iterations): spread_median/_max, the
// arrival-time difference of the two first packets at the receivers (kernel
// receive stamps); for the live pair also late_median/_max, how long after
// T(0) the later of the two first packets arrived. Run it on a quiet machine
// for the product's figure; the suite's sanitizer build shows the worst case.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log_sink.hpp"
#include "dualmono/pair_broker.hpp"
#include "dualmono/pair_launch.hpp"
#include "dualmono/supervisor_records.hpp"
#include "dualmono/supervisor_stop.hpp"
#include "dualmono/sync_barrier_supervisor.hpp"
#include "dualmono/worker_launch.hpp"
#include "peer/rtsp/rtsp_peer.hpp"
#include "playback/loopback_receiver.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;

constexpr int kLeftHost = 187;
constexpr int kRightHost = 188;

// The pair clock's start as the broker logged it (0 until armed).
std::atomic<int64_t> g_arm_start_ns{0};

void watch_log(const std::string* lines, std::size_t n) {
  static const std::string kArm = "ALPHA11_IMMUTABLE_PAIR_CLOCK_ARM: start_ns=";
  for (std::size_t i = 0; i < n; ++i) {
    const auto at = lines[i].find(kArm);
    if (at != std::string::npos) g_arm_start_ns.store(std::stoll(lines[i].substr(at + kArm.size())));
  }
}

AirRxDevice receiver_device(int host) {
  AirRxDevice d = test::scanned_receiver(host);
  d.name = "Pair leg " + std::to_string(host);
  return d;
}

int64_t realtime_minus_steady_ns() {
  timespec r{}, m{};
  ::clock_gettime(CLOCK_MONOTONIC, &m);
  ::clock_gettime(CLOCK_REALTIME, &r);
  return (static_cast<int64_t>(r.tv_sec) - m.tv_sec) * 1000000000 + (r.tv_nsec - m.tv_nsec);
}

// 1 kHz left, 2 kHz right, at -6 dBFS, in real time.
WasapiLoopbackResult tone_capture(const WasapiLoopbackConfig&, std::atomic<bool>& stop,
                                  const CaptureBlockCallback& on_block) {
  WasapiLoopbackBlockInfo info;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<int16_t> block(2 * 441);
  const double amp = 32767.0 * 0.5;
  for (uint64_t k = 0; !stop; ++k) {
    for (uint64_t f = 0; f < 441; ++f) {
      const double t = static_cast<double>(k * 441 + f) / 44100.0;
      block[2 * f] = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * 1000.0 * t)));
      block[2 * f + 1] = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * 2000.0 * t)));
    }
    if (!on_block(block, 44100, 2, info)) break;
    std::this_thread::sleep_until(t0 + (k + 1) * 10ms);
  }
  return WasapiLoopbackResult{};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double max_of(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

void run_pairs(benchmark::State& state, AudioSourceMode source) {
  ::signal(SIGPIPE, SIG_IGN);
  ::setenv("QOZYGTK_GUI_VERBOSE_LOG", "1", 1);  // every line reaches the watcher
  set_log_console_push(&watch_log);
  dualmono7_set_worker_executable_for_test(QOV_QOVASK_BINARY);
  const bool live = source == AudioSourceMode::PipeWireOutputMonitor;
  if (live) set_pair_broker_capture_for_test(&tone_capture);

  std::vector<double> spread_ms, late_ms;
  for (auto _ : state) {
    auto left = test::start_receiver(kLeftHost);
    auto right = test::start_receiver(kRightHost);
    if (!left || !right) {
      state.SkipWithError("a loopback receiver did not start");
      break;
    }
    g_arm_start_ns.store(0);
    PairLaunchRequest r;
    r.left = receiver_device(kLeftHost);
    r.right = receiver_device(kRightHost);
    r.source = source;
    r.volume_db = 0.0;
    r.ui_left_channel_select = 1;
    r.ui_right_channel_select = 2;
    if (!dualmono7_supervisor_launch_pair(r)) {
      state.SkipWithError("the pair did not launch");
      break;
    }
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until &&
           (left->media().rtp_packets().size() < 50 || right->media().rtp_packets().size() < 50)) {
      std::this_thread::sleep_for(20ms);
    }
    qozypro_dualmono7_supervisor_stop_workers_impl(true);
    const auto lp = left->media().rtp_packets();
    const auto rp = right->media().rtp_packets();
    if (lp.empty() || rp.empty() || lp[0].kernel_ns == 0 || rp[0].kernel_ns == 0) {
      state.SkipWithError("a leg sent nothing");
      break;
    }
    spread_ms.push_back(static_cast<double>(std::llabs(lp[0].kernel_ns - rp[0].kernel_ns)) / 1e6);
    const int64_t start = g_arm_start_ns.load();
    if (live && start != 0) {
      const int64_t start_real = start + realtime_minus_steady_ns();
      late_ms.push_back(static_cast<double>(std::max(lp[0].kernel_ns, rp[0].kernel_ns) - start_real) / 1e6);
    }
  }
  dualmoon_sync_barrier_threads_shutdown();
  set_pair_broker_capture_for_test({});
  set_log_console_push(nullptr);
  state.counters["runs"] = static_cast<double>(spread_ms.size());
  state.counters["spread_median_ms"] = median(spread_ms);
  state.counters["spread_max_ms"] = max_of(spread_ms);
  if (live) {
    state.counters["late_median_ms"] = median(late_ms);
    state.counters["late_max_ms"] = max_of(late_ms);
  }
  std::string each;
  for (double s : spread_ms) each += " " + std::to_string(s);
  std::fprintf(stderr, "%s first-packet spreads (ms):%s\n", live ? "live pair" : "tone pair", each.c_str());
}

void BM_LivePairFirstPackets(benchmark::State& state) { run_pairs(state, AudioSourceMode::PipeWireOutputMonitor); }
void BM_TonePairFirstPackets(benchmark::State& state) { run_pairs(state, AudioSourceMode::TestTone); }

BENCHMARK(BM_LivePairFirstPackets)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TonePairFirstPackets)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qov
