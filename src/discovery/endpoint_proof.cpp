/*
 * Derives discovery's two milestone flags for one chosen receiver from its merged service fields
 * and its preferred stream endpoint. Each flag comes with a detail line listing the inputs that
 * decided it, so a false flag can be traced to the empty or mismatched field.
 */
#include "discovery/endpoint_proof.hpp"

#include "core/text.hpp"
#include "discovery/stream_choice.hpp"

namespace qov {
namespace {

const char* b(bool v) { return v ? "true" : "false"; }

}  // namespace

MMarkerProofs make_discovery_endpoint_proof(const std::vector<AirRxDevice>& devices, const AirRxDevice& d,
                                            bool prefer_ipv6) {
  MMarkerProofs proof;
  const auto ep = preferred_stream_endpoint(d, prefer_ipv6);

  // M7 needs all three service names, a non-empty device id equal to the RAOP one, a host and at
  // least one address; a receiver without its companion-link record fails it.
  proof.m7 = !d.airplay_full_name.empty() && !d.raop_full_name.empty() && !d.companion_full_name.empty() &&
             !d.device_id.empty() && d.device_id == d.raop_device_id && !d.host.empty() && !d.addrs.empty();
  // The AirPlay port plays no part: only the RAOP port must be exactly 7000, so a port of 7100
  // fails M8 even when an endpoint exists.
  proof.m8 = !d.raop_full_name.empty() && ep.has_value() && d.raop_port == 7000;

  proof.m7_detail = std::string("same_physical=") + b(proof.m7) + " airplay=" + b(!d.airplay_full_name.empty()) +
                    " raop=" + b(!d.raop_full_name.empty()) + " companion=" + b(!d.companion_full_name.empty()) +
                    " device_id=" + escape_peer_text(d.device_id) +
                    " raop_device_id=" + escape_peer_text(d.raop_device_id) + " host=" + escape_peer_text(d.host) +
                    " devices=" + std::to_string(devices.size()) +
                    " raw_airplay=" + escape_peer_text(d.airplay_full_name) +
                    " raw_raop=" + escape_peer_text(d.raop_full_name) +
                    " raw_companion=" + escape_peer_text(d.companion_full_name);

  const char* family = !ep ? "none" : (ep->family == QoIpFamily::IPv6 ? "ipv6" : "ipv4");
  proof.m8_detail = "selected_endpoint=" + (ep ? ep->display() : std::string()) + " selected_family=" + family +
                    " selected_port=" + std::to_string(d.raop_port) + " raop_port=" + std::to_string(d.raop_port) +
                    " transport=UDP endpoint_is_playback_raop=" + b(proof.m8);
  return proof;
}

}  // namespace qov
