// The buffer-profile table and the shared playback control.
#include "pipeline/buffer_profile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace qov {
namespace {

// Each row casts a raw integer to the profile enum and checks that latency_profile_spec and every
// single-field accessor return that row's values. Inputs 7 and 0xFFFFFFFF are not enumerators, yet
// both must give the monitoring row. The setup latency minimum is 22050 frames in every row.
TEST(BufferProfile, TableRowsAndNormalisation) {
  struct Row {
    uint32_t input;
    AirRxBufferProfile profile;
    const char* label;
    uint64_t push, prebuffer;
    uint32_t latency_max, capture_ms, idle_ms;
    const char* description;
  } rows[] = {
      {0, kProfileExperiment30, "Experiment_30ms (lab-only)", 352, 1408, 44100, 30, 1,
       "lab-only Type96 profile; 4-packet local cushion; not for music/file stability"},
      {1, kProfileMonitoring60, "Monitoring_60ms", 352, 2816, 44100, 60, 2,
       "default Type96 monitoring profile; 8-packet local cushion"},
      {2, kProfileMusicStreaming2000, "MusicStreaming_2000ms", 1760, 88352, 132300, 250, 5,
       "stable Type96 music/file profile; 251-packet local cushion"},
      // Anything else, negative values included, is the monitoring row.
      {7, kProfileMonitoring60, "Monitoring_60ms", 352, 2816, 44100, 60, 2,
       "default Type96 monitoring profile; 8-packet local cushion"},
      {static_cast<uint32_t>(-1), kProfileMonitoring60, "Monitoring_60ms", 352, 2816, 44100, 60, 2,
       "default Type96 monitoring profile; 8-packet local cushion"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    const auto p = static_cast<AirRxBufferProfile>(r.input);
    const LatencyProfileSpec s = latency_profile_spec(p);
    EXPECT_EQ(s.profile, r.profile);
    EXPECT_STREQ(s.label, r.label);
    EXPECT_EQ(s.push_frames, r.push);
    EXPECT_EQ(s.prebuffer_frames, r.prebuffer);
    // The WASAPI prebuffer equals the general prebuffer in every row, so one column serves both.
    EXPECT_EQ(s.wasapi_prebuffer_frames, r.prebuffer);
    EXPECT_EQ(s.setup_latency_min_frames, 22050u);
    EXPECT_EQ(s.setup_latency_max_frames, r.latency_max);
    EXPECT_EQ(s.wasapi_capture_buffer_ms, r.capture_ms);
    EXPECT_EQ(s.wasapi_idle_sleep_ms, r.idle_ms);
    EXPECT_STREQ(s.description, r.description);
    // The accessors are the same table, field by field.
    EXPECT_STREQ(as_label(p), r.label);
    EXPECT_EQ(push_frames(p), r.push);
    EXPECT_EQ(prebuffer_frames(p), r.prebuffer);
    EXPECT_EQ(wasapi_prebuffer_frames(p), r.prebuffer);
    EXPECT_EQ(setup_latency_min_frames(p), 22050u);
    EXPECT_EQ(setup_latency_max_frames(p), r.latency_max);
    EXPECT_EQ(wasapi_capture_buffer_ms(p), r.capture_ms);
    EXPECT_EQ(wasapi_idle_sleep_ms(p), r.idle_ms);
    EXPECT_EQ(description(p), std::string(r.description));
  }
}

// Gains above 1 clamp to 1,000,000 micro. Zero, negative and tiny gains clamp to the floor before
// rounding: 0.0000025 gives 2.5 micro, which is below the floor of 3.16, so it ends at 3.
TEST(PlaybackControl, GainIsClampedAndRounded) {
  struct Case {
    float gain;
    uint32_t micro;
    float read_back;
  } cases[] = {
      {2.0f, 1000000, 1.0f},
      {0.5f, 500000, 0.5f},
      // 3.1622776 rounds to 3; reading clamps back up to the -110 dB floor.
      {0.0f, 3, 3.1622776e-6f},
      {-4.0f, 3, 3.1622776e-6f},
      {0.0000025f, 3, 3.1622776e-6f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain);
    // The arguments are session id, starting gain, push frames and prebuffer frames, as the later
    // tests show.
    PlaybackControl p(9, 1.0f, 352, 0);
    p.set_volume(c.gain);
    EXPECT_EQ(p.volume_micro(), c.micro);
    EXPECT_FLOAT_EQ(p.volume_gain(), c.read_back);
  }
}

// A NaN gain is ignored, so the constructor's 0.25 survives as 250000 micro.
TEST(PlaybackControl, NanKeepsTheGainInForce) {
  PlaybackControl p(1, 0.25f, 352, 0);
  p.set_volume(std::nanf(""));
  EXPECT_EQ(p.volume_micro(), 250000u);
}

TEST(PlaybackControl, BufferProfileCountsAndStop) {
  PlaybackControl p(77, 1.0f, 1760, 88352);
  EXPECT_EQ(p.session_id(), 77u);
  EXPECT_FALSE(p.should_stop());
  // A push count of 10 is raised to a minimum of 64, while a prebuffer of 500 is kept as given.
  p.set_buffer_profile(10, 500);
  EXPECT_EQ(p.push_frames(), 64u);
  EXPECT_EQ(p.prebuffer_frames(), 500u);
  p.set_buffer_profile(352, 2816);
  EXPECT_EQ(p.push_frames(), 352u);
  EXPECT_EQ(p.prebuffer_frames(), 2816u);
  p.request_stop();
  // A second stop request is harmless: the flag stays set and the session id is untouched.
  p.request_stop();
  EXPECT_TRUE(p.should_stop());
  EXPECT_EQ(p.session_id(), 77u);

  // A default-constructed control has session 0 and gain 10^(-33/20) ≈ 0.022387, stored as 22387
  // micro. It pushes 1764 frames and prebuffers 22050.
  const PlaybackControl fresh;
  EXPECT_EQ(fresh.session_id(), 0u);
  EXPECT_FALSE(fresh.should_stop());
  EXPECT_EQ(fresh.volume_micro(), 22387u) << "-33 dBFS, not full gain";
  EXPECT_EQ(fresh.push_frames(), 1764u);
  EXPECT_EQ(fresh.prebuffer_frames(), 22050u);
}

}  // namespace
}  // namespace qov
