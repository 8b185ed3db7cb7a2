// The real-time side of a capture without a daemon: the process callback's
// refusals and slot filling, the capture generations, the state callback and
// the link wait.
#include "sources/capture_ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qov {
namespace {

using namespace std::chrono_literals;

// A buffer of `frames` frames of `channels` floats, frame f channel c holding
// f * 10 + c, laid out with `stride` bytes per frame.
struct FakeBuffer {
  // Owns the memory; view points into it, so a FakeBuffer must outlive any call given its view.
  std::vector<uint8_t> bytes;
  CaptureBufferView view;
  FakeBuffer(uint32_t frames, uint32_t channels, uint32_t stride = 0, float base = 0.0f) {
    const uint32_t s = stride != 0 ? stride : 4 * channels;
    // Bytes past each frame's samples keep 0xEE, so only the channel samples hold the test values.
    bytes.assign(static_cast<std::size_t>(frames) * s, 0xEE);
    for (uint32_t f = 0; f < frames; ++f) {
      for (uint32_t c = 0; c < channels; ++c) {
        const float v = base + static_cast<float>(f * 10 + c);
        std::memcpy(&bytes[static_cast<std::size_t>(f) * s + 4 * c], &v, 4);
      }
    }
    view.data = bytes.data();
    view.maxsize = static_cast<uint32_t>(bytes.size());
    view.chunk_offset = 0;
    view.chunk_size = static_cast<uint32_t>(bytes.size());
    // The stride argument goes into the view, not s: a default-built buffer passes 0, the packed
    // case, which the capture accepts.
    view.chunk_stride = static_cast<int32_t>(stride);
    // 5,000,000 ns of stream time shows up in a slot as time_us 5000.
    view.stream_time_ns = 5000000;
  }
};

// Returns capture state with a float format already noted and a budget of 5632 queued frames; a
// buffer is refused until a format has been noted.
std::unique_ptr<PipeWireCaptureData> negotiated(uint32_t channels = 2, uint32_t rate = 44100) {
  auto d = std::make_unique<PipeWireCaptureData>();
  d->frame_budget = 5632;
  capture_note_format(*d, kSpaAudioFormatF32LE, rate, channels);
  return d;
}

// Both indexes only grow, so their difference is the number of slots written and not yet popped.
uint64_t slots(const PipeWireCaptureData& d) { return d.write_index.load() - d.read_index.load(); }

TEST(CaptureRing, RefusalTable) {
  struct Case {
    const char* what;
    uint32_t channels;
    uint32_t frames;
    uint64_t queued_before;  // frames put in first (in one buffer)
    // When false, no format is noted and the buffer is refused before any other check.
    bool negotiate;
    // expected
    bool written;
    uint64_t format_drops, channel_drops, oversized, budget_drops;
  } cases[] = {
      {"accepted", 2, 1000, 0, true, true, 0, 0, 0, 0},
      {"no format yet", 2, 1000, 0, false, false, 1, 0, 0, 0},
      {"8192 frames fit", 2, 8192, 0, true, true, 0, 0, 0, 0},
      {"8193 frames oversized", 2, 8193, 0, true, false, 0, 0, 1, 0},
      {"nine channels", 9, 100, 0, true, false, 0, 1, 0, 0},
      {"over the budget with frames queued", 2, 2000, 4000, true, false, 0, 0, 0, 1},
      {"within the budget", 2, 1632, 4000, true, true, 0, 0, 0, 0},
      {"empty ring takes any size", 2, 8000, 0, true, true, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = std::make_unique<PipeWireCaptureData>();
    d->frame_budget = 5632;
    if (c.negotiate) capture_note_format(*d, kSpaAudioFormatF32LE, 44100, c.channels);
    // The prefill goes in as one buffer. With 4000 frames queued, 2000 more make 6000 > 5632 and
    // are refused, while 1632 make exactly 5632 and fit.
    if (c.queued_before > 0) {
      FakeBuffer first(static_cast<uint32_t>(c.queued_before), c.channels);
      capture_accept_buffer(*d, first.view, 1);
      ASSERT_EQ(d->queued_frames.load(), c.queued_before);
    }
    const uint64_t before = slots(*d);
    FakeBuffer b(c.frames, c.channels);
    capture_accept_buffer(*d, b.view, 1);
    EXPECT_EQ(slots(*d) - before, c.written ? 1u : 0u);
    EXPECT_EQ(d->unsupported_format_callbacks.load(), c.format_drops);
    EXPECT_EQ(d->unsupported_channel_callbacks.load(), c.channel_drops);
    EXPECT_EQ(d->oversized_drops.load(), c.oversized);
    EXPECT_EQ(d->frame_budget_drops.load(), c.budget_drops);
    // A refusal after the format is known marks the next written slot as discontinuous; a buffer
    // refused for having no format does not.
    const bool refused_after_format = !c.written && c.negotiate;
    EXPECT_EQ(d->discontinuity_pending.load(), refused_after_format);
    // Buffers past the format check count as callbacks, refused or not.
    EXPECT_EQ(d->process_callbacks.load(), (c.negotiate ? 1u : 0u) + (c.queued_before > 0 ? 1u : 0u));
  }
}

TEST(CaptureRing, FullRingRefusesAndTheNextSlotCarriesTheDiscontinuity) {
  auto d = negotiated();
  // A budget this large leaves the 128 slots as the only limit.
  d->frame_budget = 1u << 30;
  FakeBuffer b(16, 2);
  for (uint32_t i = 0; i < kCaptureRingSlots; ++i) capture_accept_buffer(*d, b.view, 1);
  EXPECT_EQ(slots(*d), 128u);
  capture_accept_buffer(*d, b.view, 1);
  EXPECT_EQ(d->ring_full_drops.load(), 1u);
  EXPECT_EQ(slots(*d), 128u);
  EXPECT_EQ(d->high_water_slots.load(), 128u);
  // The high-water marks keep the fullest the ring got: 128 slots of 16 frames, or 2048 frames.
  EXPECT_EQ(d->high_water_frames.load(), 128u * 16u);
  // Free one slot; the next written slot says something was lost before it.
  const GalsRingSlot* front = capture_ring_front(*d);
  ASSERT_NE(front, nullptr);
  EXPECT_TRUE(front->epoch_first_block);  // the capture's first slot
  capture_ring_pop(*d);
  capture_accept_buffer(*d, b.view, 1);
  // write_index counts every slot ever written, so the last one sits at (write_index - 1) modulo
  // the slot count.
  const GalsRingSlot& written = d->ring[(d->write_index.load() - 1) % kCaptureRingSlots];
  EXPECT_TRUE(written.discontinuity);
  EXPECT_FALSE(written.epoch_first_block);
  EXPECT_FALSE(d->discontinuity_pending.load());
}

TEST(CaptureRing, SlotContentsStridesAndTimes) {
  auto d = negotiated(2, 48000);
  // A 16-byte chunk stride for two channels: 8 bytes of each frame are copied.
  FakeBuffer strided(4, 2, 16);
  strided.view.stream_time_ns = 0;  // no stream time yet: the steady clock stands in
  // With no stream time, the nanosecond value passed here is used: 7,000,000 ns gives time_us
  // 7000.
  capture_accept_buffer(*d, strided.view, 7000000);
  const GalsRingSlot* s = capture_ring_front(*d);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->frames, 4u);
  EXPECT_EQ(s->channels, 2);
  EXPECT_EQ(s->sample_rate, 48000u);
  EXPECT_EQ(s->time_us, 7000);
  EXPECT_EQ(s->device_position, 0u);
  // Frame f, channel c holds f * 10 + c; the padding bytes of each 16-byte stride are left out.
  const std::vector<float> expect = {0, 1, 10, 11, 20, 21, 30, 31};
  EXPECT_EQ(std::vector<float>(s->samples, s->samples + 8), expect);
  capture_ring_pop(*d);
  // Popping the slot takes its 4 frames back off the queued count.
  EXPECT_EQ(d->queued_frames.load(), 0u);

  FakeBuffer next(3, 2);
  capture_accept_buffer(*d, next.view, 1);
  s = capture_ring_front(*d);
  ASSERT_NE(s, nullptr);
  // The device position runs on in frames: the first buffer's 4 frames put the second buffer at 4.
  EXPECT_EQ(s->device_position, 4u);
  EXPECT_EQ(s->time_us, 5000);

  // A stride smaller than a frame, or fewer bytes than a stride: given back silently.
  FakeBuffer narrow(4, 2);
  // A 4-byte stride is shorter than an 8-byte frame of two floats.
  narrow.view.chunk_stride = 4;
  capture_accept_buffer(*d, narrow.view, 1);
  FakeBuffer tiny(1, 2);
  // 7 bytes hold less than one 8-byte frame.
  tiny.view.chunk_size = 7;
  capture_accept_buffer(*d, tiny.view, 1);
  // A chunk that claims more than the memory holds is cut at the memory's end.
  FakeBuffer cut(4, 2);
  cut.view.chunk_offset = 16;
  cut.view.chunk_size = 1000;
  // The memory is 32 bytes, so from offset 16 only 16 bytes are read: two frames, starting at
  // frame 2.
  capture_accept_buffer(*d, cut.view, 1);
  EXPECT_EQ(d->process_callbacks.load(), 3u);  // the strided, the next and the cut buffer
  EXPECT_EQ(slots(*d), 2u);
  capture_ring_pop(*d);
  s = capture_ring_front(*d);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->frames, 2u);
  // Frame 2, channel 0 holds 20.
  EXPECT_FLOAT_EQ(s->samples[0], 20.0f);
  CaptureBufferView none;  // no data block
  capture_accept_buffer(*d, none, 1);
  EXPECT_EQ(d->process_callbacks.load(), 3u);
}

