// The pair-source broker with a scripted capture and test readers on its
// named pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/scope_exit.hpp"
#include "core/thread_start.hpp"
#include "dualmono/pair_broker.hpp"
#include "dualmono/supervisor_records.hpp"
#include "dualmono/worker_entry.hpp"
#include "sources/file_source_fixtures.hpp"
#include "sources/pair_record.hpp"
#include "support/failing_allocation.hpp"
#include "support/process_counts.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;

// Each received record keeps its raw bytes beside the decoded form, so the two legs can be
// compared byte for byte, along with the steady-clock time it arrived.
struct Received {
  QoAlpha09PairPcmRecord rec;
  uint64_t at_ns = 0;
  std::array<uint8_t, kAlpha09PairRecordBytes> bytes{};
};

// Reads whole records from one pipe until its end (or until told to stop).
class PipeReader {
 public:
  // The reader thread starts in the constructor. With stall_after set, it stops reading after that
  // many records but keeps its end open, so the pipe fills and the broker's writes back up.
  explicit PipeReader(std::string path, int stall_after = -1) : path_(std::move(path)), stall_after_(stall_after) {
    thread_ = std::thread([this] { run(); });
  }
  // Setting stop_ ends both the open-retry loop and the read loop within a few milliseconds, so
  // the join does not wait long.
  ~PipeReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // close_now ends the read loop and closes the reader's end early while the object lives on.
  void close_now() { close_ = true; }
  std::vector<Received> records() {
    std::lock_guard lock(mu_);
    return got_;
  }
  bool opened() const { return opened_; }
  // The broker closed its end of the pipe.
  bool saw_end() const { return saw_end_; }

 private:
  void run() {
    int fd = -1;
    // The open is retried every 2 ms until the broker has made the FIFO. O_NONBLOCK lets a
    // read-only open of a FIFO succeed without waiting for a writer.
    while (!stop_ && fd < 0) {
      fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(2ms);
    }
    if (fd < 0) return;
    opened_ = true;
    std::array<uint8_t, kAlpha09PairRecordBytes> buf{};
    std::size_t have = 0;
    while (!stop_ && !close_) {
      if (stall_after_ >= 0 && static_cast<int>(got_.size()) >= stall_after_) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      // The 5 ms poll timeout lets the loop re-check stop_ and close_ often. A timeout or error
      // simply loops.
      if (::poll(&p, 1, 5) <= 0) continue;
      // Each read asks only for the bytes missing from the current record, so a read never takes
      // bytes of the next record. Partial reads add up in have.
      const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
      if (n == 0) {  // the broker closed its end
        saw_end_ = true;
        break;
      }
      // A failed read, such as EAGAIN on the nonblocking descriptor, is retried on the next pass.
      if (n < 0) continue;
      have += static_cast<std::size_t>(n);
      if (have == buf.size()) {
        Received r;
        r.at_ns = steady_clock_ns();
        r.rec = decode_pair_record(buf.data());
        r.bytes = buf;
        std::lock_guard lock(mu_);
        got_.push_back(r);
        have = 0;
      }
    }
    ::close(fd);
  }
  std::string path_;
  int stall_after_;
  // The flags are atomic because the test thread reads opened_ and saw_end_ and sets stop_ and
  // close_ while run() works. got_ is shared under mu_.
  std::atomic<bool> stop_{false}, close_{false}, opened_{false}, saw_end_{false};
  std::mutex mu_;
  std::vector<Received> got_;
  std::thread thread_;
};

