#include "discovery/bonjour_collection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>

#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "core/thread_start.hpp"
#include "peer/private_netns.hpp"
#include "support/real_component.hpp"
#include "support/wait_until.hpp"

namespace qov {
namespace {

// A null value unsets the variable and ignores any failure. A failed set fails the test, but the
// ASSERT returns only from this helper, so the caller keeps running.
void set_env(const char* name, const char* value) {
  std::string reason;
  if (value == nullptr) {
    env_unset(name, reason);
  } else {
    ASSERT_TRUE(env_set(name, value, reason)) << reason;
  }
}

TEST(ScanSubnets, TargetsOfSettingValues) {
  struct Case {
    std::string value;
    std::size_t count;
    std::string first;
    std::string last;
    std::size_t skipped;
  };
  const Case cases[] = {
      {"192.168.5.77/16", 254, "192.168.5.1", "192.168.5.99", 0},
      {"10.0.0.9/30", 2, "10.0.0.10", "10.0.0.9", 0},
      {"10.0.0.0/8", 254, "10.0.0.1", "10.0.0.99", 0},
      {"10.0.0.0/31", 2, "10.0.0.1", "10.0.0.2", 0},
      {"10.0.0.0/32", 2, "10.0.0.1", "10.0.0.2", 0},
      {"10.0.0.0/ 26junk", 62, "10.0.0.1", "10.0.0.9", 0},
      {"192.168.1.0/24;192.168.1.0,, ", 254, "192.168.1.1", "192.168.1.99", 0},
      {"192.168.1.7", 254, "192.168.1.1", "192.168.1.99", 0},
      {"0.0.0.0/24", 0, "", "", 1},
      {"printer.local", 0, "", "", 1},
      {"192.168.1.0/abc", 0, "", "", 1},
      {"192.168.1.0/99999999999", 0, "", "", 1},
      {"192.168.1.0/abc;10.0.0.9/30", 2, "10.0.0.10", "10.0.0.9", 1},
      {"", 0, "", "", 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> skipped;
    const auto targets = scan_subnet_targets(c.value, skipped);
    EXPECT_EQ(targets.size(), c.count) << c.value;
    EXPECT_EQ(skipped.size(), c.skipped) << c.value;
    // begin() and rbegin() are read only when targets is non-empty, because dereferencing them on
    // an empty container is undefined.
    if (!targets.empty()) {
      EXPECT_EQ(*targets.begin(), c.first) << c.value;
      EXPECT_EQ(*targets.rbegin(), c.last) << c.value;
    }
  }
}

// Sets only the four given fields, so txt and addrs keep their defaults.
BonjourRecord rec(const std::string& type, const std::string& full, const std::string& host, uint16_t port) {
  BonjourRecord r;
  r.service_type = type;
  r.full_name = full;
  r.host = host;
  r.port = port;
  return r;
}

TEST(BonjourCollection, FilterDropsOtherTypesAndRepeats) {
  // Index 3 exactly repeats index 0, and index 4 differs from it only in port. The raop record has
  // an empty type but a raop full name.
  std::vector<BonjourRecord> in{
      rec("_airplay._tcp.local.", "A._airplay._tcp.local", "a.local", 7000),
      rec("", "X@B._raop._tcp.local.", "b.local", 7000),
      rec("_ipp._tcp.local.", "P._ipp._tcp.local", "p.local", 631),
      rec("_airplay._tcp.local.", "A._airplay._tcp.local", "a.local", 7000),
      rec("_airplay._tcp.local.", "A._airplay._tcp.local", "a.local", 7001),
  };
  // Only the repeat carries a txt entry, so an empty txt on the kept record proves the first of
  // the two was kept.
  in[3].txt["only"] = "in the repeat";
  const auto out = filter_collected_records(in);
  // Three records stay: airplay on 7000, the raop record and airplay on 7001. The ipp record and
  // the exact repeat are dropped, so a different port counts as a different record.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].port, 7000);
  EXPECT_TRUE(out[0].txt.empty());  // the first of two equal keys is kept
  EXPECT_EQ(out[1].full_name, "X@B._raop._tcp.local.");
  EXPECT_EQ(out[2].port, 7001);
}

// Accepts on 127.0.0.1:7000 and counts the connections.
class Port7000Listener {
 public:
  // SO_REUSEADDR lets the port be bound again while earlier connections linger. If socket() fails,
  // fd_ stays -1, bind fails and false is returned.
  bool start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7000);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) return false;
    // The 50 ms poll time-out bounds how long the thread takes to notice stop_. Each connection is
    // counted and closed at once.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          accepted_.fetch_add(1);
          ::close(c);
        }
      }
    });
    return true;
  }
  // The thread is joined before the socket is closed, so it never polls a closed descriptor.
  ~Port7000Listener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Entering a fresh namespace gives each test its own loopback and port 7000. QOV_REQUIRE_COMPONENT
