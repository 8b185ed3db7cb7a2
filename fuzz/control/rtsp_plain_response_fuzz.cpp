// Any bytes a receiver sends before pairing are read and parsed without a
// crash, an exception or a read past the answer: a body never exceeds what
// arrived nor the cap, and a Session id learnt never holds a control byte.
#include <cstdlib>
#include <string>

#include "control/rtsp_client.hpp"
#include "fuzz/control/rtsp_fuzz_socket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  qov::RtspPlainResponse parsed;
  qov::RtspHeadFacts facts;
  std::string err;
  if (qov::parse_rtsp_response_head(text, "GET", 1, parsed, facts, err)) {
    if (qov::rtsp_text_has_control_byte(facts.session)) std::abort();
  } else if (err.empty()) {
    std::abort();
  }

  qov::AirPlayRtspPairingClient client;
  client.fd = qov::fuzz::socket_with_answer(data, size);
  if (client.fd < 0) return 0;
  const auto r = client.read_plain_response("POST", 7, err);
  if (r) {
    if (r->body.size() > size || r->body.size() > qov::kRtspPlainBodyCap) std::abort();
    if (qov::rtsp_text_has_control_byte(client.session)) std::abort();
  } else if (err.empty()) {
    std::abort();
  }
  return 0;
}
