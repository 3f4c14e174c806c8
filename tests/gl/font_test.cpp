// The built-in stroke font data.
#include "gl/og_stroke_mono_roman.h"

#include <gtest/gtest.h>

#include <string>

namespace oc {
namespace {

// Walks the whole table once, gathering totals and the bounding box, and compares them at the end.
// The 96 glyphs are the codes 32 to 127; the 32 codes below them must be null.
TEST(StrokeFontTest, CountsAndExtent) {
  const StrokeFont& f = ogStrokeMonoRoman;
  EXPECT_EQ(std::string("MonoRoman"), f.name);
  EXPECT_EQ(128, f.count);
  EXPECT_FLOAT_EQ(152.381f, f.height);
  int glyphs = 0, strips = 0, points = 0;
  // The extremes start inverted, so the first point replaces both bounds on each axis.
  float xmin = 1e9f, xmax = -1e9f, ymin = 1e9f, ymax = -1e9f;
  for (int c = 0; c < f.count; c++) {
    const StrokeCharacter* g = f.chars[c];
    if (c < 32) {
      EXPECT_EQ(nullptr, g) << c;
      continue;
    }
    // An assertion and not an expectation, because the next lines read through g.
    ASSERT_NE(nullptr, g) << c;
    glyphs++;
    EXPECT_FLOAT_EQ(104.762f, g->advance) << c;
    strips += g->nstrips;
    for (int s = 0; s < g->nstrips; s++) {
      const StrokeLineStrip& strip = g->strips[s];
      EXPECT_GE(strip.npoints, 2) << c;
      points += strip.npoints;
      for (int p = 0; p < strip.npoints; p++) {
        xmin = std::min(xmin, strip.points[p].x), xmax = std::max(xmax, strip.points[p].x);
        ymin = std::min(ymin, strip.points[p].y), ymax = std::max(ymax, strip.points[p].y);
      }
    }
  }
  EXPECT_EQ(96, glyphs);
  EXPECT_EQ(188, strips);
  EXPECT_EQ(1086, points);
  EXPECT_GE(xmin, 0);
  EXPECT_LE(xmax, 104.762f);
  EXPECT_FLOAT_EQ(-33.3333f, ymin);
  EXPECT_FLOAT_EQ(119.048f, ymax);
  // Space counts among the 96 glyphs: it has an entry with an advance but no strips.
  EXPECT_EQ(0, f.chars[' ']->nstrips);
}

}  // namespace
}  // namespace oc
