#pragma once
// The texts the window's actions log, kept apart from the GTK handlers so
// that their exact form is checked without a window.
#include <cstdint>
#include <string>

#include "pipeline/buffer_profile.hpp"

namespace qov {

// The buffer profile a combo index asks for: index 1 MusicStreaming_2000ms,
// anything else Monitoring_60ms.
AirRxBufferProfile profile_for_combo_index(int index);

// "qoVASKgtk LIVE_BUFFER_PROFILE_SET ..." for a profile change while a
// session is (busy) or is not running.
std::string live_buffer_profile_set_line(const LatencyProfileSpec& spec, bool busy);
// "qoAP_ WIP016H10_POLICY_LIFECYCLE: ..." logged beside it while busy.
std::string policy_lifecycle_pending_line(uint64_t session_id, const char* label);

std::string setup2_schema_gui_selected_line();
std::string t103_contract_probe_toggle_line();
std::string ip_family_gui_selected_line(bool prefer_ipv6);
std::string host_ipv6_preflight_warning_line();

// Test tone switched on (channel mode "mono" or "stereo") or off.
std::string test_tone_button_on_line(const char* channel_mode);
std::string test_tone_button_off_line();

// The tone channel count of the tone channel combo's index: 1 for the first
// entry ("Mono duplicated to stereo"), else 2.
uint32_t tone_channels_for_combo_index(int index);

}  // namespace qov