// State callback table: each row applies one change and shows the flags after it.
TEST(CaptureRing, StateChangeTable) {
  using S = CaptureStreamState;
  // from, to and error go in; ready, streaming, failed, generation and the unconnected stamp are
  // the expected values after the change.
  struct Step {
    S from, to;
    const char* error;
    bool ready, streaming, failed;
    uint64_t generation;
    int64_t unconnected_since;
  };
  // Runs the steps on one fresh state and returns the error text left at the end. The trace bumps
  // i first, so step k gets time 1000 + k + 1 and the disconnection at index 5 is stamped 1006.
  auto run = [](bool allow_reconnect, std::initializer_list<Step> steps, std::vector<std::string>& lines) {
    PipeWireCaptureData d([&lines](const std::string& l) { lines.push_back(l); });
    d.allow_reconnect = allow_reconnect;
    int i = 0;
    for (const Step& s : steps) {
      SCOPED_TRACE("step " + std::to_string(i++));
      capture_apply_state_change(d, s.from, s.to, "old", "new", s.error, 1000 + i);
      EXPECT_EQ(d.ready.load(), s.ready);
      EXPECT_EQ(d.streaming.load(), s.streaming);
      EXPECT_EQ(d.failed.load(), s.failed);
      EXPECT_EQ(d.generation.load(), s.generation);
      EXPECT_EQ(d.unconnected_since_us.load(), s.unconnected_since);
    }
    return capture_error_text(d);
  };
  // With reconnection allowed, a disconnection fails nothing: it stamps the time and clears ready.
  // An Unconnected-to-Unconnected step keeps the first stamp, and resuming streaming clears it and
  // starts generation 3.
  std::vector<std::string> lines;
  // The first STREAMING starts no generation; PAUSED then STREAMING again does.
  EXPECT_EQ(run(true,
                {{S::Unconnected, S::Connecting, nullptr, false, false, false, 1, 0},
                 {S::Connecting, S::Paused, nullptr, true, false, false, 1, 0},
                 {S::Paused, S::Streaming, nullptr, true, true, false, 1, 0},
                 {S::Streaming, S::Paused, nullptr, true, false, false, 1, 0},
                 {S::Paused, S::Streaming, nullptr, true, true, false, 2, 0},
                 {S::Streaming, S::Unconnected, "gone", false, false, false, 2, 1006},
                 {S::Unconnected, S::Unconnected, nullptr, false, false, false, 2, 1006},
                 {S::Unconnected, S::Streaming, nullptr, true, true, false, 3, 0}},
                lines),
            "");
  // Each change writes one line. The disconnection at index 5 also writes the reconnect-wait line,
  // which is why that line is lines[6].
  EXPECT_EQ(lines[0], "qoVASKgtk PIPEWIRE_STREAM_STATE: from=old to=new");
  EXPECT_EQ(lines[5], "qoVASKgtk PIPEWIRE_STREAM_STATE: from=old to=new error=\"gone\"");
  EXPECT_EQ(lines[6], "qoVASKgtk ALPHA13_PIPEWIRE_RECONNECT_WAIT: grace_ms=750 policy=bounded_capture_rebuild "
                      "stream_preserved_temporarily=true");
  // Without reconnection, the same disconnection fails the capture with a fixed text. An error
  // state whose error is null or empty also gets a fixed text; a non-empty one is kept as given.
  lines.clear();
  EXPECT_EQ(run(false,
                {{S::Connecting, S::Streaming, nullptr, true, true, false, 1, 0},
                 {S::Streaming, S::Unconnected, nullptr, false, false, true, 1, 0}},
                lines),
            "PipeWire stream disconnected");
  EXPECT_EQ(run(true, {{S::Connecting, S::Error, nullptr, false, false, true, 1, 0}}, lines),
            "PipeWire stream entered error state");
  EXPECT_EQ(run(true, {{S::Connecting, S::Error, "", false, false, true, 1, 0}}, lines),
            "PipeWire stream entered error state");
  EXPECT_EQ(run(true, {{S::Paused, S::Error, "no node", false, false, true, 1, 0}}, lines), "no node");
}

