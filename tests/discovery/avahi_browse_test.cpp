// The browser against a responder no one here wrote: avahi-daemon with
// services published by avahi-publish, inside a network namespace (and a
// mount namespace for avahi's run directory) that the test makes itself.
// Where avahi, D-Bus or the namespaces are not available it skips, or fails
// when the run requires real components.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "discovery/mdns_browse.hpp"
#include "peer/private_netns.hpp"
#include "support/real_component.hpp"

namespace qov {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs avahi-daemon on a private D-Bus and publishes two services; the whole
// process group is ended when the object goes.
class AvahiPublisher {
 public:
  test::ComponentSetup start(std::string& reason) {
    for (const char* tool : {"/usr/sbin/avahi-daemon", "/usr/bin/avahi-publish", "/usr/bin/dbus-daemon",
                             "/usr/bin/unshare"}) {
      if (::access(tool, X_OK) != 0) {
        reason = std::string(tool) + " not installed";
        return test::ComponentSetup::unavailable;
      }
    }
    char tmpl[] = "/tmp/qov_avahi_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      reason = "mkdtemp";
      return test::ComponentSetup::failed;
    }
    dir_ = tmpl;
    std::ofstream(dir_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=)"
                                     << (dir_ / "bus.sock").string() << R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>
<allow receive_sender="*"/></policy></busconfig>
)";
    std::ofstream(dir_ / "avahi.conf")
        << "[server]\nuse-ipv4=yes\nuse-ipv6=yes\nenable-dbus=yes\nratelimit-interval-usec=0\n"
           "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    const std::string d = dir_.string();
    std::ofstream(dir_ / "run.sh")
        << "mount -t tmpfs tmpfs /run/avahi-daemon 2>/dev/null || { mkdir -p /run/avahi-daemon && "
           "mount -t tmpfs tmpfs /run/avahi-daemon; } || exit "
        << kExitNoMount << "\n"
        // Ended by SIGTERM: the shell ends and reaps its own children.
        << "trap 'kill $pids 2>/dev/null; wait; exit 0' TERM\n"
        << "dbus-daemon --nofork --config-file=" << d << "/bus.conf > " << d << "/dbus.log 2>&1 &\npids=\"$pids $!\"\n"
        << "for i in 1 2 3 4 5 6 7 8 9 10; do [ -S " << d << "/bus.sock ] && break; sleep 0.2; done\n"
        << "export DBUS_SYSTEM_BUS_ADDRESS=unix:path=" << d << "/bus.sock\n"
        << "avahi-daemon -f " << d << "/avahi.conf --no-drop-root --no-chroot --no-rlimits > " << d
        << "/avahi.log 2>&1 &\npids=\"$pids $!\"\n"
        << "sleep 1\n"
        << "avahi-publish -s Den _airplay._tcp 7000 deviceid=AA:BB:CC:00:00:07 model=Test1,1 > " << d
        << "/pub1.log 2>&1 &\npids=\"$pids $!\"\n"
        << "avahi-publish -s AABBCC000007@Den _raop._tcp 7000 am=Test1,1 tp=UDP > " << d << "/pub2.log 2>&1 &\npids=\"$pids $!\"\n"
        << "wait\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "/bin/sh",
              (dir_ / "run.sh").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) {
      reason = "fork";
      return test::ComponentSetup::failed;
    }
    ::setpgid(pid_, pid_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (read_all(dir_ / "pub1.log").find("Established") != std::string::npos &&
          read_all(dir_ / "pub2.log").find("Established") != std::string::npos) {
        return test::ComponentSetup::ready;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (WIFEXITED(status) && WEXITSTATUS(status) == kExitNoMount) {
          // A private mount for avahi's run directory is a privilege, like the namespace.
          reason = "no private tmpfs mount for /run/avahi-daemon here";
          return test::ComponentSetup::unavailable;
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    reason = "avahi did not publish: " + read_all(dir_ / "avahi.log") + read_all(dir_ / "pub1.log");
    return test::ComponentSetup::failed;
  }

  ~AvahiPublisher() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      bool ended = false;
      for (int i = 0; i < 50 && !ended; ++i) {
        ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!ended) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

 private:
  static constexpr int kExitNoMount = 3;
  pid_t pid_ = -1;
  fs::path dir_;
};

TEST(AvahiBrowse, FindsServicesPublishedByAvahi) {
  std::string reason;
  QOV_REQUIRE_COMPONENT(test::enter_private_netns(reason), "private network namespace", reason);
  // avahi leaves loopback-only hosts alone; a veth pair gives it interfaces.
  ASSERT_TRUE(test::add_test_veth_pair("av0", "10.78.0.1", "fe80::a1", "av1", "10.78.0.2", "fe80::a2", reason))
      << reason;
  AvahiPublisher avahi;
  QOV_REQUIRE_COMPONENT(avahi.start(reason), "avahi-daemon", reason);

  // The address questions go out near three seconds into a browse; six
  // seconds leave them room on a busy machine.
  const std::vector<BonjourRecord> records = query_mdns_records(6);
  const BonjourRecord* airplay = nullptr;
  const BonjourRecord* raop = nullptr;
  for (const auto& r : records) {
    if (r.full_name == "Den._airplay._tcp.local") airplay = &r;
    if (r.full_name == "AABBCC000007@Den._raop._tcp.local") raop = &r;
  }
  ASSERT_NE(airplay, nullptr);
  ASSERT_NE(raop, nullptr);
  EXPECT_EQ(airplay->service_type, "_airplay._tcp.local.");
  EXPECT_EQ(airplay->port, 7000);
  EXPECT_EQ(airplay->txt.at("deviceid"), "AA:BB:CC:00:00:07");
  EXPECT_EQ(airplay->txt.at("model"), "Test1,1");
  EXPECT_EQ(raop->txt.at("tp"), "UDP");
  EXPECT_EQ(raop->instance_name, "Den._raop._tcp.local");
  // avahi names its host after the machine and answers the A/AAAA questions.
  EXPECT_FALSE(airplay->host.empty());
  EXPECT_EQ(airplay->host, raop->host);
  const auto& addrs = airplay->addrs;
  EXPECT_TRUE(std::find(addrs.begin(), addrs.end(), "10.78.0.1") != addrs.end() ||
              std::find(addrs.begin(), addrs.end(), "10.78.0.2") != addrs.end())
      << testing::PrintToString(addrs);
  EXPECT_TRUE(std::find(addrs.begin(), addrs.end(), "127.0.0.1") == addrs.end());
}

}  // namespace
}  // namespace qov
