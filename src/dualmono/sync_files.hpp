#pragma once
// The two files of the READY/GO start barrier of a stereo pair. A worker
// reports its progress in its sync status file (phases "ready", "started",
// "rtp_egress", and one exit phase); the supervisor's barrier publishes the
// common start time of both legs in the go file. Each is one line of
// blank-separated key=value tokens in a fixed order. "qpc" values are
// steady-clock nanoseconds, comparable across the processes of the machine.
#include <cstdint>
#include <string>

#include "sources/source_types.hpp"

namespace qov {

inline constexpr uint64_t kDualmoonQpcFreq = 1000000000ULL;

// The supervisor's copy of one leg's sync status file.
struct QoZyproDualmoonSyncBarrier1Status {
  std::string role;
  std::string phase;
  std::string sync_epoch;
  std::string source;
  uint64_t ready_qpc = 0;
  uint64_t start_call_qpc = 0;
  uint64_t first_rtp_qpc = 0;
  uint64_t first_rtp_qpc_freq = 0;
  uint64_t first_rtp_qpc_us = 0;
  uint64_t first_rtp_packet_index = 0;
  uint64_t first_rtp_source_frame_index = 0;
  uint64_t first_rtp_frame_delta = 0;
  uint64_t last_rtp_qpc = 0;
  uint64_t last_rtp_qpc_us = 0;
  uint64_t last_rtp_packet_index = 0;
  uint64_t last_rtp_source_frame_index = 0;
  uint64_t last_rtp_frame_delta = 0;
  uint32_t first_rtp_timestamp = 0;
  uint32_t last_rtp_timestamp = 0;
  uint16_t first_rtp_seq = 0;
  uint16_t last_rtp_seq = 0;
  uint64_t unix_ms = 0;
};

// The line of phases ready, started and the two exit phases.
std::string dualmoon_sync_status_line(const std::string& role, const std::string& sync_epoch, const std::string& phase,
                                      AudioSourceMode source, int channel_select, uint64_t ready_qpc,
                                      uint64_t start_call_qpc, uint64_t unix_ms);
// Writes that line to path (nothing for an empty path); reports nothing.
void qozypro_dualmoon_sync_barrier1_write_worker_status_file(const std::string& path, const std::string& role,
                                                             const std::string& sync_epoch, const std::string& phase,
                                                             AudioSourceMode source, int channel_select,
                                                             uint64_t ready_qpc, uint64_t start_call_qpc);

// Reads a status line of any phase into out (which is never cleared: a key
// not in the text keeps its value). False for an empty path, a file that is
// missing or refused, a known number key without a number, or a line
// without both role and phase.
bool qozypro_dualmoon_sync_barrier1_parse_status_file(const std::string& path, QoZyproDualmoonSyncBarrier1Status& out);
bool dualmoon_sync_parse_status_text(const std::string& text, QoZyproDualmoonSyncBarrier1Status& out);

// The go file of a pair.
struct QoZyproDualmoonSyncGo {
  std::string sync_epoch;
  uint64_t target_qpc = 0;
  uint64_t left_ready_qpc = 0;
  uint64_t right_ready_qpc = 0;
  std::string reason;  // "both_workers_ready" or "ready_timeout_fail_open"
};
std::string dualmoon_sync_go_line(const QoZyproDualmoonSyncGo& go, uint64_t unix_ms);
// Writes the go line to path; false when nothing was written.
bool qozypro_dualmoon_sync_barrier1_write_go_file(const std::string& path, const QoZyproDualmoonSyncGo& go);

// A go file as a waiting worker judges it.
enum class GoFileVerdict {
  NotYet,      // missing, empty, or no usable target yet: poll again
  OtherEpoch,  // the go of another launch: ignored
  Refused,     // malformed or hostile: ignored, with a reason
  Accepted,
};
const char* go_file_verdict_name(GoFileVerdict v);

// A worker never waits longer than this for a target after it saw it: the
// barrier plans its target a fraction of a second after its decision.
inline constexpr uint64_t kGoTargetMaxAheadNs = 10ULL * 1000000000ULL;

struct GoFileReading {
  GoFileVerdict verdict = GoFileVerdict::NotYet;
  uint64_t target_qpc = 0;
  std::string file_epoch;
  std::string reason;  // why it is not accepted ("" when accepted)
};
// Judges the text of a go file for a worker with worker_epoch at steady time
// now_qpc: the last sync_epoch and target_qpc count; a target of 0 or none is
// "not yet"; a target that is not a plain decimal number, or that lies more
// than kGoTargetMaxAheadNs ahead, is refused; the file is accepted when its
// epoch or the worker's is empty or the two are equal.
GoFileReading dualmoon_sync_judge_go_text(const std::string& text, const std::string& worker_epoch, uint64_t now_qpc);
// The same for the file at path.
GoFileReading dualmoon_sync_read_go_file(const std::string& path, const std::string& worker_epoch, uint64_t now_qpc);

}  // namespace qov
