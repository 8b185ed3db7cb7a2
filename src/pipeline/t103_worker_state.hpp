#pragma once
// The states of a buffered (type 103) stream's audio worker and the one
// state step it takes after each intake, each pass and each queued packet.
// The worker keeps a private FIFO that never loses a sample: it primes until
// one packet's worth is there, sends an accelerated preroll, runs at the
// small per-wake limit, drains (padding the tail with silence) once a stop or
// a flush was seen, and parks when the FIFO holds less than one packet.
#include <cstdint>

namespace qov {

enum class T103WorkerState : uint32_t {
  Priming = 0,
  AcceleratedPreroll = 1,
  Running = 2,
  Draining = 3,
  GracefulPark = 4,
};

// "Priming", "AcceleratedPreroll", "Running", "Draining", "GracefulPark";
// "Unknown" for any value above 4.
const char* t103_worker_state_name(T103WorkerState state);

// Why the worker changed its state.
inline constexpr const char* kT103FirstPacketQuantumAvailable = "first_packet_quantum_available";
inline constexpr const char* kT103FlushRequested = "flush_requested";
inline constexpr const char* kT103StopAfterDrain = "stop_after_drain";
inline constexpr const char* kT103WorkerExitNormal = "worker_exit_normal";

// The worker's state with the reason of its last change ("" before the first
// change and for the preroll's end, which has no reason of its own). A change
// to the state already held changes nothing. Owned by the worker thread.
class T103WorkerMachine {
 public:
  T103WorkerState state() const { return state_; }
  const char* reason() const { return reason_; }

  // After an intake: Priming moves to AcceleratedPreroll once the FIFO holds
  // a packet (352 frames); a stop or flush seen by the intake then moves any
  // state but GracefulPark to Draining.
  void after_intake(uint64_t fifo_frames, bool saw_stop, bool saw_flush);
  // After a packet queued in AcceleratedPreroll: Running once the preroll
  // sent reaches a non-zero target.
  void after_preroll_packet(uint64_t preroll_sent_frames, uint64_t preroll_target_frames);
  // After an encode pass: GracefulPark when a stop or flush was seen and the
  // FIFO holds less than one packet. True when the worker ends.
  bool after_pass(bool saw_stop_or_flush, uint64_t fifo_frames);

 private:
  void move_to(T103WorkerState to, const char* why);

  T103WorkerState state_ = T103WorkerState::Priming;
  const char* reason_ = "";
};

}  // namespace qov
