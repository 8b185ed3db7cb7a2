// The encoder front end as the audio worker drives it: one call per 704
// interleaved samples (352 stereo frames) at gain 1.0, for every lane and
// several signals. Each run makes 100000 calls and reports the per-call time
// distribution (p50_us, p99_us, max_us) and the bytes per packet. Lane 3 also
// reports how far its reference-check worker fell behind (max_lag, and the
// share of blocks judged with lag <= 1) and the share of its own packets.
//
// BM_FrontEndLane3Paced feeds lane 3 at the real packet rate (one block per
// 7982 us) and at eight times that rate (third argument: the speed-up), and
// reports the worker's lag as the audio worker would see it.
//
// BM_ReferenceDecodeGate is the cost the reference lanes add per packet: the
// decode of the reference packet by libavcodec and the PCM compare.
//
// Run it pinned to one core for figures that compare with the libavcodec
// encoder benchmark (taskset -c 2 ./alac_frame_encoder_bench).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <thread>
#include <ctime>
#include <vector>

#include "alac/ag0_oracle_runtime.hpp"
#include "alac/codec/alac_encoder.hpp"
#include "alac/frame_encoder.hpp"
#include "alac/oracle_kvb_gold.hpp"
#include "alac/own_encoder.hpp"
#include "alac/packet_verifiers.hpp"
#include "alac/reference_encoder.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr uint32_t kFrames = 352;
constexpr size_t kBlocks = 2048;  // distinct blocks of continuous signal, cycled
constexpr int64_t kCalls = 100000;

enum Material { kTone = 0, kChord, kMusic, kNoise, kSilence, kMaterialCount };
const char* const kMaterialNames[] = {"tone", "chord", "music", "noise", "silence"};

std::vector<std::vector<int16_t>> material(int which) {
  std::vector<std::vector<int16_t>> blocks(kBlocks, std::vector<int16_t>(kFrames * 2, 0));
  uint32_t x = 2463534242U;
  const double two_pi = 6.283185307179586;
  for (size_t b = 0; b < kBlocks; ++b) {
    for (uint32_t i = 0; i < kFrames; ++i) {
      const double t = static_cast<double>(b * kFrames + i) / 44100.0;
      double l = 0, r = 0;
      switch (which) {
        case kTone:
          l = r = 8192.0 * std::sin(two_pi * 1000.0 * t);
          break;
        case kChord: {
          // A major triad, steady.
          const double s = std::sin(two_pi * 440.0 * t) + std::sin(two_pi * 554.37 * t) + std::sin(two_pi * 659.26 * t);
          l = 7000.0 * s;
          r = 6500.0 * s;
          break;
        }
        case kMusic: {
          const double env = 0.55 + 0.45 * std::sin(two_pi * 2.0 * t);
          const double s = std::sin(two_pi * 220.0 * t) + 0.6 * std::sin(two_pi * 330.0 * t) +
                           0.4 * std::sin(two_pi * 440.0 * t) + 0.25 * std::sin(two_pi * 661.0 * t) +
                           0.15 * std::sin(two_pi * 1320.0 * t);
          x ^= x << 13, x ^= x >> 17, x ^= x << 5;
          const double hiss = static_cast<double>(static_cast<int16_t>(x)) / 256.0;
          l = 6000.0 * env * s + hiss;
          r = 6000.0 * env * (0.7 * s + 0.3 * std::sin(two_pi * 275.0 * t)) - hiss;
          break;
        }
        case kNoise:
          x ^= x << 13, x ^= x >> 17, x ^= x << 5;
          l = static_cast<int16_t>(x);
          x ^= x << 13, x ^= x >> 17, x ^= x << 5;
          r = static_cast<int16_t>(x);
          break;
        default:
          break;
      }
      blocks[b][2 * i] = static_cast<int16_t>(std::lrint(l));
      blocks[b][2 * i + 1] = static_cast<int16_t>(std::lrint(r));
    }
  }
  return blocks;
}

// Time this thread ran: on a loaded machine the wall time of a call also
// holds the time the thread waited for a core.
int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double percentile_us(std::vector<int64_t>& ns, double q) {
  if (ns.empty()) return 0;
  const size_t k = std::min(ns.size() - 1, static_cast<size_t>(q * static_cast<double>(ns.size())));
  std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(k), ns.end());
  return static_cast<double>(ns[k]) / 1000.0;
}

