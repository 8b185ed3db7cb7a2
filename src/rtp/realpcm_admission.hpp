#pragma once
// The strict real-PCM admission of a live-capture packet: only a full block
// of 352 captured frames, with no padding, no underflow and no end-of-stream
// marker, may become audio on the wire. The queue applies it before sealing
// and the sender again before each send.
#include <cstdint>
#include <string>

namespace qov {

// The first failing check writes its reason; "ok" when all pass. No state.
bool qozypro_strict_wasapi_realpcm_packet_ok(uint32_t frame_delta, uint32_t meta_samples, const std::string& origin,
                                             uint32_t real_input_frames, uint32_t zero_pad_frames, bool underflow,
                                             bool marker_applied, bool final_pcm_real, std::string& reason);

}  // namespace qov