// decides between skipping and failing when that is not possible.
class CollectionNetns : public testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    QOV_REQUIRE_COMPONENT(test::enter_private_netns(reason), "private network namespace", reason);
  }
  void TearDown() override {
    set_env("QOZYGTK_SCAN_SUBNETS", nullptr);
    set_env("QOZYGTK_ENABLE_TCP_RAOP_FALLBACK", nullptr);
    set_env("QOZYGTK_CONSOLE_LOG", nullptr);
  }
};

TEST_F(CollectionNetns, ProbeFallbackYieldsThePseudoReceiver) {
  Port7000Listener listener;
  ASSERT_TRUE(listener.start());
  set_env("QOZYGTK_SCAN_SUBNETS", "127.0.0.0/abc; 127.0.0.0/30 ,printer.local");
  // Console logging sends the skipped-piece lines to stdout, where CaptureStdout collects them.
  set_env("QOZYGTK_CONSOLE_LOG", "1");
  testing::internal::CaptureStdout();
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<BonjourRecord> records = collect_bonjour_records(0, "test");
  const auto took = std::chrono::steady_clock::now() - t0;
  const std::string log = testing::internal::GetCapturedStdout();

  // The single record is the receiver made up from the probed address; every field below is fixed
  // text or that address.
  ASSERT_EQ(records.size(), 1u);
  const BonjourRecord& r = records[0];
  EXPECT_EQ(r.service_type, "_raop._tcp.local.");
  EXPECT_EQ(r.full_name, "QOSCAN@127.0.0.1._raop._tcp.local.");
  EXPECT_EQ(r.host, "127.0.0.1");
  EXPECT_EQ(r.instance_name, "AirRx/HomePod candidate 127.0.0.1");
  EXPECT_EQ(r.port, 7000);
  EXPECT_EQ(r.addrs, std::vector<std::string>{"127.0.0.1"});
  const TxtMap txt{{"am", "AirPlay/RAOP candidate"}, {"tp", "TCP,UDP"}, {"vs", "unknown"}};
  EXPECT_EQ(r.txt, txt);
  EXPECT_EQ(listener.accepted(), 1);
  // 1 s browse and a probe bounded by its own time-out; a busy machine may
  // stretch both, so only a hang is caught here.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_NE(log.find("qoVASKgtk SCAN_SUBNETS_PIECE_SKIPPED: piece=\"127.0.0.0/abc\" "
                     "reason=prefix_not_a_32bit_decimal setting=QOZYGTK_SCAN_SUBNETS"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("piece=\"printer.local\" reason=base_not_an_ipv4_address"), std::string::npos) << log;
}

// "Off" and "DISABLED" turn the fallback off, and the unset case leaves no subnets to probe. In
// each case the browse of the empty namespace finds nothing.
TEST_F(CollectionNetns, FallbackSwitchOffOrNoSubnetsProbesNothing) {
  Port7000Listener listener;
  ASSERT_TRUE(listener.start());
  struct Case {
    const char* fallback;
    const char* subnets;
  };
  const Case cases[] = {{"Off", "127.0.0.0/30"}, {"DISABLED", "127.0.0.0/30"}, {nullptr, nullptr}};
  for (const Case& c : cases) {
    set_env("QOZYGTK_ENABLE_TCP_RAOP_FALLBACK", c.fallback);
    set_env("QOZYGTK_SCAN_SUBNETS", c.subnets);
    EXPECT_TRUE(collect_bonjour_records(1, "test").empty()) << (c.fallback ? c.fallback : "unset");
  }
  EXPECT_EQ(listener.accepted(), 0);
  // Any other value of the switch, the empty one included, leaves it on.
  set_env("QOZYGTK_ENABLE_TCP_RAOP_FALLBACK", "");
  set_env("QOZYGTK_SCAN_SUBNETS", "127.0.0.1");
  EXPECT_EQ(active_raop_lan_probe_records(1).size(), 1u);
  EXPECT_EQ(listener.accepted(), 1);
}

