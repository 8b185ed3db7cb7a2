#include "session/setup_record_texts.hpp"

namespace qov {

std::string qozypro_setup_record_proof_summary(const SetupRecordProof& proof) {
  // A type-96 stream may run without a timing port, so 0 is printed as it is.
  return "record_status=" + std::to_string(proof.record_status) +
         " setup1_eventPort=" + std::to_string(proof.event_port) +
         " setup2_dataPort=" + std::to_string(proof.setup2.data_port) +
         " setup2_controlPort=" + std::to_string(proof.setup2.control_port) +
         " setup2_timingPort=" + std::to_string(proof.setup2.timing_port) +
         " setup2_timingPort_optional_for_type96=true";
}

}  // namespace qov
