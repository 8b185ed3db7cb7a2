#pragma once
// The pair-source broker of the supervisor: one capture of the output monitor
// for both legs of a stereo pair. Each 352-frame block becomes one pair
// record written into the named pipe of each leg, so both legs get identical
// records with identical serials on one pair clock. A bridge fills capture
// stalls with silent records, never ahead of the pair clock; a capture that
// ends is reopened with a growing delay (8 short captures end the pair); a
// leg that takes no record for 2 s ends the pair (transport fault).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "sources/capture_consumer.hpp"
#include "sources/source_types.hpp"

namespace qov {

extern std::atomic<bool> g_alpha09_pair_broker_stop;
extern std::mutex g_alpha09_pair_broker_mu;  // guards g_alpha09_pair_broker_thread (worker_entry.hpp)

// Makes both pipes (mode 0600; the paths lie in the launch's private folder)
// and starts the broker thread. Stops any earlier broker first.
bool qoalpha09_pair_source_broker_start(const std::string& left_fifo, const std::string& right_fifo,
                                        int endpoint_ordinal, const std::string& endpoint_id, uint16_t base_rtp_seq,
                                        uint32_t base_rtp_ts);
// Stops and joins the broker and removes its pipes. Idempotent.
void qoalpha09_pair_source_broker_stop();
// The write end of a pipe, opened without blocking once a reader has it
// open; -1 after the reader wait, on the stop flag or on another error.
int qoalpha09_open_fifo_writer_wait(const std::string& path);

// The capture the broker runs (the PipeWire capture unless a test replaces it).
using PairCaptureFn = std::function<WasapiLoopbackResult(const WasapiLoopbackConfig&, std::atomic<bool>& stop,
                                                         const CaptureBlockCallback& on_block)>;
void set_pair_broker_capture_for_test(PairCaptureFn capture);  // empty = the PipeWire capture

// Times of the broker; tests shorten the long ones.
struct PairBrokerTimings {
  std::chrono::milliseconds reader_wait{30000};
  std::chrono::milliseconds write_wait{2000};
  std::chrono::milliseconds reopen_step{250};
};
void set_pair_broker_timings_for_test(const PairBrokerTimings& timings);
PairBrokerTimings pair_broker_default_timings();

// Writes all of data to fd (a write interrupted by a signal goes on); false
// at the first failing write, with err its error number (0 when a write
// took nothing without naming an error).
bool pair_broker_write_all(int fd, const uint8_t* data, std::size_t size, int& err);
// One record to both pipes: both writes are made, left first, so neither leg
// ever gets a record the other could have had; a SIGPIPE they raised on this
// thread (where it is blocked) is taken back. False when either failed, with
// err the error number of the first failing write (0 when both succeeded).
bool pair_broker_write_both(int left_fd, int right_fd, const uint8_t* data, std::size_t size, int& err);

// The number of samples dropped from a backlog of `samples` (more than 16
// records' worth keeps the newest 8 whole records); 0 when none.
std::size_t pair_broker_backlog_trim(std::size_t samples);
// retries after a capture that wrote `records`: +1 below 257 records, else 1.
int pair_broker_next_retries(int retries, uint64_t records);
// Nominal steady time of record `serial` on the pair clock.
uint64_t pair_broker_record_due_ns(uint64_t pair_start_mono_ns, uint64_t serial);

}  // namespace qov
