// The runtime record and its serializer without a network: name tables,
// the phase path of the serializer operations with their lines, the
// session UUID, the random sources and their fallbacks, the locked
// snapshots and the buffered-path wrapper.
#include <gtest/gtest.h>

// One case swaps the crypto library's random method to make it fail; that
// interface is deprecated but still honoured.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "core/build_identity.hpp"
#include "core/clock.hpp"
#include "session/airplay_runtime.hpp"
#include "session/random_seam_support.hpp"
#include "session/runtime_test_support.hpp"
#include "session/t103_buffered_runtime.hpp"

namespace qov {
namespace {

using test::contains;
using test::ResourceGuard;
using P = RtspControlSessionPhase;

// Phase values 0 to 11 map in order onto the names below. Any other value, for example 0xFFFFFFFF,
// also maps to "Unknown", the same text as index 11. End reasons 0 to 10 map the same way, and the
// last one is "unknown".
TEST(RuntimeNames, PhaseAndEndReasonTables) {
  const char* phases[] = {"Idle",     "Pairing",  "SetupRecord",  "Streaming", "Degraded", "Recovering",
                          "Faulted",  "Stopping", "TeardownSent", "Closed",    "Parked",   "Unknown"};
  for (uint32_t i = 0; i < 12; ++i)
    EXPECT_STREQ(rtsp_control_session_phase_name(static_cast<P>(i)), phases[i]) << i;
  EXPECT_STREQ(rtsp_control_session_phase_name(static_cast<P>(0xFFFFFFFFu)), "Unknown");
  const char* reasons[] = {"not_observed",         "intentional_stop",       "peer_tcp_eof",
                           "recv_error",           "invalid_frame_length",   "aead_decrypt_or_frame",
                           "response_send",        "cipher_install_or_seal", "dirty_worker_start",
                           "invalid_message_length", "unknown"};
  for (uint32_t i = 0; i < 11; ++i)
    EXPECT_STREQ(event_worker_end_reason_name(static_cast<EventWorkerEndReason>(i)), reasons[i]) << i;
}

// A fresh runtime is Idle at generation 0, uses 352 frames per packet, has its trace mirror the
// session UUID, and holds all three sockets at -1.
TEST(RuntimeSerializer, PhasePathAndLines) {
  ResourceGuard guard;
  QoOwnedAirplayRuntime rt;
  EXPECT_EQ(rt.phase_snapshot(), P::Idle);
  EXPECT_EQ(rt.session_generation(), 0u);
  EXPECT_EQ(rt.session.frames_per_packet, 352u);
  EXPECT_EQ(rt.trace.frames_per_packet, 352u);
  EXPECT_EQ(rt.trace.address_family, "ipv4");
  EXPECT_EQ(rt.trace.session_uuid, rt.session.session_uuid);
  EXPECT_EQ(rt.control_socket, -1);
  EXPECT_EQ(rt.timing_socket, -1);
  EXPECT_EQ(rt.event_socket, -1);

  // Each step: the operation, the phase after it, and its line.
  struct Step {
    const char* label;
    std::function<void(std::string&)> op;
    P phase;
    std::string line;  // must appear in the text the step appended
  };
  // The steps share one runtime, so each one starts from the phase the previous step left.
  // Degraded moves the phase only from Streaming; outside it, the line is logged and Pairing
  // stays. The second begin raises the generation to 2, and its line is matched only up to the
  // phase. Without a control cipher, feedback drops the phase to Degraded and a flush raises it to
  // Recovering.
  const std::vector<Step> steps = {
      {"begin", [&](std::string& l) { rt.begin_new_control_session_owned(l); }, P::Pairing,
       "qoVASKgtk SESSION_SERIALIZER_BEGIN: generation=1 phase=Pairing shutdown_in_progress=false "
       "teardown_sent=false stale_stop_flags_cleared_by_main=true rtsp_control_mutex=enabled\n"},
      {"degraded outside Streaming", [&](std::string& l) { rt.mark_control_degraded_owned(l); }, P::Pairing,
       "qoVASKgtk SESSION_SERIALIZER_DEGRADED: generation=1 phase=Pairing reason=heartbeat_soft_failure "
       "rtp_continues=true\n"},
      {"streaming", [&](std::string& l) { rt.mark_control_streaming_owned(l); }, P::Streaming,
       "qoVASKgtk SESSION_SERIALIZER_STREAMING: generation=1 phase=Streaming encrypted_rtsp_single_owner=true\n"},
      {"degraded", [&](std::string& l) { rt.mark_control_degraded_owned(l); }, P::Degraded,
       "qoVASKgtk SESSION_SERIALIZER_DEGRADED: generation=1 phase=Degraded reason=heartbeat_soft_failure "
       "rtp_continues=true\n"},
      {"recovering", [&](std::string& l) { rt.mark_control_recovering_owned(l); }, P::Recovering,
       "qoVASKgtk SESSION_SERIALIZER_RECOVERING: generation=1 phase=Recovering reason=rtsp_liveness_failure "
       "stale_session_rebuild_pending=true rtp_clock_preserved_until_close=true\n"},
      {"liveness without a client", [&](std::string& l) { rt.is_control_channel_alive_owned(l); }, P::Recovering,
       "qoVASKgtk RTSP_CONTROL_LIVENESS_SS_CHECK: alive=false generation=1 phase=Recovering detail=no_hkp_client\n"},
      {"shutdown", [&](std::string& l) { rt.begin_control_shutdown_owned(l); }, P::Stopping,
       "qoVASKgtk SESSION_SERIALIZER_SHUTDOWN_BEGIN: generation=1 phase=Stopping "
       "feedback_suppressed_after_this_point=true teardown_must_serialize_with_feedback=true\n"},
      {"shutdown again", [&](std::string& l) { rt.begin_control_shutdown_owned(l); }, P::Stopping,
       "qoVASKgtk SESSION_SERIALIZER_SHUTDOWN_ALREADY_ACTIVE: generation=1 phase=Stopping\n"},
      {"feedback in shutdown", [&](std::string& l) { EXPECT_FALSE(rt.send_feedback_owned(l)); }, P::Stopping,
       "qoVASKgtk FEEDBACK_SUPPRESSED_DURING_SHUTDOWN: generation=1 phase=Stopping previous_feedback_ok=false\n"},
      {"disconnect", [&](std::string& l) { rt.disconnect_owned(l); }, P::Parked,
       "qoVASKgtk SESSION_SERIALIZER_PARKED: generation=1 phase=Parked sockets_closed=true\n"},
      {"next begin", [&](std::string& l) { rt.begin_new_control_session_owned(l); }, P::Pairing,
       "qoVASKgtk SESSION_SERIALIZER_BEGIN: generation=2 phase=Pairing "},
      {"feedback without cipher", [&](std::string& l) { EXPECT_FALSE(rt.send_feedback_owned(l)); }, P::Degraded,
       "M6 FEEDBACK_CONTROL_ONLY_OK: false not_sent: encrypted RTSP control cipher is not ready phase=Degraded\n"},
      {"flush without cipher", [&](std::string& l) { EXPECT_FALSE(rt.send_flush_reanchor_owned(1, 2, l)); },
       P::Recovering,
       "qoVASKgtk RTSP_SOFT_FLUSH_REANCHOR_SKIPPED: reason=control_cipher_not_ready action=full_rebuild_required\n"},
  };
  // Each step writes to an empty log, so contains() sees only that step's own text.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    std::string log;
    s.op(log);
    EXPECT_EQ(rt.phase_snapshot(), s.phase);
    EXPECT_TRUE(contains(log, s.line)) << log;
  }
  // The first begin also opens a shadow session; a repeated shutdown leaves it.
  const MMarkerProofs m = rt.setup_marker_snapshot();
  EXPECT_FALSE(m.m6);
  // The second begin cleared the shutdown flag, and teardown was never sent.
  EXPECT_FALSE(rt.shutdown_in_progress_owned());
  EXPECT_FALSE(rt.teardown_sent.load());
  std::string detail;
  // Without a cipher, the volume request is refused and detail explains why.
  EXPECT_FALSE(rt.send_receiver_volume_parameter_owned(-10.0f, detail));
  EXPECT_EQ(detail, "encrypted RTSP control cipher is not ready; SET_PARAMETER volume skipped");
  EXPECT_EQ(rt.phase_snapshot(), P::Recovering);  // the volume request never moves the phase
}

// 8-4-4-4-12 upper-case hex digits, version nibble 4, variant 8..B.
bool is_v4_uuid(const std::string& u) {
  if (u.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = u[i];
    // Dashes sit at indexes 8, 13, 18 and 23; every other character must be 0-9 or upper-case A-F,
    // so lower-case hex fails.
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  // Index 14 is the version nibble and index 19 the variant nibble.
  return u[14] == '4' && (u[19] == '8' || u[19] == '9' || u[19] == 'A' || u[19] == 'B');
}

TEST(RuntimeRecord, UuidIsFreshVersion4UpperCase) {
  // Each negative below breaks one rule: lower-case hex, version 5, and variant C.
  EXPECT_TRUE(is_v4_uuid("0123ABCD-4567-4890-8BCD-EF0123456789"));
  EXPECT_FALSE(is_v4_uuid("0123abcd-4567-4890-8BCD-EF0123456789"));
  EXPECT_FALSE(is_v4_uuid("0123ABCD-4567-5890-8BCD-EF0123456789"));
  EXPECT_FALSE(is_v4_uuid("0123ABCD-4567-4890-CBCD-EF0123456789"));
  std::set<std::string> seen;
  // 64 real draws, all valid and all different from each other.
  for (int i = 0; i < 64; ++i) {
    std::string u, reason;
    ASSERT_TRUE(random_uuid_upper_kix(u, reason)) << reason;
    EXPECT_TRUE(is_v4_uuid(u)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
  // Each runtime draws its own UUID when it is constructed.
  QoOwnedAirplayRuntime a, b;
  EXPECT_TRUE(is_v4_uuid(a.session.session_uuid));
  EXPECT_NE(a.session.session_uuid, b.session.session_uuid);
}

// Callbacks for a RAND_METHOD; 0 means failure to the crypto library.
int failing_bytes(unsigned char*, int) { return 0; }
int failing_status() { return 0; }

// The first 32 bytes of the kernel stand-in's stream.
const uint8_t kPattern[32] = {0x5a, 0x7f, 0x10, 0x35, 0xce, 0xe3, 0x84, 0x59, 0x73, 0x16, 0x29,
                              0xcc, 0xe7, 0xba, 0x5d, 0x70, 0x08, 0x2d, 0xc2, 0xe7, 0xbc, 0x51,
                              0x76, 0x0b, 0x21, 0xc4, 0x9b, 0xbe, 0x55, 0x68, 0x0f, 0x22};
// Its first 16 bytes as a version-4 UUID (byte 6 0x84 -> 0x44, byte 8 0x73 -> 0xB3).
const char* const kPatternUuid = "5A7F1035-CEE3-4459-B316-29CCE7BA5D70";

// The crypto library's generator first; when it fails, the kernel's; only
// when both fail is the draw refused, and then nothing of it is left.
TEST(RuntimeRecord, RandomDrawsFallBackToTheKernelAndFailOnlyWhenBothFail) {
  // Ties the table to pattern_byte at its last index.
  ASSERT_EQ(test::pattern_byte(31), kPattern[31]);
  enum class From { Crypto, Kernel, Nothing };
  struct Case {
    const char* label;
    RuntimeRandomSeam::CryptoBytes crypto;
    RuntimeRandomSeam::PlatformBytes platform;
    int platform_fail_from;
    From from;
    int platform_calls;
    const char* reason_tail;   // how the reason ends when nothing was drawn
  };
  // Short reads: 32 bytes at 5 per successful call take 7 successes (5*6+2), each one after an
  // interrupted call, which makes 14 calls. An endless interruption is given up after 9 calls with
  // errno 4. A read of 0 bytes ends after one call and reports errno 0. fail_from 0 fails the
  // first call with EIO, errno 5.
  const Case cases[] = {
      {"crypto answers", test::crypto_counting, test::platform_pattern, -1, From::Crypto, 0, ""},
      {"crypto fails, the kernel answers", test::crypto_failing, test::platform_pattern, -1, From::Kernel, 1, ""},
      {"the kernel's reads cut short and interrupted", test::crypto_failing, test::platform_short_and_interrupted, -1,
       From::Kernel, 14, ""},
      {"both fail", test::crypto_failing, test::platform_pattern, 0, From::Nothing, 1,
       "(RAND_bytes openssl_error=0, getrandom errno=5)"},
      {"the kernel is interrupted without end", test::crypto_failing, test::platform_always_interrupted, -1,
       From::Nothing, 9, "(RAND_bytes openssl_error=0, getrandom errno=4)"},
      {"the kernel reads nothing", test::crypto_failing, test::platform_reads_nothing, -1, From::Nothing, 1,
       "(RAND_bytes openssl_error=0, getrandom errno=0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The key starts at 0x77, so a refused draw must overwrite every byte; want stays all zeros
    // for Nothing.
    std::vector<uint8_t> key(32, 0x77);
    std::string reason;
    bool ok = false;
    {
      // The counters are read inside the block, before the guard's destructor restores the real
      // sources.
      test::RandomSeamGuard seam(c.crypto, c.platform, c.platform_fail_from);
      ok = runtime_random_bytes(key.data(), key.size(), "stream key", reason);
      // In every case the crypto source is asked exactly once and never retried.
      EXPECT_EQ(test::g_crypto_calls.load(), 1);
      EXPECT_EQ(test::g_platform_calls.load(), c.platform_calls);
    }
    EXPECT_EQ(ok, c.from != From::Nothing);
    std::vector<uint8_t> want(32, 0);
    if (c.from == From::Crypto) {
      for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(i + 1);
    } else if (c.from == From::Kernel) {
      want.assign(kPattern, kPattern + 32);
    }
    EXPECT_EQ(key, want);
    if (c.from == From::Nothing) {
      EXPECT_EQ(reason, std::string("random source failed for stream key ") + c.reason_tail);
    } else {
      EXPECT_TRUE(reason.empty()) << reason;
    }
  }
}

// The session UUID on the kernel's bytes is still a version-4 upper-case
// UUID; with both sources failing there is none, and the reason says why.
TEST(RuntimeRecord, UuidOnTheFallbackAndWithoutAnySource) {
  {
    test::RandomSeamGuard seam(test::crypto_failing, test::platform_pattern);
    std::string uuid, reason;
    ASSERT_TRUE(random_uuid_upper_kix(uuid, reason)) << reason;
    EXPECT_EQ(uuid, kPatternUuid);
    EXPECT_TRUE(is_v4_uuid(uuid)) << uuid;
  }
  {
    // The library's own generator failing (not the seam) takes the same road.
    RAND_METHOD failing{};
    failing.bytes = failing_bytes;
    failing.status = failing_status;
    const RAND_METHOD* saved = RAND_get_rand_method();
    // A null crypto entry leaves the draw to the library's own generator, which is the failing
    // method installed next.
    test::RandomSeamGuard seam(nullptr, test::platform_pattern);
    ASSERT_EQ(RAND_set_rand_method(&failing), 1);
    std::string uuid, reason;
    const bool ok = random_uuid_upper_kix(uuid, reason);
    QoOwnedAirplayRuntime rt;
    RAND_set_rand_method(saved);
    EXPECT_TRUE(ok) << reason;
    EXPECT_EQ(uuid, kPatternUuid);
    EXPECT_EQ(test::g_platform_calls.load(), 2);
    EXPECT_TRUE(is_v4_uuid(rt.session.session_uuid)) << rt.session.session_uuid;
    EXPECT_EQ(rt.trace.session_uuid, rt.session.session_uuid);
  }
  {
    // With fail_from 0 every kernel call fails, and the UUID draw fails outright.
    test::RandomSeamGuard seam(test::crypto_failing, test::platform_pattern, 0);
    std::string uuid = "untouched", reason;
    EXPECT_FALSE(random_uuid_upper_kix(uuid, reason));
    EXPECT_EQ(uuid, "untouched");
    EXPECT_EQ(reason, "random source failed for session UUID (RAND_bytes openssl_error=0, getrandom errno=5)");
    // Construction still succeeds, and it leaves both UUID copies empty.
    QoOwnedAirplayRuntime rt;
    EXPECT_TRUE(rt.session.session_uuid.empty());
    EXPECT_TRUE(rt.trace.session_uuid.empty());
  }
}

// The streamConnectionID is never 0 and never fails: a failed or zero draw
// takes the wall clock's milliseconds.
TEST(RuntimeRecord, StreamConnectionIdFallsBackToTheClock) {
  struct Ms {
    uint64_t unix_ms;
    uint32_t id;
  };
  // The id is the low 32 bits of the milliseconds, and 0 becomes 1: 0x100000005 gives 5, while 0
  // and 0x100000000 both give 1.
  const Ms table[] = {
      {0, 1},
      {1, 1},
      {1234, 1234},
      {0xFFFFFFFFull, 0xFFFFFFFFu},
      {0x100000000ull, 1},  // the low 32 bits are 0
      {0x100000005ull, 5},
      {1700000000123ull, static_cast<uint32_t>(1700000000123ull)},
  };
  for (const Ms& m : table) EXPECT_EQ(stream_connection_id_from_unix_ms(m.unix_ms), m.id) << m.unix_ms;

  {
    // A successful crypto draw supplies the id, and the kernel is never asked.
    test::RandomSeamGuard seam(test::crypto_counting, test::platform_pattern);
    EXPECT_EQ(draw_stream_connection_id(), 0x01020304u);
    EXPECT_EQ(test::g_platform_calls.load(), 0);
  }
  // A failed draw and an all-zero draw both fall back to the clock, since 0 is never a valid id.
  for (RuntimeRandomSeam::CryptoBytes crypto : {test::crypto_failing, test::crypto_zeros}) {
    test::RandomSeamGuard seam(crypto, test::platform_pattern);
    const auto clock_id = [] { return stream_connection_id_from_unix_ms(system_clock_ns() / 1000000ULL); };
    const uint32_t before = clock_id();
    const uint32_t id = draw_stream_connection_id();
    const uint32_t after = clock_id();
    // Modulo 2^32, so a wrap of the low 32 bits between the readings is fine.
    EXPECT_LE(static_cast<uint32_t>(id - before), static_cast<uint32_t>(after - before));
    EXPECT_NE(id, 0u);
    EXPECT_EQ(test::g_crypto_calls.load(), 1);
    EXPECT_EQ(test::g_platform_calls.load(), 0) << "the kernel's generator is not asked for a connection id";
  }
}

TEST(RuntimeRecord, SnapshotsTakeTheSerializerLock) {
  QoOwnedAirplayRuntime rt;
  // A writer holding serializer_mutex: every snapshot waits for it.
  std::unique_lock<std::mutex> held(rt.serializer_mutex);
  std::atomic<int> done{0};
  std::thread readers([&] {
    (void)rt.timing_control_counters_snapshot_owned();
    ++done;
    (void)rt.stream_trace_snapshot_owned();
    ++done;
    (void)rt.setup_marker_snapshot();
    ++done;
    rt.set_discovery_endpoint_proof(MMarkerProofs{});
    ++done;
  });
  // A 100 ms pause gives the reader time to finish if it were not blocked; done must still be 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(done.load(), 0);
  // Written under the held lock, so the snapshot taken after the unlock must see 5.
  rt.counters.timing_rx_packets = 5;
  held.unlock();
  readers.join();
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(rt.timing_control_counters_snapshot_owned().timing_rx_packets, 5u);
}

TEST(RuntimeRecord, LifecycleSummary) {
  QoOwnedAirplayRuntime rt;
  rt.session.stream_id = 77;
  rt.session.data_port = 6000;
  rt.event_rx = 3;
  rt.event_tx = 2;
  rt.event_end_reason = EventWorkerEndReason::peer_tcp_eof;
  // The summary starts with the build identity. A fresh runtime prints connected,
  // strict_homepod_audio_ok, event_connected and event_alive as 0, and the end reason prints
  // through the name table.
  EXPECT_EQ(rt.lifecycle_summary(), "build_package=" + qozeqx_build_package() + " fix_id=" + qozeqx_fix_id() +
                                        " strict_path_guard=qoAP_ connected=0 session_uuid=" +
                                        rt.session.session_uuid +
                                        " stream_id=77 dataPort=6000 strict_homepod_audio_ok=0 event_connected=0 "
                                        "event_alive=0 event_rx=3 event_tx=2 event_exit=peer_tcp_eof");
  // 42 is past the end-reason table, so the summary prints unknown.
  rt.event_end_reason = static_cast<EventWorkerEndReason>(42);
  EXPECT_TRUE(contains(rt.lifecycle_summary(), " event_exit=unknown"));
}

TEST(BufferedRuntime, ForwardsOrRefuses) {
  // With no runtime bound, every call logs a blocked or error line in call order, and each call
  // shown returns false.
  QoT103BufferedRuntime none;
  std::string log;
  none.begin_new_buffered_session_owned(log);
  EXPECT_FALSE(none.connect_with_pin_buffered_owned(AirRxDevice{}, "", log, false));
  EXPECT_FALSE(none.send_feedback_owned(log));
  EXPECT_FALSE(none.disconnect_owned(log));
  EXPECT_EQ(log,
            "qoT103 ERROR: no reusable QoOwnedAirplayRuntime bound.\n"
            "qoT103 CONNECT_BLOCKED: no reusable runtime bound.\n"
            "qoT103 FEEDBACK_BLOCKED: no reusable runtime bound.\n"
            "qoT103 DISCONNECT_BLOCKED: no reusable runtime bound.\n");

  QoOwnedAirplayRuntime rt;
  // Bound, the begin call is forwarded and raises the runtime's generation to 1. Connect reuses
  // the runtime's HKP path, which fails because an empty AirRxDevice has no endpoint. Disconnect
  // succeeds and parks the runtime.
  QoT103BufferedRuntime bound{&rt};
  log.clear();
  bound.begin_new_buffered_session_owned(log);
  EXPECT_EQ(rt.session_generation(), 1u);
  EXPECT_TRUE(contains(log, "SESSION_SERIALIZER_BEGIN: generation=1 phase=Pairing"));
  EXPECT_TRUE(contains(log, "qoT103 SESSION_BEGIN: runtime=forked_buffered_wrapper reuses_hkp_setup1_record=true "
                            "stream_type_target=103\n"));
  log.clear();
  EXPECT_FALSE(bound.connect_with_pin_buffered_owned(AirRxDevice{}, "", log, false));
  EXPECT_TRUE(contains(log, "qoT103 CONNECT_BEGIN: HKP/pairing/control channel reused from qoZEQruntime; SETUP2 will "
                            "be type103.\nHKP BOOTSTRAP FAIL: no RAOP IPv4/IPv6 endpoint available"));
  EXPECT_TRUE(bound.disconnect_owned(log));
  EXPECT_EQ(rt.phase_snapshot(), P::Parked);
}

}  // namespace
}  // namespace qov
