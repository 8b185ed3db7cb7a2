// Health and recovery of whole sessions against the loopback receiver, with
// the supervision's time base scaled down ten times (a 2 s heartbeat beat
// takes 200 ms, a monitor tick 100 ms): a receiver that resets the control
// connection, answers /feedback with an error, refuses FLUSH or leaves
// /feedback unanswered; a source that goes quiet, parked by the monitor; and
// a rebuild asked for only as a cycle ends. Receivers on 127.0.0.161-166,
// .168 and .214-215.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/env.hpp"
#include "health/health_time_seam.hpp"
#include "playback/session_seams.hpp"
#include "playback/session_test_support.hpp"
#include "playback/stop_requests.hpp"
#include "sources/pair_record.hpp"

namespace qov {
namespace {

using Clock = std::chrono::steady_clock;
using test::contains;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// What the receiver does with the n-th /feedback of a control connection (the
// first is the one the session sends when the stream starts, then one per
// heartbeat beat).
using FeedbackRule = std::function<void(int connection, int nth, testpeer::PeerResponse& resp)>;

struct FeedbackScript {
  std::mutex mu;
  std::map<int, int> per_connection;
  std::vector<int64_t> faulted_ns;  // when a faulted /feedback arrived
  FeedbackRule rule;

  void install(testpeer::RtspTestPeer& peer) {
    peer.set_answer_editor([this](const testpeer::RecordedRequest& req, testpeer::PeerResponse& resp) {
      if (req.stage != "FEEDBACK") return;
      std::lock_guard lock(mu);
      const int nth = ++per_connection[req.connection];
      const int status = resp.status;
      const auto action = resp.action;
      rule(req.connection, nth, resp);
      if (resp.status != status || resp.action != action) faulted_ns.push_back(now_ns());
    });
  }
};

// FLUSH answers from a list (true = 200 and the receiver expects the marker
// packet at the announced anchor; false = 500 and nothing changes); 200 once
// the list is used up.
struct FlushScript {
  std::mutex mu;
  std::vector<bool> answers;
  std::size_t next = 0;

