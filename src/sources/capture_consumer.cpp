/*
 * Takes capture slots from a generation-tagged ring and folds each one to stereo float while
 * measuring its level. It then resamples the block to the output rate, converts it to 16-bit with
 * the configured gain and passes it, with its block info, to the caller's on_block. Between slots
 * the loop polls the shared capture data and the sink watch. An unconnected stream past its grace,
 * a default-sink change or watcher failure, a lost connection, a dead managed loopback or a
 * stalled callback each fail the capture and end the loop. run_capture_consumer turns any
 * exception into a failed capture with a logged reason, and capture_end_line summarizes the
 * counters.
 */
#include "sources/capture_consumer.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "core/clock.hpp"
#include "core/contained.hpp"
#include "sources/capture_diagnostics.hpp"
#include "sources/default_sink.hpp"
#include "sources/sample_conversion.hpp"

namespace qov {
namespace {

// The comparison is strictly above 749999 µs, so a stream unconnected for 750 ms or more ends the
// capture, matching the 750 in its lines.
constexpr int64_t kReconnectGraceUs = 749999;
// The callback stall limit, also compared strictly: more than 2 s.
constexpr int64_t kStallUs = 2000000;
// A PCM stage line comes at most about once a second, and a health line (below) about once a
// minute.
constexpr int64_t kPcmStageIntervalUs = 999999;
constexpr int64_t kHealthIntervalUs = 59999999;

const char* tf(bool v) { return v ? "true" : "false"; }

// Prints six decimals, so -120 prints as "-120.000000".
std::string fmt_float(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>(v));
  return buf;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// These are relaxed loads: the values only feed log lines, and fields read one after another need
// not agree with each other.
uint64_t load(const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); }

void emit(PipeWireCaptureData& d, const std::string& line) { capture_emit(d, line); }

}  // namespace

// Built once on first use and shared by every caller: now_us is the steady clock in whole
// microseconds, and idle_sleep waits 1 ms.
const CaptureClock& steady_capture_clock() {
  static const CaptureClock clock{
      [] { return static_cast<int64_t>(steady_clock_ns() / 1000u); },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
  };
  return clock;
}

// Reads interleaved frames with a stride of channels, keeps channel 0 as left and channel 1 as
// right, and writes a mono source to both sides; channels past the second count toward the level
// but are dropped. The level covers every sample: one stereo frame of 0.5 and -0.5 has mean square
// 0.25, RMS 0.5 (about -6.02 dB) and a peak of about -6.02 dB.
StereoFold fold_slot_to_stereo(const float* samples, uint32_t frames, uint16_t channels, std::vector<float>& out) {
  StereoFold fold;
  // The output is resized before the early return, so zero frames leave it empty.
  out.resize(static_cast<std::size_t>(frames) * 2);
  if (frames == 0) return fold;
  // ch serves only as the divisor; with zero channels no sample is read, every output is 0 and
  // both levels come out at -120.
  const uint32_t ch = channels == 0 ? 1u : channels;
  double sum = 0.0;
  double peak = 0.0;
  for (uint32_t f = 0; f < frames; ++f) {
    const float* frame = samples + static_cast<std::size_t>(f) * channels;
    float left = 0.0f;
    float right = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) {
      float v = frame[c];
      if (!std::isfinite(v)) {
        v = 0.0f;
        ++fold.sanitized;
      }
      const double dv = v;
      sum += dv * dv;
      if (std::fabs(dv) > peak) peak = std::fabs(dv);
      if (c == 0) left = v;
      if (c == 1) right = v;
    }
    out[2 * f] = left;
    out[2 * f + 1] = channels >= 2 ? right : left;
  }
  const double mean_square = sum / (static_cast<double>(frames) * ch);
  const double rms = std::sqrt(mean_square);
  // A level at or below 1e-12 is floored to -120 dB instead of taking the log of zero.
  fold.raw_rms_db = rms > 1e-12 ? static_cast<float>(20.0 * std::log10(rms)) : -120.0f;
  fold.raw_peak_db = peak > 1e-12 ? static_cast<float>(20.0 * std::log10(peak)) : -120.0f;
  return fold;
}

