/*
 * Builds the fixed log lines of the window's actions as plain strings, along with two combo-index
 * mappings. Each function only formats its arguments and touches no shared state, so a GTK handler
 * passes in the chosen values and logs what comes back.
 */
#include "ui/action_lines.hpp"

namespace qov {

AirRxBufferProfile profile_for_combo_index(int index) {
  // Only index 1 gives the 2000 ms profile; index 0 and -1 (no active row) both give Monitoring60.
  return index == 1 ? kProfileMusicStreaming2000 : kProfileMonitoring60;
}

// busy picks the policy text: true says the change waits for the next session, false says it was
// applied to idle playback control.
std::string live_buffer_profile_set_line(const LatencyProfileSpec& spec, bool busy) {
  return std::string("qoVASKgtk LIVE_BUFFER_PROFILE_SET label=") + spec.label +
         " push_frames=" + std::to_string(spec.push_frames) +
         " requested_prebuffer_frames=" + std::to_string(spec.prebuffer_frames) +
         " wasapi_effective_prebuffer_frames=" + std::to_string(spec.wasapi_prebuffer_frames) +
         " active_session=" + (busy ? "true" : "false") + " reason=gtk_changed policy=" +
         (busy ? "WIP016H10_policy_lifecycle_pending_next_session_no_midstream_mutation"
               : "applied_to_idle_playback_control");
}

// The label is quoted in the line; the session id is the one whose policy stays unchanged.
std::string policy_lifecycle_pending_line(uint64_t session_id, const char* label) {
  return "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=" + std::to_string(session_id) + " ui_requested_change=\"" +
         std::string(label) +
         "\" active_session_policy_unchanged=true applies_to_next_session=true mutable_mid_session=false";
}

// Fixed text: it always reports index 0, the automatic Type96 schema.
std::string setup2_schema_gui_selected_line() {
  return "AP2_SETUP2_CANDIDATE_SCHEMA_GUI_SELECTED: index=0 label=\"Auto: production D Type96/PT96\" "
         "lab_ap2_t103_compiled=false applies_to_next_playback_session=true current_active_stream_unchanged=true "
         "production_type96_unchanged=true";
}

// Fixed text: it always reports enabled=false, whatever the toggle shows.
std::string t103_contract_probe_toggle_line() {
  return "qoAP_T103_CONTRACT_PROBE_TOGGLE: enabled=false lab_ap2_t103_compiled=false default=false "
         "hidden_lab_only=true not_official=true brute_force=false whitelist_only=true "
         "fresh_rtp_blocked_until_setup2_record_ok=true applies_to_next_playback_session=true";
}

std::string ip_family_gui_selected_line(bool prefer_ipv6) {
  return std::string("qoVASKgtk IP_FAMILY_GUI_SELECTED: prefer_ipv6_endpoint=") + (prefer_ipv6 ? "true" : "false") +
         " gui_authority=true ipv4_fallback_allowed=true applies_to_next_playback_session=true "
         "current_active_stream_unchanged=true";
}

std::string host_ipv6_preflight_warning_line() {
  return "qoVASKgtk HOST_IPV6_PREFLIGHT_WARNING: checkbox_remains_selected_for_user_intent=true "
         "next_playback_will_auto_fallback_to_ipv4_until_host_ipv6_ready=true";
}

std::string test_tone_button_on_line(const char* channel_mode) {
  return std::string("qoAP_ WIP09_TEST_TONE_BUTTON: active=true color=lime frequency_hz=1000 level_dbfs=-6 "
                     "duration_seconds=100 channel_mode=") +
         channel_mode + " action=start_playback_with_test_tone_source";
}

std::string test_tone_button_off_line() {
  return "qoAP_ WIP09_TEST_TONE_BUTTON: active=false color=default action=stop_playback";
}

// Only index 0 maps to mono, so -1 (no active row) gives 2 channels.
uint32_t tone_channels_for_combo_index(int index) { return index == 0 ? 1u : 2u; }

}  // namespace qov
