#include "diagnostics/stop_audit.hpp"

#include <algorithm>
#include <array>

#include "core/crash_context.hpp"
#include "core/text.hpp"
#include "core/startup_order.hpp"

namespace qov {

QOV_STARTUP_OBJECT(kStartupRowStopAudit) StopAuditState g_stop_audit;

namespace {
constexpr std::size_t kStopSourceNameRoom = 24;  // the longest name is 20
constexpr std::size_t kStopDetailRoom = 96;
constexpr std::array<const char*, kStopSourceCount> kStopSourceNames = {
    "None",           "UserButton",       "GtkMainExit",          "PlaybackRestart", "PlaybackWorkerFault",
    "StrictPathAbort", "SetupRecordAbort", "AudioWorkerException", "Internal"};

struct AuditCopy {
  bool stop_requested = false;
  uint64_t stop_sequence = 0;
  uint64_t session_id = 0;
  std::string source;
  std::string detail;
  std::string thread;
};

AuditCopy copy_audit() {
  std::lock_guard lock(g_stop_audit.mu);
  return AuditCopy{g_stop_audit.stop_requested, g_stop_audit.stop_sequence, g_stop_audit.session_id,
                   g_stop_audit.source,         g_stop_audit.detail,        g_stop_audit.thread};
}

// The table's own name of a recorded source text ("unknown" for any other).
const char* recorded_source_name(const std::string& source) noexcept {
  for (const char* name : kStopSourceNames)
    if (source == name) return name;
  return "unknown";
}

std::string short_text(const AuditCopy& c) {
  return std::string("stop_requested=") + (c.stop_requested ? "true" : "false") +
         " stop_sequence=" + std::to_string(c.stop_sequence) + " stop_session_id=" + std::to_string(c.session_id) +
         " stop_source=" + (c.source.empty() ? "None" : c.source) +
         " stop_detail=" + (c.detail.empty() ? "none" : c.detail);
}
}  // namespace

const char* stop_source_name(StopSource s) {
  const auto i = static_cast<std::size_t>(s);
  return i < kStopSourceNames.size() ? kStopSourceNames[i] : "unknown";
}

void stop_audit_reset_for_session(uint64_t session_id) {
  // The thread text is made before the lock: the record's mutex stays a leaf.
  std::string thread = qozeqx_thread_id_text();
  std::lock_guard lock(g_stop_audit.mu);
  g_stop_audit.stop_requested = false;
  g_stop_audit.session_id = session_id;
  // Room for any source name and a usual detail, so that the session's stop
  // is recorded in full even when memory has run out by then.
  g_stop_audit.source.reserve(kStopSourceNameRoom);
  g_stop_audit.detail.reserve(kStopDetailRoom);
  g_stop_audit.source = "None";
  g_stop_audit.detail.clear();
  g_stop_audit.thread = std::move(thread);
}

StopAuditRecordResult stop_audit_record_request(StopSource source, std::string_view detail,
                                                uint64_t session_id) noexcept {
  std::string thread;
  try {
    thread = qozeqx_thread_id_text();
  } catch (...) {
    // Recorded without the thread's text.
  }
  StopAuditRecordResult out;
  std::lock_guard lock(g_stop_audit.mu);
  if (!g_stop_audit.stop_requested) {
    // The stop itself first; its texts after, each cut to the room it has
    // when no memory can be had for more.
    ++g_stop_audit.stop_sequence;
    g_stop_audit.stop_requested = true;
    g_stop_audit.session_id = session_id;
    assign_within_room(g_stop_audit.source, stop_source_name(source));
    assign_within_room(g_stop_audit.detail, detail);
    g_stop_audit.thread.swap(thread);
    out.first = true;
  }
  out.stop_sequence = g_stop_audit.stop_sequence;
  out.source = recorded_source_name(g_stop_audit.source);
  return out;
}

std::string stop_audit_source_snapshot() {
  const AuditCopy c = copy_audit();
  return c.source.empty() ? "None" : c.source;
}

std::string stop_audit_detail_snapshot() {
  const AuditCopy c = copy_audit();
  return c.detail.empty() ? "none" : c.detail;
}

std::string stop_audit_short_snapshot() { return short_text(copy_audit()); }

std::string stop_audit_snapshot() {
  const AuditCopy c = copy_audit();
  return short_text(c) + " stop_thread=" + c.thread;
}

}  // namespace qov
