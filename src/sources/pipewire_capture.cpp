#include "sources/pipewire_capture.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/scope_exit.hpp"
#include "core/thread_start.hpp"
#include "sources/capture_diagnostics.hpp"
#include "sources/default_sink.hpp"
#include "sources/managed_loopback.hpp"
#include "sources/pw_capture_stream.hpp"
#include "sources/pw_connection.hpp"

namespace qov {
namespace {

constexpr const char* kCaptureModeEnv = "QOV_PIPEWIRE_CAPTURE_MODE";
constexpr const char* kDefaultEndpointLabel = "Default PipeWire output";

std::string trim_space(const std::string& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::mutex g_watcher_starter_mu;
CaptureThreadStarter g_watcher_starter;  // guarded by g_watcher_starter_mu; empty = a plain std::thread

// Starts the default-sink watcher; false with the reason when no thread
// could be made. No exception may leave the capture: its callers (the
// session thread, the pair broker) would end the process through terminate.
bool start_watcher_thread(std::thread& out, std::function<void()> body, std::string& reason) {
  CaptureThreadStarter starter;
  {
    std::lock_guard lock(g_watcher_starter_mu);
    starter = g_watcher_starter;
  }
  if (!starter) return start_named_thread(out, "default sink watcher", std::move(body), reason);
  try {
    out = starter(std::move(body));
    return true;
  } catch (const std::exception& e) {
    reason = std::string("default sink watcher thread could not start: ") + e.what();
  } catch (...) {
    reason = "default sink watcher thread could not start";
  }
  return false;
}

}  // namespace

void set_capture_watcher_starter_for_test(CaptureThreadStarter starter) {
  std::lock_guard lock(g_watcher_starter_mu);
  g_watcher_starter = std::move(starter);
}

bool capture_mode_is_native(const std::optional<std::string>& mode_value) {
  if (!mode_value) return true;
  const std::string mode = trim_space(*mode_value);
  return mode == "native" || mode == "native-sink";
}

uint64_t capture_frame_budget(uint32_t graph_sample_rate, uint32_t packet_frames) {
  const uint64_t by_rate = graph_sample_rate == 0 ? 882u : graph_sample_rate / 50u;
  const uint64_t by_packets = packet_frames == 0 ? 5632u : 16ull * packet_frames;
  return std::max(by_rate, by_packets);
}

WasapiLoopbackResult stream_pipewire_sink_monitor_to_callback_stamped(const WasapiLoopbackConfig& config,
                                                                      std::atomic<bool>& stop,
                                                                      const CaptureBlockCallback& on_block) {
  ensure_pipewire_initialized();
  WasapiLoopbackResult result;
  auto data = std::make_unique<PipeWireCaptureData>(config.logger);
  data->allow_reconnect = config.allow_reconnect;

  const std::string sink = !config.endpoint_id.empty() ? config.endpoint_id : pipewire_default_sink_name();
  // Declared before the connection and the stream, so it is stopped last on
  // every way out, after the stream that reads its node is gone.
  ManagedPipeWireLoopback loopback;
  bool managed = false;
  if (!capture_mode_is_native(env_get(kCaptureModeEnv))) managed = loopback.start(sink, config.logger);
  const std::string target = managed ? loopback.node_name() : sink;

  data->bound_sink = sink;
  data->endpoint_label = config.endpoint_id.empty() ? std::string(kDefaultEndpointLabel) : config.endpoint_id;
  data->frame_budget = capture_frame_budget(config.graph_sample_rate, config.packet_frames);

  PipeWireConnection connection("qoVASK-pipewire-capture");
  PipeWireCaptureStream stream(connection, *data);
  // Every way out after the loop started: mark the stream as going away (so
  // its UNCONNECTED is no reconnect wait), stop the loop, destroy the stream.
  auto tear_down = [&] {
    data->stopping.store(true, std::memory_order_release);
    connection.stop_loop();
    stream.destroy();
  };
  // Every early way out, an exception of a logger included, tears down
  // through this guard: the members' destructors alone would destroy the
  // stream while the loop still runs. It runs after the watcher below is
  // joined.
  const ScopeExit tear_down_on_exit([&] { tear_down(); });

  if (!connection.start_loop(result.error)) return result;
  if (!connection.connect(result.error)) return result;
  {
    PipeWireLoopLock guard(connection);
    CaptureStreamOptions options;
    options.managed = managed;
    options.target = target;
    options.allow_reconnect = config.allow_reconnect;
    options.graph_rate = config.graph_sample_rate != 0 ? config.graph_sample_rate : 44100u;
    std::string reason;
    if (!stream.connect_locked(options, reason)) {
      result.error = reason;
      data->stopping.store(true, std::memory_order_release);
    }
  }
  if (!result.error.empty()) return result;

  const uint32_t wait_ms = config.link_wait_ms != 0 ? config.link_wait_ms : 15000u;
  const auto connection_lost = [&connection] {
    return connection.connection_lost() ? "PipeWire connection lost: " + connection.connection_error()
                                        : std::string();
  };
  switch (capture_wait_for_link(*data, stop, std::chrono::milliseconds(wait_ms), connection_lost)) {
    case CaptureLinkOutcome::TimedOut:
      result.error =
          "PipeWire stream did not reach PAUSED/STREAMING within " + std::to_string(wait_ms) + " ms";
      capture_emit(*data, "qoVASKgtk PIPEWIRE_STREAM_LINK_TIMEOUT: wait_ms=" + std::to_string(wait_ms) +
                              " capture_target=" + quoted(target) + " action=fail_closed_before_pcm_transport");
      return result;
    case CaptureLinkOutcome::Failed:
      result.error = capture_error_text(*data);
      return result;
    case CaptureLinkOutcome::Stopped:
      return result;
    case CaptureLinkOutcome::Ready:
      break;
  }

  const uint32_t requested_rate = config.graph_sample_rate != 0 ? config.graph_sample_rate : 44100u;
  const uint32_t output_rate = config.output_sample_rate != 0 ? config.output_sample_rate : 44100u;
  capture_emit(*data, std::string("qoVASKgtk PIPEWIRE_CAPTURE_BEGIN: mode=") +
                          (managed ? "managed_pw_loopback_source" : "native_sink_monitor") +
                          " sink_target=" + quoted(sink) + " capture_target=" +
                          quoted(target.empty() ? std::string("default") : target) +
                          " stream_capture_sink=" + (managed ? "false" : "true") +
                          " managed_loopback_pid=" + std::to_string(managed ? loopback.pid() : -1) +
                          " requested_format=F32 requested_rate=" + std::to_string(requested_rate) +
                          " requested_channels=2 target_graph_rate=" + std::to_string(output_rate) +
                          " pipewire_process_callback=gals_preallocated_spsc_copy_only "
                          "consumer_callback=asrc_energy_graph_side_thread rt_allocations=0 rt_mutexes=0 "
                          "rt_logging=0 ring_slots=128 slot_max_frames=8192 slot_max_channels=8");

  DefaultSinkWatch watch;
  watch.bound_sink = sink;
  std::thread watcher;
  // Stopped and joined on every way out, before the watch it reads and the
  // stream go away.
  const auto join_watcher = [&watch, &watcher] {
    watch.stop.store(true, std::memory_order_release);
    if (watcher.joinable()) watcher.join();
  };
  const ScopeExit join_watcher_on_exit(join_watcher);
  if (config.endpoint_id.empty() &&
      !start_watcher_thread(watcher, [&stop, &watch] { run_default_sink_watcher(stop, watch); }, result.error)) {
    // Without the watcher a change of the default sink would go unnoticed;
    // the capture ends before its consumer loop, like any start failure,
    // with the reason as its error.
    return result;
  }

  CaptureConsumer consumer{*data, config, stop, on_block};
  consumer.managed = managed;
  consumer.loopback_alive = [&loopback] { return loopback.alive(); };
  consumer.watch = config.endpoint_id.empty() ? &watch : nullptr;
  consumer.diagnostics = &g_pw_diag;
  consumer.connection_lost = connection_lost;
  run_capture_consumer(consumer, result);

  join_watcher();
  if (data->failed.load(std::memory_order_acquire)) result.error = capture_error_text(*data);
  result.endpoint_label = data->endpoint_label;
  result.source_generation_changes = result.last_source_generation > 0 ? result.last_source_generation - 1 : 0;
  result.endpoint_generation_changes = result.source_generation_changes;
  // Torn down before the managed loopback stops and the end line says so.
  tear_down();
  if (managed) {
    loopback.stop();
    capture_emit(*data, "qoVASKgtk PIPEWIRE_MANAGED_LOOPBACK_STOPPED: source=" + quoted(target));
  }
  capture_emit(*data, capture_end_line(*data, result));
  return result;
}

WasapiLoopbackResult stream_wasapi_loopback_to_callback_stamped(const WasapiLoopbackConfig& config,
                                                                std::atomic<bool>& stop,
                                                                const CaptureBlockCallback& on_block) {
  return stream_pipewire_sink_monitor_to_callback_stamped(config, stop, on_block);
}

WasapiLoopbackResult stream_wasapi_loopback_to_homepod_stamped(const WasapiLoopbackConfig& config,
                                                               std::atomic<bool>& stop,
                                                               const CaptureBlockCallback& on_block) {
  return stream_wasapi_loopback_to_callback_stamped(config, stop, on_block);
}

WasapiLoopbackResult stream_wasapi_loopback_to_callback(const WasapiLoopbackConfig& config, std::atomic<bool>& stop,
                                                        const CaptureBlockCallbackNoInfo& on_block) {
  const CaptureBlockCallback wrapper = [&on_block](const std::vector<int16_t>& samples, uint32_t rate,
                                                   uint16_t channels, const WasapiLoopbackBlockInfo&) {
    return on_block ? on_block(samples, rate, channels) : true;
  };
  return stream_pipewire_sink_monitor_to_callback_stamped(config, stop, wrapper);
}

WasapiLoopbackResult stream_wasapi_loopback_to_homepod(const WasapiLoopbackConfig& config, std::atomic<bool>& stop,
                                                       const CaptureBlockCallbackNoInfo& on_block) {
  return stream_wasapi_loopback_to_callback(config, stop, on_block);
}

}  // namespace qov
