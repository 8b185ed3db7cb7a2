/*
 * Gates and formats the mDNS trace lines. The switch is read from the environment on each call,
 * and each line is flushed at once so it keeps its place among other standard-error output.
 */
#include "discovery/mdns_trace.hpp"

#include <cstdio>
#include <cstring>

#include "core/env.hpp"
#include "core/text.hpp"

namespace qov {

bool qozygtk_mdns_trace_enabled() {
  const auto value = env_get("QOZYGTK_MDNS_TRACE");
  if (!value) return false;
  const std::string v = qozypro_dualmoon_workers1_ascii_lower(*value);
  return v == "1" || v == "true" || v == "yes" || v == "on" || v == "debug";
}

void qozygtk_mdns_trace(const std::string& text) {
  if (!qozygtk_mdns_trace_enabled()) return;
  const std::string line = "qoVASKgtk WIP00008L_MDNS_SCAN: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string qozygtk_socket_error_text(int err) {
  char buf[256];
  // The GNU form returns the message pointer, which may or may not be buf.
  const char* msg = ::strerror_r(err, buf, sizeof buf);
  // A null message pointer leaves the parentheses empty, giving for example "errno=5()".
  return "errno=" + std::to_string(err) + "(" + (msg ? msg : "") + ")";
}

}  // namespace qov
