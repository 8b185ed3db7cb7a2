// The tray icon on a real X server: without a tray host the probe gives up
// after its 2000 ms check and closing the window iconifies it; with trayer
// (an XEmbed tray host, started and stopped by its process id) the icon
// embeds, closing hides the window, a click shows it again and Quit ends the
// GUI with its threads joined.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/env.hpp"
#include "discovery/scan_thread.hpp"
#include "peer/private_netns.hpp"
#include "playback/session_globals.hpp"
#include "state/shared_state.hpp"
#include "support/real_component.hpp"
#include "ui/main_window.hpp"
#include "ui/tray_icon.hpp"
#include "ui/ui_widgets.hpp"
#include "ui/window_test_support.hpp"

namespace qov {
namespace {

using test::clear_logged_lines;
using test::logged_lines;
using test::logged_lines_starting;
using test::pump_until;

bool program_installed(const char* name) {
  const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Whether some client owns the system-tray selection of screen 0, which is
// how an XEmbed tray host announces itself.
bool tray_selection_owned() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return false;
  const Atom selection = XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False);
  const bool owned = XGetSelectionOwner(dpy, selection) != None;
  XCloseDisplay(dpy);
  return owned;
}

// trayer on the test's X server, stopped by its pid when the test ends.
class TrayHost {
 public:
  test::ComponentSetup start(std::string& reason) {
    if (!program_installed("trayer")) {
      reason = "trayer is not installed (bash scripts/setup installs it)";
      return test::ComponentSetup::unavailable;
    }
    pid_ = fork();
    if (pid_ < 0) {
      reason = "fork failed";
      return test::ComponentSetup::failed;
    }
    if (pid_ == 0) {
      const int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
      }
      execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
             "--SetDockType", "true", "--expand", "true", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Generous: the machine may be loaded by parallel builds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!tray_selection_owned()) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        reason = "trayer ended before it owned the tray selection";
        return test::ComponentSetup::failed;
      }
      if (std::chrono::steady_clock::now() >= until) {
        reason = "trayer did not own the tray selection within 30 s";
        return test::ComponentSetup::failed;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return test::ComponentSetup::ready;
  }

  ~TrayHost() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

std::size_t index_of_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return i;
  }
  return lines.size();
}

bool window_visible() { return g_ui.window != nullptr && gtk_widget_get_visible(g_ui.window) != FALSE; }

void build_window_for_test() {
  std::string reason;
  ASSERT_TRUE(env_set("QOZYGTK_GUI_VERBOSE_LOG", "1", reason)) << reason;
  ASSERT_TRUE(test::init_gtk_for_test()) << "no X display: the window tests run under tests/ui/with_xvfb.sh";
  build_main_window();
  ASSERT_NE(g_ui.window, nullptr);
}

TEST(TrayTest, WithoutATrayHostTheProbeGivesUpAndCloseIconifies) {
  ASSERT_FALSE(tray_selection_owned()) << "the test's own X server has no tray host";
  build_window_for_test();
  ASSERT_EQ(logged_lines_starting("qoVASK TRAY_PROBE: gtk_status_icon=true backend=x11 awaiting_embed=true").size(),
            1u)
      << ::testing::PrintToString(logged_lines_starting("qoVASK TRAY"));
  ASSERT_NE(g_ui.tray_icon, nullptr);

  // Nothing is decided before the one-shot check runs from the main loop.
  EXPECT_TRUE(logged_lines_starting("qoVASK TRAY_UNAVAILABLE:").empty());
  ASSERT_TRUE(pump_until([] { return !logged_lines_starting("qoVASK TRAY_UNAVAILABLE:").empty(); }, 20000));
  EXPECT_EQ(logged_lines_starting("qoVASK TRAY_UNAVAILABLE:"),
            std::vector<std::string>{
                "qoVASK TRAY_UNAVAILABLE: legacy_xembed_host=false action=close_minimizes_instead_of_hiding"});
  EXPECT_EQ(g_ui.tray_icon, nullptr);
  EXPECT_FALSE(g_qovask_tray_runtime_available);
  EXPECT_TRUE(logged_lines_starting("qoVASK TRAY_EMBEDDED:").empty());

  // Closing the window asks to iconify it and keeps it: never hidden, never
  // destroyed, streaming goes on.
  clear_logged_lines();
  gtk_window_close(GTK_WINDOW(g_ui.window));
  ASSERT_TRUE(pump_until([] { return !logged_lines_starting("qoVASK TRAY_FALLBACK_MINIMIZE:").empty(); }, 5000));
  EXPECT_EQ(logged_lines_starting("qoVASK TRAY_FALLBACK_MINIMIZE:"),
            std::vector<std::string>{"qoVASK TRAY_FALLBACK_MINIMIZE: tray_embedded=false main_window_hidden=false "
                                     "streaming_continues=true"});
  EXPECT_TRUE(logged_lines_starting("qoVASK TRAY_HIDE:").empty());
  ASSERT_NE(g_ui.window, nullptr);
  EXPECT_TRUE(window_visible());
}

