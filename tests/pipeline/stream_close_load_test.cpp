// Close under load: a bridge-like thread keeps pushing PCM while the session
// thread closes the stream at different moments. Close must return (a
// watchdog ends the run if it hangs), no packet may leave after it returned,
// and every thread of the stream must be gone.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/stream_handle.hpp"
#include "policy/graph_authority.hpp"
#include "support/wait_until.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;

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

// Ends the process when a step does not finish in time: a hung close cannot
// be recovered inside the test, and a hang must fail the run, not stall it.
class Watchdog {
 public:
  Watchdog(const char* what, std::chrono::seconds limit)
      : thread_([this, what, limit] {
          std::unique_lock l(mu_);
          if (!cv_.wait_for(l, limit, [this] { return done_; })) {
            std::fprintf(stderr, "WATCHDOG: %s did not finish within %llds\n", what,
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The receiver's data port on 127.0.0.1, counting every datagram that
// arrives; a thread drains it so a long stream never overflows the buffer.
class CountingReceiver {
 public:
  CountingReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    timeval tv{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      uint8_t buf[2048];
      while (!stop_.load()) {
        if (::recv(fd_, buf, sizeof buf, 0) > 0) ++count_;
      }
    });
  }
  ~CountingReceiver() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  uint64_t count() const { return count_.load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> count_{0};
  std::thread thread_;
};

// Pushes 352-frame blocks of a 1 kHz tone at twice real time until told to
// stop; pushes after close are refused and simply counted.
class Pusher {
 public:
  explicit Pusher(StreamHandle& h)
      : thread_([this, &h] {
          std::vector<int16_t> block;
          uint64_t frame = 0;
          while (!stop_.load()) {
            if (block.empty()) {
              block.resize(704);
              for (std::size_t i = 0; i < 352; ++i, ++frame) {
                const auto v = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 1000.0 * frame / 44100.0));
                block[2 * i] = block[2 * i + 1] = v;
              }
            }
            if (h.push_pcm_or_return(block)) {
              block.clear();
              if (pushed_.fetch_add(1) == 0) {
                std::lock_guard l(mu_);
                first_ = std::chrono::steady_clock::now();
                cv_.notify_all();
              }
            } else {
              ++refused_;
            }
            std::this_thread::sleep_for(4ms);
          }
        }) {}
  ~Pusher() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::chrono::steady_clock::time_point first_push() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 60s, [this] { return pushed_.load() > 0; });
    return first_;
  }
  uint64_t pushed() const { return pushed_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> pushed_{0};
  std::atomic<uint64_t> refused_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point first_{};
  std::thread thread_;
};

uint64_t locked_read(StreamHandle& h, uint64_t StreamHandle::*field) {
  std::lock_guard l(h.mutex);
  return h.*field;
}

enum class Moment { After10ms, After30ms, MidStream, SenderQueueFull };

struct Case {
  const char* name;
  Moment moment;
};

TEST(StreamHandleCloseUnderLoad, NothingLeavesAfterCloseAndEveryThreadIsGone) {
  const Case cases[] = {
      {"10 ms after the first push", Moment::After10ms},
      {"30 ms after the first push", Moment::After30ms},
      {"mid-stream", Moment::MidStream},
      {"sender queue full", Moment::SenderQueueFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingReceiver rx;
    const std::size_t baseline = thread_count();
    QoZyproWip016GraphAuthority graph;
    graph.reset(1, "test");
    graph.arm("test");  // not running: a bound stream holds its packets
    {
      StreamHandle h("127.0.0.1", rx.port(), RtpEpoch{1000, 44100, 0x1234, "test"}, std::array<uint8_t, 32>{},
                     MMarkerProofs{}, 352, true, 2, 96, 0, 3000, 96);
      ASSERT_TRUE(h.udp_sender_enabled);
      h.configure_common_packet_refill_source(3);
      if (c.moment == Moment::SenderQueueFull) {
        h.bind_existing_global_master_clock_graph(&graph, graph.generation(), "hold_media");
      }
      Pusher pusher(h);
      const auto first = pusher.first_push();
      ASSERT_GT(pusher.pushed(), 0u);
      switch (c.moment) {
        case Moment::After10ms:
          std::this_thread::sleep_until(first + 10ms);
          break;
        case Moment::After30ms:
          std::this_thread::sleep_until(first + 30ms);
          break;
        case Moment::MidStream:
          ASSERT_TRUE(test::wait_until([&] { return locked_read(h, &StreamHandle::packets_sent) >= 25; }, 60s));
          break;
        case Moment::SenderQueueFull:
          // The worker fills the queue to its refill target and stops there.
          ASSERT_TRUE(
              test::wait_until([&] { return locked_read(h, &StreamHandle::packet_spsc_enqueued_total) >= 8; }, 60s));
          std::this_thread::sleep_for(100ms);
          break;
      }
      const std::size_t queued = [&] {
        std::lock_guard l(h.mutex);
        return h.packet_queue.size();
      }();
      bool closed_ok = false;
      {
        Watchdog dog("StreamHandle::close under load", 120s);
        closed_ok = h.close();
      }
      EXPECT_TRUE(closed_ok);
      const uint64_t sent_at_close = locked_read(h, &StreamHandle::packets_sent);
      pusher.stop();  // pushes raced with close; every one after it was refused
      {
        std::lock_guard l(h.mutex);
        EXPECT_TRUE(h.packet_queue.empty());
        EXPECT_FALSE(h.sender_running || h.audio_worker_running || h.translator_running || h.pt84_worker_running);
      }
      if (c.moment == Moment::SenderQueueFull) {
        EXPECT_GT(queued, 0u);
        EXPECT_EQ(sent_at_close, 0u);
      }
      if (c.moment == Moment::MidStream) {
        EXPECT_GE(sent_at_close, 25u);
      }
      // Every packet sent before close returned is already in the receiver's
      // buffer; nothing may follow.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(rx.count(), sent_at_close);
      EXPECT_EQ(locked_read(h, &StreamHandle::packets_sent), sent_at_close);
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(rx.count(), sent_at_close);
    }
    EXPECT_EQ(thread_count(), baseline);
  }
}

}  // namespace
}  // namespace qov
