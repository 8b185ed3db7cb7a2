#include "state/sink_publish.hpp"

#include <mutex>

#include "core/log_sink.hpp"
#include "sources/sink_enumeration.hpp"
#include "state/shared_state.hpp"

namespace qov {

std::string publish_wasapi_endpoints(const std::vector<WasapiRenderEndpoint>& sinks) {
  {
    std::lock_guard<std::mutex> lock(g_state.mu);
    g_state.wasapi_endpoints = sinks;
  }
  // Formatted and logged after the unlock: the log sink takes g_state.mu.
  std::string text = "Refresh PipeWire Output Sinks: count=" + std::to_string(sinks.size()) + "\n";
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    text += "  [" + std::to_string(i) + "] " + sinks[i].display_name + (sinks[i].is_default ? " (default)" : "") +
            "\n";
  }
  return text;
}

void refresh_wasapi_endpoints() {
  const std::string text = publish_wasapi_endpoints(list_wasapi_render_devices());
  // One entry per line, as the window's console shows them.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    tx_log(text.substr(begin, end - begin));
    begin = end + 1;
  }
}

}  // namespace qov
