// The audio sender notes every UDP send (about 125 a second per stream): one
// note must stay a few hundred nanoseconds, far below the 8 ms packet period.
#include <benchmark/benchmark.h>

#include <cerrno>

#include "core/rc2a.hpp"

static void BM_NoteUdpSendOk(benchmark::State& state) {
  rc2a::begin_session(1, "bench", 6000, 6001);
  rc2a::mark_streaming(1);
  for (auto _ : state) rc2a::note_udp_send(true, 0, 120);
}
BENCHMARK(BM_NoteUdpSendOk);

static void BM_NoteUdpSendFail(benchmark::State& state) {
  rc2a::begin_session(1, "bench", 6000, 6001);
  rc2a::mark_streaming(1);
  for (auto _ : state) rc2a::note_udp_send(false, EHOSTUNREACH, 120);
}
BENCHMARK(BM_NoteUdpSendFail);

static void BM_SnapshotLine(benchmark::State& state) {
  rc2a::begin_session(1, "bench", 6000, 6001);
  rc2a::mark_streaming(1);
  for (auto _ : state) benchmark::DoNotOptimize(rc2a::snapshot_line("RC2A_SHADOW_FINAL"));
}
BENCHMARK(BM_SnapshotLine);
