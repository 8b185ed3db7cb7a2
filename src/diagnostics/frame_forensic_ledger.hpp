#pragma once
// The per-frame sidecar of the test tone: every transport frame is stamped
// when its packet is generated and when it enters the reservoir, and again
// when the bridge submits the block that carries it. The ledger keeps the
// latency minima, maxima and sums, a line once per second of bridged audio, a
// final line, and on request a CSV file with one row per frame.
//
// Memory stays bounded: frames of one packet share their stamps and frames of
// one packet bridged in one block share the bridge stamp, so the ledger keeps
// runs of frames ("spans"), not frames. A full 100 s tone is about 12529
// spans (a few MB, reserved once at begin); the CSV still has one row per
// frame, expanded when it is written. Spans beyond the cap are counted and
// left out of the CSV, never grown without bound.
//
// `mu` is a leaf lock; callers log the returned texts after it is released.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace qov {

inline constexpr uint32_t kForensicFlagSource = 1;
inline constexpr uint32_t kForensicFlagBridged = 2;
inline constexpr uint32_t kForensicFlagZeroPad = 4;

// One CSV row: a transport frame, in the order of the CSV columns.
struct QoZyproH11HFrameForensicRecord {
  uint64_t source_frame_index = 0;
  uint64_t logical_audio_us = 0;
  uint64_t source_packet_index = 0;
  uint32_t frame_in_packet = 0;
  uint64_t generated_unix_ns = 0, generated_steady_ns = 0, generated_qpc_us = 0;
  uint64_t reservoir_ingest_unix_ns = 0, reservoir_ingest_steady_ns = 0, reservoir_ingest_qpc_us = 0;
  uint64_t bridge_submit_unix_ns = 0, bridge_submit_steady_ns = 0, bridge_submit_qpc_us = 0;
  uint64_t bridge_submit_block_index = 0;
  uint32_t flags = 0;
};

class QoZyproH11HFrameForensicLedger {
 public:
  static constexpr uint64_t kMinReservedSpans = 262144 / 352 + 1;

  QoZyproH11HFrameForensicLedger() = default;
  QoZyproH11HFrameForensicLedger(const QoZyproH11HFrameForensicLedger&) = delete;
  QoZyproH11HFrameForensicLedger& operator=(const QoZyproH11HFrameForensicLedger&) = delete;

  // The test tone begins: counters cleared, minima at their start value, CSV
  // requested when `csv_requested`.
  void begin(const std::string& source, uint64_t expected_frames, uint64_t expected_packets, bool csv_requested);
  // One source packet of `packet_frames` frames has entered the reservoir;
  // its frames from `tone_frames` on are zero pad.
  void stamp_source_packet(uint64_t packet_frames, uint64_t tone_frames, const QoZyproH11HForensicClockStamp& generated,
                           const QoZyproH11HForensicClockStamp& ingested);
  // The bridge submitted a block; a line when one is due, else empty.
  std::string mark_bridge_submitted(uint64_t frames, uint64_t block_index, const QoZyproH11HForensicClockStamp& stamp,
                                    const std::string& bridge_label, bool force);
  std::string finalize_summary(const std::string& label);
  // Writes qoAP_H11H_frame_forensic_<unix ns>.csv in the working directory
  // when requested. The file is created new (never an existing file or a
  // symbolic link in its place).
  std::string dump_csv_if_requested();
  // As above, into the given directory.
  std::string dump_csv_if_requested_in(const std::string& directory);
  // The write itself, to `path` (its last component is the name the line
  // reports). Exposed for the tests of the create-new rule.
  std::string dump_csv_if_requested_to(const std::string& path);

  bool enabled() const { return enabled_.load(std::memory_order_acquire); }

  // Counters, copied under `mu` (tests and reports).
  struct Counters {
    uint64_t frames_stamped = 0, frames_bridged = 0, source_packets_stamped = 0, bridge_blocks_seen = 0,
             missing_stamp_frames = 0, pending_frames = 0, completed_frames = 0, spans_kept = 0,
             spans_dropped = 0;
  };
  Counters counters() const;
  // The rows the CSV would hold (tests; expands every kept span).
  std::vector<QoZyproH11HFrameForensicRecord> completed_records() const;

 private:
  struct Pending {
    uint64_t first_frame_index = 0;
    uint64_t packet_index = 0;
    uint64_t frames = 0;
    uint64_t tone_frames = 0;
    uint64_t matched = 0;
    QoZyproH11HForensicClockStamp generated, ingested;
  };
  struct Span {
    uint64_t first_frame_index = 0;
    uint64_t packet_index = 0;
    uint32_t first_frame_in_packet = 0;
    uint32_t frames = 0;
    uint32_t tone_frames_in_packet = 0;
    uint64_t block_index = 0;
    QoZyproH11HForensicClockStamp generated, ingested, bridged;
  };
  struct Stat {
    uint64_t min = UINT64_MAX, max = 0, sum = 0;
    void fold(uint64_t value, uint64_t count);
    uint64_t min_or_zero() const { return min == UINT64_MAX ? 0 : min; }
  };

  void expand_span(const Span& s, std::vector<QoZyproH11HFrameForensicRecord>& out) const;
  static QoZyproH11HFrameForensicRecord record_of(const Span& s, uint32_t i);

  mutable std::mutex mu_;
  std::atomic<bool> enabled_{false};
  bool csv_requested_ = false;
  std::string source_;
  uint64_t expected_frames_ = 0;
  uint64_t expected_packets_ = 0;
  uint64_t frames_stamped_ = 0;
  uint64_t frames_bridged_ = 0;
  uint64_t source_packets_stamped_ = 0;
  uint64_t bridge_blocks_seen_ = 0;
  uint64_t missing_stamp_frames_ = 0;
  Stat source_to_ingest_, source_to_bridge_, ingest_to_bridge_;
  uint64_t last_report_frames_bridged_ = 0;
  uint64_t pending_frames_ = 0;
  uint64_t completed_frames_ = 0;
  uint64_t span_cap_ = 0;
  uint64_t spans_dropped_ = 0;
  std::deque<Pending> pending_;
  std::vector<Span> completed_;
};

}  // namespace qov
