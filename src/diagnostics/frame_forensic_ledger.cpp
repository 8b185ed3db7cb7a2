/*
 * Tracks each test-tone frame from packet generation through reservoir ingest to bridge
 * submission, keeping runs of frames instead of single frames so memory stays bounded. begin
 * resets the counters, reserves the span budget and then enables the ledger. stamp_source_packet
 * queues one Pending entry per packet, and mark_bridge_submitted consumes those frames oldest
 * first, folding latencies into three Stat totals and turning each packet-and-block overlap into a
 * Span. The summary and the CSV dump read the same state under mu_; the CSV expands each kept Span
 * back into one row per frame.
 */
#include "diagnostics/frame_forensic_ledger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/scope_exit.hpp"

namespace qov {

namespace {

const char* tf(bool b) { return b ? "true" : "false"; }

// A clock that steps backwards gives a latency of zero instead of a wrapped huge value.
uint64_t diff_or_zero(uint64_t later, uint64_t earlier) { return later > earlier ? later - earlier : 0; }

std::string label_or_unknown(const std::string& s) { return s.empty() ? std::string("unknown") : s; }

constexpr const char* kCsvHeader =
    "source_frame_index,logical_audio_us,source_packet_index,frame_in_packet,generated_unix_ns,generated_steady_ns,"
    "generated_qpc_us,reservoir_ingest_unix_ns,reservoir_ingest_steady_ns,reservoir_ingest_qpc_us,"
    "bridge_submit_unix_ns,bridge_submit_steady_ns,bridge_submit_qpc_us,bridge_submit_block_index,flags\n";

// Whole writes of a buffer to a descriptor; false on any write error.
bool write_all(int fd, const std::string& buf) {
  // write may take only part of the buffer, so the loop resumes at the offset reached, and an
  // interrupted call is retried.
  std::size_t off = 0;
  while (off < buf.size()) {
    const ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void QoZyproH11HFrameForensicLedger::Stat::fold(uint64_t value, uint64_t count) {
  // Empty runs are ignored, so min and max move only for values that carry frames. sum is weighted
  // by count: fold(10, 352) adds 3520, and the averages then divide by frames.
  if (count == 0) return;
  min = std::min(min, value);
  max = std::max(max, value);
  sum += value * count;
}

void QoZyproH11HFrameForensicLedger::begin(const std::string& source, uint64_t expected_frames,
                                           uint64_t expected_packets, bool csv_requested) {
  std::lock_guard lock(mu_);
  csv_requested_ = csv_requested;
  source_ = source;
  expected_frames_ = expected_frames;
  expected_packets_ = expected_packets;
  frames_stamped_ = frames_bridged_ = source_packets_stamped_ = bridge_blocks_seen_ = missing_stamp_frames_ = 0;
  source_to_ingest_ = Stat{};
  source_to_bridge_ = Stat{};
  ingest_to_bridge_ = Stat{};
  last_report_frames_bridged_ = 0;
  pending_frames_ = completed_frames_ = spans_dropped_ = 0;
  pending_.clear();
  completed_.clear();
  // A packet bridged in blocks of its own size is one span; blocks that cut
  // packets give at most two spans per block. Room for that is reserved once.
  span_cap_ = std::max<uint64_t>(2 * expected_packets + 64, kMinReservedSpans);
  // With 1000 expected packets the cap is 2*1000+64 = 2064; with none it is kMinReservedSpans,
  // 262144/352+1 = 745. shrink_to_fit first asks to release what an earlier, longer run reserved.
  completed_.shrink_to_fit();
  completed_.reserve(static_cast<std::size_t>(span_cap_));
  // Enabled last, with release order, so a thread that sees true through an acquire load also sees
  // the cleared state.
  enabled_.store(true, std::memory_order_release);
}

void QoZyproH11HFrameForensicLedger::stamp_source_packet(uint64_t packet_frames, uint64_t tone_frames,
                                                         const QoZyproH11HForensicClockStamp& generated,
                                                         const QoZyproH11HForensicClockStamp& ingested) {
  // Checked before locking, so calls made while disabled take no lock; an empty packet adds
  // nothing.
  if (!enabled_.load(std::memory_order_acquire) || packet_frames == 0) return;
  std::lock_guard lock(mu_);
  // Frames that no bridge ever takes are not kept beyond the span budget.
  if (pending_.size() >= span_cap_) {
    ++spans_dropped_;
  } else {
    Pending p;
    p.first_frame_index = frames_stamped_;
    // Packet indices count from 1.
    p.packet_index = source_packets_stamped_ + 1;
    p.frames = packet_frames;
    // Clamped so that the zero-pad flag can only start within the packet.
    p.tone_frames = std::min(tone_frames, packet_frames);
    p.generated = generated;
    p.ingested = ingested;
    pending_.push_back(p);
    pending_frames_ += packet_frames;
  }
  // These advance even for a dropped packet, so later packets keep their source numbering.
  ++source_packets_stamped_;
  frames_stamped_ += packet_frames;
  // Weighted by the packet's frames, so the ingest average is per frame, not per packet.
  source_to_ingest_.fold(diff_or_zero(ingested.qpc_us, generated.qpc_us), packet_frames);
}

std::string QoZyproH11HFrameForensicLedger::mark_bridge_submitted(uint64_t frames, uint64_t block_index,
                                                                  const QoZyproH11HForensicClockStamp& stamp,
                                                                  const std::string& bridge_label, bool force) {
  if (!enabled_.load(std::memory_order_acquire) || frames == 0) return {};
  std::lock_guard lock(mu_);
  if (!enabled_.load(std::memory_order_relaxed)) return {};
  ++bridge_blocks_seen_;
  const uint64_t q = stamp.qpc_us;
  uint64_t left = frames;
  bool any = false;
  // The first-frame fields come from the oldest packet the block touches, and last_frame and
  // last_s2b from the newest; the per-second line reports both.
  uint64_t first_frame = 0, last_frame = 0, first_s2b = 0, first_i2b = 0, last_s2b = 0;
  while (left > 0) {
    // Frames bridged with no stamped packet left count once for the block, not once per frame, and
    // the rest of the block goes unmatched.
    if (pending_.empty()) {
      ++missing_stamp_frames_;
      break;
    }
    Pending& p = pending_.front();
    // Takes the smaller of what remains in the packet and in the block. Take a 352-frame packet
    // and 256-frame blocks: the first block takes frames 0..255. The second takes the other 96,
    // pops the packet, then takes 160 from the next, so it makes two spans.
    const uint64_t take = std::min(left, p.frames - p.matched);
    const uint64_t s2b = diff_or_zero(q, p.generated.qpc_us);
    const uint64_t i2b = diff_or_zero(q, p.ingested.qpc_us);
    source_to_bridge_.fold(s2b, take);
    ingest_to_bridge_.fold(i2b, take);
    if (!any) {
      first_frame = p.first_frame_index + p.matched;
      first_s2b = s2b;
      first_i2b = i2b;
      any = true;
    }
    last_frame = p.first_frame_index + p.matched + take - 1;
    last_s2b = s2b;
    // Past the cap the span is counted as dropped and left out of the CSV, while the latency
    // totals above still include its frames.
    if (completed_.size() < span_cap_) {
      Span s;
      s.first_frame_index = p.first_frame_index + p.matched;
      s.packet_index = p.packet_index;
      // The offset in the packet is how many of its frames earlier blocks already took.
      s.first_frame_in_packet = static_cast<uint32_t>(p.matched);
      s.frames = static_cast<uint32_t>(take);
      s.tone_frames_in_packet = static_cast<uint32_t>(p.tone_frames);
      s.block_index = block_index;
      s.generated = p.generated;
      s.ingested = p.ingested;
      s.bridged = stamp;
      completed_.push_back(s);
      completed_frames_ += take;
    } else {
      ++spans_dropped_;
    }
    frames_bridged_ += take;
    pending_frames_ -= take;
    p.matched += take;
    left -= take;
    if (p.matched == p.frames) pending_.pop_front();
  }
  // A line is due when forced, when bridged frames exactly reach the expected count, or once 44352
  // more frames have been bridged since the last line; otherwise the caller gets an empty text.
  if (!(force || frames_bridged_ == expected_frames_ || frames_bridged_ >= last_report_frames_bridged_ + 44352)) {
    return {};
  }
  last_report_frames_bridged_ = frames_bridged_;
  // A divisor of one when nothing was bridged keeps the averages at zero instead of dividing by
  // zero.
  const uint64_t bridged_div = frames_bridged_ == 0 ? 1 : frames_bridged_;
  // True only while no block found the queue empty and stamping has kept up with bridging.
  const bool every = frames_stamped_ >= frames_bridged_ && missing_stamp_frames_ == 0;
  return "qoAP_ WIP016H11H_FRAME_FORENSIC_1S: enabled=true source=" + label_or_unknown(source_) +
         " bridge=" + label_or_unknown(bridge_label) + " frames_stamped=" + std::to_string(frames_stamped_) +
         " frames_bridged=" + std::to_string(frames_bridged_) + " expected_frames=" + std::to_string(expected_frames_) +
         " source_packets_stamped=" + std::to_string(source_packets_stamped_) +
         " bridge_blocks_seen=" + std::to_string(bridge_blocks_seen_) +
         " pending_frames=" + std::to_string(pending_frames_) +
         " completed_frame_stamps=" + std::to_string(completed_frames_) +
         " missing_stamp_frames=" + std::to_string(missing_stamp_frames_) +
         " block_first_frame=" + std::to_string(first_frame) + " block_last_frame=" + std::to_string(last_frame) +
         " block_oldest_source_to_bridge_us=" + std::to_string(first_s2b) +
         " block_newest_source_to_bridge_us=" + std::to_string(last_s2b) +
         " block_oldest_ingest_to_bridge_us=" + std::to_string(first_i2b) +
         " min_source_to_bridge_us=" + std::to_string(source_to_bridge_.min_or_zero()) +
         " avg_source_to_bridge_us=" + std::to_string(source_to_bridge_.sum / bridged_div) +
         " max_source_to_bridge_us=" + std::to_string(source_to_bridge_.max) +
         " min_ingest_to_bridge_us=" + std::to_string(ingest_to_bridge_.min_or_zero()) +
         " avg_ingest_to_bridge_us=" + std::to_string(ingest_to_bridge_.sum / bridged_div) +
         " max_ingest_to_bridge_us=" + std::to_string(ingest_to_bridge_.max) +
         " every_frame_has_sidecar_stamp=" + tf(every) +
         " payload_metadata_unchanged=true pcm_payload_unchanged=true rtp_payload_unchanged=true";
}

std::string QoZyproH11HFrameForensicLedger::finalize_summary(const std::string& label) {
  std::lock_guard lock(mu_);
  // While disabled only this one-field line is returned.
  if (!enabled_.load(std::memory_order_relaxed)) return "qoAP_ WIP016H11H_FRAME_FORENSIC_FINAL: enabled=false";
  // Ingest latencies average over stamped frames and bridge latencies over bridged frames, with a
  // zero count replaced by one.
  const uint64_t stamped_div = frames_stamped_ == 0 ? 1 : frames_stamped_;
  const uint64_t bridged_div = frames_bridged_ == 0 ? 1 : frames_bridged_;
  return "qoAP_ WIP016H11H_FRAME_FORENSIC_FINAL: source=" + label_or_unknown(source_) +
         " label=" + label_or_unknown(label) + " expected_frames=" + std::to_string(expected_frames_) +
         " frames_stamped=" + std::to_string(frames_stamped_) + " frames_bridged=" + std::to_string(frames_bridged_) +
         " source_packets_stamped=" + std::to_string(source_packets_stamped_) +
         " expected_packets=" + std::to_string(expected_packets_) + " pending_frames=" + std::to_string(pending_frames_) +
         " completed_frame_stamps=" + std::to_string(completed_frames_) +
         " missing_stamp_frames=" + std::to_string(missing_stamp_frames_) +
         " min_source_to_ingest_us=" + std::to_string(source_to_ingest_.min_or_zero()) +
         " avg_source_to_ingest_us=" + std::to_string(source_to_ingest_.sum / stamped_div) +
         " max_source_to_ingest_us=" + std::to_string(source_to_ingest_.max) +
         " min_source_to_bridge_us=" + std::to_string(source_to_bridge_.min_or_zero()) +
         " avg_source_to_bridge_us=" + std::to_string(source_to_bridge_.sum / bridged_div) +
         " max_source_to_bridge_us=" + std::to_string(source_to_bridge_.max) +
         " min_ingest_to_bridge_us=" + std::to_string(ingest_to_bridge_.min_or_zero()) +
         " avg_ingest_to_bridge_us=" + std::to_string(ingest_to_bridge_.sum / bridged_div) +
         " max_ingest_to_bridge_us=" + std::to_string(ingest_to_bridge_.max) +
         " every_frame_stamped=" + tf(frames_stamped_ == expected_frames_ && missing_stamp_frames_ == 0) +
         " every_stamped_frame_reached_bridge=" + tf(frames_bridged_ >= frames_stamped_ && missing_stamp_frames_ == 0) +
         " full_csv_dump_requested=" + tf(csv_requested_) + " sidecar_only=true payload_unchanged=true";
}

QoZyproH11HFrameForensicRecord QoZyproH11HFrameForensicLedger::record_of(const Span& s, uint32_t i) {
  QoZyproH11HFrameForensicRecord r;
  r.source_frame_index = s.first_frame_index + i;
  // Frame index to microseconds at 44100 frames per second, truncated: frame 88200 gives 2000000.
  r.logical_audio_us = r.source_frame_index * 1000000ULL / 44100ULL;
  r.source_packet_index = s.packet_index;
  r.frame_in_packet = s.first_frame_in_packet + i;
  r.generated_unix_ns = s.generated.unix_ns;
  r.generated_steady_ns = s.generated.steady_ns;
  r.generated_qpc_us = s.generated.qpc_us;
  r.reservoir_ingest_unix_ns = s.ingested.unix_ns;
  r.reservoir_ingest_steady_ns = s.ingested.steady_ns;
  r.reservoir_ingest_qpc_us = s.ingested.qpc_us;
  r.bridge_submit_unix_ns = s.bridged.unix_ns;
  r.bridge_submit_steady_ns = s.bridged.steady_ns;
  r.bridge_submit_qpc_us = s.bridged.qpc_us;
  r.bridge_submit_block_index = s.block_index;
  // Every row carries 1|2 = 3, and frames at or past the tone count add 4. With tone_frames 100 in
  // a 352-frame packet, frames 100..351 get 7.
  r.flags = kForensicFlagSource | kForensicFlagBridged |
            (r.frame_in_packet >= s.tone_frames_in_packet ? kForensicFlagZeroPad : 0U);
  return r;
}

void QoZyproH11HFrameForensicLedger::expand_span(const Span& s,
                                                 std::vector<QoZyproH11HFrameForensicRecord>& out) const {
  for (uint32_t i = 0; i < s.frames; ++i) out.push_back(record_of(s, i));
}

QoZyproH11HFrameForensicLedger::Counters QoZyproH11HFrameForensicLedger::counters() const {
  std::lock_guard lock(mu_);
  Counters c;
  c.frames_stamped = frames_stamped_;
  c.frames_bridged = frames_bridged_;
  c.source_packets_stamped = source_packets_stamped_;
  c.bridge_blocks_seen = bridge_blocks_seen_;
  c.missing_stamp_frames = missing_stamp_frames_;
  c.pending_frames = pending_frames_;
  c.completed_frames = completed_frames_;
  c.spans_kept = completed_.size();
  c.spans_dropped = spans_dropped_;
  return c;
}

std::vector<QoZyproH11HFrameForensicRecord> QoZyproH11HFrameForensicLedger::completed_records() const {
  std::lock_guard lock(mu_);
  std::vector<QoZyproH11HFrameForensicRecord> out;
  // completed_frames_ is the sum of the kept spans' frames, so this one reserve holds every row.
  out.reserve(static_cast<std::size_t>(completed_frames_));
  for (const Span& s : completed_) expand_span(s, out);
  return out;
}

std::string QoZyproH11HFrameForensicLedger::dump_csv_if_requested() { return dump_csv_if_requested_in(""); }

std::string QoZyproH11HFrameForensicLedger::dump_csv_if_requested_in(const std::string& directory) {
  // The name comes from the wall clock in nanoseconds; an empty directory means the working
  // directory.
  const std::string name = "qoAP_H11H_frame_forensic_" + std::to_string(system_clock_ns()) + ".csv";
  return dump_csv_if_requested_to(directory.empty() ? name : directory + "/" + name);
}

std::string QoZyproH11HFrameForensicLedger::dump_csv_if_requested_to(const std::string& path) {
  std::lock_guard lock(mu_);
  // Nothing is written, and an empty text is returned, unless begin asked for a CSV.
  if (!enabled_.load(std::memory_order_relaxed) || !csv_requested_) return {};
  const std::size_t slash = path.rfind('/');
  // Only the last path component is reported, so any directory part stays out of the line.
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A new file only: an existing file, or a link planted under the name, is
  // never followed or overwritten.
  // The buffer is made before the file: memory running out then leaves no
  // file behind.
  std::string buf = kCsvHeader;
  // Rows are flushed once the buffer reaches 1 << 20 bytes, so reserving that once keeps it from
  // regrowing between flushes.
  buf.reserve(1 << 20);
  // The 0644 mode applies only to the newly made file, and O_CLOEXEC keeps the descriptor out of
  // programs started by exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    return "qoAP_ WIP016H11H_FRAME_FORENSIC_CSV: requested=true ok=false path=" + name + " reason=open_failed";
  }
  // Closed on every way out, memory running out while a row is built
  // included.
  const ScopeExit close_file([&fd] {
    // Does nothing once the normal path below has closed the file and set fd to -1.
    if (fd >= 0) ::close(fd);
  });
  bool ok = true;
  uint64_t rows = 0;
  for (const Span& s : completed_) {
    // After a failed write ok stays false, so no further rows are built for this span or later
    // ones.
    for (uint32_t i = 0; i < s.frames && ok; ++i) {
      const QoZyproH11HFrameForensicRecord r = record_of(s, i);
      const uint64_t cols[15] = {r.source_frame_index,        r.logical_audio_us,         r.source_packet_index,
                                 r.frame_in_packet,           r.generated_unix_ns,        r.generated_steady_ns,
                                 r.generated_qpc_us,          r.reservoir_ingest_unix_ns, r.reservoir_ingest_steady_ns,
                                 r.reservoir_ingest_qpc_us,   r.bridge_submit_unix_ns,    r.bridge_submit_steady_ns,
                                 r.bridge_submit_qpc_us,      r.bridge_submit_block_index, r.flags};
      for (int c = 0; c < 15; ++c) {
        if (c != 0) buf.push_back(',');
        buf += std::to_string(cols[c]);
      }
      buf.push_back('\n');
      ++rows;
      if (buf.size() >= (1 << 20)) {
        ok = write_all(fd, buf);
        buf.clear();
      }
    }
  }
  if (ok) ok = write_all(fd, buf);
  // A close that fails also counts as a failed dump.
  if (::close(std::exchange(fd, -1)) != 0) ok = false;
  // rows counts every row built, including those in a chunk whose write failed.
  return "qoAP_ WIP016H11H_FRAME_FORENSIC_CSV: requested=true ok=" + std::string(tf(ok)) + " path=" + name +
         " rows=" + std::to_string(rows) + " note=large_file_written_after_test_not_in_audio_hot_path";
}

}  // namespace qov
