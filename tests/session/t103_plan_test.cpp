/*
 * Tests the type 103 buffered-audio plan helpers against fixed expected values. It covers the plan
 * each profile yields and the fields every plan shares, the mode labels and the mapping from a
 * combo index, the one-line plan summary, and what applying a plan to a StreamConfig changes or
 * leaves as it was. Each check compares against a literal, so any change to a table, label or text
 * has to be made here as well.
 */
#include "session/t103_plan.hpp"

#include <gtest/gtest.h>

namespace qov {
namespace {

// One expected row of the profile table; profile is used only to tag failures through
// SCOPED_TRACE.
struct PlanRow {
  int profile;
  uint32_t lat_min, lat_max, preroll, source_burst, bridge_blocks, rate_x1000;
};

// Checks the fields that are the same in every plan (stream type 103, 352-frame packets, 44100 Hz
// stereo, live source not allowed) and then the fields that come from the row.
void expect_plan(const QoT103BufferedPlan& p, const PlanRow& r) {
  SCOPED_TRACE(r.profile);
  EXPECT_EQ(p.stream_type, 103u);
  EXPECT_EQ(p.packet_frames, 352u);
  EXPECT_EQ(p.sample_rate, 44100u);
  EXPECT_EQ(p.channels, 2u);
  EXPECT_EQ(p.latency_min_frames, r.lat_min);
  EXPECT_EQ(p.latency_max_frames, r.lat_max);
  EXPECT_EQ(p.accelerated_preroll_frames, r.preroll);
  EXPECT_EQ(p.source_burst_frames, r.source_burst);
  EXPECT_EQ(p.bridge_burst_blocks, r.bridge_blocks);
  EXPECT_EQ(p.burst_rate_x1000, r.rate_x1000);
  EXPECT_FALSE(p.allow_wasapi_live_source);
}

TEST(T103Plan, PlansByProfile) {
  // The default plan has exactly the values of profile 0.
  const PlanRow kDefault = {-1, 88200, 5292000, 352800, 5632, 16, 3000};
  expect_plan(qo_t103_default_buffered_plan(), kDefault);
  // 2 s, 4 s, 8 s minimum; 120 s, 180 s, 240 s maximum; 8, 12, 16 s preroll at 44100 Hz.
  const PlanRow rows[] = {
      {0, 88200, 5292000, 352800, 5632, 16, 3000},     {1, 176400, 7938000, 529200, 8448, 24, 4000},
      {2, 352800, 10584000, 705600, 11264, 32, 5000}, {3, 88200, 5292000, 352800, 5632, 16, 3000},
      {-1, 88200, 5292000, 352800, 5632, 16, 3000},
  };
  // Profile 3 and profile -1 get the profile 0 values, so any profile outside 1 and 2 falls back
  // to the default. In every row source_burst equals bridge_blocks times 352, for example 16 × 352
  // = 5632.
  for (const auto& r : rows) expect_plan(qo_t103_make_plan_for_profile(r.profile), r);
}

// Every stream type other than 103, 0 included, gets the realtime label and is not buffered. Only
// combo index 1 selects 103; 0, 2 and -1 all give 96.
TEST(T103Plan, ModeVocabulary) {
  EXPECT_STREQ(qo_airplay_audio_mode_label(103), "type103_buffered_audio");
  EXPECT_STREQ(qo_airplay_audio_mode_label(96), "type96_realtime_audio");
  EXPECT_STREQ(qo_airplay_audio_mode_label(0), "type96_realtime_audio");
  EXPECT_STREQ(qo_airplay_audio_mode_ui_label(103), "Buffered Audio / Music Playback (type 103 experimental)");
  EXPECT_STREQ(qo_airplay_audio_mode_ui_label(7), "Realtime Audio / Live Monitor (type 96)");
  EXPECT_TRUE(qo_airplay_audio_mode_is_buffered(103));
  EXPECT_FALSE(qo_airplay_audio_mode_is_buffered(96));
  EXPECT_EQ(qo_airplay_audio_mode_from_combo_index(1), 103u);
  EXPECT_EQ(qo_airplay_audio_mode_from_combo_index(0), 96u);
  EXPECT_EQ(qo_airplay_audio_mode_from_combo_index(2), 96u);
  EXPECT_EQ(qo_airplay_audio_mode_from_combo_index(-1), 96u);
  const std::string banner = qo_t103_alignment_banner();
  EXPECT_EQ(banner, "qoT103 HIDDEN_LAB_ALIGNMENT: type96=product type103=hidden_lab packet=352");
  // The length check guards the exact text as well, so both assertions must change together.
  EXPECT_EQ(banner.size(), 73u);
}

TEST(T103Plan, Summary) {
  QoT103BufferedPlan p = qo_t103_make_plan_for_profile(2);
  p.stream_type = 96;  // the mode text is fixed whatever the stream type
  EXPECT_EQ(qo_t103_plan_summary(p),
            "qoT103 BUFFERED_PLAN: stream_type=96 mode=type103_buffered_audio packet_frames=352 sample_rate=44100 "
            "channels=2 latency_min_frames=352800 latency_max_frames=10584000 accelerated_preroll_frames=705600 "
            "source_burst_frames=11264 bridge_burst_blocks=32 burst_rate_x1000=5000 allow_wasapi_live_source=false "
            "native_open_alac_reused=true raop_fmtp=\"352 0 16 40 10 14 2 255 1412 1411200 44100\" "
            "setup_path=forked_type103 no_jumbo_packets=true no_timestamp_rebase=true");
}

TEST(T103Plan, ApplyToAConfiguration) {
  StreamConfig c;
  c.sample_rate = 44100;
  c.channels = 2;
  c.frames_per_packet = 352;
  c.stream_type = 96;
  c.payload_type = 96;
  c.latency_min = 11025;
  c.latency_max = 88200;
  c.codec_config = {9, 8, 7};
  c.codec = "ALAC";
  c.force_own_alac352 = true;
  c.mode_index = 4;
  c.mode = "own_lane";
  c.volume_db = -20.0f;
  c.pin = "1234";
  c.setup2_schema_index = 9;

  // The plan's rate, channels and packet size are changed to values that differ from the config's
  // 44100/2/352, so the expectations show that apply takes them from the plan.
  QoT103BufferedPlan plan = qo_t103_make_plan_for_profile(1);
  plan.sample_rate = 48000;
  plan.channels = 1;
  plan.packet_frames = 1024;
  const StreamConfig out = qo_t103_apply_setup_path(c, plan);
  EXPECT_TRUE(out.buffered);
  EXPECT_EQ(out.stream_type, 103u);
  EXPECT_EQ(out.sample_rate, 48000u);
  EXPECT_EQ(out.channels, 1);
  EXPECT_EQ(out.frames_per_packet, 1024u);
  // The profile 1 latencies replace the config's 11025 and 88200 frames.
  EXPECT_EQ(out.latency_min, 176400u);
  EXPECT_EQ(out.latency_max, 7938000u);
  EXPECT_EQ(out.t103_preroll_frames, 529200u);
  EXPECT_EQ(out.t103_burst_rate_x1000, 4000u);
  // Apply clears the forced ALAC352 flag and resets the mode index and mode text whatever they
  // held before.
  EXPECT_FALSE(out.force_own_alac352);
  EXPECT_EQ(out.mode_index, 0);
  EXPECT_EQ(out.mode, "type103_native_apple_open_alac_only_fail_closed");
  // Untouched: payload type, volume, PIN, codec bytes and the rest.
  EXPECT_EQ(out.payload_type, 96);
  EXPECT_EQ(out.volume_db, -20.0f);
  EXPECT_EQ(out.pin, "1234");
  EXPECT_EQ(out.codec_config, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(out.codec, "ALAC");
  EXPECT_EQ(out.setup2_schema_index, 9u);
  // The input was taken by value.
  EXPECT_EQ(c.stream_type, 96u);

  // A burst rate below 1000, 0 included, comes out as 1000, and 1000 or more is kept. So 500 gives
  // 1000 and 3000 stays 3000.
  for (const auto& [given, expected] : {std::pair<uint32_t, uint32_t>{500, 1000}, {0, 1000}, {1000, 1000},
                                        {3000, 3000}}) {
    plan.burst_rate_x1000 = given;
    EXPECT_EQ(qo_t103_apply_setup_path(c, plan).t103_burst_rate_x1000, expected) << given;
  }
}

}  // namespace
}  // namespace qov
