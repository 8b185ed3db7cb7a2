// A handler of the real window meets memory running out inside GTK's own
// main loop: the meter's draw handler, as GTK emits "draw" for a frame. GTK
// goes on with the emission, the loop keeps running and the window keeps
// working once memory is back.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/failing_allocation.hpp"
#include "ui/console_view.hpp"
#include "ui/window_test_fixture.hpp"

namespace qov {
namespace {

using test::buffer_text;
using test::clear_logged_lines;
using test::logged_lines_starting;
using test::WindowTest;

// One frame of the meter drawn with a memory fault: the fault begins as
// GTK starts the "draw" emission (an emission hook runs before every
// handler) and ends in a handler connected after the window's own.
struct FaultedFrame {
  const test::ThreadMemoryFault* fault = nullptr;
  bool begun = false;
  bool ended = false;
};

gboolean begin_fault(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
  auto* frame = static_cast<FaultedFrame*>(data);
  if (!frame->begun && g_value_get_object(&params[0]) == g_ui.meter_area) {
    frame->begun = true;
    frame->fault->entry();
  }
  return TRUE;
}

gboolean end_fault(GtkWidget*, cairo_t*, gpointer data) {
  auto* frame = static_cast<FaultedFrame*>(data);
  if (frame->begun && !frame->ended) {
    test::fail_allocations_on_this_thread(false);
    frame->ended = true;
  }
  return FALSE;
}

TEST_F(WindowTest, MeterDrawRunningOutOfMemoryLeavesTheLoopAndTheWindowWorking) {
  const guint draw_signal = g_signal_lookup("draw", GTK_TYPE_WIDGET);
  for (const test::ThreadMemoryFault& fault : test::kThreadMemoryFaults) {
    SCOPED_TRACE(fault.name);
    clear_logged_lines();
    FaultedFrame frame;
    frame.fault = &fault;
    const std::function<bool()> frame_ended = [&frame] { return frame.ended; };
    const gulong hook = g_signal_add_emission_hook(draw_signal, 0, begin_fault, &frame, nullptr);
    const gulong after = g_signal_connect_after(g_ui.meter_area, "draw", G_CALLBACK(end_fault), &frame);
    gtk_widget_queue_draw(g_ui.meter_area);
    // A throw into GTK would have ended the process here.
    const bool ended = test::pump_until(frame_ended, 10000);
    g_signal_handler_disconnect(g_ui.meter_area, after);
    g_signal_remove_emission_hook(draw_signal, hook);
    test::fail_allocations_on_this_thread(false);
    ASSERT_TRUE(ended) << "no frame of the meter was drawn";

    // The emission went on past the failed frame, and its line says what
    // happened when one could be built.
    const std::vector<std::string> lines = logged_lines_starting("qoVASKgtk GTK_HANDLER_EXCEPTION:");
    if (fault.handler_can_log) {
      EXPECT_EQ(lines, std::vector<std::string>{"qoVASKgtk GTK_HANDLER_EXCEPTION: handler=level_meter_draw "
                                                "what=\"std::bad_alloc\" action=frame_skipped"});
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front();
    }

    // With memory back the loop and the window go on: the next frame is
    // drawn whole, the console refresh shows what was logged, and a button
    // does its work.
    EXPECT_TRUE(test::pump_until_drawn(g_ui.meter_area, 10000));
    EXPECT_EQ(poll_ui(nullptr), G_SOURCE_CONTINUE);
    const std::string view = buffer_text(g_ui.log_buffer);
    for (const std::string& line : lines) EXPECT_NE(view.find(line), std::string::npos) << line;
    gtk_button_clicked(GTK_BUTTON(main_window_buttons().refresh));
    EXPECT_EQ(logged_lines_starting("Refresh PipeWire Output Sinks: count=").size(), 1u);
    EXPECT_EQ(logged_lines_starting("qoVASKgtk GTK_HANDLER_EXCEPTION:"), lines);
    EXPECT_TRUE(test::pump_pending(5000));
    EXPECT_TRUE(gtk_widget_get_visible(g_ui.window));
  }
}

// The master slider moved while memory runs out at each of its handler's
// allocations in turn: whichever one fails, the leg sliders still answer the
// user afterwards (a half-done mirror of the master must not leave them
// ignoring every move).
TEST_F(WindowTest, MasterVolumeRunningOutOfMemoryLeavesTheLegSlidersWorking) {
  bool handler_finished = false;
  for (unsigned allowed = 0; allowed < 400 && !handler_finished; ++allowed) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    clear_logged_lines();
    const double master_db = allowed % 2 == 0 ? -20.0 : -25.0;
    test::fail_allocations_on_this_thread_after(allowed);
    gtk_range_set_value(GTK_RANGE(g_ui.master_scale), master_db);
    test::fail_allocations_on_this_thread(false);
    handler_finished = !logged_lines_starting("qoVASKgtk LIVE_SOFTWARE_VOLUME_SET").empty();

    const double leg_db = allowed % 2 == 0 ? -40.0 : -41.0;
    gtk_range_set_value(GTK_RANGE(g_ui.left_leg_scale), leg_db);
    EXPECT_NEAR(gtk_range_get_value(GTK_RANGE(g_ui.left_leg_scale)), leg_db, 1e-9);
    char want[64];
    std::snprintf(want, sizeof want, "L leg %.1f dBFS", leg_db);
    const std::string label = gtk_label_get_text(GTK_LABEL(g_ui.left_leg_label));
    EXPECT_EQ(label.rfind(want, 0), 0u) << label;
  }
  EXPECT_TRUE(handler_finished) << "the master handler never ran to its end";
}

}  // namespace
}  // namespace qov
