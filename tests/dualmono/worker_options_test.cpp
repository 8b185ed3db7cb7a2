// The worker's command line: option lookup, the three conversions, the
// channel and source words, and the whole option table with its defaults.
#include <gtest/gtest.h>

#include "dualmono/dualmono_test_support.hpp"
#include "dualmono/worker_options.hpp"
#include "ui/volume_grid.hpp"

namespace qov {
namespace {

using test::Argv;

// Each case is an argv with the expected value of "--role", given "unknown" as the fallback; the
// last argument is streamed on failure to identify the case.
TEST(WorkerOptions, LookupTakesTheFirstMatchInEitherForm) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"qovask", "--role=left"}, "left"},
      {{"qovask", "--role", "left"}, "left"},
      {{"qovask", "--qozypro-dualmono7-worker", "--role", "left"}, "left"},
      {{"qovask", "--role"}, "unknown"},                    // name at the end: passed over
      {{"qovask", "--role", "--seconds=3"}, "--seconds=3"},  // the next argument whatever it holds
      {{"qovask", "--role="}, ""},
      {{"qovask", "--role=a", "--role=b"}, "a"},
      {{"qovask", "--Role=left"}, "unknown"},  // names are case-sensitive
      {{"qovask", "--rolex=left"}, "unknown"},
      {{"qovask", "--role=x=y"}, "x=y"},
      {{"--role=left"}, "unknown"},  // argv[0] is never an option
  };
  // Argv is built from the case's strings, and argc/argv hand them to the lookup as a real command
  // line would.
  for (const auto& c : cases) {
    Argv a(c.args);
    EXPECT_EQ(qozypro_dualmono7_arg_value(a.argc(), a.argv(), "--role", "unknown"), c.want) << c.args.back();
  }
  // A null argv returns the fallback even when argc claims three arguments.
  EXPECT_EQ(qozypro_dualmono7_arg_value(3, nullptr, "--role", "d"), "d");
}

// The seconds cases show that a leading space and sign are taken, parsing stops at the first
// non-digit (" 12abc" gives 12), and empty, non-numeric or too-large text ends as 0.
TEST(WorkerOptions, NumbersFollowTheirConversions) {
  const struct {
    std::string seconds;  // "--seconds"
    int want;
  } ints[] = {{"5", 5}, {"", 0}, {"abc", 0}, {"99999999999", 0}, {"-3", -3}, {" 12abc", 12}, {"+7", 7}};
  for (const auto& c : ints) {
    Argv a({"w", "--seconds=" + c.seconds});
    EXPECT_EQ(qozypro_dualmono7_parse_int_arg(a.argc(), a.argv(), "--seconds", 0), c.want) << c.seconds;
  }
  // With the option given twice, the first occurrence wins, as with the string lookup.
  Argv twice({"w", "--seconds=5", "--seconds=9"});
  EXPECT_EQ(qozypro_dualmono7_parse_int_arg(twice.argc(), twice.argv(), "--seconds", 0), 5);
  // With no such option, the fallback passed in (42) comes back unchanged.
  Argv none({"w"});
  EXPECT_EQ(qozypro_dualmono7_parse_int_arg(none.argc(), none.argv(), "--seconds", 42), 42);

  // For u64, "-1" wraps to the largest value, while one past that maximum and text with no leading
  // digits both give the fallback 7.
  const struct {
    std::string text;
    uint64_t want;
  } u64s[] = {{"-1", 18446744073709551615ull},
              {"18446744073709551615", 18446744073709551615ull},
              {"18446744073709551616", 7},
              {"x", 7},
              {"12x", 12}};
  for (const auto& c : u64s) {
    // The separate-argument form is used here, so both option forms feed the unsigned conversion.
    Argv a({"w", "--start-unix-ms", c.text});
    EXPECT_EQ(qozypro_dualmono7_parse_u64_arg(a.argc(), a.argv(), "--start-unix-ms", 7), c.want) << c.text;
  }
}

