/*
 * Runs lane 3's background check of its own adaptive-Golomb packets against a reference encoder.
 * The caller creates the record with settings from the environment and starts the worker. For each
 * block it then calls hand_over and reads the verdict, and it calls stop at the end. Hand-over
 * copies the block into a bounded queue under the mutex; the worker pops blocks one by one,
 * encodes each with both encoders and updates atomic counters and two gates that the verdict reads
 * without locking.
 */
#include "alac/ag0_oracle_runtime.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alac/own_encoder.hpp"
#include "alac/packet_verifiers.hpp"
#include "alac/reference_encoder.hpp"
#include "alac/stream_profile.hpp"
#include "core/contained.hpp"
#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "core/thread_start.hpp"

namespace qov {

namespace {

constexpr uint32_t kBlockFrames = 352;
constexpr uint32_t kBlockBytes = kBlockFrames * 4U;
constexpr size_t kReferenceBufferBytes = 65536;
constexpr size_t kOwnBufferBytes = 1412;

}  // namespace

// Parses with strtoull in base 0, so "0x20" and "040" both give 32; "abc" (no digits consumed) and
// "0" both return the fallback, so a zero never replaces it.
uint64_t ag0_oracle_setting(const char* name, uint64_t fallback) {
  const auto v = env_get(name);
  if (!v || v->empty()) return fallback;
  const char* begin = v->c_str();
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(begin, &end, 0);
  if (end == begin || parsed == 0) return fallback;
  return static_cast<uint64_t>(parsed);
}

std::unique_ptr<Ag0AppleOracleRuntime> ag0_oracle_runtime_create() {
  auto rt = std::make_unique<Ag0AppleOracleRuntime>();
  rt->sample_every = ag0_oracle_setting("QOALAC352_APPLE_ORACLE_SAMPLE_EVERY", 1);
  rt->queue_capacity = ag0_oracle_setting("QOALAC352_APPLE_ORACLE_QUEUE", 32);
  rt->consecutive_required = ag0_oracle_setting("QOALAC352_APPLE_ORACLE_CONSECUTIVE_PASS", 8);
  return rt;
}

void ag0_oracle_runtime_start(Ag0AppleOracleRuntime& runtime) {
  Ag0AppleOracleRuntime* rt = &runtime;
  std::string why;
  // The thread gets a raw pointer to the record, so the record must stay alive until
  // ag0_oracle_runtime_stop has joined the worker.
  if (start_named_thread(runtime.worker, "lane 3 reference check", [rt] { qoalac352_ag0_apple_oracle_worker(rt); },
                         why)) {
    return;
  }
  // Without the worker nothing is compared: no block is handed over, the
  // gates never open and lane 3 keeps sending reference packets, as after
  // any failure of the check.
  runtime.enabled = false;
  tx_log("qoVASKgtk AG0_ORACLE_RUNTIME_START_FAILED: reason=\"" + why + "\" action=send_reference_packets");
}

bool ag0_oracle_runtime_hand_over(Ag0AppleOracleRuntime& runtime, uint64_t packet_index, const int16_t* pcm,
                                  uint32_t frames) {
  if (!runtime.enabled || pcm == nullptr || frames == 0) return false;
  // With sample_every 4, indices 0, 4 and 8 are queued and 1 to 3 and 5 to 7 are skipped; skipped
  // blocks never raise submitted, so they add no lag.
  if (runtime.sample_every > 1 && packet_index % runtime.sample_every != 0) return false;
  Ag0AppleOracleRuntimeBlock block;
  block.packet_index = packet_index;
  block.frames = kBlockFrames;
  // The record always claims 352 frames; it carries at most that many.
  std::memcpy(block.pcm.data(), pcm, (frames < kBlockFrames ? frames : kBlockFrames) * 2U * sizeof(int16_t));
  {
    std::lock_guard<std::mutex> lock(runtime.mutex);
    // A full queue drops the block and counts it in dropped; submitted is not raised, so a drop
    // does not widen the verdict's lag.
    if (runtime.queue.size() >= runtime.queue_capacity) {
      runtime.dropped.fetch_add(1);
      return false;
    }
    runtime.queue.push_back(block);
    runtime.submitted.fetch_add(1);
  }
  runtime.cv.notify_one();
  return true;
}

Ag0OracleVerdict ag0_oracle_runtime_verdict(const Ag0AppleOracleRuntime& runtime) {
  Ag0OracleVerdict v;
  v.apple_reference_gate_passed = runtime.apple_reference_gate_passed.load();
  v.gate_bitexact_passed = runtime.gate_bitexact_passed.load();
  const uint64_t submitted = runtime.submitted.load();
  const uint64_t compared = runtime.compared.load();
  const uint64_t bitexact = runtime.payload_bitexact_passes.load();
  const uint64_t own_exact = runtime.qoown_pcm_exact_passes.load();
  // Lag counts blocks queued but not yet compared: submitted 10 and compared 9 give lag 1, within
  // bound; 10 and 8 give 2 and close the own-packet path. compared above submitted yields the
  // large sentinel, which fails the bound.
  v.lag = submitted >= compared ? submitted - compared : 999999999ULL;
  v.lag_within_bound = v.lag <= 1;
  // Both branches need at least one compared block and every compared block passing both the byte
  // compare and the own round trip; with nothing compared yet the result is false.
  if (submitted == compared && submitted != 0) {
    v.clean_so_far = bitexact == compared && own_exact == compared;
  } else {
    v.clean_so_far = compared != 0 && bitexact == compared && own_exact == compared;
  }
  v.own_packet_allowed = v.gate_bitexact_passed && v.clean_so_far && v.lag_within_bound;
  return v;
}

// Setting the flag under the mutex keeps the worker from testing its wait predicate, missing the
// flag and then sleeping past the notify. A second call finds the thread not joinable and only
// sets the flag again.
void ag0_oracle_runtime_stop(Ag0AppleOracleRuntime& runtime) {
  {
    std::lock_guard<std::mutex> lock(runtime.mutex);
    runtime.stop_requested = true;
  }
  runtime.cv.notify_all();
  if (runtime.worker.joinable()) runtime.worker.join();
}

namespace {

void test_worker_point(const Ag0AppleOracleRuntime& rt, uint64_t packet_index) {
  if (const auto hook = rt.test_worker_hook.load()) hook(packet_index);
}

void compare_blocks(Ag0AppleOracleRuntime& rt) {
  test_worker_point(rt, 0);
  // Start: a reference encoder for the production stream and its cookie.
  // Any failure ends the worker silently: the gates never open and lane 3
  // keeps sending reference packets.
  std::unique_ptr<alac::ALACEncoder> reference = make_reference_encoder(kBlockFrames);
  const alac::AudioFormatDescription output = alac_output_format(44100, kBlockFrames, 2);
  const alac::AudioFormatDescription input = alac_pcm16_input_format(44100, 2);
  if (reference_initialize(*reference, output) != 0) return;
  const uint32_t cookie_size = reference_cookie_size(*reference, 2);
  std::vector<uint8_t> cookie;
  // A cookie size outside 1 to 4095 leaves the cookie empty, which ends the worker at the next
  // check.
  if (cookie_size >= 1 && cookie_size <= 4095) cookie = reference_fetch_cookie(*reference, cookie_size);
  if (cookie.empty()) return;
  if (!qov_validate_alac_cookie352_contract(cookie, kBlockFrames, 44100, 2, nullptr, 16)) return;
  qoown::alac352::Encoder own{};
  std::vector<uint8_t> reference_out(kReferenceBufferBytes);
  std::vector<uint8_t> own_out(kOwnBufferBytes);

  for (;;) {
    Ag0AppleOracleRuntimeBlock block;
    {
      std::unique_lock<std::mutex> lock(rt.mutex);
      // Sleeps until a block is queued or a stop is requested; after a stop it keeps popping, so
      // the queue drains before the worker returns.
      rt.cv.wait(lock, [&] { return rt.stop_requested.load() || !rt.queue.empty(); });
      if (rt.queue.empty()) return;  // stop requested and nothing left to compare
      block = rt.queue.front();
      rt.queue.pop_front();
    }
    if (block.frames != kBlockFrames) continue;
    test_worker_point(rt, block.packet_index);

    // Refills the whole output with a fixed pattern so bytes of the previous block cannot remain
    // where the encoder writes less.
    std::memset(reference_out.data(), 0xA5, reference_out.size());
    int32_t reference_bytes = static_cast<int32_t>(kBlockBytes);
    const int32_t rc = reference_encode(*reference, input, output, reinterpret_cast<const uint8_t*>(block.pcm.data()),
                                        reference_out.data(), &reference_bytes);
    // A reference packet counts only with return code 0 and a size from 1 to 65536 bytes;
    // otherwise both the Apple check and the byte compare fail for this block.
    const bool reference_good =
        rc == 0 && reference_bytes >= 1 && static_cast<size_t>(reference_bytes) <= kReferenceBufferBytes;
    const bool apple_pcm_exact =
        reference_good &&
        qoalac352_apple_reference_oracle_ex(cookie.data(), cookie.size(), reference_out.data(),
                                            static_cast<uint64_t>(reference_bytes), block.pcm.data(), block.frames,
                                            nullptr, nullptr) == 1;

    const qoown::alac352::EncodeResult r = own.encode_pcm16_interleaved_ag0_compressed_candidate(
        block.pcm.data(), block.frames, own_out.data(), own_out.size());
    const uint64_t seam_index = rt.test_corrupt_own_packet_index.load();
    // The test seam flips the middle byte, for example byte 500 of a 1000-byte packet, so the byte
    // compare and the round trip see a changed packet.
    if (r.encode_ok && seam_index != 0 && seam_index == block.packet_index && r.packet_bytes > 0)
      own_out[r.packet_bytes / 2] ^= 0x5A;
    const bool qoown_pcm_exact =
        r.encode_ok && qoown::alac352::Encoder::verify_own_ag0_compressed_roundtrip(own_out.data(), r.packet_bytes,
                                                                                  block.pcm.data(), block.frames)
                           .ok;
    // Equal length and equal bytes are both needed; an own packet matching only a prefix of the
    // reference still fails.
    const bool payload_bitexact = reference_good && r.encode_ok &&
                                  r.packet_bytes == static_cast<uint64_t>(reference_bytes) &&
                                  std::memcmp(own_out.data(), reference_out.data(), r.packet_bytes) == 0;

    // compared first: a verdict read between these updates sees the pass
    // counters behind and keeps the block on the reference side.
    rt.compared.fetch_add(1);
    // fetch_add returns the old count, so with consecutive_required 8 the eighth pass in a row (7
    // + 1) opens the gate; any failure resets the run and closes the gate at once.
    if (apple_pcm_exact) {
      rt.apple_pcm_exact_passes.fetch_add(1);
      if (rt.apple_consecutive_passes.fetch_add(1) + 1 >= rt.consecutive_required)
        rt.apple_reference_gate_passed = true;
    } else {
      rt.apple_consecutive_passes = 0;
      rt.apple_reference_gate_passed = false;
    }
    if (qoown_pcm_exact) rt.qoown_pcm_exact_passes.fetch_add(1);
    if (payload_bitexact) {
      rt.payload_bitexact_passes.fetch_add(1);
      if (rt.bitexact_consecutive_passes.fetch_add(1) + 1 >= rt.consecutive_required) rt.gate_bitexact_passed = true;
    } else {
      rt.bitexact_consecutive_passes = 0;
      rt.gate_bitexact_passed = false;
    }
    rt.verdicts_published.fetch_add(1);
  }
}

}  // namespace

void qoalac352_ag0_apple_oracle_worker(Ag0AppleOracleRuntime* runtime) {
  if (runtime == nullptr) return;
  Ag0AppleOracleRuntime& rt = *runtime;
  // An exception (an encoder or buffer that cannot be allocated) ends the
  // check as a failed start does, whenever it comes: both gates closed and
  // never opened again, so lane 3 sends reference packets. The blocks handed
  // over from then on wait in the queue until it is full, and the verdict's
  // lag bound holds the lane on the reference side as well.
  run_contained([&rt] { compare_blocks(rt); },
                [&rt](const char* what) noexcept {
                  // Only the gates are reset; the counters keep their last values.
                  rt.apple_reference_gate_passed = false;
                  rt.gate_bitexact_passed = false;
                  tx_log_contained([what] {
                    return std::string("qoVASKgtk AG0_ORACLE_RUNTIME_THREAD_EXCEPTION: what=\"") +
                           escape_peer_text(what) + "\" action=send_reference_packets";
                  });
                });
}

}  // namespace qov