// Probe workers that the system refuses to start only probe fewer targets:
// with none started nothing is probed and a line says why; the next probe
// works as before.
TEST_F(CollectionNetns, RefusedProbeWorkersProbeNothingAndSaySo) {
  Port7000Listener listener;
  ASSERT_TRUE(listener.start());
  set_env("QOZYGTK_SCAN_SUBNETS", "127.0.0.1");
  set_env("QOZYGTK_CONSOLE_LOG", "1");
  // Every start of a thread with this label is refused until the list is cleared.
  set_refused_thread_starts_for_test({"scan probe worker"});
  testing::internal::CaptureStdout();
  const std::vector<BonjourRecord> refused = active_raop_lan_probe_records(1);
  const std::string log = testing::internal::GetCapturedStdout();
  // The refusal is cleared before any check, so the second probe at the end runs with real
  // threads.
  set_refused_thread_starts_for_test({});
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(listener.accepted(), 0);
  EXPECT_NE(log.find("qoVASKgtk SCAN_PROBE_WORKER_START_FAILED: started=0 wanted="), std::string::npos) << log;
  // The expected text is built from the errc message so it matches the platform's wording.
  EXPECT_NE(log.find(" what=scan probe worker thread could not start: thread start refused for test: " +
                     std::make_error_code(std::errc::resource_unavailable_try_again).message()),
            std::string::npos)
      << log;
  EXPECT_EQ(active_raop_lan_probe_records(1).size(), 1u);
  EXPECT_EQ(listener.accepted(), 1);
}

// A log line that throws once (as a sink out of memory does).
std::atomic<bool> g_throw_on_start_failed_line{false};

// Throws bad_alloc once, on the first line that reports started=2; exchange(false) both finds the
// flag set and clears it, so any later line passes.
void throw_on_start_failed_line(const std::string* lines, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (lines[i].find("qoVASKgtk SCAN_PROBE_WORKER_START_FAILED: started=2 ") != std::string::npos &&
        g_throw_on_start_failed_line.exchange(false)) {
      throw std::bad_alloc();
    }
  }
}

// The line of a refused worker start fails while two workers run: the
// exception leaves the probe only after those two were joined (a joinable
// thread left to unwinding would end the process), and their probe was done.
TEST_F(CollectionNetns, AnExceptionAfterSomeWorkersStartedJoinsThem) {
  Port7000Listener listener;
  ASSERT_TRUE(listener.start());
  set_env("QOZYGTK_SCAN_SUBNETS", "127.0.0.1");
  set_env("QOZYGTK_GUI_VERBOSE_LOG", "1");
  // With the second argument 2, the test expects two workers to start before the refusal, as the
  // started=2 line it throws on shows.
  set_refused_thread_starts_for_test({"scan probe worker"}, 2);
  g_throw_on_start_failed_line.store(true);
  set_log_console_push(&throw_on_start_failed_line);
  EXPECT_THROW(active_raop_lan_probe_records(1), std::bad_alloc);
  // The hook and the refusal are removed after the throw so the later probe runs normally.
  set_log_console_push(nullptr);
  set_refused_thread_starts_for_test({});
  // TearDown does not unset this variable, so the test does it itself.
  set_env("QOZYGTK_GUI_VERBOSE_LOG", nullptr);
  // A cleared flag means the hook saw the start-failure line and threw.
  EXPECT_FALSE(g_throw_on_start_failed_line.load()) << "the start failure line was not logged";
  // The one target was probed by a started worker before the join returned;
  // the listener counts the connection on its own thread.
  EXPECT_TRUE(test::wait_until([&] { return listener.accepted() == 1; }, std::chrono::milliseconds(10000)));
  // A later probe still works, and the listener's count rises to two.
  EXPECT_EQ(active_raop_lan_probe_records(1).size(), 1u);
  EXPECT_EQ(listener.accepted(), 2);
}

}  // namespace
}  // namespace qov
