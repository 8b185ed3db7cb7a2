#pragma once
// A cheap breadcrumb of what the process is doing right now, written into log
// lines as a snapshot so that a fault can be placed after the fact. It steers
// nothing.
#include <cstdint>
#include <mutex>
#include <string>

namespace qov {

struct Patch5CrashContextState {
  std::mutex mu;
  uint64_t sequence = 0;
  uint64_t session_id = 0;
  std::string phase = "process_start";
  std::string action = "none";
  std::string detail = "none";
  std::string thread;
};

Patch5CrashContextState& crash_context_record();

void patch5_set_crash_context(const char* phase, const char* action, const char* detail);
void patch5_enter_gtk_callback(const char* label);
void patch5_leave_gtk_callback(const char* label);
void patch5_log_crash_context(const char* phase, const char* action, const char* detail);
std::string patch5_crash_context_short_snapshot();
std::string patch5_crash_context_snapshot();
std::string patch5_sanitize_token(const std::string& value);
std::string qozeqx_thread_id_text();

// What the breadcrumb reads from subsystems built above core. Each probe is
// optional: without it the snapshot reads "no session" (id 0, no active
// handle) and an empty stop audit. The playback session installs the session
// probes, the shared state the stop-audit texts.
struct CrashContextProbes {
  uint64_t (*current_session_id)() = nullptr;
  // active = a stream handle of the single session or of a pair leg is
  // published; session_id = the single handle's id, else the pair's.
  void (*active_handles)(bool& active, uint64_t& session_id) = nullptr;
  std::string (*stop_audit_short)() = nullptr;
  std::string (*stop_audit_full)() = nullptr;
};
void install_crash_context_session_probes(uint64_t (*current_session_id)(),
                                          void (*active_handles)(bool&, uint64_t&));
void install_crash_context_stop_audit_probes(std::string (*short_text)(), std::string (*full_text)());

}  // namespace qov
