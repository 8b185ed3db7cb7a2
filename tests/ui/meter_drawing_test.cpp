// The level meter drawn on an image surface of the meter area's size
// (420 x 96), checked pixel by pixel at the bars' fixed positions.
#include <gtest/gtest.h>

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "ui/meter_drawing.hpp"

namespace qov {
namespace {

struct Rgb {
  int r, g, b;
};

class MeterSurface {
 public:
  MeterSurface(int w, int h) : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h)) {}
  ~MeterSurface() { cairo_surface_destroy(surface_); }
  void draw(const MeterLevels& levels, double alloc_w, double alloc_h) {
    cairo_t* cr = cairo_create(surface_);
    draw_stereo_meter(cr, alloc_w, alloc_h, levels);
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
  }
  Rgb at(int x, int y) const {
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    const int stride = cairo_image_surface_get_stride(surface_);
    uint32_t px = 0;
    std::memcpy(&px, data + y * stride + x * 4, 4);
    return {static_cast<int>((px >> 16) & 0xff), static_cast<int>((px >> 8) & 0xff), static_cast<int>(px & 0xff)};
  }

 private:
  cairo_surface_t* surface_;
};

// Colours of the drawing in 8 bits (value x 255).
constexpr Rgb kTrack{15, 20, 26};       // 0.06 0.08 0.10
constexpr Rgb kLeftFill{31, 97, 242};   // 0.12 0.38 0.95
constexpr Rgb kRightFill{230, 26, 20};  // 0.90 0.10 0.08
constexpr Rgb kPeak{255, 242, 199};     // 1.0 0.95 0.78
constexpr Rgb kBackground{18, 23, 28};  // 0.07 0.09 0.11

