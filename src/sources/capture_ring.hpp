#pragma once
// The state one live capture shares between PipeWire's callbacks and its
// consumer loop, and the rules of those callbacks, as plain code: the
// PipeWire glue (pw_capture_stream.cpp) only unpacks PipeWire's buffer and
// state events and calls the functions here, so the ring, the generations and
// the refusals are tested without a daemon.
//
// The ring is single-producer, single-consumer. The process callback
// (PipeWire's real-time data thread) is its only writer: it fills a whole
// slot and adds to queued_frames, then publishes the slot by storing
// write_index with release ordering. The consumer loop is its only reader: it
// loads write_index with acquire ordering before it reads a slot, and stores
// read_index with release ordering after it has read the slot and subtracted
// its frames, so the writer never reuses a slot still being read.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sources/source_types.hpp"

namespace qov {

inline constexpr uint32_t kCaptureRingSlots = 128;
inline constexpr uint32_t kSlotMaxFrames = 8192;
inline constexpr uint32_t kSlotMaxChannels = 8;
inline constexpr uint32_t kSpaAudioFormatF32LE = 283;  // SPA_AUDIO_FORMAT_F32_LE
inline constexpr uint32_t kUnnegotiatedRate = 48000;

struct alignas(64) GalsRingSlot {
  float samples[kSlotMaxFrames * kSlotMaxChannels];
  uint32_t frames = 0;
  uint32_t sample_rate = kUnnegotiatedRate;
  uint16_t channels = 2;
  uint64_t generation = 1;
  uint64_t device_position = 0;
  int64_t time_us = 0;
  bool epoch_first_block = false;
  bool discontinuity = false;
};

// The stream's states, numbered as PipeWire numbers them.
enum class CaptureStreamState : int {
  Error = -1,
  Unconnected = 0,
  Connecting = 1,
  Paused = 2,
  Streaming = 3,
};

// One buffer as PipeWire handed it over: the first data block's memory and
// chunk. `data` is null when the buffer has no data block, memory or chunk.
struct CaptureBufferView {
  const uint8_t* data = nullptr;
  uint32_t maxsize = 0;
  uint32_t chunk_offset = 0;
  uint32_t chunk_size = 0;
  int32_t chunk_stride = 0;
  uint64_t stream_time_ns = 0;  // the stream's monotonic time, 0 when it has none yet
};

struct PipeWireCaptureData {
  explicit PipeWireCaptureData(CaptureLogger logger_copy = {});
  PipeWireCaptureData(const PipeWireCaptureData&) = delete;
  PipeWireCaptureData& operator=(const PipeWireCaptureData&) = delete;

  std::unique_ptr<GalsRingSlot[]> ring;
  alignas(64) std::atomic<uint64_t> write_index{0};
  alignas(64) std::atomic<uint64_t> read_index{0};
  alignas(64) std::atomic<uint64_t> queued_frames{0};
  uint64_t frame_budget = 96000;  // set before the stream connects, read-only afterwards
  std::atomic<uint64_t> high_water_slots{0};
  std::atomic<uint64_t> high_water_frames{0};

  std::condition_variable state_cv;  // notified on every state change, waited on with error_mutex
  std::atomic<bool> failed{false};
  std::atomic<bool> ready{false};
  std::atomic<bool> streaming{false};
  std::atomic<bool> has_streamed{false};
  std::atomic<bool> stopping{false};
  bool allow_reconnect = true;  // set before the stream connects
  std::atomic<int64_t> unconnected_since_us{0};
  std::atomic<int> stream_state{static_cast<int>(CaptureStreamState::Unconnected)};

  std::atomic<uint64_t> reconnect_waits{0};
  std::atomic<uint64_t> reconnect_timeouts{0};
  std::atomic<uint64_t> default_rebinds{0};
  std::atomic<uint64_t> quiet_packets{0};
  std::atomic<uint64_t> real_packets{0};
  std::atomic<uint64_t> generation{1};
  std::atomic<uint64_t> frame_position{0};
  std::atomic<bool> epoch_reset_pending{true};
  std::atomic<bool> discontinuity_pending{false};
  std::atomic<uint64_t> process_callbacks{0};
  std::atomic<uint64_t> process_frames{0};
  std::atomic<uint64_t> unsupported_format_callbacks{0};
  std::atomic<uint64_t> unsupported_channel_callbacks{0};
  std::atomic<uint64_t> oversized_drops{0};
  std::atomic<uint64_t> frame_budget_drops{0};
  std::atomic<uint64_t> ring_full_drops{0};
  std::atomic<uint64_t> stale_generation_drops{0};
  std::atomic<uint64_t> nonfinite_samples{0};
  std::atomic<uint64_t> consumer_idle_polls{0};

