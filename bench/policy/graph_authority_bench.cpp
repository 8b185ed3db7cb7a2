// The media gate is asked before every packet (one every ~7.98 ms per stream)
// while the heartbeat and monitor may hold the same mutex for a summary; it
// has to stay a handful of nanoseconds without allocation.
#include <benchmark/benchmark.h>

#include "policy/graph_authority.hpp"

namespace {

qov::QoZyproWip016GraphAuthority& running_authority() {
  static qov::QoZyproWip016GraphAuthority auth;
  static const bool ready = [] {
    auth.reset(1, "bench");
    auth.arm("bench");
    auth.start_running(1, 352, "bench", 0);
    return true;
  }();
  (void)ready;
  return auth;
}

void BM_CanEmitMedia(benchmark::State& state) {
  auto& auth = running_authority();
  const uint64_t g = auth.generation();
  for (auto _ : state) benchmark::DoNotOptimize(auth.can_emit_media(g));
}
BENCHMARK(BM_CanEmitMedia);
// Several senders asking at once, as with the two legs of a pair in one process.
BENCHMARK(BM_CanEmitMedia)->Threads(2);

void BM_CanEmitMediaWithSummaryReader(benchmark::State& state) {
  auto& auth = running_authority();
  const uint64_t g = auth.generation();
  for (auto _ : state) {
    if (state.thread_index() == 0) {
      benchmark::DoNotOptimize(auth.one_line("graph_authority", 1));
    } else {
      benchmark::DoNotOptimize(auth.can_emit_media(g));
    }
  }
}
BENCHMARK(BM_CanEmitMediaWithSummaryReader)->Threads(2);

}  // namespace
