// The event-connection worker against the test receiver's event port, which
// seals and opens frames with its own cipher under the Events keys: requests
// are answered "200 OK" with their CSeq, responses are not, every way the
// worker can end leaves its reason, and a stop always joins.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <openssl/rand.h>

#include "control/rtsp_peer_support.hpp"
#include "core/thread_start.hpp"
#include "peer/rtsp/peer_event_channel.hpp"
#include "session/airplay_runtime.hpp"
#include "session/event_worker.hpp"
#include "session/runtime_test_support.hpp"
#include "support/failing_allocation.hpp"
#include "support/wait_until.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;
using test::contains;
using test::ResourceGuard;
using testpeer::PeerEventChannel;

std::vector<uint8_t> random_key() {
  std::vector<uint8_t> k(64);
  EXPECT_EQ(RAND_bytes(k.data(), static_cast<int>(k.size())), 1);
  return k;
}

// A runtime whose pairing client holds key, its event socket connected to
// the channel and its worker started.
struct EventRig {
  explicit EventRig(const std::string& ip, std::size_t max_frame = 1024) : channel(ip, max_frame, nullptr) {
    std::string reason;
    started = channel.start(reason);
    EXPECT_TRUE(started) << reason;
    const std::vector<uint8_t> key = random_key();
    channel.arm(key);
    rt.pairing_client = std::make_unique<AirPlayRtspPairingClient>();
    rt.pairing_client->pairing_session_key = key;
    EXPECT_TRUE(tcp_connect_keepalive_kix(ip, channel.port(), rt.event_socket, &reason)) << reason;
    EXPECT_TRUE(channel.wait_for_connections(1, 5000));
  }
  ~EventRig() {
    rt.disconnect_owned(scratch);
    channel.stop();
  }
  bool start_worker() { return rt.start_event_channel_worker(log); }

  PeerEventChannel channel;
  QoOwnedAirplayRuntime rt;
  std::string log;
  std::string scratch;
  bool started = false;
};

