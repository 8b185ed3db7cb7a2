#pragma once
// The background reference check of lane 3. The front end hands every lane-3
// block (its gain-applied PCM) to a worker thread, which encodes it with its
// own reference encoder and its own adaptive-Golomb encoder and compares the
// two packets byte for byte. Lane 3 may send its own packet only while the
// last run of compares was unbroken, nothing ever differed, and the worker is
// at most one block behind. The check only observes and counts; it never
// changes a packet that is sent.
//
// Locking: `mutex` guards the queue and the setting of stop_requested; every
// counter and latch is an atomic written by one side only (submitted and
// dropped by the handing-over thread, the rest by the worker) and read
// without the mutex.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace qov {

struct Ag0AppleOracleRuntimeBlock {
  uint64_t packet_index = 0;
  uint32_t frames = 0;
  std::array<int16_t, 704> pcm{};
};

struct Ag0AppleOracleRuntime {
  // Settings, written before the worker starts.
  bool enabled = true;
  uint64_t sample_every = 1;
  uint64_t queue_capacity = 32;
  uint64_t consecutive_required = 8;

  std::atomic<bool> stop_requested{false};
  std::atomic<bool> apple_reference_gate_passed{false};
  std::atomic<bool> gate_bitexact_passed{false};
  std::atomic<uint64_t> submitted{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> compared{0};
  // Blocks whose verdict is complete: counted after the pass counters and
  // gates of the block, so a reader that sees the count sees all of them.
  std::atomic<uint64_t> verdicts_published{0};
  std::atomic<uint64_t> apple_pcm_exact_passes{0};
  std::atomic<uint64_t> payload_bitexact_passes{0};
  std::atomic<uint64_t> qoown_pcm_exact_passes{0};
  std::atomic<uint64_t> apple_consecutive_passes{0};
  std::atomic<uint64_t> bitexact_consecutive_passes{0};

  // Fault seam (tests): the worker's own packet of the block with this
  // packet index gets one byte flipped before the compare. 0: none.
  std::atomic<uint64_t> test_corrupt_own_packet_index{0};
  // Fault seam (tests): called on the worker with 0 as it starts and with
  // each block's packet index before the block is compared; a test's hook
  // throws there, as the check's allocations may. Null: none.
  std::atomic<void (*)(uint64_t packet_index)> test_worker_hook{nullptr};

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Ag0AppleOracleRuntimeBlock> queue;
  std::thread worker;
};

// What the front end reads right after a hand-over.
struct Ag0OracleVerdict {
  bool apple_reference_gate_passed = false;
  bool gate_bitexact_passed = false;
  uint64_t lag = 0;
  bool lag_within_bound = false;
  bool clean_so_far = false;
  bool own_packet_allowed = false;
};

// The record with its settings read from the environment
// (QOALAC352_APPLE_ORACLE_SAMPLE_EVERY, _QUEUE, _CONSECUTIVE_PASS); no thread.
std::unique_ptr<Ag0AppleOracleRuntime> ag0_oracle_runtime_create();
// Starts the worker on the record. When no thread can be made the check is
// disabled instead (no block is handed over) and a line says why.
void ag0_oracle_runtime_start(Ag0AppleOracleRuntime& runtime);
// Queues one block unless it is skipped by sample_every, the check is not
// enabled or the queue is full. True only when the block was queued.
bool ag0_oracle_runtime_hand_over(Ag0AppleOracleRuntime& runtime, uint64_t packet_index, const int16_t* pcm,
                                  uint32_t frames);
Ag0OracleVerdict ag0_oracle_runtime_verdict(const Ag0AppleOracleRuntime& runtime);
// Sets the stop under the mutex, wakes the worker, joins it (it first
// compares every queued block). Idempotent.
void ag0_oracle_runtime_stop(Ag0AppleOracleRuntime& runtime);

// The thread body; returns at once for a null record. What its work throws
// ends it as its start failures do, with a line: both gates closed for good,
// so lane 3 sends reference packets from then on.
void qoalac352_ag0_apple_oracle_worker(Ag0AppleOracleRuntime* runtime);

// Unsigned setting with base prefixes (0x hex, leading 0 octal, else
// decimal; the longest valid prefix counts); missing, empty, no digits or 0
// keep the fallback.
uint64_t ag0_oracle_setting(const char* name, uint64_t fallback);

}  // namespace qov
