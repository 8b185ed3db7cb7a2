#pragma once
// The short SETUP/RECORD proof fragment that the playback session prints in
// its handshake result and refusal lines. No newline, no lock.
#include <string>

#include "session/stream_config.hpp"

namespace qov {

// "record_status=<n> setup1_eventPort=<p> setup2_dataPort=<p>
// setup2_controlPort=<p> setup2_timingPort=<p>
// setup2_timingPort_optional_for_type96=true"
std::string qozypro_setup_record_proof_summary(const SetupRecordProof& proof);

}  // namespace qov
