// StreamHandle life cycle on a real UDP data socket on 127.0.0.1:
// construction, move, close and destruction, the graph gate, the gain and
// the health snapshot.
#include "pipeline/stream_handle.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alac/frame_encoder.hpp"
#include "core/env.hpp"
#include "pipeline/receiver_feedback_pll.hpp"
#include "policy/graph_authority.hpp"
#include "support/failing_allocation.hpp"

namespace qov {
namespace {

// ---- fixtures ----------------------------------------------------------------

void set_env(const char* name, const char* value) {
  // The reason string is filled in by env_unset or env_set, so a failed call shows in the
  // assertion message. A null value unsets the variable, which lets table rows and the ScopedEnv
  // destructor express "absent".
  std::string reason;
  if (value == nullptr) {
    ASSERT_TRUE(env_unset(name, reason)) << reason;
  } else {
    ASSERT_TRUE(env_set(name, value, reason)) << reason;
  }
}

// Sets variables for one scope and unsets them again.
class ScopedEnv {
 public:
  // Each pair is applied in order, and a null value unsets that name. Every name is recorded,
  // including the ones that were only unset, so the destructor clears all of them.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [k, v] : vars) {
      set_env(k, v);
      names_.push_back(k);
    }
  }
  // Every recorded name is unset, not restored to an earlier value. A variable that was set before
  // the scope began is therefore gone after it ends.
  ~ScopedEnv() {
    for (const char* k : names_) set_env(k, nullptr);
  }

 private:
  std::vector<const char*> names_;
};

