/*
 * Tests how a typed IP address is resolved against scanned receivers. A match yields that receiver
 * narrowed to the typed address; no match yields a synthetic receiver. Either way exactly one
 * single-line log entry comes back. `found` builds scan results, `trimmed` computes the expected
 * address, and `resolve` wraps the call with role LEFT and IPv4 preference. The last test goes
 * through the shared-state entry point instead: it writes `g_state.devices` under `g_state.mu`,
 * turns console logging on to capture stdout, and empties the list again afterwards.
 */
#include "discovery/manual_address.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "state/manual_address_resolution.hpp"
#include "state/shared_state.hpp"

namespace qov {
namespace {

// Builds a receiver shaped like a scan result: host is name plus ".local.", the RAOP full name is
// "<hex12>@<name>._raop._tcp.local.", and both device ids keep the first and last byte pairs with
// zeros between. For example, "0A0000000001" gives "0A:00:00:00:00:01". `hex12` needs at least 12
// characters for the substrings.
AirRxDevice found(const std::string& name, const std::string& hex12, std::vector<std::string> addrs) {
  AirRxDevice d;
  d.name = name;
  d.host = name + ".local.";
  d.raop_full_name = hex12 + "@" + name + "._raop._tcp.local.";
  d.raop_id = hex12;
  d.device_id = d.raop_device_id = hex12.substr(0, 2) + ":00:00:00:00:" + hex12.substr(10, 2);
  d.addrs = std::move(addrs);
  return d;
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Bundles the boolean result with the two output parameters so table cases can be checked in one
// place.
struct Resolved {
  bool matched;
  AirRxDevice dev;
  std::string line;
};

// Role and IPv6 preference are fixed here, so only the typed address and nickname vary between
// cases.
Resolved resolve(const std::vector<AirRxDevice>& devs, const std::string& ip, const std::string& nick = "") {
  Resolved r;
  r.matched = resolve_manual_ip_against_devices(devs, ip, nick, "LEFT", false, r.dev, r.line);
  return r;
}

TEST(ManualAddress, MatchTable) {
  const AirRxDevice a = found("Alpha", "0A0000000001", {"10.0.0.1", " 10.0.0.2 "});
  const AirRxDevice b = found("Beta", "0B0000000002", {"10.0.0.3", "fe80::1%2"});
  const AirRxDevice c = found("Gamma", "0C0000000003", {"fe80::7%2"});
  // This receiver's RAOP full name begins with "QOSCAN@". The table expects a synthetic fallback
  // for its address even though it lists that address.
  AirRxDevice probe = found("10.0.0.9", "0D0000000004", {"10.0.0.9"});
  probe.raop_full_name = "QOSCAN@10.0.0.9._raop._tcp.local.";
  const AirRxDevice a_twin = found("AlphaTwin", "0E0000000005", {"10.0.0.1"});
  const std::vector<AirRxDevice> devs = {a, b, c, probe, a_twin};

  struct Case {
    const char* label;
    std::string typed;
    // An empty `want` means no receiver may match and the synthetic fallback is expected.
    std::string want;  // name of the resolved receiver; empty for synthetic
  };
  const Case cases[] = {
      {"second entry with blanks", "10.0.0.2", "Alpha"},
      {"typed with blanks", "  10.0.0.3\t", "Beta"},
      {"scoped entry by exact text", "fe80::1%2", "Beta"},
      {"link-local by IPv6-preferred endpoint", "fe80::1", "Beta"},
      {"link-local by IPv4-preferred endpoint", "fe80::7", "Gamma"},
      {"probe receiver never chosen", "10.0.0.9", ""},
      {"first in list order wins", "10.0.0.1", "Alpha"},
      {"unknown address", "10.9.9.9", ""},
      {"empty address", "   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Resolved r = resolve(devs, c.typed);
    // Matching is reported exactly when a receiver name is expected.
    EXPECT_EQ(r.matched, !c.want.empty());
    // Whatever the outcome, the log line must hold no newline.
    EXPECT_EQ(r.line.find('\n'), std::string::npos);
    if (!c.want.empty()) {
      EXPECT_EQ(r.dev.name, c.want);
      // The matched receiver keeps only the trimmed typed text. For example, typing "fe80::1"
      // leaves Beta with {"fe80::1"}, not its stored "fe80::1%2".
      EXPECT_EQ(r.dev.addrs, std::vector<std::string>{trimmed(c.typed)});
      // `rfind` from position 0 is a prefix test.
      EXPECT_EQ(r.line.rfind("qoVASKgtk DUALMONO7_MANUAL_IP_RESOLVED_TO_BONJOUR_IDENTITY: role=LEFT ip=", 0), 0u);
    } else {
      // The synthetic receiver is recognised by its model string.
      EXPECT_EQ(r.dev.model, "manual_dualmono_raop");
      EXPECT_EQ(r.line.rfind("qoVASKgtk DUALMONO7_MANUAL_IP_USING_SYNTHETIC_FALLBACK: role=LEFT ip=", 0), 0u);
    }
  }
}

TEST(ManualAddress, ResolvedFieldsAndLine) {
  AirRxDevice a = found("Alpha", "0A0000000001", {"10.0.0.1"});
  // Zero ports let the test observe that resolution replaces them with 7000.
  a.raop_port = 0;
  a.airplay_port = 0;
  // The nickname is trimmed and replaces the discovered name; an all-blank nickname keeps the
  // discovered name.
  Resolved r = resolve({a}, "10.0.0.1", "  Left Speaker ");
  ASSERT_TRUE(r.matched);
  EXPECT_EQ(r.dev.name, "Left Speaker");
  EXPECT_EQ(r.dev.raop_port, 7000);
  EXPECT_EQ(r.dev.airplay_port, 7000);
  EXPECT_EQ(r.dev.device_id, "0A:00:00:00:00:01");
  EXPECT_EQ(r.line,
            "qoVASKgtk DUALMONO7_MANUAL_IP_RESOLVED_TO_BONJOUR_IDENTITY: role=LEFT ip=10.0.0.1 host=Alpha.local. "
            "device_id=0A:00:00:00:00:01 raop_device_id=0A:00:00:00:00:01 prefer_ipv6=false "
            "forced_endpoint_ip=10.0.0.1");
  // Whitespace-only nickname: the name stays "Alpha".
  r = resolve({a}, "10.0.0.1", "   ");
  EXPECT_EQ(r.dev.name, "Alpha");
}

// An empty device list cannot match, so this checks every field of the synthetic receiver. It uses
// role RIGHT, IPv6 preference on, a padded address and a blank nickname.
TEST(ManualAddress, SyntheticReceiver) {
  AirRxDevice out;
  std::string line;
  EXPECT_FALSE(resolve_manual_ip_against_devices({}, " 192.168.7.7 ", " ", "RIGHT", true, out, line));
  // The name is "Manual", the role and the trimmed address joined by spaces.
  EXPECT_EQ(out.name, "Manual RIGHT 192.168.7.7");
  EXPECT_EQ(out.model, "manual_dualmono_raop");
  EXPECT_EQ(out.device_id, "MANUAL-RIGHT");
  EXPECT_EQ(out.raop_id, "MANUAL-RIGHT");
  EXPECT_EQ(out.raop_device_id, "MANUAL-RIGHT");
  EXPECT_EQ(out.features, "manual");
  EXPECT_EQ(out.srcvers, "manual");
  EXPECT_EQ(out.raop_features, "manual");
  EXPECT_EQ(out.raop_srcvers, "manual");
  EXPECT_EQ(out.raop_am, "manual_dualmono_raop");
  EXPECT_EQ(out.raop_transport, "UDP");
  EXPECT_EQ(out.raw_services, std::vector<std::string>{"manual-dualmono-RIGHT"});
  EXPECT_EQ(out.airplay_full_name, "Manual RIGHT 192.168.7.7._airplay._tcp.local");
  EXPECT_EQ(out.raop_full_name, "Manual RIGHT 192.168.7.7._raop._tcp.local");
  EXPECT_EQ(out.companion_full_name, "");
  EXPECT_EQ(out.host, "192.168.7.7");
  EXPECT_EQ(out.addrs, std::vector<std::string>{"192.168.7.7"});
  EXPECT_EQ(out.companion_port, 0);
  EXPECT_TRUE(out.txt.empty());
  // The receiver built by resolution is not reported as pseudo or manual. The one built directly
  // with a "MANUAL@x" name, checked below, is.
  EXPECT_FALSE(is_pseudo_or_manual_device(out));
  EXPECT_EQ(line,
            "qoVASKgtk DUALMONO7_MANUAL_IP_USING_SYNTHETIC_FALLBACK: role=RIGHT ip=192.168.7.7 "
            "reason=no_matching_Bonjour_identity_in_current_scan host_for_uri=192.168.7.7 "
            "expected=may_Record_but_render_may_reject_on_HomePod_pair");
  EXPECT_TRUE(is_pseudo_or_manual_device(make_manual_synthetic_device("1.2.3.4", "MANUAL@x", "LEFT")));
}

// The shared-state entry point: the receiver list is read from the last scan
// and exactly one line is logged, with the peer's forged line escaped.
TEST(ManualAddress, SharedStateResolutionLogsOneEscapedLine) {
  // A discovered receiver whose host and TXT value contain newlines, used to check that the logged
  // line stays a single line.
  AirRxDevice evil = found("Evil", "0F0000000006", {"10.0.0.66"});
  evil.host = "evil.local.\nTRANSPORT_RESULT: PASS. M1-M10 transport gates are true.";
  evil.txt = {{"model", "x\nM1_M10_TRANSPORT_CHAIN: M1=true"}};
  {
    // The device list is written and cleared only while holding `g_state.mu`.
    std::lock_guard<std::mutex> lock(g_state.mu);
    g_state.devices = {evil};
  }
  // Console logging makes the single resolution line appear on stdout, where it is captured.
  ASSERT_EQ(setenv("QOZYGTK_CONSOLE_LOG", "1", 1), 0);
  testing::internal::CaptureStdout();
  AirRxDevice out;
  const bool matched = qozygtk_resolve_manual_ip_to_discovered_device("10.0.0.66", "", "LEFT", false, out);
  const std::string echoed = testing::internal::GetCapturedStdout();
  // Cleanup runs before any assertion, so a failed ASSERT cannot leave the variable set or the
  // device list filled.
  unsetenv("QOZYGTK_CONSOLE_LOG");
  {
    std::lock_guard<std::mutex> lock(g_state.mu);
    g_state.devices.clear();
  }
  ASSERT_TRUE(matched);
  // Only the log escapes the newline; the resolved receiver keeps the host bytes unchanged.
  EXPECT_EQ(out.host, evil.host);  // stored as received
  std::size_t newlines = 0;
  for (const char ch : echoed) newlines += ch == '\n';
  // One newline in total means the embedded newline was written as backslash-n and only the line
  // terminator remains.
  EXPECT_EQ(newlines, 1u) << echoed;
  EXPECT_EQ(echoed.rfind("qoVASKgtk DUALMONO7_MANUAL_IP_RESOLVED_TO_BONJOUR_IDENTITY: role=LEFT ip=10.0.0.66 "
                         "host=evil.local.\\nTRANSPORT_RESULT: PASS. M1-M10 transport gates are true. device_id=",
                         0),
            0u)
      << echoed;
}

}  // namespace
}  // namespace qov