TEST(EventReply, EchoesCSeqAndRefusesControlBytes) {
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {"POST /command RTSP/1.0\r\nCSeq: 7\r\n\r\n", "RTSP/1.0 200 OK\r\nCSeq: 7\r\nContent-Length: 0\r\n\r\n"},
      {"POST /command RTSP/1.0\r\ncSeQ :  12  \r\n\r\n", "RTSP/1.0 200 OK\r\nCSeq: 12\r\nContent-Length: 0\r\n\r\n"},
      {"POST /command RTSP/1.0\nX-A: 1\nCSeq: 3", "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 0\r\n\r\n"},
      {"POST /command RTSP/1.0\r\nCSeq: 1\r\nCSeq: 2\r\n\r\n", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n"},
      {"POST /command RTSP/1.0\r\nX-A: 1\r\n\r\n", "RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
      // A CR inside the value would end the header line in the reply.
      {"POST /command RTSP/1.0\r\nCSeq: 5\rX-Injected: 1\r\n\r\n", "RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"POST /command RTSP/1.0\r\nCSeq: 5\x01\r\n\r\n", "RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(event_reply_text(c.request), c.reply);
  }
}

class EventFamilies : public ::testing::TestWithParam<const char*> {};

TEST_P(EventFamilies, RequestsAnsweredResponsesNot) {
  ResourceGuard guard;
  {
    EventRig rig(GetParam());
    ASSERT_TRUE(rig.start_worker()) << rig.log;
    EXPECT_EQ(rig.log,
              "qoAP_ ALPHA12_EVENT_START: ok=true encrypted=true labels=Events-Salt/"
              "ReadWriteSwappedFromReceiverPerspective nonce_space=independent worker=active f17_parity=true\n");
    EXPECT_TRUE(rig.rt.event_alive.load());
    std::string reason;
    ASSERT_TRUE(rig.channel.send_message("POST /command RTSP/1.0\r\nCSeq: 7\r\n\r\n", reason)) << reason;
    ASSERT_TRUE(rig.channel.wait_for_received(1, 5000));
    EXPECT_EQ(rig.channel.received()[0], "RTSP/1.0 200 OK\r\nCSeq: 7\r\nContent-Length: 0\r\n\r\n");
    // The reply is counted once its send has returned.
    EXPECT_TRUE(test::wait_until([&] { return rig.rt.event_tx.load() == 1; }, 5000ms));
    EXPECT_EQ(rig.rt.event_rx.load(), 1u);

    // A response of the receiver is counted, not answered.
    ASSERT_TRUE(rig.channel.send_message("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", reason)) << reason;
    ASSERT_TRUE(test::wait_until([&] { return rig.rt.event_rx.load() == 2; }, 5000ms));

    // A request longer than one frame (the receiver's 1024-byte frames) is
    // read whole and answered once.
    std::string body(3000, 'b');
    ASSERT_TRUE(rig.channel.send_message("POST /command RTSP/1.0\r\nCSeq: 9\r\nContent-Length: 3000\r\n\r\n" + body,
                                         reason))
        << reason;
    ASSERT_TRUE(rig.channel.wait_for_received(2, 5000));
    EXPECT_EQ(rig.channel.received()[1], "RTSP/1.0 200 OK\r\nCSeq: 9\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(test::wait_until([&] { return rig.rt.event_tx.load() == 2; }, 5000ms));
    EXPECT_EQ(rig.rt.event_rx.load(), 2u + 3u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.channel.received().size(), 2u);

    std::string alive;
    rig.rt.session.event_connected = true;
    EXPECT_TRUE(rig.rt.is_event_channel_alive_locked(alive));
    EXPECT_EQ(alive, "event_worker_alive rx=5 tx=2");

    testing::internal::CaptureStderr();
    rig.rt.stop_event_channel_worker();
    const std::string end = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.rt.event_end_reason.load(), EventWorkerEndReason::intentional_stop);
    EXPECT_FALSE(rig.rt.event_alive.load());
    EXPECT_TRUE(contains(end, "qoAP_ ALPHA12_EVENT_WORKER_END: reason=intentional_stop os_error=")) << end;
    EXPECT_TRUE(contains(end, " rx_frames=5 tx_frames=2 action=none\n")) << end;
    EXPECT_FALSE(rig.rt.is_event_channel_alive_locked(alive));
    EXPECT_EQ(alive, "event_worker_dead reason=intentional_stop rx=5 tx=2");
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, EventFamilies, ::testing::Values("127.0.0.2", "::1"));

// The joining of opened frames, apart from the socket: every whole message
// at the front is taken in order, a trailing partial one stays, and a
// refused message ends the taking after the ones before it.
TEST(EventTakeMessages, TakesEveryWholeMessageAndKeepsThePartialRest) {
  const std::string a = "POST /a RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  const std::string b = "POST /b RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 3\r\n\r\nxyz";
  const std::string big = "POST /c RTSP/1.0\r\nCSeq: 3\r\nX-Pad: " + std::string(700, 'p') + "\r\n\r\n";
  const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n";
  const std::string lf = "POST /l RTSP/1.0\nCSeq: 4\n\n";
  const std::string lf_body = "POST /l RTSP/1.0\nCSeq: 4\nContent-Length: 5\n\n\n\nxyz";
  struct Case {
    const char* what;
    std::string buffer;
    std::vector<std::string> taken;
    std::string rest;
    bool ok;
  };
  const Case cases[] = {
      {"nothing", "", {}, "", true},
      {"one whole", a, {a}, "", true},
      {"two whole and the start of a third", a + b + "POST /x RTS", {a, b}, "POST /x RTS", true},
      {"a body not yet whole", b.substr(0, b.size() - 1), {}, b.substr(0, b.size() - 1), true},
      {"a response between requests", a + reply + b, {a, reply, b}, "", true},
      {"a message longer than the first look", a + big + a, {a, big, a}, "", true},
      {"a refused Content-Length after a whole one", a + "POST /r RTSP/1.0\r\nContent-Length: x\r\n\r\n" + b, {a},
       "POST /r RTSP/1.0\r\nContent-Length: x\r\n\r\n" + b, false},
      // Heads whose lines end in a bare LF end at their empty line too, and
      // their Content-Length counts.
      {"a head of bare LF lines", lf + a, {lf, a}, "", true},
      {"a bare LF head with a body", lf_body + a, {lf_body, a}, "", true},
      {"bare LF lines, CR LF blank line", "POST /m RTSP/1.0\nCSeq: 5\n\r\n" + a,
       {"POST /m RTSP/1.0\nCSeq: 5\n\r\n", a}, "", true},
      {"CR LF lines, bare LF blank line", "POST /n RTSP/1.0\r\nCSeq: 6\r\n\n" + a,
       {"POST /n RTSP/1.0\r\nCSeq: 6\r\n\n", a}, "", true},
      {"a bare LF head whose blank line is not yet there", a + lf.substr(0, lf.size() - 1), {a},
       lf.substr(0, lf.size() - 1), true},
      {"a CR after the last line end is no blank line yet", lf.substr(0, lf.size() - 1) + "\r", {},
       lf.substr(0, lf.size() - 1) + "\r", true},
      {"a bare LF body not yet whole", lf_body.substr(0, lf_body.size() - 1), {},
       lf_body.substr(0, lf_body.size() - 1), true},
      {"a refused Content-Length in a bare LF head", lf + "POST /r RTSP/1.0\nContent-Length: 1048577\n\n", {lf},
       "POST /r RTSP/1.0\nContent-Length: 1048577\n\n", false},
      // Blank lines before a message are dropped, never taken as an empty
      // request or as the first line of the next message.
      {"blank lines before, between and after messages", "\r\n" + a + "\n\r\n" + reply + "\r\n\r\n" + lf + "\n",
       {a, reply, lf}, "", true},
      {"a CR after a message may begin a blank line", a + "\r", {a}, "\r", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> buffer(c.buffer.begin(), c.buffer.end());
    std::vector<std::string> taken;
    std::string err;
    EXPECT_EQ(event_take_messages(buffer, taken, err), c.ok) << err;
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), c.rest);
    EXPECT_EQ(err.empty(), c.ok) << err;
  }
}

// Requests sealed in one frame are all answered, in order, whether their
// lines end in CR LF or a bare LF; a request whose bytes run over several
// frames, its last frame also carrying the next request, is answered once,
// when whole.
TEST(EventWorker, EveryRequestIsAnsweredWhateverTheFrameBorders) {
  ResourceGuard guard;
  const std::string one = "POST /command RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  const std::string two = "POST /command RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 4\r\n\r\nbody";
  const std::string five = "POST /command RTSP/1.0\nCSeq: 5\nContent-Length: 2\n\n\n\n";
  const auto reply = [](int cseq) {
    return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nContent-Length: 0\r\n\r\n";
  };
  {
    EventRig rig("127.0.0.2");
    ASSERT_TRUE(rig.start_worker()) << rig.log;
    std::string reason;
    // Stray blank lines between them get no reply.
    ASSERT_TRUE(rig.channel.send_message(one + "\r\n\r\n" + five + "\n" + two, reason)) << reason;
    ASSERT_TRUE(rig.channel.wait_for_received(3, 5000));
    EXPECT_EQ(rig.channel.received(), (std::vector<std::string>{reply(1), reply(5), reply(2)}));
    EXPECT_TRUE(test::wait_until([&] { return rig.rt.event_tx.load() == 3; }, 5000ms));
    EXPECT_EQ(rig.rt.event_rx.load(), 1u);
    // A bare LF request on its own, in a frame of its own, is answered too.
    ASSERT_TRUE(rig.channel.send_message("POST /command RTSP/1.0\nCSeq: 6\n\n", reason)) << reason;
    ASSERT_TRUE(rig.channel.wait_for_received(4, 5000));
    EXPECT_EQ(rig.channel.received().back(), reply(6));
  }
  {
    // 23-byte frames: every request is cut, and frames hold the end of one
    // and the start of the next.
    EventRig rig("127.0.0.2", 23);
    ASSERT_TRUE(rig.start_worker()) << rig.log;
    std::string reason;
    const std::string three = "POST /command RTSP/1.0\r\nCSeq: 3\r\n\r\n";
    const std::string text = one + "RTSP/1.0 200 OK\r\nCSeq: 8\r\n\r\n" + two + five + three;
    ASSERT_TRUE(rig.channel.send_message(text, reason)) << reason;
    ASSERT_TRUE(rig.channel.wait_for_received(4, 5000));
    // A request sent on its own afterwards gets the next reply: no reply
    // was made up for a piece of a request in between.
    ASSERT_TRUE(rig.channel.send_message("POST /command RTSP/1.0\r\nCSeq: 4\r\n\r\n", reason)) << reason;
    ASSERT_TRUE(rig.channel.wait_for_received(5, 5000));
    EXPECT_EQ(rig.channel.received(), (std::vector<std::string>{reply(1), reply(2), reply(5), reply(3), reply(4)}));
    const uint64_t frames = (text.size() + 22) / 23 + 2;  // the last request: 35 bytes, two frames
    EXPECT_TRUE(test::wait_until([&] { return rig.rt.event_tx.load() == 5; }, 5000ms));
    EXPECT_EQ(rig.rt.event_rx.load(), frames);
  }
}

TEST(EventWorker, EachEndLeavesItsReason) {
  struct Case {
    const char* label;
    std::function<void(PeerEventChannel&)> act;
    EventWorkerEndReason reason;
    std::vector<std::string> replies = {};  // what the receiver is answered before the end
  };
  const Case cases[] = {
      {"zero frame length", [](PeerEventChannel& ch) {
         std::string r;
         ch.send_raw({0, 0}, r);
       },
       EventWorkerEndReason::invalid_frame_length},
      {"tag does not verify", [](PeerEventChannel& ch) {
         std::string r;
         testpeer::Bytes junk = {20, 0};
         junk.resize(2 + 20 + 16, 0x5A);
         ch.send_raw(junk, r);
       },
       EventWorkerEndReason::aead_decrypt_or_frame},
      {"receiver closes", [](PeerEventChannel& ch) { ch.close_connection(); }, EventWorkerEndReason::peer_tcp_eof},
      {"two different Content-Length values", [](PeerEventChannel& ch) {
         std::string r;
         ch.send_message("POST /x RTSP/1.0\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nab", r);
       },
       EventWorkerEndReason::invalid_message_length},
      {"Content-Length not a number, bare LF head", [](PeerEventChannel& ch) {
         std::string r;
         ch.send_message("POST /x RTSP/1.0\nCSeq: 3\nContent-Length: x\n\n", r);
       },
       EventWorkerEndReason::invalid_message_length},
      // The whole request before the refused one was read in full: it is
      // answered before the worker ends.
      {"a whole request, then a refused one in the same frame", [](PeerEventChannel& ch) {
         std::string r;
         ch.send_message("POST /a RTSP/1.0\r\nCSeq: 4\r\n\r\nPOST /x RTSP/1.0\r\nCSeq: 5\r\nContent-Length: x\r\n\r\n", r);
       },
       EventWorkerEndReason::invalid_message_length, {"RTSP/1.0 200 OK\r\nCSeq: 4\r\nContent-Length: 0\r\n\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ResourceGuard guard;
    EventRig rig("127.0.0.2");
    ASSERT_TRUE(rig.start_worker()) << rig.log;
    testing::internal::CaptureStderr();
    c.act(rig.channel);
    const bool ended = test::wait_until([&] { return !rig.rt.event_alive.load(); }, 5000ms);
    const std::string end = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(rig.rt.event_end_reason.load(), c.reason);
    EXPECT_FALSE(rig.rt.event_running.load());
    EXPECT_TRUE(contains(end, std::string("reason=") + event_worker_end_reason_name(c.reason))) << end;
    EXPECT_TRUE(contains(end, " tx_frames=" + std::to_string(c.replies.size()) + " action=mark_session_unhealthy\n"))
        << end;
    EXPECT_EQ(rig.rt.event_tx.load(), c.replies.size());
    if (!c.replies.empty()) {
      EXPECT_TRUE(rig.channel.wait_for_received(c.replies.size(), 5000));
      EXPECT_EQ(rig.channel.received(), c.replies);
    }

    // The ended worker is still unjoined: a new start is refused until a stop.
    std::string log;
    EXPECT_FALSE(rig.rt.start_event_channel_worker(log));
    EXPECT_EQ(log, "qoAP_ ALPHA12_EVENT_START: ok=false reason=dirty_previous_worker\n");
    EXPECT_EQ(rig.rt.event_end_reason.load(), EventWorkerEndReason::dirty_worker_start);
    std::string why;
    rig.rt.session.event_connected = true;
    EXPECT_FALSE(rig.rt.is_event_channel_alive_locked(why));
    EXPECT_EQ(why, "event_worker_dead reason=dirty_worker_start rx=" + std::to_string(rig.rt.event_rx.load()) +
                       " tx=" + std::to_string(c.replies.size()));
  }
}

// What the worker throws (here its first allocation, for the first frame
// that comes in) ends it with its line and its end, never the process, also
// when its handler has no memory left for the line.
TEST(EventWorker, AnExceptionEndsTheWorkerAndNeverTheProcess) {
  for (const test::ThreadMemoryFault& row : test::kThreadMemoryFaults) {
    SCOPED_TRACE(row.name);
    ResourceGuard guard;
    test::LoggedLines lines;
    EventRig rig("127.0.0.2");
    set_thread_entry_hook_for_test("event channel", row.entry);
    const bool started = rig.start_worker();
    set_thread_entry_hook_for_test("", nullptr);
    ASSERT_TRUE(started) << rig.log;
    testing::internal::CaptureStderr();
    std::string r;
    const bool sent = rig.channel.send_message("POST /a RTSP/1.0\r\nCSeq: 4\r\n\r\n", r);
    const bool ended = sent && test::wait_until([&] { return !rig.rt.event_alive.load(); }, 5000ms);
    const std::string end = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(sent) << r;
    ASSERT_TRUE(ended);
    EXPECT_EQ(rig.rt.event_end_reason.load(), EventWorkerEndReason::recv_error);
    EXPECT_TRUE(contains(end, "qoAP_ ALPHA12_EVENT_WORKER_END: reason=recv_error ")) << end;
    EXPECT_EQ(rig.rt.event_tx.load(), 0u);
    EXPECT_TRUE(rig.channel.received().empty());
    EXPECT_EQ(lines.count("qoAP_ ALPHA12_EVENT_WORKER_EXCEPTION: what=std::bad_alloc"), row.handler_can_log ? 1u : 0u);
  }
}

// A receiver that never sends anything and never reads: the worker waits,
// and a stop still joins at once.
TEST(EventWorker, SilentServerDoesNotHoldTheStop) {
  ResourceGuard guard;
  EventRig rig("127.0.0.2");
  ASSERT_TRUE(rig.start_worker());
  std::this_thread::sleep_for(1200ms);  // past one receive time-out
  EXPECT_TRUE(rig.rt.event_alive.load());
  const auto t0 = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  rig.rt.stop_event_channel_worker();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(rig.rt.event_end_reason.load(), EventWorkerEndReason::intentional_stop);
}

// A request cut off after its first frame ends the worker once the I/O
// time-out has passed, instead of leaving it half-read for ever. No receive
// failed: the message could not be completed, so where it ends is unknown.
// The end line carries the errno of the receive time-outs that were
// repeated while it waited.
TEST(EventWorker, UnfinishedRequestEndsAtTheTimeOut) {
  ResourceGuard guard;
  test::ScopedEnv io_timeout("QOZYPRO_WIP016H3_RTSP_IO_TIMEOUT_MS", "2000");
  EventRig rig("127.0.0.2");
  ASSERT_TRUE(rig.start_worker());
  testing::internal::CaptureStderr();
  std::string r;
  const bool sent =
      rig.channel.send_message("POST /x RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 500\r\n\r\nonly-a-part", r);
  const bool ended = sent && test::wait_until([&] { return !rig.rt.event_alive.load(); }, 10000ms);
  const std::string end = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent) << r;
  ASSERT_TRUE(ended);
  EXPECT_EQ(rig.rt.event_end_reason.load(), EventWorkerEndReason::invalid_message_length);
  EXPECT_TRUE(contains(end, "qoAP_ ALPHA12_EVENT_WORKER_END: reason=invalid_message_length os_error=" +
                                std::to_string(EAGAIN) + " rx_frames=1 tx_frames=0 action=mark_session_unhealthy\n"))
      << end;
  EXPECT_TRUE(rig.channel.received().empty());
}

TEST(EventWorker, StartRefusals) {
  ResourceGuard guard;
  QoOwnedAirplayRuntime rt;
  std::string log;
  EXPECT_FALSE(rt.start_event_channel_worker(log));
  EXPECT_EQ(log, "qoAP_ ALPHA12_EVENT_START: ok=false reason=invalid_event_socket\n");

  PeerEventChannel ch("127.0.0.2", 1024, nullptr);
  std::string reason;
  ASSERT_TRUE(ch.start(reason)) << reason;
  ASSERT_TRUE(tcp_connect_keepalive_kix("127.0.0.2", ch.port(), rt.event_socket, &reason)) << reason;
  log.clear();
  EXPECT_FALSE(rt.start_event_channel_worker(log));
  EXPECT_EQ(log, "qoAP_ ALPHA12_EVENT_START: ok=false reason=no_hkp_client\n");
  rt.pairing_client = std::make_unique<AirPlayRtspPairingClient>();
  log.clear();
  EXPECT_FALSE(rt.start_event_channel_worker(log));
  EXPECT_EQ(log, "qoAP_ ALPHA12_EVENT_START: ok=false reason=pairing_session_key_unavailable\n");
  EXPECT_FALSE(rt.event_running.load());
  rt.disconnect_owned(log);
  ch.stop();
}

}  // namespace
}  // namespace qov
