/*
 * Turns the file router's pump result into the file source machine's end input and writes the log
 * entries around a feed. The end entry finishes the machine that the begin entry opened, so begin
 * must run before the router call and end after it. Each entry is built from the machine's own
 * lines followed by its summary line, and goes to tx_log as one write.
 */
#include "sources/file_source_session.hpp"

#include "core/log_sink.hpp"

namespace qov {

namespace {
const char* flag(bool b) { return b ? "true" : "false"; }
}  // namespace

// Copies only the outcome flags and frame counts; result.error is not carried over and shows up
// only in the evidence line.
FileSourceFeedEnd file_source_feed_end(const FileSourcePumpResult& result) {
  FileSourceFeedEnd end;
  end.natural_eof = result.natural_eof;
  end.stop_requested = result.stop_requested;
  end.open_failed = result.open_failed;
  end.decode_failed = result.decode_failed;
  end.decoded_frames = result.decoded_frames;
  end.consumed_frames = result.consumed_frames;
  end.remaining_private_queue_frames = result.remaining_private_queue_frames;
  return end;
}

void file_source_fsm_log_begin(QoZyproFileSourceMachine& machine) {
  std::string text;
  file_source_machine_open(machine, text);
  tx_log(text + machine.one_line("qoAP_ WIP016H7_FILE_SOURCE_FSM_BEGIN") + "\n");
}

void file_source_fsm_log_end(QoZyproFileSourceMachine& machine, const FileSourcePumpResult& result,
                             PcmReservoir& reservoir) {
  std::string text;
  file_source_machine_finish(machine, file_source_feed_end(result), text);
  // Written before the machine's entry, so it comes first in the log. The downstream core frame
  // count is read from the reservoir at this moment, not taken from the result.
  tx_log(std::string("qoAP_ RC3A_FILE_FSM_FINALIZATION_EVIDENCE: natural_eof=") + flag(result.natural_eof) +
         " stop_requested=" + flag(result.stop_requested) + " open_failed=" + flag(result.open_failed) +
         " decoded_frames=" + std::to_string(result.decoded_frames) +
         " consumed_frames=" + std::to_string(result.consumed_frames) +
         " remaining_private_queue_frames=" + std::to_string(result.remaining_private_queue_frames) +
         " downstream_hanoi_frames=" + std::to_string(reservoir.hanoi_core_frames_snapshot()) +
         " decode_failed=" + flag(result.decode_failed) + " decode_error=" + result.error);
  tx_log(text + machine.one_line("qoAP_ WIP016H7_FILE_SOURCE_FSM_END") + "\n");
}

}  // namespace qov