// A number outside 0..4 or an unknown word falls back to the role's default: 1 for left, 2 for
// right ("5" with right gives 2, "-1" with left gives 1). Words are case-sensitive: "LEFT" is not
// a word, so it follows the role.
TEST(WorkerOptions, ChannelAndSourceWords) {
  const struct {
    std::string text;
    std::string role;
    int want;
  } channels[] = {
      {"1", "left", 1},      {"1/2", "right", 1}, {"left", "right", 1}, {"ch1", "right", 1}, {"2", "left", 2},
      {"2/2", "left", 2},    {"right", "left", 2}, {"ch2", "left", 2},  {"3", "left", 3},   {"mix", "left", 3},
      {"mono_mix", "left", 3}, {"4", "left", 4},  {"silence", "left", 4}, {"0", "right", 0}, {" 3", "left", 3},
      {"LEFT", "left", 1},   {"LEFT", "right", 2}, {"5", "right", 2},  {"-1", "left", 1},  {"", "right", 2},
      {"Right", "left", 1},
  };
  for (const auto& c : channels) {
    EXPECT_EQ(dualmono7_channel_select_from_text(c.text, c.role), c.want) << c.text << "/" << c.role;
  }
  // Source words are matched without regard to case ("TestTone", and "TONE" below), and every
  // unrecognised word selects the PipeWire monitor.
  EXPECT_EQ(dualmono7_source_from_text("TestTone"), AudioSourceMode::TestTone);
  EXPECT_EQ(dualmono7_source_from_text("pure-tone"), AudioSourceMode::TestTone);
  EXPECT_EQ(dualmono7_source_from_text("audiofile"), AudioSourceMode::PipeWireOutputMonitor);
  EXPECT_EQ(dualmono7_source_from_text("anything"), AudioSourceMode::PipeWireOutputMonitor);
  // Select values with no word of their own, such as 0 or 5, are named "role_default".
  EXPECT_STREQ(dualmono7_channel_select_word(0), "role_default");
  EXPECT_STREQ(dualmono7_channel_select_word(5), "role_default");
  EXPECT_STREQ(dualmono7_channel_select_word(2), "2/2_only");
}

TEST(WorkerOptions, DefaultsOfTheWholeTable) {
  Argv a({"qovask", "--qozypro-dualmono7-worker"});
  // The third argument becomes start_unix_ms when no "--start-unix-ms" is given.
  const auto o = qozypro_dualmono7_read_worker_options(a.argc(), a.argv(), 123456);
  EXPECT_EQ(o.role, "unknown");
  EXPECT_EQ(o.target_ip, "");
  EXPECT_EQ(o.endpoint_ordinal, -1);
  // Role "unknown" takes channel 1, the same as left; only role right changes the default to 2.
  EXPECT_EQ(o.channel_select, 1);
  EXPECT_EQ(o.seconds, 0);
  EXPECT_EQ(o.volume_db, -110.0);
  // Backend mode 2 goes with force_own_alac352 set; mode 0 below clears it.
  EXPECT_EQ(o.alac_backend_mode, 2);
  EXPECT_TRUE(o.force_own_alac352);
  EXPECT_EQ(o.sync_epoch, "0");
  EXPECT_EQ(o.source_mode, AudioSourceMode::PipeWireOutputMonitor);
  EXPECT_FALSE(o.loop_audio_file);
  EXPECT_EQ(o.tone_channels, 2);
  EXPECT_EQ(o.start_unix_ms, 123456u);
  EXPECT_EQ(o.alpha09_pair_seq, 0);
  EXPECT_EQ(o.alpha09_pair_ts, 0u);
  EXPECT_TRUE(o.refused.empty());

  Argv right({"qovask", "--role=right"});
  EXPECT_EQ(qozypro_dualmono7_read_worker_options(right.argc(), right.argv(), 0).channel_select, 2);
}

// Every option is set once, in both forms, with values chosen to show each conversion.
TEST(WorkerOptions, EveryOptionReachesItsField) {
  Argv a({"qovask", "--qozypro-dualmono7-worker", "--role=left", "--target-ip", "127.0.0.2", "--endpoint-ordinal=3",
          "--endpoint-id=sink.monitor", "--channel-select=mix", "--seconds=12", "--volume-db=-20.5dB",
          "--alac-backend-mode=0", "--control-file=/c", "--meter-file=/m", "--alpha15-health-file=/h",
          "--tone-status-file=/t", "--sync-epoch=777_pipewire", "--sync-ready-file=/r", "--sync-go-file=/g",
          "--source=TONE", "--audio-path=/a.wav", "--loop-audio-file=ON", "--tone-channels=1",
          "--start-unix-ms=1700000000000", "--alpha09-pcm-fifo=/f", "--alpha09-pair-seq=65537",
          "--alpha09-pair-ts=4294967297"});
  const auto o = qozypro_dualmono7_read_worker_options(a.argc(), a.argv(), 1699999999000);
  EXPECT_TRUE(o.refused.empty());
  EXPECT_EQ(o.role, "left");
  EXPECT_EQ(o.target_ip, "127.0.0.2");
  EXPECT_EQ(o.endpoint_ordinal, 3);
  EXPECT_EQ(o.endpoint_id, "sink.monitor");
  EXPECT_EQ(o.channel_select, 3);
  EXPECT_EQ(o.seconds, 12);
  // A trailing "dB" after the number is accepted.
  EXPECT_DOUBLE_EQ(o.volume_db, -20.5);
  EXPECT_EQ(o.alac_backend_mode, 0);
  EXPECT_FALSE(o.force_own_alac352);
  EXPECT_EQ(o.control_file, "/c");
  EXPECT_EQ(o.meter_file, "/m");
  EXPECT_EQ(o.alpha15_health_file, "/h");
  EXPECT_EQ(o.tone_status_file, "/t");
  EXPECT_EQ(o.sync_epoch, "777_pipewire");
  EXPECT_EQ(o.sync_ready_file, "/r");
  EXPECT_EQ(o.sync_go_file, "/g");
  EXPECT_EQ(o.source_mode, AudioSourceMode::TestTone);
  EXPECT_EQ(o.audio_path, "/a.wav");
  EXPECT_TRUE(o.loop_audio_file);
  EXPECT_EQ(o.tone_channels, 1);
  // 1700000000000 is 1000 ms after the "now" of 1699999999000, well inside the accepted lead.
  EXPECT_EQ(o.start_unix_ms, 1700000000000u);
  EXPECT_EQ(o.alpha09_shared_pcm_fifo, "/f");
  // The pair fields keep only their low bits: 65537 is 0x10001, kept to 16 bits as 1, and
  // 4294967297 is 2^32+1, kept to 32 bits as 1.
  EXPECT_EQ(o.alpha09_pair_seq, 1);
  EXPECT_EQ(o.alpha09_pair_ts, 1u);
}

