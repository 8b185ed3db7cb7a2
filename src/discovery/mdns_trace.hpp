#pragma once
// The mDNS trace channel: diagnostic lines of the browse and the collection,
// written to standard error only (never to the log sink) while
// QOZYGTK_MDNS_TRACE is switched on.
#include <string>

namespace qov {

// Reads QOZYGTK_MDNS_TRACE at every call: "1", "true", "yes", "on" or "debug"
// in any letter case switch it on.
bool qozygtk_mdns_trace_enabled();
// Writes "qoVASKgtk WIP00008L_MDNS_SCAN: " + text while the trace is on.
void qozygtk_mdns_trace(const std::string& text);
// "errno=<n>(<strerror text>)".
std::string qozygtk_socket_error_text(int err);

}  // namespace qov
