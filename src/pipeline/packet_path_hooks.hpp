#pragma once
// The two calls the RTP packet path makes into layers above the pipeline. The
// sender of a dual-mono leg asks the playback session to stop when its pair
// clock can no longer be kept, and notes every packet it sent in the worker's
// egress record; the pipeline cannot link either layer, so each installs its
// function here at start. Until one is installed the call does nothing.
#include <cstdint>
#include <string>
#include <string_view>

#include "diagnostics/stop_audit.hpp"

namespace qov {

// request_playback_stop_only of the playback session.
using StreamStopRequestHook = void (*)(StopSource source, std::string_view detail) noexcept;
void set_stream_stop_request_hook(StreamStopRequestHook hook);
void request_stream_session_stop(StopSource source, std::string_view detail) noexcept;

// qozypro_dualmoon_sync_rtp_egress1_note_rtp_egress of the dual-mono worker:
// steady time in ns, the clock's ticks per second, the packet's sequence
// number, timestamp and frames, and the packets and frames sent before it.
using RtpEgressNoteHook = void (*)(uint64_t steady_ns, uint64_t ticks_per_second, uint16_t seq, uint32_t timestamp,
                                   uint32_t frames, uint64_t packets_before, uint64_t frames_before);
void set_rtp_egress_note_hook(RtpEgressNoteHook hook);
void note_rtp_egress(uint64_t steady_ns, uint64_t ticks_per_second, uint16_t seq, uint32_t timestamp, uint32_t frames,
                     uint64_t packets_before, uint64_t frames_before);

}  // namespace qov