// The two callbacks run inside PipeWire's C code: what their line throws
// never leaves them. The capture fails with the reason, which a waiting link
// wait sees at once, and the line says so.
TEST(CaptureRing, AnExceptionInACallbackFailsTheCapture) {
  using S = CaptureStreamState;
  struct Row {
    const char* name;
    std::function<void()> fault;  // thrown by the logger on the callback's own line
    std::function<void(PipeWireCaptureData&)> callback;
    const char* event;
    std::string error;
  };
  // Each callback writes exactly one line of its own, and that is the line on which the logger
  // throws.
  const auto format = [](PipeWireCaptureData& d) { capture_note_format(d, kSpaAudioFormatF32LE, 48000, 2); };
  const auto paused = [](PipeWireCaptureData& d) {
    capture_apply_state_change(d, S::Connecting, S::Paused, "connecting", "paused", nullptr, 1);
  };
  const std::vector<Row> rows = {
      {"the format line runs out of memory", [] { throw std::bad_alloc(); }, format, "param_changed",
       "PipeWire param_changed callback threw: std::bad_alloc"},
      {"the state line throws", [] { throw std::runtime_error("no log"); }, paused, "state_changed",
       "PipeWire state_changed callback threw: no log"},
      {"the state line throws a non-standard exception", [] { throw 7; }, paused, "state_changed",
       "PipeWire state_changed callback threw a non-standard exception"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> lines;
    bool thrown = false;
    // The logger records each line before throwing and throws only once, so the exception line
    // that follows is kept: two lines in all.
    PipeWireCaptureData d([&](const std::string& l) {
      lines.push_back(l);
      if (!thrown) {
        thrown = true;
        row.fault();
      }
    });
    std::atomic<bool> stop{false};
    // The 60 s limit against the 30 s check shows that the failure woke the wait rather than a
    // time-out.
    std::thread waiter([&] { EXPECT_EQ(capture_wait_for_link(d, stop, 60s, {}), CaptureLinkOutcome::Failed); });
    // Gives the waiter time to block before the callback runs, so the wake-up itself is tested.
    std::this_thread::sleep_for(30ms);
    const auto t0 = std::chrono::steady_clock::now();
    row.callback(d);
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    EXPECT_TRUE(d.failed.load());
    EXPECT_EQ(capture_error_text(d), row.error);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "qoVASKgtk PIPEWIRE_CAPTURE_EXCEPTION: callback=" + std::string(row.event) + " reason=\"" +
                            row.error + "\" action=stop_capture_with_error");
  }
}

