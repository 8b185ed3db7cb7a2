/*
 * Moves the test process into a new network namespace and configures it by running the ip and tc
 * tools as child processes. enter_private_netns first tries a plain network namespace. If the
 * kernel refuses, it makes a user namespace that grants the privilege inside and maps the caller's
 * ids. It then brings loopback up with multicast routed to it. add_test_veth_pair works in
 * whichever namespace is current, adding a linked pair and moving the multicast route onto it.
 */
#include "peer/private_netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/child_process.hpp"

namespace qov::test {
namespace {

// The tool from iproute2, empty when it is not installed.
std::string net_tool(const std::string& name) {
  // The first executable found in these fixed directories wins; PATH is not consulted.
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string p = dir + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// On failure, reason gets the full command line followed by the tool's output.
bool run_net_tool(const std::string& name, const std::vector<std::string>& args, std::string& reason) {
  std::vector<std::string> argv{net_tool(name)};
  if (argv[0].empty()) {
    reason = name + " is not installed";
    return false;
  }
  argv.insert(argv.end(), args.begin(), args.end());
  const ChildResult r = run_program(argv);
  if (r.exited && r.exit_status == 0) return true;
  reason = name;
  for (const auto& a : args) reason += " " + a;
  reason += " failed: " + r.output;
  return false;
}

// Errors by which the kernel says this process may not have a namespace at
// all (no privilege, user namespaces switched off or used up).
bool namespace_refused(int err) {
  return err == EPERM || err == EACCES || err == ENOSPC || err == EUSERS || err == ENOSYS;
}

// False when the file cannot be opened or written, since flush reports the stream's failed state.
bool write_file(const char* path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f.flush());
}

}  // namespace

bool run_ip(const std::vector<std::string>& args, std::string& reason) { return run_net_tool("ip", args, reason); }

bool run_tc(const std::vector<std::string>& args, std::string& reason) { return run_net_tool("tc", args, reason); }

ComponentSetup enter_private_netns(std::string& reason) {
  if (net_tool("ip").empty()) {
    reason = "ip (iproute2) is not installed";
    return ComponentSetup::unavailable;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    const int first = errno;
    if (!namespace_refused(first)) {
      reason = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(first);
      return ComponentSetup::failed;
    }
    // Without the privilege for a plain network namespace, a user namespace
    // of our own grants it inside.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      const int second = errno;
      reason = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(first) +
               "; with a user namespace: " + std::strerror(second);
      // EINVAL here means threads were already running: the test's fault.
      return namespace_refused(second) ? ComponentSetup::unavailable : ComponentSetup::failed;
    }
    // An unprivileged process must deny setgroups before it can write gid_map; the maps make the
    // caller root inside, one id each, so ip may change links.
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      reason = "user namespace made, but its id maps could not be written";
      return ComponentSetup::failed;
    }
  }
  const bool ok = run_ip({"link", "set", "lo", "up"}, reason) &&
                  run_ip({"link", "set", "lo", "multicast", "on"}, reason) &&
                  run_ip({"route", "add", "224.0.0.0/4", "dev", "lo"}, reason);
  return ok ? ComponentSetup::ready : ComponentSetup::failed;
}

bool add_test_veth_pair(const std::string& a, const std::string& a_ipv4, const std::string& a_ll6,
                        const std::string& b, const std::string& b_ipv4, const std::string& b_ll6,
                        std::string& reason) {
  if (!run_ip({"link", "add", a, "type", "veth", "peer", "name", b}, reason)) return false;
  for (const auto& [dev, v4, v6] : {std::tuple{a, a_ipv4, a_ll6}, std::tuple{b, b_ipv4, b_ll6}}) {
    // addrgenmode none stops the kernel adding its own link-local address, leaving only the given
    // one.
    if (!run_ip({"link", "set", dev, "addrgenmode", "none"}, reason)) return false;
    if (!run_ip({"link", "set", dev, "multicast", "on", "up"}, reason)) return false;
    if (!v4.empty() && !run_ip({"addr", "add", v4 + "/24", "dev", dev}, reason)) return false;
    // nodad makes the address usable at once, skipping duplicate address detection.
    if (!v6.empty() && !run_ip({"-6", "addr", "add", v6 + "/64", "dev", dev, "nodad"}, reason)) return false;
  }
  // Multicast leaves through the pair instead of loopback from now on.
  return run_ip({"route", "replace", "224.0.0.0/4", "dev", a}, reason);
}

}  // namespace qov::test
