#pragma once
// Shared by the files of the stream handle's packet path; not for other
// callers.
#include <exception>
#include <string>

namespace qov {

class StreamHandle;

// Records how the sender (sender true) or the periodic PT84 worker ended, in
// the handle and so in its health snapshot; with log_it, logs one line too.
// Takes the handle mutex; the caller must not hold it.
void stream_handle_record_thread_end(StreamHandle& h, bool sender, const std::string& reason, bool log_it);

// Runs the body of the sender (sender true) or of the PT84 worker and records
// how it ended: "stopped", or "exception:<what>" (logged then). An exception
// never leaves the thread.
template <typename Body>
void stream_handle_run_packet_thread(StreamHandle& h, bool sender, Body&& body) {
  std::string end = "stopped";
  bool failed = false;
  try {
    body();
  } catch (const std::exception& e) {
    end = std::string("exception:") + e.what();
    failed = true;
  } catch (...) {
    end = "exception:unknown";
    failed = true;
  }
  stream_handle_record_thread_end(h, sender, end, failed);
}

}  // namespace qov
