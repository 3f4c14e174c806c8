// The marching-cubes tables and polygoniser.
#include "gl/polygonize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace oc {
namespace {

TEST(MarchingCubesTablesTest, EveryCutEdgeIsUsedAndNoOther) {
  EXPECT_EQ(0x0, edgeTable[0]);
  EXPECT_EQ(0x109, edgeTable[1]);
  EXPECT_EQ(0x203, edgeTable[2]);
  EXPECT_EQ(0x30a, edgeTable[3]);
  EXPECT_EQ(0x406, edgeTable[4]);
  for (int i = 0; i < 256; i++) {
    // Collects one bit for each edge named before the -1 end mark. Row 1 must name edges 0, 3 and
    // 8, since 1 + 8 + 256 = 0x109. The bound n < 16 keeps the walk inside the row if the mark is
    // absent.
    int used = 0, n = 0;
    while (n < 16 && triTable[i][n] != -1) used |= 1 << triTable[i][n++];
    EXPECT_EQ(edgeTable[i], used) << i;
    EXPECT_EQ(0, n % 3) << i;
    // Five triangles of three edges are the limit, which leaves entry 15 for the end mark.
    EXPECT_LE(n, 15) << i;
    for (int k = n; k < 16; k++) EXPECT_EQ(-1, triTable[i][k]) << i;
    // The complement cuts the same edges.
    EXPECT_EQ(edgeTable[i], edgeTable[255 - i]) << i;
  }
  EXPECT_EQ(-1, triTable[0][0]);
  EXPECT_EQ(-1, triTable[255][0]);
}

struct Point {
  double x, y, z;
};

void expect_triangle(const double t[3][3], const Point (&want)[3]) {
  for (int k = 0; k < 3; k++) {
    EXPECT_DOUBLE_EQ(want[k].x, t[k][0]) << "point " << k;
    EXPECT_DOUBLE_EQ(want[k].y, t[k][1]) << "point " << k;
    EXPECT_DOUBLE_EQ(want[k].z, t[k][2]) << "point " << k;
  }
}

TEST(PolygonizeTest, NoCornerOrEveryCornerBelowGivesNothing) {
  double t[5][3][3];
  const double above[8] = {1, 1, 1, 1, 1, 1, 1, 1}, below[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, polygonize(above, t, 0.5));
  EXPECT_EQ(0, polygonize(below, t, 0.5));
  EXPECT_EQ(0, polygonize(above, t, 1.0));  // at iso is not below
  // Comparisons with NaN are false, so no corner counts as below and the result is that of a cell
  // wholly above.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double nans[8] = {nan, nan, nan, nan, nan, nan, nan, nan};
  EXPECT_EQ(0, polygonize(nans, t, 0.5));
}

TEST(PolygonizeTest, OneCornerCases) {
  // v0 and v1 are the values at corners 0 and 1; the other six are 1, so only corner 0 is below
  // 0.5. From 0 to 1 the level is crossed halfway, at x = 0 in a cell running from -0.5 to 0.5.
  struct Case {
    double v0, v1;
    Point want[3];
  } cases[] = {
      {0, 1, {{0, -0.5, -0.5}, {-0.5, 0, -0.5}, {-0.5, -0.5, 0}}},
      // Edge 0 passes iso at corner 1 exactly.
      {0, 0.5, {{0.5, -0.5, -0.5}, {-0.5, 0, -0.5}, {-0.5, -0.5, 0}}},
      // Corner 0 within 1e-10 of iso: every point collapses onto it.
      {0.5 - 1e-12, 1, {{-0.5, -0.5, -0.5}, {-0.5, -0.5, -0.5}, {-0.5, -0.5, -0.5}}},
  };
  for (const Case& c : cases) {
    const double v[8] = {c.v0, c.v1, 1, 1, 1, 1, 1, 1};
    double t[5][3][3];
    ASSERT_EQ(1, polygonize(v, t, 0.5)) << c.v0 << " " << c.v1;
    expect_triangle(t[0], c.want);
  }
}

TEST(PolygonizeTest, ComplementKeepsTheTableOrder) {
  // The cut edges are those of index 1, but the last two points swap places, which reverses the
  // winding.
  const double v[8] = {1, 0, 0, 0, 0, 0, 0, 0};  // index 254
  double t[5][3][3];
  ASSERT_EQ(1, polygonize(v, t, 0.5));
  // Edges 0, 3, 8.
  expect_triangle(t[0], {{0, -0.5, -0.5}, {-0.5, -0.5, 0}, {-0.5, 0, -0.5}});
}

TEST(PolygonizeTest, PointsLieOnCutEdgesAtTheInterpolatedLevel) {
  // A plane x + 2y + 3z = c through the cell: every point satisfies it.
  const double corner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1},
                               {0, 1, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}};
  double v[8];
  // The values run from 0 to 6 and each iso lies strictly between, so the surface must cut the
  // cell. The field is linear along an edge, so interpolation is exact up to rounding.
  for (int k = 0; k < 8; k++) v[k] = corner[k][0] + 2 * corner[k][1] + 3 * corner[k][2];
  for (double iso : {0.3, 1.7, 2.9, 4.4, 5.8}) {
    double t[5][3][3];
    const int n = polygonize(v, t, iso);
    EXPECT_GE(n, 1) << iso;
    for (int i = 0; i < n; i++)
      for (auto& p : t[i]) {
        EXPECT_NEAR(iso, (p[0] + 0.5) + 2 * (p[1] + 0.5) + 3 * (p[2] + 0.5), 1e-12);
        for (double c : p) EXPECT_LE(std::fabs(c), 0.5);
      }
  }
}

TEST(PolygonizeTest, TriangleCountsFollowTheTable) {
  int most = 0;
  for (int index = 1; index < 255; index++) {
    double v[8];
    // A set bit puts its corner below 0.5, so the cell's case number equals index: 5 lowers
    // corners 0 and 2.
    for (int k = 0; k < 8; k++) v[k] = (index >> k) & 1 ? 0 : 1;
    double t[5][3][3];
    const int n = polygonize(v, t, 0.5);
    int want = 0;
    while (triTable[index][3 * want] != -1 && want < 5) want++;
    EXPECT_EQ(want, n) << index;
    most = std::max(most, n);
  }
  // At least one case fills all five slots of t.
  EXPECT_EQ(5, most);
}

}  // namespace
}  // namespace oc
