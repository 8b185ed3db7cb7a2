/*
 * Wires one PipeWire input stream to the capture's shared data. connect_locked builds the stream
 * properties and an F32 stereo format, creates the stream on the connection's core and registers
 * three handlers with this object as their user data. On the real-time thread, capture_process
 * dequeues each buffer. It copies the first data plane's pointer and chunk geometry into a view,
 * stamps the view with the stream clock and the steady clock, passes it to capture_accept_buffer
 * and requeues the buffer. Format and state events are parsed and forwarded the same way. destroy
 * detaches the listener and then destroys the stream; the destructor calls it.
 */
#include "sources/pw_capture_stream.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <cstring>

#include "core/clock.hpp"
#include "sources/capture_ring.hpp"
#include "sources/pw_connection.hpp"

namespace qov {

// The stream's private parts the event handlers need.
struct CaptureStreamEvents {
  // Static accessors let the file-local handlers reach the private stream and data; the class
  // names this struct as its friend.
  static pw_stream* stream(PipeWireCaptureStream& s) { return s.stream_; }
  static PipeWireCaptureData& data(PipeWireCaptureStream& s) { return s.data_; }
};

namespace {

// The stream's event handlers; the user data is the PipeWireCaptureStream.

// Real-time data thread: one buffer into the ring, nothing else.
void capture_process(void* user) {
  auto* self = static_cast<PipeWireCaptureStream*>(user);
  if (self == nullptr) return;
  pw_stream* stream = CaptureStreamEvents::stream(*self);
  if (stream == nullptr) return;
  pw_buffer* b = pw_stream_dequeue_buffer(stream);
  // With no buffer ready, nothing is handed on in this cycle.
  if (b == nullptr) return;
  CaptureBufferView view;
  spa_buffer* buf = b->buffer;
  // A buffer without a mapped first plane or chunk still reaches capture_accept_buffer, as a
  // default-built view; the buffer is requeued either way.
  if (buf != nullptr && buf->n_datas > 0 && buf->datas[0].data != nullptr && buf->datas[0].chunk != nullptr) {
    const spa_data& d = buf->datas[0];
    view.data = static_cast<const uint8_t*>(d.data);
    view.maxsize = d.maxsize;
    view.chunk_offset = d.chunk->offset;
    view.chunk_size = d.chunk->size;
    view.chunk_stride = d.chunk->stride;
    pw_time t{};
    // The stream time is filled in only when the query succeeds and reports a positive now;
    // otherwise the view keeps its default.
    if (pw_stream_get_time_n(stream, &t, sizeof t) == 0 && t.now > 0) {
      view.stream_time_ns = static_cast<uint64_t>(t.now);
    }
  }
  capture_accept_buffer(CaptureStreamEvents::data(*self), view, steady_clock_ns());
  // Requeueing comes after the accept call because the view points into this buffer's memory,
  // which PipeWire may refill once it is returned.
  pw_stream_queue_buffer(stream, b);
}

void capture_param_changed(void* user, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<PipeWireCaptureStream*>(user);
  // Only a Format param is handled; other param ids and a cleared format (null param) are ignored.
  if (self == nullptr || param == nullptr || id != SPA_PARAM_Format) return;
  spa_audio_info_raw info{};
  if (spa_format_audio_raw_parse(param, &info) < 0) return;
  capture_note_format(CaptureStreamEvents::data(*self), info.format, info.rate, info.channels);
}

void capture_state_changed(void* user, pw_stream_state old_state, pw_stream_state state, const char* error) {
  auto* self = static_cast<PipeWireCaptureStream*>(user);
  if (self == nullptr) return;
  // PipeWire's states are cast straight to CaptureStreamState, so the two enums must keep the same
  // values; the time is passed in microseconds.
  capture_apply_state_change(CaptureStreamEvents::data(*self), static_cast<CaptureStreamState>(old_state),
                             static_cast<CaptureStreamState>(state), pw_stream_state_as_string(old_state),
                             pw_stream_state_as_string(state), error,
                             static_cast<int64_t>(steady_clock_ns() / 1000u));
}

// Built once with value-initialised fields, so every unset handler stays null; the version tells
// PipeWire which fields exist.
const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = &capture_state_changed;
  e.param_changed = &capture_param_changed;
  e.process = &capture_process;
  return e;
}();

}  // namespace

