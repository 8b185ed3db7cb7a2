#include "support/component_setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qov::test {

void exit_child_unless_ready(ComponentSetup setup, const std::string& reason) {
  if (setup == ComponentSetup::ready) return;
  std::printf("%s\n", reason.c_str());
  std::fflush(stdout);
  std::_Exit(setup == ComponentSetup::unavailable ? kExitComponentUnavailable : kExitComponentSetupFailed);
}

ComponentSetup child_component_setup(const ChildResult& result) {
  if (!result.exited) return ComponentSetup::ready;
  if (result.exit_status == kExitComponentUnavailable) return ComponentSetup::unavailable;
  if (result.exit_status == kExitComponentSetupFailed) return ComponentSetup::failed;
  return ComponentSetup::ready;
}

bool real_components_required() {
  // Tests read the environment directly: the program's guarded layer is not
  // linked into the test helpers, and nothing here writes it.
  const char* v = std::getenv("QOV_REQUIRE_REAL_COMPONENTS");
  return v != nullptr && (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0 || std::strcmp(v, "yes") == 0);
}

}  // namespace qov::test
