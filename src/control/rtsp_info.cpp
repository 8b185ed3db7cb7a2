// GET /info before pairing, and the small RTSP texts.
#include <cmath>
#include <cstdio>

#include "control/rtsp_client.hpp"
#include "core/text.hpp"

namespace qov {

bool AirPlayRtspPairingClient::send_get_info(std::string& log) {
  pairing_proof.get_info_attempted = true;
  std::string reason;
  const auto resp = send_plain_rtsp("GET", "/info", "application/x-apple-binary-plist", {}, {}, reason);
  if (!resp) {
    pairing_proof.last_error = reason;
    log += "HKP 03 GET_INFO_WARN: plain GET /info failed before HKP: " + reason + "\n";
    return false;
  }
  const bool ok = resp->status >= 200 && resp->status <= 299;
  pairing_proof.get_info_ok = ok;
  if (ok) info_body = resp->body;
  log += std::string("HKP 03 GET_INFO_") + (ok ? "OK" : "WARN") + ": status=" + std::to_string(resp->status) +
         " body_len=" + std::to_string(resp->body.size()) +
         " content_type=" + escape_peer_text(header_value_ci(resp->headers, "Content-Type")) + "\n";
  return ok;
}

std::string volume_to_raop_db(float linear) {
  const float db = linear <= 0.0001f ? -144.0f : 20.0f * std::log10(linear);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(db));
  return buf;
}

std::string rtsp_transport(uint16_t server_port, uint16_t control_port, uint16_t timing_port) {
  return "RTP/AVP/UDP;unicast;mode=record;control_port=" + std::to_string(control_port) +
         ";timing_port=" + std::to_string(timing_port) + ";server_port=" + std::to_string(server_port);
}

std::string rtsp_protocol() { return "RTSP/1.0 qoVASK Type96 boundary"; }

}  // namespace qov