::testing::AssertionResult near(Rgb got, Rgb want) {
  if (std::abs(got.r - want.r) <= 2 && std::abs(got.g - want.g) <= 2 && std::abs(got.b - want.b) <= 2) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got (" << got.r << "," << got.g << "," << got.b << ") want (" << want.r
                                       << "," << want.g << "," << want.b << ")";
}

// A peak-marker pixel half covered by the bar's outline: bright in red and
// green alike, unlike either fill and the track.
::testing::AssertionResult peakish(Rgb got) {
  if (got.r > 150 && got.g > 150) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got (" << got.r << "," << got.g << "," << got.b << ")";
}

// Rows inside the bars, clear of their outlines.
constexpr int kLeftRow = 27;
constexpr int kRightRow = 57;

TEST(MeterDrawing, GeometryAtTheAreaSize) {
  EXPECT_EQ(meter_scale_width(420), 360.0);
  EXPECT_EQ(meter_x_for_db(-110, 360), 48.0);
  EXPECT_EQ(meter_x_for_db(0, 360), 408.0);
  EXPECT_EQ(meter_scale_width(0), 260.0);  // allocation below the minimum: 320 wide
  EXPECT_EQ(meter_caption_text(-20.04, -110.0),
            "Stereo level meter  RMS  L -20.0 dBFS   R -110.0 dBFS   range -110 to 0 dBFS");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(meter_clamp_db(nan), -110.0);
  EXPECT_EQ(meter_clamp_db(-300.0), -110.0);
  EXPECT_EQ(meter_clamp_db(6.0), 0.0);
}

TEST(MeterDrawing, SilenceLeavesBothTracksEmptyWithPeaksAtTheLeftEdge) {
  MeterSurface s(420, 96);
  s.draw(MeterLevels{}, 420, 96);
  for (int x : {60, 100, 230, 400}) {
    EXPECT_TRUE(near(s.at(x, kLeftRow), kTrack)) << x;
    EXPECT_TRUE(near(s.at(x, kRightRow), kTrack)) << x;
  }
  // Peak marker at x = 47 (two pixels wide, half covered by the outline at 48).
  EXPECT_TRUE(peakish(s.at(47, kLeftRow)));
  EXPECT_TRUE(peakish(s.at(47, kRightRow)));
  EXPECT_TRUE(near(s.at(300, 76), kBackground));
  EXPECT_TRUE(near(s.at(415, 42), kBackground));
}

TEST(MeterDrawing, FullScaleFillsBothBarsWithThePeakAtTheRightEnd) {
  MeterSurface s(420, 96);
  s.draw(MeterLevels{0.0, 0.0, 0.0, 0.0}, 420, 96);
  for (int x : {50, 200, 405}) {
    EXPECT_TRUE(near(s.at(x, kLeftRow), kLeftFill)) << x;
    EXPECT_TRUE(near(s.at(x, kRightRow), kRightFill)) << x;
  }
  EXPECT_TRUE(peakish(s.at(407, kLeftRow)));  // 407..409, half under the outline at 408
  EXPECT_TRUE(near(s.at(412, kLeftRow), kBackground));
}

TEST(MeterDrawing, MidLevelsFillTheirShareAndPlaceThePeak) {
  MeterSurface s(420, 96);
  // Left RMS -55 dB: half the scale, 180 px from x = 48; peak -20 dB at x = 341.5.
  // Right RMS -82.5 dB: a quarter, 90 px; peak above full scale drawn at 0 dB.
  s.draw(MeterLevels{-55.0, -82.5, -20.0, 3.0}, 420, 96);
  EXPECT_TRUE(near(s.at(227, kLeftRow), kLeftFill));
  EXPECT_TRUE(near(s.at(229, kLeftRow), kTrack));
  EXPECT_TRUE(near(s.at(342, kLeftRow), kPeak));
  EXPECT_TRUE(near(s.at(340, kLeftRow), kTrack));
  EXPECT_TRUE(near(s.at(345, kLeftRow), kTrack));
  EXPECT_TRUE(near(s.at(137, kRightRow), kRightFill));
  EXPECT_TRUE(near(s.at(139, kRightRow), kTrack));
  EXPECT_TRUE(peakish(s.at(407, kRightRow)));
}

TEST(MeterDrawing, LevelsThatAreNotNumbersDrawAsSilence) {
  MeterSurface s(420, 96);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  s.draw(MeterLevels{nan, nan, nan, nan}, 420, 96);
  EXPECT_TRUE(near(s.at(100, kLeftRow), kTrack));
  EXPECT_TRUE(near(s.at(100, kRightRow), kTrack));
  EXPECT_TRUE(peakish(s.at(47, kLeftRow)));
}

TEST(MeterDrawing, ScaleLinesAndTheirLabelsSitWhereTheGridSays) {
  MeterSurface s(420, 96);
  s.draw(MeterLevels{}, 420, 96);
  // Between the bars (y 40..46) the scale lines show: -55 dB at x = 228 is a
  // fine line, -50 dB at 244.4 a coarse one; between them background.
  const Rgb fine = s.at(228, 42);
  const Rgb coarse = s.at(244, 42);
  EXPECT_GT(fine.b, kBackground.b + 4);
  EXPECT_GT(coarse.b, fine.b);
  EXPECT_TRUE(near(s.at(236, 42), kBackground));
  // Labels are drawn in the bottom rows (baseline at y = 88): some pixels
  // brighter than the background under "+0" around x = 398..410.
  int bright = 0;
  for (int y = 78; y < 92; ++y) {
    for (int x = 396; x < 412; ++x) bright += s.at(x, y).r > 100 ? 1 : 0;
  }
  EXPECT_GT(bright, 5);
}

// Cairo's and fontconfig's font caches live until exit; released here so the
// leak checker sees only what the drawing itself would leak.
class FontCacheRelease : public ::testing::Environment {
 public:
  void TearDown() override {
    cairo_debug_reset_static_data();
    FcFini();
  }
};
const auto* const kFontCacheRelease = ::testing::AddGlobalTestEnvironment(new FontCacheRelease);

}  // namespace
}  // namespace qov
