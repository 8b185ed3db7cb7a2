// The pair-pipe consumer against a real FIFO: whole records in order are fed,
// every irregularity ends the leg (fail closed), a stop ends it cleanly, and
// the pair clock is bound once from the first record and unbound at the end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <new>
#include <thread>

#include "diagnostics/level_meter.hpp"
#include "pipeline/pcm_reservoir.hpp"
#include "pipeline/stream_handle.hpp"
#include "rtp/pair_clock.hpp"
#include "sources/channel_select.hpp"
#include "sources/file_source_fixtures.hpp"
#include "sources/pair_pipe_consumer.hpp"
#include "sources/pair_record.hpp"
#include "support/failing_allocation.hpp"
#include "support/process_counts.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;

// Left and right of every frame set apart: left a steady 8000, right 0.
QoAlpha09PairPcmRecord record_with(uint64_t serial, uint32_t version = 1, uint16_t frames = 352) {
  QoAlpha09PairPcmRecord r;
  r.version = version;
  r.frames = frames;
  r.serial = serial;
  r.pair_start_mono_ns = 5000000000ull;
  r.pair_start_ntp64 = 0xE000000100000000ull;
  r.base_rtp_ts = 123456;
  r.base_rtp_seq = 4242;
  for (std::size_t i = 0; i < r.pcm.size(); i += 2) r.pcm[i] = 8000;
  return r;
}

struct Fixture {
  Fixture() {
    fifo = dir.file("leg.fifo");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    g_level_meter.reset();
    g_dualmono7_wasapi_channel_select.store(0);
    g_alpha09_pair_clock_active.store(false);
    g_alpha09_pair_start_mono_ns.store(0);
    g_alpha09_pair_base_rtp_seq.store(0);
  }
  ~Fixture() {
    if (writer >= 0) ::close(writer);
  }
  // Starts the consumer, then opens the write end (which waits for the
  // consumer's read end, as the broker's open does).
  void start() {
    result = std::async(std::launch::async, [this] {
      return qoalpha09_consume_pair_fifo_to_reservoir(fifo, stream, reservoir, stop);
    });
    writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
  }
  void write_bytes(const uint8_t* p, std::size_t n) { ASSERT_EQ(::write(writer, p, n), static_cast<ssize_t>(n)); }
  void write_record(const QoAlpha09PairPcmRecord& r) {
    const PairRecordBytes b = encode_pair_record(r);
    write_bytes(b.data(), b.size());
  }
  void close_writer() {
    ::close(writer);
    writer = -1;
  }
  bool wait_frames(uint64_t frames) {
    for (int i = 0; i < 1000 && reservoir.ingress_frames.load() < frames; ++i) std::this_thread::sleep_for(5ms);
    return reservoir.ingress_frames.load() == frames;
  }
  // The consumer's result; a consumer that hangs fails the test.
  bool finish() {
    if (result.wait_for(20s) != std::future_status::ready) {
      stop.store(true);
      ADD_FAILURE() << "the consumer did not return";
      if (writer >= 0) close_writer();
    }
    return result.get();
  }

  test::TempDir dir;
  std::string fifo;
  StreamHandle stream;
  PcmReservoir reservoir;
  std::atomic<bool> stop{false};
  std::future<bool> result;
  int writer = -1;
};

