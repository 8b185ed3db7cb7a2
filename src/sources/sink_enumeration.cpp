#include "sources/sink_enumeration.hpp"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/contained.hpp"
#include "core/text.hpp"
#include "sources/default_sink.hpp"
#include "sources/pw_connection.hpp"

namespace qov {

bool render_sink_from_properties(const char* type, const char* media_class, const char* node_name,
                                 const char* description, const char* nick, WasapiRenderEndpoint& out) {
  if (type == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return false;
  if (media_class == nullptr || std::strcmp(media_class, "Audio/Sink") != 0) return false;
  if (node_name == nullptr || node_name[0] == '\0') return false;
  out.id = node_name;
  if (description != nullptr && description[0] != '\0') {
    out.display_name = description;
  } else if (nick != nullptr && nick[0] != '\0') {
    out.display_name = nick;
  } else {
    out.display_name = node_name;
  }
  out.is_default = false;
  return true;
}

void order_render_sinks(std::vector<WasapiRenderEndpoint>& sinks, const std::string& default_name) {
  for (auto& s : sinks) s.is_default = s.id == default_name;
  std::sort(sinks.begin(), sinks.end(), [](const WasapiRenderEndpoint& a, const WasapiRenderEndpoint& b) {
    if (a.is_default != b.is_default) return a.is_default;
    return a.display_name < b.display_name;
  });
  sinks.erase(std::unique(sinks.begin(), sinks.end(),
                          [](const WasapiRenderEndpoint& a, const WasapiRenderEndpoint& b) { return a.id == b.id; }),
              sinks.end());
}

namespace {

std::atomic<SinkWalkHook> g_sink_walk_hook{nullptr};

void sink_walk_test_point(const std::string& node_name) {
  if (const SinkWalkHook hook = g_sink_walk_hook.load()) hook(node_name);
}

}  // namespace

void set_sink_walk_hook_for_test(SinkWalkHook hook) { g_sink_walk_hook.store(hook); }

namespace {

// What the registry walk gathers; the handlers run on the connection's loop
// thread while the caller waits for the sync answer with the loop locked.
struct SinkWalk {
  pw_thread_loop* loop = nullptr;
  int pending_seq = 0;  // of the core sync; 0 until it is sent
  bool done = false;    // the daemon answered the sync: every global was announced
  bool error = false;   // the daemon reported an error; the walk ends with what it has
  std::vector<WasapiRenderEndpoint> sinks;
};

// Runs on the loop thread inside PipeWire's C code, which no exception may
// unwind through: what the entry's copy throws (for want of memory) ends the
// walk as a daemon error does, with the sinks listed so far, and a line.
void enum_global(void* user, uint32_t /*id*/, uint32_t /*permissions*/, const char* type, uint32_t /*version*/,
                 const spa_dict* props) {
  auto* walk = static_cast<SinkWalk*>(user);
  // A walk that ended keeps what it had, also while the loop still announces.
  if (walk == nullptr || props == nullptr || walk->error) return;
  run_contained(
      [&] {
        WasapiRenderEndpoint entry;
        if (render_sink_from_properties(type, spa_dict_lookup(props, PW_KEY_MEDIA_CLASS),
                                        spa_dict_lookup(props, PW_KEY_NODE_NAME),
                                        spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION),
                                        spa_dict_lookup(props, PW_KEY_NODE_NICK), entry)) {
          sink_walk_test_point(entry.id);
          walk->sinks.push_back(std::move(entry));
        }
      },
      [walk](const char* what) noexcept {
        walk->error = true;
        pw_thread_loop_signal(walk->loop, false);
        tx_log_contained([what] {
          return std::string("qoVASKgtk PIPEWIRE_SINK_ENUMERATION_EXCEPTION: what=\"") + escape_peer_text(what) +
                 "\" action=end_walk_with_sinks_listed_so_far";
        });
      });
}

// A sink that leaves during the walk stays in the list.
void enum_global_remove(void* /*user*/, uint32_t /*id*/) {}

void enum_core_done(void* user, uint32_t id, int seq) {
  auto* walk = static_cast<SinkWalk*>(user);
  if (walk == nullptr || id != PW_ID_CORE || seq != walk->pending_seq) return;
  walk->done = true;
  pw_thread_loop_signal(walk->loop, false);
}

// Any error ends the walk: the answer it waits for may never come.
void enum_core_error(void* user, uint32_t /*id*/, int /*seq*/, int /*res*/, const char* /*message*/) {
  auto* walk = static_cast<SinkWalk*>(user);
  if (walk == nullptr) return;
  walk->error = true;
  pw_thread_loop_signal(walk->loop, false);
}

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.done = &enum_core_done;
  e.error = &enum_core_error;
  return e;
}();

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = &enum_global;
  e.global_remove = &enum_global_remove;
  return e;
}();

std::vector<WasapiRenderEndpoint> walk_registry(std::chrono::milliseconds wait) {
  SinkWalk walk;
  PipeWireConnection connection("qoVASK-pipewire-sinks");
  std::string reason;
  if (!connection.start_loop(reason) || !connection.connect(reason)) return {};
  walk.loop = connection.thread_loop();
  {
    PipeWireLoopLock guard(connection);
    spa_hook core_listener{};
    pw_core_add_listener(connection.core(), &core_listener, &kCoreEvents, &walk);
    pw_registry* registry = pw_core_get_registry(connection.core(), PW_VERSION_REGISTRY, 0);
    if (registry != nullptr) {
      spa_hook listener{};
      pw_registry_add_listener(registry, &listener, &kRegistryEvents, &walk);
      // The daemon announces every existing global before it answers the
      // sync. The wait is bounded, so a daemon that never answers cannot
      // hold the window's thread; the walk then keeps what was announced.
      walk.pending_seq = pw_core_sync(connection.core(), PW_ID_CORE, 0);
      timespec deadline{};
      pw_thread_loop_get_time(walk.loop, &deadline, static_cast<int64_t>(wait.count()) * SPA_NSEC_PER_MSEC);
      while (!walk.done && !walk.error) {
        if (pw_thread_loop_timed_wait_full(walk.loop, &deadline) < 0) break;
      }
      spa_hook_remove(&listener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    spa_hook_remove(&core_listener);
  }
  connection.stop_loop();
  return std::move(walk.sinks);
}

}  // namespace

std::vector<WasapiRenderEndpoint> list_pipewire_render_sinks(std::chrono::milliseconds wait) {
  std::vector<WasapiRenderEndpoint> sinks = walk_registry(wait);
  if (sinks.empty()) {
    // Nothing reached or nothing listed: no default to resolve for an empty list.
    return sinks;
  }
  order_render_sinks(sinks, pipewire_default_sink_name());
  return sinks;
}

std::vector<WasapiRenderEndpoint> list_wasapi_render_devices() { return list_pipewire_render_sinks(); }

std::size_t wasapi_render_device_count() { return list_wasapi_render_devices().size(); }

std::string wasapi_render_device_by_ordinal(int ordinal) {
  const auto sinks = list_wasapi_render_devices();
  if (ordinal < 0 || static_cast<std::size_t>(ordinal) >= sinks.size()) return {};
  return sinks[static_cast<std::size_t>(ordinal)].id;
}

std::string wasapi_render_device_display_name(int ordinal) {
  const auto sinks = list_wasapi_render_devices();
  if (ordinal < 0 || static_cast<std::size_t>(ordinal) >= sinks.size()) return {};
  return sinks[static_cast<std::size_t>(ordinal)].display_name;
}

std::string sndo_output_device_name_by_ordinal(int ordinal) { return wasapi_render_device_display_name(ordinal); }

}  // namespace qov