// A UDP socket on 127.0.0.1 standing in for the receiver's data port.
class LoopbackReceiver {
 public:
  LoopbackReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If bind fails, port_ stays 0.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackReceiver() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // The PT84 table passes this descriptor to the handle as its control socket. The test then
  // checks that it is still open after the handles are gone.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// fcntl(F_GETFD) returns -1 for a descriptor that is not open. Negative values are refused before
// the call, so fd_open(-1) is false.
bool fd_open(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

// On Linux, /proc/self/task holds one entry per thread of the process, plus "." and "..", which
// the loop skips. If the directory cannot be opened, the count is 0.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The STREAMHANDLE lines the callable logged, in order, without stamps.
std::vector<std::string> handle_lines(const std::function<void()>& fn) {
  // Console echo must be on for the handle's log lines to reach stdout at all. The variable is
  // unset again when this function returns.
  ScopedEnv echo({{"QOZYGTK_CONSOLE_LOG", "1"}});
  testing::internal::CaptureStdout();
  fn();
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits the capture on '\n'. A last line without a newline is still read, because nl falls back
  // to out.size().
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(start, nl - start);
    // at + 10 skips the ten characters of the prefix and its space, so each kept line begins at
    // STREAMHANDLE_.
    const std::size_t at = line.find("qoVASKgtk STREAMHANDLE_");
    if (at != std::string::npos) {
      std::string text = line.substr(at + 10);
      // Everything from " log_utc=" onward is cut off, so expected lines can be compared exactly
      // whatever the wall clock reads.
      const std::size_t stamp = text.find(" log_utc=");
      if (stamp != std::string::npos) text.erase(stamp);
      lines.push_back(text);
    }
    start = nl + 1;
  }
  return lines;
}

// The exact log of a close that runs to its end: one unblock line carrying the discarded packet
// count, then a begin and end pair for each join in the order translator, audio, sender, PT84
// worker. Tests compare whole vectors, so reordering the joins fails them.
std::vector<std::string> close_lines(std::size_t discarded) {
  return {
      "STREAMHANDLE_CLOSE_UNBLOCK_BEGIN: all_owned_workers_stop_signaled=true stale_unsent_rtp_packets_discarded=" +
          std::to_string(discarded) +
          " close_only=true rtp_sequence_mutation=false rtp_timestamp_mutation=false "
          "pt84_pt85_pt86_format_unchanged=true",
      "STREAMHANDLE_CLOSE_JOIN_HOMEPOD_TRANSLATOR_BEGIN_VISIBLE",
      "STREAMHANDLE_CLOSE_JOIN_HOMEPOD_TRANSLATOR_END_VISIBLE",
      "STREAMHANDLE_CLOSE_JOIN_AUDIO_BEGIN_VISIBLE",
      "STREAMHANDLE_CLOSE_JOIN_AUDIO_END_VISIBLE",
      "STREAMHANDLE_CLOSE_JOIN_SENDER_BEGIN_VISIBLE",
      "STREAMHANDLE_CLOSE_JOIN_SENDER_END_VISIBLE",
      "STREAMHANDLE_CLOSE_JOIN_PT84_CONTROL_WORKER_BEGIN_VISIBLE",
      "STREAMHANDLE_CLOSE_JOIN_PT84_CONTROL_WORKER_END_VISIBLE",
  };
}

// The single line a second close logs once the first one finished completely.
const std::string kAlreadyClosed =
    "STREAMHANDLE_CLOSE_ALREADY_CLOSED_VISIBLE: closed=true sender_stop=true audio_worker_stop=true";

// Byte i is first + i, truncated to uint8_t, so key_of(1) is 1..32 and key_of(9) is 9..40.
// Different starting bytes give different keys for the move and route tests.
std::array<uint8_t, 32> key_of(uint8_t first) {
  std::array<uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

// The source text reappears at the end of the route record as epoch_source=.
RtpEpoch epoch_of(uint16_t seq, uint32_t ts, uint32_t ssrc) { return {seq, ts, ssrc, "RECORD accepted epoch"}; }

// A full live stream to the loopback receiver through the own escape lane.
StreamHandle live_stream(uint16_t port, const RtpEpoch& epoch = epoch_of(100, 5000, 0x0001E240),
                         uint32_t stream_type = 96, uint32_t preroll = 0, uint32_t burst = 3000, uint8_t pt = 96,
                         uint32_t frames = 352, int control_fd = -1) {
  return StreamHandle("127.0.0.1", port, epoch, key_of(1), MMarkerProofs{}, frames, "127.0.0.1", 7001, 6001,
                      control_fd, true, 2, stream_type, preroll, burst, pt);
}

// The global PLL's mode is read under its own mutex. The tests expect "reset:" plus the reason
// after a reset, which shows whether a constructor reset it.
std::string pll_mode() {
  QoReceiverFeedbackPll& pll = qo_receiver_feedback_pll();
  std::lock_guard lock(pll.mutex);
  return pll.mode;
}

// Stand-ins for the four threads that keep their side of the handle's
// protocol: the starter sets the running flag under the mutex, the thread
// waits on its condition variable until its stop flag and records the order
// in which the four ended.
struct ThreadProbe {
  // The four probe threads can end at the same time, so additions to ended are serialised.
  std::mutex mu;
  std::vector<std::string> ended;
  void note(const char* name) {
    std::lock_guard lock(mu);
    ended.emplace_back(name);
  }
};

// h.mutex is held for the whole start. No probe thread can test its stop flag until every flag and
// thread is in place, and each new thread blocks on the mutex until this function returns.
void start_probe_threads(StreamHandle& h, ThreadProbe& probe) {
  std::lock_guard lock(h.mutex);
  // body builds one thread function from a condition variable, a member pointer to a stop flag and
  // a name. The thread waits until that flag is true, drops the mutex and only then records its
  // name, so ended lists the order in which the waits finished.
  auto body = [&h, &probe](std::condition_variable& cv, bool StreamHandle::*stop, const char* name) {
    return [&h, &probe, &cv, stop, name] {
      std::unique_lock l(h.mutex);
      cv.wait(l, [&] { return h.*stop; });
      l.unlock();
      probe.note(name);
    };
  };
  // The stop flags are cleared first; otherwise a wait predicate that is already true would let a
  // thread end at once.
  h.translator_stop = h.audio_worker_stop = h.sender_stop = h.pt84_worker_stop = false;
  h.translator_running = h.audio_worker_running = h.sender_running = h.pt84_worker_running = true;
  // The threads hold references to h and its condition variables, so h must not move or be freed
  // while they run. The move-refusal and failed-close tests depend on this.
  h.translator_thread = std::thread(body(h.translator_cv, &StreamHandle::translator_stop, "translator"));
  h.audio_worker_thread = std::thread(body(h.audio_worker_cv, &StreamHandle::audio_worker_stop, "audio"));
  h.sender_thread = std::thread(body(h.sender_cv, &StreamHandle::sender_stop, "sender"));
  h.pt84_worker_thread = std::thread(body(h.pt84_cv, &StreamHandle::pt84_worker_stop, "pt84"));
}

// Forty bytes of 0xAB stand for 352 frames. The enqueue stamp, in microseconds, is what the health
// snapshot ages the head packet from.
StreamHandle::QueuedRtpPacket queued_packet(uint64_t enqueued_us) {
  StreamHandle::QueuedRtpPacket p;
  p.frames = 352;
  p.enqueued_us = enqueued_us;
  p.wire.wire_bytes.assign(40, 0xAB);
  return p;
}

// ---- defaults and construction ----------------------------------------------

TEST(StreamHandleLifecycle, DefaultHandleIsIdleAndEmpty) {
  // 777 and 4660 are expected back in the epoch below, which shows the default constructor reads
  // both overrides.
  ScopedEnv env({{"QOZYGTK_INITIAL_RTP_SEQ", "777"}, {"QOZYGTK_INITIAL_RTP_SSRC", "4660"}});
  // The PLL is put into a known other mode, so the check that follows proves construction itself
  // reset it.
  qo_receiver_feedback_pll().reset("before");
  const std::size_t threads_before = thread_count();
  StreamHandle h;
  EXPECT_EQ(pll_mode(), "reset:new_StreamHandle_session");
  EXPECT_EQ(thread_count(), threads_before);  // construction starts no thread
  EXPECT_EQ(h.encoder, nullptr);
  EXPECT_FALSE(h.udp_sender_enabled);
  EXPECT_EQ(h.data_fd, -1);
  EXPECT_EQ(h.control_fd, -1);
  EXPECT_EQ(h.stream_type, 96u);
  EXPECT_EQ(h.payload_type, 96);
  EXPECT_EQ(h.gain, 1.0f);
  EXPECT_EQ(h.wasapi_source_generation.load(), 1u);
  // All ones marks the reserve as not yet measured; the health snapshot reports such a value as 0.
  EXPECT_EQ(h.beta1a5_min_playable_reserve_packets, UINT64_MAX);
  EXPECT_EQ(h.ddr_ratio_ppm.load(), 1000000);
  EXPECT_EQ(h.ddr_ratio_target_ppm.load(), 1000000);
  EXPECT_EQ(h.ddr_target_ms.load(), 60u);
  EXPECT_EQ(h.t103_burst_rate_x1000, 3000u);
  // The epoch comes from make_rtp_epoch, which honours the overrides.
  EXPECT_EQ(h.epoch.initial_seq, 777);
  EXPECT_EQ(h.epoch.ssrc, 4660u);
  // The running sequence and timestamp both start at the epoch's initial values.
  EXPECT_EQ(h.rtp_seq, 777);
  EXPECT_EQ(h.rtp_timestamp, h.epoch.initial_rtp_timestamp);
  EXPECT_TRUE(h.markers.m9);
  EXPECT_EQ(h.markers.m9_detail, "owned_kix_stream_handle=true legacy_sender_present=false fallback_route_enabled=false");
  EXPECT_FALSE(h.markers.m3 || h.markers.m4 || h.markers.m5);
  EXPECT_EQ(h.markers.m3_detail, "audio_cipher_present=false key_present=false iv_present=false");
  EXPECT_EQ(h.markers.m4_detail,
            "not_sent: no real SETUP2 local control socket/controlPort from encrypted RTSP provider");
  EXPECT_EQ(h.markers.m5_detail, "not_seen: no control listener receiving receiver-origin PT85");
}

// Only a non-empty address together with a non-zero port opens and binds the data socket. Either
// one missing leaves the sender disabled, data_fd at -1 and the local port at 0.
TEST(StreamHandleLifecycle, DestinationConstructorBindsTheDataSocket) {
  LoopbackReceiver rx;
  struct Case {
    std::string ip;
    uint16_t port;
    bool bound;
  } cases[] = {{"127.0.0.1", rx.port(), true}, {"", rx.port(), false}, {"127.0.0.1", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + ":" + std::to_string(c.port));
    StreamHandle h(c.ip, c.port);
    EXPECT_EQ(h.udp_sender_enabled, c.bound);
    // fd_open(-1) is false, so the unbound rows also prove that no descriptor was kept.
    EXPECT_EQ(fd_open(h.data_fd), c.bound);
    EXPECT_EQ(h.local_data_port != 0, c.bound);
    EXPECT_EQ(h.encoder, nullptr);
    const std::string& m1 = h.markers.m1_detail;
    EXPECT_FALSE(h.markers.m1);
    // rfind(prefix, 0) == 0 is a prefix test: it only looks for a match starting at position 0.
    EXPECT_EQ(m1.rfind("active_route=daVevo_kix_owned local=0.0.0.0:", 0), 0u) << m1;
    // For both bound and unbound handles, the route record names the requested port and the bind
    // outcome.
    EXPECT_NE(m1.find(" setup2_data_port=" + std::to_string(c.port) + " socket_bound=" + (c.bound ? "true" : "false") +
                      " sender_thread=pending_until_first_audio_block"),
              std::string::npos)
        << m1;
  }
}

// Each row gives inputs followed by expected values. Type 0 is taken as 96, and preroll survives
// only on type 103. A burst of 0 becomes 3000 and 500 becomes 1000. Payload type 100 falls back to
// 96, while 103 is kept even on a type-96 stream. Type 96 queues hold 88200 and 176400 frames, two
// and four seconds at 44100 Hz; type 103 raises both limits, and more again with preroll.
TEST(StreamHandleLifecycle, FullConstructorSettingsTable) {
  LoopbackReceiver rx;
  struct Case {
    uint32_t stream_type, preroll, burst;
    uint8_t pt;
    uint32_t want_type, want_preroll, want_burst;
    uint8_t want_pt;
    uint64_t pcm_cap, homepod_cap, pcm_frames, homepod_frames;
  } cases[] = {
      {0, 999, 0, 96, 96, 0, 3000, 96, 256, 512, 88200, 176400},
      {96, 999, 500, 96, 96, 0, 1000, 96, 256, 512, 88200, 176400},
      {96, 0, 2500, 100, 96, 0, 2500, 96, 256, 512, 88200, 176400},
      {0, 0, 3000, 103, 96, 0, 3000, 103, 256, 512, 88200, 176400},
      {103, 0, 3000, 103, 103, 0, 3000, 103, 4096, 8192, 705600, 1058400},
      {103, 500000, 3000, 103, 103, 500000, 3000, 103, 4096, 8192, 852800, 1205600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stream_type) + "/" + std::to_string(c.preroll) + "/" + std::to_string(c.burst));
    StreamHandle h = live_stream(rx.port(), epoch_of(100, 5000, 0x0001E240), c.stream_type, c.preroll, c.burst, c.pt);
    EXPECT_EQ(h.stream_type, c.want_type);
    EXPECT_EQ(h.t103_preroll_frames, c.want_preroll);
    EXPECT_EQ(h.t103_burst_rate_x1000, c.want_burst);
    EXPECT_EQ(h.payload_type, c.want_pt);
    EXPECT_EQ(h.pcm_queue_capacity, c.pcm_cap);
    EXPECT_EQ(h.homepod_queue_capacity, c.homepod_cap);
    EXPECT_EQ(h.pcm_queue_max_frames, c.pcm_frames);
    EXPECT_EQ(h.homepod_queue_max_frames, c.homepod_frames);
    // Unlike the destination constructor, the stream type does not decide
    // whether the socket opens.
    EXPECT_TRUE(h.udp_sender_enabled);
    const std::string& m1 = h.markers.m1_detail;
    // The mode and probe words follow the corrected type and payload type, not the raw inputs.
    EXPECT_NE(m1.find(" airplay_stream_type=" + std::to_string(c.want_type) + " airplay_mode=" +
                      (c.want_type == 103 ? "type103_buffered" : "type96_realtime") +
                      " t103_preroll_frames=" + std::to_string(c.want_preroll) +
                      " t103_burst_rate_x1000=" + std::to_string(c.want_burst) +
                      " rtp_audio_payload_type=" + std::to_string(c.want_pt) + " rtp_payload_type_probe=" +
                      (c.want_pt == 103 ? "pt103_ap2_buffered" : "pt96_default")),
              std::string::npos)
        << m1;
  }
}

// A frame count of 0 still yields a 352-frame encoder, and a burst of 0 still shows as 3000. The
// runtime's marker record is passed in with two flags set.
TEST(StreamHandleLifecycle, RouteTextKeyAndEncoder) {
  LoopbackReceiver rx;
  MMarkerProofs given;
  given.m3 = true;
  given.m3_detail = "from the runtime";
  given.m2 = true;
  StreamHandle h("127.0.0.1", rx.port(), epoch_of(4095, 123456, 0x0001E240), key_of(9), given, 0, true, 2, 96, 0, 0,
                 96);
  ASSERT_NE(h.encoder, nullptr);
  EXPECT_TRUE(h.encoder->available());
  EXPECT_EQ(h.encoder->frames_per_packet(), 352u);
  EXPECT_TRUE(h.stream_key_present);
  EXPECT_EQ(h.stream_key, key_of(9));
  EXPECT_EQ(h.rtp_seq, 4095);
  EXPECT_EQ(h.rtp_timestamp, 123456u);
  // The runtime's record is copied; M1 and M9 are the handle's own.
  EXPECT_TRUE(h.markers.m2);
  EXPECT_TRUE(h.markers.m3);
  EXPECT_EQ(h.markers.m3_detail, "from the runtime");
  EXPECT_TRUE(h.markers.m9);
  EXPECT_FALSE(h.markers.m1);
  // The whole route record is compared at once. The SSRC 0x0001E240 prints as lowercase hex
  // without a prefix (1e240), and the local port is whatever the kernel assigned.
  const std::string want =
      "active_route=daVevo_kix_owned local=0.0.0.0:" + std::to_string(h.local_data_port) +
      " local_family=ipv4 dst=127.0.0.1:" + std::to_string(rx.port()) + " setup2_data_port=" +
      std::to_string(rx.port()) +
      " socket_bound=true sender_thread=pending_until_first_codec_packet setup_record_spf=352 "
      "airplay_stream_type=96 airplay_mode=type96_realtime t103_preroll_frames=0 t103_burst_rate_x1000=3000 "
      "rtp_audio_payload_type=96 rtp_payload_type_probe=pt96_default force_own_alac352=true mode_index=2 alac_lane=" +
      std::string(alac_lane_name(2)) +
      " ap2_alac24_48k_identity_send=false ap2_stream_identity=none ap2_audioFormat=0x00000000 "
      "ap2_renderer_contract=none gui_authority=true env_override_applied=false alac_encoder=" +
      h.encoder->backend() + " epoch_seq=4095 epoch_timestamp=123456 epoch_ssrc=1e240 epoch_source=RECORD accepted epoch";
  EXPECT_EQ(h.markers.m1_detail, want);
}

TEST(StreamHandleLifecycle, UnavailableEncoderIsReportedNotFaked) {
  LoopbackReceiver rx;
  // The own lanes encode 352-frame packets only.
  StreamHandle h = live_stream(rx.port(), epoch_of(1, 1, 1), 96, 0, 3000, 96, 4096);
  ASSERT_NE(h.encoder, nullptr);
  ASSERT_FALSE(h.encoder->available());
  // The detail quotes the encoder's own last error instead of claiming success.
  EXPECT_EQ(h.markers.m2_detail,
            "Codec encoder unavailable; refusing to mark M2 audio-renderable. " + h.encoder->last_error());
  EXPECT_NE(h.markers.m1_detail.find(" setup_record_spf=4096 "), std::string::npos);
  EXPECT_NE(h.markers.m1_detail.find(" alac_encoder=unavailable epoch_seq="), std::string::npos);
}

// Each row gives three variables, a control descriptor and the expected flags. The worker runs
// only when enable is requested, no disable is requested and a control socket exists. "Yes" does
// not count as an enable request, while "yes" and "ON" do count as disable requests. An enable
// with fd -1 is recorded but has no effect.
TEST(StreamHandleLifecycle, PeriodicPt84PolicyTable) {
  LoopbackReceiver rx;
  LoopbackReceiver control;
  struct Case {
    const char* enable;
    const char* disable;
    const char* disable_rtp;
    int fd;
    bool effective, env_disable, env_enable;
  } cases[] = {
      {nullptr, nullptr, nullptr, control.fd(), false, false, false},
      {"1", nullptr, nullptr, control.fd(), true, false, true},
      {"1", nullptr, "yes", control.fd(), false, true, true},
      {"1", "ON", nullptr, control.fd(), false, true, true},
      {"Yes", nullptr, nullptr, control.fd(), false, false, false},  // only exact forms count
      {"1", nullptr, nullptr, -1, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.enable ? c.enable : "-") + "/" + (c.disable ? c.disable : "-") + "/" +
                 (c.disable_rtp ? c.disable_rtp : "-") + "/" + std::to_string(c.fd));
    // A null entry unsets its variable, so each row starts from exactly the listed state.
    ScopedEnv env({{"QOZYPRO_ENABLE_PERIODIC_PT84_CONTROL_WORKER", c.enable},
                   {"QOZYPRO_DISABLE_PERIODIC_PT84", c.disable},
                   {"QOZYPRO_DISABLE_PERIODIC_PT84_IN_RTP_THREAD", c.disable_rtp}});
    StreamHandle h = live_stream(rx.port(), epoch_of(1, 1, 1), 96, 0, 3000, 96, 352, c.fd);
    EXPECT_EQ(h.periodic_pt84_effective, c.effective);
    EXPECT_EQ(h.periodic_pt84_env_disable_requested, c.env_disable);
    EXPECT_EQ(h.periodic_pt84_env_enable_requested, c.env_enable);
    EXPECT_EQ(h.control_ip, "127.0.0.1");
    EXPECT_EQ(h.control_port, 7001);
    EXPECT_EQ(h.control_local_port, 6001);
    EXPECT_EQ(h.control_fd, c.fd);
    const std::string e = c.effective ? "true" : "false";
    const std::string tail =
        " qoVASKgtk_PERIODIC_PT84_ARMED=" + e + " periodic_pt84_hotpath=false pt84_in_rtp_thread=false" +
        " pt84_in_control_worker=" + e +
        " rtp_thread_control_io=false rtp_thread_file_io=false periodic_pt84_default=disabled_acoustic_safe"
        " enable_escape=QOZYPRO_ENABLE_PERIODIC_PT84_CONTROL_WORKER"
        " disable_escape=QOZYPRO_DISABLE_PERIODIC_PT84_or_QOZYPRO_DISABLE_PERIODIC_PT84_IN_RTP_THREAD"
        " env_disable_requested=" +
        (c.env_disable ? "true" : "false") + " env_enable_requested=" + (c.env_enable ? "true" : "false") +
        " interval_rtp_frames=44100 control_dst=127.0.0.1:7001 local=0.0.0.0:6001 local_family=ipv4";
    // The runtime's record (empty here) replaced the default M4 text.
    EXPECT_EQ(h.markers.m4_detail, tail);
  }
  // The handle never closes the runtime's control socket.
  EXPECT_TRUE(fd_open(control.fd()));
}

