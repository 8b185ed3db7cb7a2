// The live-capture side of a session without a daemon: the block callback
// fed with blocks as the capture would deliver them, and the capture-gap
// primer on a fake clock whose sleeps move a simulated capture heartbeat.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "pipeline/packet_path_support.hpp"
#include "pipeline/pcm_reservoir.hpp"
#include "playback/capture_block_callback.hpp"
#include "playback/capture_gap_primer.hpp"
#include "playback/capture_heartbeat.hpp"
#include "policy/live_source_machine.hpp"
#include "sources/channel_select.hpp"

namespace qov {
namespace {

// Collects every logged line in order so a test can count the lines holding a fragment or fetch
// the first of them. The logger returned by fn captures this object, so a Log has to outlive, and
// stay in place for, any callback it was handed to.
struct Log {
  std::vector<std::string> lines;
  SessionLogFn fn() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
  int count(const std::string& needle) const {
    int n = 0;
    // Counts lines, not occurrences: a line holding the needle twice adds one.
    for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  // The first line holding the needle, or an empty string when none does, which is why the tests
  // compare against "" to mean "not logged".
  std::string with(const std::string& needle) const {
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return l;
    }
    return {};
  }
  void clear() { lines.clear(); }
};

// An interleaved stereo block of one constant sample per channel. With the default 352 frames it
// holds 704 samples, left at even indexes and right at odd ones.
std::vector<int16_t> constant_block(int16_t left, int16_t right, std::size_t frames = 352) {
  std::vector<int16_t> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    v[2 * i] = left;
    v[2 * i + 1] = right;
  }
  return v;
}

// Block metadata as the capture would report it. The silent flag is set both as the boolean and as
// kCaptureFlagSilent in the flag word, so the callback sees the two consistently.
WasapiLoopbackBlockInfo info_of(uint64_t generation, bool first = false, bool silent_flag = false) {
  WasapiLoopbackBlockInfo i;
  i.source_generation = generation;
  i.source_epoch_first_block = first;
  i.source_qpc_valid = true;
  i.silent = silent_flag;
  i.capture_flags = silent_flag ? kCaptureFlagSilent : 0u;
  return i;
}

// A session's locals around the callback.
struct CallbackSession {
  // Each field's address goes into the bindings in the constructor, so a CallbackSession is used
  // where it was built. Its atomic member already keeps it from being copied.
  CaptureHeartbeatState heartbeat;
  PrimerSettings settings;
  std::unique_ptr<StreamHandle> handle = test::make_stream("", 0, test::test_epoch(100, 1000));
  PcmReservoir reservoir;
  QoZyproWasapiSourceMachine machine;
  std::atomic<bool> capture_stop{false};
  // The fake clock the callback reads through bindings.now_us; feed moves it before every block,
  // so last_capture_us can be checked against it exactly.
  int64_t now = 1000000;
  Log log;
  CaptureBlockBindings bindings;

  CallbackSession() {
    heartbeat.init(settings.ramp_frames);
    machine.reset("playback_worker_start");
    std::string text;
    machine.transition(QoZyproWasapiSourceMachine::State::SourceIdle,
                       QoZyproWasapiSourceMachine::State::LoopbackStarted, "test_start", text);
    bindings.heartbeat = &heartbeat;
    bindings.settings = &settings;
    bindings.stream_handle = handle.get();
    bindings.reservoir = &reservoir;
    bindings.live_source_machine = &machine;
    bindings.capture_stop = &capture_stop;
    bindings.now_us = [this] { return now; };
    bindings.log = log.fn();
  }
  // Closes the stream handle made for the session before the members it points into go away.
  ~CallbackSession() { handle->close(); }