TEST(TrayTest, EmbeddedIconHidesAndShowsTheWindowAndQuitEndsTheGui) {
  TrayHost host;
  std::string reason;
  QOV_REQUIRE_COMPONENT(host.start(reason), "tray host (trayer)", reason);
  build_window_for_test();
  ASSERT_NE(g_ui.tray_icon, nullptr);
  ASSERT_TRUE(pump_until([] { return !logged_lines_starting("qoVASK TRAY_EMBEDDED:").empty(); }, 20000))
      << "the icon was not found embedded by the 2000 ms check";
  EXPECT_EQ(logged_lines_starting("qoVASK TRAY_EMBEDDED:"),
            std::vector<std::string>{"qoVASK TRAY_EMBEDDED: gtk_status_icon=true close_hides_window=true"});
  EXPECT_TRUE(logged_lines_starting("qoVASK TRAY_UNAVAILABLE:").empty());
  EXPECT_TRUE(g_qovask_tray_runtime_available);
  EXPECT_TRUE(tray_icon_is_embedded_now());
  EXPECT_STREQ(gtk_status_icon_get_title(g_ui.tray_icon), "qoVASK");
  gchar* tooltip = gtk_status_icon_get_tooltip_text(g_ui.tray_icon);
  EXPECT_STREQ(tooltip, "qoVASK - PipeWire output audio to AirPlay/HomePod");
  g_free(tooltip);

  // Close hides the window; a click on the icon brings it back.
  clear_logged_lines();
  gtk_window_close(GTK_WINDOW(g_ui.window));
  ASSERT_TRUE(pump_until([] { return !window_visible(); }, 5000));
  EXPECT_EQ(logged_lines_starting("qoVASK TRAY_HIDE:"),
            std::vector<std::string>{
                "qoVASK TRAY_HIDE: main_window_hidden=true tray_embedded=true streaming_continues=true"});
  EXPECT_TRUE(logged_lines_starting("qoVASK TRAY_FALLBACK_MINIMIZE:").empty());
  g_signal_emit_by_name(g_ui.tray_icon, "activate");
  EXPECT_TRUE(pump_until(window_visible, 5000)) << "the click on the icon did not show the window";
  EXPECT_EQ(logged_lines_starting("qoVASK TRAY_SHOW: main_window_presented=true").size(), 1u);

  // The menu: five items in order; "Show qoVASK" shows the hidden window.
  GtkWidget* menu = qovask_tray_menu_new();
  g_object_ref_sink(menu);
  const std::vector<test::MenuItemInfo> items = test::menu_items(menu);
  std::vector<std::string> labels;
  for (const auto& item : items) labels.push_back(item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Show qoVASK", "Start Streaming", "Stop Streaming", "Bonjour Scan",
                                              "Quit qoVASK"}));
  ASSERT_EQ(items.size(), 5u);
  gtk_widget_hide(g_ui.window);
  clear_logged_lines();
  gtk_menu_item_activate(GTK_MENU_ITEM(items[0].item));
  EXPECT_TRUE(window_visible());
  EXPECT_EQ(logged_lines_starting("qoVASK TRAY_SHOW: main_window_presented=true").size(), 1u);

  // Quit: crash context, the stop and release, window and icon gone, then
  // the exit joins and returns 0.
  clear_logged_lines();
  gtk_menu_item_activate(GTK_MENU_ITEM(items[4].item));
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  const std::vector<std::string> lines = logged_lines();
  const std::size_t ctx = index_of_prefix(lines, "qoVASKgtk KSGAP7_PATCH10C_GTK_CRASH_CONTEXT:");
  const std::size_t release = index_of_prefix(lines, "Stop Streaming / Release HomePod requested.");
  ASSERT_LT(ctx, lines.size());
  ASSERT_LT(release, lines.size());
  EXPECT_LT(ctx, release);
  EXPECT_NE(lines[ctx].find(" phase=tray_quit action=qoVASK detail=stop_then_quit "), std::string::npos) << lines[ctx];
  EXPECT_EQ(g_ui.window, nullptr);
  EXPECT_EQ(g_ui.tray_icon, nullptr);
  EXPECT_FALSE(g_qovask_tray_runtime_available);
  EXPECT_TRUE(g_state.stop_requested.load());
  EXPECT_TRUE(logged_lines_starting("qoVASK TRAY_SKIPPED:").empty());

  EXPECT_EQ(finish_gui_after_main_loop(), 0);
  EXPECT_FALSE(g_scan_thread.joinable());
  EXPECT_FALSE(g_playback_thread.joinable());
}

