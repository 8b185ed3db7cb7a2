// Whole sessions started from the window against the loopback test
// receiver: the test-tone toggle (which runs Play) streams to the receiver
// selected in the tree, Stop ends the session with TEARDOWN and nothing
// after it, and the tone's result window opens with the verdict; a tone that
// ends by itself says PASS; Quit while streaming returns 0 once the session
// thread has torn down and been joined; a SIGTERM, SIGINT or SIGHUP to the
// GUI process while it streams ends it the same way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "playback/session_seams.hpp"
#include "playback/session_test_support.hpp"
#include "playback/stop_requests.hpp"
#include "sources/source_policy.hpp"
#include "ui/gtk_main.hpp"
#include "ui/receiver_tree.hpp"
#include "ui/tray_icon.hpp"
#include "ui/window_test_fixture.hpp"

namespace qov {
namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// No multicast from a test: a session that would browse finds nothing.
std::vector<BonjourRecord> no_browse(uint32_t, const std::string&, const std::atomic<bool>*) { return {}; }

std::vector<std::string> result_window_texts() {
  std::vector<std::string> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    if (title == nullptr || std::string(title) != "WIP016H11 1000 Hz / 100 s Test Result") continue;
    std::vector<GtkWidget*> pending = {GTK_WIDGET(l->data)};
    while (!pending.empty()) {
      GtkWidget* w = pending.back();
      pending.pop_back();
      if (GTK_IS_TEXT_VIEW(w)) out.push_back(test::buffer_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w))));
      for (GtkWidget* c : test::children_of(w)) pending.push_back(c);
    }
  }
  g_list_free(all);
  return out;
}

// The loopback receiver as the scan would have shown it, selected in the
// tree, on the single-receiver route. False when the tree shows no such row
// or the selection did not fill the address entry.
bool select_loopback_receiver_row(int host) {
  test::seed_scan({test::scanned_receiver(host)});
  // The rebuild takes the shared-state mutex itself: it gets copies.
  std::vector<AirRxDevice> devices;
  std::vector<StereoPairGroup> groups;
  {
    std::lock_guard lock(g_state.mu);
    devices = g_state.devices;
    groups = g_state.stereo_pair_groups;
  }
  qozygtk_rebuild_receiver_tree(devices, groups);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_ui.stereo_mode_check), FALSE);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_ui.stereo_sender_check), FALSE);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_ui.manual_override_check), FALSE);
  GtkTreeModel* model = GTK_TREE_MODEL(g_ui.receiver_tree_store);
  GtkTreeIter top;
  bool found = false;
  for (gboolean ok = gtk_tree_model_get_iter_first(model, &top); ok && !found;
       ok = gtk_tree_model_iter_next(model, &top)) {
    GtkTreeIter row;
    for (gboolean c = gtk_tree_model_iter_children(model, &row, &top); c && !found;
         c = gtk_tree_model_iter_next(model, &row)) {
      gint kind = 0;
      gtk_tree_model_get(model, &row, kTreeColKind, &kind, -1);
      if (kind == kTreeRowSingle) {
        gtk_tree_selection_select_iter(gtk_tree_view_get_selection(GTK_TREE_VIEW(g_ui.receiver_tree_view)), &row);
        found = true;
      }
    }
  }
  return found &&
         std::string(gtk_entry_get_text(GTK_ENTRY(g_ui.ip_entry))) == "127.0.0." + std::to_string(host) + ":7000";
}

class WindowSession : public test::WindowTest {
 protected:
  void SetUp() override {
    test::WindowTest::SetUp();
    set_session_browse_for_test(no_browse);
  }
  void TearDown() override {
    set_test_tone_frames_for_test(0);
    if (g_state.playback_active.load()) request_playback_stop_only(StopSource::Internal, "test_teardown");
    EXPECT_TRUE(test::wait_session_end(30000));
    set_session_browse_for_test(nullptr);
  }

  void select_loopback_receiver(int host) {
    ASSERT_TRUE(select_loopback_receiver_row(host)) << "no single-receiver row, or its address not in the entry";
  }
};