// ---- move --------------------------------------------------------------------

TEST(StreamHandleLifecycle, MoveConstructionTakesSocketKeyAndEncoder) {
  // A live stream is filled with one queued PCM block and non-zero counters, to show which fields
  // the move carries over.
  LoopbackReceiver rx;
  StreamHandle src = live_stream(rx.port());
  const int fd = src.data_fd;
  const AlacFrameEncoder* enc = src.encoder.get();
  src.pcm_queue.push_back(std::vector<int16_t>(704, 1));
  src.pcm_queue_stamps.push_back({});
  src.pcm_queue_frames = 352;
  // The move leaves this count behind; the destination starts again at 0.
  src.send_failures = 4;  // describes the old object's sends only
  src.packet_spsc_enqueued_total = 12;
  src.packet_spsc_max_depth_total = 5;
  // The PLL is set to a known mode so that any reset during the move would show.
  qo_receiver_feedback_pll().reset("marker");

  // The socket, encoder and queues pass to dst without being reopened, so the same descriptor
  // number stays open.
  StreamHandle dst(std::move(src));
  EXPECT_EQ(pll_mode(), "reset:marker");  // the move constructor does not reset the PLL
  EXPECT_EQ(dst.data_fd, fd);
  EXPECT_TRUE(fd_open(fd));
  EXPECT_EQ(dst.encoder.get(), enc);
  EXPECT_EQ(dst.stream_key, key_of(1));
  EXPECT_TRUE(dst.udp_sender_enabled);
  EXPECT_EQ(dst.rtp_seq, 100);
  EXPECT_EQ(dst.epoch.ssrc, 0x0001E240u);
  EXPECT_EQ(dst.pcm_queue.size(), 1u);
  EXPECT_EQ(dst.pcm_queue_stamps.size(), 1u);
  EXPECT_EQ(dst.pcm_queue_frames, 352u);
  EXPECT_EQ(dst.send_failures, 0u);
  EXPECT_EQ(dst.packet_spsc_enqueued_total, 12u);
  EXPECT_EQ(dst.packet_spsc_max_depth_total, 5u);
  EXPECT_EQ(dst.markers.m1_detail, src.markers.m1_detail);
  EXPECT_FALSE(dst.closed);

  // The source is left empty and inert.
  EXPECT_EQ(src.data_fd, -1);
  EXPECT_EQ(src.encoder, nullptr);
  EXPECT_FALSE(src.udp_sender_enabled);
  EXPECT_TRUE(src.closed);
  EXPECT_TRUE(src.translator_stop);
  EXPECT_TRUE(src.pcm_queue.empty() && src.pcm_queue_stamps.empty());
  EXPECT_EQ(src.pcm_queue_frames, 0u);
  EXPECT_FALSE(src.periodic_pt84_effective);

  // A second handle built afterwards resets the PLL again.
  StreamHandle other;
  EXPECT_EQ(pll_mode(), "reset:new_StreamHandle_session");
}