TEST(PairPipeConsumer, FaultsEndTheLegClosed) {
  struct Case {
    const char* name;
    std::vector<QoAlpha09PairPcmRecord> records;
    uint64_t fed_records;
    const char* line;
    bool clock_bound;
  };
  const std::vector<Case> cases = {
      {"gap after two", {record_with(0), record_with(1), record_with(3)}, 2,
       "ALPHA09_PAIR_SOURCE_SERIAL_GAP: expected=2 actual=3 gaps=1 action=fail_closed_no_independent_catchup", true},
      {"first serial 5", {record_with(5)}, 0, "ALPHA09_PAIR_SOURCE_SERIAL_GAP: expected=0 actual=5 gaps=1", false},
      {"version 2", {record_with(0), record_with(1, 2)}, 1,
       "ALPHA09_PAIR_SOURCE_RECORD_FAULT: magic=1362114896 version=2 frames=352 action=fail_closed", true},
      {"frames 351", {record_with(0, 1, 351)}, 0,
       "ALPHA09_PAIR_SOURCE_RECORD_FAULT: magic=1362114896 version=1 frames=351 action=fail_closed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    Fixture f;
    f.start();
    for (const auto& r : c.records) f.write_record(r);
    EXPECT_FALSE(f.finish());
    EXPECT_EQ(f.reservoir.ingress_frames.load(), c.fed_records * 352);
    EXPECT_EQ(log.count(c.line), 1u) << c.line;
    const bool gap = std::string(c.line).find("SERIAL_GAP") != std::string::npos;
    EXPECT_EQ(log.count(std::string("ALPHA11_PAIR_SOURCE_WORKER_END: fifo=\"") + f.fifo + "\" packets=" +
                        std::to_string(c.fed_records) + " serial_gaps=" + (gap ? "1" : "0") +
                        " rtp_epoch_preserved=true"),
              1u);
    EXPECT_EQ(log.count("ALPHA09_PAIR_CLOCK_WORKER_BOUND:"), c.clock_bound ? 1u : 0u);
    EXPECT_FALSE(g_alpha09_pair_clock_active.load());
  }
}

TEST(PairPipeConsumer, ShortRecordIsAFaultUnlessStopped) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stop requested" : "no stop");
    test::LogCapture log;
    Fixture f;
    f.start();
    f.write_record(record_with(0));
    ASSERT_TRUE(f.wait_frames(352));
    const PairRecordBytes b = encode_pair_record(record_with(1));
    f.write_bytes(b.data(), 1000);
    if (stopped) f.stop.store(true);
    f.close_writer();
    EXPECT_EQ(f.finish(), stopped);
    EXPECT_EQ(f.reservoir.ingress_frames.load(), 352u);
    EXPECT_EQ(log.count("ALPHA11_PAIR_SOURCE_UNEXPECTED_EOF: action=request_playback_stop fault=true"),
              stopped ? 0u : 1u);
    EXPECT_EQ(log.count("packets=1 serial_gaps=0 rtp_epoch_preserved=true"), 1u);
  }
}

TEST(PairPipeConsumer, BindsThePairClockOnceAndStopsBetweenRecords) {
  test::LogCapture log;
  Fixture f;
  f.start();
  f.write_record(record_with(0));
  ASSERT_TRUE(f.wait_frames(352));
  EXPECT_TRUE(g_alpha09_pair_clock_active.load());
  EXPECT_EQ(g_alpha09_pair_start_mono_ns.load(), 5000000000ull);
  EXPECT_EQ(g_alpha09_pair_start_ntp64.load(), 0xE000000100000000ull);
  EXPECT_EQ(g_alpha09_pair_base_rtp_ts.load(), 123456u);
  EXPECT_EQ(g_alpha09_pair_base_rtp_seq.load(), 4242u);
  // Later headers are not compared with the bound values: no rebase.
  QoAlpha09PairPcmRecord later = record_with(1);
  later.pair_start_mono_ns = 1;
  later.base_rtp_seq = 1;
  f.write_record(later);
  f.write_record(record_with(2));
  ASSERT_TRUE(f.wait_frames(3 * 352));
  EXPECT_EQ(g_alpha09_pair_start_mono_ns.load(), 5000000000ull);
  EXPECT_EQ(g_alpha09_pair_base_rtp_seq.load(), 4242u);
  f.stop.store(true);
  EXPECT_TRUE(f.finish());
  EXPECT_FALSE(g_alpha09_pair_clock_active.load());
  EXPECT_EQ(g_alpha09_pair_start_mono_ns.load(), 5000000000ull);  // the values stay
  EXPECT_EQ(log.count("ALPHA09_PAIR_CLOCK_WORKER_BOUND: fifo=\"" + f.fifo +
                      "\" pair_start_mono_ns=5000000000 base_rtp_seq=4242 base_rtp_ts=123456 "
                      "corrective_pt84_burst=true no_clock_rebase=true"),
            1u);
  EXPECT_EQ(log.count("packets=3 serial_gaps=0 rtp_epoch_preserved=true"), 1u);
}

