/*
 * Builds the pw-loopback command line and its property strings, starts the child, and decides from
 * pactl output or a timed wait whether its node can be captured. start first stops any earlier
 * child, so one object holds at most one child at a time. alive and stop act on that same child,
 * and the timing values govern every wait and the stop grace.
 */
#include "sources/managed_loopback.hpp"

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "core/clock.hpp"
#include "sources/default_sink.hpp"

namespace qov {
namespace {

void log_line(const CaptureLogger& logger, const std::string& line) {
  if (logger) logger(line);
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Matches the node name as the second whitespace-separated word of any line; in pactl's short
// listing the first word is an index. A line with fewer than two words never matches.
bool pactl_lists_source(const std::string& output, const std::string& node_name) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    std::string second;
    if (words >> first >> second && second == node_name) return true;
  }
  return false;
}

}  // namespace

ManagedLoopbackTiming::ManagedLoopbackTiming() : pactl_timeout_ms(external_query_timeouts().source_list_ms) {}

bool executable_in_path(const std::string& name) { return !find_in_path(name).empty(); }

std::string pw_property_value(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string managed_loopback_capture_props(const std::string& sink) {
  return "target.object=" + pw_property_value(sink) +
         " stream.capture.sink=true stream.dont-remix=true audio.position=[ FL FR ]";
}

std::string managed_loopback_playback_props(const std::string& node_name) {
  return "media.class=Audio/Source node.name=" + pw_property_value(node_name) +
         " node.description=qoVASK_PipeWire_Output_Monitor audio.position=[ FL FR ]";
}

bool ManagedPipeWireLoopback::start(const std::string& sink, const CaptureLogger& logger) {
  stop();
  if (!executable_in_path("pw-loopback")) {
    log_line(logger,
             "qoVASKgtk PIPEWIRE_MANAGED_LOOPBACK_UNAVAILABLE: executable=pw-loopback "
             "action=fallback_native_sink_capture");
    return false;
  }
  // An empty sink is resolved to the default sink right away, so the log lines and sink() show a
  // concrete name.
  sink_ = sink.empty() ? pipewire_default_sink_name() : sink;
  // The process id plus steady-clock microseconds keeps the name distinct between processes and
  // between successive starts within one process.
  node_name_ = "qoVASK_loopback_" + std::to_string(::getpid()) + "_" + std::to_string(steady_clock_ns() / 1000u);

  SpawnRequest request;
  request.argv = {"pw-loopback", "--name", node_name_, "--capture-props=" + managed_loopback_capture_props(sink_),
                  "--playback-props=" + managed_loopback_playback_props(node_name_)};
  std::string reason;
  if (!child_.start(request, reason)) {
    log_line(logger, "qoVASKgtk PIPEWIRE_MANAGED_LOOPBACK_START_FAILED: rc=" + std::to_string(child_.start_error()) +
                         " sink=" + quoted(sink_) + " action=fallback_native_sink_capture");
    // Cleared so node_name() does not report the name of a child that never started; sink_ keeps
    // the resolved sink.
    node_name_.clear();
    return false;
  }
  log_line(logger, "qoVASKgtk PIPEWIRE_MANAGED_LOOPBACK_START: pid=" + std::to_string(child_.pid()) +
                       " sink=" + quoted(sink_) + " source=" + quoted(node_name_) +
                       " capture_transport=pw-loopback stream_capture_sink=true");

  bool exited = false;
  if (executable_in_path("pactl")) {
    // Each attempt first checks that the child still runs, then asks pactl. With the defaults, 100
    // attempts of 25 ms allow about 2.5 s of sleeping, plus the time the pactl calls take.
    for (int attempt = 0; attempt < timing_.readiness_attempts; ++attempt) {
      if (!child_.poll_alive()) {
        exited = true;
        break;
      }
      const std::string sources = run_text_command("pactl list short sources 2>/dev/null", timing_.pactl_timeout_ms);
      if (pactl_lists_source(sources, node_name_)) {
        log_line(logger, "qoVASKgtk PIPEWIRE_MANAGED_LOOPBACK_READY: source=" + quoted(node_name_) +
                             " wait_ms=" + std::to_string(attempt * timing_.readiness_step.count()));
        return true;
      }
      std::this_thread::sleep_for(timing_.readiness_step);
    }
  } else {
    std::this_thread::sleep_for(timing_.no_pactl_wait);
  }
  // A child that still runs is kept and reported deferred even though it was never listed, or
  // could not be checked because pactl is absent. Only a child that exited leads to stop and a
  // false return.
  if (!exited && child_.poll_alive()) {
    log_line(logger, "qoVASKgtk PIPEWIRE_MANAGED_LOOPBACK_READY_DEFERRED: source=" + quoted(node_name_) +
                         " pactl_confirmation=false reconnect_policy=true");
    return true;
  }
  log_line(logger, "qoVASKgtk PIPEWIRE_MANAGED_LOOPBACK_EXITED_EARLY: action=fallback_native_sink_capture");
  stop();
  return false;
}

bool ManagedPipeWireLoopback::alive() { return child_.poll_alive(); }

void ManagedPipeWireLoopback::stop() {
  // Does nothing when no child was started, which covers the destructor and the stop at the top of
  // start on a fresh object.
  if (child_.started()) child_.terminate(timing_.stop_grace, timing_.stop_step);
}

}  // namespace qov