// The old descriptor of dst must be closed by the assignment, while the incoming one stays open
// under dst.
TEST(StreamHandleLifecycle, MoveAssignmentClosesTheOldSocketFirst) {
  LoopbackReceiver rx;
  StreamHandle dst = live_stream(rx.port());
  const int old_fd = dst.data_fd;
  StreamHandle src = live_stream(rx.port(), epoch_of(200, 9000, 7));
  // A distinct key proves the assignment copies the source key, not dst's own.
  src.stream_key = key_of(50);
  const int new_fd = src.data_fd;
  const AlacFrameEncoder* enc = src.encoder.get();
  ASSERT_TRUE(fd_open(old_fd) && fd_open(new_fd));
  dst = std::move(src);
  EXPECT_FALSE(fd_open(old_fd));
  EXPECT_EQ(dst.data_fd, new_fd);
  EXPECT_TRUE(fd_open(new_fd));
  EXPECT_EQ(dst.rtp_seq, 200);
  EXPECT_EQ(dst.stream_key, key_of(50));
  EXPECT_EQ(dst.encoder.get(), enc);
  EXPECT_EQ(src.data_fd, -1);
  EXPECT_EQ(src.encoder, nullptr);
  EXPECT_FALSE(src.udp_sender_enabled);
  EXPECT_TRUE(src.closed);

  // Moving an object into itself must keep its socket; a self-move that closed first would lose
  // new_fd.
  dst = std::move(dst);  // self-assignment does nothing
  EXPECT_EQ(dst.data_fd, new_fd);
}

// Three PCM and three HomePod blocks are queued, which close leaves in place. Assigning a fresh
// handle must clear them along with the closed state.
TEST(StreamHandleLifecycle, FreshHandleOntoClosedHandleWithQueuedBlocks) {
  LoopbackReceiver rx;
  StreamHandle h = live_stream(rx.port());
  for (int i = 0; i < 3; ++i) {
    h.pcm_queue.push_back(std::vector<int16_t>(704, 2));
    h.pcm_queue_stamps.push_back({});
    h.homepod_queue.push_back(std::vector<int16_t>(704, 3));
    h.homepod_queue_stamps.push_back({});
  }
  h.pcm_queue_frames = h.homepod_queue_frames = 3 * 352;
  // The close's log lines are captured only to keep them out of the test output.
  handle_lines([&] { ASSERT_TRUE(h.close()); });
  EXPECT_TRUE(h.closed);
  h = live_stream(rx.port());
  EXPECT_TRUE(h.pcm_queue.empty() && h.pcm_queue_stamps.empty());
  EXPECT_TRUE(h.homepod_queue.empty() && h.homepod_queue_stamps.empty());
  EXPECT_EQ(h.pcm_queue_frames, 0u);
  EXPECT_EQ(h.homepod_queue_frames, 0u);
  EXPECT_FALSE(h.closed);
  EXPECT_TRUE(h.udp_sender_enabled);
}

// Probe threads hold references into src. Moving it would leave them pointing at the old object,
// so the move must be refused.
TEST(StreamHandleLifecycle, MovingAHandleWithRunningThreadsIsRefused) {
  LoopbackReceiver rx;
  StreamHandle src = live_stream(rx.port());
  ThreadProbe probe;
  start_probe_threads(src, probe);
  const int fd = src.data_fd;
#ifndef NDEBUG
  // Debug builds stop at the assertion.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ StreamHandle dst(std::move(src)); }, "moved while its threads run");
#else
  // Release builds write an error line and move nothing.
  std::vector<std::string> lines = handle_lines([&] {
    // In release builds a refused move leaves dst as empty as a default handle.
    StreamHandle dst(std::move(src));
    EXPECT_EQ(dst.data_fd, -1);
    EXPECT_EQ(dst.encoder, nullptr);
    StreamHandle other;
    // Move assignment is refused in the same way, and it logs its own op name.
    other = std::move(src);
    EXPECT_EQ(other.data_fd, -1);
  });
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "STREAMHANDLE_MOVE_REFUSED_ERROR: op=move_construct reason=threads_running moved=false");
  EXPECT_EQ(lines[1], "STREAMHANDLE_MOVE_REFUSED_ERROR: op=move_assign reason=threads_running moved=false");
