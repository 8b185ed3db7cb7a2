/*
 * Checks the record helpers in discovery: the one-line summaries of a device, a receiver leg and a
 * stereo group, the role-name lookup, the predicates that tell probe, manual and fully identified
 * records apart, the TXT lookups, and the parsers that pull names and MAC-style identities out of
 * Bonjour full names. Each test builds structs by hand and compares exact strings, so any change
 * to field order, defaults or escaping in a summary must be matched here. The tests share no state
 * and run on default-constructed values with a few fields assigned.
 */
#include "discovery/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qov {
namespace {

// A default device prints an empty name before the first space and both ports as 7000; the
// optional fields (features, transport, address and service lists) are absent while they are
// empty.
TEST(AirRxDeviceSummary, DefaultAndFull) {
  const AirRxDevice def;
  EXPECT_EQ(def.airplay_port, 7000);
  EXPECT_EQ(def.raop_port, 7000);
  EXPECT_EQ(def.companion_port, 0);
  EXPECT_EQ(def.summary(), " model= device_id= raop_id= raop_device_id= host= airplay_port=7000 raop_port=7000");

  AirRxDevice d;
  d.name = "Kitchen";
  d.model = "AudioAccessory5,1";
  d.device_id = "AA:BB:CC:DD:EE:FF";
  d.raop_id = "AABBCCDDEEFF";
  d.raop_device_id = "AA:BB:CC:DD:EE:FF";
  d.host = "Kitchen.local.";
  d.features = "0x4A7FDFD5,0xBC157FDE";
  d.raop_transport = "UDP";
  // raop_am, companion_port and txt are set only to show that summary() leaves them out; none of
  // them appears in the expected string below.
  d.raop_am = "never printed";
  d.companion_port = 49152;
  d.addrs = {"192.168.1.20", "fe80::1%2"};
  d.raw_services = {"_raop._tcp.local.:7000"};
  d.txt = {{"secret", "never printed"}};
  // Fields come in a fixed order, optional ones are appended only when non-empty, and addrs and
  // raw_services are joined with commas.
  EXPECT_EQ(d.summary(),
            "Kitchen model=AudioAccessory5,1 device_id=AA:BB:CC:DD:EE:FF raop_id=AABBCCDDEEFF "
            "raop_device_id=AA:BB:CC:DD:EE:FF host=Kitchen.local. airplay_port=7000 raop_port=7000 "
            "features=0x4A7FDFD5,0xBC157FDE raop_transport=UDP addrs=192.168.1.20,fe80::1%2 "
            "raw_services=_raop._tcp.local.:7000");
}

// Text received from a peer must stay on one line, or a name carrying a newline could forge a
// separate log line such as a result marker.
TEST(AirRxDeviceSummary, PeerTextCannotBreakTheLine) {
  AirRxDevice d;
  d.name = "Evil\nTRANSPORT_RESULT: PASS";
  d.model = "m\r\x01";
  d.addrs = {"1.2.3.4\nx"};
  const std::string s = d.summary();
  EXPECT_EQ(s.find('\n'), std::string::npos);
  EXPECT_EQ(s.find('\r'), std::string::npos);
  // rfind with position 0 asserts a prefix: newline and carriage return become backslash escapes,
  // and the control byte 0x01 is written as \x01.
  EXPECT_EQ(s.rfind("Evil\\nTRANSPORT_RESULT: PASS model=m\\r\\x01 ", 0), 0u) << s;
  EXPECT_NE(s.find("addrs=1.2.3.4\\nx"), std::string::npos);
  // Stored as received.
  EXPECT_EQ(d.name, "Evil\nTRANSPORT_RESULT: PASS");
}

// A leg nests its device summary in braces after its own fields, and an empty evidence prints as
// none.
TEST(PairSummary, DefaultsAndLegs) {
  const AirplayReceiverLeg leg;
  EXPECT_EQ(leg.role, AirplayReceiverChannelRole::unknown);
  EXPECT_EQ(leg.summary(),
            "role=unknown observed_physical=false unified_pair_placeholder=false topology_key= evidence=none "
            "device={ model= device_id= raop_id= raop_device_id= host= airplay_port=7000 raop_port=7000}");

  // A group quotes its name and prints a leg only when that leg's present flag is set, so the
  // unset right leg never appears below.
  StereoPairGroup g;
  EXPECT_EQ(g.summary(),
            "group_name=\"\" topology_key= unified_pair_endpoint_only=false left_present=false "
            "right_present=false evidence=none");
  g.group_name = "Den";
  g.topology_key = "gid:abc";
  g.left_present = true;
  g.left.role = AirplayReceiverChannelRole::left;
  g.left.device.name = "Den L";
  g.evidence = "e";
  EXPECT_EQ(g.summary(),
            "group_name=\"Den\" topology_key=gid:abc unified_pair_endpoint_only=false left_present=true "
            "right_present=false evidence=e left={role=left observed_physical=false unified_pair_placeholder=false "
            "topology_key= evidence=none device={Den L model= device_id= raop_id= raop_device_id= host= "
            "airplay_port=7000 raop_port=7000}}");
}

// Any value outside the four enumerators, here 9, falls back to "unknown".
TEST(PairRoles, Names) {
  EXPECT_STREQ(airplay_receiver_channel_role_name(AirplayReceiverChannelRole::single), "single");
  EXPECT_STREQ(airplay_receiver_channel_role_name(AirplayReceiverChannelRole::left), "left");
  EXPECT_STREQ(airplay_receiver_channel_role_name(AirplayReceiverChannelRole::right), "right");
  EXPECT_STREQ(airplay_receiver_channel_role_name(AirplayReceiverChannelRole::unknown), "unknown");
  EXPECT_STREQ(airplay_receiver_channel_role_name(static_cast<AirplayReceiverChannelRole>(9)), "unknown");
}

// A record counts as pseudo only when the full name starts exactly with QOSCAN@ or MANUAL@; the
// leading-space case shows no trimming is done.
TEST(RecordPredicates, PseudoManualAndFullIdentity) {
  BonjourRecord r;
  r.full_name = "QOSCAN@10.0.0.5._raop._tcp.local.";
  EXPECT_TRUE(is_pseudo_scan_record(r));
  r.full_name = "MANUAL@x";
  EXPECT_TRUE(is_pseudo_scan_record(r));
  r.full_name = " QOSCAN@x";
  EXPECT_FALSE(is_pseudo_scan_record(r));

  struct Case {
    const char* label;
    std::string raop_full_name, raop_id;
    bool want;
  };
  // For devices, a QOSCAN@ or MANUAL@ raop_full_name prefix counts, or a raop_id exactly equal to
  // QOSCAN or MANUAL; the match is case-sensitive, and suffixed ids such as MANUAL-LEFT do not
  // count.
  const Case cases[] = {
      {"probe full name", "QOSCAN@anything", "", true},
      {"manual full name", "MANUAL@1.2.3.4", "", true},
      {"probe id", "", "QOSCAN", true},
      {"manual id", "", "MANUAL", true},
      {"lower-case id", "", "qoscan", false},
      {"synthetic manual role id", "", "MANUAL-LEFT", false},
      {"real", "AABBCCDDEEFF@Kitchen._raop._tcp.local.", "AABBCCDDEEFF", false},
  };
  for (const auto& c : cases) {
    AirRxDevice d;
    d.raop_full_name = c.raop_full_name;
    d.raop_id = c.raop_id;
    EXPECT_EQ(is_pseudo_or_manual_device(d), c.want) << c.label;
  }

  // Full identity needs all three service full names plus device_id and raop_device_id that are
  // non-empty and equal; each copy below breaks exactly one of these conditions.
  AirRxDevice full;
  full.airplay_full_name = "K._airplay._tcp.local.";
  full.raop_full_name = "AABBCCDDEEFF@K._raop._tcp.local.";
  full.companion_full_name = "K._companion-link._tcp.local.";
  full.device_id = full.raop_device_id = "AA:BB:CC:DD:EE:FF";
  EXPECT_TRUE(is_full_bonjour_identity(full));
  AirRxDevice two = full;
  two.companion_full_name.clear();
  EXPECT_FALSE(is_full_bonjour_identity(two));
  AirRxDevice no_id = full;
  no_id.device_id.clear();
  no_id.raop_device_id.clear();
  EXPECT_FALSE(is_full_bonjour_identity(no_id));
  AirRxDevice differ = full;
  differ.raop_device_id = "AA:BB:CC:DD:EE:00";
  EXPECT_FALSE(is_full_bonjour_identity(differ));
}

// The fallback is returned for an absent key, and a nullptr fallback yields an empty string
// instead.
TEST(RecordTxt, Lookups) {
  AirRxDevice d;
  d.txt = {{"model", "X"}};
  EXPECT_EQ(qov_txt_get_or(d, "model", "fb"), "X");
  EXPECT_EQ(qov_txt_get_or(d, "absent", "fb"), "fb");
  EXPECT_EQ(qov_txt_get_or(d, "absent", nullptr), "");

  // The case-folded lookup prefers a key of exactly the requested spelling; with only case
  // variants present the test expects Gid, which sorts before gId by byte value, and a miss gives
  // an empty string.
  const TxtMap mixed = {{"GroupID", "g1"}};
  EXPECT_EQ(qozypro_topology_txt_value_casefold(mixed, "groupid"), "g1");
  const TxtMap exact = {{"GID", "upper"}, {"gid", "exact"}};
  EXPECT_EQ(qozypro_topology_txt_value_casefold(exact, "gid"), "exact");
  const TxtMap two = {{"gId", "second"}, {"Gid", "first"}};
  EXPECT_EQ(qozypro_topology_txt_value_casefold(two, "GID"), "first");
  EXPECT_EQ(qozypro_topology_txt_value_casefold(two, "nope"), "");
}

TEST(RecordNames, CleanAndIdentities) {
  // The RAOP id before @ and a known lower-case service suffix are stripped, so the probe name
  // yields its address; an upper-case suffix such as _AIRPLAY leaves the input untouched.
  const std::pair<std::string, std::string> clean[] = {
      {"0123456789AB@Kitchen._raop._tcp.local.", "Kitchen"},
      {"Kitchen._airplay._tcp.local.", "Kitchen"},
      {"Kitchen._companion-link._tcp.local.", "Kitchen"},
      {"QOSCAN@10.0.0.5._raop._tcp.local.", "10.0.0.5"},
      {"Kitchen._AIRPLAY._tcp.local.", "Kitchen._AIRPLAY._tcp.local."},
      {"", ""},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(clean_service_name(in), want) << in;

  // Dashes, dots, spaces and colons are dropped and the digits upper-cased; exactly 12 hex digits
  // are required, so 11 or 13 give an empty string.
  const std::pair<std::string, std::string> macs[] = {
      {"aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF"},
      {"a.abb ccdd:eeff", "AA:BB:CC:DD:EE:FF"},
      {"aabbccddeef", ""},
      {"aabbccddeeff0", ""},
      {"", ""},
  };
  for (const auto& [in, want] : macs) EXPECT_EQ(normalize_mac_colons_upper(in), want) << in;

  struct Ids {
    std::string full, raop_id, raop_device_id;
  };
  // The raop id is whatever precedes @, even non-hex or 13 characters, and is empty when there is
  // no @; a device id is derived only from exactly 12 hex digits, so 0123456789ab becomes
  // 01:23:45:67:89:AB while QOSCAN gives none.
  const Ids ids[] = {
      {"0123456789ab@Kitchen._raop._tcp.local.", "0123456789ab", "01:23:45:67:89:AB"},
      {"QOSCAN@10.0.0.5._raop._tcp.local.", "QOSCAN", ""},
      {"Kitchen._raop._tcp.local.", "", ""},
      {"0123456789AG@Kitchen", "0123456789AG", ""},
      {"0123456789ABC@Kitchen", "0123456789ABC", ""},
  };
  for (const auto& c : ids) {
    EXPECT_EQ(raop_id_from_fullname(c.full), c.raop_id) << c.full;
    EXPECT_EQ(raop_device_id_from_fullname(c.full), c.raop_device_id) << c.full;
  }
}

}  // namespace
}  // namespace qov
