#include "diagnostics/stop_audit.hpp"

#include "core/startup_order.hpp"

namespace qov {

QOV_STARTUP_OBJECT(kStartupRowStopAudit) StopAuditState g_stop_audit;

namespace {
constexpr const char* kStopSourceNames[] = {"None",           "UserButton",       "GtkMainExit",
                                            "PlaybackRestart", "PlaybackWorkerFault", "StrictPathAbort",
                                            "SetupRecordAbort", "AudioWorkerException", "Internal"};

struct AuditCopy {
  bool requested;
  uint64_t sequence, session_id;
  StopSource source;
  std::string detail, thread;
};

AuditCopy copy_audit() {
  std::lock_guard lock(g_stop_audit.mu);
  return AuditCopy{g_stop_audit.requested,  g_stop_audit.sequence, g_stop_audit.session_id,
                   g_stop_audit.source,     g_stop_audit.detail,   g_stop_audit.thread};
}

std::string short_text(const AuditCopy& c) {
  const char* name = stop_source_name(c.source);
  return std::string("stop_requested=") + (c.requested ? "true" : "false") +
         " stop_sequence=" + std::to_string(c.sequence) + " stop_session_id=" + std::to_string(c.session_id) +
         " stop_source=" + ((name[0] == '\0') ? "None" : name) +
         " stop_detail=" + (c.detail.empty() ? "none" : c.detail);
}
}  // namespace

const char* stop_source_name(StopSource s) {
  const auto i = static_cast<uint32_t>(s);
  return i < sizeof(kStopSourceNames) / sizeof(kStopSourceNames[0]) ? kStopSourceNames[i] : "Unknown";
}

std::string stop_audit_short_snapshot() { return short_text(copy_audit()); }

std::string stop_audit_snapshot() {
  const AuditCopy c = copy_audit();
  return short_text(c) + " stop_thread=" + c.thread;
}

}  // namespace qov