#endif
  // The source keeps everything, and its close still joins its threads.
  EXPECT_EQ(src.data_fd, fd);
  EXPECT_NE(src.encoder, nullptr);
  EXPECT_FALSE(src.closed);
  // The refused moves left the threads with src, so its close must join all four.
  handle_lines([&] { EXPECT_TRUE(src.close()); });
  EXPECT_EQ(probe.ended.size(), 4u);
}

// ---- close -------------------------------------------------------------------

TEST(StreamHandleLifecycle, CloseLogsInOrderAndIsIdempotent) {
  // Each case builds a handle through a different constructor and queues the given number of
  // packets before closing.
  LoopbackReceiver rx;
  struct Case {
    const char* name;
    std::function<StreamHandle()> make;
    std::size_t queued;
  } cases[] = {
      {"default", [] { return StreamHandle(); }, 0},
      {"destination", [&] { return StreamHandle("127.0.0.1", rx.port()); }, 0},
      {"control endpoint", [&] { return live_stream(rx.port()); }, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamHandle h = c.make();
    // The queued count must come back as the discarded figure in the unblock line.
    for (std::size_t i = 0; i < c.queued; ++i) h.packet_queue.push_back(queued_packet(1));
    const int fd = h.data_fd;
    const std::vector<std::string> first = handle_lines([&] { EXPECT_TRUE(h.close()); });
    EXPECT_EQ(first, close_lines(c.queued));
    EXPECT_TRUE(h.packet_queue.empty());
    // Close clears the descriptor field and really closes the socket.
    EXPECT_EQ(h.data_fd, -1);
    EXPECT_FALSE(fd_open(fd));
    EXPECT_TRUE(h.closed && h.sender_stop && h.audio_worker_stop && h.translator_stop && h.pt84_worker_stop);
    EXPECT_FALSE(h.sender_running || h.audio_worker_running || h.translator_running || h.pt84_worker_running);
    // A second close still returns true but logs only the already-closed line.
    const std::vector<std::string> second = handle_lines([&] { EXPECT_TRUE(h.close()); });
    EXPECT_EQ(second, std::vector<std::string>{kAlreadyClosed});
  }
}

// Paused, re-prime and flush flags are set to show that close clears them and does not wait on
// them. Four probe endings plus the thread count back at baseline show that every thread was woken
// and joined.
TEST(StreamHandleLifecycle, CloseWakesAndJoinsEveryThreadInOrder) {
  LoopbackReceiver rx;
  const std::size_t baseline = thread_count();
  StreamHandle h = live_stream(rx.port());
  ThreadProbe probe;
  start_probe_threads(h, probe);
  {
    std::lock_guard lock(h.mutex);
    h.sender_paused = true;
    h.reprime_active = true;
    h.flush_requested = true;
  }
  const std::vector<std::string> lines = handle_lines([&] { EXPECT_TRUE(h.close()); });
  EXPECT_EQ(lines, close_lines(0));
  EXPECT_EQ(probe.ended.size(), 4u);
  EXPECT_FALSE(h.sender_paused || h.reprime_active || h.flush_requested);
  EXPECT_EQ(thread_count(), baseline);
}

// Close discards unsent packets but keeps both PCM queues. It appends a summary of the counters
// set below to the detail text.
TEST(StreamHandleLifecycle, CloseSummaryKeepsThePcmQueues) {
  LoopbackReceiver rx;
  StreamHandle h = live_stream(rx.port());
  for (int i = 0; i < 2; ++i) {
    h.pcm_queue.push_back(std::vector<int16_t>(704, 2));
    h.pcm_queue_stamps.push_back({});
  }
  for (int i = 0; i < 3; ++i) {
    h.homepod_queue.push_back(std::vector<int16_t>(704, 3));
    h.homepod_queue_stamps.push_back({});
  }
  h.pcm_queue_frames = 704;
  h.homepod_queue_frames = 1056;
  h.pcm_ingress_frames = 10;
  h.alac_encoded_packets = 11;
  h.origin_underflow = 12;
  h.rtp_pacing_max_late_us = 13;
  // The test expects the worker exception to appear at the end of the summary, to leave
  // markers.m10 false and to add its text to the m10 detail.
  h.audio_worker_exception = true;
  h.audio_worker_exception_detail = "bad_alloc";
  h.markers.m10 = true;
  h.markers.m10_detail = "progress";
  const std::string m2_before = h.markers.m2_detail;
  handle_lines([&] { ASSERT_TRUE(h.close()); });
  EXPECT_EQ(h.pcm_queue.size(), 2u);
  EXPECT_EQ(h.homepod_queue.size(), 3u);
  EXPECT_EQ(h.homepod_queue_stamps.size(), 3u);
  EXPECT_EQ(h.markers.m2_detail,
            m2_before +
                " brenk_live_audio_worker=stopped close_flush_skipped=true pcm_residual_tail_discarded_on_close=true"
                " pcm_ingress_frames=10 pcm_queued_blocks=0 pcm_rejected_blocks=0 pcm_overwritten_frames=0"
                " pcm_queue_frames=704 homepod_translator_blocks=0 homepod_translated_frames=0"
                " homepod_overwritten_frames=0 homepod_queue_blocks=3 homepod_queue_frames=1056"
                " alac_encoded_packets=11 alac_small_packets=0 small_from_real_pcm=0 small_low_energy=0"
                " small_flush_zero_pad=0 small_underflow=0 origin_real_audio=0 origin_real_low_energy=0"
                " origin_flush_zero_pad=0 origin_encoder_drain=0 origin_underflow=12 rtp_packet_clock_paced=true"
                " rtp_pacing_late_events=0 rtp_pacing_reset_events=0 rtp_pacing_max_late_us=13"
                " rtp_thread_control_io=false rtp_thread_file_io=false pt84_in_rtp_thread=false"
                " pt84_in_control_worker=false periodic_pt84_effective=false"
                " periodic_pt84_env_disable_requested=false periodic_pt84_env_enable_requested=false"
                " audio_worker_exception=true audio_worker_exception_detail=bad_alloc");
  EXPECT_FALSE(h.markers.m10);
  EXPECT_EQ(h.markers.m10_detail, "progress audio_worker_exception=true bad_alloc");
}

// dst is declared outside the capture so that it outlives src. When src is destroyed inside, only
// its close lines are logged.
TEST(StreamHandleLifecycle, MovedFromHandleDestroysQuietly) {
  LoopbackReceiver rx;
  std::vector<std::string> lines;
  int fd = -1;
  std::optional<StreamHandle> dst;
  lines = handle_lines([&] {
    StreamHandle src = live_stream(rx.port());
    fd = src.data_fd;
    dst.emplace(std::move(src));
  });
  // One set of unblock and join lines, nothing to discard, no socket closed.
  EXPECT_EQ(lines, close_lines(0));
  // The descriptor now belongs to dst, so destroying src must leave it open.
  EXPECT_TRUE(fd_open(fd));
  EXPECT_EQ(dst->data_fd, fd);
}

// The fault hook throws inside close. Close returns false after only the unblock line but already
// reports closed, so the joins are left to the destructor at the end of this block.
TEST(StreamHandleLifecycle, FailedCloseStillJoinsBeforeMembersAreFreed) {
  LoopbackReceiver rx;
  const std::size_t baseline = thread_count();
  ThreadProbe probe;
  std::vector<std::string> lines;
  {
    StreamHandle h = live_stream(rx.port());
    start_probe_threads(h, probe);
    // The hook is a static atomic callable shared by every handle. It is cleared right after the
    // one close so that later closes run normally.
    StreamHandle::close_fault_hook_for_test.store([] { throw std::runtime_error("injected"); });
    lines = handle_lines([&] { EXPECT_FALSE(h.close()); });
    StreamHandle::close_fault_hook_for_test.store(nullptr);
    EXPECT_TRUE(h.closed);
    // The destructor that follows must join the four threads, still running
    // here, before it frees the members they use.
  }
  ASSERT_EQ(lines.size(), 1u);
  // Only the first expected line appears, which shows the hook fires after unblocking and before
  // the first join.
  EXPECT_EQ(lines[0], close_lines(0)[0]);
  EXPECT_EQ(probe.ended.size(), 4u);
  EXPECT_EQ(thread_count(), baseline);
}

// After a failed close the closed flag alone must not stop the second close; it still logs the
// full join sequence.
TEST(StreamHandleLifecycle, SecondCloseAfterAFailedCloseStillJoins) {
  LoopbackReceiver rx;
  StreamHandle h = live_stream(rx.port());
  ThreadProbe probe;
  start_probe_threads(h, probe);
  StreamHandle::close_fault_hook_for_test.store([] { throw std::runtime_error("injected"); });
  handle_lines([&] { EXPECT_FALSE(h.close()); });
  StreamHandle::close_fault_hook_for_test.store(nullptr);
  // The flags say closed, but the joins are still owed: not "already closed".
  const std::vector<std::string> lines = handle_lines([&] { EXPECT_TRUE(h.close()); });
  EXPECT_EQ(lines, close_lines(0));
  EXPECT_EQ(probe.ended.size(), 4u);
}

// Memory running out at each allocation of a close in turn: wherever the close
// stops, the next one still joins every thread and closes the data socket.
TEST(StreamHandleLifecycle, ACloseThatMemoryCutsShortLeavesItsJoinsAndSocketToTheNext) {
  // allowed counts up from 0. Each round lets the close make that many allocations before the rest
  // fail, so it is cut short at a later point each time. The loop ends at the first round that
  // completes, or after 200 rounds.
  LoopbackReceiver rx;
  bool whole = false;
  for (unsigned allowed = 0; !whole && allowed < 200; ++allowed) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    ThreadProbe probe;
    StreamHandle h = live_stream(rx.port());
    const int fd = h.data_fd;
    ASSERT_TRUE(fd_open(fd));
    start_probe_threads(h, probe);
    // Only this thread's allocations fail, so the probe threads can still record their names while
    // they are joined.
    test::fail_allocations_on_this_thread_after(allowed);
    whole = h.close();
    test::fail_allocations_on_this_thread(false);
    // The follow-up close must finish whatever the cut-short one left: joins, socket and queue.
    EXPECT_TRUE(h.close());
    EXPECT_EQ(h.data_fd, -1);
    EXPECT_FALSE(fd_open(fd));
    EXPECT_EQ(probe.ended.size(), 4u);
  }
  EXPECT_TRUE(whole) << "no close ran to its end";
}