  bool feed(const std::vector<int16_t>& block, const WasapiLoopbackBlockInfo& info) {
    // One step of 7981 us is the length of a 352-frame packet at 44100 Hz (352 / 44100 s is about
    // 7981.9 us), so the fake clock keeps pace with the audio.
    now += 7981;
    return on_capture_block(bindings, block, 44100, 2, info);
  }
  // Everything ingested so far, in order.
  std::vector<int16_t> ingested() {
    std::lock_guard<std::mutex> lock(reservoir.mu);
    return reservoir.ring.pop_samples(reservoir.ring.queued_samples());
  }
};

TEST(CaptureBlockCallback, FirstBlockGenerationsAndStop) {
  CallbackSession s;
  EXPECT_TRUE(s.feed(constant_block(1000, -1000), info_of(1)));
  // Generation 1 without the epoch flag is the starting generation, so no arming line is expected
  // for it.
  EXPECT_EQ(s.log.count("WASAPI_SOURCE_GENERATION_ARMED"), 0);  // generation 1, not flagged
  EXPECT_EQ(s.log.with("HEARTBEAT_PACKET:"),
            "qoAP_ KSGAP7_PATCH4_WASAPI_CAPTURE_HEARTBEAT_PACKET: source_owned_packets=1 first_capture_packet=true "
            "returned_from_primer_gap_by_capture=false audclnt_silent=false allzero_pcm=false nonzero_pcm=true "
            "frames=352 source_qpc_valid=true capture_clock_authority=local_monotonic_callback_heartbeat "
            "amplitude_is_not_source_liveness=true");
  EXPECT_NE(s.log.with("WASAPI_SOURCE_AUTO: from=LoopbackStarted to=FramesArriving frames_seen=352"), "");
  EXPECT_EQ(s.heartbeat.last_capture_us.load(), s.now);
  EXPECT_EQ(s.reservoir.ingress_frames.load(), 352u);
  EXPECT_EQ(s.ingested(), constant_block(1000, -1000));

  s.log.clear();
  // A new generation number arms once: it is written into both the stream handle and the
  // heartbeat.
  EXPECT_TRUE(s.feed(constant_block(1000, -1000), info_of(2)));
  EXPECT_EQ(s.log.with("GENERATION_ARMED"),
            "qoAP_ WASAPI_SOURCE_GENERATION_ARMED: source_generation=2 source_epoch_first_block=false "
            "legacy_reservoir_path=true h11o_epoch_reset=true airplay_transport_preserved=true "
            "ksgap7_patch4_capture_heartbeat_source_alive=true");
  EXPECT_EQ(s.handle->wasapi_source_generation.load(), 2u);
  EXPECT_EQ(s.heartbeat.capture_generation.load(), 2u);
  s.log.clear();
  EXPECT_TRUE(s.feed(constant_block(1000, -1000), info_of(2)));
  EXPECT_EQ(s.log.count("GENERATION_ARMED"), 0);
  // Same generation, but the epoch flag forces a second arming line.
  EXPECT_TRUE(s.feed(constant_block(1000, -1000), info_of(2, true)));  // first of an epoch again
  EXPECT_EQ(s.log.count("GENERATION_ARMED"), 1);

  // With the stop set, the callback still ingests the block and only then answers false. That is
  // why five blocks, the refused one included, are counted in the reservoir.
  s.capture_stop = true;
  EXPECT_FALSE(s.feed(constant_block(1000, -1000), info_of(2)));
  EXPECT_EQ(s.reservoir.ingress_frames.load(), 5u * 352u);  // the work is done before the answer

  // The capture's own first block carries the epoch flag.
  CallbackSession t;
  t.feed(constant_block(1, 1), info_of(1, true));
  EXPECT_NE(t.log.with("GENERATION_ARMED: source_generation=1 source_epoch_first_block=true"), "");
}

TEST(CaptureBlockCallback, EmptyBlockOnlyFeedsTheMachine) {
  CallbackSession s;
  // An empty block reaches only the source machine, which falls to NoFramesTimeout. No heartbeat
  // counter, clock stamp or reservoir frame moves, and the machine's transition is the single line
  // logged.
  EXPECT_TRUE(s.feed({}, info_of(1)));
  EXPECT_EQ(s.heartbeat.source_owned_packets.load(), 0u);
  EXPECT_FALSE(s.heartbeat.capture_seen.load());
  EXPECT_EQ(s.heartbeat.last_capture_us.load(), 0);
  EXPECT_EQ(s.reservoir.ingress_frames.load(), 0u);
  EXPECT_EQ(s.machine.state(), QoZyproWasapiSourceMachine::State::NoFramesTimeout);
  ASSERT_EQ(s.log.lines.size(), 1u);
  EXPECT_EQ(s.log.lines[0].rfind("qoAP_ WIP016H4_WASAPI_SOURCE_AUTO: from=LoopbackStarted to=NoFramesTimeout", 0), 0u);
}

TEST(CaptureBlockCallback, SilenceAfterAGapCancelsTheRamp) {
  CallbackSession s;
  // One real block first, so the capture has been seen before the gap state is forced by hand
  // below.
  s.feed(constant_block(500, 500), info_of(1));
  // Primer packets, a return from a gap and a pending ramp are set directly, as the primer would
  // leave them after bridging a pause.
  s.heartbeat.primer_packets = 10;
  s.heartbeat.returned_from_gap = true;
  s.heartbeat.ramp_pending = true;
  s.log.clear();
  // An all-zero block with the silent flag still counts as source-owned audio, but it disarms the
  // pending ramp and clears the gap return.
  s.feed(constant_block(0, 0), info_of(1, false, true));
  EXPECT_EQ(s.log.with("SILENT_PACKET_INGESTED"),
            "qoAP_ KSGAP7_PATCH4_WASAPI_CAPTURE_HEARTBEAT_SILENT_PACKET_INGESTED: source_owned_packets=2 "
            "source_owned_allzero_packets=1 source_owned_silent_packets=1 returned_from_primer_gap_by_capture=true "
            "ramp_disarmed=true action=ingest_allzero_or_audclnt_silent_as_source_owned_pcm "
            "amplitude_is_not_source_liveness=true type96_cadence_preserved=true");
  EXPECT_FALSE(s.heartbeat.ramp_pending.load());
  EXPECT_FALSE(s.heartbeat.returned_from_gap.load());
  // With the ramp disarmed, the next sound block must not start one: its last sample comes out at
  // 500, unscaled.
  s.feed(constant_block(500, 500), info_of(1));
  EXPECT_EQ(s.heartbeat.ramp_events.load(), 0u);
  EXPECT_EQ(s.log.count("SOFT_RAMP_START"), 0);
  EXPECT_EQ(s.ingested().back(), 500);  // unscaled
}

TEST(CaptureBlockCallback, AudioAfterAGapWithoutPrimerPacketsStartsNoRamp) {
  CallbackSession s;
  // A gap return and a pending ramp without any primer packets: the callback reports the real
  // audio's return but starts no ramp, since nothing from the primer reached the reservoir.
  s.heartbeat.returned_from_gap = true;
  s.heartbeat.ramp_pending = true;
  s.feed(constant_block(500, 500), info_of(1));
  EXPECT_EQ(s.log.with("REAL_PCM_RETURNED"),
            "qoAP_ KSGAP7_PATCH4_WASAPI_HOST_PAUSE_RESUME_REAL_PCM_RETURNED: real_renderable_packets=1 "
            "source_owned_packets=1 returned_from_primer_gap_by_capture=true ramp_armed=true soft_ramp_enabled=true "
            "soft_ramp_ms=400 callback_gap_clock=local_monotonic_capture_callback_heartbeat_qpc "
            "action=source_owned_nonzero_pcm_to_reservoir type96_cadence_preserved=true rtp_rebase=false");
  EXPECT_EQ(s.log.count("SOFT_RAMP_START"), 0);
  EXPECT_FALSE(s.heartbeat.ramp_active.load());
}

TEST(CaptureBlockCallback, ResumeRampRisesFromMinus42dBOver17640Frames) {
  CallbackSession s;
  s.feed(constant_block(10000, -10000), info_of(1));
  // Drains the pre-gap block, so the checked output begins with the first ramped frame.
  s.ingested();
  // Three primer packets plus the gap flags are the condition under which the next real block
  // starts the ramp.
  s.heartbeat.primer_packets = 3;
  s.heartbeat.returned_from_gap = true;
  s.heartbeat.ramp_pending = true;
  s.log.clear();
  const std::vector<int16_t> block = constant_block(10000, -10000);
  // 52 blocks cover 18304 frames, past the 17640 ramp frames (400 ms at 44100 Hz), so both the
  // ramp and the unity gain after it are checked.
  for (int i = 0; i < 52; ++i) {
    s.feed(block, info_of(1));
    if (i == 0) {
      EXPECT_TRUE(s.heartbeat.ramp_active.load());
      EXPECT_EQ(s.log.with("SOFT_RAMP_START"),
                "qoAP_ KSGAP7_PATCH4_WASAPI_HOST_PAUSE_RESUME_SOFT_RAMP_START: ramp_events=1 "
                "real_renderable_packets=2 first_renderable=false returned_from_primer_gap_by_capture=true "
                "ramp_armed=true ramp_ms=400 ramp_frames=17640 gap_clock=local_monotonic_capture_callback_heartbeat_qpc "
                "envelope=linear_in_db_exponential_amplitude_from_minus42db_to_unity "
                "action=one_shot_scale_nonzero_wasapi_pcm_after_true_capture_heartbeat_gap_only rtp_rebase=false "
                "alac_change=false");
    }
    // Blocks 1..50 end before frame 17640; the 51st reaches it.
    EXPECT_EQ(s.log.count("SOFT_RAMP_DONE"), i >= 50 ? 1 : 0) << "block " << i;
  }
  EXPECT_FALSE(s.heartbeat.ramp_active.load());
  // Exactly 17640 frames are scaled even though the block that ends the ramp runs on past it.
  EXPECT_EQ(s.heartbeat.ramp_frames_scaled.load(), 17640u);
  EXPECT_EQ(s.log.with("SOFT_RAMP_DONE"),
            "qoAP_ KSGAP7_PATCH4_WASAPI_HOST_PAUSE_RESUME_SOFT_RAMP_DONE: ramp_ms=400 ramp_frames=17640 "
            "action=real_wasapi_pcm_unity_gain_restored type96_cadence_preserved=true ramp_reentry_unblocked=true");
  const std::vector<int16_t> out = s.ingested();
  // 52 blocks of 704 samples each; the block fed before the gap was drained above.
  ASSERT_EQ(out.size(), 52u * 704u);
  // Frame gains 10^((1 - (i + 1) / 17640) * -42 / 20), worked out apart.
  const struct {
    std::size_t frame;
    int16_t left;
  } expect[] = {{0, 79}, {1, 79}, {351, 87}, {352, 88}, {8819, 891}, {17599, 9891}, {17638, 9997}, {17639, 10000},
                {17640, 10000}, {18303, 10000}};
  for (const auto& e : expect) {
    EXPECT_EQ(out[2 * e.frame], e.left) << "frame " << e.frame;
    EXPECT_EQ(out[2 * e.frame + 1], -e.left) << "frame " << e.frame;
  }
  // Rising without a step back.
  for (std::size_t f = 1; f < 17640; ++f) ASSERT_GE(out[2 * f], out[2 * (f - 1)]) << f;
}

TEST(CaptureBlockCallback, SilentFlagWithSoundCountsBothAndSamplingOfTheHeartbeatLine) {
  CallbackSession s;
  // A block flagged silent that still holds nonzero samples counts as silent and as renderable,
  // but not as all-zero.
  s.feed(constant_block(3, 3), info_of(1, false, true));
  EXPECT_EQ(s.heartbeat.silent_packets.load(), 1u);
  EXPECT_EQ(s.heartbeat.renderable_packets.load(), 1u);
  EXPECT_EQ(s.heartbeat.allzero_packets.load(), 0u);
  EXPECT_NE(s.log.with("audclnt_silent=true allzero_pcm=false nonzero_pcm=true"), "");
  // 129 more blocks bring the source-owned count to 130 for the sampling check below.
  for (int i = 2; i <= 130; ++i) s.feed(constant_block(3, 3), info_of(1));
  std::vector<std::string> numbers;
  for (const auto& l : s.log.lines) {
    const auto p = l.find("HEARTBEAT_PACKET: source_owned_packets=");
    // 39 is the length of "HEARTBEAT_PACKET: source_owned_packets=", so the substring is the
    // number up to the next blank.
    if (p != std::string::npos) numbers.push_back(l.substr(p + 39, l.find(' ', p + 39) - p - 39));
  }
  // The heartbeat packet line is expected for packets 1 to 8 and then only for packet 126 of the
  // 130.
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "126"}));
}

