#pragma once
// Shared by the files of the stream handle's packet path; not for other
// callers.
#include <string>

#include "core/contained.hpp"
#include "pipeline/packet_path_hooks.hpp"

namespace qov {

class StreamHandle;

// Records how the sender (sender true) or the periodic PT84 worker ended, in
// the handle and so in its health snapshot; with log_it, logs one line too.
// Takes the handle mutex; the caller must not hold it.
void stream_handle_record_thread_end(StreamHandle& h, bool sender, const std::string& reason, bool log_it);

// Runs the body of the sender (sender true) or of the PT84 worker and records
// how it ended: "stopped", or "exception:<what>" (logged then). An exception
// never leaves the thread, nor does a record or line that cannot be built
// for want of memory: the end then reads "exception", never "stopped". A
// sender that ended on an exception asks the session to stop first: no
// audio leaves the stream without it.
template <typename Body>
void stream_handle_run_packet_thread(StreamHandle& h, bool sender, Body&& body) noexcept {
  std::string end = "stopped";
  bool failed = false;
  run_contained([&] { body(); },
                [&](const char* what) noexcept {
                  failed = true;
                  if (sender) request_stream_session_stop(StopSource::PlaybackWorkerFault, "rtp_sender_exception");
                  try {
                    end = std::string("exception:") + what;
                  } catch (...) {
                    // Fits the string's own small buffer (15 characters in
                    // libstdc++): no allocation.
                    end.assign("exception");
                  }
                },
                "unknown");
  try {
    stream_handle_record_thread_end(h, sender, end, failed);
  } catch (...) {
    // The record marks the thread as ended before it builds anything.
  }
}

}  // namespace qov