TEST_F(WindowSession, ToneToggleStreamsAndStopEndsWithTeardownAndTheResultWindow) {
  test::LogCapture log;
  auto peer = test::start_receiver(141);
  ASSERT_TRUE(peer);
  std::atomic<int64_t> teardown_ns{0};
  peer->set_answer_editor([&](const testpeer::RecordedRequest& req, testpeer::PeerResponse&) {
    if (req.stage == "TEARDOWN" && teardown_ns.load() == 0) teardown_ns.store(now_ns());
  });
  select_loopback_receiver(141);
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_ui.tone_channel_combo), 1);

  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_ui.test_tone_toggle), TRUE);
  // The toggle started one session on the single-receiver route.
  EXPECT_TRUE(test::contains(log.first("qoVASKgtk STOP_SOURCE_RESET: "),
                             "session_id=" + std::to_string(g_current_playback_session_id.load()) + " "));
  ASSERT_TRUE(peer->media().wait_for_rtp(20, 30000)) << "no tone reached the receiver";

  gtk_button_clicked(GTK_BUTTON(main_window_buttons().stop));
  ASSERT_TRUE(test::wait_session_end(30000));
  const auto pkts = peer->media().rtp_packets();
  ASSERT_FALSE(pkts.empty());
  test::expect_one_clean_epoch(pkts);
  for (const auto& v : peer->media().violations()) ADD_FAILURE() << v.kind << " " << v.detail;
  ASSERT_EQ(peer->requests_of("TEARDOWN").size(), 1u);
  EXPECT_EQ(peer->requests().back().stage, "TEARDOWN");
  EXPECT_LT(pkts.back().steady_ns, teardown_ns.load()) << "an RTP packet after TEARDOWN";
  // The Stop keeps the toggle as it was.
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(g_ui.test_tone_toggle)));

  ASSERT_TRUE(test::pump_until([] { return result_window_texts().size() == 1; }, 10000))
      << "no result window after the tone ended";
  const std::string text = result_window_texts().front();
  EXPECT_TRUE(test::contains(text, "verdict=INTERRUPTED_BY_USER_BEFORE_100S")) << text;
  EXPECT_EQ(text, log.first("WIP016H11H_1000HZ_100S_PURE_TONE_TEST_RESULT:").substr(0, text.size()));
}

// One second of tone (44100 frames = 125.3 packets: 126 packets, the last
// one padded) ends by itself; the result window says PASS.
TEST_F(WindowSession, ShortToneEndsByItselfAndTheResultWindowSaysPass) {
  test::LogCapture log;
  auto peer = test::start_receiver(142);
  ASSERT_TRUE(peer);
  select_loopback_receiver(142);
  set_test_tone_frames_for_test(44100);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_ui.test_tone_toggle), TRUE);
  ASSERT_TRUE(test::wait_session_end(60000));
  EXPECT_EQ(peer->media().rtp_packets().size(), 126u);
  EXPECT_EQ(peer->requests_of("TEARDOWN").size(), 1u);
  ASSERT_TRUE(test::pump_until([] { return result_window_texts().size() == 1; }, 10000));
  const std::string text = result_window_texts().front();
  EXPECT_TRUE(test::contains(text, "verdict=PASS ")) << text;
}