// Frames of a continuous stereo ramp: left = n, right = -n (modulo 2^15).
std::vector<int16_t> ramp_block(uint64_t& n, std::size_t frames) {
  // n counts frames across calls, so consecutive blocks continue the ramp. Masking with 0x7fff
  // keeps left in 0..32767, so its negation fits int16. For n = 32768, both channels are 0.
  std::vector<int16_t> v;
  for (std::size_t i = 0; i < frames; ++i, ++n) {
    v.push_back(static_cast<int16_t>(n & 0x7fff));
    v.push_back(static_cast<int16_t>(-static_cast<int32_t>(n & 0x7fff)));
  }
  return v;
}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  // The predicate is polled every 5 ms until the bound. A final check after the loop counts a
  // condition that became true right at the deadline.
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class PairBroker : public ::testing::Test {
 protected:
  // Each test gets a private IPC directory for id 555, with one FIFO path per leg derived from it.
  void SetUp() override {
    std::string reason;
    ASSERT_TRUE(qozypro_dualmono7_make_ipc_dir(555, dir_, reason)) << reason;
    left_ = qozypro_dualmono7_make_ipc_path(dir_, "left", 555, "alpha09_pair_pcm_fifo");
    right_ = qozypro_dualmono7_make_ipc_path(dir_, "right", 555, "alpha09_pair_pcm_fifo");
  }
  // Stopping the broker before the capture hook and the timings are reset keeps one test's script
  // or timings from reaching the next test.
  void TearDown() override {
    qoalpha09_pair_source_broker_stop();
    set_pair_broker_capture_for_test({});
    set_pair_broker_timings_for_test(pair_broker_default_timings());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_, left_, right_;
};

// 60 blocks of 441 frames is 26460 frames, which makes 75 records of 352 frames, with 60 frames
// left unsent. After that the capture stalls, so the broker must bridge with silence records on
// its pair clock.
TEST_F(PairBroker, BothPipesGetIdenticalContiguousRecordsAndTheBridgeKeepsToThePairClock) {
  test::LogCapture log;
  // 60 blocks of 441 frames (75 records), then the capture stalls.
  std::atomic<bool> delivered{false};
  set_pair_broker_capture_for_test([&delivered](const WasapiLoopbackConfig& cfg, std::atomic<bool>& stop,
                                                const CaptureBlockCallback& cb) {
    EXPECT_EQ(cfg.output_sample_rate, 44100u);
    EXPECT_EQ(cfg.packet_frames, 352u);
    uint64_t n = 0;
    WasapiLoopbackBlockInfo info;
    for (int i = 0; i < 60 && !stop; ++i) {
      if (!cb(ramp_block(n, 441), 44100, 2, info)) return WasapiLoopbackResult{};
      std::this_thread::sleep_for(5ms);
    }
    delivered = true;
    while (!stop) std::this_thread::sleep_for(2ms);
    return WasapiLoopbackResult{};
  });
  // 1234 and 99999 come back as base_rtp_seq and base_rtp_ts in every record.
  ASSERT_TRUE(qoalpha09_pair_source_broker_start(left_, right_, -1, "", 1234, 99999));
  struct stat st {};
  // lstat checks the name itself, not what a link might point to: it must be a FIFO with mode
  // 0600.
  ASSERT_EQ(::lstat(left_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The readers open only after start has returned.
  PipeReader l(left_), r(right_);
  ASSERT_TRUE(wait_until([&] { return delivered && l.records().size() >= 100 && r.records().size() >= 100; }));
  qoalpha09_pair_source_broker_stop();
  // Stopping the broker removes both FIFO names.
  EXPECT_FALSE(std::filesystem::exists(left_));
  EXPECT_FALSE(std::filesystem::exists(right_));

  const auto a = l.records();
  const auto b = r.records();
  const std::size_t n = std::min(a.size(), b.size());
  ASSERT_GE(n, 100u);
  uint64_t frame = 0;
  std::size_t captured = 0, bridged = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Serials run from 0 with no gap, and both legs got identical bytes for each serial, silence
    // records included.
    EXPECT_EQ(a[i].rec.serial, i);
    EXPECT_EQ(a[i].bytes, b[i].bytes) << "record " << i;
    EXPECT_EQ(a[i].rec.base_rtp_seq, 1234);
    EXPECT_EQ(a[i].rec.base_rtp_ts, 99999u);
    EXPECT_EQ(a[i].rec.pair_start_mono_ns, a[0].rec.pair_start_mono_ns);
    if (a[i].rec.flags == kAlpha09PairFlagCaptured) {
      // Captured records carry the ramp without a gap or a repeat, even where
      // a stall on a loaded machine let the bridge put silence between them.
      ++captured;
      // frame advances only across captured records, so silence records between them do not move
      // it. Any lost or repeated captured frame would break the ramp comparison.
      for (std::size_t k = 0; k < 352; ++k, ++frame) {
        ASSERT_EQ(a[i].rec.pcm[2 * k], static_cast<int16_t>(frame & 0x7fff));
        ASSERT_EQ(a[i].rec.pcm[2 * k + 1], static_cast<int16_t>(-static_cast<int32_t>(frame & 0x7fff)));
      }
    } else {
      ASSERT_EQ(a[i].rec.flags, kAlpha09PairFlagSilence);
      ++bridged;
      // A bridge record may arrive late but never before the time pair_broker_record_due_ns gives
      // for its serial.
      EXPECT_GE(a[i].at_ns, pair_broker_record_due_ns(a[i].rec.pair_start_mono_ns, a[i].rec.serial))
          << "bridge record " << a[i].rec.serial << " ahead of the pair clock";
      for (int16_t s : a[i].rec.pcm) ASSERT_EQ(s, 0);
    }
  }
  EXPECT_EQ(captured, 75u);  // 60 x 441 frames = 75 whole records
  EXPECT_GT(bridged, 0u);
  EXPECT_EQ(log.count("ALPHA11_IMMUTABLE_PAIR_CLOCK_ARM: start_ns="), 1u);
  EXPECT_EQ(log.count("ALPHA11_PAIR_SOURCE_BROKER_END: serial="), 1u);
}

// The right reader stops after 10 records. The broker logs back-pressure once, waits its bounded
// 2000 ms, then reports a transport fault and ends the pair. The 1800 ms lower bound leaves room
// for the 5 ms polling of the log.
TEST_F(PairBroker, StalledReaderGivesBackPressureThenATransportFault) {
  test::LogCapture log;
  set_pair_broker_capture_for_test([](const WasapiLoopbackConfig&, std::atomic<bool>& stop,
                                      const CaptureBlockCallback& cb) {
    uint64_t n = 0;
    WasapiLoopbackBlockInfo info;
    while (!stop) {
      if (!cb(ramp_block(n, 352), 44100, 2, info)) break;
      std::this_thread::sleep_for(1ms);
    }
    return WasapiLoopbackResult{};
  });
  ASSERT_TRUE(qoalpha09_pair_source_broker_start(left_, right_, -1, "", 1, 2));
  PipeReader l(left_), r(right_, /*stall_after=*/10);
  ASSERT_TRUE(wait_until([&] { return log.count("ALPHA11_PAIR_FIFO_BACKPRESSURE:") > 0; }));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return log.count("ALPHA11_PAIR_SOURCE_BROKER_END:") > 0; }));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1800ms);
  EXPECT_EQ(log.count("ALPHA11_PAIR_FIFO_BACKPRESSURE: action=bounded_wait timeout_ms=2000 pair_clock_preserved=1"), 1u);
  EXPECT_EQ(log.count("ALPHA11_PAIR_TRANSPORT_FAULT: serial="), 1u);
  EXPECT_NE(log.first("ALPHA11_PAIR_SOURCE_BROKER_END:").find("transport_failed=1"), std::string::npos);
  // The transport fault also sets the broker's global stop flag.
  EXPECT_TRUE(g_alpha09_pair_broker_stop.load());
  // Whatever the left leg got, it got in order, and never a record the right leg could not get.
  const auto a = l.records();
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].rec.serial, i);
}

