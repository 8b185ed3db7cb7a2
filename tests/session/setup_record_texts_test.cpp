// The SETUP/RECORD proof fragments as the session lines print them.
#include <gtest/gtest.h>

#include "session/setup_record_texts.hpp"

namespace qov {
namespace {

// Every proof here has the same ports, stream id 1234567890123, RECORD status 200 and payload type
// 96. Only the stream type, the buffered flag and the timing port vary between cases.
SetupRecordProof proof(uint32_t stream_type, bool buffered, uint16_t timing_port) {
  SetupRecordProof p;
  p.event_port = 50123;
  p.setup2.data_port = 6000;
  p.setup2.control_port = 6001;
  p.setup2.timing_port = timing_port;
  p.setup2.stream_id = 1234567890123ULL;
  p.record_status = 200;
  p.stream_type = stream_type;
  p.payload_type = 96;
  p.buffered = buffered;
  return p;
}

// The free function prints a short form that begins with record_status. summary() prints a long
// form that ends in stream class fields. A default-constructed proof prints every number as 0 and
// still reports the timing port as optional.
TEST(SetupRecordTexts, ShortAndFullSummaries) {
  EXPECT_EQ(qozypro_setup_record_proof_summary(proof(96, false, 0)),
            "record_status=200 setup1_eventPort=50123 setup2_dataPort=6000 setup2_controlPort=6001 "
            "setup2_timingPort=0 setup2_timingPort_optional_for_type96=true");
  EXPECT_EQ(qozypro_setup_record_proof_summary(SetupRecordProof{}),
            "record_status=0 setup1_eventPort=0 setup2_dataPort=0 setup2_controlPort=0 setup2_timingPort=0 "
            "setup2_timingPort_optional_for_type96=true");
  struct Case {
    uint32_t type;
    bool buffered;
    const char* tail;
  };
  // Type 103 with buffered false still prints buffered=true and class type103_buffered, so the
  // printed flag follows the stream type as well as the field. Type 100 falls to unknown_or_lab.
  // rtp_payload_type stays 96 because it echoes the payload field, not the stream type.
  const Case cases[] = {
      {96, false, "airplay_stream_type=96 rtp_payload_type=96 stream_class=type96_realtime buffered=false"},
      {96, true, "airplay_stream_type=96 rtp_payload_type=96 stream_class=type96_realtime buffered=true"},
      {103, false, "airplay_stream_type=103 rtp_payload_type=96 stream_class=type103_buffered buffered=true"},
      {100, false, "airplay_stream_type=100 rtp_payload_type=96 stream_class=unknown_or_lab buffered=false"},
  };
  for (const auto& c : cases) {
    // The trace tags any failure with the stream type of its case, so a failed row can be
    // identified.
    SCOPED_TRACE(c.type);
    EXPECT_EQ(proof(c.type, c.buffered, 7010).summary(),
              std::string("setup1_eventPort=50123 setup2_dataPort=6000 controlPort=6001 timingPort=7010 "
                          "streamID=1234567890123 record_status=200 ") +
                  c.tail);
  }
}

}  // namespace
}  // namespace qov
