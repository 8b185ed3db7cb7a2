#include "state/manual_address_resolution.hpp"

#include <mutex>
#include <vector>

#include "core/log_sink.hpp"
#include "state/shared_state.hpp"
#include "discovery/manual_address.hpp"

namespace qov {

bool qozygtk_resolve_manual_ip_to_discovered_device(const std::string& address, const std::string& nickname,
                                                    const std::string& role, bool prefer_ipv6, AirRxDevice& out) {
  std::vector<AirRxDevice> devices;
  {
    // Copied whole under the lock, so a scan publishing at the same time is
    // seen entirely or not at all; the log sink takes this mutex too.
    std::lock_guard<std::mutex> lock(g_state.mu);
    devices = g_state.devices;
  }
  std::string line;
  const bool matched = resolve_manual_ip_against_devices(devices, address, nickname, role, prefer_ipv6, out, line);
  tx_log(line);
  return matched;
}

}  // namespace qov
