// The Stop button's audible-render mark: which published handles it reports,
// whose health it carries (the single stream with the retransmit cache, else
// each published pair leg, else none), the running mark number and the level
// meter read at the press.
#include "playback/audible_render_mark.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/log_sink.hpp"
#include "diagnostics/level_meter.hpp"
#include "pipeline/stream_handle.hpp"
#include "playback/session_globals.hpp"
#include "rtp/rtx_cache.hpp"

namespace qov {
namespace {

constexpr const char* kTag = "qoAP_ KSGAP7_PATCH10C_AUDIBLE_RENDER_FAILURE_MARK: ";

std::mutex g_lines_mu;
std::vector<std::string> g_lines;

void collect(const std::string* lines, std::size_t n) {
  std::lock_guard lock(g_lines_mu);
  for (std::size_t i = 0; i < n; ++i) {
    std::string l = lines[i];
    const std::size_t at = l.find(" log_utc=");
    if (at != std::string::npos) l.erase(at);
    if (l.find(kTag) != std::string::npos) g_lines.push_back(l);
  }
}

// The value of the first " key=" in the line, up to the next blank; "<absent>"
// when the key is not there.
std::string value_of(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "<absent>";
  const std::size_t from = at + key.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

bool has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

class AudibleRenderMark : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QOZYGTK_GUI_VERBOSE_LOG", "1", 1);
    {
      std::lock_guard lock(g_lines_mu);
      g_lines.clear();
    }
    set_log_console_push(&collect);
    publish(nullptr, 0, nullptr, nullptr, 0);
    g_level_meter.reset();
  }
  void TearDown() override {
    publish(nullptr, 0, nullptr, nullptr, 0);
    set_log_console_push(nullptr);
    ::unsetenv("QOZYGTK_GUI_VERBOSE_LOG");
  }

  static void publish(StreamHandle* single, uint64_t single_id, StreamHandle* left, StreamHandle* right,
                      uint64_t pair_id) {
    std::lock_guard lock(g_active_handle_mu);
    g_active_handle = single;
    g_active_handle_session_id = single_id;
    g_active_pair_left_handle = left;
    g_active_pair_right_handle = right;
    g_active_pair_session_id = pair_id;
  }

