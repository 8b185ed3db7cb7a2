/*
 * Tests that publish_wasapi_endpoints stores the sink list in g_state and returns its summary
 * lines. It also checks that refresh_wasapi_endpoints, with no reachable PipeWire daemon, replaces
 * a stored list with an empty one.
 */
#include "state/sink_publish.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "core/env.hpp"
#include "state/shared_state.hpp"

namespace qov {
namespace {

TEST(SinkPublish, StoresTheListAndWritesItsLines) {
  const std::vector<WasapiRenderEndpoint> sinks = {{"b_node", "b", true}, {"A_node", "A", false}};
  const std::string text = publish_wasapi_endpoints(sinks);
  // The indices follow the input order, not a sort: "b" stays before "A", and only the default
  // gets the suffix.
  EXPECT_EQ(text, "Refresh PipeWire Output Sinks: count=2\n  [0] b (default)\n  [1] A\n");
  std::lock_guard<std::mutex> lock(g_state.mu);
  ASSERT_EQ(g_state.wasapi_endpoints.size(), 2u);
  EXPECT_EQ(g_state.wasapi_endpoints[0].id, "b_node");
  EXPECT_TRUE(g_state.wasapi_endpoints[0].is_default);
  EXPECT_EQ(g_state.wasapi_endpoints[1].display_name, "A");
}

TEST(SinkPublish, RefreshWithoutADaemonStoresAnEmptyList) {
  // A one-entry list is stored first, so the empty result shows that the refresh overwrote it
  // rather than leaving it.
  publish_wasapi_endpoints({{"x", "x", false}});
  std::string reason;
  ASSERT_TRUE(env_set("PIPEWIRE_REMOTE", "qov-no-such-pipewire-socket", reason)) << reason;
  refresh_wasapi_endpoints();
  ASSERT_TRUE(env_unset("PIPEWIRE_REMOTE", reason)) << reason;
  std::lock_guard<std::mutex> lock(g_state.mu);
  EXPECT_TRUE(g_state.wasapi_endpoints.empty());
}

}  // namespace
}  // namespace qov
