#pragma once
// Shared by the files of the stream handle's packet path; not for other
// callers.
#include <string>

namespace qov {

class StreamHandle;

// Records how the sender (sender true) or the periodic PT84 worker ended, in
// the handle and so in its health snapshot; with log_it, logs one line too.
// Takes the handle mutex; the caller must not hold it.
void stream_handle_record_thread_end(StreamHandle& h, bool sender, const std::string& reason, bool log_it);

}  // namespace qov
