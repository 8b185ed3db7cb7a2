#include "health/feedback_heartbeat.hpp"

#include <chrono>
#include <thread>

namespace qov {

// The heartbeat's place in the session: it runs from the stream start to the
// teardown. Its requests (/feedback every 2 s, PT84 bursts, FLUSH re-anchor,
// rebuild) are the health subsystem's; until they are in, it only keeps its
// place and ends within 20 ms of its stop.
void run_feedback_heartbeat(FeedbackHeartbeatArgs args) {
  if (args.flags == nullptr) return;
  while (!args.flags->heartbeat_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace qov