  void install(testpeer::RtspTestPeer& peer) {
    peer.set_handler("FLUSH", "*", [this, &peer](const testpeer::RecordedRequest& req, testpeer::PeerConnection&) {
      bool ok = true;
      {
        std::lock_guard lock(mu);
        if (next < answers.size()) ok = answers[next];
        ++next;
      }
      testpeer::PeerResponse r;
      if (!ok) {
        r.status = 500;
        r.reason = "Internal Server Error";
        return r;
      }
      testpeer::PeerRtpInfo info;
      testpeer::peer_parse_rtp_info(req.header("RTP-Info"), info);
      info.text = req.header("RTP-Info");
      peer.media().expect_flush(info);
      return r;
    });
  }
};

class HealthRecovery : public ::testing::Test {
 protected:
  void SetUp() override { set_health_sleep_step_us_for_test(10000); }
  void TearDown() override {
    if (g_state.playback_active.load()) request_playback_stop_only(StopSource::Internal, "test_teardown");
    EXPECT_TRUE(test::wait_session_end(60000));
    set_health_sleep_step_us_for_test(0);
    set_test_tone_frames_for_test(0);
    set_session_health_runners_for_test(nullptr, nullptr);
  }
};

// A heartbeat that finds the control connection dead only as its cycle
// ends: in the first cycle of the session it asks for the rebuild when the
// teardown tells it to stop, after the source pump has returned and the
// bridge has drained; in later cycles it asks nothing.
std::atomic<int> g_late_heartbeat_runs{0};
void heartbeat_asking_as_the_cycle_ends(FeedbackHeartbeatArgs args) {
  const int run = g_late_heartbeat_runs.fetch_add(1);
  while (!args.flags->heartbeat_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (run == 0) args.flags->request_rebuild();
}

// Decoded PCM of a stream that follows the tone formula from some frame on:
// the tone's period is 441 frames, so one of 441 offsets must match all.
bool decoded_is_tone(const std::vector<int16_t>& pcm, std::size_t frames) {
  if (pcm.size() < 2 * frames) return false;
  for (uint64_t k = 0; k < 441; ++k) {
    bool all = true;
    for (std::size_t i = 0; i < frames && all; ++i) {
      const int16_t want = test::expected_tone_sample(k + i);
      all = pcm[2 * i] == want && pcm[2 * i + 1] == want;
    }
    if (all) return true;
  }
  return false;
}

// The control connection reset by the receiver (SO_LINGER 0) at the second
// heartbeat beat: a hard failure, an immediate rebuild after the 200 ms close
// delay, a new pairing and RECORD, and the tone goes on at the receiver.
TEST_F(HealthRecovery, TcpResetRebuildsAtOnce) {
  test::LogCapture log;
  auto peer = test::start_receiver(161);
  ASSERT_TRUE(peer);
  FeedbackScript fb;
  // The pairing may take a connection of its own before the stream's: fault
  // the first connection that streams.
  int streaming_connection = 0;
  fb.rule = [&streaming_connection](int connection, int nth, testpeer::PeerResponse& resp) {
    if (streaming_connection == 0) streaming_connection = connection;
    if (connection == streaming_connection && nth == 3) resp.action = testpeer::PeerAction::Reset;
  };
  fb.install(*peer);
  test::store_tone_settings(2);
  play_audio_to_airrx("127.0.0.161", "", 1.0f, -1, "", 0);
  ASSERT_TRUE(log.wait_for("NET_RECOVERY_STALE_SESSION_DETECTED:", 30000));
  ASSERT_TRUE(wait_until([&] { return peer->requests_of("RECORD").size() >= 2; }, 30000));
  ASSERT_TRUE(wait_until([&] { return peer->media().streams().size() >= 2; }, 10000));
  ASSERT_TRUE(peer->media().wait_for_decoded_frames(44100, 30000));
  request_playback_stop_only(StopSource::Internal, "test_done");
  ASSERT_TRUE(test::wait_session_end(30000));

  const auto fails = log.with("FEEDBACK_HEARTBEAT_FAIL:");
  ASSERT_GE(fails.size(), 1u);
  EXPECT_TRUE(contains(fails[0].text, "streak=1 rtsp_dead_now=true rtsp_dead_latched=true backoff_ms=2000"))
      << fails[0].text;
  // No burst and no FLUSH before the rebuild.
  const std::size_t fail_at = log.index_of("FEEDBACK_HEARTBEAT_FAIL:");
  const std::size_t stale_at = log.index_of("NET_RECOVERY_STALE_SESSION_DETECTED:");
  ASSERT_LT(fail_at, stale_at);
  const auto all = log.records();
  for (std::size_t i = fail_at + 1; i < stale_at; ++i) {
    EXPECT_FALSE(contains(all[i].text, "PT84_RESYNC")) << all[i].text;
    EXPECT_FALSE(contains(all[i].text, "SOFT_REANCHOR")) << all[i].text;
  }
  EXPECT_TRUE(contains(all[stale_at].text, "attempt=2 streak=1 rtsp_dead=true rtsp_dead_now=true"));
  EXPECT_EQ(peer->requests_of("FLUSH").size(), 0u);
  // 200 ms close delay, then a fresh connect cycle with its own pairing.
  const auto delay_begin = log.with("RECOVERY_CLOSE_DELAY_200MS_BEGIN");
  const auto delay_end = log.with("RECOVERY_CLOSE_DELAY_200MS_END");
  ASSERT_EQ(delay_begin.size(), 1u);
  ASSERT_EQ(delay_end.size(), 1u);
  EXPECT_GE(delay_end[0].steady_ns - delay_begin[0].steady_ns, 195'000'000u);
  EXPECT_EQ(log.count("NET_RECOVERY_RESTART_BEGIN:"), 1u);
  EXPECT_GE(peer->requests_of("PAIR_M3").size(), 2u);
  EXPECT_EQ(peer->requests_of("RECORD").size(), 2u);
  // The second stream carries the tone again, decoded by the receiver.
  EXPECT_TRUE(decoded_is_tone(peer->media().decoded_pcm(2), 22050));
}

// Seven resets in a row: six restarts, then the exhaustion line, and the
// session releases the busy flag by itself.
TEST_F(HealthRecovery, SevenResetsGiveSixRestarts) {
  test::LogCapture log;
  auto peer = test::start_receiver(162);
  ASSERT_TRUE(peer);
  FeedbackScript fb;
  fb.rule = [](int, int nth, testpeer::PeerResponse& resp) {
    if (nth == 2) resp.action = testpeer::PeerAction::Reset;  // the first beat of every connection
  };
  fb.install(*peer);
  test::store_tone_settings(2);
  play_audio_to_airrx("127.0.0.162", "", 1.0f, -1, "", 0);
  ASSERT_TRUE(test::wait_session_end(180000));
  EXPECT_FALSE(g_state.playback_active.load());
  EXPECT_EQ(log.count("NET_RECOVERY_STALE_SESSION_DETECTED:"), 7u);
  EXPECT_EQ(log.count("NET_RECOVERY_RESTART_BEGIN:"), 6u);
  EXPECT_EQ(log.count("NET_RECOVERY_MAX_RESTARTS_EXHAUSTED_OR_NO_TERMINAL_STATE:"), 1u);
  EXPECT_EQ(peer->requests_of("RECORD").size(), 7u);
  EXPECT_EQ(fb.faulted_ns.size(), 7u);
}

// /feedback answered 500 from the first beat on: log only at streak 1, bursts
// of 3 at streaks 2 and 3, FLUSH at streak 4 announcing the packet after the
// last one sent; the receiver takes it, the next packet carries the marker
// and exactly that anchor, and the cycle starts again at streak 1.
TEST_F(HealthRecovery, SoftFailuresBurstThenFlushReanchors) {
  test::LogCapture log;
  auto peer = test::start_receiver(163);
  ASSERT_TRUE(peer);
  FeedbackScript fb;
  int streaming_connection = 0;
  fb.rule = [&streaming_connection](int connection, int nth, testpeer::PeerResponse& resp) {
    if (streaming_connection == 0) streaming_connection = connection;
    if (connection == streaming_connection && nth >= 2) {
      resp.status = 500;
      resp.reason = "Internal Server Error";
    }
  };
  fb.install(*peer);
  test::store_tone_settings(2);
  play_audio_to_airrx("127.0.0.163", "", 1.0f, -1, "", 0);
  ASSERT_TRUE(log.wait_for("WIP016_NET_RECOVERY_SOFT_FLUSH_REANCHOR_OK:", 30000));
  const std::size_t at_flush = peer->media().rtp_packets().size();
  ASSERT_TRUE(peer->media().wait_for_rtp(at_flush + 200, 10000)) << "audio did not go on after the re-anchor";
  // The cycle starts again: a second log-only failure after the FLUSH.
  ASSERT_TRUE(wait_until([&] { return log.count("WIP016_NET_RECOVERY_SOFT_FAULT: streak=1") >= 2; }, 20000));
  ASSERT_TRUE(peer->media().wait_for_decoded_frames(44100 * 2, 30000));
  request_playback_stop_only(StopSource::Internal, "test_done");
  ASSERT_TRUE(test::wait_session_end(30000));

  const auto fails = log.with("FEEDBACK_HEARTBEAT_FAIL:");
  ASSERT_GE(fails.size(), 5u);
  for (int s = 1; s <= 4; ++s)
    EXPECT_TRUE(contains(fails[s - 1].text, "streak=" + std::to_string(s) + " rtsp_dead_now=false")) << s;
  EXPECT_TRUE(contains(fails[0].text, "backoff_ms=4000"));
  EXPECT_TRUE(contains(fails[1].text, "backoff_ms=8000"));
  EXPECT_TRUE(contains(fails[4].text, "streak=1 ")) << "the FLUSH reset the streak";
  EXPECT_TRUE(contains(fails[4].text, "backoff_ms=4000")) << "and the interval";
  EXPECT_TRUE(contains(log.first("REANCHOR_OK:"), "streak=4 "));
  EXPECT_EQ(log.count("NET_RECOVERY_STALE_SESSION_DETECTED:"), 0u);
  EXPECT_EQ(peer->requests_of("RECORD").size(), 1u);

  // The FLUSH's RTP-Info names the packet after the last one the receiver got.
  const auto flushes = peer->media().flush_infos();
  ASSERT_EQ(flushes.size(), 1u);
  ASSERT_TRUE(flushes[0].present);
  const auto pkts = peer->media().rtp_packets();
  std::size_t at = pkts.size();
  for (std::size_t i = 0; i < pkts.size(); ++i)
    if (pkts[i].header.seq == flushes[0].seq && pkts[i].header.marker) at = i;
  ASSERT_LT(at, pkts.size()) << "no marker packet at the announced anchor";
  ASSERT_GT(at, 0u);
  EXPECT_EQ(pkts[at].header.timestamp, flushes[0].rtptime);
  EXPECT_EQ(static_cast<uint16_t>(pkts[at - 1].header.seq + 1), flushes[0].seq);
  EXPECT_EQ(pkts[at - 1].header.timestamp + 352, flushes[0].rtptime);
  for (const auto& v : peer->media().violations()) ADD_FAILURE() << v.kind << " " << v.detail;
  // PT84 bursts of 3 at streaks 2 and 3 and before the FLUSH at 4.
  EXPECT_GE(peer->media().pt84_packets().size(), 9u);
}

// /feedback failing and FLUSH refused too: bursts at streaks 2, 3 and 5,
// FLUSH at 4 and 6, rebuild at 7, 44 s after the first failure at the
// nominal cadence (4.4 s at the test's scale).
TEST_F(HealthRecovery, SoftFailuresWithFailingFlushRebuildAtSeven) {
  test::LogCapture log;
  auto peer = test::start_receiver(164);
  ASSERT_TRUE(peer);
  FeedbackScript fb;
  int streaming_connection = 0;
  fb.rule = [&streaming_connection](int connection, int nth, testpeer::PeerResponse& resp) {
    if (streaming_connection == 0) streaming_connection = connection;
    if (connection == streaming_connection && nth >= 2) resp.status = 500;
  };
  fb.install(*peer);
  FlushScript fl;
  fl.answers = {false, false};
  fl.install(*peer);
  test::store_tone_settings(2);
  play_audio_to_airrx("127.0.0.164", "", 1.0f, -1, "", 0);
  ASSERT_TRUE(log.wait_for("NET_RECOVERY_STALE_SESSION_DETECTED:", 60000));
  ASSERT_TRUE(wait_until([&] { return peer->requests_of("RECORD").size() >= 2; }, 30000));
  request_playback_stop_only(StopSource::Internal, "test_done");
  ASSERT_TRUE(test::wait_session_end(30000));

  const auto fails = log.with("FEEDBACK_HEARTBEAT_FAIL:");
  ASSERT_GE(fails.size(), 7u);
  const auto stale = log.with("NET_RECOVERY_STALE_SESSION_DETECTED:");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_TRUE(contains(stale[0].text, "streak=7 rtsp_dead=false")) << stale[0].text;
  EXPECT_EQ(peer->requests_of("FLUSH").size(), 2u);
  const double seconds = static_cast<double>(stale[0].steady_ns - fails[0].steady_ns) / 1e9;
  EXPECT_GE(seconds, 4.3);
  EXPECT_LE(seconds, 9.0);
}

// /feedback never answered: the read runs into the I/O time-out (2 s here),
// whose text is a hard token, so the rebuild comes that long after the beat.
TEST_F(HealthRecovery, UnansweredFeedbackRebuildsAfterTheIoTimeout) {
  test::ScopedEnv io("QOZYPRO_WIP016H3_RTSP_IO_TIMEOUT_MS", "2000");
  test::LogCapture log;
  auto peer = test::start_receiver(165);
  ASSERT_TRUE(peer);
  FeedbackScript fb;
  int streaming_connection = 0;
  fb.rule = [&streaming_connection](int connection, int nth, testpeer::PeerResponse& resp) {
    if (streaming_connection == 0) streaming_connection = connection;
    if (connection == streaming_connection && nth == 2) resp.action = testpeer::PeerAction::Silent;
  };
  fb.install(*peer);
  test::store_tone_settings(2);
  play_audio_to_airrx("127.0.0.165", "", 1.0f, -1, "", 0);
  ASSERT_TRUE(log.wait_for("NET_RECOVERY_STALE_SESSION_DETECTED:", 30000));
  request_playback_stop_only(StopSource::Internal, "test_done");
  ASSERT_TRUE(test::wait_session_end(30000));

  const auto fails = log.with("FEEDBACK_HEARTBEAT_FAIL:");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_TRUE(contains(fails[0].text, "length read failed")) << fails[0].text;
  EXPECT_TRUE(contains(fails[0].text, "streak=1 rtsp_dead_now=true"));
  EXPECT_EQ(peer->requests_of("FLUSH").size(), 0u);
  ASSERT_EQ(fb.faulted_ns.size(), 1u);
  const double seconds = static_cast<double>(static_cast<int64_t>(fails[0].steady_ns) - fb.faulted_ns[0]) / 1e9;
  EXPECT_GE(seconds, 1.9);
  EXPECT_LE(seconds, 3.5);
}

// The FLUSH at streak 4 is refused, then /feedback answers again: the graph
// was left without media, so the heartbeat re-anchors at once, the receiver
// takes that FLUSH and the tone resumes on the same connection.
TEST_F(HealthRecovery, FailedFlushThenFeedbackRecoversAudioResumes) {
  test::LogCapture log;
  auto peer = test::start_receiver(166);
  ASSERT_TRUE(peer);
  FeedbackScript fb;
  int streaming_connection = 0;
  fb.rule = [&streaming_connection](int connection, int nth, testpeer::PeerResponse& resp) {
    if (streaming_connection == 0) streaming_connection = connection;
    if (connection == streaming_connection && nth >= 2 && nth <= 5) resp.status = 500;
  };
  fb.install(*peer);
  FlushScript fl;
  fl.answers = {false, true};
  fl.install(*peer);
  test::store_tone_settings(2);
  play_audio_to_airrx("127.0.0.166", "", 1.0f, -1, "", 0);
  ASSERT_TRUE(log.wait_for("WIP016_NET_RECOVERY_REANCHOR_RETRY:", 30000));
  ASSERT_TRUE(log.wait_for("WIP016_NET_RECOVERY_SOFT_FLUSH_REANCHOR_OK:", 10000));
  const std::size_t at_retry = peer->media().rtp_packets().size();
  ASSERT_TRUE(peer->media().wait_for_rtp(at_retry + 250, 10000)) << "audio did not resume";
  request_playback_stop_only(StopSource::Internal, "test_done");
  ASSERT_TRUE(test::wait_session_end(30000));

  EXPECT_EQ(peer->requests_of("FLUSH").size(), 2u);
  EXPECT_EQ(peer->requests_of("RECORD").size(), 1u);
  EXPECT_EQ(log.count("NET_RECOVERY_STALE_SESSION_DETECTED:"), 0u);
  const auto flushes = peer->media().flush_infos();
  ASSERT_EQ(flushes.size(), 1u);
  bool marker_at_anchor = false;
  for (const auto& p : peer->media().rtp_packets())
    marker_at_anchor = marker_at_anchor || (p.header.marker && p.header.seq == flushes[0].seq &&
                                            p.header.timestamp == flushes[0].rtptime);
  EXPECT_TRUE(marker_at_anchor);
  for (const auto& v : peer->media().violations()) ADD_FAILURE() << v.kind << " " << v.detail;
}

// Idle park: a source that goes quiet without ending (here the pipe of a
// stereo-pair leg whose writer stays open but writes nothing more). With
// QOZYPRO_RC2A6_IDLE_PARK_SECONDS=20 the monitor parks the session after 20
// idle ticks (2 s at the scaled tick, far above any stall of a loaded
// machine) that follow media, and the session ends as a natural end: one
// RECORD, no rebuild, no stop request from the test.
TEST_F(HealthRecovery, IdleParkEndsAQuietSessionByItsNaturalEnd) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qov_idle_park_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string fifo = tmpl + "/leg.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // What a pair worker sets for its leg: the pipe, and the stream's first
  // sequence number and timestamp from the pair clock.
  const std::pair<const char*, std::string> vars[] = {
      {"QOV_ALPHA09_PAIR_PCM_FIFO", fifo},
      {"QOZYGTK_INITIAL_RTP_SEQ", "100"},
      {"QOZYGTK_INITIAL_RTP_TIMESTAMP_44100", "1000"},
      {"QOZYPRO_RC2A6_IDLE_PARK_SECONDS", "20"},
  };
  struct Cleanup {
    std::string dir;
    const std::pair<const char*, std::string>* vars;
    std::size_t n;
    ~Cleanup() {
      std::string w;
      for (std::size_t i = 0; i < n; ++i) env_unset(vars[i].first, w);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{tmpl, vars, std::size(vars)};
  std::string why;
  for (const auto& [name, value] : vars) ASSERT_TRUE(env_set(name, value, why)) << why;
  // A session that ends closes the read end: the writer then sees EPIPE
  // instead of ending the test process.
  ::signal(SIGPIPE, SIG_IGN);

  test::LogCapture log;
  auto peer = test::start_receiver(168);
  ASSERT_TRUE(peer);
  test::store_tone_settings(2);
  {
    std::lock_guard lock(g_state.mu);
    g_state.source_mode = AudioSourceMode::PipeWireOutputMonitor;
  }
  play_audio_to_airrx("127.0.0.168", "", 1.0f, -1, "", 0);

  // The writer: 1.5 s of records on the pair clock (each 800 ms ahead of its
  // packet's due time, the clock starting 1 s after the pipe opened, so that
  // the stream's start-up gates are met before the pair start even on a
  // loaded machine), then
  // silence with the write end still open, until the session has ended.
  constexpr uint64_t kRecords = 188;
  std::atomic<bool> wrote_all{false};
  std::atomic<bool> release{false};
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const int64_t start = now_ns() + 1000000000;
    for (uint64_t n = 0; n < kRecords; ++n) {
      const int64_t due = start + static_cast<int64_t>(n * 352 * 1000000000ull / 44100);
      while (now_ns() < due - 800000000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      QoAlpha09PairPcmRecord r;
      r.serial = n;
      r.pair_start_mono_ns = static_cast<uint64_t>(start);
      r.pair_start_ntp64 = 0xE100000000000000ull;
      r.base_rtp_ts = 1000;
      r.base_rtp_seq = 100;
      for (uint64_t f = 0; f < 352; ++f) r.pcm[2 * f] = r.pcm[2 * f + 1] = test::expected_tone_sample(n * 352 + f);
      const PairRecordBytes b = encode_pair_record(r);
      if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) break;
    }
    wrote_all.store(true);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(fd);
  });
  // The session ends by itself; the hang guard is generous for a loaded machine.
  const bool ended = wait_until([] { return !g_state.playback_active.load(); }, 60000);
  release.store(true);
  writer.join();
  if (!ended || log.count("RC2A6_PATCH1_PROLONGED_IDLE_PARK:") == 0) {
    for (const char* tag : {"STOP_SOURCE", "PAIR_SOURCE", "PAIR_CLOCK", "IDLE_PARK", "ABORT", "PUMP"})
      for (const auto& r : log.with(tag)) ADD_FAILURE() << r.text.substr(0, 400);
  }
  ASSERT_TRUE(ended) << "the quiet session was not parked";
  ASSERT_TRUE(test::wait_session_end(30000));
  EXPECT_TRUE(wrote_all.load());

  EXPECT_TRUE(contains(log.first("RC2A6_PATCH1_IDLE_PARK_POLICY:"), " enabled=true threshold_seconds=20 "));
  const std::string park = log.first("qoAP_ RC2A6_PATCH1_PROLONGED_IDLE_PARK:");
  EXPECT_TRUE(contains(park, " media_state=idle_after_active idle_seconds=20 threshold_seconds=20 "
                             "action=session_stop_clean_park recovery_requested=false graph_rebuild=false "))
      << park;
  // The records reached the receiver before the park: media first, then
  // idle. The source never ended, so the encoder was not flushed and may
  // still hold its last block.
  const auto pkts = peer->media().rtp_packets();
  EXPECT_GE(pkts.size(), kRecords - 1);
  EXPECT_LE(pkts.size(), kRecords);
  if (pkts.size() + 1 < kRecords && !pkts.empty()) {
    // Where the missing packets stayed: never handed to the stream, or held
    // in it (the send queue's depth and any pause of its dequeue).
    ADD_FAILURE() << "first seq=" << pkts.front().header.seq << " last seq=" << pkts.back().header.seq;
    for (const char* tag : {"M10 BUFFER", "REPRIME_CONSOLIDATED_EVAL", "BUFFER_GOVERNOR_DECISION"})
      for (const auto& r : log.with(tag)) ADD_FAILURE() << r.text.substr(0, 600);
  }
  EXPECT_EQ(log.count("MASTER_CLOCK_GRAPH_HEALTH_THREAD_EXIT: stopped=true"), 1u);
  EXPECT_EQ(log.count("NET_RECOVERY_RESTART_BEGIN:"), 0u);
  EXPECT_EQ(peer->requests_of("RECORD").size(), 1u);
  EXPECT_EQ(peer->requests_of("TEARDOWN").size(), 1u);
  for (const auto& v : peer->media().violations()) ADD_FAILURE() << v.kind << " " << v.detail;
  for (const auto& r : log.with("STOP_SOURCE:")) ADD_FAILURE() << "a stop was requested: " << r.text.substr(0, 300);
}

// The teardown takes the rebuild verdict once every thread that may ask has
// been joined. A rebuild asked for while the cycle ends by itself (the tone's
// last block) rebuilds the session: 200 ms delay, the recovery egress
// record, a new connect cycle whose natural end brings the final reports.
// The same request with the user's Stop ends the session on the user-stop
// path: a stop always wins over a rebuild.
TEST_F(HealthRecovery, RebuildAskedAsTheCycleEndsChoosesThePath) {
  struct Case {
    const char* name;
    int host;
    bool press_stop;
  };
  for (const Case c : {Case{"natural end", 214, false}, Case{"user stop", 215, true}}) {
    SCOPED_TRACE(c.name);
    g_late_heartbeat_runs.store(0);
    set_session_health_runners_for_test(&heartbeat_asking_as_the_cycle_ends, nullptr);
    test::LogCapture log;
    auto peer = test::start_receiver(c.host);
    ASSERT_TRUE(peer);
    test::store_tone_settings(2);
    // One second of tone ends by itself; the 100 s tone is stopped.
    set_test_tone_frames_for_test(c.press_stop ? 0 : 44100);
    play_audio_to_airrx("127.0.0." + std::to_string(c.host), "", 1.0f, -1, "", 0);
    if (c.press_stop) {
      ASSERT_TRUE(peer->media().wait_for_rtp(20, 30000));
      stop_release_homepod();
    }
    ASSERT_TRUE(test::wait_session_end(90000));
    set_session_health_runners_for_test(nullptr, nullptr);

    const auto summaries = log.with("qoVASKgtk FEEDBACK_HEARTBEAT_SUMMARY:");
    ASSERT_EQ(summaries.size(), c.press_stop ? 1u : 2u);
    EXPECT_TRUE(contains(summaries[0].text, " recovery_requested=true stopped_before_control_shutdown=true"))
        << summaries[0].text;
    EXPECT_EQ(log.count("qoVASKgtk FEEDBACK_HEARTBEAT_SUMMARY:"), c.press_stop ? 1u : 2u);
    if (c.press_stop) {
      EXPECT_EQ(log.count("LATE_FEEDBACK_SKIPPED: reason=stop_requested "), 1u);
      EXPECT_EQ(log.count("CLOSE_DELAY_1200MS_BEGIN"), 1u);
      EXPECT_EQ(log.count("RECOVERY_CLOSE_DELAY_200MS_BEGIN"), 0u);
      EXPECT_EQ(log.count("RTP EGRESS RECOVERY_CYCLE_FINAL"), 0u);
      EXPECT_EQ(log.count("NET_RECOVERY_RESTART_ARMED:"), 0u);
      EXPECT_EQ(peer->requests_of("RECORD").size(), 1u);
      EXPECT_EQ(log.count("Playback worker finished."), 1u);
      continue;
    }
    // First cycle: the recovery path, then the restart.
    EXPECT_EQ(log.count("LATE_FEEDBACK_SKIPPED: reason=network_recovery_stale_session "), 1u);
    EXPECT_EQ(log.count("LATE_FEEDBACK_SKIPPED: reason=stop_requested"), 0u);
    EXPECT_EQ(log.count("RECOVERY_CLOSE_DELAY_200MS_BEGIN"), 1u);
    EXPECT_EQ(log.count("qoVASKgtk RTP EGRESS RECOVERY_CYCLE_FINAL"), 1u);
    EXPECT_EQ(log.count("NET_RECOVERY_RESTART_ARMED: completed_stale_cycle=0 next_cycle=1 "), 1u);
    EXPECT_EQ(log.count("NET_RECOVERY_RESTART_BEGIN: cycle=1 "), 1u);
    // Second cycle: a plain natural end with the final reports, after the
    // restart and only once.
    EXPECT_TRUE(contains(summaries[1].text, " recovery_requested=false ")) << summaries[1].text;
    const std::size_t restart_at = log.index_of("NET_RECOVERY_RESTART_BEGIN:");
    ASSERT_NE(restart_at, std::string::npos);
    EXPECT_LT(log.index_of("qoVASKgtk RECOVERY_CLOSE_DELAY_200MS_BEGIN"), restart_at);
    EXPECT_EQ(log.count("qoVASKgtk RTP EGRESS FINAL"), 1u);
    EXPECT_GT(log.index_of("qoVASKgtk RTP EGRESS FINAL"), restart_at);
    EXPECT_EQ(log.count("qoAP_ KSGAP7_PATCH10C_FINAL_RENDER_FORENSICS:"), 1u);
    EXPECT_EQ(log.count("Playback worker finished."), 1u);
    EXPECT_GT(log.index_of("Playback worker finished."), restart_at);
    EXPECT_EQ(peer->requests_of("RECORD").size(), 2u);
    EXPECT_EQ(peer->requests_of("TEARDOWN").size(), 2u);
  }
}

}  // namespace
}  // namespace qov
