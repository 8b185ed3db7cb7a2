/*
 * Advances a buffered worker's state from the FIFO level and the stop and flush flags that the
 * worker reports after each intake, each preroll packet it queues and each encode pass, and turns
 * each state into a name for logs. All state changes go through move_to, which records a reason
 * only when the state really changes, so reason() keeps the cause of the last real move. Each step
 * method checks the state it starts from and leaves any other state alone.
 */
#include "pipeline/t103_worker_state.hpp"

namespace qov {

namespace {
constexpr uint64_t kPacketFrames = 352;
}  // namespace

const char* t103_worker_state_name(T103WorkerState state) {
  switch (state) {
    case T103WorkerState::Priming:
      return "Priming";
    case T103WorkerState::AcceleratedPreroll:
      return "AcceleratedPreroll";
    case T103WorkerState::Running:
      return "Running";
    case T103WorkerState::Draining:
      return "Draining";
    case T103WorkerState::GracefulPark:
      return "GracefulPark";
  }
  return "Unknown";
}

void T103WorkerMachine::move_to(T103WorkerState to, const char* why) {
  if (to == state_) return;
  state_ = to;
  reason_ = why;
}

void T103WorkerMachine::after_intake(uint64_t fifo_frames, bool saw_stop, bool saw_flush) {
  if (state_ == T103WorkerState::Priming && fifo_frames >= kPacketFrames) {
    // A FIFO of exactly 352 frames already counts as one packet's worth, so the first full packet
    // ends priming.
    move_to(T103WorkerState::AcceleratedPreroll, kT103FirstPacketQuantumAvailable);
  }
  // This runs after the Priming check, so an intake that both fills the first packet and sees a
  // stop ends in Draining with the stop or flush as its reason.
  if ((saw_stop || saw_flush) && state_ != T103WorkerState::GracefulPark) {
    move_to(T103WorkerState::Draining, saw_flush ? kT103FlushRequested : kT103StopAfterDrain);
  }
}

void T103WorkerMachine::after_preroll_packet(uint64_t preroll_sent_frames, uint64_t preroll_target_frames) {
  if (state_ != T103WorkerState::AcceleratedPreroll) return;
  if (preroll_target_frames != 0 && preroll_sent_frames >= preroll_target_frames) {
    move_to(T103WorkerState::Running, "");
  }
}

bool T103WorkerMachine::after_pass(bool saw_stop_or_flush, uint64_t fifo_frames) {
  // Returns false and keeps the state while no stop was seen or a full packet is left; after a
  // stop with 351 frames left, the worker parks.
  if (!saw_stop_or_flush || fifo_frames >= kPacketFrames) return false;
  move_to(T103WorkerState::GracefulPark, kT103WorkerExitNormal);
  return true;
}

}  // namespace qov
