#pragma once
// Shared pieces of the tests that run the control client against the
// loopback test receiver.
#include <memory>
#include <string>

#include "control/rtsp_client.hpp"
#include "core/env.hpp"
#include "peer/rtsp/rtsp_peer.hpp"

namespace qov::test {

inline std::unique_ptr<testpeer::RtspTestPeer> start_peer(testpeer::PeerConfig cfg) {
  auto peer = std::make_unique<testpeer::RtspTestPeer>(std::move(cfg));
  std::string reason;
  if (!peer->start(reason)) return nullptr;
  return peer;
}

inline bool connect_to(const testpeer::RtspTestPeer& peer, AirPlayRtspPairingClient& client, std::string& log) {
  const auto ep = qonet_endpoint_from_ip_port(peer.bind_ip(), peer.port(), "");
  return ep && client.connect_endpoint(*ep, log);
}

// Sets or clears one variable for the life of the guard, then clears it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    std::string r;
    if (value != nullptr) {
      env_set(name, value, r);
    } else {
      env_unset(name, r);
    }
  }
  ~ScopedEnv() {
    std::string r;
    env_unset(name_, r);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

}  // namespace qov::test
