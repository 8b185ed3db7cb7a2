#pragma once
// The source pump of a dual-mono worker fed by a pair pipe: reads the pair
// records one by one, fails closed on any irregularity (a short record, a
// broken header, a serial that is not the next one), binds the worker's pair
// clock from the first record, applies the leg's channel select, publishes
// the level meter and feeds the PCM into the session's reservoir. A record is
// never skipped and a missing one never made up: the pair's two legs stay on
// one time base or the leg ends.
#include <atomic>
#include <string>

namespace qov {

class StreamHandle;
class PcmReservoir;

// True only when the loop ended because stop was set; false after an open
// failure, an unexpected end of data, a record fault or a serial gap. The
// consumer also sees stop while it waits for the writer or for data.
bool qoalpha09_consume_pair_fifo_to_reservoir(const std::string& fifo_path, StreamHandle& stream,
                                              PcmReservoir& reservoir, std::atomic<bool>& stop);

}  // namespace qov
