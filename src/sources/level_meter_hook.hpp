#pragma once
// The window's stereo level meter is fed by the threads that hand PCM to a
// stream. The meter lives with the window, above the sources; the window
// installs its publish function here when it starts, and until then (and in
// a process without a window) publishing does nothing.
#include <cstdint>
#include <vector>

namespace qov {

using StereoMeterPublishFn = void (*)(const std::vector<int16_t>& interleaved_stereo);

void set_stereo_meter_publisher(StereoMeterPublishFn fn);
// qozygtk_publish_stereo_meter_from_pcm16 when installed.
void publish_stereo_meter_from_pcm16(const std::vector<int16_t>& interleaved_stereo);

}  // namespace qov