// The tray icon on an icon theme that ships the two names only in their
// symbolic forms (as newer themes do): the tray is still made, because GTK 3
// carries "multimedia-volume-control" among its own built-in icons, whatever
// the theme. The test's theme is the only directory GTK searches; with the
// full-colour "audio-card" in it, that one is taken first.
struct IconThemeCase {
  const char* label;
  std::vector<std::string> icons;  // the theme's icons
  const char* icon_name;           // the tray icon's name
  bool from_the_theme;             // drawn from the theme's file, else from GTK's own icons
};

void PrintTo(const IconThemeCase& c, std::ostream* os) { *os << c.label; }

class TrayIconTheme : public ::testing::TestWithParam<IconThemeCase> {};

// A theme named QovTrayTest under `root`: its index and a 16 px PNG per icon.
bool write_icon_theme(const std::filesystem::path& root, const std::vector<std::string>& icons, std::string& why) {
  const std::filesystem::path dir = root / "QovTrayTest" / "16x16" / "devices";
  std::filesystem::create_directories(dir);
  std::ofstream index(root / "QovTrayTest" / "index.theme");
  index << "[Icon Theme]\nName=QovTrayTest\nComment=Tray test theme\nDirectories=16x16/devices\n\n"
           "[16x16/devices]\nSize=16\nContext=Devices\nType=Fixed\n";
  if (!index) {
    why = "cannot write index.theme";
    return false;
  }
  GdkPixbuf* pixels = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(pixels, 0x2050a0ff);
  bool ok = true;
  for (const std::string& name : icons) {
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixels, (dir / (name + ".png")).c_str(), "png", &error, nullptr)) {
      why = error != nullptr ? error->message : "png save failed";
      ok = false;
    }
    if (error != nullptr) g_error_free(error);
  }
  g_object_unref(pixels);
  return ok;
}

