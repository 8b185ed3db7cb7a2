// What the quit signals leave behind, in this process on the test's X
// server: a signal the process was started with ignored (nohup) stays
// ignored; the first quit signal ends the window, and from then on SIGTERM
// and SIGHUP are absorbed (a logout sends both) while SIGINT has its default
// action again, so a second Ctrl-C ends a teardown that hangs; the exit
// after the tray's Quit holds them the same way before it joins. (The whole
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

class QuitSignalTest : public test::WindowTest {
 protected:
  void TearDown() override { remove_gui_quit_signals(); }
};

const char* const kAbsorbedPrefix = "qoVASKgtk QUIT_SIGNAL_ABSORBED: ";

// Raises the signal and waits until the main loop has absorbed it; the
// process living on is the point (a signal with its default action would
// have ended it here).
void expect_absorbed(int number, const char* name) {
  const std::string line = std::string(kAbsorbedPrefix) + "signal=" + name + " reason=quit_under_way";
  const std::size_t before = test::logged_lines_starting(line).size();
  ASSERT_EQ(raise(number), 0);
  EXPECT_TRUE(test::pump_until([&] { return test::logged_lines_starting(line).size() == before + 1; }, 10000))
      << name << " was not absorbed";
}

TEST_F(QuitSignalTest, ASigintEndsTheWindowThenSigtermIsAbsorbedAndSigintIsDefault) {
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
  // The signal's source goes once its handler has returned.
  ASSERT_TRUE(test::pump_until([] { return disposition_of(SIGINT) == D::Default; }, 10000));
  EXPECT_EQ(dispositions(), (std::vector<D>{D::Handled, D::Default, D::Ignored}));
  expect_absorbed(SIGTERM, "SIGTERM");
  EXPECT_EQ(
      test::logged_lines_starting("qoVASKgtk QUIT_SIGNAL: "),
      std::vector<std::string>{"qoVASKgtk QUIT_SIGNAL: signal=SIGINT action=stop_then_quit stop_source=GtkMainExit"});
  {
    std::lock_guard lock(g_stop_audit.mu);
    EXPECT_EQ(g_stop_audit.source, "GtkMainExit");
    EXPECT_EQ(g_stop_audit.detail, "gtk_quit_signal_sigint");
  }
  EXPECT_EQ(finish_gui_after_main_loop(), 0);
  EXPECT_EQ(dispositions(), (std::vector<D>{D::Handled, D::Default, D::Ignored}));
}

// A logout: SIGTERM starts the quit, the SIGHUP that follows is absorbed,
// during the quit and in the exit's joins alike.
TEST_F(QuitSignalTest, SigtermThenSighupEndsTheWindowOnce) {
  install_gui_quit_signals();
  EXPECT_EQ(dispositions(), (std::vector<D>{D::Handled, D::Handled, D::Handled}));
  test::clear_logged_lines();
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_TRUE(test::pump_until([] { return g_ui.window == nullptr; }, 10000)) << "SIGTERM did not end the window";
  ASSERT_TRUE(test::pump_until([] { return disposition_of(SIGINT) == D::Default; }, 10000));
  EXPECT_EQ(dispositions(), (std::vector<D>{D::Handled, D::Default, D::Handled}));
  expect_absorbed(SIGHUP, "SIGHUP");
  expect_absorbed(SIGTERM, "SIGTERM");
  EXPECT_EQ(
      test::logged_lines_starting("qoVASKgtk QUIT_SIGNAL: "),
      std::vector<std::string>{"qoVASKgtk QUIT_SIGNAL: signal=SIGTERM action=stop_then_quit stop_source=GtkMainExit"});
  {
    std::lock_guard lock(g_stop_audit.mu);
    EXPECT_EQ(g_stop_audit.detail, "gtk_quit_signal_sigterm");
  }
  EXPECT_EQ(finish_gui_after_main_loop(), 0);
  EXPECT_EQ(dispositions(), (std::vector<D>{D::Handled, D::Default, D::Handled}));
  // With no loop left to run them, they are still taken and nothing ends.
  ASSERT_EQ(raise(SIGHUP), 0);
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_EQ(test::logged_lines_starting("qoVASKgtk QUIT_SIGNAL: ").size(), 1u);
}

TEST_F(QuitSignalTest, TheExitAfterTheTrayQuitHoldsTheSignalsForTheEnd) {
  install_gui_quit_signals();
  EXPECT_EQ(dispositions(), (std::vector<D>{D::Handled, D::Handled, D::Handled}));
  qovask_tray_quit_cb(nullptr, nullptr);
  EXPECT_EQ(g_ui.window, nullptr);
  test::clear_logged_lines();
  EXPECT_EQ(finish_gui_after_main_loop(), 0);
  EXPECT_EQ(dispositions(), (std::vector<D>{D::Handled, D::Default, D::Handled}));
  expect_absorbed(SIGTERM, "SIGTERM");
  expect_absorbed(SIGHUP, "SIGHUP");
  EXPECT_TRUE(test::logged_lines_starting("qoVASKgtk QUIT_SIGNAL: ").empty());
}

}  // namespace
}  // namespace qov
