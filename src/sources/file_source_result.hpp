#pragma once
// How the feed of an audio file into a session ended; returned by both
// routes of the file source router and read by the session thread.
#include <cstdint>
#include <string>

namespace qov {

struct FileSourcePumpResult {
  // The whole file was fed, without looping and without a stop.
  bool natural_eof = false;
  // The stop flag as read at the end.
  bool stop_requested = false;
  // Nothing could be decoded: the decoder could not start, its first pass
  // from the start of the file ended without one frame, or it failed at a
  // resume before its first frame (missing or undecodable file).
  bool open_failed = false;
  // The decoder failed after it had started delivering (a non-zero exit, a
  // read error, a loop pass without a frame), or the feed's own work failed
  // (an exception in the producer thread or the consumer): an error at the
  // session, never a natural end. A resume at or past the end of the file is
  // no failure: it ends that pass (a natural end, or the next pass from
  // frame 0 when looping).
  bool decode_failed = false;
  uint64_t decoded_frames = 0;
  uint64_t consumed_frames = 0;
  uint64_t remaining_private_queue_frames = 0;
  // Why the decode failed ("none" when it did not).
  std::string error = "none";
};

}  // namespace qov
