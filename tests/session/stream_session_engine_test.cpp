/*
 * Tests the session engine, a state machine in which each operation sets one state whatever came
 * before. A snapshot copies the session id, state, receiver text and marker proofs into a record;
 * one_line() and health() render that record. arm() replaces the id and receiver and clears the
 * markers, but it leaves the fault reason alone. The health flags come from markers M1 to M10, and
 * the strict audio flag needs all ten. A reader thread checks that snapshots stay whole while
 * another thread keeps re-arming the engine.
 */
#include "session/stream_session_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace qov {
namespace {

// Only name, model and host are set. The other fields keep their defaults, which print as empty
// ids and port 7000 for both ports.
AirRxDevice kitchen() {
  AirRxDevice d;
  d.name = "Kitchen";
  d.model = "AudioAccessory5,1";
  d.host = "kitchen.local";
  return d;
}

constexpr const char* kKitchenSummary =
    "Kitchen model=AudioAccessory5,1 device_id= raop_id= raop_device_id= host=kitchen.local airplay_port=7000 "
    "raop_port=7000";
// kHead is the prefix every SESSION_HEALTH line carries before its session fields. kAllZero is the
// flag text when no marker is set.
constexpr const char* kHead = "SESSION_HEALTH: build_package=qoVASK Linux PipeWire Edition "
                              "fix_id=QOVASK_LINUX_PIPEWIRE_EDITION strict_path_guard=qoAP_ ";
constexpr const char* kAllZero =
    "discovery_ok=0 endpoint_ok=0 setup_record_ok=0 crypto_material_ok=0 rtp_worker_started=0 "
    "first_rtp_packet_sent=0 pt84_sent=0 pt85_rtx_fulfilled=0 feedback_ok=0 buffer_progress_ok=0 "
    "strict_homepod_audio_ok=0";

// Operation, state after it: any stage may follow any other.
TEST(StreamSessionEngine, EveryOperationSetsItsStateUnconditionally) {
  struct Row {
    const char* op;
    void (*apply)(StreamSessionEngine&);
    SessionState after;
    const char* name;
  };
  const Row rows[] = {
      {"prime", [](StreamSessionEngine& e) { e.prime(); }, SessionState::Priming, "Priming"},
      {"accelerated_preroll", [](StreamSessionEngine& e) { e.accelerated_preroll(); },
       SessionState::AcceleratedPreroll, "AcceleratedPreroll"},
      {"running", [](StreamSessionEngine& e) { e.running(); }, SessionState::Running, "Running"},
      {"draining", [](StreamSessionEngine& e) { e.draining(); }, SessionState::Draining, "Draining"},
      {"graceful_park", [](StreamSessionEngine& e) { e.graceful_park(); }, SessionState::GracefulPark,
       "GracefulPark"},
      {"fault", [](StreamSessionEngine& e) { e.fault("boom"); }, SessionState::Faulted, "Faulted"},
      {"arm", [](StreamSessionEngine& e) { e.arm(3, kitchen()); }, SessionState::Arming, "Arming"},
  };
  // Each operation from each state the others leave behind.
  for (const auto& before : rows) {
    // Seven operations after each of seven starting operations gives 49 pairs, so every transition
    // is checked.
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(before.op) + " then " + r.op);
      // A new engine for each pair makes sure only `before` leads into `r`.
      StreamSessionEngine e;
      before.apply(e);
      r.apply(e);
      EXPECT_EQ(e.state(), r.after);
      EXPECT_STREQ(session_state_name(e.state()), r.name);
    }
  }
}