// One Play of the tone with the profile combo on MusicStreaming_2000ms: the
// Play logs, in this order, its capture line, the source policy's verdict on
// the request (the policy would keep MusicStreaming_2000ms for the tone, as
// one record of the two machines' lines and the effective-profile line),
// its own resolution that forces Monitoring_60ms, and the route; the combo
// goes back to its first entry. The session then runs on Monitoring_60ms:
// its own policy keeps what the Play stored, and the playback control holds
// 352 push frames and 2816 prebuffer frames.
TEST_F(WindowSession, PlayLogsTheSourcePolicyVerdictAndTheSessionRunsMonitoring) {
  test::LogCapture log;
  auto peer = test::start_receiver(144);
  ASSERT_TRUE(peer);
  select_loopback_receiver(144);
  set_test_tone_frames_for_test(44100);
  // The window offers Monitoring_60ms alone; a second entry is what the Play
  // reads as a MusicStreaming_2000ms request. Choosing it moves the idle
  // playback control to that profile's counts.
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(g_ui.profile_combo), "MusicStreaming_2000ms");
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_ui.profile_combo), 1);
  ASSERT_EQ(g_state.playback.push_frames(), 1760u);

  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_ui.test_tone_toggle), TRUE);
  const std::string id = std::to_string(g_current_playback_session_id.load());
  ASSERT_NE(id, "0") << "the Play started no session";
  EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(g_ui.profile_combo)), 0);

  const std::size_t capture = log.index_of("qoVASK_RC2A5_SOURCE_CAPTURE_ORDER: ");
  const std::size_t verdict = log.index_of("qoAP_ WIP016H10_SOURCE_POLICY_FSM: session_id=0 ");
  const std::size_t resolved = log.index_of("qoVASK_RC2A5_SOURCE_PROFILE_RESOLVED: ");
  const std::size_t route = log.index_of("qoVASKgtk DUALMONO7_PLAY_ROUTE_DECISION: ");
  ASSERT_NE(capture, std::string::npos);
  ASSERT_NE(verdict, std::string::npos);
  ASSERT_NE(resolved, std::string::npos);
  ASSERT_NE(route, std::string::npos);
  EXPECT_LT(capture, verdict);
  EXPECT_LT(verdict, resolved);
  EXPECT_LT(resolved, route);
  EXPECT_EQ(log.count("qoAP_ WIP016H10_SOURCE_POLICY_FSM: session_id=0 "), 1u);
  const std::vector<test::LoggedRecord> records = log.records();
  EXPECT_EQ(records[capture].text,
            "qoVASK_RC2A5_SOURCE_CAPTURE_ORDER: source=Test Tone previous=PipeWire Output Monitor "
            "profile=MusicStreaming_2000ms immutable=true");
  // Everything the resolver logs is this one record, in the machines' order.
  const std::string& text = records[verdict].text;
  EXPECT_EQ(text, qozypro_h8_source_policy_resolution_text(AudioSourceMode::TestTone, kProfileMusicStreaming2000, 0));
  EXPECT_EQ(text.rfind("qoAP_ WIP016H10_SOURCE_POLICY_FSM: session_id=0 source=TestTone "
                       "requested_profile=\"MusicStreaming_2000ms\" effective_profile=\"MusicStreaming_2000ms\" "
                       "state=EffectivePolicySelected reason=None ",
                       0),
            0u)
      << text;
  const std::vector<std::string> kinds = {
      "qoAP_ WIP016H10_SOURCE_POLICY_FSM: ", "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=0 from=EditableInUI ",
      "qoAP_ WIP016H10_SOURCE_POLICY_COMMIT: ",
      "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=0 from=CapturedAtPlayPressed ",
      "qoAP_ WIP016H10_EFFECTIVE_BUFFER_PROFILE: "};
  std::size_t from = 0;
  for (const std::string& k : kinds) {
    const std::size_t at = text.find(k, from);
    ASSERT_NE(at, std::string::npos) << k;
    from = at + k.size();
  }
  EXPECT_TRUE(test::contains(
      text, "qoAP_ WIP016H10_EFFECTIVE_BUFFER_PROFILE: source=Test Tone requested_profile=\"MusicStreaming_2000ms\" "
            "effective_profile=\"MusicStreaming_2000ms\" file_size_bytes=0 push_frames=1760 "
            "file_prebuffer_frames=88352 wasapi_prebuffer_frames=88352 setup_latency_min=22050 "
            "setup_latency_max=132300 "))
      << text;
  EXPECT_FALSE(test::contains(text, "REJECT"));
  EXPECT_EQ(records[resolved].text,
            "qoVASK_RC2A5_SOURCE_PROFILE_RESOLVED: source=Test Tone requested=MusicStreaming_2000ms "
            "effective=Monitoring_60ms forced=true contracts=wasapi60,tone60 audiofile_gui=false exp30=false");

  // The session: its own decision keeps Monitoring_60ms, and it runs on it.
  ASSERT_TRUE(test::wait_session_end(60000));
  EXPECT_EQ(peer->media().rtp_packets().size(), 126u);
  const std::string committed = log.first("qoAP_ WIP016H10_SESSION_POLICY_COMMITTED: ");
  EXPECT_TRUE(test::contains(committed,
                             "qoAP_ WIP016H10_SOURCE_POLICY_FSM: session_id=" + id + " source=TestTone "
                             "requested_profile=\"Monitoring_60ms\" effective_profile=\"Monitoring_60ms\" "
                             "state=EffectivePolicySelected reason=None "))
      << committed;
  EXPECT_TRUE(
      test::contains(committed, "qoAP_ WIP016H10_SESSION_POLICY_COMMITTED: session_id=" + id + " source=Test Tone "))
      << committed;
  EXPECT_TRUE(test::contains(committed, " effective_profile=\"Monitoring_60ms\" push_frames=352 "
                                        "file_prebuffer_frames=2816 wasapi_prebuffer_frames=2816 "))
      << committed;
  EXPECT_TRUE(
      test::contains(log.first("qoAP_RC1 SESSION_START: session_id=" + id + " "), " profile=\"Monitoring_60ms\" "));
  EXPECT_TRUE(test::contains(log.first("qoVASKgtk RTX_CACHE_POLICY: "),
                             "profile=Monitoring_60ms cache_packets=65536 "));
  EXPECT_EQ(g_state.playback.push_frames(), 352u);
  EXPECT_EQ(g_state.playback.prebuffer_frames(), 2816u);
  std::lock_guard lock(g_state.mu);
  EXPECT_EQ(g_state.buffer_profile, kProfileMonitoring60);
}

