/*
 * Tests a seqlock-style diagnostics record. Each publish of a capture block adds two to the
 * sequence and updates running totals. A snapshot copies the record only while the sequence is
 * even and unchanged, and reports whether the copy is consistent. The tests cover a fresh record,
 * totals after two blocks, a copy taken mid-update, copies raced against a writer, and which
 * generation's graph-submitted frames count.
 */
#include "sources/capture_diagnostics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qov {
namespace {

// Builds a block whose fields all follow from the arguments, so totals can be checked: the device
// position is generation × 1000, the output count is one frame short of the source count, bit 0 of
// the flags is the discontinuity and bit 1 is silence.
WasapiLoopbackBlockInfo block(uint64_t generation, uint32_t frames, bool discontinuity, bool silent) {
  WasapiLoopbackBlockInfo b;
  b.source_generation = generation;
  b.source_epoch_first_block = discontinuity;
  b.device_position = generation * 1000;
  b.qpc_us = 123;
  b.source_frames = frames;
  b.output_frames = frames - 1;
  b.data_discontinuity = discontinuity;
  b.silent = silent;
  b.capture_flags = (discontinuity ? 1u : 0u) | (silent ? 2u : 0u);
  return b;
}

TEST(CaptureDiagnostics, FreshRecordAndOneUpdate) {
  PipeWireDiagnostics diag;
  PipeWireDiagnosticSnapshot fresh = pipewire_diagnostic_snapshot(diag);
  EXPECT_TRUE(fresh.consistent);
  EXPECT_EQ(fresh.sequence, 0u);
  EXPECT_EQ(fresh.source_generation, 0u);
  EXPECT_EQ(fresh.endpoint_state, 1u);
  EXPECT_EQ(fresh.endpoint_id, "");

  pipewire_diagnostics_publish(diag, block(3, 441, true, false), "sink_a", "Default PipeWire output");
  pipewire_diagnostics_publish(diag, block(3, 100, false, true), "sink_a", "Default PipeWire output");
  const PipeWireDiagnosticSnapshot s = pipewire_diagnostic_snapshot(diag);
  EXPECT_TRUE(s.consistent);
  // Two publishes at two increments each take the sequence from 0 to 4. The totals sum both blocks
  // (441 + 100 source frames, 440 + 99 output frames), while buffer frames, flags and the
  // first-block bit come from the last block only.
  EXPECT_EQ(s.sequence, 4u);
  EXPECT_EQ(s.source_generation, 3u);
  EXPECT_EQ(s.endpoint_generation, 3u);
  EXPECT_EQ(s.device_position, 3000u);
  EXPECT_EQ(s.qpc_us, 123);
  // 123 microseconds make 1230 units of 100 ns.
  EXPECT_EQ(s.qpc_100ns, 1230u);
  EXPECT_EQ(s.original_frames_total, 541u);
  EXPECT_EQ(s.resampled_frames_total, 539u);
  EXPECT_EQ(s.graph_submitted_frames_total, 0u);
  EXPECT_EQ(s.discontinuity_count, 1u);
  EXPECT_EQ(s.silent_buffer_count, 1u);
  EXPECT_EQ(s.buffer_frames, 100u);
  EXPECT_EQ(s.capture_flags, 2u);
  EXPECT_EQ(s.last_hresult, 0u);
  EXPECT_FALSE(s.epoch_first_block);
  EXPECT_EQ(s.endpoint_id, "sink_a");
  EXPECT_EQ(s.endpoint_name, "Default PipeWire output");

  // A negative capture time counts as 0 in 100 ns units.
  WasapiLoopbackBlockInfo neg = block(3, 10, false, false);
  neg.qpc_us = -5;
  pipewire_diagnostics_publish(diag, neg, "sink_a", "x");
  EXPECT_EQ(pipewire_diagnostic_snapshot(diag).qpc_100ns, 0u);
}

TEST(CaptureDiagnostics, AnUpdateUnderWayGivesAnInconsistentCopyAfterEightTries) {
  PipeWireDiagnostics diag;
  pipewire_diagnostics_publish(diag, block(2, 50, false, false), "s", "n");
  diag.sequence.fetch_add(1);  // a writer stuck between its two increments
  const PipeWireDiagnosticSnapshot s = pipewire_diagnostic_snapshot(diag);
  EXPECT_FALSE(s.consistent);
  EXPECT_EQ(s.source_generation, 0u);  // every try saw an odd sequence: nothing copied
  EXPECT_EQ(s.endpoint_id, "");
}

TEST(CaptureDiagnostics, ConsistentCopiesNeverMixTwoUpdates) {
  PipeWireDiagnostics diag;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t g = 1; g <= 20000; ++g) {
      WasapiLoopbackBlockInfo b = block(g, 10, false, false);
      b.device_position = g * 7;
      b.qpc_us = static_cast<int64_t>(g * 3);
      pipewire_diagnostics_publish(diag, b, "s", "n");
    }
    done = true;
  });
  uint64_t consistent = 0;
  while (!done.load()) {
    const PipeWireDiagnosticSnapshot s = pipewire_diagnostic_snapshot(diag);
    // A copy that lost the race, or was taken before the first publish, proves nothing and is
    // skipped.
    if (!s.consistent || s.source_generation == 0) continue;
    ++consistent;
    ASSERT_EQ(s.device_position, s.source_generation * 7);
    ASSERT_EQ(s.qpc_us, static_cast<int64_t>(s.source_generation * 3));
    ASSERT_EQ(s.original_frames_total, s.source_generation * 10);
    // Every field must come from one publish: generation g leaves 2g on the sequence and 10g
    // source frames, since each block adds 10.
    ASSERT_EQ(s.sequence, s.source_generation * 2);
  }
  writer.join();
  EXPECT_TRUE(pipewire_diagnostic_snapshot(diag).consistent);
}

TEST(CaptureDiagnostics, GraphSubmittedFramesCountOnlyForTheCurrentGeneration) {
  // g_pw_diag is shared by the whole process, so the total is read first and the checks are
  // relative to it; this publish makes generation 5 current.
  pipewire_diagnostics_publish(g_pw_diag, block(5, 10, false, false), "s", "n");
  const uint64_t before = pipewire_diagnostic_snapshot().graph_submitted_frames_total;
  pipewire_note_graph_submitted_frames(352, 4);
  wasapi_note_graph_submitted_frames(352, 6);
  EXPECT_EQ(wasapi_diagnostic_snapshot().graph_submitted_frames_total, before);
  // Only notes tagged with the current generation 5 count, from the PipeWire or the WASAPI
  // function alike: 352 + 8 = 360 go into one total, and notes tagged 4 or 6 changed nothing.
  pipewire_note_graph_submitted_frames(352, 5);
  wasapi_note_graph_submitted_frames(8, 5);
  EXPECT_EQ(pipewire_diagnostic_snapshot().graph_submitted_frames_total, before + 360);
}

}  // namespace
}  // namespace qov