// The error a capture ends with is its first failure's reason: what fails
// after it (the stream torn down, the consumer giving up, the daemon gone)
// follows from it and must not hide it from the user. A first failure
// without a reason keeps the fixed error of one.
TEST(CaptureRing, TheFirstFailureKeepsItsReason) {
  using S = CaptureStreamState;
  using Step = std::function<void(PipeWireCaptureData&)>;
  // Each step is one way the capture can fail; a row applies its steps in order, and the first
  // failure's text must survive the rest.
  const auto fail = [](const char* reason) -> Step {
    return [reason](PipeWireCaptureData& d) { capture_fail(d, reason); };
  };
  const Step without_reason = [](PipeWireCaptureData& d) { capture_fail_without_reason(d); };
  const auto stream_error = [](const char* error) -> Step {
    return [error](PipeWireCaptureData& d) {
      capture_apply_state_change(d, S::Streaming, S::Error, "streaming", "error", error, 1);
    };
  };
  const Step disconnected = [](PipeWireCaptureData& d) {
    d.allow_reconnect = false;
    capture_apply_state_change(d, S::Streaming, S::Unconnected, "streaming", "unconnected", nullptr, 1);
  };
  // A link wait whose probe reports the connection lost fails the capture with the probe's text.
  const Step daemon_lost = [](PipeWireCaptureData& d) {
    const std::atomic<bool> stop{false};
    EXPECT_EQ(capture_wait_for_link(d, stop, 50ms, [] { return std::string("PipeWire connection lost: gone"); }),
              CaptureLinkOutcome::Failed);
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"a later reason", {fail("first"), fail("second")}, "first"},
      {"the stream's error after the consumer's",
       {fail("ALPHA10 capture callback stalled"), stream_error("node gone")}, "ALPHA10 capture callback stalled"},
      {"the consumer's after the stream's error", {stream_error("no node"), fail("ALPHA10 capture callback stalled")},
       "no node"},
      {"a second stream error", {stream_error(nullptr), stream_error("later")}, "PipeWire stream entered error state"},
      {"the consumer's after a disconnection", {disconnected, fail("default sink changed")},
       "PipeWire stream disconnected"},
      {"a disconnection after the consumer's", {fail("default sink changed"), disconnected}, "default sink changed"},
      {"the daemon lost after a reason", {fail("first"), daemon_lost}, "first"},
      {"a failure without a reason after a reason", {fail("first"), without_reason}, "first"},
      {"a reason after a failure without one", {without_reason, fail("later"), stream_error("later still")},
       kCaptureFailedWithoutReason},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PipeWireCaptureData d;
    for (const Step& step : row.steps) step(d);
    EXPECT_TRUE(d.failed.load());
    EXPECT_EQ(capture_error_text(d), row.error);
  }
}

