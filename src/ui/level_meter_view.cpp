// The level meter area and the leg level labels. The drawing itself is
// ui/meter_drawing (cairo only); here it is fed from g_level_meter, read once
// per frame without a lock (levels of two neighbouring blocks may mix).
#include "ui/level_meter_view.hpp"

#include <chrono>
#include <string>

#include "diagnostics/level_meter.hpp"
#include "ui/callback_guard.hpp"
#include "ui/leg_meter_labels.hpp"
#include "ui/meter_drawing.hpp"
#include "ui/ui_widgets.hpp"

namespace qov {

gboolean draw_stereo_level_meter(GtkWidget* widget, cairo_t* cr, gpointer) {
  // A frame that fails is left as far as it was drawn; the next refresh,
  // 40 ms later, draws it whole again.
  return gtk_handler_contained("level_meter_draw", FALSE, "frame_skipped", [widget, cr] {
    MeterLevels levels;
    levels.rms_left_db = g_level_meter.rms_left_db.load(std::memory_order_relaxed);
    levels.rms_right_db = g_level_meter.rms_right_db.load(std::memory_order_relaxed);
    levels.peak_left_db = g_level_meter.peak_left_db.load(std::memory_order_relaxed);
    levels.peak_right_db = g_level_meter.peak_right_db.load(std::memory_order_relaxed);
    draw_stereo_meter(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget), levels);
    return FALSE;
  });
}

gboolean level_meter_refresh_25hz(gpointer) {
  return gtk_handler_contained("level_meter_timer", G_SOURCE_CONTINUE, "timer_continues", [] {
    if (g_ui.meter_area != nullptr) gtk_widget_queue_draw(g_ui.meter_area);
    return G_SOURCE_CONTINUE;
  });
}

void qozygtk_dualmono7_refresh_leg_meter_labels() {
  static LegMeterLabelRefresh refresh;
  const auto now_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // A missing label keeps its last text, so it is never "changed".
  const std::string left = g_ui.left_meter_label != nullptr
                               ? leg_meter_label_text(true, g_dualmono7_left_leg_meter_db.load(),
                                                      g_dualmono7_left_leg_peak_db.load())
                               : refresh.last_left_text;
  const std::string right = g_ui.right_meter_label != nullptr
                                ? leg_meter_label_text(false, g_dualmono7_right_leg_meter_db.load(),
                                                       g_dualmono7_right_leg_peak_db.load())
                                : refresh.last_right_text;
  const LegMeterLabelRefresh::Update u = refresh.step(now_ms, left, right);
  if (u.set_left) gtk_label_set_text(GTK_LABEL(g_ui.left_meter_label), left.c_str());
  if (u.set_right) gtk_label_set_text(GTK_LABEL(g_ui.right_meter_label), right.c_str());
}

gboolean dualmoon_meter_text_refresh_1hz(gpointer) {
  // One failed second does not stop the labels: the timer keeps running.
  return gtk_handler_contained("leg_meter_label_timer", G_SOURCE_CONTINUE, "timer_continues", [] {
    qozygtk_dualmono7_refresh_leg_meter_labels();
    return G_SOURCE_CONTINUE;
  });
}

}  // namespace qov
