#pragma once
// The per-leg channel selection of stereo int16 PCM. A dual-mono leg plays
// one side of the pair from a stereo source, so it writes the chosen channel
// (or their mix, or silence) into both channels of each frame.
#include <atomic>
#include <cstdint>
#include <vector>

namespace qov {

// Channel select of decoded audio-file PCM (0..4; 0 leaves it untouched).
extern std::atomic<int> g_dualmono7_audiofile_channel_select;
// Channel select of the chosen capture row, applied to every live block by a
// running session; rewritten by the window's Play while a session may run.
extern std::atomic<int> g_dualmono7_wasapi_channel_select;

// 0 "role_default_or_stereo_LR_unchanged", 1 "source_channel_1_of_2",
// 2 "source_channel_2_of_2", 3 "mono_mix_1_plus_2", 4 "silence";
// "unknown" for anything else.
const char* dualmono7_channel_select_name(int select);

// In place over the whole frames (a trailing odd sample is not touched):
// 4 silence, 2 right onto left, 3 (L + R) / 2 rounded toward zero into both,
// every other value left onto right. Callers skip it for a select of 0 or
// below.
void qozypro_dualmono7_apply_channel_select_inplace(std::vector<int16_t>& samples, int select);

}  // namespace qov