TEST_P(TrayIconTheme, TheTrayIconIsMadeOnAThemeWithSymbolicIconsOnly) {
  const IconThemeCase c = GetParam();
  std::string reason;
  ASSERT_TRUE(env_set("QOZYGTK_GUI_VERBOSE_LOG", "1", reason)) << reason;
  ASSERT_TRUE(test::init_gtk_for_test()) << "no X display: the window tests run under tests/ui/with_xvfb.sh";
  char root_template[] = "/tmp/qov-icon-theme-XXXXXX";
  ASSERT_NE(mkdtemp(root_template), nullptr);
  const std::filesystem::path root = root_template;
  ASSERT_TRUE(write_icon_theme(root, c.icons, reason)) << reason;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  const std::string root_text = root.string();
  const gchar* search_path[] = {root_text.c_str()};
  gtk_icon_theme_set_search_path(theme, search_path, 1);
  g_object_set(gtk_settings_get_default(), "gtk-icon-theme-name", "QovTrayTest", nullptr);
  // The theme is in force: each of its icons is known, "audio-card" only when it ships it.
  for (const std::string& name : c.icons) EXPECT_TRUE(gtk_icon_theme_has_icon(theme, name.c_str())) << name;
  const bool ships_audio_card =
      std::find(c.icons.begin(), c.icons.end(), std::string("audio-card")) != c.icons.end();
  EXPECT_EQ(gtk_icon_theme_has_icon(theme, "audio-card") != FALSE, ships_audio_card);

  build_main_window();
  ASSERT_NE(g_ui.window, nullptr);
  EXPECT_EQ(logged_lines_starting("qoVASK TRAY_PROBE: gtk_status_icon=true backend=x11 awaiting_embed=true").size(), 1u)
      << ::testing::PrintToString(logged_lines_starting("qoVASK TRAY"));
  EXPECT_TRUE(logged_lines_starting("qoVASK TRAY_UNAVAILABLE:").empty());
  ASSERT_NE(g_ui.tray_icon, nullptr);
  EXPECT_STREQ(gtk_status_icon_get_icon_name(g_ui.tray_icon), c.icon_name);
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, c.icon_name, 24, static_cast<GtkIconLookupFlags>(0));
  ASSERT_NE(info, nullptr);
  const std::string file = gtk_icon_info_get_filename(info) != nullptr ? gtk_icon_info_get_filename(info) : "";
  g_object_unref(info);
  EXPECT_EQ(file.rfind(root_text, 0) == 0, c.from_the_theme) << file;
  std::filesystem::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(
    Themes, TrayIconTheme,
    ::testing::Values(
        IconThemeCase{"FullColourAndSymbolic",
                      {"audio-card", "audio-card-symbolic", "multimedia-volume-control-symbolic"}, "audio-card", true},
        IconThemeCase{"SymbolicOnly",
                      {"audio-card-symbolic", "multimedia-volume-control-symbolic"}, "multimedia-volume-control",
                      false}),
    [](const ::testing::TestParamInfo<IconThemeCase>& info) { return std::string(info.param.label); });

// The tray menu's popup asks GTK for the event that opened it, and GTK hands
// out a copy that holds a reference on the event's window. The popup runs
// here inside the dispatch of a button press, as the icon's popup-menu
// signal runs inside the dispatch of the click; the press goes to a small
// window of the test's own, which nothing else draws or refreshes. Once the
// menu has been cancelled and destroyed, that window holds no reference more
// than before the press: the copy was freed. (The leak checker cannot show
// this one: the copy is allocated inside GDK, whose frames the window tests
// must suppress for GTK's one-time caches.)
gboolean popup_tray_menu_on_press(GtkWidget*, GdkEventButton*, gpointer) {
  qovask_tray_popup_cb(nullptr, 3, GDK_CURRENT_TIME, nullptr);
  return TRUE;
}

// Every event the X server has for this client handled: a queued event
// holds a reference on its window too. Done when a round trip to the server
// brings nothing more to handle (the bound of rounds is a hang guard).
void settle_events() {
  for (int round = 0; round < 100; ++round) {
    gdk_display_sync(gdk_display_get_default());
    if (!gtk_events_pending()) return;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }
  ADD_FAILURE() << "the X server kept sending events";
}

GtkWidget* open_tray_menu() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr && found == nullptr; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child == nullptr || !GTK_IS_MENU(child)) continue;
    const std::vector<test::MenuItemInfo> items = test::menu_items(child);
    if (!items.empty() && items[0].label == "Show qoVASK") found = child;
  }
  g_list_free(all);
  return found;
}

