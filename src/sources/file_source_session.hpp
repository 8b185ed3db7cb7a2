#pragma once
// What the session thread logs around the file source router: the file
// source machine opened before the call, and after it the finalization
// evidence and the machine fed with the router's result.
#include "pipeline/pcm_reservoir.hpp"
#include "policy/file_source_machine.hpp"
#include "sources/file_source_result.hpp"

namespace qov {

// FileIdle -> DecoderOpening -> Prebuffering, logged as one entry ending in
// the "qoAP_ WIP016H7_FILE_SOURCE_FSM_BEGIN" summary.
void file_source_fsm_log_begin(QoZyproFileSourceMachine& machine);

// The FINALIZATION_EVIDENCE line (with the reservoir's core frames), then one
// entry: the machine's lines and the "qoAP_ WIP016H7_FILE_SOURCE_FSM_END"
// summary.
void file_source_fsm_log_end(QoZyproFileSourceMachine& machine, const FileSourcePumpResult& result,
                             PcmReservoir& reservoir);

FileSourceFeedEnd file_source_feed_end(const FileSourcePumpResult& result);

}  // namespace qov
