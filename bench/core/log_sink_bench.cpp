// The log sink runs on every thread of a session, the audio hot path among
// them: a dropped line must cost only its token tests, a kept one a stamp.
#include <benchmark/benchmark.h>

#include "core/log_sink.hpp"
#include "core/log_stamp.hpp"
#include "state/shared_state.hpp"
#include "core/text.hpp"

namespace {

void BM_DroppedHotPathLine(benchmark::State& state) {
  const std::string line = "qoAP_ RTP_SEND: seq=1234 ts=5678 bytes=1412 ok=true";
  for (auto _ : state) qov::tx_alac_log(line);
}
BENCHMARK(BM_DroppedHotPathLine);

void BM_KeptLineNotOnConsole(benchmark::State& state) {
  const std::string line = "qoAP_ SESSION_STEP: phase=streaming seq=1 detail=none";
  for (auto _ : state) qov::tx_log(line);
}
BENCHMARK(BM_KeptLineNotOnConsole);

void BM_MakeStamp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qov::qozypro_h11f_make_log_time_stamp());
}
BENCHMARK(BM_MakeStamp);

void BM_Fnv64Of32ByteKey(benchmark::State& state) {
  const std::vector<uint8_t> key(32, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(qov::fnv64_hex(key));
}
BENCHMARK(BM_Fnv64Of32ByteKey);

}  // namespace