TEST(TrayTest, PopupFreesTheEventItAskedFor) {
  build_window_for_test();
  GtkWidget* target = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(target), 80, 60);
  gtk_widget_add_events(target, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(target, "button-press-event", G_CALLBACK(popup_tray_menu_on_press), nullptr);
  gtk_widget_show_all(target);
  settle_events();
  GdkWindow* win = gtk_widget_get_window(target);
  ASSERT_NE(win, nullptr);

  GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
  press->button.window = GDK_WINDOW(g_object_ref(win));
  press->button.send_event = TRUE;
  press->button.button = 3;
  press->button.time = GDK_CURRENT_TIME;
  press->button.x = 20;
  press->button.y = 20;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(win));
  ASSERT_NE(seat, nullptr);
  gdk_event_set_device(press, gdk_seat_get_pointer(seat));

  const auto popup_and_cancel = [press] {
    gtk_main_do_event(press);
    GtkWidget* menu = open_tray_menu();
    ASSERT_NE(menu, nullptr) << "the popup made no tray menu";
    // Cancelling ends in selection-done, whose handler destroys the menu.
    gtk_menu_shell_cancel(GTK_MENU_SHELL(menu));
    settle_events();
    EXPECT_EQ(open_tray_menu(), nullptr) << "the cancelled menu was not destroyed";
  };
  // The first popup also settles what GTK holds on the window for its own
  // one-time work; from then on every popup must leave the count as it was.
  popup_and_cancel();
  const guint refs_before = G_OBJECT(win)->ref_count;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("popup " + std::to_string(round + 2));
    popup_and_cancel();
    EXPECT_EQ(G_OBJECT(win)->ref_count, refs_before) << "the event copy of a popup still holds the window";
  }
  gdk_event_free(press);
  gtk_widget_destroy(target);
}

// Quit while a scan browses for an hour: the exit's stop ends the browse
// within one receive slice and the join returns at once. The window is
// built first (its X connection stays), then this thread moves into a
// private network namespace with a veth pair, where the scan thread it
// starts browses without reaching any outside network.
TEST(TrayTest, QuitDoesNotWaitForALongScan) {
  build_window_for_test();
  std::string reason;
  QOV_REQUIRE_COMPONENT(test::enter_private_netns(reason), "private network namespace", reason);
  ASSERT_TRUE(test::add_test_veth_pair("qv0", "10.77.0.1", "fe80::1", "qv1", "10.77.0.2", "fe80::2", reason))
      << reason;
  gtk_entry_set_text(GTK_ENTRY(g_ui.duration_entry), "3600");
  clear_logged_lines();
  gtk_button_clicked(GTK_BUTTON(main_window_buttons().bonjour_scan));
  ASSERT_TRUE(pump_until([] { return !logged_lines_starting("qoVASKgtk SCAN_THREAD_START: label=").empty(); }, 10000));
  EXPECT_NE(logged_lines_starting("qoVASKgtk SCAN_THREAD_START: label=")[0].find(" seconds=3600 "), std::string::npos);
  // The scan thread has reached its browse.
  ASSERT_TRUE(pump_until([] { return !logged_lines_starting("Browsing _companion-link._tcp.local.").empty(); }, 10000));
  ASSERT_TRUE(g_scan_busy.load()) << "the scan ended by itself";

  // A join that waits out the scan would block for an hour: the watchdog
  // ends the test program with a failure long before that.
  std::atomic<bool> joined{false};
  std::thread watchdog([&joined] {
    for (int i = 0; i < 600 && !joined.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!joined.load()) {
      std::fprintf(stderr, "FAILED: the exit still waits for the scan after 60 s\n");
      std::_Exit(1);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  qovask_tray_quit_cb(nullptr, nullptr);
  EXPECT_EQ(finish_gui_after_main_loop(), 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  joined.store(true);
  watchdog.join();
  // A hang guard only: one receive slice is about 120 ms.
  EXPECT_LT(took, std::chrono::seconds(10)) << "the exit waited for the scan";
  EXPECT_FALSE(g_scan_busy.load());
  EXPECT_FALSE(g_scan_thread.joinable());
  EXPECT_EQ(logged_lines_starting("qoVASKgtk SCAN_THREAD_JOIN_ON_EXIT: waiting_for_scan_worker_if_active=true").size(),
            1u);
  EXPECT_EQ(logged_lines_starting("qoVASKgtk SCAN_THREAD_JOINED_ON_EXIT: done=true").size(), 1u);
  EXPECT_EQ(logged_lines_starting("qoVASKgtk SCAN_THREAD_DONE: ").size(), 1u);
}

}  // namespace
}  // namespace qov
