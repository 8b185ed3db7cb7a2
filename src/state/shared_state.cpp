#include "state/shared_state.hpp"

#include "core/crash_context.hpp"
#include "core/log_sink.hpp"
#include "core/startup_order.hpp"
#include "diagnostics/stop_audit.hpp"

namespace qov {
namespace {

void push_console_lines(const std::string* lines, std::size_t count) {
  std::lock_guard lock(g_state.mu);
  for (std::size_t i = 0; i < count; ++i) g_state.console_log.push_line(lines[i]);
}

}  // namespace

SharedState::SharedState() {
  // Session id 0, gain 1.0 and the counts of the initial profile.
  const LatencyProfileSpec spec = latency_profile_spec(buffer_profile);
  playback.set_volume(1.0f);
  playback.set_buffer_profile(spec.push_frames, spec.prebuffer_frames);
  set_log_console_push(push_console_lines);
  install_crash_context_stop_audit_probes(stop_audit_short_snapshot, stop_audit_snapshot);
}

SharedState::~SharedState() {
  // Lines logged after this point have no console to go to.
  set_log_console_push(nullptr);
}

void SharedState::shutdown_runtime_threads() {
  std::lock_guard lock(runtime_mu);
  runtime.shutdown_threads();
}

QOV_STARTUP_OBJECT(kStartupRowSharedState) SharedState g_state;

}  // namespace qov
