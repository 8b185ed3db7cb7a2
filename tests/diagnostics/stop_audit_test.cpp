// The stop audit over a run of sessions, as the session start and the stop
// requests write it.
#include <gtest/gtest.h>

#include "core/crash_context.hpp"
#include "diagnostics/stop_audit.hpp"

namespace qov {
namespace {

// Values 0-8 map to names in declaration order; 9 and 0xFFFFFFFF both fall back to "unknown".
TEST(StopAudit, NameTableAndOutOfRange) {
  const char* names[] = {"None",           "UserButton",       "GtkMainExit",          "PlaybackRestart",
                         "PlaybackWorkerFault", "StrictPathAbort", "SetupRecordAbort", "AudioWorkerException",
                         "Internal"};
  for (uint32_t i = 0; i < 9; ++i) EXPECT_STREQ(stop_source_name(static_cast<StopSource>(i)), names[i]);
  EXPECT_STREQ(stop_source_name(static_cast<StopSource>(9)), "unknown");
  EXPECT_STREQ(stop_source_name(static_cast<StopSource>(0xFFFFFFFFu)), "unknown");
}

// The audit state is process-global, so the opening expectations assume no earlier session in this
// process. Each step builds on the state left by the one before it.
TEST(StopAudit, FirstStopOfEachSession) {
  // Before any session.
  EXPECT_EQ(stop_audit_snapshot(),
            "stop_requested=false stop_sequence=0 stop_session_id=0 stop_source=None stop_detail=none stop_thread=");
  EXPECT_EQ(stop_audit_source_snapshot(), "None");
  EXPECT_EQ(stop_audit_detail_snapshot(), "none");
  const std::string tid = qozeqx_thread_id_text();

  // Session 1: the user's Stop, then the exit request; the first stays.
  stop_audit_reset_for_session(1);
  // Before any session the thread field is empty; after reset it holds the resetting thread's id
  // text.
  EXPECT_EQ(stop_audit_snapshot(),
            "stop_requested=false stop_sequence=0 stop_session_id=1 stop_source=None stop_detail=none stop_thread=" +
                tid);
  // The first request in a session is recorded and takes the next sequence number, here 1.
  StopAuditRecordResult r = stop_audit_record_request(StopSource::UserButton, "gtk_stop_release_button", 1);
  EXPECT_TRUE(r.first);
  EXPECT_EQ(r.stop_sequence, 1u);
  EXPECT_STREQ(r.source, "UserButton");
  // A later request in the same session reports first=false and returns the stored UserButton
  // source and sequence unchanged.
  r = stop_audit_record_request(StopSource::GtkMainExit, "gtk_main_returned_window_destroy", 1);
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.stop_sequence, 1u);
  EXPECT_STREQ(r.source, "UserButton");
  EXPECT_EQ(stop_audit_short_snapshot(),
            "stop_requested=true stop_sequence=1 stop_session_id=1 stop_source=UserButton "
            "stop_detail=gtk_stop_release_button");

  // Sessions 2 and 3, each stopped once.
  for (uint64_t id : {2u, 3u}) {
    stop_audit_reset_for_session(id);
    EXPECT_TRUE(stop_audit_record_request(StopSource::UserButton, "gtk_stop_release_button", id).first);
  }
  EXPECT_EQ(stop_audit_snapshot(),
            "stop_requested=true stop_sequence=3 stop_session_id=3 stop_source=UserButton "
            "stop_detail=gtk_stop_release_button stop_thread=" +
                tid);

  // Session 4 ends without a stop; a later exit request is recorded against it.
  stop_audit_reset_for_session(4);
  // A session reset clears the recorded source back to None, so the exit request that follows
  // counts as session 4's first stop.
  EXPECT_EQ(stop_audit_source_snapshot(), "None");
  r = stop_audit_record_request(StopSource::GtkMainExit, "gtk_main_returned_window_destroy", 4);
  EXPECT_TRUE(r.first);
  EXPECT_EQ(r.stop_sequence, 4u);
  EXPECT_EQ(stop_audit_detail_snapshot(), "gtk_main_returned_window_destroy");
  // The short snapshot is the full one without the stop_thread field.
  EXPECT_EQ(stop_audit_short_snapshot(),
            "stop_requested=true stop_sequence=4 stop_session_id=4 stop_source=GtkMainExit "
            "stop_detail=gtk_main_returned_window_destroy");
}

}  // namespace
}  // namespace qov
