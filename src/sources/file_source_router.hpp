#pragma once
// The source pump of a session whose source is an audio file. It chooses a
// route: compressed or large files go to the block route (a bounded ffmpeg
// pipe queue); other files are decoded whole and fed into the reservoir on a
// real-time schedule, one block ahead of the playback clock, optionally
// looping. Either route writes only through the reservoir's intake, so the
// session's bridge thread stays the only media pacer toward the receiver.
#include <atomic>
#include <cstdint>
#include <string>

#include "pipeline/buffer_profile.hpp"
#include "pipeline/pcm_reservoir.hpp"
#include "rtp/pacing.hpp"
#include "sources/file_source_result.hpp"

namespace qov {

inline constexpr const char* kDisableBlockPumpEnv = "QOZYPRO_WIP016E_DISABLE_MEDIA_FOUNDATION_SOURCE_READER_BLOCK_PUMP";
inline constexpr const char* kForceBlockPumpEnv = "QOZYPRO_WIP016E_FORCE_MEDIA_FOUNDATION_SOURCE_READER_BLOCK_PUMP";

// True when the block route is taken for this path (the switches above, then
// the compressed-or-large test).
bool file_source_takes_block_route(const std::string& path);

// Blocks the calling (session) thread for the whole feed. `frame_pos` (may be
// null) holds the position to resume from. The reservoir's producer-done flag
// is set whenever the feed ends.
FileSourcePumpResult paced_file_source_to_reservoir(const std::string& path, PcmReservoir& reservoir,
                                                    PlaybackControl& control, uint64_t initial_block_frames,
                                                    uint64_t prebuffer_target_frames, const std::atomic<bool>& stop,
                                                    uint64_t start_frame, std::atomic<uint64_t>* frame_pos,
                                                    bool loop_audio_file);

// The same with the paced route on a given clock.
FileSourcePumpResult paced_file_source_to_reservoir(const std::string& path, PcmReservoir& reservoir,
                                                    PlaybackControl& control, uint64_t initial_block_frames,
                                                    uint64_t prebuffer_target_frames, const std::atomic<bool>& stop,
                                                    uint64_t start_frame, std::atomic<uint64_t>* frame_pos,
                                                    bool loop_audio_file, const PacketClock& clock);

}  // namespace qov
