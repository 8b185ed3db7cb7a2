#pragma once
// Who asked the current playback session to stop, and when: only the first
// request of a session is recorded.
#include <cstdint>
#include <mutex>
#include <string>

namespace qov {

enum class StopSource : uint32_t {
  None = 0,
  UserButton,
  GtkMainExit,
  PlaybackRestart,
  PlaybackWorkerFault,
  StrictPathAbort,
  SetupRecordAbort,
  AudioWorkerException,
  Internal,
};
const char* stop_source_name(StopSource s);

struct StopAuditState {
  std::mutex mu;
  bool requested = false;
  uint64_t sequence = 0;
  uint64_t session_id = 0;
  StopSource source = StopSource::None;
  std::string detail;
  std::string thread;
};

extern StopAuditState g_stop_audit;

std::string stop_audit_short_snapshot();
std::string stop_audit_snapshot();

}  // namespace qov
