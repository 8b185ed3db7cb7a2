/*
 * Holds the one process-wide diagnostics record and its sequence-lock protocol. The consumer
 * loop's publish makes the sequence odd, stores the block's numbers and adds to the totals, copies
 * the two texts under the mutex, and makes the sequence even again. A snapshot copies everything
 * between two equal even reads of the sequence, with up to eight tries. Graph-submitted frames are
 * added outside that protocol, and only for the current source generation. The wasapi_ functions
 * forward to the pipewire_ ones.
 */
#include "sources/capture_diagnostics.hpp"

#include "core/startup_order.hpp"

namespace qov {

QOV_STARTUP_OBJECT(kStartupRowPipeWireDiagnostics) PipeWireDiagnostics g_pw_diag;

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr int kSnapshotTries = 8;
}  // namespace

void pipewire_diagnostics_publish(PipeWireDiagnostics& diag, const WasapiLoopbackBlockInfo& block,
                                  const std::string& endpoint_id, const std::string& endpoint_name) {
  // Odd from here: readers that start now retry or discard their copy.
  diag.sequence.fetch_add(1, kRelaxed);
  // Pairs with the reader's acquire fence: a reader that saw any store below then reads a changed
  // sequence on its second load and discards its copy.
  std::atomic_thread_fence(std::memory_order_release);
  diag.source_generation.store(block.source_generation, kRelaxed);
  // Both generation fields take the block's source generation.
  diag.endpoint_generation.store(block.source_generation, kRelaxed);
  diag.device_position.store(block.device_position, kRelaxed);
  diag.qpc_us.store(block.qpc_us, kRelaxed);
  // The two totals accumulate across blocks, while buffer_frames below holds only the last block's
  // count.
  diag.original_frames_total.fetch_add(block.source_frames, kRelaxed);
  diag.resampled_frames_total.fetch_add(block.output_frames, kRelaxed);
  diag.buffer_frames.store(block.source_frames, kRelaxed);
  diag.capture_flags.store(block.capture_flags, kRelaxed);
  diag.last_hresult.store(0, kRelaxed);
  diag.epoch_first_block.store(block.source_epoch_first_block, kRelaxed);
  if (block.data_discontinuity) diag.discontinuity_count.fetch_add(1, kRelaxed);
  if (block.silent) diag.silent_buffer_count.fetch_add(1, kRelaxed);
  {
    std::lock_guard<std::mutex> lock(diag.mutex);
    if (diag.endpoint_id != endpoint_id) diag.endpoint_id = endpoint_id;
    if (diag.endpoint_name != endpoint_name) diag.endpoint_name = endpoint_name;
  }
  // Even again; the release orders every store above before it.
  diag.sequence.fetch_add(1, std::memory_order_release);
}

PipeWireDiagnosticSnapshot pipewire_diagnostic_snapshot(const PipeWireDiagnostics& diag) {
  PipeWireDiagnosticSnapshot snap;
  // Readers take a const record but must still lock its mutex to copy the texts.
  auto& texts_mu = const_cast<std::mutex&>(diag.mutex);
  for (int attempt = 0; attempt < kSnapshotTries; ++attempt) {
    const uint64_t s = diag.sequence.load(std::memory_order_acquire);
    // An odd value means an update is under way, so this try is spent without copying; if all
    // eight are spent this way, the defaults come back with consistent false.
    if ((s & 1u) != 0) continue;
    snap.sequence = s;
    snap.source_generation = diag.source_generation.load(kRelaxed);
    snap.endpoint_generation = diag.endpoint_generation.load(kRelaxed);
    snap.device_position = diag.device_position.load(kRelaxed);
    snap.qpc_us = diag.qpc_us.load(kRelaxed);
    // The microsecond stamp scaled to 100 ns units, for example 1500 us gives 15000; a stamp that
    // is not positive gives 0.
    snap.qpc_100ns = snap.qpc_us > 0 ? static_cast<uint64_t>(snap.qpc_us) * 10u : 0u;
    snap.original_frames_total = diag.original_frames_total.load(kRelaxed);
    snap.resampled_frames_total = diag.resampled_frames_total.load(kRelaxed);
    snap.graph_submitted_frames_total = diag.graph_submitted_frames_total.load(kRelaxed);
    snap.discontinuity_count = diag.discontinuity_count.load(kRelaxed);
    snap.silent_buffer_count = diag.silent_buffer_count.load(kRelaxed);
    snap.buffer_frames = diag.buffer_frames.load(kRelaxed);
    snap.capture_flags = diag.capture_flags.load(kRelaxed);
    snap.last_hresult = diag.last_hresult.load(kRelaxed);
    snap.epoch_first_block = diag.epoch_first_block.load(kRelaxed);
    {
      std::lock_guard<std::mutex> lock(texts_mu);
      snap.endpoint_id = diag.endpoint_id;
      snap.endpoint_name = diag.endpoint_name;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    // An unchanged even value, for example 6 before and after, proves no publish overlapped the
    // copy.
    if (diag.sequence.load(kRelaxed) == s) {
      snap.consistent = true;
      return snap;
    }
  }
  snap.consistent = false;
  return snap;
}

PipeWireDiagnosticSnapshot pipewire_diagnostic_snapshot() { return pipewire_diagnostic_snapshot(g_pw_diag); }
PipeWireDiagnosticSnapshot wasapi_diagnostic_snapshot() { return pipewire_diagnostic_snapshot(); }

void pipewire_note_graph_submitted_frames(uint64_t frames, uint64_t generation) {
  // Frames of an older generation are dropped, so after a reconnect the total counts only the new
  // stream's frames.
  if (generation == g_pw_diag.source_generation.load(kRelaxed)) {
    g_pw_diag.graph_submitted_frames_total.fetch_add(frames, kRelaxed);
  }
}

void wasapi_note_graph_submitted_frames(uint64_t frames, uint64_t generation) {
  pipewire_note_graph_submitted_frames(frames, generation);
}

}  // namespace qov
