/*
 * Drives the file sources end to end on WAV fixtures and checks that every frame arrives once and
 * in order, along with the exact log lines, counters and timing each route leaves behind. The
 * buffered type-103 pump feeds a DoubleStream that refuses offers on demand. The paced router runs
 * on a FakeClock whose sleeps drain the reservoir as a bridge would, so its schedule is checked to
 * the nanosecond. The block route runs ffmpeg in a producer thread against the real clock, with a
 * TestBridge thread draining or stalling. Settings rows, fake ffmpeg scripts that fail, injected
 * exceptions and the session's state machine log entries get their own tests, and every variable
 * change goes through ScopedEnv so it is undone per row.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

#include "core/thread_start.hpp"
#include "sources/block_file_pump.hpp"
#include "sources/buffered_file_pump.hpp"
#include "sources/ffmpeg_block_reader.hpp"
#include "sources/file_source_router.hpp"
#include "sources/file_source_session.hpp"
#include "sources/file_source_fixtures.hpp"

namespace qov {
namespace {

using test::FakeClock;
using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

// Everything the reservoir holds, oldest first: what a bridge would drain.
std::vector<int16_t> drain(PcmReservoir& r) {
  // Holds the reservoir's own mutex while reading, so the pump cannot push into the ring half way
  // through. Popping queued_samples() empties the ring in one call.
  std::lock_guard<std::mutex> lock(r.mu);
  return r.ring.pop_samples(r.ring.queued_samples());
}

// Appends in place; used to gather drained or taken samples across many calls.
void append(std::vector<int16_t>& to, const std::vector<int16_t>& from) { to.insert(to.end(), from.begin(), from.end()); }

// Joins the expected passes of a looped feed into one sample vector, in the order given.
std::vector<int16_t> concat(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> out;
  for (const auto& p : parts) append(out, p);
  return out;
}

// ---------------------------------------------------------------------------
// Buffered pump of a type-103 stream.

// A stream that takes or refuses each offer as told and keeps what it took.
struct DoubleStream {
  // Decides each offer from its 1-based number; the default takes everything, and tests swap it to
  // refuse chosen offers.
  std::function<bool(uint64_t offer)> accept = [](uint64_t) { return true; };
  // Interleaved stereo samples of every accepted block, concatenated in the order they were taken.
  std::vector<int16_t> taken;
  // Frames per accepted block: the sample count halved, because blocks are interleaved stereo.
  std::vector<uint64_t> block_frames;
  // Counts every offer, refused ones included, so offers minus accepted blocks gives the number of
  // refusals.
  uint64_t offers = 0;
  // Encoder flush requests; each run below expects exactly one, even a run that sent nothing.
  int flushes = 0;

  BufferedPumpStream api() {
    BufferedPumpStream s;
    // The counter is bumped before the decision, so accept sees 1, 2, 3 and so on. Returning false
    // leaves the block untouched for the pump to offer again.
    s.push_pcm_or_return = [this](std::vector<int16_t>& block) {
      ++offers;
      if (!accept(offers)) return false;
      append(taken, block);
      block_frames.push_back(block.size() / 2);
      block.clear();  // the stream takes the vector over
      return true;
    };
    // This double always reports a successful flush.
    s.flush_audio_encoder = [this] {
      ++flushes;
      return true;
    };
    return s;
  }
};

// Small enough for a 20000-frame file to show both phases: 8000 frames of preroll sent as
// 1000-frame source bursts (8 blocks), then the paced transfer.
QoT103BufferedPlan small_plan() {
  QoT103BufferedPlan p;
  p.accelerated_preroll_frames = 8000;
  p.source_burst_frames = 1000;
  p.bridge_burst_blocks = 4;
  return p;
}

// Each test gets its own folder for fixtures and a PATH that names only an empty folder.
class FilePumpTest : public ::testing::Test {
 protected:
  // Files decode through the WAV reader, exactly and without a child process.
  TempDir no_ffmpeg;
  // Declared after no_ffmpeg, so the empty folder exists before PATH points at it and is removed
  // only after PATH is restored. The folder holds no ffmpeg, so any lookup for it on PATH fails.
  ScopedEnv path_env{"PATH", no_ffmpeg.path().c_str()};
  TempDir dir;
};

using BufferedPump = FilePumpTest;

// Runs 20000 frames against a stream that refuses every third offer; the whole stream must still
// arrive exactly once, in order.
TEST_F(BufferedPump, EveryFrameOnceInOrderThroughBurstAndPacedPhases) {
  test::write_pcm16_wav(dir.file("f.wav"), 2, 44100, test::pattern_frames(0, 20000));
  LogCapture log;
  DoubleStream stream;
  // Refusals fall on offers 3, 6, …, 36. The 8 preroll blocks are taken by offer 11 after 3
  // refusals, and all 26 blocks are taken by offer 38 after 12.
  stream.accept = [](uint64_t offer) { return offer % 3 != 0; };  // every third offer refused
  PcmReservoir reservoir;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> progress{0};
  FakeClock clock;
  // Read before the run, so the elapsed fake time covers only the pump.
  const int64_t t0 = clock.now();
  qot103_buffered_file_source_to_stream(dir.file("f.wav"), stream.api(), reservoir, small_plan(), stop, 0, &progress,
                                        clock);

  EXPECT_EQ(stream.taken, test::pattern_frames(0, 20000));
  // 8 x 1000 = 8000 preroll frames; the 12000 left split into 17 x 704 = 11968 and a last block of
  // 32.
  std::vector<uint64_t> sizes(8, 1000);
  sizes.insert(sizes.end(), 17, 704);
  sizes.push_back(32);
  EXPECT_EQ(stream.block_frames, sizes);
  EXPECT_EQ(stream.offers, 38u);  // 26 blocks, 12 refusals, none offered again once taken
  EXPECT_EQ(stream.flushes, 1);
  EXPECT_EQ(progress.load(), 20000u);
  EXPECT_TRUE(reservoir.producer_done.load());
  EXPECT_EQ(reservoir.ingress_frames.load(), 20000u);
  EXPECT_EQ(reservoir.egress_frames.load(), 20000u);
  // submitted_blocks counts accepted blocks only: 26, not the 38 offers.
  EXPECT_EQ(reservoir.submitted_blocks.load(), 26u);
  // The paced phase ends on the deadline of its 17th 704-frame block,
  // 15963 us each, counted from the start of the run.
  EXPECT_EQ(clock.now() - t0, 17 * 15963000);

  // duration_ms is 20000 / 44.1 = 453.5, truncated to 453.
  EXPECT_EQ(log.first("qoT103 SEPARATE_BUFFERED_PIPELINE_BEGIN:"),
            "qoT103 SEPARATE_BUFFERED_PIPELINE_BEGIN: source=file sink=StreamHandle_end_stage_spsc_dual_ring "
            "total_frames=20000 duration_ms=453 source_burst_frames=1000 accelerated_preroll_frames=8000 "
            "burst_rate_x1000=3000 switching_roundrobin_strategy=two_internal_pcm_lanes internal_jumbo_frames=1000 "
            "rtp_jumbo=false alac_packet_frames=352 live_reservoir_bypassed=true");
  EXPECT_EQ(log.first("qoT103 ACCELERATED_PREROLL_TRANSFER_FILLED:"),
            "qoT103 ACCELERATED_PREROLL_TRANSFER_FILLED: frame_pos=8000 target_preroll_frames=8000 accepted_blocks=8 "
            "backpressure_retries=3 next=normal_buffered_transfer");
  EXPECT_EQ(log.count("qoT103 DIRECT_BUFFERED_SOURCE_NORMAL_PACE: preroll_complete=true"), 1u);
  // In the paced phase the internal jumbo block is 704 frames, against the 1000 reported at BEGIN.
  EXPECT_EQ(log.first("qoT103 DIRECT_BUFFERED_FILE_PUMP_PERIODIC:"),
            "qoT103 DIRECT_BUFFERED_FILE_PUMP_PERIODIC: frame_pos=20000 total_frames=20000 percent=100.00 "
            "accepted_blocks=26 backpressure_retries=12 roundrobin_lane_next=0 internal_jumbo_frames=704 "
            "rtp_packet_frames=352");
  EXPECT_EQ(log.first("qoT103 DIRECT_BUFFERED_NATURAL_EOF_REACHED:"),
            "qoT103 DIRECT_BUFFERED_NATURAL_EOF_REACHED: frame_pos=20000 total_frames=20000 accepted_blocks=26 "
            "backpressure_retries=12 producer_done=true requesting_encoder_flush=true");
  EXPECT_EQ(log.count("DIRECT_BUFFERED_SOURCE_BACKPRESSURE"), 1u);  // retry 1 only (next at 129)
}

// A single block refused 300 times must still arrive whole, because each retry offers the same
// samples.
TEST_F(BufferedPump, RefusedBlockIsRetriedWithoutLoss) {
  test::write_pcm16_wav(dir.file("f.wav"), 2, 44100, test::pattern_frames(0, 2000));
  LogCapture log;
  DoubleStream stream;
  // Offers 1 to 300 fail and offer 301 succeeds, so exactly 300 retries come before the one
  // accepted block.
  stream.accept = [](uint64_t offer) { return offer > 300; };
  PcmReservoir reservoir;
  std::atomic<bool> stop{false};
  FakeClock clock;
  qot103_buffered_file_source_to_stream(dir.file("f.wav"), stream.api(), reservoir, QoT103BufferedPlan{}, stop, 0,
                                        nullptr, clock);
  EXPECT_EQ(stream.taken, test::pattern_frames(0, 2000));
  // The backpressure line is written every 128 retries, starting at the first: retries 1, 129 and
  // 257 of 300.
  const auto lines = log.with("qoT103 DIRECT_BUFFERED_SOURCE_BACKPRESSURE:");
  ASSERT_EQ(lines.size(), 3u);
  for (const char* r : {"retries=1 ", "retries=129 ", "retries=257 "}) {
    EXPECT_EQ(log.count(std::string("qoT103 DIRECT_BUFFERED_SOURCE_BACKPRESSURE: ") + r +
                        "frame_pos=0 lane=0 action=retry_same_internal_jumbo_no_drop no_loss_fifo=true"),
              1u)
        << r;
  }
  // accepted_blocks=1 shows the default plan sent all 2000 frames as one block.
  EXPECT_EQ(log.count("accepted_blocks=1 backpressure_retries=300 producer_done=true"), 1u);
}

// A stop raised during a paced sleep ends the run after that block, and nothing more is offered.
TEST_F(BufferedPump, StopEndsTheRunBeforeTheNextBlock) {
  test::write_pcm16_wav(dir.file("f.wav"), 2, 44100, test::pattern_frames(0, 20000));
  LogCapture log;
  DoubleStream stream;
  PcmReservoir reservoir;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> progress{0};
  FakeClock clock;
  // Two burst sleeps, then the sleeps of the paced blocks: stop during the 5th.
  clock.on_sleep = [&] {
    // Sleeps 1 and 2 belong to the burst phase, so the 7th sleep follows the 5th 704-frame block.
    // That gives 8000 + 5 x 704 = 11520 frames and 8 + 5 = 13 blocks.
    if (clock.sleeps() == 7) stop.store(true);
  };
  qot103_buffered_file_source_to_stream(dir.file("f.wav"), stream.api(), reservoir, small_plan(), stop, 0, &progress,
                                        clock);
  EXPECT_EQ(stream.taken, test::pattern_frames(0, 8000 + 5 * 704));
  EXPECT_EQ(progress.load(), 11520u);
  // A stopped run still flushes the encoder once and marks the producer done, the same ending as a
  // natural EOF.
  EXPECT_EQ(stream.flushes, 1);
  EXPECT_TRUE(reservoir.producer_done.load());
  EXPECT_EQ(log.first("qoT103 DIRECT_BUFFERED_STOPPED_BEFORE_EOF:"),
            "qoT103 DIRECT_BUFFERED_STOPPED_BEFORE_EOF: frame_pos=11520 total_frames=20000 accepted_blocks=13 "
            "backpressure_retries=0 producer_done=true requesting_encoder_flush=true");
}

// Covers three ways to have nothing to offer. Each ends with no sleep and no offer, yet still
// flushes once and marks the producer done.
TEST_F(BufferedPump, NothingToSendEndsAtOnce) {
  test::write_pcm16_wav(dir.file("f.wav"), 2, 44100, test::pattern_frames(0, 2000));
  // A single sample is half of a stereo frame, so this file holds no whole frame.
  test::write_pcm16_wav(dir.file("one.wav"), 2, 44100, {123});
  struct Row {
    const char* name;
    std::string path;
    uint64_t start;
    const char* line;
  };
  // A start past the end is a natural end at frame 2000. A missing file and a file without a whole
  // frame both abort with the same ffmpeg hint.
  const std::vector<Row> rows = {
      {"start at the end", dir.file("f.wav"), 5000,
       "qoT103 DIRECT_BUFFERED_NATURAL_EOF_REACHED: frame_pos=2000 total_frames=2000 accepted_blocks=0 "
       "backpressure_retries=0 producer_done=true requesting_encoder_flush=true"},
      {"missing file", dir.file("missing.wav"), 0,
       "qoT103 DIRECT_BUFFERED_SOURCE_ABORT: no decoded PCM submitted. For FLAC/MP3/AAC/M4A/OGG, install ffmpeg.exe "
       "and put it on PATH."},
      {"one sample, no frame", dir.file("one.wav"), 0,
       "qoT103 DIRECT_BUFFERED_SOURCE_ABORT: no decoded PCM submitted. For FLAC/MP3/AAC/M4A/OGG, install ffmpeg.exe "
       "and put it on PATH."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    DoubleStream stream;
    PcmReservoir reservoir;
    std::atomic<bool> stop{false};
    // Starts at 77 so the check below shows whether the pump wrote progress at all.
    std::atomic<uint64_t> progress{77};
    FakeClock clock;
    qot103_buffered_file_source_to_stream(row.path, stream.api(), reservoir, QoT103BufferedPlan{}, stop, row.start,
                                          &progress, clock);
    EXPECT_EQ(stream.offers, 0u);
    EXPECT_EQ(stream.flushes, 1);
    EXPECT_TRUE(reservoir.producer_done.load());
    EXPECT_EQ(clock.sleeps(), 0u);
    EXPECT_EQ(log.count(row.line), 1u);
    // An abort leaves progress at 77; a start past the end sets it to the file's 2000 frames.
    EXPECT_EQ(progress.load(), row.start == 0 ? 77u : 2000u);
  }
}

// ---------------------------------------------------------------------------
// Paced route of the router.

struct PacedRun {
  // The router's result as returned, next to the drained samples and the fake-clock totals.
  FileSourcePumpResult result;
  std::vector<int16_t> fed;  // what a bridge drained, in order
  // Count of FakeClock sleeps; each is a pacing wait between blocks.
  uint64_t sleeps = 0;
  // Fake nanoseconds from just before the call to its return.
  int64_t elapsed_ns = 0;
};

// Runs the router on a fake clock whose every sleep drains the reservoir, as
// the bridge would. `on_sleep` sees the sleep count and may raise stop.
PacedRun run_paced(const std::string& path, PlaybackControl& control, uint64_t start_frame, bool loop,
                   std::atomic<uint64_t>* frame_pos = nullptr,
                   const std::function<void(uint64_t, std::atomic<bool>&)>& on_sleep = {},
                   uint64_t prebuffer = 2816) {
  // The reservoir, stop flag and clock live in this frame, so on_sleep may touch them only while
  // the router runs.
  PacedRun run;
  PcmReservoir reservoir;
  std::atomic<bool> stop{false};
  FakeClock clock;
  const int64_t t0 = clock.now();
  // Draining on every sleep keeps the reservoir from filling, as a live bridge would, and records
  // the samples in arrival order.
  clock.on_sleep = [&] {
    append(run.fed, drain(reservoir));
    if (on_sleep) on_sleep(clock.sleeps(), stop);
  };
  // 352 is the initial block size and matches the PlaybackControl the tests build; stop is raised
  // only through on_sleep.
  run.result = paced_file_source_to_reservoir(path, reservoir, control, 352, prebuffer, stop, start_frame, frame_pos,
                                              loop, clock);
  // Picks up what the router pushed after its last sleep, which is the whole feed when it never
  // slept.
  append(run.fed, drain(reservoir));
  // Checked for every paced run, however it ended.
  EXPECT_TRUE(reservoir.producer_done.load());
  run.sleeps = clock.sleeps();
  run.elapsed_ns = clock.now() - t0;
  return run;
}

using PacedRoute = FilePumpTest;

// A file shorter than one block gives one 10-frame push, no sleep and a natural end.
TEST_F(PacedRoute, TenFrameFileIsOneBlockAndANaturalEnd) {
  test::write_pcm16_wav(dir.file("ten.wav"), 2, 44100, test::pattern_frames(0, 10));
  LogCapture log;
  PlaybackControl control(1, 1.0f, 352, 2816);
  std::atomic<uint64_t> pos{0};
  const PacedRun run = run_paced(dir.file("ten.wav"), control, 0, false, &pos);
  EXPECT_EQ(run.fed, test::pattern_frames(0, 10));
  // The router does not sleep after the last block of a non-looping file, so a single block costs
  // no time.
  EXPECT_EQ(run.sleeps, 0u);
  EXPECT_TRUE(run.result.natural_eof);
  EXPECT_FALSE(run.result.stop_requested);
  EXPECT_FALSE(run.result.open_failed);
  EXPECT_EQ(run.result.decoded_frames, 10u);
  EXPECT_EQ(run.result.consumed_frames, 10u);
  EXPECT_EQ(pos.load(), 10u);
  // duration_ms is 10 / 44.1, truncated to 0.
  EXPECT_EQ(log.first("qoVASKgtk FILE_SOURCE_PACED_BEGIN:"),
            "qoVASKgtk FILE_SOURCE_PACED_BEGIN: total_frames=10 duration_ms=0 initial_block_frames=352 "
            "control_push_frames=352 prebuffer_target_frames=2816 loop_audio_file=false old_bulk_ingest_disabled=true "
            "brenk_frame_pos_loop=true live_latency_governor=true");
  // The prebuffer is reported available at the file's end, even though 10 frames fall short of the
  // 2816-frame target.
  EXPECT_EQ(log.first("qoVASKgtk FILE_PREBUFFER_AVAILABLE:"),
            "qoVASKgtk FILE_PREBUFFER_AVAILABLE: frame_pos=10 target_prebuffer_frames=2816 total_frames=10");
  // producer_done is still false on the periodic line; the EOF line that follows reports it true.
  EXPECT_EQ(log.first("qoVASKgtk FILE_PUMP_PERIODIC:"),
            "qoVASKgtk FILE_PUMP_PERIODIC: frame_pos=10 total_frames=10 percent=100.00 ingress_frames=10 "
            "egress_frames=0 submitted_blocks=0 producer_done=false");
  EXPECT_EQ(log.first("qoVASKgtk NATURAL_EOF_REACHED:"),
            "qoVASKgtk NATURAL_EOF_REACHED: frame_pos=10 total_frames=10 loop_audio_file=false completed_loops=0 "
            "producer_done=true close_deferred_until_bridge_drain_and_1200ms=true");
}

// Checks 500000 frames sample for sample against the real-time pacing of 352-frame blocks.
TEST_F(PacedRoute, EveryFrameOnceInOrderOnTheRealTimeSchedule) {
  test::write_pcm16_wav(dir.file("long.wav"), 2, 44100, test::pattern_frames(0, 500000));
  LogCapture log;
  PlaybackControl control(1, 1.0f, 352, 2816);
  const PacedRun run = run_paced(dir.file("long.wav"), control, 0, false);
  EXPECT_EQ(run.fed, test::pattern_frames(0, 500000));
  EXPECT_TRUE(run.result.natural_eof);
  // 1420 blocks of 352 and one of 160; no sleep after the last: 1420 sleeps
  // of 7981 us each.
  EXPECT_EQ(run.sleeps, 1420u);
  // 352 frames at 44100 Hz last 7981.86 us, which is truncated to 7981 us per sleep.
  EXPECT_EQ(run.elapsed_ns, 1420LL * 7981000);
  // Periodic lines fall on the first block boundary past each 5 s of audio: 627 x 352 = 220704 and
  // 1254 x 352 = 441408, then a final line at the end.
  const auto periodic = log.with("qoVASKgtk FILE_PUMP_PERIODIC: frame_pos=");
  ASSERT_EQ(periodic.size(), 3u);
  EXPECT_NE(periodic[0].find("frame_pos=220704 total_frames=500000 percent=44.14 "), std::string::npos);
  EXPECT_NE(periodic[1].find("frame_pos=441408 total_frames=500000 percent=88.28 "), std::string::npos);
  EXPECT_NE(periodic[2].find("frame_pos=500000 total_frames=500000 percent=100.00 "), std::string::npos);
  // The prebuffer is reached after 8 blocks: 8 x 352 = 2816 frames.
  EXPECT_EQ(log.first("qoVASKgtk FILE_PREBUFFER_AVAILABLE:"),
            "qoVASKgtk FILE_PREBUFFER_AVAILABLE: frame_pos=2816 target_prebuffer_frames=2816 total_frames=500000");
}

// Looping restarts at frame 0 with the timeline going on; the last block of a
// pass is paced too, so the feed runs at the audio's own rate and never spins.
TEST_F(PacedRoute, LoopRestartsAndStopResumesAtTheFedFrame) {
  test::write_pcm16_wav(dir.file("short.wav"), 2, 44100, test::pattern_frames(0, 1000));
  LogCapture log;
  PlaybackControl control(1, 1.0f, 352, 2816);
  std::atomic<uint64_t> pos{0};
  // Three blocks (352, 352, 296) per pass, each followed by its sleep: stop
  // in the sleep after the first block of the fourth pass.
  const PacedRun run = run_paced(dir.file("short.wav"), control, 0, true, &pos,
                                 [](uint64_t sleeps, std::atomic<bool>& stop) {
                                   if (sleeps == 10) stop.store(true);
                                 });
  const std::vector<int16_t> pass = test::pattern_frames(0, 1000);
  EXPECT_EQ(run.fed, concat({pass, pass, pass, test::pattern_frames(0, 352)}));
  EXPECT_EQ(run.sleeps, 10u);
  // 296 frames take 6712.01 us, so each pass costs 7981 + 7981 + 6712 us, and the stop adds one
  // more sleep of 7981 us.
  EXPECT_EQ(run.elapsed_ns, 3 * (7981000LL + 7981000LL + 6712000LL) + 7981000LL);
  EXPECT_FALSE(run.result.natural_eof);
  EXPECT_TRUE(run.result.stop_requested);
  // consumed_frames and pos count within the current pass: 352 after three full passes, not 3352.
  EXPECT_EQ(run.result.consumed_frames, 352u);
  EXPECT_EQ(pos.load(), 352u);
  // One restart is logged per completed pass, each back to frame 0.
  const auto restarts = log.with("qoAP_ WIP016H11I_LOOP_AUDIO_FILE_RESTART:");
  ASSERT_EQ(restarts.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(restarts[static_cast<std::size_t>(i)].find(
                  "path=legacy_reservoir total_frames=1000 completed_loops=" + std::to_string(i + 1) +
                  " restart_frame=0 reason=natural_eof_loop_checkbox_enabled source_role=reservoir_filler_only "
                  "graph_timing_unchanged=true"),
              std::string::npos);
  }
  EXPECT_EQ(log.first("qoVASKgtk FILE_PUMP_STOPPED_BEFORE_EOF:"),
            "qoVASKgtk FILE_PUMP_STOPPED_BEFORE_EOF: frame_pos=352 total_frames=1000 loop_audio_file=true "
            "completed_loops=3 producer_done=true stop_flag=true resume_frame=352");
}

// The same 2-second file, resumed inside it and then past its end.
TEST_F(PacedRoute, ResumeFromASavedFrame) {
  test::write_pcm16_wav(dir.file("two.wav"), 2, 44100, test::pattern_frames(0, 88200));
  PlaybackControl control(1, 1.0f, 352, 2816);
  {
    LogCapture log;
    // Resuming at 1 s feeds the second half of the file, starting with frame 44100.
    const PacedRun run = run_paced(dir.file("two.wav"), control, 44100, false);
    EXPECT_EQ(run.fed, test::pattern_frames(44100, 44100));
    EXPECT_TRUE(run.result.natural_eof);
    EXPECT_EQ(log.first("qoVASKgtk NET_RECOVERY_FILE_RESUME_POSITION:"),
              "qoVASKgtk NET_RECOVERY_FILE_RESUME_POSITION: start_frame=44100 total_frames=88200 "
              "resume_policy=decode_again_skip_to_saved_frame");
  }
  {
    LogCapture log;
    // A start past 88200 feeds nothing and reports the position clamped to the file's length.
    const PacedRun run = run_paced(dir.file("two.wav"), control, 100000, false);
    EXPECT_TRUE(run.fed.empty());
    EXPECT_EQ(run.sleeps, 0u);
    EXPECT_TRUE(run.result.natural_eof);
    EXPECT_EQ(run.result.consumed_frames, 88200u);
    EXPECT_EQ(log.count("qoVASKgtk NATURAL_EOF_REACHED: frame_pos=88200 total_frames=88200 "), 1u);
  }
}

// The push size is read again before every block, so a profile change takes effect from the next
// block on.
TEST_F(PacedRoute, PushSizeIsReadForEveryBlock) {
  test::write_pcm16_wav(dir.file("f.wav"), 2, 44100, test::pattern_frames(0, 5000));
  LogCapture log;
  PlaybackControl control(1, 1.0f, 352, 2816);
  const PacedRun run = run_paced(dir.file("f.wav"), control, 0, false, nullptr,
                                 [&](uint64_t sleeps, std::atomic<bool>&) {
                                   // Raised during the 2nd sleep, so blocks 1 and 2 are 352 frames
                                   // and every block from the 3rd on is 1024.
                                   if (sleeps == 2) control.set_buffer_profile(1024, 2816);
                                 });
  EXPECT_EQ(run.fed, test::pattern_frames(0, 5000));
  // 352, 352, then 1024-frame blocks: 704 + 4 x 1024 = 4800, and 200 left.
  EXPECT_EQ(run.sleeps, 6u);
  // 1024 frames last 23219.95 us, truncated to 23219 us; the 200-frame tail has no sleep after it.
  EXPECT_EQ(run.elapsed_ns, 2 * 7981000LL + 4 * 23219000LL);
  EXPECT_EQ(log.count("qoVASKgtk LIVE_LATENCY_PUSH_APPLIED source=file old_push_frames=352 new_push_frames=1024 "
                      "policy=Brenk_PlaybackControl_push_frames_read_each_loop"),
            1u);
  // The change is logged once, not once for each block that uses the new size.
  EXPECT_EQ(log.count("LIVE_LATENCY_PUSH_APPLIED"), 1u);
}

// A file that decodes to less than one frame has nothing to loop over: it
// ends at once as "no PCM" instead of restarting forever without a sleep.
TEST_F(PacedRoute, NothingDecodedEndsAtOnceEvenWhenLooping) {
  // One sample is half a stereo frame, so decoding yields no frame.
  test::write_pcm16_wav(dir.file("one.wav"), 2, 44100, {42});
  for (const std::string& path : {dir.file("one.wav"), dir.file("missing.wav")}) {
    SCOPED_TRACE(path);
    LogCapture log;
    PlaybackControl control(1, 1.0f, 352, 2816);
    std::atomic<uint64_t> pos{5};
    // Looping is on, yet no restart happens and no sleep is taken.
    const PacedRun run = run_paced(path, control, 0, true, &pos);
    EXPECT_TRUE(run.result.open_failed);
    EXPECT_FALSE(run.result.natural_eof);
    EXPECT_EQ(run.sleeps, 0u);
    EXPECT_TRUE(run.fed.empty());
    // The position stays at the 5 the test set, since nothing was fed.
    EXPECT_EQ(pos.load(), 5u);
    EXPECT_EQ(log.count("No decoded PCM submitted. For FLAC/MP3/AAC/M4A/OGG, install ffmpeg.exe and put it on PATH."),
              1u);
    EXPECT_EQ(log.count("LOOP_AUDIO_FILE_RESTART"), 0u);
  }
}

// Checks how the extension and two variables choose the route, then what the forced block route
// does here.
TEST_F(PacedRoute, SwitchesChooseTheRoute) {
  test::write_pcm16_wav(dir.file("small.wav"), 2, 44100, test::pattern_frames(0, 100));
  // Only the name differs from small.wav, so the route follows the extension, not the contents.
  test::write_pcm16_wav(dir.file("song.mp3"), 2, 44100, test::pattern_frames(0, 100));  // WAV bytes, mp3 name
  struct Row {
    const char* disable;
    const char* force;
    std::string path;
    bool block_route;
  };
  // In these rows .wav goes paced and .mp3 goes to the block route. Disable wins over both the
  // extension and force, and force sends a .wav to the block route.
  const std::vector<Row> rows = {
      {nullptr, nullptr, dir.file("small.wav"), false},
      {nullptr, nullptr, dir.file("song.mp3"), true},
      {"1", nullptr, dir.file("song.mp3"), false},
      {nullptr, "1", dir.file("small.wav"), true},
      {"1", "1", dir.file("small.wav"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path + (row.disable ? " disable" : "") + (row.force ? " force" : ""));
    // A null value is each row's case of the variable being left unset.
    ScopedEnv disable(kDisableBlockPumpEnv, row.disable);
    ScopedEnv force(kForceBlockPumpEnv, row.force);
    EXPECT_EQ(file_source_takes_block_route(row.path), row.block_route);
  }
  // Without ffmpeg the block route cannot start its decoder: it says so.
  ScopedEnv force(kForceBlockPumpEnv, "1");
  LogCapture log;
  PlaybackControl control(1, 1.0f, 352, 2816);
  // The route line is logged and the paced BEGIN line never is, so a failed block open does not
  // fall back to the paced route.
  const PacedRun run = run_paced(dir.file("small.wav"), control, 0, false);
  EXPECT_TRUE(run.result.open_failed);
  EXPECT_EQ(log.count("qoAP_ RC3A_AUDIO_FILE_LOOP_ROUTE: block_reader=true loop_audio_file=false "
                      "continuous_logical_timeline=true bounded_private_queue=true producer_has_no_playback_clock=true"),
            1u);
  EXPECT_EQ(log.count("FILE_SOURCE_PACED_BEGIN"), 0u);
}

// ---------------------------------------------------------------------------
// Block route: ffmpeg producer thread, private queue, consumer.

TEST(BlockPumpSettings, QueueSetSelectionAndCeilingRows) {
  // Each row gives the caller's initial block, requested prebuffer and push frames, any variables
  // to set, and the expected settings.
  struct Row {
    const char* name;
    uint64_t initial;
    uint64_t prebuffer;
    uint64_t push;
    std::vector<std::pair<const char*, const char*>> env;
    FileBlockPumpSettings want;
  };
  // Builds an expected FileBlockPumpSettings in field order, so each row reads as one line.
  auto s = [](bool beta, uint64_t block, uint64_t eff, uint64_t max, uint64_t low, uint64_t target, uint64_t ceiling,
              uint64_t soft, uint64_t read, uint64_t stall) {
    FileBlockPumpSettings v;
    v.beta1a = beta;
    v.block_frames = block;
    v.effective_prebuffer_frames = eff;
    v.queue_max_frames = max;
    v.queue_low_frames = low;
    v.queue_target_frames = target;
    v.refill_ceiling_frames = ceiling;
    v.reservoir_soft_max_frames = soft;
    v.producer_read_frames = read;
    v.stall_warn_ms = stall;
    return v;
  };
  // 1408 is the cut. At or below it the beta1a set applies: max 2112, low 704, target 1408. Above
  // it the wip016g set applies: at least 176400 frames (4 s) of prebuffer, 882000 (20 s) max and a
  // 352800 target. block_frames stays 352 unless push asks for more, as with 1024. A target
  // variable moves the ceiling, which is held to 352 at the bottom and to queue_max at the top.
  const std::vector<Row> rows = {
      {"beta1a at 1408", 352, 1408, 352, {}, s(true, 352, 1408, 2112, 704, 1408, 1408, 1408, 1408, 50)},
      {"wip016g at 1409", 352, 1409, 352, {}, s(false, 352, 176400, 882000, 176400, 352800, 352800, 176400, 5632, 50)},
      {"wip016g keeps a larger request", 352, 200000, 352, {},
       s(false, 352, 200000, 882000, 176400, 352800, 352800, 176400, 5632, 50)},
      {"block from push 64", 0, 1408, 64, {}, s(true, 352, 1408, 2112, 704, 1408, 1408, 1408, 1408, 50)},
      {"block from initial 100", 100, 1408, 64, {}, s(true, 352, 1408, 2112, 704, 1408, 1408, 1408, 1408, 50)},
      {"block from push 1024", 100, 1408, 1024, {}, s(true, 1024, 1408, 2112, 704, 1408, 1408, 1408, 1408, 50)},
      {"beta1a target 100 gives ceiling 352", 352, 1408, 352, {{"QOZYPRO_BETA1A_FILE_QUEUE_TARGET_FRAMES", "100"}},
       s(true, 352, 1408, 2112, 704, 100, 352, 1408, 1408, 50)},
      {"beta1a target above max", 352, 1408, 352, {{"QOZYPRO_BETA1A_FILE_QUEUE_TARGET_FRAMES", "5000"}},
       s(true, 352, 1408, 2112, 704, 5000, 2112, 1408, 1408, 50)},
      {"wip016g target above max", 352, 5000, 352,
       {{"QOZYPRO_WIP016G_SOURCE_QUEUE_TARGET_FRAMES", "1000000"}, {"QOZYPRO_WIP016G_DECODER_STALL_WARN_MS", "7"}},
       s(false, 352, 176400, 882000, 176400, 1000000, 882000, 176400, 5632, 7)},
      {"wip016g prebuffer variable, junk soft max", 352, 5000, 352,
       {{"QOZYPRO_WIP016G_FILE_PREBUFFER_FRAMES", "1000"}, {"QOZYPRO_WIP016G_RESERVOIR_SOFT_MAX_FRAMES", "x"}},
       s(false, 352, 5000, 882000, 176400, 352800, 352800, 176400, 5632, 50)},
      {"beta1a ignores the wip016g prebuffer", 352, 1000, 352, {{"QOZYPRO_WIP016G_FILE_PREBUFFER_FRAMES", "9"}},
       s(true, 352, 1408, 2112, 704, 1408, 1408, 1408, 1408, 50)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // unique_ptr keeps each ScopedEnv at a fixed address, so every variable is restored when the
    // row ends.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : row.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    // Fields are compared one by one, so a failure names the field.
    const FileBlockPumpSettings got = file_block_pump_settings(row.initial, row.prebuffer, row.push);
    const FileBlockPumpSettings& w = row.want;
    EXPECT_EQ(got.beta1a, w.beta1a);
    EXPECT_EQ(got.block_frames, w.block_frames);
    EXPECT_EQ(got.effective_prebuffer_frames, w.effective_prebuffer_frames);
    EXPECT_EQ(got.queue_max_frames, w.queue_max_frames);
    EXPECT_EQ(got.queue_low_frames, w.queue_low_frames);
    EXPECT_EQ(got.queue_target_frames, w.queue_target_frames);
    EXPECT_EQ(got.refill_ceiling_frames, w.refill_ceiling_frames);
    EXPECT_EQ(got.reservoir_soft_max_frames, w.reservoir_soft_max_frames);
    EXPECT_EQ(got.producer_read_frames, w.producer_read_frames);
    EXPECT_EQ(got.stall_warn_ms, w.stall_warn_ms);
  }
}

// A bridge stand-in: drains the reservoir until told to end, and may raise
// the stop flag once it has collected enough (or, stalled, once the
// reservoir has filled).
class TestBridge {
 public:
  // Starts draining at once, so it must be built before the pump starts and finished after the
  // pump returns.
  TestBridge(PcmReservoir& r, std::atomic<bool>& stop, uint64_t stop_after_frames = 0, bool stalled = false)
      : r_(r), stop_(stop), stop_after_(stop_after_frames), stalled_(stalled) {
    thread_ = std::thread([this] { run(); });
  }
  ~TestBridge() { finish(); }
  // Ends the thread and, unless stalled, drains once more so samples pushed after its last loop
  // are kept. Returns everything fed. When the destructor calls it again, the join is skipped.
  std::vector<int16_t> finish() {
    end_.store(true);
    if (thread_.joinable()) thread_.join();
    if (!stalled_) append(fed_, drain(r_));
    return fed_;
  }

 private:
  // Polls every millisecond on the real clock until finish() sets end_.
  void run() {
    std::optional<std::chrono::steady_clock::time_point> full_since;
    while (!end_.load()) {
      if (!stalled_) {
        append(fed_, drain(r_));
        // Counts fed frames only, as half the sample count; the resume offset is not included.
        if (stop_after_ != 0 && fed_.size() / 2 >= stop_after_) stop_.store(true);
      } else if (stop_after_ != 0) {
        // Stalled: once the reservoir holds stop_after_ frames, let the
        // pump sit there a while, then stop it.
        if (!full_since && reservoir_frames_snapshot(r_) >= stop_after_) full_since = std::chrono::steady_clock::now();
        // The 200 ms wait lets the pump reach its ceiling and sit blocked before the stop arrives.
        if (full_since && std::chrono::steady_clock::now() - *full_since > std::chrono::milliseconds(200)) {
          stop_.store(true);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  PcmReservoir& r_;
  std::atomic<bool>& stop_;
  // 0 means the bridge never raises stop by itself.
  uint64_t stop_after_;
  // When set, the bridge never drains, so the reservoir only fills.
  bool stalled_;
  std::atomic<bool> end_{false};
  std::vector<int16_t> fed_;
  std::thread thread_;
};

// What one block-route run returned and what the bridge saw, read after both sides have ended.
struct BlockRun {
  FileSourcePumpResult result;
  std::vector<int16_t> fed;
  uint64_t frame_pos = 0;
  // Real seconds the router took, used only as a hang guard.
  double seconds = 0;
  bool producer_done = false;
};

// Runs the block router on the real clock with a bridge thread that drains, or stalls, as asked.
// Its PlaybackControl uses 352-frame pushes and the requested prebuffer.
BlockRun run_block(const std::string& path, uint64_t start, bool loop, uint64_t prebuffer,
                   uint64_t stop_after_frames = 0, bool stalled = false) {
  BlockRun run;
  PcmReservoir reservoir;
  PlaybackControl control(1, 1.0f, 352, prebuffer);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> pos{0};
  // Declared after the reservoir, so the bridge is destroyed first and never drains a reservoir
  // that is gone.
  TestBridge bridge(reservoir, stop, stop_after_frames, stalled);
  const auto t0 = std::chrono::steady_clock::now();
  run.result = qozypro_wip016e_block_file_source_to_reservoir(path, reservoir, control, 352, prebuffer, stop, start,
                                                              &pos, loop);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Finished only after the router returns, so its last drain catches the tail of the feed.
  run.fed = bridge.finish();
  run.frame_pos = pos.load();
  run.producer_done = reservoir.producer_done.load();
  return run;
}

// Needs a real ffmpeg on PATH, since this test leaves PATH unchanged.
TEST(BlockPump, EveryFrameOnceInOrderThroughTheBoundedQueue) {
  TempDir dir;
  test::write_pcm16_wav(dir.file("f.wav"), 2, 44100, test::pattern_frames(0, 100000));
  for (const uint64_t prebuffer : {uint64_t{1408}, uint64_t{2816}}) {  // BETA1A, then WIP016G
    SCOPED_TRACE(prebuffer);
    LogCapture log;
    const BlockRun run = run_block(dir.file("f.wav"), 0, false, prebuffer);
    EXPECT_EQ(run.fed, test::pattern_frames(0, 100000));
    EXPECT_TRUE(run.result.natural_eof);
    EXPECT_FALSE(run.result.stop_requested || run.result.open_failed || run.result.decode_failed);
    EXPECT_EQ(run.result.decoded_frames, 100000u);
    EXPECT_EQ(run.result.consumed_frames, 100000u);
    EXPECT_EQ(run.result.remaining_private_queue_frames, 0u);
    EXPECT_EQ(run.frame_pos, 100000u);
    EXPECT_TRUE(run.producer_done);
    EXPECT_EQ(log.count(std::string("qoAP_ WIP016G_SAFE_FILE_QUEUE_PUMP_BEGIN: path=") + dir.file("f.wav") +
                        " start_frame=0 requested_prebuffer_frames=" + std::to_string(prebuffer)),
              1u);
    // The beta1a flag in the BEGIN line follows the prebuffer: true at 1408, false at 2816.
    EXPECT_EQ(log.count(std::string("beta1a5_experiment30_file_lab=") + (prebuffer == 1408 ? "true" : "false")), 1u);
    EXPECT_EQ(log.count("qoAP_ WIP016G_SAFE_FILE_QUEUE_PRODUCER_OPEN: decoder=" +
                        std::string(kFfmpegBlockReaderDecoder)),
              1u);
    EXPECT_EQ(log.count("qoAP_ WIP016G_SAFE_FILE_QUEUE_PRODUCER_EXIT: decoder=" + std::string(kFfmpegBlockReaderDecoder) +
                        " decoded_frame_pos=100000 "),
              1u);
    EXPECT_EQ(log.count("completed_loops=0 loop_reopen_failures=0 file_local_decoded_frame=100000 eof=true"), 1u);
    EXPECT_EQ(log.count("qoAP_ WIP016G_SAFE_FILE_NATURAL_EOF: decoded_frame_pos=100000 consumed_frame_pos=100000 "), 1u);
  }
}

// From the resume frame to the end, then whole passes; the logical position
// counts on across passes.
TEST(BlockPump, ResumeAndLoopKeepOneTimeline) {
  TempDir dir;
  test::write_pcm16_wav(dir.file("f.wav"), 2, 44100, test::pattern_frames(0, 44100));
  LogCapture log;
  // Stops after 22050 + 2 x 44100 + 5000 = 115250 fed frames: the rest of the first pass, two
  // whole passes and 5000 frames into the next.
  const BlockRun run = run_block(dir.file("f.wav"), 22050, true, 1408, 22050 + 2 * 44100 + 5000);
  const std::vector<int16_t> pass = test::pattern_frames(0, 44100);
  // Four passes bound the feed from above, because the stop reaches the pump some time after the
  // bridge raises it.
  const std::vector<int16_t> expected = concat({test::pattern_frames(22050, 22050), pass, pass, pass, pass});
  ASSERT_GE(run.fed.size(), 2u * (22050 + 2 * 44100 + 5000));
  ASSERT_LE(run.fed.size(), expected.size());
  EXPECT_TRUE(std::equal(run.fed.begin(), run.fed.end(), expected.begin()));
  EXPECT_TRUE(run.result.stop_requested);
  EXPECT_FALSE(run.result.natural_eof);
  // The logical position is the resume frame plus every frame fed, counted across passes.
  EXPECT_EQ(run.result.consumed_frames, 22050 + run.fed.size() / 2);
  EXPECT_EQ(run.frame_pos, run.result.consumed_frames);
  EXPECT_GE(run.result.decoded_frames, run.result.consumed_frames);
  EXPECT_EQ(log.count("qoAP_ WIP016E_FFMPEG_BLOCK_PIPE_OPEN: decoder=ffmpeg_pipe output=f32le_44100_stereo "
                      "block_pump=true quantize_at_airplay_boundary=true full_raw_vector=false full_pcm_vector=false "
                      "start_frame=22050"),
            1u);
  // Epoch positions count on from frame 0 of the file, giving 44100 and 88200.
  EXPECT_EQ(log.count("qoAP_ RC3A_AUDIO_FILE_LOOP_EPOCH: completed_loop=1 logical_decoded_frame=44100 "), 1u);
  EXPECT_EQ(log.count("qoAP_ RC3A_AUDIO_FILE_LOOP_EPOCH: completed_loop=2 logical_decoded_frame=88200 "), 1u);
  EXPECT_EQ(log.count("qoAP_ WIP016G_SAFE_FILE_STOPPED: "), 1u);
}

// A resume lands on the logical position, which grows past the file's
// length while looping: a resume at or past the end is the end of that pass.
// Without looping the feed ends naturally with nothing fed; with looping the
// next pass starts at frame 0 of the file (not at the position modulo the
// length, which the block route never learns) and the logical timeline runs
// on from the resume position.
TEST(BlockPump, ResumeAtOrPastTheEndEndsThePass) {
  TempDir dir;
  test::write_pcm16_wav(dir.file("f.wav"), 2, 44100, test::pattern_frames(0, 44100));
  const std::vector<int16_t> pass = test::pattern_frames(0, 44100);
  const uint64_t looped_frames = 44100 + 5000;  // the looping rows stop after this much was fed
  struct Row {
    const char* name;
    uint64_t start;
    bool loop;
  };
  const std::vector<Row> rows = {
      {"exactly at the end", 44100, false},
      {"two passes on", 88200, false},
      {"not on a pass boundary", 100000, false},
      {"exactly at the end, looping", 44100, true},
      {"two passes on, looping", 88200, true},
      {"not on a pass boundary, looping", 100000, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    // Looping rows stop once 49100 frames have been fed; the other rows run to their end.
    const BlockRun run = run_block(dir.file("f.wav"), row.start, row.loop, 1408, row.loop ? looped_frames : 0);
    EXPECT_FALSE(run.result.open_failed);
    EXPECT_FALSE(run.result.decode_failed);
    EXPECT_EQ(run.result.error, "none");
    EXPECT_EQ(log.count("qoAP_ WIP016G_SAFE_FILE_QUEUE_DECODER_FAILED:"), 0u);
    // pass_frames=0 in every row: the resume pass yields no frame, whatever the start value.
    EXPECT_EQ(log.count("qoAP_ WIP016G_SAFE_FILE_RESUME_PAST_END: start_frame=" + std::to_string(row.start) +
                        " pass_frames=0 loop_audio_file=" + (row.loop ? "true" : "false") +
                        " action=" + (row.loop ? "next_pass_from_file_start" : "natural_end")),
              1u);
    EXPECT_TRUE(run.producer_done);
    EXPECT_EQ(run.result.consumed_frames, row.start + run.fed.size() / 2);
    EXPECT_EQ(run.frame_pos, run.result.consumed_frames);
    if (!row.loop) {
      EXPECT_TRUE(run.result.natural_eof);
      EXPECT_FALSE(run.result.stop_requested);
      EXPECT_TRUE(run.fed.empty());
      // decoded_frames starts at the resume position, so with nothing decoded it equals start.
      EXPECT_EQ(run.result.decoded_frames, row.start);
      EXPECT_EQ(log.count("qoAP_ WIP016G_SAFE_FILE_NATURAL_EOF: decoded_frame_pos=" + std::to_string(row.start) +
                          " consumed_frame_pos=" + std::to_string(row.start) + " "),
                1u);
      EXPECT_EQ(log.count("qoAP_ RC3A_AUDIO_FILE_LOOP_EPOCH:"), 0u);
      continue;
    }
    // Whole passes from frame 0, the first right after the resume.
    const std::vector<int16_t> expected = concat({pass, pass, pass});
    // At least 49100 frames arrive, and at most three whole passes.
    ASSERT_GE(run.fed.size(), 2 * looped_frames);
    ASSERT_LE(run.fed.size(), expected.size());
    EXPECT_TRUE(std::equal(run.fed.begin(), run.fed.end(), expected.begin()));
    EXPECT_TRUE(run.result.stop_requested);
    EXPECT_FALSE(run.result.natural_eof);
    // The first epoch closes at the resume position itself, because the resume pass added nothing.
    EXPECT_EQ(log.count("qoAP_ RC3A_AUDIO_FILE_LOOP_EPOCH: completed_loop=1 logical_decoded_frame=" +
                        std::to_string(row.start) + " "),
              1u);
  }
}

// Every way the decoder can fail ends the feed as an error, never as a
// natural end, and a loop over nothing starts ffmpeg once per pass that gave
// frames, not again and again.
TEST(BlockPump, DecoderFailuresAreErrors) {
  TempDir dir;
  test::write_pcm16_wav(dir.file("f.wav"), 2, 44100, test::pattern_frames(0, 44100));
  TempDir no_ffmpeg;
  TempDir fails;  // 100 frames of float zeros, then exit status 1
  // 800 bytes of float stereo are 100 frames at 8 bytes each (two 4-byte floats).
  test::write_script(fails.file("ffmpeg"), "head -c 800 /dev/zero\nexit 1\n");
  TempDir silent;  // no output, exit status 0; counts its starts
  test::write_script(silent.file("ffmpeg"), "echo run >> '" + silent.file("starts") + "'\nexit 0\n");
  TempDir broken;  // no output, exit status 1; counts its starts
  test::write_script(broken.file("ffmpeg"), "echo run >> '" + broken.file("starts") + "'\nexit 1\n");
  TempDir once;  // 100 frames on its first start only
  // From its second start on, the starts file has more than one line, so the script prints
  // nothing.
  test::write_script(once.file("ffmpeg"), "echo run >> '" + once.file("starts") + "'\n"
                                          "[ \"$(wc -l < '" + once.file("starts") + "')\" -eq 1 ] && "
                                          "head -c 800 /dev/zero\nexit 0\n");
  struct Row {
    const char* name;
    std::string path;
    std::string path_env;  // empty: the real PATH
    uint64_t start;
    bool loop;
    bool open_failed;
    bool decode_failed;
    const char* error;
    uint64_t consumed;
    std::string starts_file;
    std::size_t starts;
    const char* refused_thread = nullptr;  // a thread start the system refuses
  };
  // consumed is start plus the frames fed. The silent script starts twice for a looping resume
  // past the end (the empty resume pass, then one pass from frame 0) and once for a plain loop.
  // The once script also starts twice: 100 frames, then an empty pass that counts as an error.
  const std::vector<Row> rows = {
      {"the producer thread is refused", dir.file("f.wav"), "", 0, false, true, false, "producer_thread_start_failed",
       0, "", 0, "file block producer"},
      {"ffmpeg missing from PATH", dir.file("f.wav"), no_ffmpeg.path(), 0, false, true, false,
       "ffmpeg_could_not_start", 0, "", 0},
      {"missing file", dir.file("missing.mp3"), "", 0, false, true, false, "ffmpeg_exit_status=1", 0, "", 0},
      // A failed ffmpeg at a resume is no end of the pass, looping or not:
      // nothing was decoded, so the file could not be opened.
      {"missing file at a resume", dir.file("missing.mp3"), "", 88200, false, true, false, "ffmpeg_exit_status=1",
       88200, "", 0},
      {"exit 1 without output at start 88200", dir.file("f.wav"), broken.path(), 88200, false, true, false,
       "ffmpeg_exit_status=1", 88200, broken.file("starts"), 1},
      {"exit 1 without output at start 88200, looping", dir.file("f.wav"), broken.path(), 88200, true, true, false,
       "ffmpeg_exit_status=1", 88200, broken.file("starts"), 1},
      {"exit 1 after output", dir.file("f.wav"), fails.path(), 0, false, false, true, "ffmpeg_exit_status=1", 100,
       "", 0},
      {"exit 1 after output, looping", dir.file("f.wav"), fails.path(), 0, true, false, true, "ffmpeg_exit_status=1",
       100, "", 0},
      {"a resume past the end of a file that decodes to nothing, looping", dir.file("f.wav"), silent.path(), 88200,
       true, true, false, "no_frames_decoded", 88200, silent.file("starts"), 2},
      {"looping a file without frames", dir.file("f.wav"), silent.path(), 0, true, true, false, "no_frames_decoded",
       0, silent.file("starts"), 1},
      {"a loop pass without frames", dir.file("f.wav"), once.path(), 0, true, false, true, "no_frames_decoded", 100,
       once.file("starts"), 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<ScopedEnv> path_env;
    // Rows with an empty path_env keep the real PATH, where ffmpeg must be found.
    if (!row.path_env.empty()) path_env.emplace("PATH", row.path_env.c_str());
    // Removed first so the line count below covers this row's starts alone.
    if (!row.starts_file.empty()) std::remove(row.starts_file.c_str());  // starts are counted per row
    // Makes the system refuse the named thread start, or clears any refusal.
    set_refused_thread_starts_for_test(row.refused_thread != nullptr ? std::vector<std::string>{row.refused_thread}
                                                                     : std::vector<std::string>{});
    LogCapture log;
    const BlockRun run = run_block(row.path, row.start, row.loop, 1408);
    // Cleared right after the run, so later rows and tests start threads normally.
    set_refused_thread_starts_for_test({});
    EXPECT_FALSE(run.result.natural_eof);
    EXPECT_FALSE(run.result.stop_requested);
    EXPECT_EQ(run.result.open_failed, row.open_failed);
    EXPECT_EQ(run.result.decode_failed, row.decode_failed);
    EXPECT_EQ(run.result.error, row.error);
    EXPECT_EQ(run.result.consumed_frames, row.consumed);
    // Fed frames equal consumed minus start, so the bridge got exactly the counted frames.
    EXPECT_EQ(run.fed.size(), 2 * (row.consumed - row.start));
    EXPECT_TRUE(run.producer_done);
    EXPECT_EQ(log.count("qoAP_ WIP016G_SAFE_FILE_STOPPED: "), 1u);
    EXPECT_EQ(log.count(std::string("producer_open_failed=") + (row.open_failed ? "true" : "false")), 1u);
    EXPECT_EQ(log.count("qoAP_ WIP016G_SAFE_FILE_NATURAL_EOF:"), 0u);
    // The expected text ends with the message of resource_unavailable_try_again, the error the
    // refusal hook reports.
    if (row.refused_thread != nullptr) {
      EXPECT_EQ(log.count("qoAP_ WIP016G_SAFE_FILE_QUEUE_PRODUCER_ABORT: decoder_open_failed "
                          "no_legacy_full_decode_fallback=true thread_start_failed=\"file block producer thread "
                          "could not start: thread start refused for test: " +
                          std::make_error_code(std::errc::resource_unavailable_try_again).message() + "\""),
                1u);
      EXPECT_EQ(log.count("qoAP_ WIP016G_SAFE_FILE_QUEUE_PRODUCER_OPEN:"), 0u);
    } else if (row.error == std::string("ffmpeg_could_not_start")) {
      EXPECT_EQ(log.count("qoAP_ WIP016E_FFMPEG_BLOCK_PIPE_OPEN_FAIL: reason=pipe_open_failed "
                          "ffmpeg_on_path_required=true"),
                1u);
      EXPECT_EQ(log.count("qoAP_ WIP016G_SAFE_FILE_QUEUE_PRODUCER_ABORT: decoder_open_failed "
                          "no_legacy_full_decode_fallback=true"),
                1u);
    } else {
      EXPECT_EQ(log.count(std::string("qoAP_ WIP016G_SAFE_FILE_QUEUE_DECODER_FAILED: decoder=") +
                          kFfmpegBlockReaderDecoder + " reason=" + row.error),
                1u);
    }
    // The fake ffmpeg writes one line per start.
    if (!row.starts_file.empty()) {
      std::ifstream f(row.starts_file);
      std::size_t n = 0;
      for (std::string l; std::getline(f, l);) ++n;
      EXPECT_EQ(n, row.starts);
    }
  }
}

// An exception out of the feed's own work (here a log line whose sink runs
// out of memory) ends the feed as a failed decode: the other side is stopped
// and joined, the reservoir is told the producer is done, and nothing leaves
// the call.
TEST(BlockPump, AnExceptionOfEitherSideEndsTheFeedAsAnError) {
  TempDir dir;
  // Ten seconds: neither side can reach the end of the file on its own
  // before the failure, and the queue holds far less.
  test::write_pcm16_wav(dir.file("f.wav"), 2, 44100, test::pattern_frames(0, 441000));
  struct Row {
    const char* name;
    const char* throwing_line;
    const char* error;
    const char* exception_line;
    bool fed_before;  // the prebuffer was fed (to a bridge that does not drain) before the failure
  };
  // The consumer row stalls the bridge, so the reservoir stops at the 1408-frame prebuffer and
  // that line is written. The producer row throws at its open line, before anything reaches the
  // reservoir.
  const std::vector<Row> rows = {
      {"the consumer's prebuffer line", "qoAP_ WIP016G_SAFE_FILE_PREBUFFER_AVAILABLE:", "consumer_exception",
       "qoAP_ WIP016G_SAFE_FILE_QUEUE_CONSUMER_EXCEPTION: what=\"std::bad_alloc\" consumed_frame_pos=", true},
      {"the producer's open line", "qoAP_ WIP016G_SAFE_FILE_QUEUE_PRODUCER_OPEN:", "producer_thread_exception",
       "qoAP_ WIP016G_SAFE_FILE_QUEUE_PRODUCER_THREAD_EXCEPTION: what=\"std::bad_alloc\" "
       "action=stop_feed_report_error",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    // The sink throws std::bad_alloc once, on the first line containing this text.
    log.throw_once_on(row.throwing_line);
    // A bridge that never drains and never stops: the reservoir fills to
    // the prebuffer and its line is logged at exactly that point.
    const BlockRun run = run_block(dir.file("f.wav"), 0, false, 1408, 0, row.fed_before);
    EXPECT_FALSE(run.result.natural_eof);
    EXPECT_FALSE(run.result.stop_requested);
    EXPECT_FALSE(run.result.open_failed);
    EXPECT_TRUE(run.result.decode_failed);
    EXPECT_EQ(run.result.error, row.error);
    EXPECT_TRUE(run.producer_done);
    EXPECT_EQ(run.frame_pos, run.result.consumed_frames);
    EXPECT_EQ(run.result.consumed_frames, row.fed_before ? 1408u : 0u);
    // Empty in both rows: the consumer row's bridge never drains, and the producer row feeds
    // nothing.
    EXPECT_TRUE(run.fed.empty());
    EXPECT_EQ(log.count(row.throwing_line), 1u);
    EXPECT_EQ(log.count(row.exception_line), 1u);
    EXPECT_EQ(log.count(std::string("qoAP_ WIP016G_SAFE_FILE_STOPPED: ")), 1u);
    EXPECT_EQ(log.count(std::string(" decode_failed=true decode_error=") + row.error), 1u);
    if (row.fed_before) {
      // The producer was stopped part way and said so on its way out.
      EXPECT_EQ(log.count("qoAP_ WIP016G_SAFE_FILE_QUEUE_PRODUCER_EXIT:"), 1u);
      // eof=false on the EXIT line shows the producer left before the end of the file.
      EXPECT_EQ(log.count(" eof=false"), 1u);
    }
  }
}

TEST(BlockPump, StopWhileTheQueueIsFullEndsPromptly) {
  TempDir dir;
  test::write_pcm16_wav(dir.file("f.wav"), 2, 44100, test::pattern_frames(0, 441000));
  LogCapture log;
  // The bridge never drains: the reservoir sits at its soft maximum and the
  // producer at its ceiling until the stop.
  const BlockRun run = run_block(dir.file("f.wav"), 0, false, 1408, 1408, true);
  EXPECT_TRUE(run.result.stop_requested);
  EXPECT_FALSE(run.result.natural_eof);
  EXPECT_EQ(run.result.consumed_frames, run.frame_pos);
  EXPECT_EQ(run.result.consumed_frames, 1408u);  // up to the soft maximum, then nothing
  EXPECT_GT(run.result.remaining_private_queue_frames, 0u);
  // Every decoded frame was either fed or is still in the private queue at the stop.
  EXPECT_EQ(run.result.decoded_frames, run.result.consumed_frames + run.result.remaining_private_queue_frames);
  EXPECT_LT(run.seconds, 10.0);  // hang guard only
  EXPECT_EQ(log.count(" eof=false"), 1u);  // the producer's EXIT line
}

// ---------------------------------------------------------------------------
// What the session logs around the router.

TEST(FileSourceSession, BeginAndEndEntriesCarryTheMachineAndTheEvidence) {
  LogCapture log;
  QoZyproFileSourceMachine machine;
  machine.reset("playback_worker_start");
  // Writes the two opening transitions and FSM_BEGIN, leaving the machine in Prebuffering.
  file_source_fsm_log_begin(machine);
  PcmReservoir reservoir;
  std::string why;
  // Puts 704 frames in the ring, then moves 352 of them into hanoi, so the core snapshot reads 352
  // for the evidence line.
  ASSERT_TRUE(reservoir.ingest_pcm16_stereo(test::pattern_frames(0, 704), why));
  {
    std::lock_guard<std::mutex> lock(reservoir.mu);
    reservoir.hanoi.accept_from_adaptive(reservoir.ring, 352);
  }
  const uint64_t core = reservoir.hanoi_core_frames_snapshot();
  FileSourcePumpResult result;
  result.natural_eof = true;
  result.decoded_frames = 1000;
  result.consumed_frames = 1000;
  // Writes the evidence line, five more lines, then FSM_END, and leaves the machine in Done.
  file_source_fsm_log_end(machine, result, reservoir);
  EXPECT_EQ(machine.state(), QoZyproFileSourceMachine::State::Done);
  const std::vector<std::string> lines = log.all();
  const std::vector<std::string> want = {
      "qoAP_ WIP016H4_FILE_SOURCE_TRANSITION: op=file_decoder_opening from=FileIdle to=DecoderOpening queue_frames=0 "
      "decoded_frames=0 consumed_frames=0",
      "qoAP_ WIP016H4_FILE_SOURCE_TRANSITION: op=file_prebuffering from=DecoderOpening to=Prebuffering "
      "queue_frames=0 decoded_frames=0 consumed_frames=0",
      "qoAP_ WIP016H7_FILE_SOURCE_FSM_BEGIN: state=Prebuffering queue_frames=0 decoded_frames=0 consumed_frames=0 "
      "last_transition=DecoderOpening->Prebuffering:file_prebuffering",
      "qoAP_ RC3A_FILE_FSM_FINALIZATION_EVIDENCE: natural_eof=true stop_requested=false open_failed=false "
      "decoded_frames=1000 consumed_frames=1000 remaining_private_queue_frames=0 downstream_hanoi_frames=" +
          std::to_string(core) + " decode_failed=false decode_error=none",
  };
  // Four known lines, five from the end path, then FSM_END. Because the evidence line must be the
  // fourth, the ingest and hanoi steps above may not log anything.
  ASSERT_EQ(lines.size(), 4u + 5u + 1u);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]);
  EXPECT_EQ(core, 352u);
  EXPECT_EQ(lines.back(),
            "qoAP_ WIP016H7_FILE_SOURCE_FSM_END: state=Done queue_frames=0 decoded_frames=1000 consumed_frames=1000 "
            "last_transition=QueueDrained->Done:private_queue_drained");
}

}  // namespace
}  // namespace qov