void run_lane(benchmark::State& state, std::chrono::nanoseconds period) {
  av_log_set_level(AV_LOG_QUIET);
  const int lane = static_cast<int>(state.range(0));
  const int which = static_cast<int>(state.range(1));
  const auto blocks = material(which);
  qov::AlacFrameEncoder enc(44100, 2, kFrames, false, lane);
  if (!enc.available()) {
    state.SkipWithError("lane unavailable");
    return;
  }
  qov::Ag0AppleOracleRuntime* rt = enc.oracle_runtime_for_test();
  std::vector<int64_t> ns, cpu_ns;
  ns.reserve(static_cast<size_t>(kCalls));
  cpu_ns.reserve(static_cast<size_t>(kCalls));
  uint64_t bytes = 0, packets = 0, own = 0, lag_ok = 0, max_lag = 0, n = 0;
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto& b = blocks[n % kBlocks];
    const int64_t c0 = thread_cpu_ns();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<qov::AlacEncodedPacket> out = enc.encode_pcm16_interleaved(b, 1.0f);
    const auto t1 = std::chrono::steady_clock::now();
    cpu_ns.push_back(thread_cpu_ns() - c0);
    ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    for (const auto& p : out) {
      bytes += p.payload.size();
      ++packets;
      if (p.packet_mode == "ag0_compressed") ++own;
    }
    if (rt != nullptr) {
      // The lag the verdict of this block saw is at least the lag now.
      const uint64_t s = rt->submitted.load(), c = rt->compared.load();
      const uint64_t lag = s >= c ? s - c : 0;
      max_lag = std::max(max_lag, lag);
      lag_ok += lag <= 1 ? 1 : 0;
    }
    ++n;
    if (period.count() > 0) {
      next += period;
      std::this_thread::sleep_until(next);
    }
  }
  state.counters["p50_us"] = percentile_us(ns, 0.50);
  state.counters["p99_us"] = percentile_us(ns, 0.99);
  state.counters["max_us"] = static_cast<double>(*std::max_element(ns.begin(), ns.end())) / 1000.0;
  state.counters["cpu_p50_us"] = percentile_us(cpu_ns, 0.50);
  state.counters["cpu_p99_us"] = percentile_us(cpu_ns, 0.99);
  state.counters["bytes_per_block"] = packets ? static_cast<double>(bytes) / static_cast<double>(packets) : 0;
  if (rt != nullptr) {
    state.counters["max_lag"] = static_cast<double>(max_lag);
    state.counters["lag_le1_share"] = static_cast<double>(lag_ok) / static_cast<double>(n);
    state.counters["own_share"] = packets ? static_cast<double>(own) / static_cast<double>(packets) : 0;
  }
  state.SetLabel(std::string("lane") + std::to_string(lane) + "/" + kMaterialNames[which]);
}

void BM_FrontEndLane(benchmark::State& state) { run_lane(state, std::chrono::nanoseconds(0)); }

void BM_FrontEndLane3Paced(benchmark::State& state) {
  run_lane(state, std::chrono::nanoseconds(352LL * 1000000000LL / 44100LL / state.range(2)));
}

