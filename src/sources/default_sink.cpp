/*
 * Asks the session manager's tools for the default PipeWire sink by running shell commands with a
 * time-out, and counts each time-out in a shared counter. It also runs the watcher loop that tells
 * a capture when the default sink moves to another name. The two query time-outs are relaxed
 * atomics that are read at each query, so set_external_query_timeouts affects only later queries.
 * The watcher body runs inside run_contained, so an exception takes the logged failure path and
 * does not leave the thread.
 */
#include "sources/default_sink.hpp"

#include <cctype>
#include <sstream>
#include <thread>

#include "core/contained.hpp"
#include "core/log_sink.hpp"
#include "core/process_spawn.hpp"
#include "core/text.hpp"

namespace qov {

std::atomic<uint64_t> g_text_command_timeouts{0};

namespace {

// Relaxed ordering is enough here: each value is a lone number, and no other data is published
// with it.
std::atomic<uint32_t> g_default_sink_query_ms{350};
std::atomic<uint32_t> g_source_list_query_ms{500};

std::string trim_space(const std::string& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

ExternalQueryTimeouts external_query_timeouts() {
  return {g_default_sink_query_ms.load(std::memory_order_relaxed), g_source_list_query_ms.load(std::memory_order_relaxed)};
}

void set_external_query_timeouts(const ExternalQueryTimeouts& timeouts) {
  g_default_sink_query_ms.store(timeouts.default_sink_ms, std::memory_order_relaxed);
  g_source_list_query_ms.store(timeouts.source_list_ms, std::memory_order_relaxed);
}

std::string run_text_command(const std::string& command, uint32_t timeout_ms) {
  if (command.empty()) return {};
  // Going through sh -c lets commands carry their own redirections such as 2>/dev/null. A command
  // that never started, one that timed out and one that printed nothing all yield the same empty
  // text.
  const CapturedOutput out = run_and_capture({"sh", "-c", command}, std::chrono::milliseconds(timeout_ms));
  if (!out.started) return {};
  if (out.timed_out) {
    g_text_command_timeouts.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  return out.output;
}

std::string wpctl_node_name_from_inspect(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t key = line.find("node.name");
    if (key == std::string::npos) continue;
    const std::size_t eq = line.find('=', key);
    if (eq == std::string::npos) continue;
    std::string value = trim_space(line.substr(eq + 1));
    // Exactly one pair of quotes is stripped. A value of just "" becomes empty, so the search goes
    // on to later lines.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!value.empty()) return value;
  }
  return {};
}

std::string pipewire_default_sink_name_resolved() {
  const uint32_t timeout_ms = g_default_sink_query_ms.load(std::memory_order_relaxed);
  // pactl's answer is trimmed of surrounding white space such as its trailing newline. wpctl is
  // asked only when pactl gave nothing, so one resolution can take up to twice the default-sink
  // time-out.
  std::string name = trim_space(run_text_command("pactl get-default-sink 2>/dev/null", timeout_ms));
  if (!name.empty()) return name;
  return wpctl_node_name_from_inspect(run_text_command("wpctl inspect @DEFAULT_AUDIO_SINK@ 2>/dev/null", timeout_ms));
}

std::string pipewire_default_sink_name() {
  std::string name = pipewire_default_sink_name_resolved();
  return name.empty() ? std::string(kDefaultAudioSinkAlias) : name;
}

namespace {

void watch_default_sink(const std::atomic<bool>& capture_stop, DefaultSinkWatch& watch,
                        const std::function<std::string()>& resolve, std::chrono::milliseconds step,
                        int rounds_sleep_steps);

// Ends the watcher on an exception: the line, then the reason where the
// capture reads it. Either may fail for want of memory as well; the flag
// alone still ends the capture.
void end_watcher_on_exception(DefaultSinkWatch& watch, const char* what) noexcept {
  tx_log_contained([what] {
    return std::string("qoVASKgtk PIPEWIRE_DEFAULT_SINK_WATCHER_THREAD_EXCEPTION: what=\"") + escape_peer_text(what) +
           "\" action=stop_capture_with_error";
  });
  // Taking the lock and building the string may both throw. Swallowing the exception keeps this
  // function noexcept, and the flag below is raised either way.
  try {
    std::lock_guard<std::mutex> lock(watch.mutex);
    watch.error = std::string("default sink watcher failed: ") + what;
  } catch (...) {
  }
  watch.failed.store(true, std::memory_order_release);
}

}  // namespace

void run_default_sink_watcher(const std::atomic<bool>& capture_stop, DefaultSinkWatch& watch,
                              const std::function<std::string()>& resolve, std::chrono::milliseconds step,
                              int rounds_sleep_steps) {
  // The second callable is handed the failure text and is marked noexcept, so the handling itself
  // cannot throw out of the thread.
  run_contained([&] { watch_default_sink(capture_stop, watch, resolve, step, rounds_sleep_steps); },
                [&watch](const char* what) noexcept { end_watcher_on_exception(watch, what); });
}

namespace {

void watch_default_sink(const std::atomic<bool>& capture_stop, DefaultSinkWatch& watch,
                        const std::function<std::string()>& resolve, std::chrono::milliseconds step,
                        int rounds_sleep_steps) {
  auto stopped = [&] {
    return capture_stop.load(std::memory_order_acquire) || watch.stop.load(std::memory_order_acquire);
  };
  while (!stopped()) {
    const std::string name = resolve ? resolve() : std::string();
    // Only a non-empty name that differs from a non-empty bound sink counts as a change. A failed
    // query or a capture bound to no name never triggers one.
    if (!name.empty() && !watch.bound_sink.empty() && name != watch.bound_sink) {
      {
        std::lock_guard<std::mutex> lock(watch.mutex);
        // The name is written under the lock before `changed` is raised, so a reader that sees the
        // flag also finds the name.
        watch.new_name = name;
      }
      watch.changed.store(true, std::memory_order_release);
      // The watcher reports one change and then ends; it does not keep watching afterwards.
      return;
    }
    // With the defaults, 20 steps of 100 ms put about two seconds between queries, while a stop is
    // noticed within one step. A count of zero or below means queries run back to back.
    for (int i = 0; i < rounds_sleep_steps; ++i) {
      if (stopped()) return;
      std::this_thread::sleep_for(step);
    }
  }
}

}  // namespace

}  // namespace qov
