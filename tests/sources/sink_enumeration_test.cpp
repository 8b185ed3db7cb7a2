/*
 * Tests the PipeWire sink enumeration helpers. One table drives render_sink_from_properties
 * through which registry globals count as audio sinks and which display name each gets. Another
 * drives order_render_sinks through default placement, byte-wise ordering by display name and
 * duplicate removal. A last test points PIPEWIRE_REMOTE at a socket that does not exist and checks
 * that the listing and ordinal lookups come back empty without hanging.
 */
#include "sources/sink_enumeration.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/env.hpp"

namespace qov {
namespace {

constexpr const char* kNode = "PipeWire:Interface:Node";

TEST(SinkEnumeration, WhichGlobalsAreSinksTable) {
  // listed is the expected return value and display the expected display_name. display is checked
  // only on listed rows, so the "" on rejected rows is never compared.
  const struct {
    const char* what;
    const char* type;
    const char* media_class;
    const char* name;
    const char* description;
    const char* nick;
    bool listed;
    const char* display;
  } cases[] = {
      {"description first", kNode, "Audio/Sink", "n1", "Desc", "Nick", true, "Desc"},
      {"empty description falls to nick", kNode, "Audio/Sink", "n1", "", "Nick", true, "Nick"},
      {"neither: the node name", kNode, "Audio/Sink", "n1", nullptr, nullptr, true, "n1"},
      {"empty nick too", kNode, "Audio/Sink", "n1", "", "", true, "n1"},
      {"a source", kNode, "Audio/Source", "n1", "D", nullptr, false, ""},
      {"a monitor-ish class", kNode, "Audio/Sink/Virtual", "n1", "D", nullptr, false, ""},
      {"class case matters", kNode, "audio/sink", "n1", "D", nullptr, false, ""},
      {"no class", kNode, nullptr, "n1", "D", nullptr, false, ""},
      {"empty node name", kNode, "Audio/Sink", "", "D", nullptr, false, ""},
      {"no node name", kNode, "Audio/Sink", nullptr, "D", nullptr, false, ""},
      {"not a node", "PipeWire:Interface:Device", "Audio/Sink", "n1", "D", nullptr, false, ""},
      {"no type", nullptr, "Audio/Sink", "n1", "D", nullptr, false, ""},
  };
  for (const auto& c : cases) {
    WasapiRenderEndpoint e;
    // Starting at true lets the check below show that a listed sink has is_default cleared by the
    // call rather than left as it was.
    e.is_default = true;
    EXPECT_EQ(render_sink_from_properties(c.type, c.media_class, c.name, c.description, c.nick, e), c.listed)
        << c.what;
    // The endpoint's contents are not checked for a rejected global, only the false return.
    if (c.listed) {
      EXPECT_EQ(e.id, c.name) << c.what;
      EXPECT_EQ(e.display_name, c.display) << c.what;
      EXPECT_FALSE(e.is_default) << c.what;
    }
  }
}

// Appends "*" to the default entry, so one vector comparison covers both the order and which entry
// carries the default flag.
std::vector<std::string> ids(const std::vector<WasapiRenderEndpoint>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.id + (e.is_default ? "*" : ""));
  return out;
}

TEST(SinkEnumeration, OrderTable) {
  using V = std::vector<WasapiRenderEndpoint>;
  using S = std::vector<std::string>;
  // Row one: the default is matched by id ("z", display "b") and goes first, starred. The rest
  // sort by display bytes, "A" (0x41) before "a" (0x61), so x comes before y.
  // "@DEFAULT_AUDIO_SINK@" and "sink " match no id, so nothing is starred. The two identical "d"
  // entries collapse to one, and "other" sorts before "same".
  const struct {
    const char* what;
    V in;
    const char* default_name;
    S out;
  } cases[] = {
      {"default first, then b-A-a by bytes", {{"x", "A", false}, {"y", "a", false}, {"z", "b", false}}, "z",
       S{"z*", "x", "y"}},
      {"no default resolved", {{"y", "b", false}, {"x", "a", false}}, "@DEFAULT_AUDIO_SINK@", S{"x", "y"}},
      {"prefix before longer", {{"p2", "ab", false}, {"p1", "a", false}}, "", S{"p1", "p2"}},
      {"duplicates collapse", {{"d", "same", false}, {"d", "same", false}, {"e", "other", false}}, "",
       S{"e", "d"}},
      {"default must match exactly", {{"sink", "s", false}}, "sink ", S{"sink"}},
      {"empty list", {}, "x", S{}},
  };
  for (const auto& c : cases) {
    V v = c.in;
    // The vector is reordered in place, and the default's is_default is set by this call, since
    // every input row starts false.
    order_render_sinks(v, c.default_name);
    EXPECT_EQ(ids(v), c.out) << c.what;
  }
}

TEST(SinkEnumeration, NoDaemonGivesAnEmptyListQuickly) {
  std::string reason;
  // The PipeWire client is pointed at a socket name that has nothing listening, so every
  // connection attempt fails.
  ASSERT_TRUE(env_set("PIPEWIRE_REMOTE", "qov-no-such-pipewire-socket", reason)) << reason;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(list_pipewire_render_sinks().empty());
  EXPECT_EQ(wasapi_render_device_count(), 0u);
  EXPECT_EQ(wasapi_render_device_by_ordinal(0), "");
  // A negative ordinal must also come back empty, not only an index past the end.
  EXPECT_EQ(wasapi_render_device_display_name(-1), "");
  EXPECT_EQ(sndo_output_device_name_by_ordinal(0), "");
  // The 30-second bound only proves that no lookup waits indefinitely for a daemon.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  // The checks above are EXPECT rather than ASSERT, so the variable is still unset for later tests
  // even when one of them fails.
  ASSERT_TRUE(env_unset("PIPEWIRE_REMOTE", reason)) << reason;
}

}  // namespace
}  // namespace qov