namespace {

// Ends the capture on an exception: the failure with its reason (`head`,
// then ": " and the exception's text when it has one), then the line. Either
// may itself fail for want of memory; the capture is failed all the same,
// with the fixed error of a failure without a reason when it has none.
void fail_contained(PipeWireCaptureData& d, const char* head, const char* what, uint64_t packet) noexcept {
  try {
    const std::string reason = what != nullptr ? std::string(head) + ": " + what : std::string(head);
    capture_fail(d, reason);
    emit(d, "qoVASKgtk PIPEWIRE_CAPTURE_EXCEPTION: packet=" + std::to_string(packet) + " reason=" + quoted(reason) +
                " action=stop_capture_with_error");
  } catch (...) {
    capture_fail_without_reason(d);
  }
}

void consume(CaptureConsumer& c, WasapiLoopbackResult& result, uint64_t& packet);

}  // namespace

void run_capture_consumer(CaptureConsumer& c, WasapiLoopbackResult& result) {
  // Declared out here so that the failure handler reports how many packets were done when the
  // exception came.
  uint64_t packet = 0;
  // The consumer's own work (a line, a resampled block) may fail, most likely
  // for want of memory.
  run_contained([&] { consume(c, result, packet); },
                [&](const char* what) noexcept { fail_contained(c.data, "capture consumer failed", what, packet); },
                nullptr);
}

