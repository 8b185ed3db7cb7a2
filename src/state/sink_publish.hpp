#pragma once
// The PipeWire sink list of the window, published into g_state.
#include <string>
#include <vector>

#include "sources/source_types.hpp"

namespace qov {

// Lists the sinks, replaces g_state's sink list by the new one and logs it
// (a count line, then one line per entry). Runs on the calling thread (the
// GTK thread) and waits for the daemon and the default-sink query.
void refresh_wasapi_endpoints();

// The publication step on its own: stores `sinks` in g_state and returns
// the lines that refresh_wasapi_endpoints logs for them.
std::string publish_wasapi_endpoints(const std::vector<WasapiRenderEndpoint>& sinks);

}  // namespace qov
