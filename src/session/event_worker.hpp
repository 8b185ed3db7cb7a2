#pragma once
// The event worker's joining of opened frames into whole messages. The
// receiver seals a message in as many frames as it needs, and one frame may
// also carry the end of one message and the start of the next, so frame
// borders say nothing about message borders: the worker keeps the opened
// bytes and takes every whole message from their front.
#include <cstdint>
#include <string>
#include <vector>

namespace qov {

// Moves every whole RTSP message at the front of `buffer` (the opened bytes
// not yet taken) into `messages`, in order, and leaves a trailing partial
// message in `buffer`; blank lines before a message are dropped. A head ends
// at its blank line whether its lines end in CR LF or in a bare LF, as the
// CSeq reading takes either; a head left waiting for a CR LF blank line that
// never comes would go unanswered until the I/O time-out ends the worker.
// False with err when the message at the front is refused (a malformed
// Content-Length, a head or body beyond the plain RTSP caps); the messages
// taken before it are still in `messages`.
bool event_take_messages(std::vector<uint8_t>& buffer, std::vector<std::string>& messages, std::string& err);

}  // namespace qov