namespace {

void consume(CaptureConsumer& c, WasapiLoopbackResult& result, uint64_t& packet) {
  PipeWireCaptureData& d = c.data;
  // A consumer without its own clock uses the shared steady one.
  const CaptureClock& clock = c.clock != nullptr ? *c.clock : steady_capture_clock();
  // A zero rate in the config stands for 44100, for both the output and the graph rate.
  const uint32_t output_rate = c.config.output_sample_rate != 0 ? c.config.output_sample_rate : 44100u;
  const uint32_t graph_rate = c.config.graph_sample_rate != 0 ? c.config.graph_sample_rate : 44100u;
  // A gain that is NaN, infinite, zero or negative becomes 1, so a bad setting leaves the audio
  // unscaled rather than muted.
  const float gain = (std::isfinite(c.config.gain) && c.config.gain > 0.0f) ? c.config.gain : 1.0f;

  // Callbacks counted before the loop starts do not count as seen, so the stall check waits for
  // one made during this run.
  uint64_t seen_callbacks = load(d.process_callbacks);
  const int64_t loop_start = clock.now_us();
  int64_t last_nonzero_us = loop_start;
  int64_t last_health_us = loop_start;
  int64_t last_callback_us = loop_start;
  // With pcm_stage_logged false, the first packet always logs, whatever this holds.
  int64_t last_pcm_stage_us = 0;
  bool pcm_stage_logged = false;
  bool callbacks_seen = false;
  bool resampler_line_logged = false;
  bool nonzero_seen = false;
  uint64_t output_total = 0;
  StreamingLinearStereoResampler resampler;
  std::vector<float> folded;
  // Room for a full slot folded to stereo; the 16-bit block gets twice that, enough for resampled
  // output up to double the slot's frames.
  folded.reserve(kSlotMaxFrames * 2);
  std::vector<int16_t> block;
  block.reserve(kSlotMaxFrames * 4);

  while (true) {
    if (c.stop.load(std::memory_order_acquire)) break;
    const int64_t now = clock.now_us();

    const int64_t unconnected = d.unconnected_since_us.load(std::memory_order_acquire);
    // Zero means connected, and a mark at or after now is ignored. A mark at 1000000 µs read at
    // 1750000 gives a gap of 750000, which exceeds the grace, so the capture fails.
    if (unconnected > 0 && unconnected < now && now - unconnected > kReconnectGraceUs) {
      d.reconnect_timeouts.fetch_add(1, std::memory_order_relaxed);
      capture_fail(d, "ALPHA13 PipeWire stream remained UNCONNECTED beyond 750 ms");
      emit(d, "qoVASKgtk ALPHA13_PIPEWIRE_RECONNECT_TIMEOUT: unconnected_ms>=750 action=rebuild_capture_epoch "
              "rtp_epoch_preserved=1");
      break;
    }

    // A default-sink change fails the capture at once, before any queued slot is drained; the new
    // name is read under the watch's mutex.
    if (c.watch != nullptr && c.watch->changed.load(std::memory_order_acquire)) {
      std::string to;
      {
        std::lock_guard<std::mutex> lock(c.watch->mutex);
        to = c.watch->new_name;
      }
      d.default_rebinds.fetch_add(1, std::memory_order_relaxed);
      capture_fail(d, "ALPHA13 default PipeWire sink changed");
      emit(d, "qoVASKgtk ALPHA13_DEFAULT_SINK_CHANGED: from=" + quoted(d.bound_sink) + " to=" + quoted(to) +
                  " action=rebuild_capture_epoch rtp_epoch_preserved=1");
      break;
    }

    if (c.watch != nullptr && c.watch->failed.load(std::memory_order_acquire)) {
      // Without its watcher a change of the default sink would go unnoticed:
      // the capture ends as when the watcher could not start.
      std::string why;
      {
        std::lock_guard<std::mutex> lock(c.watch->mutex);
        why = c.watch->error;
      }
      // An empty watcher error falls back to a fixed reason.
      capture_fail(d, why.empty() ? std::string("default sink watcher failed") : why);
      break;
    }

    const uint64_t callbacks = load(d.process_callbacks);
    // Any change in the callback count seen at this poll marks the time of the last callback, so
    // the stall check is only as fine as the poll rate.
    if (callbacks != seen_callbacks) {
      seen_callbacks = callbacks;
      callbacks_seen = true;
      last_callback_us = now;
    }

    const GalsRingSlot* slot = capture_ring_front(d);
    if (slot == nullptr) {
      // A failure set elsewhere ends the loop only once the ring is empty, so slots already queued
      // are still delivered.
      if (d.failed.load(std::memory_order_acquire)) break;
      // Asked only while the stream is not marked unconnected; a non-empty answer is the reason
      // the capture fails with.
      if (c.connection_lost && d.unconnected_since_us.load(std::memory_order_acquire) == 0) {
        // A stream that reports the loss itself ends by the reconnect grace
        // above; one that says nothing (a paused stream gets no callbacks
        // either) would otherwise wait for ever on a dead daemon.
        const std::string why = c.connection_lost();
        if (!why.empty()) {
          capture_fail(d, why);
          break;
        }
      }
      if (c.managed && c.loopback_alive && !c.loopback_alive()) {
        capture_fail(d, "managed pw-loopback process exited while capture was active");
        emit(d, "qoVASKgtk PIPEWIRE_MANAGED_LOOPBACK_DIED: action=stop_capture");
        break;
      }
      // A stall needs a callback seen in this run, the stream reporting streaming, and more than 2
      // s since the count last moved.
      if (callbacks_seen && d.streaming.load(std::memory_order_acquire) && now - last_callback_us > kStallUs) {
        capture_fail(d, "ALPHA10 capture callback stalled for >2s while stream reports STREAMING");
        emit(d, "qoVASKgtk ALPHA10_CAPTURE_STALL: callback_age_ms>2000 action=terminate_capture_domain");
        break;
      }
      d.consumer_idle_polls.fetch_add(1, std::memory_order_relaxed);
      // With the steady clock this waits 1 ms between polls of an empty ring.
      clock.idle_sleep();
      continue;
    }

    const uint64_t slot_generation = slot->generation;
    // A slot from an earlier generation is dropped unread.
    if (slot_generation != d.generation.load(std::memory_order_acquire)) {
      capture_ring_pop(d);
      d.stale_generation_drops.fetch_add(1, std::memory_order_relaxed);
      continue;
    }

    const uint32_t source_frames = slot->frames;
    const uint16_t source_channels = slot->channels;
    const uint32_t source_rate = slot->sample_rate;
    const uint64_t device_position = slot->device_position;
    const int64_t time_us = slot->time_us;
    const bool epoch_first = slot->epoch_first_block;
    const bool discontinuity = slot->discontinuity;
    // Metadata and samples are taken from the slot before the pop, and only the copies are used
    // after it.
    const StereoFold fold = fold_slot_to_stereo(slot->samples, source_frames, source_channels, folded);
    capture_ring_pop(d);
    d.nonfinite_samples.fetch_add(fold.sanitized, std::memory_order_relaxed);
    // The generation is checked again after the fold: if it moved in the meantime, the folded
    // block is dropped too.
    if (d.generation.load(std::memory_order_acquire) != slot_generation) {
      d.stale_generation_drops.fetch_add(1, std::memory_order_relaxed);
      continue;
    }

    // Logged once per run, on the first slot whose rate differs from the output rate.
    if (source_rate != output_rate && !resampler_line_logged) {
      resampler_line_logged = true;
      emit(d, "qoVASKgtk ALPHA09_FALLBACK_LINEAR_RESAMPLER_ACTIVE: source_rate=" + std::to_string(source_rate) +
                  " target_rate=" + std::to_string(output_rate) +
                  " expected_normal_path=false recommendation=verify_PipeWire_rate_negotiation_and_resample_quality_10");
    }
    // The resampler keeps its state across blocks, and the slot's discontinuity flag is passed
    // with each one.
    const std::vector<float> resampled = resampler.process(folded, source_rate, output_rate, discontinuity);

    block.resize(resampled.size());
    // Silence is judged on the converted 16-bit values after gain, not on the float input.
    bool silent = true;
    for (std::size_t i = 0; i < resampled.size(); ++i) {
      const int16_t v = capture_f32_to_i16(resampled[i], gain);
      block[i] = v;
      if (v != 0) silent = false;
    }
    const auto output_frames = static_cast<uint32_t>(block.size() / 2);
    if (silent) {
      d.quiet_packets.fetch_add(1, std::memory_order_relaxed);
    } else {
      d.real_packets.fetch_add(1, std::memory_order_relaxed);
      last_nonzero_us = now;
    }
    ++packet;
    output_total += output_frames;
    // Computed before nonzero_seen is set, so it is true for exactly one packet: the first
    // non-silent one.
    const bool first_nonzero = !silent && !nonzero_seen;
    if (!silent) nonzero_seen = true;

    // A stage line comes for the first packet and the first non-silent one, and otherwise at most
    // about once a second.
    if (!pcm_stage_logged || now - last_pcm_stage_us > kPcmStageIntervalUs || first_nonzero || packet == 1) {
      pcm_stage_logged = true;
      last_pcm_stage_us = now;
      const uint64_t w = load(d.write_index);
      // The ring's occupancy in slots is the write index minus the read index.
      const uint64_t r = load(d.read_index);
      emit(d, "qoVASKgtk PIPEWIRE_PCM_STAGE: packet=" + std::to_string(packet) +
                  " source_frames=" + std::to_string(source_frames) + " output_frames=" + std::to_string(output_frames) +
                  " output_frames_total=" + std::to_string(output_total) + " source_rate=" + std::to_string(source_rate) +
                  " source_channels=" + std::to_string(source_channels) + " raw_rms_db=" + fmt_float(fold.raw_rms_db) +
                  " raw_peak_db=" + fmt_float(fold.raw_peak_db) + " silent_s16=" + tf(silent) +
                  " gals_ring_slots=" + std::to_string(w - r) + " gals_ring_frames=" +
                  std::to_string(load(d.queued_frames)) +
                  " gals_ring_high_water_slots=" + std::to_string(load(d.high_water_slots)) +
                  " gals_ring_high_water_frames=" + std::to_string(load(d.high_water_frames)) +
                  " rt_frame_budget_drops=" + std::to_string(load(d.frame_budget_drops)) +
                  " rt_ring_full_drops=" + std::to_string(load(d.ring_full_drops)) +
                  " rt_oversized_drops=" + std::to_string(load(d.oversized_drops)) +
                  " stale_generation_drops=" + std::to_string(load(d.stale_generation_drops)) +
                  " nonfinite_samples_sanitized=" + std::to_string(load(d.nonfinite_samples)) +
                  " process_callbacks_total=" + std::to_string(load(d.process_callbacks)) +
                  " process_frames_total=" + std::to_string(load(d.process_frames)) +
                  " unsupported_format_callbacks=" + std::to_string(load(d.unsupported_format_callbacks)) +
                  " unsupported_channel_callbacks=" + std::to_string(load(d.unsupported_channel_callbacks)));
    }

    // The first health line comes about a minute after the loop starts, because last_health_us
    // starts there.
    if (now - last_health_us > kHealthIntervalUs) {
      last_health_us = now;
      // A last non-zero time later than now reads as age 0 rather than a negative age.
      const int64_t nonzero_age_ms = last_nonzero_us > now ? 0 : (now - last_nonzero_us) / 1000;
      emit(d, std::string("qoVASKgtk ALPHA13_CAPTURE_HEALTH: connected=") + tf(d.ready.load()) +
                  " streaming=" + tf(d.streaming.load()) + " callbacks=" + std::to_string(load(d.process_callbacks)) +
                  " frames=" + std::to_string(load(d.process_frames)) +
                  " real_packets=" + std::to_string(load(d.real_packets)) +
                  " quiet_packets=" + std::to_string(load(d.quiet_packets)) +
                  " nonzero_age_ms=" + std::to_string(nonzero_age_ms) +
                  " reconnect_waits=" + std::to_string(load(d.reconnect_waits)) +
                  " reconnect_timeouts=" + std::to_string(load(d.reconnect_timeouts)) +
                  " default_rebinds=" + std::to_string(load(d.default_rebinds)) +
                  " endpoint_query_timeouts=" + std::to_string(load(g_text_command_timeouts)) +
                  " bound_sink=" + quoted(d.bound_sink));
    }

    WasapiLoopbackBlockInfo info;
    info.source_generation = slot_generation;
    info.source_epoch_first_block = epoch_first;
    info.device_position = device_position;
    info.qpc_us = time_us;
    // Microseconds become 100 ns units: 1500 µs gives 15000. A time of zero or less gives 0 and
    // marks the source time invalid.
    info.qpc_100ns = time_us > 0 ? static_cast<uint64_t>(time_us) * 10u : 0u;
    info.source_sample_rate = source_rate;
    info.graph_sample_rate = graph_rate;
    // The graph format is always reported as stereo 32-bit float; native_format_match compares
    // only the source rate and channel count against it.
    info.graph_channels = 2;
    info.graph_bits_per_sample = 32;
    info.graph_float = true;
    info.native_format_match = source_rate == graph_rate && source_channels == 2;
    info.source_frames = source_frames;
    info.output_frames = output_frames;
    info.data_discontinuity = discontinuity;
    info.silent = silent;
    // Bit flags carrying the same two facts as data_discontinuity and silent.
    info.capture_flags = (discontinuity ? kCaptureFlagDiscontinuity : 0u) | (silent ? kCaptureFlagSilent : 0u);
    info.source_qpc_valid = time_us > 0;
    if (c.diagnostics != nullptr) {
      pipewire_diagnostics_publish(*c.diagnostics, info, d.bound_sink, d.endpoint_label);
    }

    // With no callback set, every block counts as accepted.
    bool accepted = true;
    if (c.on_block) {
      // The callback is the caller's code (it copies the block, builds lines,
      // feeds a reservoir or a pipe): what it throws ends the capture with an
      // error, like any failure, and never unwinds past the capture's threads.
      bool threw = false;
      run_contained([&] { accepted = c.on_block(block, output_rate, 2, info); },
                    [&](const char* what) noexcept {
                      threw = true;
                      // The head says whether the exception had text; fail_contained appends that
                      // text after it.
                      fail_contained(d,
                                     what != nullptr ? "capture block callback threw"
                                                     : "capture block callback threw a non-standard exception",
                                     what, packet);
                    },
                    nullptr);
      // A throwing callback ends the loop without setting stop, and the failure has already been
      // recorded by fail_contained.
      if (threw) break;
    }
    // This is the one exit that sets the stop flag itself; the checks above call capture_fail
    // instead.
    if (!accepted) {
      emit(d, "qoVASKgtk PIPEWIRE_GRAPH_CALLBACK_REJECTED: packet=" + std::to_string(packet) + " action=stop_capture");
      c.stop.store(true, std::memory_order_release);
      break;
    }
    if (packet == 1 || first_nonzero) {
      emit(d, "qoVASKgtk PIPEWIRE_GRAPH_CALLBACK_ACCEPTED: packet=" + std::to_string(packet) +
                  " frames=" + std::to_string(output_frames) + " nonzero=" + tf(!silent) +
                  " next=352_frame_fifo_then_streamhandle_then_alac352_pt96");
    }
    // Only accepted blocks are counted, and samples is the interleaved count, two per frame.
    result.blocks += 1;
    result.frames += output_frames;
    result.samples += block.size();
    if (discontinuity) result.discontinuities += 1;
    result.last_source_generation = slot_generation;
  }
}

}  // namespace

