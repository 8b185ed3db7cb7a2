/*
 * Keeps one process-wide breadcrumb record, guarded by its mutex, which patch5_set_crash_context
 * overwrites and the snapshot functions render as key=value text. Higher layers plug in optional
 * probes through atomic function pointers. Until a probe is installed, its part of a snapshot
 * reads as session 0, no active handle and an empty stop audit. Setters call the session probe
 * before taking the record's lock. Snapshots copy the record under the lock and format it
 * afterwards, so no probe call or string building runs while the mutex is held.
 */
#include "core/crash_context.hpp"

#include <atomic>
#include <sstream>
#include <thread>

#include "core/log_sink.hpp"
#include "core/startup_order.hpp"

namespace qov {
namespace {

// Constructed during static initialisation, before main runs, so the phase
// reads "process_start" from the first instruction of main on.
QOV_STARTUP_OBJECT(kStartupRowCrashContext) Patch5CrashContextState g_patch5_crash_context;

// Stored with release and loaded with acquire, so a probe may be installed or swapped while other
// threads are already setting or snapshotting; null means not installed.
std::atomic<uint64_t (*)()> g_probe_session_id{nullptr};
std::atomic<void (*)(bool&, uint64_t&)> g_probe_active{nullptr};
std::atomic<std::string (*)()> g_probe_stop_short{nullptr};
std::atomic<std::string (*)()> g_probe_stop_full{nullptr};

// Null and empty input both map to the word none, so every rendered field has a value.
std::string or_none(const char* s) { return (s == nullptr || s[0] == '\0') ? std::string("none") : std::string(s); }

struct Copy {
  uint64_t sequence, session_id;
  std::string phase, action, detail, thread;
};

// Copies every field under the lock so the caller can sanitize and concatenate without holding the
// mutex; a snapshot thus reflects one single set call.
Copy copy_record() {
  std::lock_guard lock(g_patch5_crash_context.mu);
  return Copy{g_patch5_crash_context.sequence, g_patch5_crash_context.session_id, g_patch5_crash_context.phase,
              g_patch5_crash_context.action,   g_patch5_crash_context.detail,     g_patch5_crash_context.thread};
}

// Resets both outputs first, so without the probe the snapshot reports no active handle with id 0.
void read_active(bool& active, uint64_t& id) {
  active = false;
  id = 0;
  if (auto fn = g_probe_active.load(std::memory_order_acquire)) fn(active, id);
}

std::string stop_text(bool full) {
  auto fn = (full ? g_probe_stop_full : g_probe_stop_short).load(std::memory_order_acquire);
  return fn != nullptr ? fn() : std::string();
}

}  // namespace

Patch5CrashContextState& crash_context_record() { return g_patch5_crash_context; }

void install_crash_context_session_probes(uint64_t (*current_session_id)(), void (*active_handles)(bool&, uint64_t&)) {
  g_probe_session_id.store(current_session_id, std::memory_order_release);
  g_probe_active.store(active_handles, std::memory_order_release);
}

void install_crash_context_stop_audit_probes(std::string (*short_text)(), std::string (*full_text)()) {
  g_probe_stop_short.store(short_text, std::memory_order_release);
  g_probe_stop_full.store(full_text, std::memory_order_release);
}

std::string qozeqx_thread_id_text() {
  std::ostringstream os;
  os << "tid=" << std::this_thread::get_id();
  return os.str();
}

// Each byte outside letters, digits and - . / : = _ becomes an underscore, so a value cannot break
// the space-separated key=value layout; a multi-byte UTF-8 character yields one underscore per
// byte. Example: "open file #2" gives "open_file__2", and an empty value gives none.
std::string patch5_sanitize_token(const std::string& value) {
  std::string out = value;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                      u == '.' || u == '/' || u == ':' || u == '=' || u == '_';
    if (!keep) c = '_';
  }
  if (out.empty()) out = "none";
  return out;
}

// The sequence counts every call, so the third call leaves it at 3, and two snapshots with equal
// sequence saw the same breadcrumb; an empty phase becomes unknown rather than none.
void patch5_set_crash_context(const char* phase, const char* action, const char* detail) {
  auto session_fn = g_probe_session_id.load(std::memory_order_acquire);
  const uint64_t session = session_fn != nullptr ? session_fn() : 0;
  std::string thread = qozeqx_thread_id_text();
  std::lock_guard lock(g_patch5_crash_context.mu);
  g_patch5_crash_context.sequence += 1;
  g_patch5_crash_context.session_id = session;
  g_patch5_crash_context.phase = (phase == nullptr || phase[0] == '\0') ? std::string("unknown") : std::string(phase);
  g_patch5_crash_context.action = or_none(action);
  g_patch5_crash_context.detail = or_none(detail);
  g_patch5_crash_context.thread = std::move(thread);
}

void patch5_enter_gtk_callback(const char* label) { patch5_set_crash_context("gtk_callback_begin", "enter", label); }
void patch5_leave_gtk_callback(const char* label) { patch5_set_crash_context("gtk_callback_end", "leave", label); }

// The short form leaves out the thread and uses the short stop-audit text; with no stop probe
// installed the result ends in a single trailing space.
std::string patch5_crash_context_short_snapshot() {
  bool active = false;
  uint64_t active_id = 0;
  read_active(active, active_id);
  const Copy c = copy_record();
  std::string out = "patch5_seq=" + std::to_string(c.sequence) + " phase=" + patch5_sanitize_token(c.phase) +
                    " action=" + patch5_sanitize_token(c.action) + " detail=" + patch5_sanitize_token(c.detail) +
                    " context_session_id=" + std::to_string(c.session_id) +
                    " active_handle=" + (active ? "true" : "false") + " active_session_id=" + std::to_string(active_id) +
                    " " + stop_text(false);
  return out;
}

std::string patch5_crash_context_snapshot() {
  bool active = false;
  uint64_t active_id = 0;
  read_active(active, active_id);
  const Copy c = copy_record();
  std::string out = "patch5_crash_context_seq=" + std::to_string(c.sequence) +
                    " patch5_phase=" + patch5_sanitize_token(c.phase) +
                    " patch5_action=" + patch5_sanitize_token(c.action) +
                    " patch5_detail=" + patch5_sanitize_token(c.detail) +
                    " patch5_context_session_id=" + std::to_string(c.session_id) +
                    " patch5_active_handle=" + (active ? "true" : "false") +
                    " patch5_active_handle_session_id=" + std::to_string(active_id) +
                    " patch5_thread=" + patch5_sanitize_token(c.thread) + " " + stop_text(true);
  return out;
}

// The prefix holds the error token CRASH, so tx_log never drops this line as retired, and CRASH is
// also a console needle, so the line reaches the window's console.
void patch5_log_crash_context(const char* phase, const char* action, const char* detail) {
  patch5_set_crash_context(phase, action, detail);
  tx_log("qoVASKgtk KSGAP7_PATCH10C_GTK_CRASH_CONTEXT: " + patch5_crash_context_short_snapshot());
}

}  // namespace qov
