/*
 * Turns a typed address for one side of a stereo pair into a receiver. It first looks for a
 * scanned receiver that owns the address and, failing that, builds a placeholder from the address
 * alone. Either way the caller gets the receiver plus one trace line saying which path was taken.
 */
#include "discovery/manual_address.hpp"

#include "core/text.hpp"
#include "discovery/stream_choice.hpp"

namespace qov {

AirRxDevice make_manual_synthetic_device(const std::string& ip, const std::string& nick, const std::string& role) {
  AirRxDevice d;
  d.name = nick.empty() ? "Manual " + role + " " + ip : nick;
  d.model = "manual_dualmono_raop";
  // All three identifiers share one value, so the id-match part of M7 holds, but the companion
  // name cleared below still keeps M7 false.
  d.device_id = d.raop_id = d.raop_device_id = "MANUAL-" + role;
  d.features = d.srcvers = d.raop_features = d.raop_srcvers = "manual";
  d.raop_am = "manual_dualmono_raop";
  d.raop_transport = "UDP";
  d.raw_services = {"manual-dualmono-" + role};
  d.airplay_full_name = d.name + "._airplay._tcp.local";
  d.raop_full_name = d.name + "._raop._tcp.local";
  d.companion_full_name.clear();
  d.host = ip;
  d.airplay_port = 7000;
  d.raop_port = 7000;
  d.companion_port = 0;
  d.addrs = {ip};
  d.txt.clear();
  return d;
}

bool resolve_manual_ip_against_devices(const std::vector<AirRxDevice>& devices, const std::string& address,
                                       const std::string& nickname, const std::string& role, bool prefer_ipv6,
                                       AirRxDevice& out, std::string& log_line) {
  const std::string ip = qozygtk_trim_ascii(address);
  const std::string nick = qozygtk_trim_ascii(nickname);

  auto endpoint_ip_matches = [&ip](const AirRxDevice& d, bool v6) {
    const auto ep = preferred_stream_endpoint(d, v6);
    return ep && qozygtk_trim_ascii(ep->ip) == ip;
  };

  // The first match in list order wins; an empty trimmed address skips every receiver and so
  // always ends in the placeholder.
  for (const AirRxDevice& d : devices) {
    if (ip.empty() || is_pseudo_or_manual_device(d)) continue;
    bool match = false;
    for (const auto& a : d.addrs) match = match || qozygtk_trim_ascii(a) == ip;
    // Both endpoint preferences are tried whatever prefer_ipv6 says; that flag only appears in the
    // log line.
    match = match || endpoint_ip_matches(d, false) || endpoint_ip_matches(d, true);
    if (!match) continue;

    out = d;
    // The copy keeps only the typed address as its one address entry, and zero ports become 7000,
    // as in the placeholder.
    out.addrs = {ip};
    if (out.raop_port == 0) out.raop_port = 7000;
    if (out.airplay_port == 0) out.airplay_port = 7000;
    if (!nick.empty()) out.name = nick;
    log_line = "qoVASKgtk DUALMONO7_MANUAL_IP_RESOLVED_TO_BONJOUR_IDENTITY: role=" + escape_peer_text(role) +
               " ip=" + escape_peer_text(ip) + " host=" + escape_peer_text(out.host) +
               " device_id=" + escape_peer_text(out.device_id) +
               " raop_device_id=" + escape_peer_text(out.raop_device_id) +
               " prefer_ipv6=" + (prefer_ipv6 ? "true" : "false") + " forced_endpoint_ip=" + escape_peer_text(ip);
    return true;
  }

  out = make_manual_synthetic_device(ip, nick, role);
  log_line = "qoVASKgtk DUALMONO7_MANUAL_IP_USING_SYNTHETIC_FALLBACK: role=" + escape_peer_text(role) +
             " ip=" + escape_peer_text(ip) +
             " reason=no_matching_Bonjour_identity_in_current_scan host_for_uri=" + escape_peer_text(out.host) +
             " expected=may_Record_but_render_may_reject_on_HomePod_pair";
  return false;
}

}  // namespace qov