TEST_F(PairBroker, ReaderThatWentAwayEndsThePairAndTheProcessLives) {
  test::LogCapture log;
  // These timings replace the defaults, and the fixture's TearDown restores the defaults.
  set_pair_broker_timings_for_test({30000ms, 300ms, 250ms});
  set_pair_broker_capture_for_test([](const WasapiLoopbackConfig&, std::atomic<bool>& stop,
                                      const CaptureBlockCallback& cb) {
    uint64_t n = 0;
    WasapiLoopbackBlockInfo info;
    while (!stop) {
      if (!cb(ramp_block(n, 352), 44100, 2, info)) break;
      std::this_thread::sleep_for(8ms);
    }
    return WasapiLoopbackResult{};
  });
  ASSERT_TRUE(qoalpha09_pair_source_broker_start(left_, right_, -1, "", 1, 2));
  PipeReader l(left_);
  auto r = std::make_unique<PipeReader>(right_);
  ASSERT_TRUE(wait_until([&] { return r->records().size() >= 5; }));
  // Destroying the reader joins its thread, which closes its end of the right pipe. The broker's
  // next write to that leg then fails, and the test expects exactly one transport fault.
  r.reset();  // the right worker closes its pipe
  ASSERT_TRUE(wait_until([&] { return log.count("ALPHA11_PAIR_SOURCE_BROKER_END:") > 0; }));
  EXPECT_EQ(log.count("ALPHA11_PAIR_TRANSPORT_FAULT:"), 1u);
  EXPECT_NE(log.first("ALPHA11_PAIR_SOURCE_BROKER_END:").find("transport_failed=1"), std::string::npos);
}

