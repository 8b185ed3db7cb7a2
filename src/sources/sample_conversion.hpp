#pragma once
// Sample-level tools of the audio sources, all on interleaved stereo (L, R,
// L, R, ...): the streaming resampler of the live capture, the float-to-int16
// rules of the file paths and of the capture, and two stand-alone tools.
// Pure computations: no threads, locks or logging.
#include <cstdint>
#include <vector>

namespace qov {

// Linear interpolation carried across blocks: output frame j of a run is
// taken at input position j * source_rate / target_rate, counted from the
// first frame after the last reset, so block seams neither drop nor repeat
// frames. One instance belongs to one capture and one thread.
struct StreamingLinearStereoResampler {
  uint32_t source_rate = 0;
  uint32_t target_rate = 0;
  long double position = 0;    // read position in frames from the first frame of `pending`
  std::vector<float> pending;  // frames received and not yet passed over

  // Empty for an empty input or a source rate of 0 (the state is kept then).
  // A discontinuity or a change of either rate resets the state first. Equal
  // rates return the input unchanged. target_rate must not be 0.
  std::vector<float> process(const std::vector<float>& input, uint32_t source_rate, uint32_t target_rate,
                             bool discontinuity);
};

// The file paths' rule: not finite -> 0; a tiny nonzero value keeps its sign
// (+1 or -1, never 0); otherwise clamped to [-1, 1] times 32767 in float,
// rounded half away from zero.
int16_t f32_to_i16(float x);

// The live capture's rule: y = gain * x; y >= 1 -> 32767, y <= -1 -> -32767,
// else y * 32767 in double rounded half away from zero. x must be finite
// (the capture replaces other values by 0 before).
int16_t capture_f32_to_i16(float x, float gain);

// One-shot linear stereo resampling of a whole buffer.
std::vector<float> linear_resample_stereo_f32(const std::vector<float>& input, uint32_t source_rate,
                                              uint32_t target_rate);

// lroundf(sample * gain) clamped to the int16 range; the gain is not checked.
std::vector<int16_t> apply_software_volume_i16(const std::vector<int16_t>& input, float gain);

}  // namespace qov