void BM_ReferenceDecodeGate(benchmark::State& state) {
  av_log_set_level(AV_LOG_QUIET);
  const auto blocks = material(static_cast<int>(state.range(0)));
  auto enc = qov::make_reference_encoder(kFrames);
  const auto out_fmt = qov::alac_output_format(44100, kFrames, 2);
  const auto in_fmt = qov::alac_pcm16_input_format(44100, 2);
  qov::reference_initialize(*enc, out_fmt);
  const std::vector<uint8_t> cookie = qov::reference_fetch_cookie(*enc, qov::reference_cookie_size(*enc, 2));
  std::vector<std::vector<uint8_t>> packets;
  for (size_t i = 0; i < 256; ++i) {
    std::vector<uint8_t> p(65536);
    int32_t size = kFrames * 4;
    qov::reference_encode(*enc, in_fmt, out_fmt, reinterpret_cast<const uint8_t*>(blocks[i].data()), p.data(), &size);
    p.resize(static_cast<size_t>(size));
    packets.push_back(std::move(p));
  }
  std::vector<int64_t> ns;
  uint64_t n = 0, passed = 0;
  for (auto _ : state) {
    const size_t i = n % packets.size();
    qoalac352_apple_reference_oracle_result r{};
    const auto t0 = std::chrono::steady_clock::now();
    passed += qoown::alac352::qoalac352_native_apple_decode_gate(cookie, packets[i].data(), packets[i].size(),
                                                                 blocks[i].data(), kFrames, "real_pcm_audio", n + 1, &r)
                  ? 1
                  : 0;
    ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    ++n;
  }
  if (passed != n) state.SkipWithError("a reference packet failed its gate");
  state.counters["p50_us"] = percentile_us(ns, 0.50);
  state.counters["p99_us"] = percentile_us(ns, 0.99);
  state.SetLabel(kMaterialNames[state.range(0)]);
}

void lanes(benchmark::internal::Benchmark* b) {
  for (int lane = 0; lane <= 4; ++lane)
    for (int m : {kTone, kMusic, kNoise, kSilence, kChord}) b->Args({lane, m});
}

}  // namespace

BENCHMARK(BM_FrontEndLane)->Apply(lanes)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrontEndLane3Paced)->Args({3, kMusic, 1})->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrontEndLane3Paced)->Args({3, kMusic, 8})->Args({3, kChord, 8})->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceDecodeGate)->DenseRange(0, kMaterialCount - 1)->Iterations(20000)->Unit(benchmark::kMicrosecond);

namespace {

// The bytes the shared stereo procedure writes are fixed; only its time may
// change. This run hashes (FNV-1a 64) every packet of the codec layer's
// encoder object, the parity mirror and qoALACenc_OracleKVBGold over many
// blocks of every signal, plus blocks of every length from 1 to 352 frames,
// and shows the hash as its label: equal labels before and after a change
// prove the packets unchanged.
void BM_StereoProcedureIdentityHash(benchmark::State& state) {
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 1099511628211ULL;
    }
  };
  uint64_t packets = 0;
  for (auto _ : state) {
    h = 1469598103934665603ULL;
    packets = 0;
    for (int m = 0; m < kMaterialCount; ++m) {
      const auto blocks = material(m);
      auto enc = qov::make_reference_encoder(kFrames);
      const auto out_fmt = qov::alac_output_format(44100, kFrames, 2);
      const auto in_fmt = qov::alac_pcm16_input_format(44100, 2);
      qov::reference_initialize(*enc, out_fmt);
      qoown::alac352::Encoder mirror{};
      qoown::oraclekvbgold::Encoder gold;
      gold.reset();
      std::vector<uint8_t> out(65536);
      for (size_t round = 0; round < 10; ++round) {
        for (size_t i = 0; i < kBlocks; ++i) {
          const auto& b = blocks[i];
          int32_t size = kFrames * 4;
          enc->Encode(in_fmt, out_fmt, reinterpret_cast<const uint8_t*>(b.data()), out.data(), &size);
          mix(out.data(), static_cast<size_t>(size));
          // Lengths 1..352 cycle through the mirror and the gold encoder.
          const uint32_t frames = round == 0 ? static_cast<uint32_t>(1 + i % kFrames) : kFrames;
          auto r = mirror.encode_pcm16_interleaved_ag0_compressed_candidate(b.data(), frames, out.data(), 1412);
          mix(out.data(), r.encode_ok ? r.packet_bytes : 0);
          auto g = gold.encode(b.data(), frames, out.data(), 1412);
          mix(out.data(), g.encode_ok ? g.packet_bytes : 0);
          packets += 3;
        }
      }
    }
  }
  char label[64];
  std::snprintf(label, sizeof label, "fnv64=%016llx packets=%llu", static_cast<unsigned long long>(h),
                static_cast<unsigned long long>(packets));
  state.SetLabel(label);
}

}  // namespace

BENCHMARK(BM_StereoProcedureIdentityHash)->Iterations(1)->Unit(benchmark::kMillisecond);
