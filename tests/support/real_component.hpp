#pragma once
// The gtest side of support/component_setup.hpp: one way for every test that
// needs a real component to react to its set-up.
//
//   QOV_REQUIRE_COMPONENT(setup, "network namespace", reason);
//
// ready: goes on. unavailable: skips with the reason, or FAILS when the run
// requires real components (QOV_REQUIRE_REAL_COMPONENTS=1, set by
// scripts/test). failed: fails with the reason. Use it in a TEST body or a
// fixture's SetUp (it returns from the function).
#include <gtest/gtest.h>

#include "support/component_setup.hpp"

#define QOV_REQUIRE_COMPONENT(setup, component, reason)                                                       \
  do {                                                                                                        \
    const ::qov::test::ComponentSetup qov_setup_ = (setup);                                                   \
    if (qov_setup_ == ::qov::test::ComponentSetup::failed) {                                                  \
      GTEST_FAIL() << (component) << " set-up failed: " << (reason);                                          \
    } else if (qov_setup_ == ::qov::test::ComponentSetup::unavailable) {                                      \
      if (::qov::test::real_components_required()) {                                                          \
        GTEST_FAIL() << (component) << " is not available on this machine, and this run requires it "        \
                     << "(QOV_REQUIRE_REAL_COMPONENTS): " << (reason);                                        \
      }                                                                                                       \
      GTEST_SKIP() << (component) << " is not available on this machine: " << (reason);                       \
    }                                                                                                         \
  } while (0)