TEST_F(PairBroker, EightCapturesInTheWrongFormatEscalate) {
  test::LogCapture log;
  set_pair_broker_timings_for_test({30000ms, 2000ms, 2ms});
  // Each capture delivers one 48000 Hz block, then returns a format error, so no packet is ever
  // accepted.
  set_pair_broker_capture_for_test([](const WasapiLoopbackConfig&, std::atomic<bool>&, const CaptureBlockCallback& cb) {
    uint64_t n = 0;
    WasapiLoopbackBlockInfo info;
    cb(ramp_block(n, 480), 48000, 2, info);
    WasapiLoopbackResult res;
    res.error = "format";
    return res;
  });
  ASSERT_TRUE(qoalpha09_pair_source_broker_start(left_, right_, -1, "", 1, 2));
  PipeReader l(left_), r(right_);
  ASSERT_TRUE(wait_until([&] { return log.count("ALPHA11_PAIR_SOURCE_BROKER_END:") > 0; }));
  // Each of the 8 capture epochs logs one format fault and one repair-bridge line whose retries
  // equal the epoch number. After the eighth attempt, the broker escalates and stops the pair with
  // serial 0, and the left leg has received nothing.
  EXPECT_EQ(log.count("ALPHA10B_CAPTURE_FORMAT_FAULT: rate=48000 channels=2"), 8u);
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(log.count("ALPHA11_CAPTURE_REPAIR_BRIDGE: capture_epoch=" + std::to_string(i) +
                        " packets=0 retries=" + std::to_string(i) + " "),
              1u)
        << i;
  }
  EXPECT_EQ(log.count("ALPHA11_CAPTURE_ESCALATE: attempts=8 action=pair_stop"), 1u);
  EXPECT_NE(log.first("ALPHA11_PAIR_SOURCE_BROKER_END:")
                .find("serial=0 bridge_packets=0 capture_epochs=8 recovery_cycles=8 transport_failed=0"),
            std::string::npos)
      << log.first("ALPHA11_PAIR_SOURCE_BROKER_END:");
  EXPECT_TRUE(l.records().empty());
}

