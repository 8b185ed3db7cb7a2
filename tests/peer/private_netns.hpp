#pragma once
// Moves the calling test process into a fresh network namespace of its own,
// so that multicast DNS and probes never reach the machine's own network.
// Call from the main thread before any other thread starts; every thread and
// child started afterwards inherits the namespace.
#include <string>
#include <vector>

#include "support/component_setup.hpp"

namespace qov::test {

// A new, empty namespace with loopback up and multicast routed to it.
// Repeatable: each call leaves the previous test namespace behind. Where a
// plain network namespace needs a privilege the process lacks, a user
// namespace of its own grants it. unavailable: neither route is open to this
// process, or `ip` is not installed; failed: a namespace was made but
// setting it up went wrong. Tests hand the outcome to
// QOV_REQUIRE_COMPONENT (support/real_component.hpp); a child process to
// exit_child_unless_ready.
ComponentSetup enter_private_netns(std::string& reason);

// Runs `ip` (or `tc`) with the arguments inside the current namespace.
bool run_ip(const std::vector<std::string>& args, std::string& reason);
bool run_tc(const std::vector<std::string>& args, std::string& reason);

// A veth pair a<->b, both up with multicast, each with a fixed link-local
// IPv6 address (no duplicate-address wait) and the given IPv4 /24 address
// (empty: none). IPv4 multicast is routed out of a.
bool add_test_veth_pair(const std::string& a, const std::string& a_ipv4, const std::string& a_ll6,
                        const std::string& b, const std::string& b_ipv4, const std::string& b_ll6,
                        std::string& reason);

}  // namespace qov::test