// ---- graph gate and gain -----------------------------------------------------

TEST(StreamHandleGraphGate, MediaOnlyForTheBoundRunningGeneration) {
  using Phase = QoZyproWip016GraphAuthority::Phase;
  // Each case drives a fresh authority through a phase sequence, then binds the handle to its
  // generation plus bind_offset.
  struct Case {
    const char* name;
    std::function<void(QoZyproWip016GraphAuthority&)> drive;
    int bind_offset;  // bind for the authority's generation plus this
    bool allowed;
  } cases[] = {
      {"parked", [](auto&) {}, 0, false},
      {"arming", [](auto& a) { a.arm("t"); }, 0, false},
      {"priming", [](auto& a) { a.arm("t"), a.prime("t"); }, 0, false},
      {"running", [](auto& a) { a.arm("t"), a.prime("t"), a.start_running(1, 2, "t", 3); }, 0, true},
      {"running, older generation",
       [](auto& a) { a.arm("t"), a.prime("t"), a.start_running(1, 2, "t", 3); }, -1, false},
      {"soft re-anchor",
       [](auto& a) { a.arm("t"), a.prime("t"), a.start_running(1, 2, "t", 3), a.begin_soft_reanchor(4, 5, "t"); }, 0,
       false},
      {"re-anchored",
       [](auto& a) {
         a.arm("t"), a.prime("t"), a.start_running(1, 2, "t", 3), a.begin_soft_reanchor(4, 5, "t"),
             a.finish_soft_reanchor(true, "t");
       },
       0, true},
      {"rebuilding", [](auto& a) { a.arm("t"), a.prime("t"), a.start_running(1, 2, "t", 3), a.request_rebuild("t"); },
       0, false},
      {"stopping", [](auto& a) { a.arm("t"), a.prime("t"), a.start_running(1, 2, "t", 3), a.stop("t"); }, 0, false},
  };
  // One handle is reused across cases, so each case's unbind must return it to the unbound state.
  StreamHandle h;
  {
    std::lock_guard lock(h.mutex);
    // With no authority bound, media is always allowed.
    EXPECT_TRUE(h.existing_global_master_clock_allows_media_locked());  // unbound
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QoZyproWip016GraphAuthority a;
    // Two resets leave the authority at generation 2, so an offset of -1 binds to a real but older
    // generation.
    a.reset(1, "t");
    a.reset(1, "t");  // generation 2, so an older one exists
    c.drive(a);
    h.bind_existing_global_master_clock_graph(&a, a.generation() + c.bind_offset, "bind");
    {
      std::lock_guard lock(h.mutex);
      // Media passes only in the running and the finished re-anchor phases, and only for the bound
      // generation.
      EXPECT_EQ(h.existing_global_master_clock_allows_media_locked(), c.allowed) << QoZyproWip016GraphAuthority::name(a.phase());
      // A non-zero count here lets the unbind check below show the count is kept.
      h.existing_graph_blocked_wakes = 9;
    }
    // Unbound again, the stream passes whatever the graph does.
    h.unbind_existing_global_master_clock_graph("unbind");
    std::lock_guard lock(h.mutex);
    EXPECT_TRUE(h.existing_global_master_clock_allows_media_locked());
    EXPECT_EQ(h.existing_graph_authority, nullptr);
    EXPECT_EQ(h.existing_graph_generation, 0u);
    EXPECT_EQ(h.existing_graph_reason, "unbind");
    EXPECT_EQ(h.existing_graph_blocked_wakes, 9u);  // unbind keeps the count
  }
  // Binding again, even to a generation the authority has not reached, must zero the blocked-wake
  // count and store the new generation and reason.
  QoZyproWip016GraphAuthority a;
  h.bind_existing_global_master_clock_graph(&a, 5, "again");
  std::lock_guard lock(h.mutex);
  EXPECT_EQ(h.existing_graph_blocked_wakes, 0u);  // bind clears it
  EXPECT_EQ(h.existing_graph_generation, 5u);
  EXPECT_EQ(h.existing_graph_reason, "again");
  (void)Phase::Parked;
}