// Its callbacks= field carries the result's accepted block count, while process_callbacks= carries
// the shared data's count; the error is appended, quoted, only when one is set.
std::string capture_end_line(const PipeWireCaptureData& d, const WasapiLoopbackResult& r) {
  std::string line =
      "qoVASKgtk PIPEWIRE_CAPTURE_END: callbacks=" + std::to_string(r.blocks) + " frames=" + std::to_string(r.frames) +
      " process_callbacks=" + std::to_string(load(d.process_callbacks)) +
      " process_frames=" + std::to_string(load(d.process_frames)) +
      " unsupported_format_callbacks=" + std::to_string(load(d.unsupported_format_callbacks)) +
      " unsupported_channel_callbacks=" + std::to_string(load(d.unsupported_channel_callbacks)) +
      " rt_frame_budget_drops=" + std::to_string(load(d.frame_budget_drops)) +
      " rt_ring_full_drops=" + std::to_string(load(d.ring_full_drops)) +
      " rt_oversized_packet_drops=" + std::to_string(load(d.oversized_drops)) +
      " stale_generation_drops=" + std::to_string(load(d.stale_generation_drops)) +
      " nonfinite_samples_sanitized=" + std::to_string(load(d.nonfinite_samples)) +
      " gals_ring_high_water_slots=" + std::to_string(load(d.high_water_slots)) +
      " gals_ring_high_water_frames=" + std::to_string(load(d.high_water_frames)) +
      " consumer_idle_polls=" + std::to_string(load(d.consumer_idle_polls)) +
      " discontinuities=" + std::to_string(r.discontinuities) +
      " alpha13_reconnect_waits=" + std::to_string(load(d.reconnect_waits)) +
      " alpha13_reconnect_timeouts=" + std::to_string(load(d.reconnect_timeouts)) +
      " alpha13_default_rebinds=" + std::to_string(load(d.default_rebinds)) +
      " alpha13_real_packets=" + std::to_string(load(d.real_packets)) +
      " alpha13_quiet_packets=" + std::to_string(load(d.quiet_packets)) +
      " alpha14_endpoint_query_timeouts=" + std::to_string(load(g_text_command_timeouts));
  if (!r.error.empty()) line += " error=" + quoted(r.error);
  return line;
}

}  // namespace qov