TEST(CaptureBlockCallback, ChannelSelectWorksOnTheCopyAndTheLevelOnTheBlock) {
  CallbackSession s;
  // A process-wide setting: it is put back to 0 right after the one block, before any check, so
  // later tests see the default.
  g_dualmono7_wasapi_channel_select = 2;
  const std::vector<int16_t> block = constant_block(10000, 0);
  s.feed(block, info_of(1));
  g_dualmono7_wasapi_channel_select = 0;
  // The caller's block is untouched: the channel selection works on a copy.
  EXPECT_EQ(block, constant_block(10000, 0));
  // Selecting source channel 2 of 2 copies the right channel, here 0, into both reservoir
  // channels.
  EXPECT_EQ(s.ingested(), constant_block(0, 0));
  EXPECT_EQ(s.log.with("DUALMONO7"),
            "qoVASKgtk DUALMONO7_WASAPI_PARTIAL_LOOPBACK_APPLIED: packet_kind=nonzero select=source_channel_2_of_2 "
            "container=[selected,selected] source_owner=single_WASAPI_loopback_callback");
  // The machine saw the block as captured: rms sqrt(10000^2 / 2) / 32768.
  EXPECT_NE(s.log.with("rms=0.215792"), "") << s.log.with("WASAPI_SOURCE_AUTO");
}