// Values 0 to 7 map to names in enum order. Both 8 and the largest 32-bit value print Unknown,
// which covers the range just past the end and the far end.
TEST(StreamSessionEngine, NamesEndInUnknown) {
  const char* names[] = {"Parked", "Arming", "Priming", "AcceleratedPreroll", "Running", "Draining", "GracefulPark",
                         "Faulted"};
  for (uint32_t v = 0; v < 8; ++v) EXPECT_STREQ(session_state_name(static_cast<SessionState>(v)), names[v]);
  EXPECT_STREQ(session_state_name(static_cast<SessionState>(8)), "Unknown");
  EXPECT_STREQ(session_state_name(static_cast<SessionState>(0xffffffffu)), "Unknown");
}

TEST(StreamSessionEngine, SnapshotLines) {
  StreamSessionEngine e;
  // A new engine is Parked with id 0 and an empty receiver, so nothing follows "receiver=" before
  // the single space and the flags.
  EXPECT_EQ(e.snapshot().one_line("SESSION_HEALTH"),
            std::string(kHead) + "session_id=0 state=Parked receiver= " + kAllZero);
  e.arm(42, kitchen());
  EXPECT_EQ(e.session_id(), 42u);
  EXPECT_EQ(e.snapshot().one_line("SESSION_HEALTH"),
            std::string(kHead) + "session_id=42 state=Arming receiver=" + kKitchenSummary + " " + kAllZero);

  // The snapshot is a copy, so setting its state to the out-of-range 9 changes only the copy.
  // one_line() then prints Unknown.
  SessionLifecycleProof odd = e.snapshot();
  odd.state = static_cast<SessionState>(9);
  EXPECT_NE(odd.one_line("L").find(" state=Unknown receiver="), std::string::npos);
}

// Re-arming after a fault replaces the id and receiver and resets the markers (m3 and packets 9 go
// back to their defaults). fault_reason still returns "x", and graceful_park() still applies
// afterwards.
TEST(StreamSessionEngine, ArmAfterFaultKeepsTheFaultText) {
  StreamSessionEngine e;
  e.arm(1, kitchen());
  MMarkerProofs m;
  m.m3 = true;
  m.packets = 9;
  e.update_markers(m);
  e.fault("x");
  e.arm(2, AirRxDevice{});
  const SessionLifecycleProof p = e.snapshot();
  EXPECT_EQ(p.state, SessionState::Arming);
  EXPECT_EQ(p.session_id, 2u);
  // An empty device prints as an empty name, so the receiver text starts with a space.
  EXPECT_EQ(p.receiver, " model= device_id= raop_id= raop_device_id= host= airplay_port=7000 raop_port=7000");
  EXPECT_FALSE(p.markers.m3);
  EXPECT_EQ(p.markers.packets, 0u);
  EXPECT_EQ(e.fault_reason(), "x");
  e.graceful_park();
  EXPECT_EQ(e.state(), SessionState::GracefulPark);
}

// Which marker feeds which health flag: set one marker at a time.
TEST(StreamSessionEngine, HealthFlagsFollowTheirMarkers) {
  // A pointer-to-member lets each row name the one marker it sets on a default proof.
  struct Row {
    bool MMarkerProofs::*marker;
    const char* flags;  // the summary with that marker alone set
  };
  const Row rows[] = {
      {&MMarkerProofs::m7, "discovery_ok=1 endpoint_ok=0 setup_record_ok=0 crypto_material_ok=0"},
      {&MMarkerProofs::m8, "discovery_ok=0 endpoint_ok=1 setup_record_ok=0 crypto_material_ok=0"},
      {&MMarkerProofs::m3, "discovery_ok=0 endpoint_ok=0 setup_record_ok=1 crypto_material_ok=1"},
      {&MMarkerProofs::m1, "rtp_worker_started=1 first_rtp_packet_sent=0 pt84_sent=0"},
      {&MMarkerProofs::m2, "rtp_worker_started=0 first_rtp_packet_sent=1 pt84_sent=0"},
      {&MMarkerProofs::m4, "first_rtp_packet_sent=0 pt84_sent=1 pt85_rtx_fulfilled=0"},
      {&MMarkerProofs::m5, "pt84_sent=0 pt85_rtx_fulfilled=1 feedback_ok=0"},
      {&MMarkerProofs::m6, "pt85_rtx_fulfilled=0 feedback_ok=1 buffer_progress_ok=0"},
      {&MMarkerProofs::m10, "feedback_ok=0 buffer_progress_ok=1 strict_homepod_audio_ok=0"},
      {&MMarkerProofs::m9, kAllZero},
  };
  for (const auto& r : rows) {
    SessionLifecycleProof p;
    p.markers.*(r.marker) = true;
    const std::string s = p.health().summary();
    EXPECT_NE(s.find(r.flags), std::string::npos) << s;
    // Exactly one or two flags move (M3 feeds two); M9 moves none.
    const auto ones = std::count(s.begin(), s.end(), '1');
    EXPECT_EQ(ones, r.marker == &MMarkerProofs::m3 ? 2 : (r.marker == &MMarkerProofs::m9 ? 0 : 1)) << s;
  }
}

