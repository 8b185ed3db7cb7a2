/*
 * Formats the meter and tone-status lines from the shared atomics g_level_meter and
 * g_dualmoon_tonetest_workers2_status. Each line is stamped with now_unix_ms and written through
 * dualmono_ipc_write_file_quiet; an empty path writes nothing.
 */
#include "dualmono/worker_status_files.hpp"

#include <algorithm>
#include <cstdio>

#include "core/clock.hpp"
#include "diagnostics/level_meter.hpp"
#include "dualmono/tonetest_worker_status.hpp"
#include "dualmono/ipc_file.hpp"

namespace qov {

namespace {

// Fields are loaded one by one, so a line mixes values from slightly different moments rather than
// one snapshot.
constexpr auto kRelaxed = std::memory_order_relaxed;

std::string u(uint64_t v) { return std::to_string(v); }
const char* bit(const std::atomic<bool>& b) { return b.load(kRelaxed) ? "1" : "0"; }

}  // namespace

std::string dualmono7_meter_line(const std::string& role, uint64_t unix_ms) {
  const auto& m = g_level_meter;
  // rms is the mean of the two channels' dB values and peak the louder one: -20 and -30 dB give
  // rms_db=-25.00, and -3 and -6 give peak_db=-3.00.
  const double rms = (static_cast<double>(m.rms_left_db.load(kRelaxed)) + m.rms_right_db.load(kRelaxed)) / 2.0;
  const double peak = std::max(m.peak_left_db.load(kRelaxed), m.peak_right_db.load(kRelaxed));
  char levels[96];
  std::snprintf(levels, sizeof(levels), " rms_db=%.2f peak_db=%.2f", rms, peak);
  return "role=" + role + " active=" + (m.valid.load(std::memory_order_acquire) ? "1" : "0") + levels +
         " blocks=" + u(m.blocks.load()) + " frames=" + u(m.frames.load()) + " unix_ms=" + u(unix_ms) + "\n";
}

void qozypro_dualmono7_worker_write_meter_file(const std::string& role, const std::string& path) {
  if (path.empty()) return;
  dualmono_ipc_write_file_quiet(path, dualmono7_meter_line(role, now_unix_ms()));
}

std::string dualmoon_tonetest_status_line(const std::string& role, uint64_t unix_ms) {
  const auto& s = g_dualmoon_tonetest_workers2_status;
  const uint64_t frame_pos = s.frame_pos.load(kRelaxed);
  const uint64_t total = s.total_frames.load(kRelaxed);
  char percent[48];
  // A total of 0 prints 0.000 instead of dividing by zero; 48000 of 4800000 frames prints 1.000.
  std::snprintf(percent, sizeof(percent), "%.3f",
                total == 0 ? 0.0 : static_cast<double>(frame_pos) * 100.0 / static_cast<double>(total));
  // completed wins over started, so a completed run reads final whatever started holds.
  const char* phase = s.completed.load(kRelaxed) ? "final" : s.started.load(kRelaxed) ? "progress" : "waiting";
  // The frequency and duration are fixed text, not read from the status.
  return "role=" + role + " phase=" + phase + " source=testtone frequency_hz=1000 duration_seconds=100" +
         " tone_channels=" + std::to_string(s.tone_channels.load(kRelaxed)) + " started=" + bit(s.started) +
         " completed=" + bit(s.completed) + " stopped=" + bit(s.stopped) + " pass=" + bit(s.pass) +
         " transport_drained=" + bit(s.transport_drained) + " frame_pos=" + u(frame_pos) + " total_frames=" + u(total) +
         " percent=" + percent + " accepted_packets=" + u(s.accepted_packets.load(kRelaxed)) +
         " expected_packets=" + u(s.expected_packets.load(kRelaxed)) + " pad_frames=" + u(s.pad_frames.load(kRelaxed)) +
         " actual_rtp_packets=" + u(s.actual_rtp_packets.load(kRelaxed)) +
         " actual_alac_packets=" + u(s.actual_alac_packets.load(kRelaxed)) +
         " actual_rtp_egress_frames=" + u(s.actual_rtp_egress_frames.load(kRelaxed)) +
         " drain_wait_us=" + u(s.drain_wait_us.load(kRelaxed)) + " unix_ms=" + u(unix_ms) +
         " writer=worker_side_ipc_thread producer_hotpath_file_io=false\n";
}

void qozypro_dualmoon_tonetest_workers2_worker_write_status_file(const std::string& role, const std::string& path) {
  // The enabled flag is checked here, so outside a tone run this writes nothing even with a path.
  if (path.empty() || !g_dualmoon_tonetest_workers2_status.enabled.load()) return;
  dualmono_ipc_write_file_quiet(path, dualmoon_tonetest_status_line(role, now_unix_ms()));
}

}  // namespace qov