TEST(CaptureBlockCallback, LevelTable) {
  // An empty block reads as level 0 rather than dividing by zero.
  EXPECT_EQ(capture_block_level({}), 0.0);
  EXPECT_DOUBLE_EQ(capture_block_level({16384}), 0.5);
  EXPECT_DOUBLE_EQ(capture_block_level({-32768, -32768}), 1.0);
  // RMS of 3 and 4 is sqrt((9 + 16) / 2) = sqrt(12.5), divided by full scale.
  EXPECT_NEAR(capture_block_level({3, 4}), std::sqrt(12.5) / 32768.0, 1e-15);
}

TEST(PrimerSettings, EnvironmentTable) {
  const char* vars[] = {"QOZYPRO_KSGAP7_DISABLE_WASAPI_HOST_PAUSE_RESUME_PRIMER",
                        "QOZYPRO_KSGAP6_DISABLE_WASAPI_COLDSTART_RENDER_PRIMER",
                        "QOZYPRO_KSGAP7_RESUME_SOFT_RAMP_MS", "QOZYPRO_KSGAP7_WASAPI_HOST_PAUSE_RESUME_GAP_MS",
                        "QOZYPRO_KSGAP7_CAPTURE_STALL_PRIMER_BRIDGE_MS", "QOZYPRO_KSGAP7_DISABLE_RESUME_SOFT_RAMP"};
  std::string reason;
  // Clears every variable first, so read_primer_settings sees only its defaults whatever the
  // environment held.
  for (const char* v : vars) env_unset(v, reason);
  PrimerSettings d = read_primer_settings();
  EXPECT_TRUE(d.primer_enabled);
  EXPECT_EQ(d.max_packets, 0u);
  EXPECT_EQ(d.gap_ms, 420u);
  EXPECT_EQ(d.gap_hysteresis_ticks, 6u);
  EXPECT_EQ(d.bridge_ms, 35u);
  EXPECT_EQ(d.bridge_hysteresis_ticks, 2u);
  EXPECT_TRUE(d.ramp_enabled);
  EXPECT_EQ(d.ramp_ms, 400u);
  // 400 ms at 44100 Hz is 17640 frames.
  EXPECT_EQ(d.ramp_frames, 17640u);
  env_set("QOZYPRO_KSGAP7_RESUME_SOFT_RAMP_MS", "250", reason);
  // 250 ms comes back as 13230 frames, which is 300 ms: the ramp length is raised to 300 ms.
  EXPECT_EQ(read_primer_settings().ramp_frames, 13230u);
  env_set("QOZYPRO_KSGAP7_RESUME_SOFT_RAMP_MS", "9999", reason);
  // 9999 ms comes back as 22050 frames, which is 500 ms: the ramp length is capped there.
  EXPECT_EQ(read_primer_settings().ramp_frames, 22050u);
  env_set("QOZYPRO_KSGAP7_WASAPI_HOST_PAUSE_RESUME_GAP_MS", "1", reason);
  env_set("QOZYPRO_KSGAP7_CAPTURE_STALL_PRIMER_BRIDGE_MS", "x", reason);
  // A gap of 1 ms is raised to 300 ms, while a bridge value that does not parse keeps its 35 ms
  // default.
  EXPECT_EQ(read_primer_settings().gap_ms, 300u);
  EXPECT_EQ(read_primer_settings().bridge_ms, 35u);
  env_set("QOZYPRO_KSGAP6_DISABLE_WASAPI_COLDSTART_RENDER_PRIMER", "on", reason);
  env_set("QOZYPRO_KSGAP7_DISABLE_RESUME_SOFT_RAMP", "1", reason);
  EXPECT_FALSE(read_primer_settings().primer_enabled);
  EXPECT_FALSE(read_primer_settings().ramp_enabled);
  // Unset again, so later tests read the defaults.
  for (const char* v : vars) env_unset(v, reason);
  // resume_ramp_frames takes a length in ms that is not clamped as above: 0 ms gives at least one
  // frame, and 300 ms gives 13230.
  EXPECT_EQ(resume_ramp_frames(0), 1u);
  EXPECT_EQ(resume_ramp_frames(300), 13230u);
}

