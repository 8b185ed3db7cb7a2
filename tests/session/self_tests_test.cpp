// Each self-test passes on a healthy build and, with its building block
// broken through the fault seam, fails with its own line while the later
// checks still run and the verdict line says FAIL.
#include "session/self_tests.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "control/bplist_selftest.hpp"

namespace qov {
namespace {

// rfind starting at position 0 can only match at index 0, so this is a prefix test.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A UDP port of the any-address held busy for the life of the object, so
// the self-test's bind of the same port fails in the kernel.
class BusyUdpPort {
 public:
  // The zero-filled address has port 0, so bind takes a free port chosen by the kernel, and
  // getsockname reads it back. If socket or bind fails, port_ stays 0, which the test below
  // rejects.
  BusyUdpPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      socklen_t len = sizeof a;
      if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
    }
  }
  ~BusyUdpPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class SelfTests : public testing::Test {
 protected:
  // Resets both fault seams, so a fault armed by one test does not reach the next.
  void TearDown() override {
    selftest_fault_seam().reset();
    airplay_bplist::bplist_selftest_fault_seam().reset();
  }
};

// A healthy network self-test writes its verdict line alone.
TEST_F(SelfTests, NetworkPassesOnAHealthyBuild) {
  const SelftestResult r = run_network_selftest();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.lines, std::vector<std::string>{"network_selftest=PASS"});
}

// The utils self-test writes one record line before its verdict.
TEST_F(SelfTests, UtilsPassesOnAHealthyBuild) {
  const SelftestResult r = run_utils_selftest();
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_TRUE(starts_with(r.lines[0], "qoVASKgtk SELFTEST")) << r.lines[0];
  EXPECT_EQ(r.lines[1], "utils_selftest=PASS");
}

TEST_F(SelfTests, RuntimePassesOnAHealthyBuild) {
  const SelftestResult r = run_runtime_selftest();
  EXPECT_TRUE(r.ok);
  // Five lines: the property-list result, three record lines and the verdict.
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(r.lines[0], "libplist_bplist_selftest=PASS");
  // 12 header + 32 ciphertext + 16 tag + 8 nonce trailer.
  EXPECT_TRUE(starts_with(r.lines[1],
                          "qoVASKgtk RTP OWNER SELFTEST: packet_index=1 seq=1 timestamp=352 ssrc=51e57e57 "
                          "payload_type=96 marker=0 plain_payload_length=32 encrypted_payload_length=32 tag_len=16 "
                          "nonce_len=8 wire_len=68 wire_len_matches=1 payload_len_preserved=1"))
      << r.lines[1];
  EXPECT_TRUE(starts_with(r.lines[2], "qoVASKgtk RFC3550 SELFTEST")) << r.lines[2];
  // A default handle has no encoder: the pushed block is refused and nothing
  // is sent, so the transport chain stays incomplete.
  EXPECT_TRUE(starts_with(r.lines[3], "M1_M10_SELFTEST: M1=false M2=false")) << r.lines[3];
  EXPECT_NE(r.lines[3].find("m1_m10_transport_ok=false"), std::string::npos) << r.lines[3];
  EXPECT_EQ(r.lines[4], "runtime_selftest=PASS");
}

