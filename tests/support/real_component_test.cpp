#include "support/real_component.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace qov::test {
namespace {

void require(ComponentSetup setup) { QOV_REQUIRE_COMPONENT(setup, "widget", "because"); }

class RealComponent : public testing::Test {
 protected:
  void TearDown() override { ::unsetenv("QOV_REQUIRE_REAL_COMPONENTS"); }
};

// A component that could not be set up fails whatever the switch says; one
// this machine cannot offer fails only when the run requires it (the skip
// itself is seen in every namespace and avahi test of an unprivileged run).
TEST_F(RealComponent, FailuresAndRequiredComponentsFail) {
  ::unsetenv("QOV_REQUIRE_REAL_COMPONENTS");
  EXPECT_FALSE(real_components_required());
  EXPECT_FATAL_FAILURE(require(ComponentSetup::failed), "widget set-up failed: because");
  require(ComponentSetup::ready);

  for (const char* on : {"1", "true", "yes"}) {
    ::setenv("QOV_REQUIRE_REAL_COMPONENTS", on, 1);
    EXPECT_TRUE(real_components_required()) << on;
    EXPECT_FATAL_FAILURE(require(ComponentSetup::unavailable),
                         "widget is not available on this machine, and this run requires it");
    EXPECT_FATAL_FAILURE(require(ComponentSetup::failed), "widget set-up failed: because");
    require(ComponentSetup::ready);
  }
  for (const char* off : {"0", "", "no"}) {
    ::setenv("QOV_REQUIRE_REAL_COMPONENTS", off, 1);
    EXPECT_FALSE(real_components_required()) << off;
  }
}

TEST_F(RealComponent, ChildSetUpOutcomesReachTheParent) {
  struct Case {
    ComponentSetup in;
    ComponentSetup out;
    const char* text;
  } cases[] = {
      {ComponentSetup::unavailable, ComponentSetup::unavailable, "no privilege\n"},
      {ComponentSetup::failed, ComponentSetup::failed, "ip failed\n"},
      {ComponentSetup::ready, ComponentSetup::ready, ""},
  };
  for (const auto& c : cases) {
    const ChildResult r = run_in_child([&c] {
      std::string reason = c.text;
      if (!reason.empty()) reason.pop_back();
      exit_child_unless_ready(c.in, reason);
    });
    EXPECT_EQ(child_component_setup(r), c.out) << c.text;
    EXPECT_EQ(r.output, c.text);
  }
  ChildResult crashed;
  crashed.signaled = true;
  EXPECT_EQ(child_component_setup(crashed), ComponentSetup::ready);
}

}  // namespace
}  // namespace qov::test
