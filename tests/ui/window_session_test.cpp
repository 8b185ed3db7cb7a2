// Whole sessions started from the window against the loopback test
// receiver: the test-tone toggle (which runs Play) streams to the receiver
// selected in the tree, Stop ends the session with TEARDOWN and nothing
// after it, and the tone's result window opens with the verdict; a tone that
// ends by itself says PASS; Quit while streaming returns 0 once the session
// thread has torn down and been joined.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "playback/session_seams.hpp"
#include "playback/session_test_support.hpp"
#include "playback/stop_requests.hpp"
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

  // The loopback receiver as the scan would have shown it, selected in the
  // tree, on the single-receiver route.
  void select_loopback_receiver(int host) {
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
    ASSERT_TRUE(found) << "no single-receiver row in the tree";
    EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(g_ui.ip_entry))),
              "127.0.0." + std::to_string(host) + ":7000");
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
  EXPECT_TRUE(test::contains(log.first("qoVASKgtk PLAY_SINGLE_RECEIVER_START_RESULT: route=single_receiver "),
                             " started=true session_id=" + std::to_string(g_current_playback_session_id.load())));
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

}  // namespace
}  // namespace qov
