// The gain sliders. The master slider snaps itself onto the 0.1 dB grid,
// mirrors its value onto both leg sliders (quietly), stores the playback
// gain, sets the gain of every stream this process runs, latches the legs
// for a pair relaunch and hands the value to the supervisor for its workers.
// A leg slider sets its label and hands its gain to the live leg volume. The
// wheel moves any of them 0.5 dB per detent. GTK main thread only.
#include "ui/gain_sliders.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "core/log_sink.hpp"
#include "core/scope_exit.hpp"
#include "pipeline/stream_handle.hpp"
#include "playback/session_globals.hpp"
#include "state/shared_state.hpp"
#include "ui/callback_guard.hpp"
#include "ui/gain_latch.hpp"
#include "ui/gain_wheel.hpp"
#include "ui/master_gain.hpp"
#include "ui/ui_widgets.hpp"
#include "ui/volume_fanout_hook.hpp"
#include "ui/volume_grid.hpp"

namespace qov {

bool g_qov_volume_ui_sync_in_progress = false;

namespace {
constexpr const char* kWheelAccumulatorKey = "qov-alpha17a-smooth-scroll-accum";
}  // namespace

std::string qozygtk_format_volume_db_gain(double db, float gain) {
  char buf[128];
  std::snprintf(buf, sizeof(buf), "%.1f dBFS  gain=%.6f  steps=1100  safe-default=-33.0 dBFS", db,
                static_cast<double>(gain));
  return buf;
}

void qozygtk_dualmono7_update_leg_volume_label(bool is_left, double db, float gain) {
  GtkWidget* label = is_left ? g_ui.left_leg_label : g_ui.right_leg_label;
  if (label == nullptr) return;
  gtk_label_set_text(GTK_LABEL(label), leg_volume_label_text(is_left, db, gain).c_str());
}

namespace {

gboolean scroll_fine(GtkWidget* slider, GdkEventScroll* event, gpointer role_data) {
  if (slider == nullptr || !GTK_IS_RANGE(slider) || event == nullptr) return FALSE;
  const char* role = role_data != nullptr ? static_cast<const char*>(role_data) : "unknown";
  auto* acc = static_cast<double*>(g_object_get_data(G_OBJECT(slider), kWheelAccumulatorKey));
  int detents = 0;
  switch (event->direction) {
    case GDK_SCROLL_UP:
    case GDK_SCROLL_DOWN:
      detents = event->direction == GDK_SCROLL_UP ? 1 : -1;
      if (acc != nullptr) *acc = 0.0;
      break;
    case GDK_SCROLL_SMOOTH: {
      if (acc == nullptr) {
        acc = static_cast<double*>(g_try_malloc0(sizeof(double)));
        if (acc == nullptr) return TRUE;
        g_object_set_data_full(G_OBJECT(slider), kWheelAccumulatorKey, acc, g_free);
      }
      const SmoothScrollStep step = smooth_scroll_detents(*acc, event->delta_y);
      if (!step.step) return TRUE;
      detents = step.detents;
      break;
    }
    default:
      return TRUE;
  }
  GtkRange* range = GTK_RANGE(slider);
  const double before = qozygtk_volume_db_snap(gtk_range_get_value(range));
  const double after = gain_wheel_target_db(before, detents);
  if (std::fabs(after - before) > 1e-5) gtk_range_set_value(range, after);
  tx_log(gain_fine_wheel_line(role, detents, before, after));
  return TRUE;
}

}  // namespace

gboolean qozygtk_gain_slider_scroll_fine(GtkWidget* slider, GdkEventScroll* event, gpointer role_data) {
  // A failed wheel step is still taken as handled: the scale's own scroll
  // would move the gain by its own wheel step, several dB, where a detent may
  // move it 0.5 dB.
  return gtk_handler_contained("gain_slider_wheel", TRUE, "wheel_event_consumed",
                               [=] { return scroll_fine(slider, event, role_data); });
}

void on_volume_changed(GtkRange* range, gpointer) {
  static bool programmatic_snap = false;
  // The adjustment's "value-changed" does not recurse: a value set from
  // inside the handler is emitted again AFTER it returns, with the snapped
  // value that this call has already applied. That repeat is skipped, so a
  // change off the grid does its work once.
  static bool snap_repeat_pending = false;
  static double snap_repeat_value = 0.0;
  if (programmatic_snap) return;
  if (snap_repeat_pending) {
    snap_repeat_pending = false;
    if (gtk_range_get_value(range) == snap_repeat_value) return;
  }
  fix40_gtk_callback_guard("volume value-changed", [range] {
    const double v = gtk_range_get_value(range);
    // A value that is not a number never becomes a gain (GTK's own clamps
    // would turn it into full scale).
    if (!std::isfinite(v)) {
      tx_log("qoVASKgtk LIVE_SOFTWARE_VOLUME_REFUSED: reason=slider_value_not_finite");
      return;
    }
    double s = qozygtk_volume_db_snap(v);
    if (std::fabs(v - s) > 1e-5) {
      programmatic_snap = true;
      gtk_range_set_value(range, s);
      programmatic_snap = false;
      snap_repeat_pending = true;
      snap_repeat_value = gtk_range_get_value(range);
    }
    const float gain = qozygtk_volume_gain_from_db(s);
    if (g_ui.master_label != nullptr) {
      gtk_label_set_text(GTK_LABEL(g_ui.master_label), qozygtk_format_volume_db_gain(s, gain).c_str());
    }
    {
      // Cleared on every way out: a leg label that memory kept from being
      // built must not leave the leg sliders deaf to the user.
      g_qov_volume_ui_sync_in_progress = true;
      const ScopeExit sync_done([] { g_qov_volume_ui_sync_in_progress = false; });
      for (bool left : {true, false}) {
        GtkWidget* leg = left ? g_ui.left_leg_scale : g_ui.right_leg_scale;
        if (leg == nullptr) continue;
        gtk_range_set_value(GTK_RANGE(leg), s);
        qozygtk_dualmono7_update_leg_volume_label(left, s, gain);
      }
    }

    const std::optional<MasterGainApply> a = master_gain_apply(gain);
    if (!a) return;  // unreachable for a snapped value; kept as the refusal
    g_state.playback.set_volume(a->applied);

    LiveVolumeLineInput line;
    line.db2 = a->db2;
    line.gain = a->gain;
    {
      std::lock_guard lock(g_active_handle_mu);
      StreamHandle* handles[] = {g_active_handle, g_active_pair_left_handle, g_active_pair_right_handle};
      for (StreamHandle* h : handles) {
        if (h != nullptr) h->set_volume(a->applied);
      }
      line.single = g_active_handle != nullptr;
      line.pair_left = g_active_pair_left_handle != nullptr;
      line.pair_right = g_active_pair_right_handle != nullptr;
      line.session_id = line.single ? g_active_handle_session_id : g_active_pair_session_id;
    }
    tx_log(live_software_volume_line(line));

    g_alpha16_left_gain_mdb.store(a->latch_mdb);
    g_alpha16_right_gain_mdb.store(a->latch_mdb);
    const uint64_t revision = g_alpha16_gain_latch_revision.fetch_add(1) + 1;
    const double latched = gain_latch_db_from_mdb(a->latch_mdb);
    tx_log(gain_state_change_line("master", revision, latched, latched));

    // Pair launch configuration and the workers' control files live with the
    // supervisor, above the window.
    fan_out_master_volume(qozygtk_volume_db_snap(a->db3));
  });
}

namespace {
void leg_changed(GtkRange* range, bool is_left) {
  if (g_qov_volume_ui_sync_in_progress) return;
  const double db = qozygtk_volume_db_snap(gtk_range_get_value(range));
  const float gain = qozygtk_volume_gain_from_db(db);
  qozygtk_dualmono7_update_leg_volume_label(is_left, db, gain);
  set_live_leg_volume(is_left, gain, is_left ? "gtk_left_leg_slider" : "gtk_right_leg_slider");
}
}  // namespace

void on_dualmono7_left_volume_changed(GtkRange* range, gpointer) {
  fix40_gtk_callback_guard("dualmono7 left volume value-changed", [range] { leg_changed(range, true); });
}

void on_dualmono7_right_volume_changed(GtkRange* range, gpointer) {
  fix40_gtk_callback_guard("dualmono7 right volume value-changed", [range] { leg_changed(range, false); });
}

}  // namespace qov