TEST_F(PairBroker, ReaderThatNeverComesEndsTheWaitAndAStopEndsItSooner) {
  test::LogCapture log;
  // The first timing is cut to 300 ms, and only the left reader comes, so the broker aborts on the
  // reader wait and never logs a pair source start.
  set_pair_broker_timings_for_test({300ms, 2000ms, 250ms});
  ASSERT_TRUE(qoalpha09_pair_source_broker_start(left_, right_, -1, "", 1, 2));
  PipeReader l(left_);
  ASSERT_TRUE(wait_until([&] { return log.count("ALPHA09_PAIR_SOURCE_BROKER_ABORT:") > 0; }));
  EXPECT_EQ(log.count("ALPHA09_PAIR_SOURCE_BROKER_ABORT: reason=worker_fifo_reader_timeout_or_open_error"), 1u);
  EXPECT_EQ(log.count("ALPHA11_PAIR_SOURCE_START"), 0u);

  // With the long wait, a stop ends it at once.
  set_pair_broker_timings_for_test(pair_broker_default_timings());
  ASSERT_TRUE(qoalpha09_pair_source_broker_start(left_, right_, -1, "", 1, 2));
  // The 50 ms pause lets the broker thread reach its long reader wait before the stop arrives.
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  qoalpha09_pair_source_broker_stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Stopping also clears the global left FIFO path and removes the FIFO.
  EXPECT_TRUE(g_alpha09_pair_left_fifo.empty());
  EXPECT_FALSE(std::filesystem::exists(left_));
}

// A broker or bridge thread the system refuses, and a capture that throws
// while the bridge runs, end the broker in order: a line says why, the
// bridge is joined, both pipe ends are closed so each worker reads the end of
// its pipe, and the process lives on.
TEST_F(PairBroker, RefusedThreadsAndAThrowingCaptureEndTheBrokerInOrder) {
  // The expected detail is the thread-start helper's refusal text followed by the system message
  // for EAGAIN.
  const std::string refused = " thread could not start: thread start refused for test: " +
                              std::make_error_code(std::errc::resource_unavailable_try_again).message();
  struct Row {
    const char* name;
    std::vector<std::string> refuse;
    bool capture_throws;
    bool started;      // the start call's result
    std::string line;  // the line that says why
  };
  const std::vector<Row> rows = {
      {"the broker thread is refused", {"pair source broker"}, false, false,
       "ALPHA09_PAIR_SOURCE_BROKER_CREATE_FAIL: left=\""},
      {"the bridge thread is refused", {"pair source bridge"}, false, true,
       "ALPHA09_PAIR_SOURCE_BROKER_ABORT: reason=bridge_thread_start_failed detail=\"pair source bridge" + refused +
           "\""},
      {"the capture throws beside the bridge", {}, true, true,
       "ALPHA09_PAIR_SOURCE_THREAD_EXCEPTION: thread=broker what=\"capture fault\""},
  };
  // The rows cover three cases. If the broker thread is refused, start fails at once. If the
  // bridge thread is refused, start succeeds and the broker aborts once both readers came. If the
  // capture throws, the exception line is logged after 20 records.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture log;
    std::atomic<int> captures{0};
    set_pair_broker_capture_for_test([&captures, &row](const WasapiLoopbackConfig&, std::atomic<bool>& stop,
                                                       const CaptureBlockCallback& cb) {
      ++captures;
      uint64_t n = 0;
      WasapiLoopbackBlockInfo info;
      for (int i = 0; i < 20 && !stop; ++i) {
        if (!cb(ramp_block(n, 352), 44100, 2, info)) break;
      }
      // The pair clock is armed and the bridge may write; then the capture fails.
      if (row.capture_throws) throw std::runtime_error("capture fault");
      while (!stop) std::this_thread::sleep_for(2ms);
      return WasapiLoopbackResult{};
    });
    // Refused until the broker has ended: it starts its bridge only once
    // both readers came.
    set_refused_thread_starts_for_test(row.refuse);
    // The scope guard clears the refusal list even when an ASSERT leaves this pass of the loop
    // early.
    const ScopeExit clear_refusals([] { set_refused_thread_starts_for_test({}); });
    const bool started = qoalpha09_pair_source_broker_start(left_, right_, -1, "", 1, 2);
    EXPECT_EQ(started, row.started);
    // When start fails, nothing ever ran: the stop flag is set, both FIFOs are gone and the
    // capture was never called.
    if (!started) {
      EXPECT_EQ(log.count(row.line), 1u);
      EXPECT_TRUE(g_alpha09_pair_broker_stop.load());
      EXPECT_FALSE(std::filesystem::exists(left_));
      EXPECT_FALSE(std::filesystem::exists(right_));
      EXPECT_EQ(captures.load(), 0);
      continue;
    }
    PipeReader l(left_), r(right_);
    // Both readers reading end-of-file shows the broker closed both write ends.
    ASSERT_TRUE(wait_until([&] { return l.saw_end() && r.saw_end(); })) << "a worker's pipe did not end";
    // The pipes end as the broker's work unwinds; its line follows.
    EXPECT_TRUE(wait_until([&] { return log.count(row.line) > 0; })) << row.line;
    EXPECT_EQ(log.count(row.line), 1u) << row.line;
    // Only the throwing row ever calls the capture. When the bridge thread is refused, the capture
    // is not started.
    EXPECT_EQ(captures.load(), row.capture_throws ? 1 : 0);
    if (row.capture_throws) {
      // The capture made 20 callbacks of 352 frames, which is 20 records, before it threw. Both
      // legs got the same number.
      EXPECT_GE(l.records().size(), 20u);  // every record written before the fault
      EXPECT_EQ(l.records().size(), r.records().size());
    }
    qoalpha09_pair_source_broker_stop();  // joins the ended broker thread
    EXPECT_FALSE(std::filesystem::exists(left_));
  }
}