// Backend modes other than 0..2 fall back to 2 with the own-ALAC flag set, and tone channels other
// than 1 or 2 fall back to 2.
TEST(WorkerOptions, LaneAndToneChannelsOutsideTheirValuesFallBack) {
  for (const char* lane : {"7", "-1", "9", "x"}) {
    Argv a({"w", std::string("--alac-backend-mode=") + lane});
    const auto o = qozypro_dualmono7_read_worker_options(a.argc(), a.argv(), 0);
    EXPECT_EQ(o.alac_backend_mode, 2) << lane;
    EXPECT_TRUE(o.force_own_alac352);
  }
  for (const char* ch : {"0", "3", "2", "x"}) {
    Argv a({"w", std::string("--tone-channels=") + ch});
    EXPECT_EQ(qozypro_dualmono7_read_worker_options(a.argc(), a.argv(), 0).tone_channels, 2) << ch;
  }
}

// With now at 1000000 ms, a start 60000 ms ahead is kept. One more millisecond is refused and
// replaced by now, and "-1" (wrapped to the u64 maximum) is refused the same way.
TEST(WorkerOptions, AStartFarAheadIsRefusedAndTheWorkerStartsNow) {
  const struct {
    std::string text;
    uint64_t want;
    bool refused;
  } cases[] = {{"1060000", 1060000, false}, {"1060001", 1000000, true}, {"5", 5, false}, {"-1", 1000000, true}};
  for (const auto& c : cases) {
    Argv a({"w", "--start-unix-ms=" + c.text});
    const auto o = qozypro_dualmono7_read_worker_options(a.argc(), a.argv(), 1000000);
    EXPECT_EQ(o.start_unix_ms, c.want) << c.text;
    EXPECT_EQ(o.refused.size(), c.refused ? 1u : 0u) << c.text;
  }
}

// Only nan and the infinities are refused. Other unparsable or overflowing text ("abc", "1e999")
// silently becomes -110 dB, and any finite number is kept as given.
TEST(WorkerOptions, AFiniteVolumeIsKeptAndSnappedAtTheGainOnlyANonNumberIsRefused) {
  const struct {
    std::string text;
    double want;     // the option's value, unchanged
    bool refused;
    // Gains show the grid. Values above 0 dB (3, 6) play at unity, -110.5 plays at -110's gain,
    // and -33.04 plays at about 10^(-33/20), which is about 0.0223872.
    float gain;      // the gain it plays at (snapped onto the dB grid)
  } cases[] = {
      {"0", 0.0, false, 1.0f},
      {"-20.5dB", -20.5, false, 0.0944061f},
      {"abc", -110.0, false, 3.1622776e-6f},
      {"", -110.0, false, 3.1622776e-6f},
      {"-110", -110.0, false, 3.1622776e-6f},
      {"3", 3.0, false, 1.0f},
      {"6", 6.0, false, 1.0f},
      {"-110.5", -110.5, false, 3.1622776e-6f},
      {"-33.04", -33.04, false, 0.0223872f},
      {"1e999", -110.0, false, 3.1622776e-6f},
      {"nan", -110.0, true, 3.1622776e-6f},
      {"inf", -110.0, true, 3.1622776e-6f},
      {"-inf", -110.0, true, 3.1622776e-6f},
  };
  for (const auto& c : cases) {
    Argv a({"w", "--volume-db", c.text});
    const auto o = qozypro_dualmono7_read_worker_options(a.argc(), a.argv(), 0);
    EXPECT_DOUBLE_EQ(o.volume_db, c.want) << c.text;
    EXPECT_EQ(!o.refused.empty(), c.refused) << c.text;
    if (c.refused) {
      EXPECT_NE(o.refused[0].find("option=--volume-db reason=not_a_finite_number"), std::string::npos) << c.text;
    }
    // The tolerance is relative (1e-5 of the expected gain), so the tiny -110 dB gain is checked
    // as strictly as unity.
    EXPECT_NEAR(qozygtk_volume_gain_from_db(o.volume_db), c.gain, c.gain * 1e-5f) << c.text;
  }
}

}  // namespace
}  // namespace qov
