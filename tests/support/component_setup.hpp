#pragma once
// How the set-up of a real component of the machine ended (a network
// namespace, avahi-daemon, a PipeWire daemon, an X server), for tests that
// need one. "Unavailable" means this machine cannot provide it (no privilege
// for namespaces, a program not installed); "failed" means it could, and the
// set-up went wrong, which is always a test failure. The gtest side is
// support/real_component.hpp.
#include <string>

#include "support/child_process.hpp"

namespace qov::test {

enum class ComponentSetup { ready, unavailable, failed };

// The exit codes by which a set-up done in a child process reports the two
// refusals to its parent (the reason goes to the child's output).
inline constexpr int kExitComponentUnavailable = 77;
inline constexpr int kExitComponentSetupFailed = 78;

// _Exit()s the child with the code of a refused set-up, after printing the
// reason; returns on ready.
void exit_child_unless_ready(ComponentSetup setup, const std::string& reason);

// How a child that used exit_child_unless_ready ended its set-up: ready for
// any other ending (its own checks then judge it).
ComponentSetup child_component_setup(const ChildResult& result);

// Whether the run requires every real component: QOV_REQUIRE_REAL_COMPONENTS
// set to "1", "true" or "yes" (scripts/test, and so CI, sets it). Then a
// component that is unavailable fails its test instead of skipping it.
bool real_components_required();

}  // namespace qov::test
