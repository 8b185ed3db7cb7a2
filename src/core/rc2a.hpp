#pragma once
// The shadow health record of the current stream: counters of audio UDP sends,
// /feedback results and retransmit traffic, sticky flags for clock starvation
// and a receiver that stopped rendering, and a shadow state derived from them
// by fixed rules. It observes only: nothing here logs, steers or blocks, and
// its lines say "behavior_authority=false". One process-wide record; every
// operation takes its mutex for the duration of one update or copy.
#include <cstdint>
#include <string>

namespace rc2a {

enum class ShadowState : uint8_t {
  Parked = 0,
  Healthy = 1,
  Degraded = 2,
  ControlSuspect = 3,
  RouteSuspect = 4,
  ClockStarved = 5,
  ClockDamaged = 6,
  ReceiverRenderPoisoned = 7,
  RebuildRecommended = 8,
};

enum class UdpErrorClass : uint8_t {
  none = 0,
  retryable_pressure = 1,
  network_path_failure = 2,
  socket_failure = 3,
  unknown = 4,
};

struct Snapshot {
  ShadowState state = ShadowState::Parked;
  uint64_t generation = 0;
  uint64_t udp_ok = 0;
  uint64_t udp_fail = 0;
  uint64_t udp_error_streak = 0;
  uint64_t udp_send_us_last = 0;
  uint64_t udp_send_us_max = 0;
  int32_t udp_last_error = 0;
  UdpErrorClass udp_error_class = UdpErrorClass::none;
  uint64_t feedback_ok = 0;
  uint64_t feedback_fail = 0;
  uint64_t feedback_fail_streak = 0;
  uint64_t pt84_tx = 0;
  uint64_t pt85_requested = 0;
  uint64_t pt86_fulfilled = 0;
  uint64_t pt86_send_failed = 0;
  uint64_t route_events = 0;
  uint64_t interface_events = 0;
  uint64_t pt84_age_ms = 0;
  uint64_t transitions = 0;
  bool clock_starved = false;
  bool clock_damaged = false;
  bool receiver_render_poisoned = false;
  uint64_t receiver_render_poisoned_events = 0;
  uint64_t receiver_render_poisoned_pt85_requested = 0;
  uint64_t receiver_render_poisoned_pt86_fulfilled = 0;
  uint64_t route_event_sequence = 0;
  uint64_t last_route_event_qpc_us = 0;
  std::string last_route_event_kind;
  std::string last_route_event_transition;
  bool route_monitor_active = false;
  std::string reason;
};

// Names as the enumerations spell them; out-of-range values give "Unknown"
// and "unknown".
const char* shadow_state_name(ShadowState state);
const char* udp_error_class_name(UdpErrorClass cls);
UdpErrorClass classify_udp_error(int err);

// Writers. None of them throws or reports failure; an internal failure leaves
// the record as it was at that point.
void begin_session(uint64_t session_id, const std::string& receiver, uint16_t data_port, uint16_t control_port);
void mark_streaming(uint64_t session_id);
void park_session(uint64_t session_id, const char* why);
void note_udp_send(bool ok, int err, uint64_t send_us);
// The audio sender's form: calls is the number of sendto calls the packet
// took, retries included. The record does not keep it.
void note_udp_send(bool ok, int err, uint64_t send_us, uint32_t calls);
void note_graph_clock_starved(uint64_t session_id, bool damaged, const std::string& why);
void note_graph_clock_recovered(uint64_t session_id, const std::string& why);
void note_pt84_tx(bool ok);
// The inner forms of the operations that read the steady clock take its time
// (nanoseconds) from the caller instead, so a test can step it.
void note_pt84_tx_at(bool ok, uint64_t now_steady_ns);
// Deltas since the caller's last note.
void note_pt85(uint64_t requested, uint64_t fulfilled, uint64_t send_failed);
void note_receiver_render_poisoned(uint64_t session_id, uint64_t pt85_requested, uint64_t pt86_fulfilled,
                                   const std::string& why);
void note_feedback(bool ok, bool hard, const std::string& why);
// Route and interface events feed RouteSuspect. Nothing in the process raises
// them today (there is no route monitor); kept with the counters they feed.
void note_route_event(const char* kind);
void note_route_event_at(const char* kind, uint64_t now_steady_ns);

// Readers. An allocation failure passes on to the caller.
Snapshot snapshot();
Snapshot snapshot_at(uint64_t now_steady_ns);
// One line "qoAP_ <label>: state=... reason=\"...\"", at most 1024 characters.
std::string snapshot_line(const char* label);
std::string snapshot_line();
std::string snapshot_line_at(const char* label, uint64_t now_steady_ns);

}  // namespace rc2a
