#pragma once
// Fixed identification texts of the handshake machines, logged once per
// session so that a log shows which control-plane guards the build carries.
#include <string>

namespace qov {

const char* qozypro_wip016b_statemachine_translation_unit();
// The banner the session thread logs when it sets up its policy machines.
std::string qozypro_wip016h8_control_plane_fsm_banner();

}  // namespace qov
