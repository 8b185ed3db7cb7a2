// The event channel's reader of the receiver's messages: opened frames are
// joined into whole messages and every request gets a reply text. The first
// input byte picks where the frames are cut, the rest is the opened byte
// stream. Whatever the cuts, the messages taken (and whether the stream is
// refused) match those taken from the whole stream at once, and match a
// plain reading of each message's extent from the full rest; every message
// is a whole head plus its body, blank lines before it dropped; every reply
// is a fixed head with at most a clean CSeq echoed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/rtsp_client.hpp"
#include "session/airplay_runtime.hpp"
#include "session/event_worker.hpp"

namespace {

struct Joined {
  std::vector<std::string> messages;
  bool refused = false;
};

// The frames the worker would see: `cut` bytes each (the whole stream when 0).
Joined join_in_frames(const std::vector<uint8_t>& stream, std::size_t cut) {
  Joined j;
  std::vector<uint8_t> buffer;
  std::size_t off = 0;
  do {
    const std::size_t n = cut == 0 ? stream.size() - off : std::min(cut, stream.size() - off);
    buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(off),
                  stream.begin() + static_cast<std::ptrdiff_t>(off + n));
    off += n;
    std::string err;
    if (!qov::event_take_messages(buffer, j.messages, err)) {
      if (err.empty()) std::abort();
      j.refused = true;
      return j;
    }
  } while (off < stream.size());
  return j;
}

// The straightforward reading: the extent of each message from the full rest.
Joined join_plainly(const std::vector<uint8_t>& stream) {
  Joined j;
  std::vector<uint8_t> rest = stream;
  while (!rest.empty()) {
    // A blank line before a message is dropped.
    const std::size_t blank = rest[0] == '\n' ? 1 : rest.size() > 1 && rest[0] == '\r' && rest[1] == '\n' ? 2 : 0;
    if (blank != 0) {
      rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(blank));
      continue;
    }
    std::size_t head_len = 0;
    uint64_t body_len = 0;
    std::string err;
    const auto extent = qov::rtsp_message_extent(rest, qov::kRtspPlainHeadCap, qov::kRtspPlainBodyCap,
                                                 qov::RtspHeadEnd::CrlfOrLf, "fuzz", head_len, body_len, err);
    if (extent == qov::RtspMessageExtent::Refused) {
      j.refused = true;
      break;
    }
    if (extent == qov::RtspMessageExtent::Incomplete) break;
    const std::size_t len = head_len + static_cast<std::size_t>(body_len);
    j.messages.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(len));
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(len));
  }
  return j;
}

void check_reply(const std::string& request) {
  const std::string reply = qov::event_reply_text(request);
  const std::string head = "RTSP/1.0 200 OK\r\n";
  const std::string tail = "Content-Length: 0\r\n\r\n";
  if (reply.rfind(head, 0) != 0 || reply.size() < head.size() + tail.size() ||
      reply.compare(reply.size() - tail.size(), tail.size(), tail) != 0)
    std::abort();
  const std::string middle = reply.substr(head.size(), reply.size() - head.size() - tail.size());
  if (middle.empty()) return;
  // One CSeq line whose value holds no control byte.
  if (middle.rfind("CSeq: ", 0) != 0 || middle.size() < 8 || middle.compare(middle.size() - 2, 2, "\r\n") != 0)
    std::abort();
  for (std::size_t i = 6; i + 2 < middle.size(); ++i) {
    const auto c = static_cast<unsigned char>(middle[i]);
    if (c < 0x20 || c == 0x7F) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0];
  const std::vector<uint8_t> stream(data + 1, data + size);
  const Joined whole = join_in_frames(stream, 0);
  const Joined framed = join_in_frames(stream, cut);
  const Joined plain = join_plainly(stream);
  if (framed.messages != whole.messages || framed.refused != whole.refused) std::abort();
  if (plain.messages != whole.messages || plain.refused != whole.refused) std::abort();
  std::size_t total = 0;
  for (const std::string& m : whole.messages) {
    total += m.size();
    // A head ends at an empty line, after a CR LF or a bare LF, and never
    // begins with one.
    if (m.find("\n\n") == std::string::npos && m.find("\n\r\n") == std::string::npos) std::abort();
    if (m[0] == '\n' || m.rfind("\r\n", 0) == 0) std::abort();
    check_reply(m);
  }
  if (total > stream.size()) std::abort();
  // The reply reader also meets texts that are not whole messages.
  check_reply(std::string(stream.begin(), stream.end()));
  return 0;
}
