/*
 * Holds the two channel-select settings shared between threads and rewrites interleaved stereo
 * int16 frames in place, so that both channels carry the chosen source: one side, their mix or
 * silence.
 */
#include "sources/channel_select.hpp"

#include <array>
#include <cstddef>

namespace qov {

std::atomic<int> g_dualmono7_audiofile_channel_select{0};
std::atomic<int> g_dualmono7_wasapi_channel_select{0};

const char* dualmono7_channel_select_name(int select) {
  static constexpr std::array<const char*, 5> kNames = {
      "role_default_or_stereo_LR_unchanged", "source_channel_1_of_2", "source_channel_2_of_2",
      "mono_mix_1_plus_2", "silence"};
  if (select < 0 || static_cast<std::size_t>(select) >= kNames.size()) return "unknown";
  return kNames[static_cast<std::size_t>(select)];
}

void qozypro_dualmono7_apply_channel_select_inplace(std::vector<int16_t>& samples, int select) {
  const std::size_t frames = samples.size() / 2;
  int16_t* p = samples.data();
  switch (select) {
    case 4:
      for (std::size_t i = 0; i < frames * 2; ++i) p[i] = 0;
      break;
    case 2:
      for (std::size_t f = 0; f < frames; ++f) p[2 * f] = p[2 * f + 1];
      break;
    case 3:
      for (std::size_t f = 0; f < frames; ++f) {
        // The sum is taken in int32 so two full-scale samples cannot overflow: 32767 + 32767 =
        // 65534, halved to 32767. Division rounds toward zero, so -3 + 0 gives -1.
        const int32_t sum = static_cast<int32_t>(p[2 * f]) + static_cast<int32_t>(p[2 * f + 1]);
        const auto mix = static_cast<int16_t>(sum / 2);
        p[2 * f] = mix;
        p[2 * f + 1] = mix;
      }
      break;
    // Reached by 0, 1 and any value outside 2..4, negatives included.
    default:
      for (std::size_t f = 0; f < frames; ++f) p[2 * f + 1] = p[2 * f];
      break;
  }
}

}  // namespace qov
