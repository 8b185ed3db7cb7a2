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

std::string ip_binary() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "ip";
}

bool write_file(const char* path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f.flush());
}

}  // namespace

bool run_ip(const std::vector<std::string>& args, std::string& reason) {
  std::vector<std::string> argv{ip_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  const ChildResult r = run_program(argv);
  if (r.exited && r.exit_status == 0) return true;
  reason = "ip";
  for (const auto& a : args) reason += " " + a;
  reason += " failed: " + r.output;
  return false;
}

bool enter_private_netns(std::string& reason) {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Without the privilege for a plain network namespace, a user namespace
    // of our own grants it inside.
    const int first = errno;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      reason = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(first) +
               "; with a user namespace: " + std::strerror(errno);
      return false;
    }
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  return run_ip({"link", "set", "lo", "up"}, reason) && run_ip({"link", "set", "lo", "multicast", "on"}, reason) &&
         run_ip({"route", "add", "224.0.0.0/4", "dev", "lo"}, reason);
}

bool add_test_veth_pair(const std::string& a, const std::string& a_ipv4, const std::string& a_ll6,
                        const std::string& b, const std::string& b_ipv4, const std::string& b_ll6,
                        std::string& reason) {
  if (!run_ip({"link", "add", a, "type", "veth", "peer", "name", b}, reason)) return false;
  for (const auto& [dev, v4, v6] : {std::tuple{a, a_ipv4, a_ll6}, std::tuple{b, b_ipv4, b_ll6}}) {
    if (!run_ip({"link", "set", dev, "addrgenmode", "none"}, reason)) return false;
    if (!run_ip({"link", "set", dev, "multicast", "on", "up"}, reason)) return false;
    if (!v4.empty() && !run_ip({"addr", "add", v4 + "/24", "dev", dev}, reason)) return false;
    if (!v6.empty() && !run_ip({"-6", "addr", "add", v6 + "/64", "dev", dev, "nodad"}, reason)) return false;
  }
  // Multicast leaves through the pair instead of loopback from now on.
  return run_ip({"route", "replace", "224.0.0.0/4", "dev", a}, reason);
}

}  // namespace qov::test
