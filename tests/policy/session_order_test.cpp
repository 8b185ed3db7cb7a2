// One session's passes over the strict RTSP machine and the graph authority
// together, in the order the session thread, heartbeat and monitor drive them.
#include <gtest/gtest.h>

#include "policy/graph_authority.hpp"
#include "policy/strict_rtsp_session.hpp"

namespace qov {
namespace {

using Rtsp = BrenkMirrorRtspSessionMachine;
using Auth = QoZyproWip016GraphAuthority;

struct Pass {
  uint64_t bound_generation = 0;
  bool streamed = false;
};

// Connect, pair, handshake and play; returns the generation a stream handle
// would have been bound to.
Pass run_pass(Rtsp& rtsp, Auth& auth, bool record_ok, std::string& log) {
  Pass pass;
  auth.arm("session_engine_prime_before_connect");
  if (!rtsp.set_connected(log) || !rtsp.set_paired(log)) return pass;
  auth.prime("rtsp_connected_paired_setup_allowed");
  if (!rtsp.process_setup_phase1(log) || !rtsp.process_setup_phase2(log)) return pass;
  if (record_ok && rtsp.note_record_ok(log)) {
    auth.start_running(1000, 352000, "SETUP1_SETUP2_RECORD_accepted_before_stream_handle_start", 10);
  }
  pass.bound_generation = auth.generation();
  if (!rtsp.start_playing(log)) return pass;
  auth.start_running(1000, 352000, "stream_handle_created_and_rtsp_state_playing", 20);
  pass.streamed = auth.can_emit_media(pass.bound_generation);
  return pass;
}

TEST(SessionOrder, RebuildRecoveryAndStop) {
  Rtsp rtsp;
  Auth auth;
  std::string log;
  rtsp.reset(31, "playback_worker_start");
  auth.reset(31, "playback_worker_start");

  const Pass first = run_pass(rtsp, auth, true, log);
  ASSERT_TRUE(first.streamed) << log;
  EXPECT_TRUE(rtsp.require_streaming_like("feedback", log));

  // Heartbeat at its rebuild threshold, then the session's own end of pass.
  rtsp.teardown(log, "feedback_failure_rebuild_threshold");
  EXPECT_TRUE(auth.request_rebuild("feedback_failure_rebuild_threshold"));
  EXPECT_FALSE(auth.can_emit_media(first.bound_generation));
  EXPECT_FALSE(rtsp.require_streaming_like("feedback", log));
  std::string end_of_pass;
  rtsp.teardown(end_of_pass, "session_exit_cleanup");
  EXPECT_NE(end_of_pass.find("STATE_TEARDOWN_NOOP"), std::string::npos);
  auth.stop("before_StreamHandle_close");

  // Recovery cycle 1 starts a new generation of both machines.
  rtsp.reset(31, "full_recovery_cycle_1");
  auth.reset(31, "full_recovery_cycle_1");
  EXPECT_TRUE(auth.request_rebuild("full_recovery_cycle_restart"));
  const Pass second = run_pass(rtsp, auth, true, log);
  ASSERT_TRUE(second.streamed) << log;
  EXPECT_EQ(second.bound_generation, first.bound_generation + 1);
  EXPECT_EQ(rtsp.generation(), 2u);
  // The handle of the first pass stays silent even though media flows again.
  EXPECT_FALSE(auth.can_emit_media(first.bound_generation));

  // User stop: the session tears down, stops the graph, and nothing emits.
  rtsp.teardown(log, "user_or_source_stop");
  auth.stop("before_StreamHandle_close");
  EXPECT_FALSE(auth.can_emit_media(second.bound_generation));
  EXPECT_FALSE(auth.start_running(1, 1, "late", 30));
}

TEST(SessionOrder, RecordRefusedNeverStreams) {
  Rtsp rtsp;
  Auth auth;
  std::string log;
  rtsp.reset(32, "playback_worker_start");
  auth.reset(32, "playback_worker_start");
  const Pass pass = run_pass(rtsp, auth, false, log);
  EXPECT_FALSE(pass.streamed);
  EXPECT_EQ(rtsp.state(), Rtsp::State::Ready);
  EXPECT_EQ(auth.phase(), Auth::Phase::Priming);
  EXPECT_FALSE(auth.can_emit_media(pass.bound_generation));
  EXPECT_NE(log.find("policy=beta1_no_playing_without_RECORD"), std::string::npos);
}

}  // namespace
}  // namespace qov
