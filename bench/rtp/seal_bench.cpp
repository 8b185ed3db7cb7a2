// Sealing one 1412-byte ALAC access unit (the size of a 352-frame stereo
// escape packet) into its wire packet, as the packet queue does ~125 times a
// second per stream with the stream mutex held.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "rtp/control_packets.hpp"
#include "rtp/seal.hpp"

namespace {

qov::AudioStreamKey bench_key() {
  qov::AudioStreamKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 29 + 3);
  return k;
}

void BM_SealAudioWirePacket1412(benchmark::State& state) {
  const qov::AudioStreamKey key = bench_key();
  const std::vector<uint8_t> payload(1412, 0x5A);
  qov::AudioSealState seal_state;
  qov::RtpHeaderFields f{1000, 0x12345678u, 0xC0FFEE01u, 96, false};
  uint64_t index = 0;
  std::string reason;
  for (auto _ : state) {
    qov::WirePacket w;
    if (!qov::seal_audio_wire_packet(key, seal_state, ++index, f, payload, w, reason)) {
      state.SkipWithError(reason.c_str());
      break;
    }
    benchmark::DoNotOptimize(w.wire_bytes.data());
    ++f.seq;
    f.timestamp += 352;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1412);
}
BENCHMARK(BM_SealAudioWirePacket1412);

void BM_EncryptAudioPayload1412(benchmark::State& state) {
  const qov::AudioStreamKey key = bench_key();
  const std::vector<uint8_t> payload(1412, 0x5A);
  const qov::RtpHeaderFields f{1000, 0x12345678u, 0xC0FFEE01u, 96, false};
  uint64_t nonce = 1000;
  std::string reason;
  for (auto _ : state) {
    qov::EncryptedAudioParts parts;
    if (!qov::encrypt_audio_payload_boundary(key, f, nonce++, payload, parts, reason)) {
      state.SkipWithError(reason.c_str());
      break;
    }
    benchmark::DoNotOptimize(parts.ciphertext.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1412);
}
BENCHMARK(BM_EncryptAudioPayload1412);

void BM_BuildPt84(benchmark::State& state) {
  uint32_t ts = 0;
  for (auto _ : state) {
    auto p = qov::build_pt84_sync_packet(ts += 352, 0x83AA7E8000000000ULL);
    benchmark::DoNotOptimize(p.data());
  }
}
BENCHMARK(BM_BuildPt84);

}  // namespace
