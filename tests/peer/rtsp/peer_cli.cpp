// Runs the loopback test receiver by hand:
//   qov_test_peer_rtsp_cli [--bind 127.0.0.2|::1] [--port N] [--pin 4826] [--seconds N]
// Prints the bound port, then every event and request line as it happens.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "peer/rtsp/rtsp_peer.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  qov::testpeer::PeerConfig cfg;
  long seconds = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--bind") cfg.bind_ip = v;
    else if (k == "--port") cfg.port = static_cast<uint16_t>(std::strtoul(v.c_str(), nullptr, 10));
    else if (k == "--pin") cfg.pin = v;
    else if (k == "--seconds") seconds = std::strtol(v.c_str(), nullptr, 10);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  qov::testpeer::RtspTestPeer peer(cfg);
  std::string reason;
  if (!peer.start(reason)) {
    std::fprintf(stderr, "peer start failed: %s\n", reason.c_str());
    return 1;
  }
  std::printf("listening ip=%s port=%u\n", peer.bind_ip().c_str(), peer.port());
  std::fflush(stdout);
  std::size_t shown_events = 0, shown_requests = 0;
  const auto start = std::chrono::steady_clock::now();
  while (!g_stop) {
    const auto events = peer.events();
    for (; shown_events < events.size(); ++shown_events) std::printf("event %s\n", events[shown_events].c_str());
    const auto reqs = peer.requests();
    for (; shown_requests < reqs.size(); ++shown_requests) {
      const auto& r = reqs[shown_requests];
      std::printf("request connection=%d encrypted=%s method=%s uri=%s headers=%zu body_len=%zu\n", r.connection,
                  r.encrypted ? "true" : "false", r.method.c_str(), r.uri.c_str(), r.headers.size(), r.body.size());
    }
    std::fflush(stdout);
    if (seconds > 0 && std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  peer.stop();
  return 0;
}