  // One mark, and the line it logged.
  static std::string mark() {
    std::size_t before = 0;
    {
      std::lock_guard lock(g_lines_mu);
      before = g_lines.size();
    }
    patch5_emit_audible_render_failure_mark("gtk_stop_button_pre_release");
    std::lock_guard lock(g_lines_mu);
    EXPECT_EQ(g_lines.size(), before + 1);
    return g_lines.size() == before + 1 ? g_lines.back() : std::string();
  }
};

// Each published combination against what the health part must hold. Every
// handle carries its own zero-packet count, so a fragment shows whose
// snapshot it was made from.
TEST_F(AudibleRenderMark, HealthPartFollowsThePublishedHandles) {
  qozygtk_configure_live_rtx_cache_capacity(20000);
  StreamHandle single;
  StreamHandle left;
  StreamHandle right;
  single.final_pcm_zero_packets_total = 7;
  left.final_pcm_zero_packets_total = 11;
  right.final_pcm_zero_packets_total = 13;

  struct Case {
    const char* name;
    bool single, left, right;
    const char* handles;     // active_handle .. active_pair_right
    const char* session_id;  // printed id
    const char* health;      // what follows " active_session_id=<id>"
  };
  const Case cases[] = {
      {"none", false, false, false,
       " active_handle=false active_single=false active_pair_left=false active_pair_right=false", "42",
       " health_snapshot_available=false stop_requested="},
      {"single", true, false, false,
       " active_handle=true active_single=true active_pair_left=false active_pair_right=false", "9",
       " rtp_packets_total=0 alac_packets_total=0 final_pcm_real_packets_total=0 final_pcm_zero_packets_total=7 "},
      {"right leg only", false, false, true,
       " active_handle=true active_single=false active_pair_left=false active_pair_right=true", "42",
       " pair_health_snapshot_available=true right_rtp_packets_total=0 right_alac_packets_total=0 "
       "right_final_pcm_real_packets_total=0 right_final_pcm_zero_packets_total=13 "},
      {"both legs", false, true, true,
       " active_handle=true active_single=false active_pair_left=true active_pair_right=true", "42",
       " pair_health_snapshot_available=true left_rtp_packets_total=0 left_alac_packets_total=0 "
       "left_final_pcm_real_packets_total=0 left_final_pcm_zero_packets_total=11 "},
      {"single and both legs", true, true, true,
       " active_handle=true active_single=true active_pair_left=true active_pair_right=true", "9",
       " rtp_packets_total=0 alac_packets_total=0 final_pcm_real_packets_total=0 final_pcm_zero_packets_total=7 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.single ? &single : nullptr, 9, c.left ? &left : nullptr, c.right ? &right : nullptr, 42);
    const std::string line = mark();
    EXPECT_TRUE(has(line, c.handles)) << line;
    EXPECT_TRUE(has(line, std::string(" active_session_id=") + c.session_id + c.health)) << line;

    // The stream fragment, with the process-wide retransmit cache, only for
    // the single stream; the per-leg keys only for the published legs.
    EXPECT_EQ(has(line, " rtx_cache_capacity=20000 "), c.single) << line;
    EXPECT_EQ(value_of(line, "final_pcm_zero_packets_total"), c.single ? "7" : "<absent>");
    EXPECT_EQ(value_of(line, "left_final_pcm_zero_packets_total"), !c.single && c.left ? "11" : "<absent>");
    EXPECT_EQ(value_of(line, "right_final_pcm_zero_packets_total"), !c.single && c.right ? "13" : "<absent>");
    EXPECT_EQ(has(line, " pair_health_snapshot_available=true"), !c.single && (c.left || c.right)) << line;
    EXPECT_EQ(has(line, " health_snapshot_available=false"), !c.single && !c.left && !c.right) << line;
    if (!c.single && c.left && c.right) {
      EXPECT_LT(line.find(" left_audio_worker_running="), line.find(" right_rtp_packets_total=")) << line;
    }
    // Health part, then the stop audit, then the crash context.
    const std::size_t audit = line.find(" stop_requested=");
    ASSERT_NE(audit, std::string::npos) << line;
    EXPECT_LT(line.find(c.health), audit);
    EXPECT_LT(audit, line.find(" patch5_seq=")) << line;
  }
}

// Two marks print consecutive numbers; an untouched meter reads the floor and
// inactive, a fed one its block.
TEST_F(AudibleRenderMark, SequenceAndMeter) {
  const std::string first = mark();
  const std::string second = mark();
  const uint64_t n = std::stoull(value_of(first, "mark_seq"));
  EXPECT_EQ(std::stoull(value_of(second, "mark_seq")), n + 1);
  EXPECT_TRUE(has(first, " reason=gtk_stop_button_pre_release diagnostic_only=true behavior_change=false "
                         "no_rtp_change=true no_alac_change=true no_spsc_change=true "
                         "no_pt84_pt85_pt86_change=true meter_active=false meter_left_db=-110.0 "
                         "meter_right_db=-110.0 meter_left_peak_db=-110.0 meter_right_peak_db=-110.0 "
                         "meter_blocks=0 meter_frames=0 active_handle=false"))
      << first;

  // Full scale on the left (peak 0 dB), silence on the right.
  std::vector<int16_t> block;
  for (int i = 0; i < 352; ++i) {
    block.push_back(i % 2 == 0 ? 32767 : -32767);
    block.push_back(0);
  }
  qozygtk_publish_stereo_meter_from_pcm16(block);
  const std::string fed = mark();
  EXPECT_EQ(value_of(fed, "meter_active"), "true") << fed;
  EXPECT_EQ(value_of(fed, "meter_left_peak_db"), "-0.0") << fed;
  EXPECT_EQ(value_of(fed, "meter_right_db"), "-110.0") << fed;
  EXPECT_EQ(value_of(fed, "meter_blocks"), "1") << fed;
  EXPECT_EQ(value_of(fed, "meter_frames"), "352") << fed;
}

}  // namespace
}  // namespace qov