// Each step runs its act while a sender thread waits on sender_cv for the step's condition.
TEST(StreamHandleGraphGate, BindUnbindAndChangeWakeAWaitingSender) {
  // A sender waits on sender_cv until its condition holds; each operation
  // must wake it. Without the wake-up the waiter would only see the change
  // at its 60 s deadline, which the hang guard catches.
  StreamHandle h;
  QoZyproWip016GraphAuthority a;
  // changed is read by the sender's wait predicate, so it is only written under h.mutex.
  bool changed = false;  // guarded by h.mutex
  struct Step {
    const char* name;
    std::function<bool()> condition;  // evaluated under h.mutex
    std::function<void()> act;
  } steps[] = {
      {"bind", [&] { return h.existing_graph_authority == &a; },
       [&] { h.bind_existing_global_master_clock_graph(&a, 1, "bind"); }},
      {"graph changed", [&] { return changed; },
       [&] {
         {
           std::lock_guard lock(h.mutex);
           changed = true;
         }
         h.notify_existing_global_master_clock_graph_changed();
       }},
      {"unbind", [&] { return h.existing_graph_authority == nullptr; },
       [&] { h.unbind_existing_global_master_clock_graph("unbind"); }},
  };
  for (Step& step : steps) {
    SCOPED_TRACE(step.name);
    bool waiting = false;
    std::chrono::steady_clock::duration waited{};
    // waiting is set while h.mutex is held, and the mutex is released only inside wait_for. So
    // once the main thread sees waiting, the sender is already inside the wait or past it.
    std::thread sender([&] {
      std::unique_lock l(h.mutex);
      waiting = true;
      const auto start = std::chrono::steady_clock::now();
      // The predicate is checked before blocking, so a condition already true when the wait starts
      // returns at once without a wake.
      h.sender_cv.wait_for(l, std::chrono::seconds(60), step.condition);
      waited = std::chrono::steady_clock::now() - start;
    });
    // Spins until the sender reaches its wait, so the act's notify cannot fall before the wait
    // begins.
    for (;;) {
      std::lock_guard lock(h.mutex);  // held by the sender until it waits
      if (waiting) break;
    }
    step.act();
    sender.join();
    // A notify returns within milliseconds, while a missed one runs to the 60 s deadline. 30 s
    // separates the two.
    EXPECT_LT(waited, std::chrono::seconds(30));
  }
}

// Gains below 3.1622776e-6 (-110 dB, as the health table shows), including zero and negatives,
// rise to that floor. Gains above 1 fall to 1. A NaN leaves the previous gain unchanged, here
// 0.25.
TEST(StreamHandleGain, ClampedAndNanRefused) {
  struct Case {
    float in;
    float want;
  } cases[] = {{0.0f, 3.1622776e-6f}, {-1.0f, 3.1622776e-6f}, {1e-9f, 3.1622776e-6f}, {2.5f, 1.0f},
               {0.5f, 0.5f},          {1.0f, 1.0f},           {3.1622776e-6f, 3.1622776e-6f}};
  StreamHandle h;
  for (const Case& c : cases) {
    h.set_volume(c.in);
    EXPECT_EQ(h.gain, c.want) << c.in;
  }
  h.set_volume(0.25f);
  h.set_volume(std::nanf(""));
  EXPECT_EQ(h.gain, 0.25f);
}

// ---- health snapshot and milestones --------------------------------------------

TEST(StreamHandleHealth, DerivedFieldsFromAKnownState) {
  // The expected dB is 20·log10(gain), for example 0.5 gives -6.0206, and a gain of 0 is reported
  // as -999. Packets over the ceiling are depth minus ceiling when the ceiling is non-zero: 40 −
  // 32 = 8. A ceiling of 0 reports none, and a depth of 32 against 32 also reports none.
  struct Case {
    float gain;
    double db;
    std::size_t queued;
    uint64_t ceiling;
    uint64_t over_packets;
  } cases[] = {
      {1.0f, 0.0, 0, 32, 0},
      {3.1622776e-6f, -110.0, 40, 32, 8},
      {0.0f, -999.0, 40, 0, 0},
      {0.5f, -6.0205999, 32, 32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain);
    StreamHandle h;
    {
      std::lock_guard lock(h.mutex);
      // Setting the gain directly allows 0, which set_volume would raise to the floor.
      h.gain = c.gain;  // set directly: set_volume would clamp 0
      const uint64_t now_us = static_cast<uint64_t>(StreamHandle::source_age_now_qpc_us());
      // Every packet is stamped one second before now, so the head age is at least 1,000,000 µs.
      for (std::size_t i = 0; i < c.queued; ++i) h.packet_queue.push_back(queued_packet(now_us - 1000000));
      h.packet_spsc_active_ceiling_packets = c.ceiling;
      h.pcm_queue_frames = 100;
      h.homepod_queue_frames = 20;
      h.experiment30_staged_frames = 3;
      for (int i = 0; i < 2; ++i) h.pcm_queue.push_back(std::vector<int16_t>(4, 0));
      h.homepod_queue.push_back(std::vector<int16_t>(4, 0));
    }
    h.ddr_cache_frames.store(7000);
    h.ddr_ratio_ppm.store(1250000);
    h.ddr_ratio_target_ppm.store(999000);
    const QoStreamHealthSnapshot s = h.health_snapshot();
    EXPECT_NEAR(s.pcm_effective_gain_db, c.db, 1e-4);
    EXPECT_EQ(s.packet_spsc_depth_now, c.queued);
    EXPECT_EQ(s.packet_spsc_active_queued_frames, c.queued * 352);
    EXPECT_EQ(s.packet_spsc_over_ceiling_packets, c.over_packets);
    EXPECT_EQ(s.packet_spsc_over_ceiling_frames, c.over_packets * 352);
    if (c.queued == 0) {
      EXPECT_EQ(s.packet_spsc_head_age_us, 0u);
    } else {
      EXPECT_GE(s.packet_spsc_head_age_us, 1000000u);
      EXPECT_LT(s.packet_spsc_head_age_us, 600000000u);
    }
    EXPECT_EQ(s.pcm_queue_depth, 2u);
    EXPECT_EQ(s.homepod_queue_depth, 1u);
    // The ratios are stored in parts per million and reported as plain factors: 1250000 → 1.25.
    EXPECT_DOUBLE_EQ(s.ddr_ratio, 1.25);
    EXPECT_DOUBLE_EQ(s.ddr_ratio_target, 0.999);
    // Source frames are 7000 cached + 100 PCM + 20 HomePod = 7120. Committed adds the 3 staged
    // frames to give 7123, and the graph total adds queued × 352, for example 7123 + 40 × 352 =
    // 21203.
    EXPECT_EQ(s.beta1a5_source_ddr_frames, 7120u);
    EXPECT_EQ(s.beta1a5_inflight_frames, 3u);
    EXPECT_EQ(s.beta1a5_committed_source_frames, 7123u);
    EXPECT_EQ(s.beta1a5_packet_spsc_frames, c.queued * 352);
    EXPECT_EQ(s.beta1a5_total_graph_frames, 7123u + c.queued * 352);
    EXPECT_EQ(s.beta1a5_min_playable_reserve_packets, 0u);  // all ones: not measured yet
    EXPECT_FALSE(s.rtp_last_seq_valid || s.rtp_last_ts_valid);
    EXPECT_EQ(s.rtp_last_seq, 0);
    EXPECT_EQ(s.rtp_last_ts, 0u);
  }
}

// Each counter set under the mutex must come back unchanged in the snapshot.
TEST(StreamHandleHealth, CopiesTheSendQueueCountersAndThePcmMeasures) {
  StreamHandle h;
  {
    std::lock_guard lock(h.mutex);
    h.packet_spsc_enqueued_total = 41;
    h.packet_spsc_dequeued_total = 40;
    h.packet_spsc_max_dequeue_age_us = 9000;
    h.final_pcm_frames_total = 14080;
    h.final_pcm_zero_packets_total = 2;
    h.final_pcm_peak_last = 16384;
    h.final_pcm_rms_last = 0.25;
    h.source_peak_last = 0.5;
  }
  const QoStreamHealthSnapshot s = h.health_snapshot();
  EXPECT_EQ(s.packet_spsc_enqueued_total, 41u);
  EXPECT_EQ(s.packet_spsc_dequeued_total, 40u);
  EXPECT_EQ(s.packet_spsc_max_dequeue_age_us, 9000u);
  // This depth was never set, so it reports 0.
  EXPECT_EQ(s.packet_spsc_last_enqueue_depth, 0u);
  EXPECT_EQ(s.final_pcm_frames_total, 14080u);
  EXPECT_EQ(s.final_pcm_zero_packets_total, 2u);
  EXPECT_EQ(s.final_pcm_peak_last, 16384u);
  EXPECT_DOUBLE_EQ(s.final_pcm_rms_last, 0.25);
  EXPECT_DOUBLE_EQ(s.source_peak_last, 0.5);
  EXPECT_DOUBLE_EQ(s.pcm_effective_gain_db, 0.0) << "the gain is not one of the copied records";
}

