/*
 * Float-to-int16 conversion, software volume and two linear stereo resamplers. The streaming
 * resampler carries its fractional read position and unconsumed frames from block to block; the
 * other resamples one whole buffer at once. All of them work on interleaved left/right pairs.
 */
#include "sources/sample_conversion.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace qov {

std::vector<float> StreamingLinearStereoResampler::process(const std::vector<float>& input, uint32_t in_rate,
                                                           uint32_t out_rate, bool discontinuity) {
  // Empty input or a zero input rate returns nothing and leaves the state untouched.
  if (input.empty() || in_rate == 0) return {};
  // A flagged discontinuity or a rate change drops the carried frames and restarts at position 0.
  if (discontinuity || in_rate != source_rate || out_rate != target_rate) {
    source_rate = in_rate;
    target_rate = out_rate;
    position = 0;
    pending.clear();
  }
  if (in_rate == out_rate) return input;

  pending.insert(pending.end(), input.begin(), input.end());
  // Fewer than two frames cannot be interpolated yet, so they wait in pending.
  if (pending.size() < 4) return {};

  const std::size_t frames = pending.size() / 2;
  const long double length = static_cast<long double>(frames);
  const long double step = static_cast<long double>(in_rate) / static_cast<long double>(out_rate);
  std::vector<float> out;
  const long double expected = std::ceil((length - position) / step);
  if (expected > 0) out.reserve(static_cast<std::size_t>(expected) * 2);
  const float* p = pending.data();
  // Example: 48000 to 44100 Hz gives a step of about 1.0884. With 4 frames, positions 0, 1.088 and
  // 2.177 each produce a frame; 3.265 stops the loop because frame 4 does not exist yet.
  while (position + 1 < length) {
    const auto i = static_cast<std::size_t>(position);
    const auto t = static_cast<float>(position - static_cast<long double>(i));
    const float l0 = p[2 * i];
    const float r0 = p[2 * i + 1];
    out.push_back(l0 + (p[2 * i + 2] - l0) * t);
    out.push_back(r0 + (p[2 * i + 3] - r0) * t);
    position += step;
  }
  // Keep at least the last frame so the next block interpolates across the seam.
  const auto passed = static_cast<std::size_t>(position);
  // Continuing the example: passed is 3 and drop is min(3, 3) = 3, so pending keeps only the last
  // frame and position becomes about 0.265 relative to it.
  if (passed > 0) {
    const std::size_t drop = std::min(passed, frames - 1);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(drop * 2));
    position -= static_cast<long double>(drop);
  }
  return out;
}

// Non-finite input gives 0, and tiny nonzero values become ±1 rather than vanishing into silence.
// Other values are clamped to ±1 and scaled by 32767, so -32768 is never produced.
int16_t f32_to_i16(float x) {
  if (!std::isfinite(x)) return 0;
  constexpr float kLsb = 1.0f / 32768.0f;
  if (x > 0.0f && x < kLsb) return 1;
  if (x < 0.0f && x > -kLsb) return -1;
  const float clamped = std::clamp(x, -1.0f, 1.0f);
  return static_cast<int16_t>(std::lroundf(clamped * 32767.0f));
}

// Applies the gain in double precision with no ±1 nudge: anything at or beyond ±1 saturates to
// ±32767. Gain 0.5 and x 0.5 give round(0.25 × 32767) = 8192.
int16_t capture_f32_to_i16(float x, float gain) {
  const double y = static_cast<double>(gain) * static_cast<double>(x);
  if (y >= 1.0) return 32767;
  if (y <= -1.0) return -32767;
  return static_cast<int16_t>(std::lround(y * 32767.0));
}

std::vector<float> linear_resample_stereo_f32(const std::vector<float>& input, uint32_t source_rate,
                                              uint32_t target_rate) {
  // Missing or equal rates, or empty input, return the input unchanged.
  if (source_rate == 0 || target_rate == 0 || source_rate == target_rate || input.empty()) return input;
  const uint64_t c = input.size() / 2;
  if (c == 0) return input;
  // Output frames are target × frames / source, rounded down and at least 1; 441 frames from 44100
  // to 48000 Hz give 480.
  uint64_t n = static_cast<uint64_t>(target_rate) * c / source_rate;
  if (n < 1) n = 1;
  std::vector<float> out(n * 2);
  for (uint64_t j = 0; j < n; ++j) {
    const double pos = static_cast<double>(j) * source_rate / target_rate;
    // Indices are clamped to the last frame, so the tail repeats that frame instead of reading
    // past the end.
    const uint64_t i = std::min<uint64_t>(static_cast<uint64_t>(pos), c - 1);
    const uint64_t k = std::min<uint64_t>(i + 1, c - 1);
    const auto t = static_cast<float>(pos - static_cast<double>(i));
    out[2 * j] = input[2 * i] * (1.0f - t) + input[2 * k] * t;
    out[2 * j + 1] = input[2 * i + 1] * (1.0f - t) + input[2 * k + 1] * t;
  }
  return out;
}

// Each sample is scaled, rounded and clamped to the full int16 range, so unlike capture_f32_to_i16
// this can yield -32768.
std::vector<int16_t> apply_software_volume_i16(const std::vector<int16_t>& input, float gain) {
  std::vector<int16_t> out(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const long v = std::lroundf(static_cast<float>(input[i]) * gain);
    out[i] = static_cast<int16_t>(std::clamp<long>(v, -32768, 32767));
  }
  return out;
}

}  // namespace qov