TEST_F(SelfTests, BrokenBuildingBlocksFailWithTheirLines) {
  // Held for the whole test, so the port-taken rows find the port bound.
  BusyUdpPort busy;
  ASSERT_NE(busy.port(), 0);
  struct Row {
    const char* name;
    std::function<void()> arm;
    std::function<SelftestResult()> run;
    std::vector<std::string> failure_lines;  // in order, before or among the record lines
    const char* verdict;
  };
  // Each row arms its faults, runs one self-test, and expects these failure lines in order before
  // its FAIL verdict.
  const Row rows[] = {
      {"network: M1 message lost", [] { selftest_fault_seam().m1_tlv_empty = true; }, run_network_selftest,
       {"tlv8 failed"}, "network_selftest=FAIL"},
      {"network: port taken", [&] { selftest_fault_seam().udp_bind_port = busy.port(); }, run_network_selftest,
       {"udp bind failed: bind failed"}, "network_selftest=FAIL"},
      {"network: both, later check still runs",
       [&] {
         // Both faults at once: both lines appear in order, so the tlv8 failure does not stop the
         // later UDP bind check.
         selftest_fault_seam().m1_tlv_empty = true;
         selftest_fault_seam().udp_bind_port = busy.port();
       },
       run_network_selftest, {"tlv8 failed", "udp bind failed: bind failed"}, "network_selftest=FAIL"},
      {"utils: no audio", [] { selftest_fault_seam().ramp_samples = 0; }, run_utils_selftest,
       {"adaptive dual-ring pop failed", "Hanoi/core-broadcast read failed"}, "utils_selftest=FAIL"},
      {"utils: less than one core block", [] { selftest_fault_seam().ramp_samples = 300; }, run_utils_selftest,
       {"Hanoi/core-broadcast read failed"}, "utils_selftest=FAIL"},
      {"runtime: tag damaged", [] { selftest_fault_seam().flip_tag_byte = true; }, run_runtime_selftest,
       {"cipher boundary roundtrip failed"}, "runtime_selftest=FAIL"},
      {"runtime: property list broken",
       [] { airplay_bplist::bplist_selftest_fault_seam().setup2_control_port = 7; }, run_runtime_selftest,
       {"libplist bplist selftest failed: setup2 controlPort roundtrip failed"}, "runtime_selftest=FAIL"},
  };
  for (const Row& row : rows) {
    // The seams are shared by all rows, so each row starts from a reset and arms only its own
    // faults.
    selftest_fault_seam().reset();
    airplay_bplist::bplist_selftest_fault_seam().reset();
    row.arm();
    const SelftestResult r = row.run();
    EXPECT_FALSE(r.ok) << row.name;
    ASSERT_FALSE(r.lines.empty()) << row.name;
    EXPECT_EQ(r.lines.back(), row.verdict) << row.name;
    // Apart from the record lines and the verdict, exactly the failure
    // lines, in order.
    std::vector<std::string> failures;
    // i + 1 < size leaves out the last line, the verdict already checked. Record lines and the
    // property-list PASS line are skipped, so only the failure lines remain.
    for (std::size_t i = 0; i + 1 < r.lines.size(); ++i) {
      const std::string& line = r.lines[i];
      if (starts_with(line, "qoVASKgtk ") || starts_with(line, "M1_M10_SELFTEST: ") ||
          line == "libplist_bplist_selftest=PASS") {
        continue;
      }
      failures.push_back(line);
    }
    EXPECT_EQ(failures, row.failure_lines) << row.name;
  }
}

TEST_F(SelfTests, RuntimeKeepsWritingItsRecordLinesAfterAFailure) {
  // With two faults, the runtime self-test still writes its three record lines. Both failure lines
  // come first, property list before cipher, and the verdict comes last.
  selftest_fault_seam().flip_tag_byte = true;
  airplay_bplist::bplist_selftest_fault_seam().setup1_bad_magic = true;
  const SelftestResult r = run_runtime_selftest();
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.lines.size(), 6u);
  EXPECT_EQ(r.lines[0], "libplist bplist selftest failed: setup1 does not start with bplist00");
  EXPECT_EQ(r.lines[1], "cipher boundary roundtrip failed");
  EXPECT_TRUE(starts_with(r.lines[2], "qoVASKgtk RTP OWNER SELFTEST: "));
  EXPECT_TRUE(starts_with(r.lines[3], "qoVASKgtk RFC3550 SELFTEST"));
  EXPECT_TRUE(starts_with(r.lines[4], "M1_M10_SELFTEST: "));
  EXPECT_EQ(r.lines[5], "runtime_selftest=FAIL");
}

}  // namespace
}  // namespace qov
