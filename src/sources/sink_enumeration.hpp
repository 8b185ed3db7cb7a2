#pragma once
// The PipeWire output sinks the window offers as capture endpoints: one walk
// of the daemon's registry keeps every node of media class "Audio/Sink",
// marks the default sink and orders the list (default first, then by display
// name). Publishing the list into the shared state is the state layer's
// refresh (state/sink_publish.hpp).
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "sources/source_types.hpp"

namespace qov {

// The entry for one registry global, when it is an output sink: a node whose
// "media.class" is exactly "Audio/Sink" and whose "node.name" is not empty.
// Null texts stand for absent properties. False for any other global.
bool render_sink_from_properties(const char* type, const char* media_class, const char* node_name,
                                 const char* description, const char* nick, WasapiRenderEndpoint& out);

// Marks the entries whose id equals `default_name`, sorts them (the default
// first, then display names in plain byte order) and drops all but the first
// of each run of entries with the same id.
void order_render_sinks(std::vector<WasapiRenderEndpoint>& sinks, const std::string& default_name);

// The sinks of the running daemon in display order; empty when the daemon
// cannot be reached. A daemon that does not answer within `wait` ends the
// walk with the sinks announced until then, and so does an exception in the
// walk's registry callback (then with a line). Never fails.
std::vector<WasapiRenderEndpoint> list_pipewire_render_sinks(
    std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

// Called on the walk's loop thread with the node name of each sink found,
// before it is listed; a test's hook may throw there, as the copy of the
// entry may. Null (the default): none. Only tests set it.
using SinkWalkHook = void (*)(const std::string& node_name);
void set_sink_walk_hook_for_test(SinkWalkHook hook);

std::vector<WasapiRenderEndpoint> list_wasapi_render_devices();

// Lookups by position, each on a fresh walk; empty out of range.
std::size_t wasapi_render_device_count();
std::string wasapi_render_device_by_ordinal(int ordinal);
std::string wasapi_render_device_display_name(int ordinal);
std::string sndo_output_device_name_by_ordinal(int ordinal);

}  // namespace qov
