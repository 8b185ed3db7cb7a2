#pragma once
// The metadata of the last block the live capture delivered, with running
// totals, published so that another thread (the health monitor) can read a
// consistent copy without stopping the capture. It describes and never steers.
//
// One writer (the capture's consumer loop) and any number of readers: a
// sequence counter, odd while an update is under way, tells a reader whether
// the copy it took is whole. The numbers are relaxed atomics, so a copy taken
// across an update is well defined and is then thrown away by the sequence
// test; the two texts are copied under the record's mutex on both sides.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "sources/source_types.hpp"

namespace qov {

struct PipeWireDiagnostics {
  std::atomic<uint64_t> sequence{0};
  std::atomic<uint64_t> source_generation{0};
  std::atomic<uint64_t> endpoint_generation{0};
  std::atomic<uint64_t> device_position{0};
  std::atomic<int64_t> qpc_us{0};
  std::atomic<uint64_t> original_frames_total{0};
  std::atomic<uint64_t> resampled_frames_total{0};
  std::atomic<uint64_t> graph_submitted_frames_total{0};
  std::atomic<uint64_t> discontinuity_count{0};
  std::atomic<uint64_t> silent_buffer_count{0};
  std::atomic<uint32_t> buffer_frames{0};
  std::atomic<uint32_t> capture_flags{0};
  std::atomic<uint32_t> last_hresult{0};
  std::atomic<bool> epoch_first_block{false};
  std::mutex mutex;  // guards the two texts
  std::string endpoint_id;
  std::string endpoint_name;
};

struct PipeWireDiagnosticSnapshot {
  uint64_t sequence = 0;
  uint64_t source_generation = 0;
  uint64_t endpoint_generation = 0;
  uint64_t device_position = 0;
  uint64_t qpc_100ns = 0;
  int64_t qpc_us = 0;
  uint64_t original_frames_total = 0;
  uint64_t resampled_frames_total = 0;
  uint64_t graph_submitted_frames_total = 0;
  uint64_t discontinuity_count = 0;
  uint64_t silent_buffer_count = 0;
  uint32_t buffer_frames = 0;
  uint32_t capture_flags = 0;
  uint32_t endpoint_state = 1;
  uint32_t last_hresult = 0;
  bool epoch_first_block = false;
  bool consistent = true;
  std::string endpoint_id;
  std::string endpoint_name;
};

extern PipeWireDiagnostics g_pw_diag;

// The writer's update for one delivered block (the capture's consumer loop).
void pipewire_diagnostics_publish(PipeWireDiagnostics& diag, const WasapiLoopbackBlockInfo& block,
                                  const std::string& endpoint_id, const std::string& endpoint_name);

// A copy of the record: up to 8 tries for one taken between two equal even
// sequence values; otherwise the last copy with `consistent` false.
PipeWireDiagnosticSnapshot pipewire_diagnostic_snapshot(const PipeWireDiagnostics& diag);
PipeWireDiagnosticSnapshot pipewire_diagnostic_snapshot();
PipeWireDiagnosticSnapshot wasapi_diagnostic_snapshot();

// Adds to graph_submitted_frames_total when `generation` is the record's
// current source generation.
void pipewire_note_graph_submitted_frames(uint64_t frames, uint64_t generation);
void wasapi_note_graph_submitted_frames(uint64_t frames, uint64_t generation);

}  // namespace qov
