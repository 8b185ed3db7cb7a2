/*
 * Tests the stream-health fragments, which are key=value texts that start with a space so they can
 * be appended to a larger log line. One fragment combines a stream snapshot with an RTX cache
 * snapshot. The other renders a short per-leg subset, with each key prefixed by the leg name.
 */
#include "health/stream_health_fragments.hpp"

#include <gtest/gtest.h>

#include "health/line_fields.hpp"

namespace qov {
namespace {

using test::line_keys;
using test::line_value;

TEST(StreamHealthFragments, StreamFragment) {
  QoStreamHealthSnapshot s;
  s.rtp_packets_total = 100;
  s.final_pcm_real_packets_total = 104;
  s.final_pcm_rms_last = 0.5;
  s.final_pcm_peak_last = 16422;
  s.pcm_effective_gain_db = -6.0206;
  s.packet_spsc_head_age_us = 1500;
  s.sender_thread_running = true;
  QoRtxHealthSnapshot x;
  x.size = 10;
  x.capacity = 16384;
  x.pt85_requested_packets = 5;
  x.pt85_fulfilled = 7;  // more answered than asked: unfulfilled is 0, not negative
  // rtp_final_pcm_diff_packets is 100 − 104 = -4. RMS prints with nine decimals, gain with three
  // (-6.0206 as -6.021), and a head age of 1500 µs as 1.500 ms.
  const std::string f = patch5_stream_health_fragment(s, x);
  EXPECT_EQ(f.rfind(" rtp_packets_total=100 alac_packets_total=0 final_pcm_real_packets_total=104 ", 0), 0u) << f;
  EXPECT_EQ(line_value(f, "rtp_final_pcm_diff_packets"), "-4");
  EXPECT_EQ(line_value(f, "final_pcm_rms_last"), "0.500000000");
  EXPECT_EQ(line_value(f, "final_pcm_peak_last"), "16422");
  EXPECT_EQ(line_value(f, "pcm_effective_gain_db"), "-6.021");
  EXPECT_EQ(line_value(f, "packet_spsc_head_age_ms"), "1.500");
  EXPECT_EQ(line_value(f, "sender_thread_running"), "true");
  EXPECT_EQ(line_value(f, "rtx_cache_depth"), "10");
  EXPECT_EQ(line_value(f, "pt85_unfulfilled_total"), "0");
  // 53 keys with pt85_burst_max last fixes both the field count and where the fragment ends.
  EXPECT_EQ(line_keys(f).size(), 53u);
  EXPECT_EQ(line_keys(f).back(), "pt85_burst_max");
}

TEST(StreamHealthFragments, PairLegFragment) {
  QoStreamHealthSnapshot s;
  s.rtp_packets_total = 7;
  s.audio_worker_running = true;
  // Unset fields show their defaults, so sender_thread_running reads false while
  // audio_worker_running was set to true.
  const std::string f = patch5_pair_leg_health_fragment("right", s);
  EXPECT_EQ(f,
            " right_rtp_packets_total=7 right_alac_packets_total=0 right_final_pcm_real_packets_total=0 "
            "right_final_pcm_zero_packets_total=0 right_seq_gap_total=0 right_timestamp_gap_total=0 "
            "right_rtp_late_events_total=0 right_rtp_reset_events_total=0 right_pcm_effective_gain_db=0.000 "
            "right_final_pcm_rms_last=0.000000000 right_final_pcm_peak_last=0 right_sender_thread_running=false "
            "right_audio_worker_running=true");
}

}  // namespace
}  // namespace qov