// Quit from the tray while a tone streams: the stop is requested, the
// window goes, and the exit returns 0 only after the session has torn down
// and its thread was joined.
TEST_F(WindowSession, QuitWhileStreamingJoinsTheSession) {
  test::LogCapture log;
  auto peer = test::start_receiver(143);
  ASSERT_TRUE(peer);
  select_loopback_receiver(143);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_ui.test_tone_toggle), TRUE);
  ASSERT_TRUE(peer->media().wait_for_rtp(20, 30000));

  qovask_tray_quit_cb(nullptr, nullptr);
  EXPECT_EQ(g_ui.window, nullptr);
  EXPECT_EQ(finish_gui_after_main_loop(), 0);
  EXPECT_FALSE(g_playback_thread.joinable());
  EXPECT_FALSE(g_state.playback_active.load());
  EXPECT_EQ(peer->requests_of("TEARDOWN").size(), 1u);
  std::size_t first_stops = 0;
  for (const auto& r : log.with("qoVASKgtk STOP_SOURCE: ")) first_stops += test::contains(r.text, " first=true");
  EXPECT_EQ(first_stops, 1u);
}

// A quit signal to the GUI process while it streams: the GUI's own main runs
// in a child on the test's X server, as the program runs it, and its window
// switches the tone on to the loopback receiver. The signal takes the tray
// Quit's path: the stop is recorded as the desktop's end, the window goes,
// the session thread tears down with a TEARDOWN after its last packet, and
// the process exits with 0 (after the leak check of its exit). A logout
// sends SIGHUP right after SIGTERM: sent once the quit is under way, it
// changes nothing of that end.
struct QuitSignalCase {
  int number;
  const char* name;
  const char* stop_detail;
  int host;
  int then = 0;  // a second signal, sent once the first one's quit began
};

void PrintTo(const QuitSignalCase& c, std::ostream* os) { *os << c.name; }

class GuiQuitSignal : public ::testing::TestWithParam<QuitSignalCase> {};

// The child's side: once the parent has its receiver listening (one byte on
// `go_fd`), the window selects it and switches the tone on.
struct ChildPlay {
  int host;
};

