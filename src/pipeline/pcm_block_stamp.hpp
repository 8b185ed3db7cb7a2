#pragma once
// Where a PCM block came from and when, travelling with it through a stream's
// two PCM queues into the audio worker's prime cache. Times are on the
// source-age clock: the steady clock in microseconds (nanoseconds / 1000).
#include <cstdint>

namespace qov {

struct PcmBlockStamp {
  uint64_t source_frame_index = 0;  // the block's first frame
  uint32_t frames = 0;              // saturated at 4294967295
  int64_t source_qpc_us = 0;        // 0 or negative: no time recorded
  bool forced_live = false;         // a live capture block whose time is its capture time
  bool valid = false;
};

// One run of frames in the prime cache, oldest first.
struct DdrStampSpan {
  uint64_t source_frame_index = 0;  // the span's oldest frame still cached
  uint32_t frames = 0;
  int64_t source_qpc_us = 0;  // the oldest frame's time; 0 or negative: none
  double us_per_frame = 1000000.0 / 44100.0;
  bool live = false;  // counts for the source-age statistics
};

// Saturates a frame count into a stamp's 32-bit field.
inline uint32_t stamp_frames(uint64_t frames) {
  return frames > 0xffffffffULL ? 0xffffffffU : static_cast<uint32_t>(frames);
}

}  // namespace qov
