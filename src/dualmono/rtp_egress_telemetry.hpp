#pragma once
// The worker's record of when its audio packets left. The RTP sender thread
// notes every media packet it sent in full (atomics only: no lock, no
// allocation, no file); the worker's file-IPC thread turns the record into
// phase "rtp_egress" of the leg's sync status file about ten times a second.
// Every process has the record; only a worker configures it, and an
// unconfigured record makes the note do nothing.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "sources/source_types.hpp"

namespace qov {

struct QoZyproDualmoonSyncRtpEgress1WorkerState {
  std::mutex mu;  // guards the five configuration fields below
  std::string role;
  std::string sync_epoch;
  std::string sync_status_file;
  AudioSourceMode source_mode = AudioSourceMode::PipeWireOutputMonitor;
  int channel_select = 0;

  std::atomic<bool> configured{false};
  std::atomic<bool> first_egress_logged{false};
  std::atomic<uint64_t> start_call_qpc{0};
  std::atomic<uint64_t> first_rtp_qpc{0};
  std::atomic<uint64_t> first_rtp_qpc_freq{0};
  std::atomic<uint64_t> first_rtp_packet_index{0};
  std::atomic<uint64_t> first_rtp_source_frame_index{0};
  std::atomic<uint64_t> first_rtp_frame_delta{0};
  std::atomic<uint32_t> first_rtp_timestamp{0};
  std::atomic<uint32_t> first_rtp_seq{0};
  std::atomic<uint64_t> last_rtp_qpc{0};
  std::atomic<uint64_t> last_rtp_qpc_freq{0};
  std::atomic<uint64_t> last_rtp_packet_index{0};
  std::atomic<uint64_t> last_rtp_source_frame_index{0};
  std::atomic<uint64_t> last_rtp_frame_delta{0};
  std::atomic<uint32_t> last_rtp_timestamp{0};
  std::atomic<uint32_t> last_rtp_seq{0};
};

extern QoZyproDualmoonSyncRtpEgress1WorkerState g_dualmoon_sync_rtp_egress1_worker;

// Stores the worker's settings, clears both egress groups and the start-call
// time, arms the record when the path is not empty, installs the note in the
// RTP sender and logs the configuration line.
void qozypro_dualmoon_sync_rtp_egress1_configure_worker(const std::string& role, const std::string& sync_epoch,
                                                        const std::string& sync_status_file, AudioSourceMode source,
                                                        int channel_select);
// The sender's note of one media packet sent in full.
void qozypro_dualmoon_sync_rtp_egress1_note_rtp_egress(uint64_t qpc, uint64_t qpc_freq, uint16_t rtp_seq,
                                                       uint32_t rtp_timestamp, uint32_t frame_delta,
                                                       uint64_t packet_index, uint64_t source_frame_index);
// The phase "rtp_egress" line of the record as it stands.
std::string dualmoon_rtp_egress_status_line(uint64_t unix_ms);
// Writes that line once a packet has left; logs the one first-egress line
// when allowed and not logged since the last configure.
void qozypro_dualmoon_sync_rtp_egress1_worker_write_status_file_once(bool allow_first_egress_line);

}  // namespace qov