TEST(CaptureRing, UnconnectedWhileStoppingOnlyClearsStreaming) {
  PipeWireCaptureData d;
  capture_apply_state_change(d, CaptureStreamState::Paused, CaptureStreamState::Streaming, "", "", nullptr, 1);
  // Stopping is set after the capture has streamed. The pending reset is cleared so the check
  // below shows the change did not set it.
  d.stopping = true;
  d.epoch_reset_pending = false;
  capture_apply_state_change(d, CaptureStreamState::Streaming, CaptureStreamState::Unconnected, "", "", nullptr, 2);
  EXPECT_FALSE(d.streaming.load());
  EXPECT_TRUE(d.ready.load());
  EXPECT_FALSE(d.failed.load());
  EXPECT_EQ(d.unconnected_since_us.load(), 0);
  EXPECT_EQ(d.reconnect_waits.load(), 0u);
  EXPECT_FALSE(d.epoch_reset_pending.load());
}

TEST(CaptureRing, NewGenerationMarksItsFirstTwoSlots) {
  auto d = negotiated();
  FakeBuffer b(8, 2);
  // Paused to Streaming on fresh state is the first streaming, so generation 1 is kept.
  capture_apply_state_change(*d, CaptureStreamState::Paused, CaptureStreamState::Streaming, "", "", nullptr, 1);
  capture_accept_buffer(*d, b.view, 1);  // generation 1, first of the capture
  capture_accept_buffer(*d, b.view, 1);
  capture_apply_state_change(*d, CaptureStreamState::Streaming, CaptureStreamState::Paused, "", "", nullptr, 1);
  // Streaming again after a pause starts generation 2.
  capture_apply_state_change(*d, CaptureStreamState::Paused, CaptureStreamState::Streaming, "", "", nullptr, 1);
  for (int i = 0; i < 3; ++i) capture_accept_buffer(*d, b.view, 1);
  // Generation 2's first slot starts its epoch, and its first two slots carry the discontinuity
  // while the third does not. Generation 1's first slot is the capture's first and carries none.
  struct Expect {
    uint64_t generation;
    bool first;
    bool discontinuity;
  } expect[] = {{1, true, false}, {1, false, false}, {2, true, true}, {2, false, true}, {2, false, false}};
  for (const auto& e : expect) {
    const GalsRingSlot* s = capture_ring_front(*d);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->generation, e.generation);
    EXPECT_EQ(s->epoch_first_block, e.first);
    EXPECT_EQ(s->discontinuity, e.discontinuity);
    capture_ring_pop(*d);
  }
  // All five slots are consumed, so the front is null.
  EXPECT_EQ(capture_ring_front(*d), nullptr);
}