  std::mutex error_mutex;  // guards `error`; also the mutex of the link wait
  std::string error;
  // The negotiated format packed into one word, so the real-time thread reads
  // sample format, channels and rate of one negotiation together:
  // format << 48 | channels << 32 | rate. 0 until a format is negotiated.
  std::atomic<uint64_t> format{0};
  std::string bound_sink;
  std::string endpoint_label;
  CaptureLogger logger;
};

uint64_t pack_capture_format(uint32_t format_id, uint32_t rate, uint32_t channels);
uint32_t capture_format_id(uint64_t packed);
uint32_t capture_format_rate(uint64_t packed);
uint32_t capture_format_channels(uint64_t packed);

// Hands one line to the state's logger when it has one.
void capture_emit(PipeWireCaptureData& data, const std::string& line);

// The process callback's work on one buffer (real-time thread): copies it
// into the next slot or counts why not. `steady_now_ns` stands in for the
// stream time when the stream has none. No lock, no allocation, no logging.
void capture_accept_buffer(PipeWireCaptureData& data, const CaptureBufferView& buffer, uint64_t steady_now_ns);

// Consumer side: the slot at read_index, or null while the ring is empty.
const GalsRingSlot* capture_ring_front(const PipeWireCaptureData& data);
// Consumer side: gives the front slot back (its frames leave queued_frames,
// then read_index advances).
void capture_ring_pop(PipeWireCaptureData& data);

// The two callbacks below run on PipeWire's thread-loop thread, inside
// PipeWire's C code, which no exception may unwind through. What their work
// throws (a line that cannot be built or logged) fails the capture instead,
// with the error "PipeWire <event> callback threw: <what>" and the line
// PIPEWIRE_CAPTURE_EXCEPTION; the capture then ends with that error.

// The param-changed callback for a parsed raw-audio format.
void capture_note_format(PipeWireCaptureData& data, uint32_t format_id, uint32_t rate, uint32_t channels) noexcept;

// The state-changed callback. The names are PipeWire's own names of the two
// states; `error` may be null. A failure leaves the rest of the change
// unapplied: the capture ends on the failure.
void capture_apply_state_change(PipeWireCaptureData& data, CaptureStreamState old_state, CaptureStreamState state,
                                const char* old_name, const char* new_name, const char* error,
                                int64_t steady_now_us) noexcept;

// Stores `reason` as the error and raises `failed` under error_mutex, then
// wakes the link wait. Only the first failure of a capture sets the error
// (the state callback's failures keep the same rule): a later one leaves the
// first reason, or the fixed error of a failure without one, in place.
void capture_fail(PipeWireCaptureData& data, const std::string& reason);

// Raises `failed` and wakes the link wait without touching the error: for a
// failure whose reason could not be built (for want of memory).
void capture_fail_without_reason(PipeWireCaptureData& data) noexcept;

// The error of a capture that failed without a reason: a failure never reads
// as a clean end.
inline constexpr const char* kCaptureFailedWithoutReason =
    "capture failed on an exception whose reason could not be built";

// The error; kCaptureFailedWithoutReason for a failed capture with none.
std::string capture_error_text(PipeWireCaptureData& data);

// The wait for the stream to link, after it was connected: until it is ready
// or failed, or `stop` rises, or `wait` has passed. The stream's flags change
// under error_mutex and notify state_cv, so no change is missed; `stop` is
// the caller's flag and notifies nothing, so the wait runs in short slices
// and sees a stop within one slice. `connection_lost` (may be empty) names a
// lost daemon connection, which fails the capture with that text.
enum class CaptureLinkOutcome { Ready, Failed, Stopped, TimedOut };
CaptureLinkOutcome capture_wait_for_link(PipeWireCaptureData& data, const std::atomic<bool>& stop,
                                         std::chrono::milliseconds wait,
                                         const std::function<std::string()>& connection_lost);

}  // namespace qov
