// The readers of the two UDP ports a receiver sends to: the timing port
// (timing requests, and NTP requests answered as a server) and the control
// port (PT85 retransmit requests as the listener reads them, and the PT86
// reply classifier of the audit lines). Each datagram is read from a heap
// block of its exact size, so any read past it is reported. The first input
// byte picks the receiver flag and, for the classifier, where the input is
// cut into a reply and a cached packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "session/pt85_listener_rules.hpp"
#include "session/timing_wire.hpp"

namespace {

std::unique_ptr<uint8_t[]> exact_copy(const uint8_t* data, std::size_t n) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[n == 0 ? 1 : n]);
  if (n != 0) std::memcpy(p.get(), data, n);
  return p;
}

uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void timing(const uint8_t* data, std::size_t n) {
  const auto d = exact_copy(data, n);
  constexpr uint64_t kFirst = 0xE1234567'89ABCDEFULL, kSecond = 0xE1234567'89ABCDF0ULL;
  const std::vector<uint8_t> r = qov::build_timing_response_at(d.get(), n, kFirst, kSecond);
  const bool is_timing = qov::is_timing_request(d.get(), n);
  if (is_timing != (n >= 32 && d[0] == 0x80 && d[1] == 0xD2)) std::abort();
  if (is_timing) {
    if (r.size() != 32 || r[0] != 0x80 || r[1] != 0xD3 || std::memcmp(&r[2], &d[2], 6) != 0 ||
        std::memcmp(&r[8], &d[24], 8) != 0 || be64(&r[16]) != kFirst || be64(&r[24]) != kSecond)
      std::abort();
  } else if (n >= 48) {
    if (r.size() != 48 || r[2] != d[2] || std::memcmp(&r[24], &d[40], 8) != 0 || be64(&r[40]) != kSecond) std::abort();
  } else if (!r.empty()) {
    std::abort();
  }
  // The clock-reading form answers the same datagrams.
  if (qov::qo_a18_build_timing_response_kix(d.get(), n).size() != r.size()) std::abort();
}

void pt85(const uint8_t* data, std::size_t n, bool receiver_packet) {
  const auto d = exact_copy(data, n);
  qov::Pt85Request req;
  if (!qov::read_pt85_request(d.get(), n, receiver_packet, req)) return;
  if (n < 8 || req.count == 0 || req.capped == 0 || req.capped > qov::kPt85MaxServedPerRequest ||
      req.capped > req.count || req.shape.empty() || req.label.empty())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const uint8_t* body = data + 1;
  const std::size_t n = size - 1;
  timing(body, n);
  pt85(body, n, (pick & 1) != 0);
  // Cut into a reply and the cached packet it is compared with.
  const std::size_t cut = n == 0 ? 0 : (static_cast<std::size_t>(pick) * n) / 255;
  const std::vector<uint8_t> reply(body, body + cut);
  const std::vector<uint8_t> cached(body + cut, body + n);
  const qov::Pt86ReplyShape shape = qov::classify_pt86_reply(reply, cached);
  if ((shape.exact_full || shape.exact_8byte) && reply.size() <= cached.size()) std::abort();
  return 0;
}