TEST(CaptureLinkWait, OutcomesAndNoLostWakeUp) {
  std::atomic<bool> stop{false};
  {
    // Ready set by another thread while the wait runs: it returns at once,
    // long before the deadline.
    PipeWireCaptureData d;
    std::thread t([&d] {
      std::this_thread::sleep_for(30ms);
      capture_apply_state_change(d, CaptureStreamState::Connecting, CaptureStreamState::Paused, "", "", nullptr, 1);
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(capture_wait_for_link(d, stop, 60s, {}), CaptureLinkOutcome::Ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    t.join();
  }
  {
    // The caller's stop notifies nothing; the wait still sees it promptly.
    PipeWireCaptureData d;
    std::thread t([&stop] {
      std::this_thread::sleep_for(30ms);
      stop = true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(capture_wait_for_link(d, stop, 60s, {}), CaptureLinkOutcome::Stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    t.join();
    stop = false;
  }
  {
    PipeWireCaptureData d;
    // Nothing becomes ready, failed or stopped within 50 ms, so the wait times out.
    EXPECT_EQ(capture_wait_for_link(d, stop, 50ms, {}), CaptureLinkOutcome::TimedOut);
    capture_fail(d, "boom");
    d.ready = true;  // failed wins over ready
    EXPECT_EQ(capture_wait_for_link(d, stop, 50ms, {}), CaptureLinkOutcome::Failed);
  }
  {
    PipeWireCaptureData d;
    stop = true;
    d.ready = true;  // stop wins over ready
    EXPECT_EQ(capture_wait_for_link(d, stop, 50ms, {}), CaptureLinkOutcome::Stopped);
    stop = false;
    // With stop cleared and a probe reporting a lost connection, the wait fails and the probe's
    // text becomes the error.
    EXPECT_EQ(capture_wait_for_link(d, stop, 50ms, [] { return std::string("PipeWire connection lost: x"); }),
              CaptureLinkOutcome::Failed);
    EXPECT_EQ(capture_error_text(d), "PipeWire connection lost: x");
  }
}

// The producer publishes a whole slot before its index: a consumer thread
// racing it sees every slot complete (run under the sanitizers; a torn slot
// fails the check).
TEST(CaptureRing, ConcurrentProducerAndConsumerSeeWholeSlots) {
  auto d = negotiated();
  d->frame_budget = 1u << 30;
  constexpr uint32_t kBuffers = 20000;
  std::thread producer([&d] {
    for (uint32_t i = 0; i < kBuffers; ++i) {
      // Each buffer's samples are offset by (i mod 4096) × 1000, so a slot shows which buffer it
      // came from; the largest value, 4,095,631, is still exact in a float.
      FakeBuffer b(64, 2, 0, static_cast<float>(i % 4096) * 1000.0f);
      while (d->write_index.load() - d->read_index.load() >= kCaptureRingSlots) std::this_thread::yield();
      capture_accept_buffer(*d, b.view, 1);
    }
  });
  uint32_t seen = 0;
  while (seen < kBuffers) {
    const GalsRingSlot* s = capture_ring_front(*d);
    if (s == nullptr) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(s->frames, 64u);
    const float base = static_cast<float>(seen % 4096) * 1000.0f;
    ASSERT_EQ(s->samples[0], base);
    // Sample 127 is frame 63, channel 1: 63 * 10 + 1 = 631 above the base.
    ASSERT_EQ(s->samples[127], base + 631.0f);
    capture_ring_pop(*d);
    ++seen;
  }
  producer.join();
  EXPECT_EQ(d->ring_full_drops.load(), 0u);
  // Every pop gave its frames back, so nothing is left queued.
  EXPECT_EQ(d->queued_frames.load(), 0u);
}

}  // namespace
}  // namespace qov
