// The one-line summary of an accepted handshake.
#include "session/stream_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qov {
namespace {

// Here the payload type is set apart from the stream type: the 103 row uses 103 and the 100 row
// keeps 96. rtp_payload_type echoes that field, while stream_class depends on stream_type alone.
TEST(SetupRecordProof, SummaryLineByStreamClass) {
  struct Case {
    uint32_t stream_type;
    bool buffered;
    uint8_t payload_type;
    const char* tail;
  } cases[] = {
      {96, false, 96, "airplay_stream_type=96 rtp_payload_type=96 stream_class=type96_realtime buffered=false"},
      {103, false, 103, "airplay_stream_type=103 rtp_payload_type=103 stream_class=type103_buffered buffered=true"},
      {96, true, 96, "airplay_stream_type=96 rtp_payload_type=96 stream_class=type96_realtime buffered=true"},
      {100, false, 96, "airplay_stream_type=100 rtp_payload_type=96 stream_class=unknown_or_lab buffered=false"},
  };
  // A new proof is built for each case, so no field carries over from the row before.
  for (const Case& c : cases) {
    SetupRecordProof p;
    p.event_port = 50001;
    p.setup2.data_port = 6000;
    p.setup2.control_port = 6001;
    // In this long form a zero timing port prints as timingPort=0 with no note about being
    // optional.
    p.setup2.timing_port = 0;
    p.setup2.stream_id = 1234567890123ull;
    p.record_status = 200;
    p.stream_type = c.stream_type;
    p.buffered = c.buffered;
    p.payload_type = c.payload_type;
    EXPECT_EQ(p.summary(), std::string("setup1_eventPort=50001 setup2_dataPort=6000 controlPort=6001 timingPort=0 "
                                       "streamID=1234567890123 record_status=200 ") +
                               c.tail);
  }
}

}  // namespace
}  // namespace qov
