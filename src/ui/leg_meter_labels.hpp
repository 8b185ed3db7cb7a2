#pragma once
// The two leg level labels beside the leg sliders ("L -12.3 / -6.0"): the
// values the supervisor's meter loop writes from the workers' meter files,
// and the once-a-second refresh that sets a label only when its text changed.
#include <atomic>
#include <cstdint>
#include <string>

namespace qov {

// Written by the supervisor's meter loop, read by the GTK thread; -110 at start.
extern std::atomic<float> g_dualmono7_left_leg_meter_db;
extern std::atomic<float> g_dualmono7_left_leg_peak_db;
extern std::atomic<float> g_dualmono7_right_leg_meter_db;
extern std::atomic<float> g_dualmono7_right_leg_peak_db;

// "L %.1f / %.1f" or "R %.1f / %.1f" of level and peak.
std::string leg_meter_label_text(bool is_left, float level_db, float peak_db);

// The refresh state: at most one refresh per second of wall clock, and each
// label set only when its text differs from the one set last.
struct LegMeterLabelRefresh {
  uint64_t last_label_ms = 0;
  std::string last_left_text;
  std::string last_right_text;

  struct Update {
    bool refreshed = false;          // the second had passed
    bool set_left = false;
    bool set_right = false;
  };
  // `now_ms` is the wall clock in ms; the texts are those of the current values.
  Update step(uint64_t now_ms, const std::string& left_text, const std::string& right_text);
};

}  // namespace qov