TEST(CapturePrimer, DitherPacketTable) {
  // A primer packet is one 352-frame stereo packet of 704 samples.
  const std::vector<int16_t> p0 = capture_primer_packet(0);
  ASSERT_EQ(p0.size(), 704u);
  const std::vector<int16_t> first_left = {-1, 1, 1, 0, 1, -1, 0, 0, -1, 0, 0, 0, 0, 1, 0, -1, 0, 0, -1, 1, 0, 0, 0, 0};
  for (std::size_t f = 0; f < first_left.size(); ++f) EXPECT_EQ(p0[2 * f], first_left[f]) << f;
  auto nonzero_frames = [](const std::vector<int16_t>& p) {
    int n = 0;
    for (std::size_t f = 0; f < 352; ++f) {
      // Each frame's right sample is the negation of its left one, and no sample goes past 1 in
      // magnitude.
      EXPECT_EQ(p[2 * f], -p[2 * f + 1]);
      EXPECT_LE(std::abs(p[2 * f]), 1);
      n += p[2 * f] != 0 ? 1 : 0;
    }
    return n;
  };
  EXPECT_EQ(nonzero_frames(p0), 170);
  EXPECT_EQ(nonzero_frames(capture_primer_packet(1)), 202);
  // Packet indexes give different dither, so successive primer packets are not copies of one
  // another.
  EXPECT_NE(capture_primer_packet(2), capture_primer_packet(3));
}

