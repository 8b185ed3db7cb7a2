#pragma once
// The loopback test receiver as the playback tests and benchmarks meet it:
// one receiver on port 7000 of its own address 127.0.0.<host>, and the
// record a scan of it would have merged. Free of the test framework, so
// benchmarks can use it too.
#include <memory>
#include <string>
#include <utility>

#include "control/rtsp_peer_support.hpp"
#include "discovery/records.hpp"
#include "peer/rtsp/rtsp_peer.hpp"

namespace qov::test {

// The receiver of a test: 127.0.0.<host>, port 7000, as a manual address
// dials it.
inline std::unique_ptr<testpeer::RtspTestPeer> start_receiver(int host, testpeer::PeerFaults faults = {}) {
  testpeer::PeerConfig cfg;
  cfg.bind_ip = "127.0.0." + std::to_string(host);
  cfg.port = 7000;
  cfg.faults = std::move(faults);
  return start_peer(std::move(cfg));
}

// A receiver record as a scan of the loopback receiver would have merged it:
// AirPlay, RAOP and companion services of one device at 127.0.0.<host>,
// port 7000. A session given that address picks this record.
inline AirRxDevice scanned_receiver(int host) {
  AirRxDevice d;
  d.name = "Loopback";
  d.model = "QovLoopback1,1";
  d.device_id = "5A:3C:71:0E:9B:D4";
  d.raop_device_id = "5A:3C:71:0E:9B:D4";
  d.raop_id = "5A3C710E9BD4";
  d.airplay_full_name = "Loopback._airplay._tcp.local.";
  d.raop_full_name = "5A3C710E9BD4@Loopback._raop._tcp.local.";
  d.companion_full_name = "Loopback._companion-link._tcp.local.";
  d.host = "loopback.local";
  d.addrs = {"127.0.0." + std::to_string(host)};
  d.airplay_port = 7000;
  d.raop_port = 7000;
  d.txt["tp"] = "UDP";
  return d;
}

}  // namespace qov::test
