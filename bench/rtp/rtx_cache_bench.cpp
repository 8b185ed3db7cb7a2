// The process-wide retransmit cache at its largest, 131072 packets: one put
// (the sender, once per packet, under g_live_rtx_mu with its stream mutex
// held), a hit and a worst-case miss of a PT85 lookup (the listener, under the
// same lock), and the resident memory of a full cache against the wire bytes
// it holds. For comparison, the miss of a lookup that walks every entry from
// newest to oldest, as a cache without an index would.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <random>

#include "rtp/rtx_cache.hpp"

namespace {

constexpr std::size_t kCapacity = 131072;

// Wire sizes of a music stream: 352-frame ALAC units of 600 to 1412 bytes
// plus the 36 bytes of header, tag and trailer.
std::size_t wire_size(std::mt19937& rng) { return 36 + 600 + rng() % 813; }

qov::WirePacket packet(uint16_t seq, uint64_t index, std::size_t wire_len) {
  qov::RtpHeaderFields f = qov::RtpHeaderFields::audio_runtime(seq, static_cast<uint32_t>(index * 352), 0x51525354,
                                                               false, 96);
  qov::EncryptedAudioParts parts;
  parts.ciphertext.assign(wire_len - 36, static_cast<uint8_t>(index));
  return qov::assemble_tag_then_nonce_wire_packet(index, f, parts.ciphertext.size(), parts);
}

// A full bound cache, its newest sequence number and the wire bytes it holds.
struct FullCache {
  std::unique_ptr<qov::RtxCache> cache;
  uint16_t next_seq = 0;
  uint64_t index = 0;
  uint64_t wire_bytes = 0;
};

FullCache fill(std::size_t extra_puts = 0) {
  FullCache f;
  f.cache = std::make_unique<qov::RtxCache>(kCapacity);
  f.cache->bind_epoch(1, "BENCH-SESSION", 7, 7000);
  std::mt19937 rng(3);
  std::deque<std::size_t> sizes;
  for (std::size_t i = 0; i < kCapacity + extra_puts; ++i) {
    const std::size_t n = wire_size(rng);
    f.cache->put(f.next_seq, packet(f.next_seq, ++f.index, n));
    sizes.push_back(n);
    if (sizes.size() > kCapacity) sizes.pop_front();
    ++f.next_seq;
  }
  for (std::size_t n : sizes) f.wire_bytes += n;
  return f;
}

void BM_RtxCachePutFull131072(benchmark::State& state) {
  FullCache f = fill();
  std::mt19937 rng(9);
  std::vector<qov::WirePacket> ready;
  for (int i = 0; i < 1024; ++i) ready.push_back(packet(0, 0, wire_size(rng)));
  std::size_t k = 0;
  for (auto _ : state) {
    f.cache->put(f.next_seq++, ready[k++ & 1023]);
  }
  state.counters["entries"] = static_cast<double>(f.cache->size());
}
BENCHMARK(BM_RtxCachePutFull131072);

void BM_RtxCacheHitRecent131072(benchmark::State& state) {
  FullCache f = fill();
  uint16_t back = 0;
  for (auto _ : state) {
    auto p = f.cache->get(static_cast<uint16_t>(f.next_seq - 1 - (back++ & 255)));
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_RtxCacheHitRecent131072);

void BM_RtxCacheMissWorst131072(benchmark::State& state) {
  // The number after the newest was never sent in this cycle, while two
  // copies of it from earlier cycles are still held: both are looked at and
  // refused by the window.
  FullCache f = fill();
  const uint16_t missing = f.next_seq;
  for (auto _ : state) {
    auto p = f.cache->get(missing);
    if (p.has_value()) state.SkipWithError("expected a miss");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_RtxCacheMissWorst131072);

void BM_LinearWalkMiss131072(benchmark::State& state) {
  // The same miss as a newest-to-oldest walk over every entry.
  struct E {
    uint16_t seq;
    uint64_t ext;
  };
  std::deque<E> entries;
  for (uint64_t i = 0; i < kCapacity; ++i) entries.push_back({static_cast<uint16_t>(i), i});
  const uint64_t x = kCapacity;
  for (auto _ : state) {
    bool found = false;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->seq != static_cast<uint16_t>(x)) continue;
      const uint64_t d = it->ext > x ? it->ext - x : x - it->ext;
      if (d <= 0x7FFF) {
        found = true;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LinearWalkMiss131072);

long resident_bytes() {
  long pages = 0;
  long resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

void BM_RtxCacheResidentMemoryFull131072(benchmark::State& state) {
  for (auto _ : state) {
    const long before = resident_bytes();
    // Two wraps of the ring, so the figure includes what eviction leaves.
    FullCache f = fill(2 * kCapacity);
    const long after = resident_bytes();
    state.counters["wire_MiB"] = static_cast<double>(f.wire_bytes) / (1 << 20);
    state.counters["resident_MiB"] = static_cast<double>(after - before) / (1 << 20);
    state.counters["resident_per_wire"] = static_cast<double>(after - before) / static_cast<double>(f.wire_bytes);
  }
}
BENCHMARK(BM_RtxCacheResidentMemoryFull131072)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
