// Colormap tables and the mapping of values to colours.
#include "colormap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace oc {
namespace {

// The rows sit on both sides of the corners where a channel starts or stops moving. Channels
// change by 1/32 per entry: blue starts at 0.5625 and reaches 1 after 14 steps, since 0.5625 +
// 14/32 = 1. Multiples of 1/32 are exact in binary, so plain equality holds.
TEST(ColormapTest, JetEntries) {
  double c[NCMAP][3];
  jet(c);
  struct Entry {
    int i;
    double r, g, b;
  } entries[] = {{0, 0, 0, 0.5625},    {14, 0, 0, 1},         {15, 0, 1 / 32., 1},
                 {46, 0, 1, 1},        {47, 1 / 32., 1, 1},   {63, 0.53125, 1, 0.5},
                 {78, 1, 1, 1 / 32.},  {79, 1, 1, 0},         {110, 1, 1 / 32., 0},
                 {111, 1, 0, 0},       {126, 0.53125, 0, 0}};
  for (const Entry& e : entries) {
    EXPECT_EQ(e.r, c[e.i][0]) << e.i;
    EXPECT_EQ(e.g, c[e.i][1]) << e.i;
    EXPECT_EQ(e.b, c[e.i][2]) << e.i;
  }
}

TEST(ColormapTest, GrayAndBlueWhiteRed) {
  double g[NCMAP][3], bwr[NCMAP][3];
  gray(g);
  blue_white_red(bwr);
  EXPECT_EQ(0, g[0][0]);
  EXPECT_EQ(1, g[126][2]);
  EXPECT_EQ(63 / 126., g[63][1]);
  EXPECT_EQ(0, bwr[0][0]);
  EXPECT_EQ(1, bwr[0][2]);
  for (int k = 0; k < 3; k++) EXPECT_EQ(1, bwr[63][k]);
  EXPECT_EQ(1, bwr[126][0]);
  EXPECT_EQ(0, bwr[126][1]);
  EXPECT_EQ(0, bwr[126][2]);
  // One entry past white, green has dropped by 1/63.
  EXPECT_EQ(62 / 63., bwr[64][1]);
}

TEST(ColormapTest, CoolWarmInterpolatesTheBaseMap) {
  double c[NCMAP][3];
  cool_warm(c);
  EXPECT_DOUBLE_EQ(0.2298057, c[0][0]);
  EXPECT_DOUBLE_EQ(0.753683153, c[0][2]);
  EXPECT_NEAR(0.705673158, c[126][0], 1e-9);
  EXPECT_NEAR(0.150232812, c[126][2], 1e-9);
  // Entry 63: x = 15.99..., close to base row 16 (the grey middle).
  EXPECT_NEAR(0.86541021, c[63][1], 1e-6);
  for (auto& e : c)
    for (double v : e) EXPECT_TRUE(v >= 0 && v <= 1);
}

TEST(ColormapTest, RandomapIsTheSameEveryTime) {
  double a[NCMAP][3], b[NCMAP][3];
  randomap(a);
  // Moves the shared generator on, so the second table can match the first only if randomap seeds
  // it again.
  rand();
  randomap(b);
  for (int i = 0; i < NCMAP; i++)
    for (int k = 0; k < 3; k++) {
      EXPECT_EQ(a[i][k], b[i][k]);
      EXPECT_TRUE(a[i][k] >= 0 && a[i][k] <= 1);
    }
  // Pins the seed and the order of draws: the first number after seeding with 0 goes to the red of
  // entry 0.
  srand(0);
  EXPECT_EQ(1 - rand() / 2147483647., a[0][0]);
}

TEST(ColormapColorTest, Values) {
  double c[NCMAP][3];
  jet(c);
  struct Case {
    double value, min, max;
    int r, g, b;
  } cases[] = {
      {0, 0, 1, 0, 0, 143},        // entry 0
      {-5, 0, 1, 0, 0, 143},       // below the range
      {1, 0, 1, 135, 0, 0},        // entry 126 exactly
      {7, 0, 1, 135, 0, 0},        // above the range
      {0.5, 0, 1, 135, 255, 127},  // entry 63
      {3, 3, 3, 0, 0, 143},        // empty range: entry 0
      {1e30, 0, 1, 0, 0, 0},       // nodata
      {1e30, 1e30, 1e30, 0, 0, 0},
      // Halfway between entries 63 and 64: (0.53125 + 0.5625) / 2 red.
      {63.5 / 126, 0, 1, int(255 * 0.546875), 255, int(255 * 0.484375)},
  };
  // Channels are scaled by 255 and truncated, not rounded: the blue 0.5 of entry 63 gives 127.5
  // and becomes 127.
  for (const Case& k : cases) {
    const PixelColor p = colormap_color(c, k.value, k.min, k.max);
    EXPECT_EQ(k.r, p.r) << k.value << " in " << k.min << ".." << k.max;
    EXPECT_EQ(k.g, p.g) << k.value;
    EXPECT_EQ(k.b, p.b) << k.value;
  }
}

TEST(ColormapColorTest, NotANumberStaysInTheTable) {
  double c[NCMAP][3];
  gray(c);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The infinite ranges also end in not-a-number, through inf / inf. Entry 1 of the gray table
  // already gives 255 / 126, or 2 after truncation, so a red of 0 rules out the later entries.
  const double cases[][3] = {{nan, 0, 1}, {0.5, nan, 1}, {0.5, 0, nan}, {0.5, -inf, inf}, {inf, 0, inf}};
  for (const auto& k : cases) {
    const PixelColor p = colormap_color(c, k[0], k[1], k[2]);
    EXPECT_EQ(0, p.r) << k[0] << " " << k[1] << " " << k[2];
  }
  // With finite bounds, infinity is merely above the range and takes the last entry.
  EXPECT_EQ(255, colormap_color(c, inf, 0, 1).r);
}

}  // namespace
}  // namespace oc
