// Connect and pair: a fresh TCP control connection (IPv6 first when asked,
// with one IPv4 retry before pairing), the receiver's network epoch bound to
// the endpoint that answered, GET /info and transient pair-setup.
#include "core/text.hpp"
#include "discovery/stream_choice.hpp"
#include "session/airplay_runtime.hpp"

namespace qov {
namespace {

const char* tf(bool v) { return v ? "true" : "false"; }

// Any family other than IPv6 prints as "ipv4".
const char* family_text(const QoNetEndpoint& ep) { return ep.family == QoIpFamily::IPv6 ? "ipv6" : "ipv4"; }

}  // namespace

bool QoOwnedAirplayRuntime::connect_with_pin(const AirRxDevice& device, const std::string& pin, std::string& log,
                                             bool prefer_ipv6) {
  // Connection-bound state is cleared first, so an early return leaves connected false, no bound
  // endpoint and generation 0.
  connected = false;
  bound_endpoint.reset();
  receiver_network_generation = 0;
  receiver_identity.clear();
  receiver_hostname.clear();
  // set_m3 writes only the detail; m3 itself is cleared in the block below.
  auto set_m3 = [this](const std::string& detail) {
    std::lock_guard ser(serializer_mutex);
    markers.m3_detail = detail;
  };
  {
    std::lock_guard ser(serializer_mutex);
    markers.m3 = false;
    markers.m6 = false;
  }

  // The log gets transient_pin_for_log of the normalized PIN, while pair_setup_transient later
  // receives the PIN as given.
  const std::string pin_text = transient_pin_for_log(normalize_transient_pin_kix(pin));
  const std::string dev = device.summary();
  std::optional<QoNetEndpoint> ep = preferred_stream_endpoint(device, prefer_ipv6);
  if (!ep) {
    log += "HKP BOOTSTRAP FAIL: no RAOP IPv4/IPv6 endpoint available for device=" + dev +
           " prefer_ipv6=" + tf(prefer_ipv6) + "\n";
    set_m3("HKP not attempted: no RAOP endpoint");
    return false;
  }

  // Each call starts a new client, replacing any earlier one.
  pairing_client = std::make_unique<AirPlayRtspPairingClient>();
  log += "HKP BOOTSTRAP 00: pure Vorn qo-owned pairing bootstrap begin; device=" + dev + " transient_pin=" + pin_text +
         " hkp=4 ip_family=" + family_text(*ep) + " endpoint=" + ep->display() +
         " ipv6_preference=" + tf(prefer_ipv6) + "\n";

  if (!pairing_client->connect_endpoint(*ep, log)) {
    // A retry happens only when IPv6 was preferred and the chosen endpoint is IPv6. Any other
    // connect failure ends in the else branch.
    if (prefer_ipv6 && ep->family == QoIpFamily::IPv6) {
      const std::optional<QoNetEndpoint> ep4 = preferred_stream_endpoint(device, false);
      // Without the IPv6 preference the choice may still be IPv6 or nothing, and then there is no
      // IPv4 endpoint to try.
      if (!ep4 || ep4->family == QoIpFamily::IPv6) {
        log += "qoVASKgtk IP_FAMILY_RUNTIME_FALLBACK: ipv6_rtsp_connect_failed=true action=abort "
               "reason=no_ipv4_fallback_endpoint_available\n";
        set_m3("HKP TCP connect failed on IPv6; no IPv4 fallback endpoint; no audio crypto material");
        pairing_client.reset();
        return false;
      }
      log += "qoVASKgtk IP_FAMILY_RUNTIME_FALLBACK: ipv6_rtsp_connect_failed=true "
             "action=retry_ipv4_before_hkp_abort ipv6_endpoint=" +
             ep->display() + " ipv4_endpoint=" + ep4->display() +
             " reason=ipv6_endpoint_connect_failed_or_homepod_ipv6_rejected\n";
      // The retry uses a new client and discards the one whose connect failed.
      pairing_client = std::make_unique<AirPlayRtspPairingClient>();
      log += "HKP BOOTSTRAP 00B: retrying pure Vorn qo-owned pairing over IPv4 fallback; device=" + dev +
             " transient_pin=" + pin_text + " hkp=4 ip_family=" + family_text(*ep4) + " endpoint=" + ep4->display() +
             " ipv6_preference=true effective_ipv6=false\n";
      if (!pairing_client->connect_endpoint(*ep4, log)) {
        log += "qoVASKgtk IP_FAMILY_RUNTIME_FALLBACK_RESULT: success=false selected_family=none "
               "reason=ipv4_fallback_connect_failed\n";
        set_m3("HKP TCP connect failed on IPv6 and IPv4 fallback; no audio crypto material");
        pairing_client.reset();
        return false;
      }
      // ep now names the IPv4 endpoint, so the later log lines and the bound endpoint agree with
      // the connection in use.
      ep = ep4;
      bound_endpoint = *ep;
      log += "qoVASKgtk IP_FAMILY_RUNTIME_FALLBACK_RESULT: success=true selected_family=ipv4 selected_endpoint=" +
             ep->display() + " setup_record_will_use_same_endpoint=true\n";
    } else {
      set_m3("HKP TCP connect failed; no audio crypto material");
      pairing_client.reset();
      return false;
    }
  } else {
    bound_endpoint = *ep;
  }

  // fetch_add returns the value before the increment, so adding 1 gives the new count; a counter
  // at 4 yields generation 5.
  receiver_network_generation = network_epoch_counter.fetch_add(1) + 1;
  // Falls back from device_id to raop_device_id to raop_id, taking raop_id even when it is empty.
  receiver_identity = !device.device_id.empty()        ? device.device_id
                      : !device.raop_device_id.empty() ? device.raop_device_id
                                                       : device.raop_id;
  receiver_hostname = device.host;
  log += "qoAP_ RC3A_RECEIVER_NETWORK_EPOCH_BOUND: receiver_network_generation=" +
         std::to_string(receiver_network_generation) + " identity=" + escape_peer_text(receiver_identity) +
         " hostname=" + escape_peer_text(receiver_hostname) + " endpoint=" + bound_endpoint->display() +
         " crypto_epoch=pending_hkp control_generation=" + std::to_string(generation.load()) +
         " immutable_until_disconnect=true\n";

  // A receiver that does not answer GET /info may still pair.
  (void)pairing_client->send_get_info(log);

  // This is the only step after connecting whose failure ends the call; the GET /info result above
  // is ignored.
  const bool ok = pairing_client->pair_setup_transient(pin, log);
  if (!ok) {
    // On a pairing failure the client is dropped and connected stays false, but bound_endpoint,
    // the generation, the identity and the hostname keep their new values.
    set_m3("HKP transient pair-setup failed; " + pairing_client->pairing_proof.last_error);
    log += pairing_client->pairing_proof.one_line("HKP_PAIRING_PROOF") + "\n";
    pairing_client.reset();
    return false;
  }
  // connected is set only after pairing succeeds.
  connected = true;
  log += "qoAP_ RC3A_RECEIVER_NETWORK_EPOCH_READY: receiver_network_generation=" +
         std::to_string(receiver_network_generation) +
         " endpoint=" + (bound_endpoint ? bound_endpoint->display() : std::string("none")) +
         " hkp_pairing_complete=true encrypted_rtsp_same_endpoint_required=true\n";
  {
    std::lock_guard ser(serializer_mutex);
    markers.m3 = false;
    // m3 stays false after success. Its detail records that the audio key and iv wait for SETUP
    // phase 2, and it carries only the session key's hash.
    markers.m3_detail =
        "hkp_pair_setup_m1_m4=true rtsp_control_cipher_installed=true audio_cipher_present=pending_real_SETUP2 "
        "key_present=pending_real_SETUP2 iv_present=pending_real_SETUP2 raw_secret_logged=false key_hash_only=" +
        pairing_client->pairing_proof.session_key_hash_only;
    markers.m6 = false;
    markers.m6_detail = "encrypted RTSP transport installed; /feedback not yet sent";
  }
  log += pairing_client->pairing_proof.one_line("HKP_PAIRING_PROOF") + "\n";
  return true;
}

}  // namespace qov