gboolean child_play_when_told(gint fd, GIOCondition, gpointer data) {
  char byte = 0;
  if (::read(fd, &byte, 1) != 1) std::_Exit(4);  // the parent gave up
  if (!select_loopback_receiver_row(static_cast<ChildPlay*>(data)->host)) {
    std::fprintf(stderr, "CHILD: the loopback receiver could not be selected\n");
    std::_Exit(3);
  }
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_ui.test_tone_toggle), TRUE);
  return G_SOURCE_REMOVE;
}

[[noreturn]] void run_gui_child(int go_fd, int host, const std::string& log_path) {
  const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) std::_Exit(5);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(out, STDERR_FILENO);
  ::close(out);
  // Every log line echoed on standard output, as the parent reads them.
  ::setenv("QOZYGTK_CONSOLE_LOG", "1", 1);
  set_session_browse_for_test(no_browse);
  static ChildPlay play;
  play.host = host;
  g_unix_fd_add(go_fd, G_IO_IN, child_play_when_told, &play);
  char program[] = "qovask";
  char* argv[] = {program, nullptr};
  const int status = gtk_main_entry(1, argv);
  g_state.shutdown_runtime_threads();
  std::fflush(nullptr);
  std::exit(status);
}

// The child, killed and reaped if the test leaves before it ended.
class GuiChild {
 public:
  explicit GuiChild(pid_t pid) : pid_(pid) {}
  ~GuiChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  GuiChild(const GuiChild&) = delete;
  GuiChild& operator=(const GuiChild&) = delete;

  // True once it ended (status in `status`); false when it still runs after `limit`.
  bool wait_end(int& status, std::chrono::milliseconds limit) {
    const bool ended = test::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit,
                                        std::chrono::milliseconds(10));
    if (ended) pid_ = -1;
    return ended;
  }

 private:
  pid_t pid_;
};

std::vector<std::string> read_log_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::size_t stamp = line.find(" log_utc=");
    if (stamp != std::string::npos) line.erase(stamp);
    lines.push_back(line);
  }
  return lines;
}

std::size_t first_index_with(const std::vector<std::string>& lines, const std::string& part) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (test::contains(lines[i], part)) return i;
  }
  return lines.size();
}