// Memory that runs out at the broker thread's first step ends the broker and
// never the process: the pipe names it is handed move into its body without
// a copy, so its first allocation is its contained work's, which says so in
// its line (when its handler still has memory for one). The broker ends on
// its own; the stop joins it and removes the pipes.
TEST_F(PairBroker, MemoryRunningOutAtTheBrokersFirstStepEndsOnlyTheBroker) {
  // Names too long for a string to keep without allocating.
  ASSERT_GT(left_.size(), 32u);
  // Each row installs an entry hook that makes memory run out at the broker thread's first step.
  // handler_can_log says whether the exception handler still has memory for its line.
  for (const test::ThreadMemoryFault& row : test::kThreadMemoryFaults) {
    SCOPED_TRACE(row.name);
    test::LogCapture log;
    std::atomic<int> captures{0};
    set_pair_broker_capture_for_test([&captures](const WasapiLoopbackConfig&, std::atomic<bool>&,
                                                 const CaptureBlockCallback&) {
      ++captures;
      return WasapiLoopbackResult{};
    });
    const std::size_t threads_before = test::running_thread_count();
    set_thread_entry_hook_for_test("pair source broker", row.entry);
    const bool started = qoalpha09_pair_source_broker_start(left_, right_, -1, "", 1, 2);
    set_thread_entry_hook_for_test("", nullptr);
    ASSERT_TRUE(started);
    // The thread count returning to its earlier value shows the broker thread ended on its own,
    // before any stop was called.
    EXPECT_TRUE(wait_until([&] { return test::running_thread_count() == threads_before; })) << "the broker went on";
    EXPECT_EQ(log.count("ALPHA09_PAIR_SOURCE_THREAD_EXCEPTION: thread=broker what=\"std::bad_alloc\""),
              row.handler_can_log ? 1u : 0u);
    EXPECT_EQ(log.count("ALPHA09_PAIR_SOURCE_BROKER_WAIT_READERS:"), 0u) << "its first line needs memory";
    EXPECT_EQ(captures.load(), 0);
    qoalpha09_pair_source_broker_stop();
    EXPECT_FALSE(std::filesystem::exists(left_));
    EXPECT_FALSE(std::filesystem::exists(right_));
  }
}