// With m1 to m8 and m10 set, ten flags read 1 but strict audio stays 0. Adding m9 turns strict on
// even with m11 and m15 false. egress_frames and m9_detail pass into the snapshot unchanged.
TEST(StreamSessionEngine, StrictAudioNeedsAllTenMarkers) {
  StreamSessionEngine e;
  e.arm(5, kitchen());
  MMarkerProofs m;
  m.m1 = m.m2 = m.m3 = m.m4 = m.m5 = m.m6 = m.m7 = m.m8 = m.m10 = true;
  e.update_markers(m);
  EXPECT_EQ(e.snapshot().health().summary(),
            "discovery_ok=1 endpoint_ok=1 setup_record_ok=1 crypto_material_ok=1 rtp_worker_started=1 "
            "first_rtp_packet_sent=1 pt84_sent=1 pt85_rtx_fulfilled=1 feedback_ok=1 buffer_progress_ok=1 "
            "strict_homepod_audio_ok=0");
  m.m9 = true;
  m.m11 = false;
  m.m15 = false;
  m.egress_frames = 352;
  m.m9_detail = "owned";
  e.update_markers(m);
  const SessionLifecycleProof p = e.snapshot();
  EXPECT_TRUE(p.health().strict_homepod_audio_ok);
  EXPECT_FALSE(p.markers.m15);
  EXPECT_EQ(p.markers.egress_frames, 352u);
  EXPECT_EQ(p.markers.m9_detail, "owned");
}

// A reader on another thread sees whole records while the owner moves the
// engine: the receiver and the session id always belong together.
TEST(StreamSessionEngine, SnapshotsAreWholeUnderConcurrentArming) {
  // The two devices differ only by name, so the start of the receiver text shows which one was
  // armed.
  StreamSessionEngine e;
  AirRxDevice a = kitchen();
  AirRxDevice b = kitchen();
  b.name = "Study";
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint64_t i = 0; i < 2000; ++i) {
      // Odd ids arm Study and even ids arm Kitchen. running() follows at once, so the state
      // changes between arms while the id and receiver must stay paired.
      e.arm(i, (i % 2) ? b : a);
      e.running();
    }
    stop = true;
  });
  uint64_t reads = 0;
  // The loop runs until the writer is done and at least one real read has happened, so the check
  // runs even if the writer finishes first.
  while (!stop.load() || reads == 0) {
    const SessionLifecycleProof p = e.snapshot();
    // This skips only the initial Parked record. An armed id 0 has a Kitchen receiver, so it is
    // still checked.
    if (p.session_id == 0 && p.receiver.empty()) continue;
    // rfind with position 0 tests for a prefix. A torn read that paired an odd id with Kitchen
    // would fail here.
    EXPECT_EQ(p.receiver.rfind((p.session_id % 2) ? "Study " : "Kitchen ", 0), 0u) << p.session_id;
    ++reads;
  }
  writer.join();
}

}  // namespace
}  // namespace qov
