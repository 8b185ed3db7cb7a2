// What the quit signals leave behind, in this process on the test's X
// server: a signal the process was started with ignored (nohup) stays
// ignored; the first quit signal ends the window and gives all three their
// default action back, so a second one ends a teardown that hangs; and after
// the tray's Quit the exit gives them back too, before it joins. (The whole
// end of a streaming GUI by each signal is shown in window_session_test.)
#include <gtest/gtest.h>

#include <signal.h>

#include <ostream>
#include <string>
#include <vector>

#include "diagnostics/stop_audit.hpp"
#include "ui/main_window.hpp"
#include "ui/quit_signals.hpp"
#include "ui/tray_icon.hpp"
#include "ui/ui_widgets.hpp"
#include "ui/window_test_fixture.hpp"

namespace qov {
namespace {

enum class Disposition { Default, Ignored, Handled };

void PrintTo(Disposition d, std::ostream* os) {
  *os << (d == Disposition::Default ? "default" : d == Disposition::Ignored ? "ignored" : "handled");
}

Disposition disposition_of(int number) {
  struct sigaction current {};
  EXPECT_EQ(sigaction(number, nullptr, &current), 0);
  if (current.sa_handler == SIG_DFL) return Disposition::Default;
  if (current.sa_handler == SIG_IGN) return Disposition::Ignored;
  return Disposition::Handled;
}

std::vector<Disposition> dispositions() {
  return {disposition_of(SIGTERM), disposition_of(SIGINT), disposition_of(SIGHUP)};
}

using D = Disposition;

class QuitSignalTest : public test::WindowTest {};

TEST_F(QuitSignalTest, AQuitSignalEndsTheWindowAndGivesTheDefaultsBack) {
  // As nohup starts a program.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGHUP, &ignore, nullptr), 0);
  install_gui_quit_signals();
  EXPECT_EQ(dispositions(), (std::vector<D>{D::Handled, D::Handled, D::Ignored}));

  test::clear_logged_lines();
  ASSERT_EQ(raise(SIGINT), 0);
  ASSERT_TRUE(test::pump_until([] { return g_ui.window == nullptr; }, 10000)) << "SIGINT did not end the window";
  EXPECT_EQ(g_ui.tray_icon, nullptr);
  EXPECT_FALSE(g_qovask_tray_runtime_available);
  EXPECT_EQ(
      test::logged_lines_starting("qoVASKgtk QUIT_SIGNAL: "),
      std::vector<std::string>{"qoVASKgtk QUIT_SIGNAL: signal=SIGINT action=stop_then_quit stop_source=GtkMainExit"});
  {
    std::lock_guard lock(g_stop_audit.mu);
    EXPECT_EQ(g_stop_audit.source, "GtkMainExit");
    EXPECT_EQ(g_stop_audit.detail, "gtk_quit_signal_sigint");
  }
  // The signal's source goes once its handler has returned.
  ASSERT_TRUE(test::pump_until([] { return disposition_of(SIGINT) == D::Default; }, 10000));
  EXPECT_EQ(dispositions(), (std::vector<D>{D::Default, D::Default, D::Ignored}));
  EXPECT_EQ(finish_gui_after_main_loop(), 0);
  EXPECT_EQ(dispositions(), (std::vector<D>{D::Default, D::Default, D::Ignored}));
}

TEST_F(QuitSignalTest, TheExitAfterTheTrayQuitGivesTheDefaultsBack) {
  install_gui_quit_signals();
  EXPECT_EQ(dispositions(), (std::vector<D>{D::Handled, D::Handled, D::Handled}));
  qovask_tray_quit_cb(nullptr, nullptr);
  EXPECT_EQ(g_ui.window, nullptr);
  EXPECT_EQ(finish_gui_after_main_loop(), 0);
  EXPECT_EQ(dispositions(), (std::vector<D>{D::Default, D::Default, D::Default}));
}

}  // namespace
}  // namespace qov