TEST(PairBrokerWrites, TheFaultNamesTheFailingWritesOwnError) {
  // kOpen is a pipe with its reader open, kReaderGone is a pipe whose read end was closed, and
  // kNoDescriptor leaves both ends at -1.
  enum Leg { kOpen, kReaderGone, kNoDescriptor };
  const struct {
    const char* label;
    Leg left, right;
    bool ok;
    int err;
  } cases[] = {
      {"both readers there", kOpen, kOpen, true, 0},
      {"right reader gone", kOpen, kReaderGone, false, EPIPE},
      {"left reader gone", kReaderGone, kOpen, false, EPIPE},
      {"both readers gone", kReaderGone, kReaderGone, false, EPIPE},
      {"left descriptor invalid", kNoDescriptor, kReaderGone, false, EBADF},
      {"right descriptor invalid", kOpen, kNoDescriptor, false, EBADF},
  };
  const std::vector<uint8_t> record(kAlpha09PairRecordBytes, 0x5a);
  for (const auto& c : cases) {
    int left[2] = {-1, -1}, right[2] = {-1, -1};
    const auto make = [](Leg leg, int (&p)[2]) {
      if (leg == kNoDescriptor) return;
      // Nonblocking ends mean a write can never hang the test. One record fits in the pipe, since
      // the open case expects the whole record to be read back.
      ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
      if (leg == kReaderGone) {
        ::close(p[0]);
        p[0] = -1;
      }
    };
    make(c.left, left);
    make(c.right, right);
    bool ok = false;
    int err = -1;
    bool sigpipe_still_pending = true;
    // On a thread of its own with SIGPIPE blocked, as on the broker's threads.
    std::thread t([&] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      ok = pair_broker_write_both(left[1], right[1], record.data(), record.size(), err);
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      sigpipe_still_pending = sigismember(&pending, SIGPIPE) == 1;
    });
    t.join();
    EXPECT_EQ(ok, c.ok) << c.label;
    EXPECT_EQ(err, c.err) << c.label;
    EXPECT_FALSE(sigpipe_still_pending) << c.label;
    // Both writes are made: a leg whose reader is there got the whole record
    // even when the other leg failed.
    for (int* p : {left, right}) {
      if (p[0] < 0) continue;
      // The buffer is one byte larger than a record, so a read returning exactly the record's size
      // shows nothing more was written.
      std::vector<uint8_t> got(record.size() + 1);
      EXPECT_EQ(::read(p[0], got.data(), got.size()), static_cast<ssize_t>(record.size())) << c.label;
    }
    for (int fd : {left[0], left[1], right[0], right[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
}

TEST(PairBrokerRules, BacklogTrimRetriesAndPairClock) {
  struct {
    std::size_t samples, dropped;
  } trims[] = {{12000, 6336}, {11264, 0}, {11265, 704 * 8}, {704, 0}, {0, 0}};
  for (const auto& c : trims) EXPECT_EQ(pair_broker_backlog_trim(c.samples), c.dropped) << c.samples;
  // The count rises by one while the second argument is at most 256, and restarts at 1 above it: 3
  // with 256 gives 4, and 7 with 257 gives 1.
  EXPECT_EQ(pair_broker_next_retries(0, 0), 1);
  EXPECT_EQ(pair_broker_next_retries(3, 256), 4);
  EXPECT_EQ(pair_broker_next_retries(7, 257), 1);
  EXPECT_EQ(pair_broker_next_retries(0, 300), 1);
  EXPECT_EQ(pair_broker_record_due_ns(1000, 0), 1000u);
  // The due time is the start plus serial × 352 / 44100 seconds, truncated to nanoseconds. Serial
  // 1 gives 7981859.4 ns, which becomes 7981859. Serial 44100 gives exactly 352 s, so no rounding
  // error builds up over serials.
  EXPECT_EQ(pair_broker_record_due_ns(0, 1), 7981859u);       // 352 / 44100 s
  EXPECT_EQ(pair_broker_record_due_ns(0, 44100), 352000000000u);
}

}  // namespace
}  // namespace qov