// The primer on a fake clock. Every sleep moves the clock and lets the
// simulated capture refresh the heartbeat while `capture_alive(t)` says so;
// past the horizon the session marks the capture finished.
struct PrimerRun {
  // These fields are reached through pointers in the bindings and through lambdas capturing this,
  // so a PrimerRun stays where it was built.
  CaptureHeartbeatState heartbeat;
  PrimerSettings settings;
  PcmReservoir reservoir;
  std::atomic<bool> capture_stop{false};
  int64_t start = 10000000;
  int64_t now = start;
  // Three simulated seconds unless a test changes it; past it the sleep marks the capture
  // finished, which ends the primer.
  int64_t horizon = start + 3000000;
  // By default the capture never delivers, so the heartbeat stays at whatever the test set.
  std::function<bool(int64_t)> capture_alive = [](int64_t) { return false; };
  std::vector<int64_t> packet_times;  // when each primer packet reached the reservoir
  Log log;
  PrimerClock clock;
  std::string throw_on;  // the next line holding it is kept, then its log call throws std::bad_alloc
  PrimerFailure failure;

  PrimerRun() {
    heartbeat.init(settings.ramp_frames);
    clock.now_us = [this] { return now; };
    // Advances the clock in 1 ms steps and refreshes the heartbeat at each step while the capture
    // counts as alive. A capture return is therefore seen with 1 ms resolution whatever the sleep
    // length.
    clock.sleep_us = [this](int64_t us) {
      for (int64_t step = 0; step < us; step += 1000) {
        now += std::min<int64_t>(1000, us - step);
        if (capture_alive(now)) heartbeat.last_capture_us = now;
      }
      // Checked only after the whole sleep, so the primer may overrun the horizon by up to one
      // sleep.
      if (now >= horizon) heartbeat.capture_finished = true;
    };
  }

  void run() {
    CaptureGapPrimerBindings b;
    b.effective_prebuffer_frames = 2816;
    b.settings = &settings;
    b.capture_stop = &capture_stop;
    b.heartbeat = &heartbeat;
    b.reservoir = &reservoir;
    b.clock = &clock;
    b.log = [this](const std::string& l) {
      log.lines.push_back(l);
      if (l.find("PRIMER_PACKET:") != std::string::npos || l.find("BRIDGE_PACKET:") != std::string::npos) {
        // Times are relative to start, so 0 means the packet was sent before any sleep.
        packet_times.push_back(now - start);
      }
      if (!throw_on.empty() && l.find(throw_on) != std::string::npos) {
        // Cleared before throwing, so only the first matching line throws; the test then checks
        // that it is empty to prove that the line was reached.
        throw_on.clear();
        throw std::bad_alloc();
      }
    };
    b.failure = &failure;
    run_capture_gap_primer(b);
  }
};

TEST(CapturePrimer, HealthyCaptureGivesOnlyStartAndEnd) {
  PrimerRun r;
  // A heartbeat stamped at start and refreshed every millisecond never looks stale, so only the
  // start and end lines are logged.
  r.heartbeat.last_capture_us = r.now;
  r.capture_alive = [](int64_t) { return true; };
  r.run();
  ASSERT_EQ(r.log.lines.size(), 2u);
  EXPECT_EQ(r.log.lines[0].rfind("qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_START: "
                                 "reason=coldstart_or_running_host_pause_no_wasapi_capture_heartbeat ",
                                 0),
            0u);
  EXPECT_NE(r.log.lines[0].find(" max_packets=0 resume_gap_ms=420 gap_hysteresis_ticks=6 early_stall_bridge_ms=35 "
                                "early_stall_bridge_hysteresis_ticks=2 early_bridge_no_ramp=true "),
            std::string::npos);
  EXPECT_NE(r.log.lines[0].find(" resume_soft_ramp_frames=17640 fast_prime_packets=8"), std::string::npos);
  EXPECT_EQ(r.log.lines[1],
            "qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_END: packets=0 real_renderable_packets=0 "
            "source_owned_allzero_packets=0 stopped=false primer_stop_requested=true max_packets=0 "
            "action=primer_thread_exit_session_stop_or_source_worker_end");
  // A healthy capture gets no primer audio at all.
  EXPECT_EQ(r.reservoir.ingress_frames.load(), 0u);
}

