#include "sources/capture_ring.hpp"

#include <algorithm>
#include <cstring>

#include "core/contained.hpp"

namespace qov {
namespace {

void raise_to(std::atomic<uint64_t>& mark, uint64_t value) {
  uint64_t seen = mark.load(std::memory_order_relaxed);
  while (value > seen && !mark.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

// The slots' headers start at their defaults; their sample arrays are left
// untouched: a slot's samples are read only after the producer wrote them,
// and the pages of the 32 MiB ring that no buffer ever reaches are never
// committed.
PipeWireCaptureData::PipeWireCaptureData(CaptureLogger logger_copy)
    : ring(new GalsRingSlot[kCaptureRingSlots]), logger(std::move(logger_copy)) {}

uint64_t pack_capture_format(uint32_t format_id, uint32_t rate, uint32_t channels) {
  return (static_cast<uint64_t>(format_id & 0xFFFFu) << 48) | (static_cast<uint64_t>(channels & 0xFFFFu) << 32) |
         rate;
}
uint32_t capture_format_id(uint64_t packed) { return static_cast<uint32_t>(packed >> 48); }
uint32_t capture_format_rate(uint64_t packed) { return static_cast<uint32_t>(packed & 0xFFFFFFFFu); }
uint32_t capture_format_channels(uint64_t packed) { return static_cast<uint32_t>((packed >> 32) & 0xFFFFu); }

void capture_emit(PipeWireCaptureData& data, const std::string& line) {
  if (data.logger) data.logger(line);
}

void capture_accept_buffer(PipeWireCaptureData& d, const CaptureBufferView& buf, uint64_t steady_now_ns) {
  if (buf.data == nullptr) return;
  const uint64_t fmt = d.format.load(std::memory_order_acquire);
  uint32_t channels = capture_format_channels(fmt);
  if (channels == 0) channels = 2;
  const uint32_t expected_stride = 4u * channels;
  uint32_t stride = expected_stride;
  if (buf.chunk_stride > 0) {
    if (static_cast<uint32_t>(buf.chunk_stride) < expected_stride) return;
    stride = static_cast<uint32_t>(buf.chunk_stride);
  }
  const uint32_t offset = std::min(buf.chunk_offset, buf.maxsize);
  const uint32_t size = std::min(buf.chunk_size, buf.maxsize - offset);
  if (size < stride) return;
  if (capture_format_id(fmt) != kSpaAudioFormatF32LE) {
    d.unsupported_format_callbacks.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  const uint32_t n = size / stride;
  d.process_callbacks.fetch_add(1, std::memory_order_relaxed);
  d.process_frames.fetch_add(n, std::memory_order_relaxed);
  const uint64_t position = d.frame_position.fetch_add(n, std::memory_order_relaxed);

  auto refuse = [&d](std::atomic<uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
    d.discontinuity_pending.store(true, std::memory_order_relaxed);
  };
  if (channels > kSlotMaxChannels) return refuse(d.unsupported_channel_callbacks);
  if (n > kSlotMaxFrames) return refuse(d.oversized_drops);
  const uint64_t queued = d.queued_frames.load(std::memory_order_relaxed);
  if (queued != 0 && queued + n > d.frame_budget) return refuse(d.frame_budget_drops);
  const uint64_t w = d.write_index.load(std::memory_order_relaxed);
  // Acquire: the consumer has finished reading every slot before read_index.
  const uint64_t r = d.read_index.load(std::memory_order_acquire);
  if (w - r > kCaptureRingSlots - 1) return refuse(d.ring_full_drops);

  GalsRingSlot& slot = d.ring[w % kCaptureRingSlots];
  slot.frames = n;
  slot.channels = static_cast<uint16_t>(channels);
  const uint32_t rate = capture_format_rate(fmt);
  slot.sample_rate = rate != 0 ? rate : kUnnegotiatedRate;
  // Take the epoch flag before the generation: a new generation begun in
  // between then marks this slot and the next one as first of an epoch,
  // rather than the old generation's slot (dropped as stale) taking the mark.
  const bool first = d.epoch_reset_pending.exchange(false, std::memory_order_acq_rel);
  slot.generation = d.generation.load(std::memory_order_acquire);
  slot.epoch_first_block = first;
  if (first && slot.generation > 1) {
    slot.discontinuity = true;
  } else {
    slot.discontinuity = d.discontinuity_pending.exchange(false, std::memory_order_acq_rel);
  }
  const uint64_t time_ns = buf.stream_time_ns != 0 ? buf.stream_time_ns : steady_now_ns;
  slot.time_us = static_cast<int64_t>(time_ns / 1000u);
  slot.device_position = position;

  const uint8_t* src = buf.data + offset;
  const uint32_t packed = 4u * channels;
  if (stride == packed) {
    std::memcpy(slot.samples, src, static_cast<std::size_t>(n) * stride);
  } else {
    auto* dst = reinterpret_cast<uint8_t*>(slot.samples);
    for (uint32_t f = 0; f < n; ++f) std::memcpy(dst + static_cast<std::size_t>(f) * packed, src + static_cast<std::size_t>(f) * stride, packed);
  }

  const uint64_t now_queued = d.queued_frames.fetch_add(n, std::memory_order_relaxed) + n;
  raise_to(d.high_water_slots, w - r + 1);
  raise_to(d.high_water_frames, now_queued);
  // Release: the whole slot is visible before the consumer sees the index.
  d.write_index.store(w + 1, std::memory_order_release);
}

const GalsRingSlot* capture_ring_front(const PipeWireCaptureData& d) {
  const uint64_t r = d.read_index.load(std::memory_order_relaxed);
  // Acquire: pairs with the producer's release store of write_index.
  if (r == d.write_index.load(std::memory_order_acquire)) return nullptr;
  return &d.ring[r % kCaptureRingSlots];
}

void capture_ring_pop(PipeWireCaptureData& d) {
  const uint64_t r = d.read_index.load(std::memory_order_relaxed);
  const GalsRingSlot& slot = d.ring[r % kCaptureRingSlots];
  d.queued_frames.fetch_sub(slot.frames, std::memory_order_relaxed);
  // Release: the slot has been read before the producer may reuse it.
  d.read_index.store(r + 1, std::memory_order_release);
}

namespace {

// Raises `failed` with `reason` as the error, under error_mutex. The first
// failure decides the error: what fails after it (a stream torn down, a
// consumer that gives up waiting) mostly follows from it, and the user needs
// the cause. A first failure without a reason keeps the fixed error of one.
void fail_locked(PipeWireCaptureData& d, const char* reason) {
  if (d.failed.load(std::memory_order_acquire)) return;
  d.error = reason;
  d.failed.store(true, std::memory_order_release);
}

// Fails the capture on an exception of the `event` callback: the reason and
// the line, either of which may fail for want of memory; the capture is
// failed all the same.
void fail_callback(PipeWireCaptureData& d, const char* event, const char* what) noexcept {
  try {
    const std::string reason = std::string("PipeWire ") + event + " callback threw" +
                               (what != nullptr ? std::string(": ") + what : std::string(" a non-standard exception"));
    capture_fail(d, reason);
    capture_emit(d, std::string("qoVASKgtk PIPEWIRE_CAPTURE_EXCEPTION: callback=") + event + " reason=\"" + reason +
                        "\" action=stop_capture_with_error");
  } catch (...) {
    capture_fail_without_reason(d);
  }
}

void apply_state_change(PipeWireCaptureData& d, CaptureStreamState old_state, CaptureStreamState state,
                        const char* old_name, const char* new_name, const char* error, int64_t steady_now_us);

}  // namespace

void capture_note_format(PipeWireCaptureData& d, uint32_t format_id, uint32_t rate, uint32_t channels) noexcept {
  d.format.store(pack_capture_format(format_id, rate, channels), std::memory_order_release);
  if (!d.logger) return;
  run_contained(
      [&] {
        capture_emit(d, "qoVASKgtk PIPEWIRE_FORMAT_NEGOTIATED: format_id=" + std::to_string(format_id) +
                            " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
                            " monitor_capture=true");
      },
      [&d](const char* what) noexcept { fail_callback(d, "param_changed", what); }, nullptr);
}

void capture_fail(PipeWireCaptureData& d, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(d.error_mutex);
    fail_locked(d, reason.c_str());
  }
  d.state_cv.notify_all();
}

void capture_fail_without_reason(PipeWireCaptureData& d) noexcept {
  try {
    // Under the link wait's mutex, so a waiter that has just tested the flag
    // cannot miss the notification.
    std::lock_guard<std::mutex> lock(d.error_mutex);
    d.failed.store(true, std::memory_order_release);
  } catch (...) {
    d.failed.store(true, std::memory_order_release);
  }
  d.state_cv.notify_all();
}

std::string capture_error_text(PipeWireCaptureData& d) {
  std::lock_guard<std::mutex> lock(d.error_mutex);
  if (d.error.empty() && d.failed.load(std::memory_order_acquire)) return kCaptureFailedWithoutReason;
  return d.error;
}

CaptureLinkOutcome capture_wait_for_link(PipeWireCaptureData& d, const std::atomic<bool>& stop,
                                         std::chrono::milliseconds wait,
                                         const std::function<std::string()>& connection_lost) {
  constexpr auto kSlice = std::chrono::milliseconds(20);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock<std::mutex> lock(d.error_mutex);
  while (true) {
    bool failed = d.failed.load(std::memory_order_acquire);
    if (!failed && connection_lost) {
      std::string why = connection_lost();
      if (!why.empty()) {
        d.error = std::move(why);
        d.failed.store(true, std::memory_order_release);
        failed = true;
      }
    }
    if (failed) return CaptureLinkOutcome::Failed;
    if (stop.load(std::memory_order_acquire)) return CaptureLinkOutcome::Stopped;
    if (d.ready.load(std::memory_order_acquire)) return CaptureLinkOutcome::Ready;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return CaptureLinkOutcome::TimedOut;
    d.state_cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
  }
}

void capture_apply_state_change(PipeWireCaptureData& d, CaptureStreamState old_state, CaptureStreamState state,
                                const char* old_name, const char* new_name, const char* error,
                                int64_t steady_now_us) noexcept {
  run_contained([&] { apply_state_change(d, old_state, state, old_name, new_name, error, steady_now_us); },
                [&d](const char* what) noexcept { fail_callback(d, "state_changed", what); }, nullptr);
}

namespace {

void apply_state_change(PipeWireCaptureData& d, CaptureStreamState old_state, CaptureStreamState state,
                        const char* old_name, const char* new_name, const char* error, int64_t steady_now_us) {
  if (d.logger) {
    std::string line = std::string("qoVASKgtk PIPEWIRE_STREAM_STATE: from=") + (old_name ? old_name : "") +
                       " to=" + (new_name ? new_name : "");
    if (error != nullptr && error[0] != '\0') line += std::string(" error=\"") + error + "\"";
    capture_emit(d, line);
  }
  d.stream_state.store(static_cast<int>(state), std::memory_order_release);
  bool reconnect_wait = false;
  {
    // The flags the link wait tests change under its mutex, so a waiter that
    // has just tested them cannot miss the notification below.
    std::lock_guard<std::mutex> lock(d.error_mutex);
    if (state == CaptureStreamState::Paused || state == CaptureStreamState::Streaming) {
      d.ready.store(true, std::memory_order_release);
      d.unconnected_since_us.store(0, std::memory_order_release);
      if (state == CaptureStreamState::Streaming) {
        const bool was_streaming = d.streaming.exchange(true, std::memory_order_acq_rel);
        const bool had_streamed = d.has_streamed.exchange(true, std::memory_order_acq_rel);
        if (!was_streaming && had_streamed) {
          d.generation.fetch_add(1, std::memory_order_acq_rel);
          d.epoch_reset_pending.store(true, std::memory_order_release);
          d.discontinuity_pending.store(true, std::memory_order_release);
        }
      } else {
        d.streaming.store(false, std::memory_order_release);
      }
    } else {
      d.streaming.store(false, std::memory_order_release);
      if (state == CaptureStreamState::Error) {
        fail_locked(d, (error != nullptr && error[0] != '\0') ? error : "PipeWire stream entered error state");
      } else if (state == CaptureStreamState::Unconnected && old_state != CaptureStreamState::Unconnected &&
                 !d.stopping.load(std::memory_order_acquire)) {
        d.ready.store(false, std::memory_order_release);
        if (d.allow_reconnect) {
          d.epoch_reset_pending.store(true, std::memory_order_release);
          d.discontinuity_pending.store(true, std::memory_order_release);
          d.unconnected_since_us.store(steady_now_us > 0 ? steady_now_us : 1, std::memory_order_release);
          d.reconnect_waits.fetch_add(1, std::memory_order_relaxed);
          reconnect_wait = true;
        } else {
          fail_locked(d, "PipeWire stream disconnected");
        }
      }
    }
  }
  if (reconnect_wait && d.logger) {
    capture_emit(d, "qoVASKgtk ALPHA13_PIPEWIRE_RECONNECT_WAIT: grace_ms=750 policy=bounded_capture_rebuild "
                    "stream_preserved_temporarily=true");
  }
  d.state_cv.notify_all();
}

}  // namespace

}  // namespace qov
