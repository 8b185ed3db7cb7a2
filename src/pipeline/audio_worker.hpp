#pragma once
// Seams of a stream's audio side that tests and benchmarks reach without the
// threads: the hand-off of encoded units to the send queue, the reservoir
// ladder and the reprime bound with the time passed in, and the live latency
// governor's enabling call.
#include <cstdint>
#include <string>
#include <vector>

#include "alac/encoded_packet.hpp"

namespace qov {

class StreamHandle;

// Hands the encoder's units of one block to the send queue; the caller holds
// the handle's mutex. Units of 352 frames (and lab AAC units whose codec frame
// size equals their frames) are queued; any other length is dropped before RTP
// and named in the M2 detail. Returns the units queued.
std::size_t hand_off_encoded_units_locked(StreamHandle& handle, std::vector<AlacEncodedPacket>& units,
                                          bool buffered);

// One check of the reservoir ladder at `now_us` (steady microseconds).
void maybe_step_wasapi_live_reservoir_ladder_at(StreamHandle& handle, uint64_t now_us);

// The longest a reprime may hold the sender: one tick of the health monitor,
// which asks again while the stream is still starved.
inline constexpr uint64_t kReprimeMaxHoldUs = 1000000;

// Ends a reprime that cannot finish: its depth lies above what the send queue
// admits (a ladder step lowered the ceiling), or it has held the sender for
// kReprimeMaxHoldUs since `started_us`. Returns why it ended
// ("depth_unreachable_above_active_ceiling" or "bounded_wait_elapsed"), empty
// when it goes on or none is active. Writes no log line. Takes the handle's
// mutex.
std::string expire_stuck_wasapi_ddr_spsc_reprime(StreamHandle& handle, uint64_t started_us, uint64_t now_us);

// Switches the live capture's latency governor on with the fixed bands and
// graph ownership, and logs the enabling line.
void qozypro_h11j_enable_wasapi_latency_governor(StreamHandle& handle, const std::string& context);

}  // namespace qov
