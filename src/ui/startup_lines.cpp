/*
 * Supplies the fixed text lines the window logs while it starts, and the test for whether a
 * GTK_THEME value asks for the Windows theme. Most functions return constant strings.
 * gui_build_ready_lines is the exception: it evaluates two env_enabled switches on each call and
 * writes their state as true or false. gui_ready_lines places the T103 alignment banner just
 * before the closing "Ready." line. Nothing here keeps state, and the caller alone decides when
 * each line is logged.
 */
#include "ui/startup_lines.hpp"

#include "core/build_identity.hpp"
#include "core/env.hpp"
#include "core/text.hpp"
#include "session/t103_plan.hpp"

namespace qov {

namespace {
// Spells a bool the way the key=value lines expect, e.g. env_force_own=true or
// env_force_own=false.
const char* tf(bool b) { return b ? "true" : "false"; }
}  // namespace

// The value is lower-cased first, so "WIN32" and "Win32:dark" match. rfind(prefix, 0) can only
// match at position 0, which makes it a starts-with test: "win32:dark" matches, while "mywin32"
// and "win32x" do not.
bool gtk_theme_value_is_win32(const std::string& value) {
  const std::string lower = qozypro_dualmoon_workers1_ascii_lower(value);
  return lower == "win32" || lower.rfind("win32:", 0) == 0;
}

std::string gui_theme_fix_line() {
  return "qoVASKgtk ALPHA04_LINUX_GTK_THEME_AND_VOLUME_FIX: forced_win32_theme=false native_fedora_gtk3=true "
         "volume_scale_css=true master_to_worker_atomic_ipc=true";
}

// The range, 0.1 dB step, 1100-step count and -33.0 default repeat volume_grid.hpp's constants as
// plain text. Changing the grid does not change this line, so the two must be edited together.
std::string gui_volume_policy_line() {
  return "qoVASKgtk VOLUME_SLIDER_DBFS_POLICY: range=-110.0..0.0dBFS drag_keyboard_step_db=0.1 "
         "mouse_wheel_step_db=0.5 wheel_event_consumed=true smooth_scroll_accumulated=true step_count=1100 "
         "default_snap=-33.0dBFS safe_start=true min_width_px=280 expands_with_main_window=true coarse_ticks=20dB "
         "fine_ticks=5dB backend_gain_conversion=pow10(db/20)_attenuation_only";
}

std::string gui_fine_wheel_policy_line() {
  return "qoVASKgtk ALPHA17A_GAIN_FINE_WHEEL_POLICY: master_db_per_detent=0.5 left_db_per_detent=0.5 "
         "right_db_per_detent=0.5 gtk_default_scroll_consumed=true smooth_scroll_accumulated=true "
         "drag_keyboard_grid_db=0.1 safety_goal=avoid_coarse_gain_jump_audio_shock";
}

// linear_gain is 10^(-33/20), about 0.0224. It is written out as text, not computed from
// kVolumeDbSafeDefault.
std::string gui_safe_initial_gain_line() {
  return "qoVASKgtk ALPHA17A_SAFE_INITIAL_GAIN: master_db=-33.0 left_db=-33.0 right_db=-33.0 "
         "linear_gain=0.0223872114 rationale=startup_audio_shock_protection user_adjustable=true max_db=0.0 "
         "recovery_uses_live_alpha16_gain_latch=true";
}

std::string gui_receiver_volume_removed_line() {
  return "qoAP_ WIN015_SECOND_RECEIVER_VOLUME_CONTROL_REMOVED: only_source_dbfs_slider_remains=true "
         "receiver_SET_PARAMETER_volume_disabled=true";
}

std::string gui_unified_shell_ready_line() {
  return "qoVASKgtk DUALMONO7_UNIFIED_SHELL_CONTROLS_READY: per_leg_destination_dropdowns=true "
         "per_leg_channel_dropdowns=true per_leg_volume_sliders=true per_leg_meter_labels=true "
         "shared_wasapi_capture_clock_target=false two_worker_processes=true absolute_start_schedule=true "
         "supervisor_gain_meter_ipc=dualmoon_patch1_background_meter_ipc "
         "replicates_two_instance_workaround_inside_one_shell=true";
}

// Both switches are read each time this is called, so the lines show their state when the lines
// are built.
std::vector<std::string> gui_build_ready_lines() {
  const bool force_own = env_enabled("QOZYGTK_FORCE_OWN_ALAC352");
  const bool oracle_gate = env_enabled("QOALAC352_GUI_ORACLE_GATEOK_FULL_CHAIN");
  // The first line joins the product line and GUI title from build_identity. The codec line starts
  // from std::string so that + concatenates strings rather than trying to add two char pointers.
  return {
      "qoAP_ VERSION_PROOF: version=" + qozeqx_product_line() + " gui_title=" + qozeqx_gui_title() +
          " session_health=true strict_guard=true disk_silent=true crash_disk=false",
      "qoAP_ RC1_GUI_READY: context_menu=true wrap=true obsolete_buttons_removed=true crash_context=true",
      "qoVASK RECEIVER_TREE_READY: receiver_tree=true pair_or_single=true wasapi_loopback_sender=true "
      "bonjour_mdns_ipv4_ipv6=true",
      "qoVASKgtk NETWORK_SAFE_RTP_GUARD: rtx_cache=profile_dynamic socket_buffers=best_effort "
      "rtp_clock_untouched=true",
      "qoVASKgtk STOP_SOURCE_AUDIT_READY: typed_stop=true stale_guard=true worker_exception_fails=true",
      "qoAP_ GUI_PATCH_PROOF: rtp_clock_untouched=true feedback_untouched=true meter=25hz lab_modes=guarded",
      "qoAP_ CODEC_BACKEND_DROPDOWN_READY: production_modes=0_4 lab=guarded default=mode0_native_apple_PT96",
      "qoAP_ LOGGING_POLICY_READY: qozeqx=false qoZEQrt=false qoALAC=false hotpath=false context_menu=true "
      "worker_scans=true",
      std::string("qoVASKgtk CODEC_BACKEND_DROPDOWN_READY: modes=prod0_4 lab_guarded=true env_force_own=") +
          tf(force_own) + " env_oracle_gate=" + tf(oracle_gate),
      "qoVASK DISK_LOGS_READY: qozeqx=false qoZEQrt=false qoALAC=false hotpath=false latcreep=false "
      "crash_guard=false release_total_disk_silent=true sidecar=false diagnostics_ui=false",
  };
}

// The banner from the T103 plan is the only text in this list not fixed here, and "Ready." stays
// last.
std::vector<std::string> gui_ready_lines() {
  return {
      "qoVASKgtk STEREO_LEVEL_METER_READY: source=DualMoon_worker_meter draw=25hz poll=25hz label=1hz",
      "qoVASKgtk LATENCY_GOVERNOR_READY: profiles=60ms,2000ms ceiling=8pkt/2816f packet=352 patch10c=true "
      "pt85_pt84_resync=true no_flush_rebuild=true",
      "qoAP_RC1 PRODUCT_DEFAULTS_READY: file=2000ms wasapi=60ms tone=60ms alac=auto_native_apple lab_guards=off "
      "exp30=false strict_m11=true",
      qo_t103_alignment_banner(),
      "Ready.",
  };
}

std::string gui_scale_factor_fix_line() {
  return "qoVASKgtk ALPHA05_GTK_SCALE_FACTOR_FIX: tray_creation_after_window_realize=true "
         "wayland_legacy_tray_skipped=true popup_uses_pointer_api=true";
}

}  // namespace qov