PipeWireCaptureStream::PipeWireCaptureStream(PipeWireConnection& connection, PipeWireCaptureData& data)
    : connection_(connection), data_(data) {}

PipeWireCaptureStream::~PipeWireCaptureStream() { destroy(); }

bool PipeWireCaptureStream::connect_locked(const CaptureStreamOptions& options, std::string& reason) {
  // node.dont-reconnect is the inverse of allow_reconnect, and the node latency caps the graph's
  // quantum for this stream.
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Music", PW_KEY_MEDIA_NAME,
      options.managed ? "qoVASK managed loopback source capture" : "qoVASK native sink monitor capture",
      PW_KEY_APP_NAME, "qoVASK", PW_KEY_NODE_NAME, "qoVASK.pipewire.output-monitor", "stream.dont-remix", "true",
      "resample.quality", "10", PW_KEY_NODE_DONT_RECONNECT, options.allow_reconnect ? "false" : "true",
      PW_KEY_NODE_LATENCY, kCaptureNodeLatency, nullptr);
  if (props == nullptr) {
    reason = "pw_properties_new failed";
    return false;
  }
  // Only native mode sets stream.capture.sink, so the stream reads a sink's monitor; managed mode
  // reads the loopback node as it is.
  if (!options.managed && pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true") < 0) {
    pw_properties_free(props);
    reason = "pw_properties_set(stream.capture.sink) failed";
    return false;
  }
  // An empty target leaves target.object unset.
  if (!options.target.empty() && pw_properties_set(props, PW_KEY_TARGET_OBJECT, options.target.c_str()) < 0) {
    pw_properties_free(props);
    reason = "pw_properties_set(target.object) failed";
    return false;
  }
  // The stream takes the properties whether it is made or not.
  stream_ = pw_stream_new(connection_.core(), "qoVASK PipeWire Sink Monitor", props);
  if (stream_ == nullptr) {
    reason = "pw_stream_new_simple failed";
    return false;
  }
  // The hook is heap-allocated and owned here; destroy removes it and frees it.
  listener_ = new spa_hook{};
  pw_stream_add_listener(stream_, listener_, &kStreamEvents, this);

  uint8_t buffer[1024];
  // The format pod lives in this stack buffer, so it is used only within this call.
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32_LE;
  // A graph_rate of 0 falls back to 44100 Hz.
  info.rate = options.graph_rate != 0 ? options.graph_rate : 44100;
  info.channels = 2;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  // After any failure from here on, stream_ and the listener stay set; destroy, which the
  // destructor also runs, releases them.
  if (params[0] == nullptr) {
    reason = "spa_format_audio_raw_build failed";
    return false;
  }
  // AUTOCONNECT lets the session manager link the stream, MAP_BUFFERS supplies the data pointers
  // that capture_process reads, and RT_PROCESS runs process on the real-time data thread.
  const int r = pw_stream_connect(
      stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
      params, 1);
  if (r < 0) {
    // pw_stream_connect returns a negative errno, hence strerror(-r).
    reason = std::string("pw_stream_connect failed: ") + std::strerror(-r);
    return false;
  }
  return true;
}

void PipeWireCaptureStream::destroy() {
  // The hook is removed while its stream still exists. The hook is only ever created after the
  // stream, and both pointers are reset, so a second call does nothing.
  if (stream_ != nullptr) {
    if (listener_ != nullptr) spa_hook_remove(listener_);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
  }
  delete listener_;
  listener_ = nullptr;
}

}  // namespace qov
