#pragma once
// The session's seams: what a test may replace to drive a whole session on
// loopback without multicast, long waits or real health threads. Each has
// the production behaviour as its default; nothing in the product sets them.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "discovery/records.hpp"
#include "health/feedback_heartbeat.hpp"
#include "health/health_monitor.hpp"

namespace qov {

// The browse of the session (fresh discovery before Play, connect and
// SETUP/RECORD retries): seconds, label, and the stop flag it ends on.
using SessionBrowseFn = std::vector<BonjourRecord> (*)(uint32_t seconds, const std::string& label,
                                                       const std::atomic<bool>* stop);
void set_session_browse_for_test(SessionBrowseFn fn);  // nullptr = the real browse
std::vector<BonjourRecord> session_browse(uint32_t seconds, const std::string& label, const std::atomic<bool>* stop);

// The browse length of the session, whatever its duration setting: the
// session never browses longer than this before dialling (plus the TCP probe
// fallback of the same bound when multicast finds nothing), and a stop ends
// the browse within one receive slice.
inline constexpr uint32_t kSessionBrowseSeconds = 3;

// The two health threads' bodies.
using HeartbeatRunner = void (*)(FeedbackHeartbeatArgs args);
using MonitorRunner = void (*)(HealthMonitorArgs args);
void set_session_health_runners_for_test(HeartbeatRunner heartbeat, MonitorRunner monitor);  // nullptr = real
HeartbeatRunner session_heartbeat_runner();
MonitorRunner session_monitor_runner();

// The test tone's length in frames (the 100 s tone by default); a test may
// shorten it so a whole tone with its natural end runs in a few seconds.
void set_test_tone_frames_for_test(uint64_t frames);  // 0 = the 100 s tone
uint64_t test_tone_total_frames();

// Called by the session thread at named points ("before_setup_record",
// "source_pump", and "capture_block" for every block of a live capture before
// the block callback's work); a test hook may throw there to prove the
// containment.
using SessionFaultHook = void (*)(const char* point);
void set_session_fault_hook_for_test(SessionFaultHook hook);
void session_fault_point(const char* point);

}  // namespace qov
