// Sealing one 1412-byte ALAC access unit (the size of a 352-frame stereo
// escape packet) into its wire packet, as the packet queue does ~125 times a
// second per stream with the stream mutex held.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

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

// The anchor: the same seal straight through OpenSSL with one context kept
// across packets (key and nonce set per packet, AAD, payload, tag), and no
// wire assembly. The sealing above should stay within 1.3x of it.
void BM_BareOpenSslSeal1412(benchmark::State& state) {
  const qov::AudioStreamKey key = bench_key();
  const std::vector<uint8_t> payload(1412, 0x5A);
  std::vector<uint8_t> out(payload.size());
  uint8_t nonce[12] = {};
  uint8_t aad[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  uint64_t counter = 1000;
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
    ++counter;
    int len = 0;
    bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &len, aad, sizeof aad) == 1 &&
              EVP_EncryptUpdate(ctx, out.data(), &len, payload.data(), static_cast<int>(payload.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
    if (!ok) {
      state.SkipWithError("bare seal failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1412);
}
BENCHMARK(BM_BareOpenSslSeal1412);

void BM_BuildPt84(benchmark::State& state) {
  uint32_t ts = 0;
  for (auto _ : state) {
    auto p = qov::build_pt84_sync_packet(ts += 352, 0x83AA7E8000000000ULL);
    benchmark::DoNotOptimize(p.data());
  }
}
BENCHMARK(BM_BuildPt84);

}  // namespace
