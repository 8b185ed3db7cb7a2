// Whole playback sessions against the loopback receiver: short tones on each
// encoder lane, a user stop mid-tone, stops while pairing and during SETUP,
// a refused pairing, a SETUP2 without ports, the busy refusal, the stale
// handle clear, the containment of a fault in the source phase and of an
// exception in a side thread.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/thread_start.hpp"
#include "playback/session_seams.hpp"
#include "playback/session_test_support.hpp"
#include "playback/stop_requests.hpp"
#include "policy/policy_lifecycle.hpp"
#include "policy/source_policy_selection.hpp"
#include "session/handshake_texts.hpp"
#include "session/t103_plan.hpp"
#include "support/wait_until.hpp"

namespace qov {
namespace {

using Clock = std::chrono::steady_clock;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The threads a session started have ended (given a moment to be reaped).
void expect_no_thread_outlived(std::size_t threads_before) {
  (void)test::wait_until([&] { return thread_count() <= threads_before; }, std::chrono::seconds(10),
                         std::chrono::milliseconds(20));
  EXPECT_EQ(thread_count(), threads_before) << "threads of the session outlived it";
}

// An expected line with the session's id in place of its %ID%.
std::string with_session_id(std::string line, uint64_t id) {
  if (const std::size_t at = line.find("%ID%"); at != std::string::npos) line.replace(at, 4, std::to_string(id));
  return line;
}

// After a session's end: no exception escaped the worker, and nothing of the
// session is left current.
void expect_session_gone(const test::LogCapture& log) {
  EXPECT_EQ(log.count("PLAYBACK_KIX_EXCEPTION"), 0u);
  EXPECT_EQ(log.count("PLAYBACK_KIX_OR_SEH_EXCEPTION"), 0u);
  EXPECT_EQ(g_current_playback_session_id.load(), 0u);
  std::lock_guard lock(g_active_handle_mu);
  EXPECT_EQ(g_active_handle, nullptr);
}

// Each test starts from a process without a session and leaves none.
class PlaybackSession : public ::testing::Test {
 protected:
  void TearDown() override {
    set_test_tone_frames_for_test(0);
    set_session_fault_hook_for_test(nullptr);
    if (g_state.playback_active.load()) request_playback_stop_only(StopSource::Internal, "test_teardown");
    EXPECT_TRUE(test::wait_session_end(30000));
  }
};

// A two-second tone (88200 frames) on each lane: 251 packets, the last one
// padded with 251 * 352 - 88200 = 152 zero frames, decoded by the receiver
// to the formula sample for sample.
TEST_F(PlaybackSession, ShortToneOnEachLane) {
  struct Case {
    int lane;
    int host;
  };
  for (const Case c : {Case{0, 81}, Case{1, 82}, Case{3, 83}, Case{4, 84}}) {
    SCOPED_TRACE("lane " + std::to_string(c.lane));
    test::LogCapture log;
    auto peer = test::start_receiver(c.host);
    ASSERT_TRUE(peer);
    test::store_tone_settings(c.lane);
    set_test_tone_frames_for_test(88200);
    play_audio_to_airrx("127.0.0." + std::to_string(c.host), "", 1.0f, -1, "", 0);
    ASSERT_TRUE(test::wait_session_end(60000));

    const auto pkts = peer->media().rtp_packets();
    EXPECT_GE(peer->connections(), 1) << "the session dialled another address";
    EXPECT_EQ(pkts.size(), 251u);
    test::expect_one_clean_epoch(pkts);
    for (const auto& v : peer->media().violations()) ADD_FAILURE() << v.kind << " " << v.detail;
    const std::vector<int16_t> pcm = peer->media().decoded_pcm();
    EXPECT_EQ(pcm.size(), 2u * 88352u);
    EXPECT_EQ(test::first_tone_mismatch(pcm, 88200, 88352), -1);
    const std::string report = log.first("WIP016H11H_1000HZ_100S_PURE_TONE_TEST_RESULT:");
    EXPECT_TRUE(test::contains(report, "verdict=PASS ")) << report;
    EXPECT_TRUE(test::contains(report, "actual_rtp_packets=251 ")) << report;
    EXPECT_TRUE(test::contains(log.first("ALAC_LANE_PLAY_CAPTURED:"), "mode_index=" + std::to_string(c.lane)));
    EXPECT_EQ(peer->requests_of("TEARDOWN").size(), 1u);
    // The final forensics carry the closed stream's health and the
    // process-wide retransmit cache (fresh at the handshake, one entry per
    // packet sent), then the stop audit and the crash context.
    const std::string forensics = log.first("qoAP_ KSGAP7_PATCH10C_FINAL_RENDER_FORENSICS:");
    EXPECT_TRUE(test::contains(forensics, " no_pt84_pt85_pt86_change=true rtp_packets_total=251 ")) << forensics;
    EXPECT_TRUE(test::contains(forensics, " rtx_cache_depth=251 rtx_cache_capacity=65536 ")) << forensics;
    EXPECT_TRUE(test::contains(forensics, " pt85_burst_max=0 stop_requested=")) << forensics;
    EXPECT_TRUE(test::contains(forensics, " patch5_crash_context_seq=")) << forensics;
  }
}

// Stop five seconds into the 100 s tone: one first stop, the stream open for
// 1.2 s more with its queued audio drained, then TEARDOWN and nothing after
// it; the tone reports the interruption; the next session takes the next id
// and plays.
TEST_F(PlaybackSession, UserStopMidTone) {
  test::LogCapture log;
  auto peer = test::start_receiver(85);
  ASSERT_TRUE(peer);
  std::atomic<int64_t> teardown_ns{0};
  peer->set_answer_editor([&](const testpeer::RecordedRequest& req, testpeer::PeerResponse&) {
    if (req.stage == "TEARDOWN" && teardown_ns.load() == 0) teardown_ns.store(now_ns());
  });
  test::store_tone_settings(2);
  play_audio_to_airrx("127.0.0.85", "", 1.0f, -1, "", 0);
  const uint64_t id = g_current_playback_session_id.load();
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(peer->media().wait_for_rtp(1, 30000));
  const int64_t first_ns = peer->media().rtp_packets().front().steady_ns;
  std::this_thread::sleep_for(std::chrono::nanoseconds(first_ns + 5'000'000'000LL - now_ns()));
  const int64_t stop_ns = now_ns();
  stop_release_homepod();
  stop_release_homepod();  // a second press is not a second first stop
  ASSERT_TRUE(test::wait_session_end(30000));

  std::size_t first_stops = 0;
  for (const auto& r : log.with("qoVASKgtk STOP_SOURCE: ")) first_stops += test::contains(r.text, " first=true");
  EXPECT_EQ(first_stops, 1u);
  const auto pkts = peer->media().rtp_packets();
  ASSERT_FALSE(pkts.empty());
  test::expect_one_clean_epoch(pkts);
  // The stream stays open through the 1200 ms close delay. Its worker never
  // pads or repeats audio, so RTP runs on only while the send queue and the
  // prime cache still hold what the tone had handed over before the stop:
  // that tail drains completely (the close finds no unsent packet, and the
  // receiver holds every packet the stream sent), then the stream is silent
  // until it closes.
  const int64_t tail_ms = (pkts.back().steady_ns - stop_ns) / 1'000'000;
  EXPECT_LE(tail_ms, 3000) << "RTP ran on long after the stop";
  EXPECT_TRUE(test::contains(log.first("STREAMHANDLE_CLOSE_UNBLOCK_BEGIN:"), "stale_unsent_rtp_packets_discarded=0 "))
      << log.first("STREAMHANDLE_CLOSE_UNBLOCK_BEGIN:");
  const auto close_begin = log.with("qoVASKgtk HANDLE_CLOSE_BEGIN ");
  ASSERT_EQ(close_begin.size(), 1u);
  EXPECT_GE((static_cast<int64_t>(close_begin[0].steady_ns) - stop_ns) / 1'000'000, 1150)
      << "the stream closed before the close delay ran out";
  EXPECT_GT(static_cast<int64_t>(close_begin[0].steady_ns), pkts.back().steady_ns);
  const std::string egress = log.first("qoVASKgtk RTP EGRESS FINAL");
  const std::size_t at = egress.find(" packets=");
  ASSERT_NE(at, std::string::npos) << egress;
  EXPECT_EQ(std::stoull(egress.substr(at + 9)), pkts.size()) << "packets sent but not received";
  ASSERT_EQ(peer->requests_of("TEARDOWN").size(), 1u);
  ASSERT_NE(teardown_ns.load(), 0);
  EXPECT_GE((teardown_ns.load() - stop_ns) / 1'000'000, 1150) << "TEARDOWN before the close delay ran out";
  EXPECT_LE((teardown_ns.load() - stop_ns) / 1'000'000, 8000);
  EXPECT_LT(pkts.back().steady_ns, teardown_ns.load()) << "an RTP packet after TEARDOWN";
  EXPECT_EQ(peer->requests().back().stage, "TEARDOWN");
  const std::size_t count = pkts.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(peer->media().rtp_packets().size(), count);
  const std::string report = log.first("WIP016H11H_1000HZ_100S_PURE_TONE_TEST_RESULT:");
  EXPECT_TRUE(test::contains(report, "verdict=INTERRUPTED_BY_USER_BEFORE_100S")) << report;

  // The next session: id + 1, the old stop does not end it.
  set_test_tone_frames_for_test(44100);
  play_audio_to_airrx("127.0.0.85", "", 1.0f, -1, "", 0);
  EXPECT_EQ(g_current_playback_session_id.load(), id + 1);
  ASSERT_TRUE(test::wait_session_end(60000));
  EXPECT_TRUE(test::contains(log.first("qoVASKgtk STOP_SOURCE_RESET: session_id=" + std::to_string(id + 1)),
                             "first_stop_source=None"));
  const auto reports = log.with("WIP016H11H_1000HZ_100S_PURE_TONE_TEST_RESULT:");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(test::contains(reports[1].text, "verdict=PASS ")) << reports[1].text;
}

// A stop while the receiver holds its pairing answer, and a stop while it
// holds its SETUP2 answer: the session ends without RTP, disconnects and
// releases the busy flag.
TEST_F(PlaybackSession, StopWhilePairingOrInSetup) {
  struct Case {
    const char* stage;
    int host;
  };
  for (const Case c : {Case{"PAIR_M3", 86}, Case{"SETUP2", 87}}) {
    SCOPED_TRACE(c.stage);
    test::LogCapture log;
    testpeer::PeerFaults faults;
    testpeer::StageFault hold;
    hold.delay_ms = 2500;
    faults.stages[c.stage] = hold;
    auto peer = test::start_receiver(c.host, faults);
    ASSERT_TRUE(peer);
    test::store_tone_settings(2);
    play_audio_to_airrx("127.0.0." + std::to_string(c.host), "", 1.0f, -1, "", 0);
    ASSERT_TRUE(peer->wait_for_event("request connection=1 stage=" + std::string(c.stage), 30000));
    const auto t0 = Clock::now();
    request_playback_stop_only(StopSource::UserButton, "test_stop");
    ASSERT_TRUE(test::wait_session_end(30000));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15));
    EXPECT_TRUE(peer->media().rtp_packets().empty());
    EXPECT_GE(log.count("PLAYBACK_STOP_HONOURED_BEFORE_RTP:"), 1u);
    EXPECT_EQ(g_current_playback_session_id.load(), 0u);
    if (std::string(c.stage) == "PAIR_M3") {
      EXPECT_TRUE(peer->requests_of("SETUP1").empty());
    }
    EXPECT_TRUE(peer->wait_for_event("closed connection=1", 10000)) << "the receiver was left connected";
  }
}

// A receiver that refuses the PIN: three pairing attempts 650 ms apart, the
// abort line, nothing set up, the busy flag released.
TEST_F(PlaybackSession, RefusedPairingEndsAfterThreeAttempts) {
  test::LogCapture log;
  testpeer::PeerConfig cfg;
  cfg.bind_ip = "127.0.0.88";
  cfg.port = 7000;
  cfg.pin = "9999";
  auto peer = test::start_peer(std::move(cfg));
  ASSERT_TRUE(peer);
  test::store_tone_settings(2);
  play_audio_to_airrx("127.0.0.88", "", 1.0f, -1, "", 0);
  std::vector<Clock::time_point> accepted;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (g_state.playback_active.load() && Clock::now() < until) {
    while (static_cast<int>(accepted.size()) < peer->connections()) accepted.push_back(Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(test::wait_session_end(30000));
  EXPECT_EQ(peer->connections(), 3);
  ASSERT_EQ(accepted.size(), 3u);
  for (std::size_t i = 1; i < accepted.size(); ++i) {
    EXPECT_GE(accepted[i] - accepted[i - 1], std::chrono::milliseconds(640)) << i;
  }
  std::size_t failures = 0;
  for (const auto& e : peer->events()) failures += e.rfind("pairing_failed", 0) == 0;
  EXPECT_EQ(failures, 3u);
  EXPECT_EQ(log.count("Playback aborted before SETUP: pure Vorn HKP bootstrap did not complete"), 1u);
  EXPECT_EQ(log.occurrences("WIP016H7_COLD_START_HKP_BOOTSTRAP_RETRY: attempt="), 3u);
  EXPECT_TRUE(peer->requests_of("SETUP1").empty());
  EXPECT_FALSE(g_state.playback_active.load());
}

// SETUP2 answered with no ports: three fresh pairings, the abort before RTP,
// the receiver disconnected, and no thread of the session left behind.
TEST_F(PlaybackSession, Setup2WithoutPortsAbortsAfterThreeFreshPairings) {
  tx_log("test: log sink started");
  const std::size_t threads_before = thread_count();
  {
    test::LogCapture log;
    testpeer::PeerFaults faults;
    faults.setup2_zero_ports = true;
    auto peer = test::start_receiver(89, faults);
    ASSERT_TRUE(peer);
    test::store_tone_settings(2);
    play_audio_to_airrx("127.0.0.89", "", 1.0f, -1, "", 0);
    ASSERT_TRUE(test::wait_session_end(90000));
    std::size_t paired = 0;
    for (const auto& e : peer->events()) paired += e.rfind("paired ", 0) == 0;
    EXPECT_EQ(paired, 3u);
    EXPECT_EQ(peer->requests_of("SETUP2").size() >= 3u, true);
    EXPECT_TRUE(peer->media().rtp_packets().empty());
    EXPECT_EQ(log.count("Playback aborted before RTP: H7 final hard gate failed."), 1u);
    // The refusal names the states of the session's machines: the source
    // policy was committed and the profile locked for the running session.
    const std::vector<test::LoggedRecord> refusal = log.with("WIP016H9_MAIN_RTP_REFUSAL_CONTEXT: session_id=");
    ASSERT_EQ(refusal.size(), 1u);
    EXPECT_TRUE(test::contains(refusal[0].text,
                               " source_policy_state=PolicyCommitted policy_lifecycle_state=LockedDuringRunning "
                               "buffer_governor_state="))
        << refusal[0].text;
    EXPECT_EQ(log.occurrences("WIP016H3_COLD_START_SETUP_RECORD_RETRY_BEGIN: attempt="), 2u);
    // The receiver may note the last close after the session ended: counted
    // once it has.
    ASSERT_TRUE(peer->wait_for_event("closed connection=3", 10000)) << "the last connection was left open";
    std::size_t closed = 0;
    for (const auto& e : peer->events()) closed += e.rfind("closed ", 0) == 0;
    EXPECT_EQ(closed, 3u);
    peer->stop();
  }
  expect_no_thread_outlived(threads_before);
}

// A second Play while a session runs changes nothing but one line; a clear
// for an older session leaves the running session's handle published.
TEST_F(PlaybackSession, BusyRefusalAndStaleHandleClear) {
  test::LogCapture log;
  auto peer = test::start_receiver(90);
  ASSERT_TRUE(peer);
  test::store_tone_settings(2);
  play_audio_to_airrx("127.0.0.90", "", 1.0f, -1, "", 0);
  const uint64_t id = g_current_playback_session_id.load();
  ASSERT_TRUE(peer->media().wait_for_rtp(10, 30000));
  const uint64_t next = g_next_session_id.load();
  const std::size_t resets = log.count("STOP_SOURCE_RESET:");

  play_audio_to_airrx("127.0.0.90", "", 0.5f, -1, "", 0);
  EXPECT_EQ(log.count("Playback already busy."), 1u);
  EXPECT_EQ(g_current_playback_session_id.load(), id);
  EXPECT_EQ(g_next_session_id.load(), next);
  EXPECT_EQ(log.count("STOP_SOURCE_RESET:"), resets);
  EXPECT_FALSE(g_state.stop_requested.load());

  clear_active_stream_handle_if_session(id - 1, "test_stale_clear");
  EXPECT_TRUE(test::contains(log.first("ACTIVE_STREAM_HANDLE_CLEAR_SKIPPED_STALE:"),
                             "requested_session=" + std::to_string(id - 1) + " active_session=" +
                                 std::to_string(id) + " reason=test_stale_clear"));
  {
    std::lock_guard lock(g_active_handle_mu);
    EXPECT_NE(g_active_handle, nullptr);
    EXPECT_EQ(g_active_handle_session_id, id);
  }
  // The stream goes on (some 300 ms of it) and no stop was asked for. The
  // packets are waited for, not counted after a fixed time: a loaded machine
  // may hold the sender back for longer than that.
  const std::size_t before = peer->media().rtp_packets().size();
  EXPECT_TRUE(peer->media().wait_for_rtp(before + 40, 30000)) << "the stale clear stopped the running session";
  EXPECT_TRUE(g_state.playback_active.load());
  EXPECT_FALSE(g_state.stop_requested.load());

  request_playback_stop_only(StopSource::UserButton, "test_stop");
  ASSERT_TRUE(test::wait_session_end(30000));
  std::lock_guard lock(g_active_handle_mu);
  EXPECT_EQ(g_active_handle, nullptr);
}

// An exception in the source phase: the side threads joined, the handle
// withdrawn and closed, the receiver disconnected, one fault stop, the busy
// flag released; the process lives on and the next session plays.
TEST_F(PlaybackSession, FaultInTheSourcePhaseIsContained) {
  test::LogCapture log;
  auto peer = test::start_receiver(91);
  ASSERT_TRUE(peer);
  test::store_tone_settings(2);
  set_session_fault_hook_for_test([](const char* point) {
    if (std::string(point) == "source_pump") throw std::runtime_error("injected source fault");
  });
  play_audio_to_airrx("127.0.0.91", "", 1.0f, -1, "", 0);
  ASSERT_TRUE(test::wait_session_end(60000));
  set_session_fault_hook_for_test(nullptr);

  EXPECT_TRUE(test::contains(log.first("qoVASKgtk PLAYBACK_KIX_EXCEPTION: injected source fault"),
                             "PlaybackWorkerFault"));
  EXPECT_TRUE(test::contains(log.first("qoVASKgtk STOP_SOURCE: "), "source=PlaybackWorkerFault"));
  {
    std::lock_guard lock(g_active_handle_mu);
    EXPECT_EQ(g_active_handle, nullptr);
  }
  EXPECT_EQ(g_current_playback_session_id.load(), 0u);
  EXPECT_TRUE(peer->wait_for_event("closed connection=1", 10000)) << "the receiver was left connected";
  const std::size_t count = peer->media().rtp_packets().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(peer->media().rtp_packets().size(), count) << "RTP after the contained fault";

  set_test_tone_frames_for_test(44100);
  play_audio_to_airrx("127.0.0.91", "", 1.0f, -1, "", 0);
  ASSERT_TRUE(test::wait_session_end(60000));
  // 44100 frames: 125 whole packets and one of 100 tone frames and 252 zero
  // frames; the last one leaves too, whatever the send queue held when the
  // tone ended.
  EXPECT_EQ(peer->media().rtp_packets().size(), count + 126) << "the next session did not stream in full";
  EXPECT_EQ(log.count("WIP016H11H_1000HZ_100S_PURE_TONE_TEST_RESULT:"), 1u);
  const std::string report = log.first("WIP016H11H_1000HZ_100S_PURE_TONE_TEST_RESULT:");
  EXPECT_TRUE(test::contains(report, "verdict=PASS ")) << report;
}

// A thread of the session that the system refuses to start is a result,
// never an exception: the session's own side threads end the session in
// order (one fault stop, the receiver disconnected, nothing left running),
// and the runtime's side threads leave their mark, the event channel
// failing SETUP and the other two letting the tone play on.
TEST_F(PlaybackSession, RefusedThreadStartsEndOrDegradeTheSessionInOrder) {
  struct Row {
    const char* thread;
    int host;
    std::string line;         // the record that names the refusal
    const char* stop_source;  // of the session's one stop; empty: the tone ends by itself
  };
  const std::string refused = " thread could not start: thread start refused for test: " +
                              std::make_error_code(std::errc::resource_unavailable_try_again).message();
  const auto side = [&refused](const char* thread) {
    return "qoVASKgtk SESSION_SIDE_THREAD_START_FAILED: session_id=%ID% reason=\"" + std::string(thread) + refused +
           "\" action=end_session_in_order";
  };
  const std::vector<Row> rows = {
      {"stop watcher", 201, side("stop watcher"), "PlaybackWorkerFault"},
      {"feedback heartbeat", 202, side("feedback heartbeat"), "PlaybackWorkerFault"},
      {"health monitor", 203, side("health monitor"), "PlaybackWorkerFault"},
      {"reservoir bridge", 204, side("reservoir bridge"), "PlaybackWorkerFault"},
      {"event channel", 205,
       "qoAP_ ALPHA12_EVENT_START: ok=false reason=thread_start_failed detail=\"event channel" + refused + "\"",
       "SetupRecordAbort"},
      {"timing responder", 206, "TIMING_RESPONDER_START_FAILED: reason=\"timing responder" + refused + "\"", ""},
      {"control retransmit listener", 207,
       "M5 CONTROL_RTX_LISTENER_START_FAILED: reason=\"control retransmit listener" + refused + "\"", ""},
  };
  tx_log("test: log sink started");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.thread);
    const std::size_t threads_before = thread_count();
    {
      test::LogCapture log;
      auto peer = test::start_receiver(row.host);
      ASSERT_TRUE(peer);
      test::store_tone_settings(2);
      set_test_tone_frames_for_test(44100);
      set_refused_thread_starts_for_test({row.thread});
      play_audio_to_airrx("127.0.0." + std::to_string(row.host), "", 1.0f, -1, "", 0);
      const uint64_t id = g_current_playback_session_id.load();
      const bool ended = test::wait_session_end(60000);
      set_refused_thread_starts_for_test({});
      ASSERT_TRUE(ended);

      const std::string line = with_session_id(row.line, id);
      EXPECT_GE(log.occurrences(line), 1u) << line;
      expect_session_gone(log);
      if (*row.stop_source == '\0') {
        // 44100 frames: 125 whole packets and one padded one, to the natural end.
        EXPECT_EQ(peer->media().rtp_packets().size(), 126u);
        EXPECT_EQ(log.count("qoVASKgtk STOP_SOURCE: "), 0u);
      } else {
        EXPECT_EQ(peer->media().rtp_packets().size(), 0u);
        EXPECT_EQ(log.count("qoVASKgtk STOP_SOURCE: "), 1u);
        EXPECT_TRUE(test::contains(log.first("qoVASKgtk STOP_SOURCE: "),
                                   "source=" + std::string(row.stop_source) + " "))
            << log.first("qoVASKgtk STOP_SOURCE: ");
      }
      EXPECT_TRUE(peer->wait_for_event("closed connection=1", 10000)) << "the receiver was left connected";
      peer->stop();
    }
    expect_no_thread_outlived(threads_before);
  }
}

// A Play whose session thread the system refuses: nothing stays claimed (not
// busy, no session current), one line gives the system's words, and the next
// Play streams.
TEST_F(PlaybackSession, ARefusedSessionThreadLeavesNothingClaimed) {
  test::LogCapture log;
  auto peer = test::start_receiver(208);
  ASSERT_TRUE(peer);
  test::store_tone_settings(2);
  set_test_tone_frames_for_test(44100);
  set_refused_thread_starts_for_test({"playback session"});
  play_audio_to_airrx("127.0.0.208", "", 1.0f, -1, "", 0);
  set_refused_thread_starts_for_test({});
  EXPECT_FALSE(g_state.playback_active.load());
  EXPECT_EQ(g_current_playback_session_id.load(), 0u);
  EXPECT_EQ(log.count("qoVASKgtk PLAYBACK_THREAD_CREATE_EXCEPTION: thread start refused for test: " +
                      std::make_error_code(std::errc::resource_unavailable_try_again).message()),
            1u);
  EXPECT_EQ(peer->connections(), 0);

  play_audio_to_airrx("127.0.0.208", "", 1.0f, -1, "", 0);
  ASSERT_TRUE(test::wait_session_end(60000));
  EXPECT_EQ(peer->media().rtp_packets().size(), 126u);
  expect_session_gone(log);
}

// What a side thread of a streaming session throws (here its first line,
// which the log cannot take for want of memory) never reaches the process:
// the thread says so in one line and the session ends in order as when the
// thread could not start: one fault stop, the side threads joined, TEARDOWN
// to the receiver, nothing left running. The process plays the next row.
TEST_F(PlaybackSession, AnExceptionInASideThreadEndsTheSessionInOrder) {
  struct Row {
    const char* thread;
    int host;
    const char* throwing;  // the thread's line whose log throws
    std::string line;      // the line that names the exception
    const char* detail;    // of the one fault stop
  };
  const std::vector<Row> rows = {
      {"feedback heartbeat", 221, "qoVASKgtk WIP016_FEEDBACK_HEARTBEAT_THREAD_START:",
       "qoVASKgtk FEEDBACK_HEARTBEAT_THREAD_EXCEPTION: session_id=%ID% what=\"std::bad_alloc\" "
       "action=end_session_in_order",
       "feedback_heartbeat_thread_exception"},
      {"health monitor", 222, "qoVASKgtk WIP016_MASTER_CLOCK_GRAPH_HEALTH_READY:",
       "qoVASKgtk MASTER_CLOCK_GRAPH_HEALTH_THREAD_EXCEPTION: session_id=%ID% what=\"std::bad_alloc\" "
       "action=end_session_in_order",
       "health_monitor_thread_exception"},
      {"reservoir bridge", 223, "qoAP_ WIN015C11_PUMP_THREAD_ENTER:", "qoVASKgtk PUMP_THREAD_EXCEPTION: std::bad_alloc",
       "pump_thread_exception"},
  };
  // Five seconds of tone: a session that was not ended would play 627 packets.
  constexpr uint64_t kToneFrames = 5 * 44100;
  tx_log("test: log sink started");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.thread);
    const std::size_t threads_before = thread_count();
    {
      test::LogCapture log;
      auto peer = test::start_receiver(row.host);
      ASSERT_TRUE(peer);
      test::store_tone_settings(2);
      set_test_tone_frames_for_test(kToneFrames);
      log.throw_once_on(row.throwing);
      play_audio_to_airrx("127.0.0." + std::to_string(row.host), "", 1.0f, -1, "", 0);
      const uint64_t id = g_current_playback_session_id.load();
      ASSERT_TRUE(test::wait_session_end(60000));

      const std::string line = with_session_id(row.line, id);
      EXPECT_EQ(log.count(row.throwing), 1u) << "the throwing line was not logged";
      EXPECT_EQ(log.count(line), 1u) << line;
      expect_session_gone(log);
      ASSERT_EQ(log.count("qoVASKgtk STOP_SOURCE: "), 1u);
      const std::string stop = log.first("qoVASKgtk STOP_SOURCE: ");
      EXPECT_TRUE(test::contains(stop, "source=PlaybackWorkerFault ")) << stop;
      EXPECT_TRUE(test::contains(stop, " detail=" + std::string(row.detail) + " ")) << stop;
      // In order: the line and the stop, each from the thread before it
      // ended; then the teardown's summary once it has joined every side
      // thread; then the stream closes.
      const std::size_t at_joined = log.index_of("qoVASKgtk FEEDBACK_HEARTBEAT_SUMMARY:");
      const std::size_t at_close = log.index_of("qoVASKgtk HANDLE_CLOSE_END");
      EXPECT_LT(log.index_of(line), at_joined);
      EXPECT_LT(log.index_of("qoVASKgtk STOP_SOURCE: "), at_joined);
      EXPECT_NE(at_close, std::string::npos);
      EXPECT_LT(at_joined, at_close);
      EXPECT_LT(peer->media().rtp_packets().size(), 627u) << "the tone played on to its end";
      EXPECT_EQ(peer->requests_of("TEARDOWN").size(), 1u);
      EXPECT_TRUE(peer->wait_for_event("closed connection=1", 10000)) << "the receiver was left connected";
      peer->stop();
    }
    expect_no_thread_outlived(threads_before);
  }
}