TEST(CapturePrimer, ColdStartPrimesEightAtOnceThenOnePerPeriod) {
  PrimerRun r;
  // Since nothing is ever captured, the gap is detected at once as a cold start; 100 ms keeps the
  // run short.
  r.horizon = r.start + 100000;
  r.run();
  EXPECT_EQ(r.log.count("SOURCE_GAP_BEGIN"), 1);
  EXPECT_NE(r.log.with("SOURCE_GAP_BEGIN: gap_events=1 no_capture_yet=true last_capture_heartbeat_age_us=0 "
                       "resume_gap_ms=420 gap_hysteresis_ticks=6 gap_probe_hits=6 early_bridge_ms=35 "
                       "early_bridge_already_active=false"),
            "");
  ASSERT_GE(r.packet_times.size(), 8u);
  // The first eight packets all go out at time 0, before any sleep.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(r.packet_times[i], 0) << "packet " << i + 1;
  // Then one packet per 7981 us (on a 1 ms sleep grid): about 12 more in 100 ms.
  const uint64_t packets = r.heartbeat.primer_packets.load();
  // 100 ms at one packet per 7981 us is about 12.5 packets; with the 1 ms sleep grid the bounds
  // allow 11 to 14 after the first eight.
  EXPECT_GE(packets, 8u + 11u);
  EXPECT_LE(packets, 8u + 14u);
  // The reservoir holds exactly the primer's packets of 352 frames each, since no capture ran.
  EXPECT_EQ(r.reservoir.ingress_frames.load(), packets * 352u);
  EXPECT_TRUE(r.heartbeat.returned_from_gap.load());
  EXPECT_TRUE(r.heartbeat.ramp_pending.load());
  EXPECT_EQ(r.heartbeat.early_bridge_packets.load(), 0u);
  EXPECT_EQ(r.log.with("TRUE_GAP_PRIMER_PACKET: packets=1 "),
            "qoAP_ KSGAP7_PATCH4_WASAPI_TRUE_GAP_PRIMER_PACKET: packets=1 early_bridge_packets=0 "
            "source_owned_packets=0 real_renderable_packets=0 source_owned_allzero_packets=0 source_gap_active=true "
            "ramp_armed=true packet_frames=352 action=reservoir_ingest_only_streamhandle_owns_rtp_clock");
}

TEST(CapturePrimer, ShortPauseIsBridgedWithoutARamp) {
  PrimerRun r;
  r.heartbeat.last_capture_us = r.now;
  // A 100 ms pause from 50 ms to 150 ms: longer than the 35 ms bridge, far shorter than the 420 ms
  // gap.
  const int64_t pause_from = r.start + 50000;
  const int64_t pause_to = pause_from + 100000;
  r.capture_alive = [=](int64_t t) { return t < pause_from || t >= pause_to; };
  r.horizon = r.start + 400000;
  r.run();
  EXPECT_EQ(r.log.count("EARLY_CAPTURE_STALL_BRIDGE_BEGIN"), 1);
  EXPECT_NE(r.log.with("EARLY_CAPTURE_STALL_BRIDGE_BEGIN: bridge_events=1 no_capture_yet=false "), "");
  EXPECT_NE(r.log.with(" early_bridge_probe_hits=2 long_gap_ms=420 "), "");
  EXPECT_EQ(r.log.count("SOURCE_GAP_BEGIN"), 0);
  // A bridged stall leaves no ramp behind and no gap return, so the real audio resumes at full
  // level.
  EXPECT_FALSE(r.heartbeat.ramp_pending.load());
  EXPECT_FALSE(r.heartbeat.returned_from_gap.load());
  // The capture's return resets the bridge's probe count once.
  EXPECT_EQ(r.heartbeat.early_bridge_probe_resets.load(), 1u);
  const uint64_t packets = r.heartbeat.primer_packets.load();
  // Every packet in this run came from the bridge, none from a true gap.
  EXPECT_EQ(r.heartbeat.early_bridge_packets.load(), packets);
  // Bridging starts on the second 5 ms pass past 35 ms and ends as the
  // capture returns: roughly (100 - 40) ms of 7.98 ms packets.
  EXPECT_GE(packets, 6u);
  EXPECT_LE(packets, 10u);
  ASSERT_FALSE(r.packet_times.empty());
  // No packet before the pause is at least 35 ms old, so none before 85 ms.
  EXPECT_GE(r.packet_times.front(), 50000 + 35000);
  // The last packet lands within one packet period of the capture returning at 150 ms.
  EXPECT_LT(r.packet_times.back(), 150000 + 8000);
}

TEST(CapturePrimer, LongPauseBecomesATrueGapOnce) {
  PrimerRun r;
  r.heartbeat.last_capture_us = r.now;
  const int64_t pause_from = r.start + 50000;
  // A 2 s pause: first bridged as a stall, then turned into a true gap once it passes 420 ms.
  const int64_t pause_to = pause_from + 2000000;
  r.capture_alive = [=](int64_t t) { return t < pause_from || t >= pause_to; };
  r.horizon = r.start + 2500000;
  r.run();
  EXPECT_EQ(r.log.count("EARLY_CAPTURE_STALL_BRIDGE_BEGIN"), 1);
  EXPECT_EQ(r.log.count("SOURCE_GAP_BEGIN"), 1);
  const std::string gap = r.log.with("SOURCE_GAP_BEGIN");
  EXPECT_NE(gap.find("gap_events=1 no_capture_yet=false "), std::string::npos) << gap;
  EXPECT_NE(gap.find(" gap_probe_hits=6 early_bridge_ms=35 early_bridge_already_active=true "), std::string::npos)
      << gap;
  // Six probe hits at the gap threshold match the gap hysteresis ticks from the settings.
  EXPECT_EQ(r.heartbeat.gap_probe_hits.load(), 6u);
  EXPECT_TRUE(r.heartbeat.returned_from_gap.load());
  EXPECT_TRUE(r.heartbeat.ramp_pending.load());
  // About one packet per 7.98 ms over the 2 s gap, never faster.
  const uint64_t packets = r.heartbeat.primer_packets.load();
  // 2 s at 7981 us per packet is about 250; the upper bound of 252 allows the 1 ms grid but no
  // faster pacing.
  EXPECT_GE(packets, 230u);
  EXPECT_LE(packets, 252u);
  // Some packets came from the true gap after the bridge, so the bridge's count stays below the
  // total.
  EXPECT_LT(r.heartbeat.early_bridge_packets.load(), packets);
}

