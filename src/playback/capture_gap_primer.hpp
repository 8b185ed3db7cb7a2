#pragma once
// The capture-gap primer of a live-capture session: a side thread that
// watches the capture heartbeat and, while the capture delivers nothing,
// ingests 352-frame packets of sparse +-1 LSB anti-phase dither into the
// reservoir, so the stream keeps finding audio-shaped data and its sender
// keeps its cadence. A cold start (no block yet) is primed at once, a short
// stall is bridged one packet per 352-frame period, and a true gap is also
// marked so the returning audio is faded in. It never touches the RTP clock
// or the encoder.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "playback/capture_block_callback.hpp"
#include "playback/capture_heartbeat.hpp"

namespace qov {

class PcmReservoir;

inline constexpr uint64_t kPrimerPacketFrames = 352;
// floor(352 * 1e6 / 44100) microseconds between two bridged packets.
inline constexpr int64_t kPrimerPacketPeriodUs = 7981;

// The primer's time: the steady clock in microseconds and a sleep.
struct PrimerClock {
  std::function<int64_t()> now_us;
  std::function<void(int64_t us)> sleep_us;
};
const PrimerClock& steady_primer_clock();

// What a primer that ended on an exception leaves for its owner, which reads
// it after the join.
struct PrimerFailure {
  bool failed = false;
  std::string reason;  // empty when the reason itself could not be built
};
// The reason of a failure whose own text could not be built (for want of
// memory): a failure never reads as a clean end.
inline constexpr const char* kPrimerFailedWithoutReason =
    "capture gap primer failed on an exception whose reason could not be built";

struct CaptureGapPrimerBindings {
  uint64_t effective_prebuffer_frames = 0;
  const PrimerSettings* settings = nullptr;
  std::atomic<bool>* capture_stop = nullptr;
  CaptureHeartbeatState* heartbeat = nullptr;
  PcmReservoir* reservoir = nullptr;
  const PrimerClock* clock = nullptr;  // null: the steady clock
  SessionLogFn log;                    // empty: tx_log
  // Receives the failure when the primer ended on an exception (may be
  // null); the owner reads it after the join.
  PrimerFailure* failure = nullptr;
};

// Primer packet number p (0, 1, ...): 352 frames from a 32-bit xorshift
// (13, 17, 5) seeded with (p * 0x85EBCA6B) ^ 0x9E3779B9; a frame whose step
// leaves the low 8 bits at most 137 is (+1, -1) when bit 8 is set, else
// (-1, +1); every other frame is (0, 0). The two channels always cancel.
std::vector<int16_t> capture_primer_packet(uint64_t p);

// The thread body; returns on capture_stop, on capture_finished or when
// max_packets primer packets were sent, always after its END line. An
// exception of its work (most likely for want of memory) never leaves it:
// without the primer a capture pause would starve the stream, so it logs
// the exception, marks `failure` (with the reason when it can be built) and
// raises capture_stop to end the capture.
void run_capture_gap_primer(const CaptureGapPrimerBindings& bindings);

}  // namespace qov