std::string tail_of(const std::vector<std::string>& lines, std::size_t n) {
  std::string out;
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

TEST_P(GuiQuitSignal, EndsTheStreamingGuiLikeTheTrayQuit) {
  const QuitSignalCase c = GetParam();
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "no X display: this test runs under tests/ui/with_xvfb.sh";
  char dir_template[] = "/tmp/qov-quit-signal-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string log_path = dir + "/gui.log";
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);

  // Forked before any thread of this test starts: the child is the GUI alone.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(go[1]);
    run_gui_child(go[0], c.host, log_path);
  }
  ::close(go[0]);
  GuiChild child(pid);

  auto peer = test::start_receiver(c.host);
  std::atomic<int64_t> teardown_ns{0};
  if (peer) {
    peer->set_answer_editor([&](const testpeer::RecordedRequest& req, testpeer::PeerResponse&) {
      if (req.stage == "TEARDOWN" && teardown_ns.load() == 0) teardown_ns.store(now_ns());
    });
  }
  const bool told = peer && ::write(go[1], "g", 1) == 1;
  ::close(go[1]);
  ASSERT_TRUE(told) << "the loopback receiver did not start";
  ASSERT_TRUE(peer->media().wait_for_rtp(20, 60000))
      << "no tone reached the receiver; the GUI's last lines:\n" << tail_of(read_log_lines(log_path), 40);

  ASSERT_EQ(::kill(pid, c.number), 0);
  if (c.then != 0) {
    const std::string quit_line = std::string("qoVASKgtk QUIT_SIGNAL: signal=") + c.name + " ";
    ASSERT_TRUE(test::wait_until(
        [&] {
          const std::vector<std::string> lines = read_log_lines(log_path);
          return first_index_with(lines, quit_line) < lines.size();
        },
        std::chrono::milliseconds(60000), std::chrono::milliseconds(10)))
        << "the quit did not begin; its last lines:\n" << tail_of(read_log_lines(log_path), 40);
    ASSERT_EQ(::kill(pid, c.then), 0);
  }
  int status = 0;
  // A hang guard only: the stop's close delay and the teardown take a few seconds.
  ASSERT_TRUE(child.wait_end(status, std::chrono::milliseconds(60000)))
      << "the GUI did not end after " << c.name << "; its last lines:\n" << tail_of(read_log_lines(log_path), 40);
  const std::vector<std::string> lines = read_log_lines(log_path);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                 << "; its last lines:\n" << tail_of(lines, 40);
  EXPECT_EQ(WEXITSTATUS(status), 0) << tail_of(lines, 40);

  // The receiver: one TEARDOWN, the session's last request, after the last packet.
  const auto pkts = peer->media().rtp_packets();
  ASSERT_FALSE(pkts.empty());
  ASSERT_EQ(peer->requests_of("TEARDOWN").size(), 1u);
  EXPECT_EQ(peer->requests().back().stage, "TEARDOWN");
  EXPECT_LT(pkts.back().steady_ns, teardown_ns.load()) << "an RTP packet after TEARDOWN";
  for (const auto& v : peer->media().violations()) ADD_FAILURE() << v.kind << " " << v.detail;

  // The GUI: the signal, the stop recorded first as the desktop's end, the
  // window destroyed, then the main loop's return and its exit stop.
  const std::string signal_line =
      std::string("qoVASKgtk QUIT_SIGNAL: signal=") + c.name + " action=stop_then_quit stop_source=GtkMainExit";
  std::size_t signal_lines = 0;
  for (const std::string& l : lines) signal_lines += l == signal_line;
  EXPECT_EQ(signal_lines, 1u) << tail_of(lines, 40);
  const std::size_t context =
      first_index_with(lines, std::string(" phase=quit_signal action=") + c.name + " detail=stop_then_quit ");
  const std::size_t signal_at = first_index_with(lines, signal_line);
  const std::size_t stop = first_index_with(
      lines, "qoVASKgtk STOP_SOURCE: source=GtkMainExit recorded_source=GtkMainExit first=true previous_stop=false ");
  const std::size_t release = first_index_with(lines, "Stop Streaming / Release HomePod requested.");
  const std::size_t destroyed = first_index_with(lines, " phase=gtk_window_destroy action=main_window ");
  const std::size_t returned = first_index_with(lines, " phase=gtk_main_returned action=main_loop ");
  const std::size_t exit_stop = first_index_with(lines, "qoVASKgtk STOP_SOURCE: source=GtkMainExit "
                                                        "recorded_source=GtkMainExit first=false ");
  for (std::size_t at : {context, signal_at, stop, release, destroyed, returned, exit_stop}) {
    ASSERT_LT(at, lines.size()) << tail_of(lines, 60);
  }
  EXPECT_LT(context, signal_at);
  EXPECT_LT(signal_at, stop);
  EXPECT_LT(stop, release);
  EXPECT_LT(release, destroyed);
  EXPECT_LT(destroyed, returned);
  EXPECT_LT(returned, exit_stop);
  EXPECT_TRUE(test::contains(lines[stop], std::string(" detail=") + c.stop_detail + " ")) << lines[stop];
  EXPECT_TRUE(test::contains(lines[exit_stop], " detail=gtk_main_returned_window_destroy ")) << lines[exit_stop];
  EXPECT_EQ(first_index_with(lines, "recorded_source=UserButton"), lines.size())
      << "the signal's stop was recorded as a button's";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, GuiQuitSignal,
    ::testing::Values(QuitSignalCase{SIGTERM, "SIGTERM", "gtk_quit_signal_sigterm", 145},
                      QuitSignalCase{SIGINT, "SIGINT", "gtk_quit_signal_sigint", 146},
                      QuitSignalCase{SIGHUP, "SIGHUP", "gtk_quit_signal_sighup", 147},
                      QuitSignalCase{SIGTERM, "SIGTERM", "gtk_quit_signal_sigterm", 148, SIGHUP}),
    [](const ::testing::TestParamInfo<QuitSignalCase>& info) {
      return std::string(info.param.name) + (info.param.then == SIGHUP ? "ThenSIGHUP" : "");
    });

}  // namespace
}  // namespace qov
