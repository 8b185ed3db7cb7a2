/*
 * Builds a pair launch request from Play's arguments and passes it to the pair launcher. It also
 * installs that function, the worker stop and the two volume functions as the window's hooks. Only
 * a fresh launch reads the window's leg channel selects and leg sliders; a relaunch leaves those
 * request fields at their defaults.
 */
#include "dualmono/supervisor_hooks.hpp"

#include <gtk/gtk.h>

#include <optional>

#include "dualmono/live_leg_volume.hpp"
#include "dualmono/pair_launch.hpp"
#include "dualmono/supervisor_stop.hpp"
#include "playback/stop_requests.hpp"
#include "ui/capture_controls.hpp"
#include "ui/pair_launch_hook.hpp"
#include "ui/ui_widgets.hpp"
#include "ui/volume_fanout_hook.hpp"

namespace qov {

namespace {

// A missing widget or one that is not a GtkRange gives nullopt, leaving that leg without a slider
// value.
std::optional<double> leg_slider_db(GtkWidget* scale) {
  if (scale == nullptr || !GTK_IS_RANGE(scale)) return std::nullopt;
  return gtk_range_get_value(GTK_RANGE(scale));
}

}  // namespace

bool qozypro_dualmono7_supervisor_launch_ab(const AirRxDevice& left, const AirRxDevice& right, AudioSourceMode source,
                                            const std::string& audio_path, bool loop_audio_file, int tone_channels,
                                            int endpoint_ordinal, const std::string& endpoint_id, double volume_db,
                                            uint32_t seconds, bool recovery_launch) {
  PairLaunchRequest r;
  r.left = left;
  r.right = right;
  r.source = source;
  r.audio_path = audio_path;
  r.loop_audio_file = loop_audio_file;
  r.tone_channels = tone_channels;
  r.endpoint_ordinal = endpoint_ordinal;
  r.endpoint_id = endpoint_id;
  r.volume_db = volume_db;
  r.seconds = seconds;
  r.recovery_launch = recovery_launch;
  // A relaunch plays what was saved at the first launch and the gain latch;
  // only a fresh launch reads the window.
  if (!recovery_launch) {
    r.ui_left_channel_select = g_dualmono7_left_leg_channel_select.load();
    r.ui_right_channel_select = g_dualmono7_right_leg_channel_select.load();
    r.ui_left_leg_db = leg_slider_db(g_ui.left_leg_scale);
    r.ui_right_leg_db = leg_slider_db(g_ui.right_leg_scale);
  }
  // Returns the launcher's result: true only when both workers launched.
  return dualmono7_supervisor_launch_pair(r);
}

// Sets four hooks: the pair launch, the worker stop, the master volume fan-out and the live leg
// volume.
void install_dualmono_supervisor_hooks() {
  set_dualmono_pair_launch_hook(&qozypro_dualmono7_supervisor_launch_ab);
  set_dualmono_worker_stop_hook(&qozypro_dualmono7_supervisor_stop_workers_impl);
  set_master_volume_fanout_hook(&dualmono7_fan_out_master_volume);
  set_live_leg_volume_hook(&qozygtk_dualmono7_set_live_leg_volume);
}

}  // namespace qov
