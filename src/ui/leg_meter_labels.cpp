/*
 * Holds the leg meter values and formats their label text. It also rate-limits label updates, so
 * each label is set at most once a second and only when its text changed.
 */
#include "ui/leg_meter_labels.hpp"

#include <cstdio>

namespace qov {

std::atomic<float> g_dualmono7_left_leg_meter_db{-110.0f};
std::atomic<float> g_dualmono7_left_leg_peak_db{-110.0f};
std::atomic<float> g_dualmono7_right_leg_meter_db{-110.0f};
std::atomic<float> g_dualmono7_right_leg_peak_db{-110.0f};

std::string leg_meter_label_text(bool is_left, float level_db, float peak_db) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%s %.1f / %.1f", is_left ? "L" : "R", static_cast<double>(level_db),
                static_cast<double>(peak_db));
  return buf;
}

LegMeterLabelRefresh::Update LegMeterLabelRefresh::step(uint64_t now_ms, const std::string& left_text,
                                                        const std::string& right_text) {
  Update u;
  // A refresh needs more than 999 ms since the last one; a clock that went backward wraps the
  // unsigned difference large, so it refreshes then.
  if (!(now_ms - last_label_ms > 999)) return u;
  last_label_ms = now_ms;
  u.refreshed = true;
  if (left_text != last_left_text) {
    last_left_text = left_text;
    u.set_left = true;
  }
  if (right_text != last_right_text) {
    last_right_text = right_text;
    u.set_right = true;
  }
  return u;
}

}  // namespace qov