TEST(PairPipeConsumer, ChannelSelectReachesMeterAndReservoir) {
  // Left is a steady 8000 (-12.25 dBFS), right silent. Select 0 and negative
  // leave the block; 1 copies left, 2 right, 3 the mean (4000), 4 silences.
  struct Case {
    int select;
    float left_db;
    float right_db;
  };
  const float kLeft = 20.0f * std::log10(8000.0f / 32768.0f);
  const float kMean = 20.0f * std::log10(4000.0f / 32768.0f);
  const Case cases[] = {{0, kLeft, -110.0f}, {-1, kLeft, -110.0f}, {1, kLeft, kLeft},
                        {2, -110.0f, -110.0f}, {3, kMean, kMean}, {4, -110.0f, -110.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.select);
    Fixture f;
    g_dualmono7_wasapi_channel_select.store(c.select);
    f.start();
    f.write_record(record_with(0));
    ASSERT_TRUE(f.wait_frames(352));
    f.stop.store(true);
    EXPECT_TRUE(f.finish());
    EXPECT_EQ(g_level_meter.blocks.load(), 1u);
    EXPECT_NEAR(g_level_meter.rms_left_db.load(), c.left_db, 0.01);
    EXPECT_NEAR(g_level_meter.rms_right_db.load(), c.right_db, 0.01);
  }
  g_dualmono7_wasapi_channel_select.store(0);
}

using test::open_descriptor_count;

// Memory running out at each allocation of a leg in turn (its lines, its
// blocks, the meter, the reservoir, the resync burst): the pipe is closed and
// the pair clock unbound on every way out. The records are in the pipe before
// the leg starts (the test's own end keeps them there); the third ends it.
TEST(PairPipeConsumer, MemoryRunningOutAtEachAllocationClosesThePipeAndUnbindsTheClock) {
  unsigned allowed = 0;
  for (;; ++allowed) {
    ASSERT_LT(allowed, 10000u) << "the leg never ran to its end";
    SCOPED_TRACE("after " + std::to_string(allowed) + " allocations");
    Fixture f;
    const int keep = ::open(f.fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    for (const auto& r : {record_with(0), record_with(1), record_with(2, 2)}) {
      const PairRecordBytes b = encode_pair_record(r);
      ASSERT_EQ(::write(keep, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    const std::size_t fds = open_descriptor_count();
    bool threw = false, result = true;
    test::fail_allocations_on_this_thread_after(allowed);
    try {
      result = qoalpha09_consume_pair_fifo_to_reservoir(f.fifo, f.stream, f.reservoir, f.stop);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    test::fail_allocations_on_this_thread(false);
    EXPECT_EQ(open_descriptor_count(), fds) << "the pipe stayed open";
    ::close(keep);
    EXPECT_FALSE(g_alpha09_pair_clock_active.load()) << "the pair clock stayed bound";
    if (::testing::Test::HasFailure()) return;  // one report, not one for each allocation after it
    if (!threw) {
      EXPECT_FALSE(result);  // the third record ends the leg
      EXPECT_EQ(f.reservoir.ingress_frames.load(), 2u * 352u);
      break;
    }
  }
  EXPECT_GT(allowed, 0u) << "the leg needs memory: the sweep met no failure";
}

TEST(PairPipeConsumer, MissingPipeFailsWithoutEndLine) {
  test::LogCapture log;
  test::TempDir dir;
  StreamHandle stream;
  PcmReservoir reservoir;
  std::atomic<bool> stop{false};
  EXPECT_FALSE(qoalpha09_consume_pair_fifo_to_reservoir(dir.file("absent"), stream, reservoir, stop));
  EXPECT_EQ(log.count("ALPHA09_PAIR_SOURCE_WORKER_OPEN_FAIL: fifo=\"" + dir.file("absent") + "\" errno=2"), 1u);
  EXPECT_EQ(log.count("ALPHA11_PAIR_SOURCE_WORKER_END:"), 0u);
}

}  // namespace
}  // namespace qov
