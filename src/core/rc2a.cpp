/*
 * Keeps one process-wide health record for the current stream and derives a shadow state from its
 * counters and flags. Every writer goes through update(), which locks the record's mutex and
 * applies one change; most writers then call evaluate(), which picks the state by a fixed priority
 * and hands it to transition(). begin_session resets the snapshot part and starts at Degraded. The
 * record starts Parked and park_session parks it; while Parked, evaluate changes neither state nor
 * reason, so only begin_session leaves Parked. Readers copy the snapshot part under the lock, work
 * out the PT84 age outside it, and snapshot_line_at formats that copy as one bounded key=value
 * line.
 */
#include "core/rc2a.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "core/clock.hpp"

namespace rc2a {

namespace {

// Reasons from callers keep their first 120 characters, and snapshot_line_at cuts the stored
// reason to the same length.
constexpr std::size_t kClipChars = 120;
// The formatted line is cut to this many characters, whatever field that falls in.
constexpr std::size_t kLineMaxChars = 1024;
// A last send slower than 3000 microseconds is enough on its own to make an otherwise clean record
// Degraded.
constexpr uint64_t kSlowSendUs = 3000;
// A feedback fail streak of exactly 2 gives ControlSuspect, 1 gives Degraded, and 3 or more gives
// RebuildRecommended.
constexpr uint64_t kControlSuspectStreak = 2;
// Up to 7 consecutive UDP failures still count as Degraded; the 8th gives RebuildRecommended.
constexpr uint64_t kMaxTolerableUdpStreak = 7;
// A hard feedback result lifts the streak to at least 3, past kControlSuspectStreak, so evaluate
// answers RebuildRecommended unless a higher-priority flag holds.
constexpr uint64_t kHardFeedbackStreak = 3;

// The record is its snapshot's fields plus what a snapshot leaves out: the
// mutex, the last PT84 time and the session's receiver and ports.
struct StateData : Snapshot {
  // Guards every field, including the snapshot base; update() holds it for a whole write and
  // snapshot_at holds it only for the copy.
  std::mutex mutex;
  // Zero means no PT84 since begin_session, and snapshot_at then reports the stored pt84_age_ms
  // unchanged.
  uint64_t last_pt84_steady_ns = 0;
  // Set by begin_session but absent from Snapshot, so no reader sees them.
  std::string receiver;
  uint16_t data_port = 0;
  uint16_t control_port = 0;
};

StateData& data() {
  // A function-local static is built on first use, and C++ makes that first construction
  // thread-safe.
  static StateData record;
  return record;
}

std::string clip(const std::string& why) { return why.substr(0, std::min(why.size(), kClipChars)); }

// With the mutex held.
void transition(StateData& d, ShadowState next, std::string reason) {
  // Only a real change bumps transitions and rewrites last_route_event_transition, e.g.
  // "Degraded->Healthy"; the reason is replaced either way.
  if (next != d.state) {
    d.last_route_event_transition = std::string(shadow_state_name(d.state)) + "->" + shadow_state_name(next);
    d.state = next;
    d.transitions += 1;
  }
  d.reason = std::move(reason);
}

// With the mutex held. A parked record keeps its state and reason: the notes
// of a finished session must not bring it back to life.
void evaluate(StateData& d, std::string reason) {
  if (d.state == ShadowState::Parked) return;
  // Priority: clock damaged, then clock starved, then render poisoned, then any route or interface
  // event, then the two streaks. Those event counters only reset in begin_session, so one event
  // keeps RouteSuspect until then.
  ShadowState next;
  if (d.clock_damaged) {
    next = ShadowState::ClockDamaged;
  } else if (d.clock_starved) {
    next = ShadowState::ClockStarved;
  } else if (d.receiver_render_poisoned) {
    next = ShadowState::ReceiverRenderPoisoned;
  } else if (d.route_events > 0 || d.interface_events > 0) {
    next = ShadowState::RouteSuspect;
  } else if (d.feedback_fail_streak <= kControlSuspectStreak && d.udp_error_streak <= kMaxTolerableUdpStreak) {
    if (d.feedback_fail_streak == kControlSuspectStreak) {
      next = ShadowState::ControlSuspect;
    } else if (d.feedback_fail_streak > 0 || d.udp_error_streak > 0 || d.udp_send_us_last > kSlowSendUs) {
      next = ShadowState::Degraded;
    } else {
      next = ShadowState::Healthy;
    }
  } else {
    next = ShadowState::RebuildRecommended;
  }
  transition(d, next, std::move(reason));
}

// Runs one update under the record's mutex; nothing escapes a writer.
template <typename Fn>
void update(Fn&& fn) noexcept {
  // Any exception, such as a failed allocation while building a reason, is swallowed, and fields
  // the lambda had already changed keep their new values.
  try {
    StateData& d = data();
    std::lock_guard<std::mutex> lock(d.mutex);
    fn(d);
  } catch (...) {
  }
}

}  // namespace

// Values outside the enumeration fall through to "Unknown".
const char* shadow_state_name(ShadowState state) {
  switch (state) {
    case ShadowState::Parked: return "Parked";
    case ShadowState::Healthy: return "Healthy";
    case ShadowState::Degraded: return "Degraded";
    case ShadowState::ControlSuspect: return "ControlSuspect";
    case ShadowState::RouteSuspect: return "RouteSuspect";
    case ShadowState::ClockStarved: return "ClockStarved";
    case ShadowState::ClockDamaged: return "ClockDamaged";
    case ShadowState::ReceiverRenderPoisoned: return "ReceiverRenderPoisoned";
    case ShadowState::RebuildRecommended: return "RebuildRecommended";
  }
  return "Unknown";
}

const char* udp_error_class_name(UdpErrorClass cls) {
  switch (cls) {
    case UdpErrorClass::none: return "none";
    case UdpErrorClass::retryable_pressure: return "retryable_pressure";
    case UdpErrorClass::network_path_failure: return "network_path_failure";
    case UdpErrorClass::socket_failure: return "socket_failure";
    case UdpErrorClass::unknown: break;
  }
  return "unknown";
}

// EWOULDBLOCK is listed only where it differs from EAGAIN, because a duplicate case label would
// not compile.
UdpErrorClass classify_udp_error(int err) {
  switch (err) {
    case 0: return UdpErrorClass::none;
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOBUFS: return UdpErrorClass::retryable_pressure;
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case EHOSTDOWN:
    case EHOSTUNREACH: return UdpErrorClass::network_path_failure;
    case ENOTSOCK:
    case ECONNRESET:
    case ESHUTDOWN:
    case EACCES:
    case EINVAL: return UdpErrorClass::socket_failure;
    default: return UdpErrorClass::unknown;
  }
}

void begin_session(uint64_t session_id, const std::string& receiver, uint16_t data_port, uint16_t control_port) {
  update([&](StateData& d) {
    // Both strings are built before anything is reset, so a failed allocation leaves the previous
    // session's record whole.
    std::string receiver_copy = receiver;
    std::string reason = "session_begin_waiting_for_streaming_evidence";
    // Assigning through the base resets only the Snapshot fields, including transitions and the
    // route counters, and leaves the mutex alone.
    static_cast<Snapshot&>(d) = Snapshot{};
    d.last_pt84_steady_ns = 0;
    d.generation = session_id;
    // Straight to Degraded: a new session has no streaming evidence yet, and
    // this is a fresh start rather than a transition.
    d.state = ShadowState::Degraded;
    d.reason = std::move(reason);
    d.receiver = std::move(receiver_copy);
    d.data_port = data_port;
    d.control_port = control_port;
  });
}

void mark_streaming(uint64_t session_id) {
  update([&](StateData& d) {
    // The generation is taken even when the record is Parked, where evaluate keeps the state.
    d.generation = session_id;
    evaluate(d, "control_streaming");
  });
}

void park_session(uint64_t session_id, const char* why) {
  update([&](StateData& d) {
    // A null why becomes "parked".
    std::string reason = why != nullptr ? why : "parked";
    d.generation = session_id;
    // Goes through transition directly, since evaluate would ignore a record that is already
    // Parked.
    transition(d, ShadowState::Parked, std::move(reason));
  });
}

void note_udp_send(bool ok, int err, uint64_t send_us) {
  update([&](StateData& d) {
    // Timings are kept for failed sends too, so a slow failure also weighs on the Degraded rule.
    d.udp_send_us_last = send_us;
    d.udp_send_us_max = std::max(d.udp_send_us_max, send_us);
    if (ok) {
      d.udp_ok += 1;
      // One success clears the streak, so after 7 failures a single ok can bring back Healthy if
      // nothing else is set.
      d.udp_error_streak = 0;
      d.udp_last_error = 0;
      d.udp_error_class = UdpErrorClass::none;
      evaluate(d, "udp_send_ok");
    } else {
      d.udp_last_error = err;
      d.udp_fail += 1;
      d.udp_error_streak += 1;
      d.udp_error_class = classify_udp_error(err);
      evaluate(d, std::string("udp_send_fail:") + udp_error_class_name(d.udp_error_class));
    }
  });
}

void note_udp_send(bool ok, int err, uint64_t send_us, uint32_t calls) {
  (void)calls;
  note_udp_send(ok, err, send_us);
}

void note_graph_clock_starved(uint64_t session_id, bool damaged, const std::string& why) {
  update([&](StateData& d) {
    std::string reason = (damaged ? "graph_clock_damaged:" : "graph_clock_starved:") + clip(why);
    d.generation = session_id;
    // clock_damaged is sticky: a later starved note with damaged false keeps it set until
    // note_graph_clock_recovered.
    d.clock_starved = true;
    d.clock_damaged = d.clock_damaged || damaged;
    evaluate(d, std::move(reason));
  });
}

void note_graph_clock_recovered(uint64_t session_id, const std::string& why) {
  update([&](StateData& d) {
    std::string reason = "graph_clock_recovered:" + clip(why);
    d.generation = session_id;
    d.clock_starved = false;
    d.clock_damaged = false;
    evaluate(d, std::move(reason));
  });
}

void note_pt84_tx(bool ok) {
  // A failed PT84 changes nothing, and the clock is not even read.
  if (!ok) return;
  note_pt84_tx_at(ok, qov::steady_clock_ns());
}

void note_pt84_tx_at(bool ok, uint64_t now_steady_ns) {
  if (!ok) return;
  update([&](StateData& d) {
    d.pt84_tx += 1;
    // The stored age is zero; snapshot_at works out the real age from last_pt84_steady_ns.
    d.pt84_age_ms = 0;
    d.last_pt84_steady_ns = now_steady_ns;
  });
}

void note_pt85(uint64_t requested, uint64_t fulfilled, uint64_t send_failed) {
  update([&](StateData& d) {
    d.pt85_requested += requested;
    d.pt86_fulfilled += fulfilled;
    d.pt86_send_failed += send_failed;
    // The counters add the caller's deltas, and only a delta with send failures re-evaluates the
    // state.
    if (send_failed > 0) evaluate(d, "pt86_send_failed");
  });
}

void note_receiver_render_poisoned(uint64_t session_id, uint64_t pt85_requested, uint64_t pt86_fulfilled,
                                   const std::string& why) {
  update([&](StateData& d) {
    std::string reason = "receiver_render_poisoned:" + clip(why);
    d.receiver_render_poisoned_events += 1;
    d.generation = session_id;
    d.receiver_render_poisoned_pt85_requested = pt85_requested;
    d.receiver_render_poisoned_pt86_fulfilled = pt86_fulfilled;
    // Nothing in this file clears this flag except begin_session, so the state stays
    // ReceiverRenderPoisoned or higher.
    d.receiver_render_poisoned = true;
    evaluate(d, std::move(reason));
  });
}

void note_feedback(bool ok, bool hard, const std::string& why) {
  update([&](StateData& d) {
    std::string reason = ok ? std::string("feedback_ok") : "feedback_fail:" + clip(why);
    if (ok) {
      d.feedback_ok += 1;
      // A hard success still sets the streak to 3, which evaluates to RebuildRecommended; a plain
      // success clears it.
      d.feedback_fail_streak = hard ? kHardFeedbackStreak : 0;
    } else {
      d.feedback_fail += 1;
      d.feedback_fail_streak += 1;
      // Example: streak 1 and a hard failure gives 2, then max lifts it to 3.
      if (hard) d.feedback_fail_streak = std::max(d.feedback_fail_streak, kHardFeedbackStreak);
    }
    evaluate(d, std::move(reason));
  });
}

void note_route_event(const char* kind) { note_route_event_at(kind, qov::steady_clock_ns()); }

void note_route_event_at(const char* kind, uint64_t now_steady_ns) {
  const uint64_t now_us = now_steady_ns / 1000;
  update([&](StateData& d) {
    std::string k = kind != nullptr ? kind : "route";
    // Any kind containing "interface" counts as an interface event; everything else, a null kind
    // included, counts as a route event.
    if (k.find("interface") != std::string::npos) {
      d.interface_events += 1;
    } else {
      d.route_events += 1;
    }
    d.route_event_sequence += 1;
    d.last_route_event_kind = k;
    d.last_route_event_qpc_us = now_us;
    const ShadowState before = d.state;
    evaluate(d, k);
    // Overwrites what transition wrote, so even an unchanged state is recorded, e.g.
    // "RouteSuspect->RouteSuspect" or "Parked->Parked".
    d.last_route_event_transition = std::string(shadow_state_name(before)) + "->" + shadow_state_name(d.state);
  });
}

Snapshot snapshot() { return snapshot_at(qov::steady_clock_ns()); }

Snapshot snapshot_at(uint64_t now_steady_ns) {
  StateData& d = data();
  Snapshot s;
  uint64_t last_pt84_ns = 0;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    s = static_cast<const Snapshot&>(d);
    last_pt84_ns = d.last_pt84_steady_ns;
  }
  if (last_pt84_ns != 0) {
    // Example: last PT84 at 5,000,000,000 ns and now 5,250,000,000 ns gives 250 ms; a now that is
    // not later gives 0.
    s.pt84_age_ms = now_steady_ns > last_pt84_ns ? (now_steady_ns - last_pt84_ns) / 1000000 : 0;
  }
  return s;
}

