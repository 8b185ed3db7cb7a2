#pragma once
// Who asked the current playback session to stop first, with what detail, on
// which thread. One process-wide record: the session start resets it for the
// new session, the first stop request of the session is recorded and every
// later one leaves it alone. It describes and never steers.
//
// `mu` is a leaf lock: nothing else is locked while it is held and nothing is
// logged under it.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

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
inline constexpr std::size_t kStopSourceCount = 9;
// The recorded name; a value outside the table prints "unknown" (never read
// past the table).
const char* stop_source_name(StopSource s);

struct StopAuditState {
  std::mutex mu;
  bool stop_requested = false;
  uint64_t stop_sequence = 0;  // first stops recorded since the process started; never reset
  uint64_t session_id = 0;
  std::string source = "None";
  std::string detail;
  std::string thread;  // "tid=<n>" of the thread that last reset or recorded
};

extern StopAuditState g_stop_audit;

// Session start: nothing recorded for `session_id`, the calling thread noted.
void stop_audit_reset_for_session(uint64_t session_id);

// What a stop request learns from the record.
struct StopAuditRecordResult {
  bool first = false;           // this request is the first of the session
  uint64_t stop_sequence = 0;   // the record's sequence after the request
  const char* source = "None";  // the record's source after the request (a name of the table)
};
// Records the request when no stop is recorded yet; copies the sequence and
// the source either way, under the one hold of `mu`. Throws nothing: when no
// memory can be had, the stop is recorded all the same, with its detail cut
// to the room the record kept from the session's reset.
StopAuditRecordResult stop_audit_record_request(StopSource source, std::string_view detail,
                                                uint64_t session_id) noexcept;

// Readers: each copies under `mu`, formats outside it.
std::string stop_audit_source_snapshot();  // the source; "None" if empty
std::string stop_audit_detail_snapshot();  // the detail; "none" if empty
// "stop_requested=.. stop_sequence=.. stop_session_id=.. stop_source=.. stop_detail=.."
std::string stop_audit_short_snapshot();
// The short fragment + " stop_thread=<thread>".
std::string stop_audit_snapshot();

}  // namespace qov
