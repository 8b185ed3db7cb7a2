/*
 * Holds the main window's button, toggle and combo handlers, each running its body inside
 * fix40_gtk_callback_guard under a readable label. Play, Stop and Scan delegate to bodies that the
 * tray menu shares. The settings handlers write g_state, either under g_state.mu or through its
 * atomics, and log a line describing the change. Stop always goes through window_stop_body, which
 * records crash context and an audible-render mark before asking for the release.
 */
#include "ui/window_actions.hpp"

#include "core/crash_context.hpp"
#include "core/log_sink.hpp"
#include "playback/audible_render_mark.hpp"
#include "discovery/host_ipv6_preflight.hpp"
#include "playback/alac_lane_selection.hpp"
#include "playback/session_globals.hpp"
#include "playback/stop_requests.hpp"
#include "state/shared_state.hpp"
#include "state/sink_publish.hpp"
#include "ui/action_lines.hpp"
#include "ui/callback_guard.hpp"
#include "ui/capture_controls.hpp"
#include "ui/play_action.hpp"
#include "ui/scan_action.hpp"
#include "ui/ui_widgets.hpp"
#include "ui/window_helpers.hpp"

namespace qov {

// Both marks are written before the release starts, so they are on record whatever the release
// does.
void window_stop_body() {
  patch5_log_crash_context("gtk_stop_button", "Stop_Release_HomePod", "pre_release");
  patch5_emit_audible_render_failure_mark("gtk_stop_button_pre_release");
  stop_release_homepod();
}

void on_play(GtkButton*, gpointer) { fix40_gtk_callback_guard("Start Streaming", [] { on_play_impl(); }); }

void on_stop(GtkButton*, gpointer) {
  fix40_gtk_callback_guard("Stop Streaming / Release HomePod", [] { window_stop_body(); });
}

void on_scan(GtkButton*, gpointer) {
  fix40_gtk_callback_guard("Bonjour Scan", [] { on_scan_impl_async("Bonjour Scan"); });
}

void on_combined(GtkButton*, gpointer) {
  fix40_gtk_callback_guard("Combined Scan", [] { on_scan_impl_async("Combined Scan"); });
}

void on_refresh(GtkButton*, gpointer) {
  fix40_gtk_callback_guard("Refresh PipeWire Endpoints", [] {
    // The refresh comes first, so the combo is filled from the freshly published endpoint list.
    refresh_wasapi_endpoints();
    populate_wasapi_endpoint_combo();
  });
}

void on_test_tone_toggled(GtkToggleButton* toggle, gpointer) {
  fix40_gtk_callback_guard("Test Tone 1 kHz / 100s toggle", [toggle] {
    const bool on = gtk_toggle_button_get_active(toggle) != FALSE;
    // The label and CSS class follow the toggle. A missing widget skips only these cosmetics, not
    // the state change below.
    if (g_ui.test_tone_toggle != nullptr) {
      GtkStyleContext* style = gtk_widget_get_style_context(g_ui.test_tone_toggle);
      gtk_button_set_label(GTK_BUTTON(g_ui.test_tone_toggle), on ? "Stop Test Tone" : "Test Tone 1 kHz / 100s");
      if (on) {
        gtk_style_context_add_class(style, "qov-test-tone-active");
      } else {
        gtk_style_context_remove_class(style, "qov-test-tone-active");
      }
    }
    // Turning the tone off clears the flag under the lock and then releases the session. The early
    // return keeps an off toggle from starting playback.
    if (!on) {
      {
        std::lock_guard lock(g_state.mu);
        g_state.test_tone_enabled = false;
      }
      tx_log(test_tone_button_off_line());
      stop_release_homepod();
      return;
    }
    // Channels and the enable flag are stored together under one lock before on_play_impl runs, so
    // playback sees both. A channel count of 1 logs as mono; any other count logs as stereo.
    const uint32_t channels = tone_channels_for_combo_index(combo_active_index(g_ui.tone_channel_combo));
    {
      std::lock_guard lock(g_state.mu);
      g_state.tone_channels = channels;
      g_state.test_tone_enabled = true;
    }
    if (g_ui.source_combo != nullptr) gtk_combo_box_set_active(GTK_COMBO_BOX(g_ui.source_combo), 2);
    tx_log(test_tone_button_on_line(channels == 1 ? "mono" : "stereo"));
    on_play_impl();
  });
}

void on_profile_changed(GtkComboBox* combo, gpointer) {
  fix40_gtk_callback_guard("buffer profile changed", [combo] {
    const AirRxBufferProfile profile = profile_for_combo_index(gtk_combo_box_get_active(combo));
    const LatencyProfileSpec spec = latency_profile_spec(profile);
    // busy is read before the store. The g_state profile changes either way, so the next session
    // starts with it, while a running one only gets the pending line.
    const bool busy = g_state.playback_active.load();
    {
      std::lock_guard lock(g_state.mu);
      g_state.buffer_profile = profile;
    }
    // A running session keeps its values; an idle control takes them at once.
    if (!busy) g_state.playback.set_buffer_profile(spec.push_frames, spec.prebuffer_frames);
    tx_log(live_buffer_profile_set_line(spec, busy));
    if (busy) tx_log(policy_lifecycle_pending_line(g_current_playback_session_id.load(), spec.label));
  });
}

void on_alac_backend_mode_changed(GtkComboBox* combo, gpointer) {
  fix40_gtk_callback_guard("ALAC backend mode changed",
                           [combo] { apply_alac_backend_mode_env_and_state(gtk_combo_box_get_active(combo), "gtk_changed"); });
}

// Whatever the combo shows, the stored schema is 0; only the log line records that a choice was
// made.
void on_setup2_candidate_schema_changed(GtkComboBox*, gpointer) {
  fix40_gtk_callback_guard("AP2 SETUP2 candidate schema changed", [] {
    {
      std::lock_guard lock(g_state.mu);
      g_state.setup2_candidate_schema = 0;
    }
    tx_log(setup2_schema_gui_selected_line());
  });
}

void on_prefer_ipv6_toggled(GtkToggleButton* toggle, gpointer) {
  fix40_gtk_callback_guard("prefer IPv6 endpoint toggled", [toggle] {
    const bool on = gtk_toggle_button_get_active(toggle) != FALSE;
    // Stored atomically without g_state.mu. The host IPv6 probe runs on the GTK thread at every
    // toggle, and the warning appears only when turning on a host that is not ready.
    g_state.prefer_ipv6.store(on);
    tx_log(ip_family_gui_selected_line(on));
    const QoHostIpv6Preflight probe = qozygtk_probe_host_ipv6_preflight();
    tx_log(probe.audit_line(on));
    tx_log(probe.prompt_line(on));
    if (on && !probe.ready_for_ipv6_preference()) tx_log(host_ipv6_preflight_warning_line());
  });
}

void on_enable_t103_contract_probe_toggled(GtkToggleButton* toggle, gpointer) {
  fix40_gtk_callback_guard("hidden Type103 contract probe toggled", [toggle] {
    // The probe cannot be switched on: switching it back off runs this
    // handler once more (nested) with the check already off.
    gtk_toggle_button_set_active(toggle, FALSE);
    {
      std::lock_guard lock(g_state.mu);
      // The state flag is forced off together with the check, so the probe stays disabled whatever
      // the toggle was set to.
      g_state.type103_contract_probe = false;
    }
    tx_log(t103_contract_probe_toggle_line());
  });
}

}  // namespace qov