std::string snapshot_line(const char* label) { return snapshot_line_at(label, qov::steady_clock_ns()); }

std::string snapshot_line_at(const char* label, uint64_t now_steady_ns) {
  const Snapshot s = snapshot_at(now_steady_ns);
  std::string reason = s.reason.substr(0, std::min(s.reason.size(), kClipChars));
  for (char& c : reason) {
    // Tabs and line breaks become spaces so the reason cannot split the line.
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  // A null or empty label falls back to RC2A_SHADOW.
  const std::string tag = (label == nullptr || *label == '\0') ? "RC2A_SHADOW" : label;
  auto num = [](uint64_t v) { return std::to_string(v); };
  auto flag = [](bool v) { return v ? "true" : "false"; };

  std::string line;
  line.reserve(1024);
  line += "qoAP_ " + tag + ": state=" + shadow_state_name(s.state);
  line += " generation=" + num(s.generation);
  line += " behavior_authority=false";
  line += " udp_ok=" + num(s.udp_ok);
  line += " udp_fail=" + num(s.udp_fail);
  line += " udp_error_streak=" + num(s.udp_error_streak);
  line += " udp_last_error=" + std::to_string(s.udp_last_error);
  line += std::string(" udp_error_class=") + udp_error_class_name(s.udp_error_class);
  line += " udp_send_us_last=" + num(s.udp_send_us_last);
  line += " udp_send_us_max=" + num(s.udp_send_us_max);
  line += " feedback_ok=" + num(s.feedback_ok);
  line += " feedback_fail=" + num(s.feedback_fail);
  line += " feedback_fail_streak=" + num(s.feedback_fail_streak);
  line += " pt84_tx=" + num(s.pt84_tx);
  line += " pt84_age_ms=" + num(s.pt84_age_ms);
  line += " pt85_requested=" + num(s.pt85_requested);
  line += " pt86_fulfilled=" + num(s.pt86_fulfilled);
  line += " pt86_fulfilled_semantics=sendto_ok_not_receiver_recovered";
  line += " pt86_send_failed=" + num(s.pt86_send_failed);
  line += std::string(" receiver_render_poisoned=") + flag(s.receiver_render_poisoned);
  line += " receiver_render_poisoned_events=" + num(s.receiver_render_poisoned_events);
  line += " receiver_render_poisoned_pt85_requested=" + num(s.receiver_render_poisoned_pt85_requested);
  line += " receiver_render_poisoned_pt86_fulfilled=" + num(s.receiver_render_poisoned_pt86_fulfilled);
  line += " route_events=" + num(s.route_events);
  line += " interface_events=" + num(s.interface_events);
  line += " route_event_sequence=" + num(s.route_event_sequence);
  line += " last_route_event_kind=" + (s.last_route_event_kind.empty() ? std::string("none") : s.last_route_event_kind);
  line += " last_route_event_qpc_us=" + num(s.last_route_event_qpc_us);
  line += " last_route_event_transition=" +
          (s.last_route_event_transition.empty() ? std::string("none") : s.last_route_event_transition);
  line += std::string(" route_monitor_active=") + flag(s.route_monitor_active);
  line += " transitions=" + num(s.transitions);
  line += " reason=\"" + reason + "\"";
  // Keeps the 1024-character bound, even when that cuts the closing quote of the reason.
  if (line.size() > kLineMaxChars) line.resize(kLineMaxChars);
  return line;
}

// Uses the default label.
std::string snapshot_line() { return snapshot_line(nullptr); }

}  // namespace rc2a