TEST(CapturePrimer, PacketLimitEndsThePrimerForTheSession) {
  PrimerRun r;
  // With no capture and a three-packet limit, the primer sends three packets and exits on its own.
  r.settings.max_packets = 3;
  r.run();
  EXPECT_EQ(r.heartbeat.primer_packets.load(), 3u);
  EXPECT_EQ(r.log.lines.back(),
            "qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_END: packets=3 real_renderable_packets=0 "
            "source_owned_allzero_packets=0 stopped=false primer_stop_requested=false max_packets=3 "
            "action=primer_thread_exit_session_stop_or_source_worker_end");
  // It ended on the limit, well before the horizon would mark the capture finished.
  EXPECT_LT(r.now, r.horizon);
}

TEST(CapturePrimer, RampHoldsThePrimerAndStopEndsIt) {
  PrimerRun r;
  // While a ramp is running the primer sends nothing and only counts its suppressed probes.
  r.heartbeat.ramp_active = true;
  r.horizon = r.start + 50000;
  r.run();
  EXPECT_EQ(r.heartbeat.primer_packets.load(), 0u);
  // 50 ms of 5 ms passes gives 10 suppressed probes.
  EXPECT_EQ(r.heartbeat.gap_probe_suppressed_by_ramp.load(), 10u);  // one per 5 ms pass

  PrimerRun s;
  // A stop already set ends the primer before any packet; its end line reports stopped=true.
  s.capture_stop = true;
  s.run();
  EXPECT_EQ(s.heartbeat.primer_packets.load(), 0u);
  EXPECT_NE(s.log.lines.back().find(" stopped=true primer_stop_requested=false "), std::string::npos);
}

// An exception of the primer's work (here a line whose log runs out of
// memory) never leaves its thread: without the primer a capture pause would
// starve the stream, so it says so, leaves the reason for the session and
// stops the capture.
TEST(CapturePrimer, AnExceptionStopsTheCaptureWithItsReason) {
  // One line from before any packet and one from the middle of the packet run; both must end the
  // capture with the failure reason.
  const std::vector<std::string> throwing_lines = {
      "qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_START:",
      "qoAP_ KSGAP7_PATCH4_WASAPI_TRUE_GAP_PRIMER_PACKET: packets=3 ",
  };
  for (const std::string& throwing : throwing_lines) {
    SCOPED_TRACE(throwing);
    PrimerRun r;
    r.throw_on = throwing;
    r.run();
    // Proves the throwing line was actually reached, so the checks below test the exception path.
    EXPECT_TRUE(r.throw_on.empty()) << "the line was not logged";
    EXPECT_TRUE(r.capture_stop.load());
    EXPECT_TRUE(r.failure.failed);
    EXPECT_EQ(r.failure.reason, "capture gap primer failed: std::bad_alloc");
    EXPECT_EQ(r.log.lines.back(),
              "qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_THREAD_EXCEPTION: what=\"std::bad_alloc\" "
              "action=end_live_source_with_error");
    // After the exception the primer logs its exception line instead of its usual end line.
    EXPECT_EQ(r.log.count("PRIMER_END"), 0);
    EXPECT_LT(r.now, r.horizon);  // it ended there, not at the session's end
  }
  // Only the end line after the capture finished fails: the capture ended
  // cleanly and keeps that outcome.
  PrimerRun r;
  // The end line is only logged after the horizon has marked the capture finished, so its failure
  // must leave the stop flag and the failure record untouched.
  r.throw_on = "qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_END:";
  r.run();
  EXPECT_TRUE(r.throw_on.empty()) << "the end line was not logged";
  EXPECT_TRUE(r.heartbeat.capture_finished.load());
  EXPECT_FALSE(r.capture_stop.load());
  EXPECT_FALSE(r.failure.failed);
  EXPECT_EQ(r.failure.reason, "");
  // The exception is still logged once even though the outcome of the capture stands.
  EXPECT_EQ(r.log.count("PRIMER_THREAD_EXCEPTION"), 1);
}

}  // namespace
}  // namespace qov