// Starting 361 s ago gives an elapsed time of at least 361 s and a passing survival check. A
// single underflow packet then makes the current pass false.
TEST(StreamHandleHealth, ExperimentThirtyElapsedAndSurvival) {
  StreamHandle h;
  const int64_t now = StreamHandle::source_age_now_qpc_us();
  {
    std::lock_guard lock(h.mutex);
    h.experiment30_engine_enabled = true;
    h.experiment30_started_us = now - 361000000;  // 361 s ago
    h.beta1a5_min_playable_reserve_packets = 5;
  }
  QoStreamHealthSnapshot s = h.health_snapshot();
  EXPECT_GE(s.beta1a5_elapsed_sec, 361u);
  EXPECT_TRUE(s.beta1a5_survival_pass);
  EXPECT_TRUE(s.beta1a5_survival_ever_passed);
  EXPECT_EQ(s.beta1a5_min_playable_reserve_packets, 5u);
  h.ddr_underflow_packets.store(1);
  s = h.health_snapshot();
  EXPECT_FALSE(s.beta1a5_survival_pass);
  {
    std::lock_guard lock(h.mutex);
    h.experiment30_survival_pass = true;
    // A start time after now counts as zero elapsed. The stored pass flag still shows as ever
    // passed.
    h.experiment30_started_us = now + 60000000;  // in the future: not started as far as now goes
  }
  s = h.health_snapshot();
  EXPECT_EQ(s.beta1a5_elapsed_sec, 0u);
  EXPECT_TRUE(s.beta1a5_survival_ever_passed);
}

// The base period is 352 / 44100 s = 7.981859 ms. With 10 ppm applied it becomes 7.981859 × (1 +
// 10e-6) = 7.981939 ms. The slew is applied only when the variable is exactly "1"; "True" leaves
// it off even though the PLL reports 10 ppm.
TEST(StreamHandleHealth, PllViewFollowsTheSlewSwitch) {
  StreamHandle h;  // resets the PLL
  QoStreamHealthSnapshot s = h.health_snapshot();
  EXPECT_EQ(s.receiver_pll_samples, 0u);
  EXPECT_FALSE(s.receiver_pll_locked);
  EXPECT_EQ(s.receiver_pll_last_sample_age_ms, 0);
  {
    QoReceiverFeedbackPll& pll = qo_receiver_feedback_pll();
    std::lock_guard lock(pll.mutex);
    pll.slew_ppm = 10.0;
    pll.locked = true;
    pll.samples = 9;
    // The last sample is placed 2.5 s in the past on the snapshot's clock, in nanoseconds, so its
    // age must read at least 2500 ms.
    pll.last_sample_steady_ns = static_cast<int64_t>(StreamHandle::source_age_now_qpc_us()) * 1000 - 2500000000;
  }
  struct Case {
    const char* value;
    bool on;
    double applied, period_ms;
  } cases[] = {{nullptr, false, 0.0, 7.981859410430839},
               {"1", true, 10.0, 7.981939229024944},
               {"True", false, 0.0, 7.981859410430839}};
  for (const Case& c : cases) {
    ScopedEnv env({{"QOZYPRO_ENABLE_RECEIVER_PLL_PERIOD_SLEW", c.value}});
    s = h.health_snapshot();
    EXPECT_EQ(s.receiver_pll_enabled, c.on);
    EXPECT_DOUBLE_EQ(s.receiver_pll_applied_ppm, c.applied);
    EXPECT_NEAR(s.receiver_pll_corrected_packet_ms, c.period_ms, 1e-12);
    EXPECT_TRUE(s.receiver_pll_locked);
    EXPECT_EQ(s.receiver_pll_samples, 9u);
    EXPECT_GE(s.receiver_pll_last_sample_age_ms, 2500);
    EXPECT_LT(s.receiver_pll_last_sample_age_ms, 600000);
  }
  // The PLL is global, so it is reset here to keep this test's lock and slew out of later tests.
  qo_receiver_feedback_pll().reset("test_end");
}

// The setters store the flag and detail they are given. The assertions expect markers.m15 back as
// true with a fixed detail after record_pcm_quality_locked, even though it was set to false just
// before.
TEST(StreamHandleMarkers, SettersAndMilestoneTen) {
  StreamHandle h;
  h.mark_m13_receiver_volume(false, "volume refused");
  h.mark_m14_local_alac_decode(true, "decoded");
  {
    std::lock_guard lock(h.mutex);
    h.markers.m15 = false;
    h.record_pcm_quality_locked(std::vector<int16_t>(704, 0), 0.5f);
  }
  MMarkerProofs m = h.marker_snapshot();
  EXPECT_FALSE(m.m13);
  EXPECT_EQ(m.m13_detail, "volume refused");
  EXPECT_TRUE(m.m14);
  EXPECT_EQ(m.m14_detail, "decoded");
  EXPECT_TRUE(m.m15);
  EXPECT_EQ(m.m15_detail, "removed_in_WIN015C8");

  // mark_m10_progress takes ingress, egress, submitted blocks, backpressure events and closed
  // events. The rows expect the flag true only with ingress above 0, no closed events and no
  // worker exception. An empty exception detail prints as none.
  struct Case {
    uint64_t ingress, closed_events;
    bool exception;
    bool m10;
    const char* detail;
  } cases[] = {
      {1, 0, false, true,
       "ingress_frames=1 egress_frames=1 submitted_blocks=1 backpressure_events=5 closed_events=0 "
       "audio_worker_exception=false audio_worker_exception_detail=none"},
      {1, 1, false, false,
       "ingress_frames=1 egress_frames=1 submitted_blocks=1 backpressure_events=5 closed_events=1 "
       "audio_worker_exception=false audio_worker_exception_detail=none"},
      {0, 0, false, false,
       "ingress_frames=0 egress_frames=1 submitted_blocks=1 backpressure_events=5 closed_events=0 "
       "audio_worker_exception=false audio_worker_exception_detail=none"},
      {1, 0, true, false,
       "ingress_frames=1 egress_frames=1 submitted_blocks=1 backpressure_events=5 closed_events=0 "
       "audio_worker_exception=true audio_worker_exception_detail=worker threw"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(h.mutex);
      h.audio_worker_exception = c.exception;
      h.audio_worker_exception_detail = c.exception ? "worker threw" : "";
    }
    h.mark_m10_progress(c.ingress, 1, 1, 5, c.closed_events);
    m = h.marker_snapshot();
    EXPECT_EQ(m.m10, c.m10);
    EXPECT_EQ(m.m10_detail, c.detail);
    EXPECT_EQ(m.backpressure, 5u);
  }
  // The compact summary is fixed text that does not depend on any state set above.
  EXPECT_EQ(h.timing_control_summary_compact(),
            "pt84/pt85/pt86 builders present; receiver-origin control listener active after SETUP2; RTX cache stores "
            "exact attempted encrypted wire packets at sender boundary; packet SPSC backlog restored");
}

}  // namespace
}  // namespace qov
