/*
 * Keeps each installed hook as an atomic function pointer, so installing one and calling it from
 * the packet path need no lock; each call loads the pointer once and skips the call while it is
 * null.
 */
#include "pipeline/packet_path_hooks.hpp"

#include <atomic>

namespace qov {
namespace {

std::atomic<StreamStopRequestHook> g_stop_hook{nullptr};
std::atomic<RtpEgressNoteHook> g_egress_hook{nullptr};

}  // namespace

void set_stream_stop_request_hook(StreamStopRequestHook hook) { g_stop_hook.store(hook); }

void request_stream_session_stop(StopSource source, std::string_view detail) noexcept {
  // Loading once into h means the call uses one installed function throughout.
  if (StreamStopRequestHook h = g_stop_hook.load()) h(source, detail);
}

void set_rtp_egress_note_hook(RtpEgressNoteHook hook) { g_egress_hook.store(hook); }

void note_rtp_egress(uint64_t steady_ns, uint64_t ticks_per_second, uint16_t seq, uint32_t timestamp, uint32_t frames,
                     uint64_t packets_before, uint64_t frames_before) {
  if (RtpEgressNoteHook h = g_egress_hook.load()) {
    h(steady_ns, ticks_per_second, seq, timestamp, frames, packets_before, frames_before);
  }
}

}  // namespace qov
