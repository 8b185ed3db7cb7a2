#pragma once
// The fixture of the in-process window tests: every line logged is kept for
// the test, GTK starts on the launcher's X server (no display fails the test)
// and the window is built as gtk_main_entry builds it, without the loop.
#include <gtest/gtest.h>

#include <string>

#include "core/env.hpp"
#include "ui/main_window.hpp"
#include "ui/ui_widgets.hpp"
#include "ui/window_test_support.hpp"

namespace qov::test {

inline void keep_every_log_line() {
  std::string reason;
  ASSERT_TRUE(env_set("QOZYGTK_GUI_VERBOSE_LOG", "1", reason)) << reason;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keep_every_log_line();
    ASSERT_TRUE(init_gtk_for_test()) << "no X display: the window tests run under tests/ui/with_xvfb.sh";
    build_main_window();
    ASSERT_NE(g_ui.window, nullptr);
    // The leg meter labels as the build left them: the 1 s label refresh may
    // already rewrite them during the pump on a loaded machine.
    built_left_meter_text_ = gtk_label_get_text(GTK_LABEL(g_ui.left_meter_label));
    built_right_meter_text_ = gtk_label_get_text(GTK_LABEL(g_ui.right_meter_label));
    // On screen before any case looks at it: mapped, so allocated too.
    ASSERT_TRUE(pump_until([] { return gtk_widget_get_mapped(g_ui.window) != FALSE; }, 10000))
        << "the window was not mapped";
  }

  std::string built_left_meter_text_;
  std::string built_right_meter_text_;
};

}  // namespace qov::test