// The browses a session asked for, as "<seconds> <label>"; none reaches
// the network and none finds a receiver.
std::mutex g_browses_mu;
std::vector<std::string> g_browses;
std::vector<BonjourRecord> record_browse(uint32_t seconds, const std::string& label, const std::atomic<bool>*) {
  std::lock_guard lock(g_browses_mu);
  g_browses.push_back(std::to_string(seconds) + " " + label);
  return {};
}

// A session without an address and without a receiver in the scan: its
// preparation resets every machine and logs their initial summaries, each
// as its own record, the two source-policy machines between the control
// health and the buffer governor; the policy then decides on the machines as
// reset there. The fresh browse lasts 3 s although the request carries the
// window's duration of 600 s (the session's duration setting never
// lengthens a browse before dialling), and the session ends without a
// receiver.
TEST_F(PlaybackSession, PreparationSummariesAndTheFreshBrowse) {
  test::LogCapture log;
  test::store_tone_settings(0);
  test::seed_scan({});
  {
    std::lock_guard lock(g_browses_mu);
    g_browses.clear();
  }
  set_session_browse_for_test(record_browse);
  const uint64_t id = g_next_session_id.load();
  play_audio_to_airrx("", "", 1.0f, -1, "", 600);
  ASSERT_TRUE(test::wait_session_end(30000));
  set_session_browse_for_test(nullptr);

  QoZyproSourcePolicySelectionMachine selection;
  QoZyproPolicyLifecycleMachine lifecycle;
  selection.reset(id, "playback_worker_start");
  lifecycle.reset(id, "playback_worker_start");
  const std::vector<std::string> tags = {
      "qoVASKgtk C14_BRENK_RTSP_STATE_INIT:",        "qoAP_ WIP016_GRAPH_AUTHORITY_INIT:",
      "qoAP_ WIP016H10_COLD_START_FSM_INIT:",        "qoAP_ WIP016H10_CONTROL_HEALTH_INIT:",
      "qoAP_ WIP016H10_SOURCE_POLICY_FSM_INIT:",     "qoAP_ WIP016H10_POLICY_LIFECYCLE_INIT:",
      "qoAP_ WIP016H10_BUFFER_GOVERNOR_INIT:",
  };
  const std::vector<test::LoggedRecord> records = log.records();
  std::vector<std::size_t> at;
  for (const std::string& tag : tags) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(log.count(tag), 1u);
    at.push_back(log.index_of(tag));
    ASSERT_NE(at.back(), std::string::npos);
    EXPECT_EQ(records[at.back()].text.rfind(tag, 0), 0u) << records[at.back()].text;
    EXPECT_TRUE(test::contains(records[at.back()].text, "session_id=" + std::to_string(id) + " "))
        << records[at.back()].text;
  }
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i], at[i - 1] + 1) << tags[i];

  // Once per session, as the machines are set up: the control-plane banner
  // and the wiring line just before the summaries, then the type-103
  // alignment banner right after them and before the session's trace
  // banner, each a record of its own.
  const std::vector<std::string> banners = {
      qozypro_wip016h8_control_plane_fsm_banner(),
      "qoAP_ WIP016H11K_CONTROL_POLICY_AND_LATENCY_FSMS_WIRED: ",
  };
  ASSERT_GE(at.front(), banners.size());
  for (std::size_t i = 0; i < banners.size(); ++i) {
    SCOPED_TRACE(banners[i]);
    EXPECT_EQ(log.count(banners[i]), 1u);
    EXPECT_EQ(records[at.front() - banners.size() + i].text.rfind(banners[i], 0), 0u);
  }
  EXPECT_EQ(records[at.front() - banners.size()].text, banners[0]);
  EXPECT_EQ(log.count(qo_t103_alignment_banner()), 1u);
  ASSERT_GT(records.size(), at.back() + 2);
  EXPECT_EQ(records[at.back() + 1].text, qo_t103_alignment_banner());
  EXPECT_EQ(records[at.back() + 2].text, "=== Playback ===");
  EXPECT_EQ(records[at[4]].text, selection.one_line("qoAP_ WIP016H10_SOURCE_POLICY_FSM_INIT"));
  EXPECT_EQ(records[at[5]].text, lifecycle.one_line("qoAP_ WIP016H10_POLICY_LIFECYCLE_INIT"));

  // The one decision of the session comes after the summaries.
  const std::size_t committed =
      log.index_of("qoAP_ WIP016H10_SESSION_POLICY_COMMITTED: session_id=" + std::to_string(id));
  ASSERT_NE(committed, std::string::npos);
  EXPECT_GT(committed, at.back());
  EXPECT_TRUE(test::contains(records[committed].text, "effective_profile=\"Monitoring_60ms\" push_frames=352 "))
      << records[committed].text;

  {
    std::lock_guard lock(g_browses_mu);
    EXPECT_EQ(g_browses, std::vector<std::string>{"3 rc3a-fresh-play"});
  }
  EXPECT_EQ(log.count("No AirRx/HomePod target after auto-scan."), 1u);
  EXPECT_EQ(g_current_playback_session_id.load(), 0u);
}

}  // namespace
}  // namespace qov
