#include "vof/geometry.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>
#include <vector>

namespace oc {
namespace {

// Normalised copies: |n.x| + |n.y| + |n.z| = 1.
std::vector<coord> normalised(std::vector<coord> raw) {
  for (coord& n : raw) {
    double s = std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z);
    n = {n.x / s, n.y / s, n.z / s};
  }
  return raw;
}

// Line normals in every quadrant: axis-aligned, diagonal, skewed, near-axis.
std::vector<coord> line_normals() {
  return normalised({{1, 0, 0}, {0, -1, 0}, {1, 1, 0}, {-1, 1, 0}, {0.2, -0.8, 0},
                     {-0.7, -0.3, 0}, {0.05, 0.95, 0}, {1e-6, 1, 0}});
}

// The inside share of the rectangle [x0, x1] x [y0, y1] of the line.
double rect_area(coord n, double alpha, double x0, double x1, double y0, double y1) {
  return line_area(n.x * (x1 - x0), n.y * (y1 - y0),
                   alpha - (n.x * (x0 + x1) + n.y * (y0 + y1)) / 2);
}

TEST(LineGeometry, KnownValues) {
  EXPECT_DOUBLE_EQ(line_area(1, 0, 0.25), 0.75);
  EXPECT_DOUBLE_EQ(line_area(0.5, 0.5, 0), 0.5);
  EXPECT_DOUBLE_EQ(line_alpha(0.75, {1, 0, 0}), 0.25);
  EXPECT_DOUBLE_EQ(line_alpha(0, {0.5, 0.5, 0}), -0.5);
  EXPECT_DOUBLE_EQ(line_alpha(1, {0.5, -0.5, 0}), 0.5);
  // Out-of-range fractions are clamped.
  EXPECT_DOUBLE_EQ(line_alpha(-0.3, {0.2, 0.8, 0}), line_alpha(0, {0.2, 0.8, 0}));
  EXPECT_DOUBLE_EQ(line_alpha(1.7, {0.2, 0.8, 0}), line_alpha(1, {0.2, 0.8, 0}));
  // Corner triangle u / 2 + w / 2 < 1/8 of the corner frame: area 1/32.
  EXPECT_NEAR(line_area(0.5, 0.5, 0.125 - 0.5), 1. / 32, 1e-15);
  // A zero normal: everything or nothing.
  EXPECT_EQ(line_area(0, 0, 0.2), 1);
  EXPECT_EQ(line_area(0, 0, -0.2), 0);
}

TEST(LineGeometry, AlphaAndAreaRoundTrip) {
  for (coord n : line_normals())
    for (int i = 0; i <= 200; i++) {
      double c = i / 200.;
      double alpha = line_alpha(c, n);
      EXPECT_NEAR(line_area(n.x, n.y, alpha), c, 1e-9) << n.x << " " << n.y << " c " << c;
      // Independent check: the quadrants of the cell add up.
      double sum = (rect_area(n, alpha, -0.5, 0, -0.5, 0) + rect_area(n, alpha, 0, 0.5, -0.5, 0) +
                    rect_area(n, alpha, -0.5, 0, 0, 0.5) + rect_area(n, alpha, 0, 0.5, 0, 0.5)) / 4;
      EXPECT_NEAR(sum, c, 1e-9);
    }
}

TEST(LineGeometry, LengthAndCentreOfSegment) {
  coord p;
  EXPECT_EQ(line_length_center({1, 0, 0}, 0, p), 1);
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 0);
  EXPECT_EQ(line_length_center({0.5, 0.5, 0}, 2, p), 0);  // misses the square
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 0);
  // The diagonal x + y = 0: length sqrt 2 in the corner frame of the
  // normal, midpoint at the centre.
  EXPECT_NEAR(line_length_center({0.5, 0.5, 0}, 0, p), std::sqrt(2.), 1e-15);
  EXPECT_NEAR(p.x, 0, 1e-15);
  EXPECT_NEAR(p.y, 0, 1e-15);
  // A normal pointing down-left: -x/2 - y/2 = 1/4 is x + y = -1/2, the
  // segment from (0, -1/2) to (-1/2, 0).
  double L = line_length_center({-0.5, -0.5, 0}, 0.25, p);
  EXPECT_NEAR(p.x, -0.25, 1e-15);
  EXPECT_NEAR(p.y, -0.25, 1e-15);
  EXPECT_NEAR(L, std::sqrt(0.5), 1e-15);
}

// The centroid of the inside of a line by summing sub-rectangles.
coord numeric_line_center(coord n, double alpha) {
  const int m = 400;
  double sx = 0, sy = 0, sa = 0;
  for (int i = 0; i < m; i++)
    for (int j = 0; j < m; j++) {
      double x0 = -0.5 + double(i) / m, y0 = -0.5 + double(j) / m;
      double w = rect_area(n, alpha, x0, x0 + 1. / m, y0, y0 + 1. / m);
      sx += w * (x0 + 0.5 / m);
      sy += w * (y0 + 0.5 / m);
      sa += w;
    }
  return {sx / sa, sy / sa, 0};
}

TEST(LineGeometry, CentreOfInside) {
  coord p;
  line_center({0.5, 0.5, 0}, -0.5, 0, p);
  EXPECT_EQ(p.x, -0.5);
  EXPECT_EQ(p.y, -0.5);
  EXPECT_EQ(p.z, 0);
  line_center({0.5, 0.5, 0}, 0.5, 1, p);
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 0);
  for (double a0 : {0.05, 0.25, 0.5}) {
    line_center({0.5, 0.5, 0}, a0 - 0.5, 2 * a0 * a0, p);
    EXPECT_NEAR(p.x, 2 * a0 / 3 - 0.5, 1e-14);
    EXPECT_NEAR(p.y, 2 * a0 / 3 - 0.5, 1e-14);
  }
  for (coord n : line_normals())
    for (double c : {0.1, 0.4, 0.75}) {
      double alpha = line_alpha(c, n);
      line_center(n, alpha, c, p);
      coord q = numeric_line_center(n, alpha);
      EXPECT_NEAR(p.x, q.x, 2e-3) << n.x << " " << n.y << " c " << c;
      EXPECT_NEAR(p.y, q.y, 2e-3) << n.x << " " << n.y << " c " << c;
    }
}

#if OCULEN_DIMENSION == 3

// Plane normals in several octants, covering every branch of plane_alpha.
std::vector<coord> plane_normals() {
  return normalised({{1, 0, 0}, {0, -1, 0}, {0, 0, 1}, {1, 1, 1}, {-1, 1, -1}, {1, 1, 0},
                     {0.1, 0.3, 0.6}, {-0.3, 0.3, 0.4}, {0.2, -0.7, 0.1}, {0.05, 0.05, 0.9},
                     {0.45, 0.45, 0.1}, {-0.6, -0.25, 0.15}, {1e-6, 0.5, 0.5}});
}

// The inside share of a box, by slices of the line cut (independent of the
// plane formulas).
double sliced_volume(coord n, double alpha) {
  const int m = 2000;
  double v = 0;
  for (int i = 0; i < m; i++) {
    double z = -0.5 + (i + 0.5) / m;
    v += line_area(n.x, n.y, alpha - n.z * z);
  }
  return v / m;
}

TEST(PlaneGeometry, KnownValues) {
  for (coord n : plane_normals()) {
    EXPECT_DOUBLE_EQ(plane_alpha(0, n), -0.5);
    EXPECT_DOUBLE_EQ(plane_alpha(1, n), 0.5);
    EXPECT_DOUBLE_EQ(plane_alpha(-0.3, n), -0.5);
    EXPECT_DOUBLE_EQ(plane_alpha(1.7, n), 0.5);
    EXPECT_NEAR(plane_alpha(0.5, n), 0, 1e-12);
  }
  EXPECT_EQ(plane_volume({0, 0, 0}, 0.2), 1);
  EXPECT_EQ(plane_volume({0, 0, 0}, -0.2), 0);
  EXPECT_DOUBLE_EQ(plane_volume({1, 0, 0}, 0.25), 0.75);
  EXPECT_DOUBLE_EQ(plane_volume({-1, 0, 0}, 0.25), 0.75);
  // The corner tetrahedron x + y + z < 1/2 of the corner frame: 1/48.
  EXPECT_NEAR(plane_volume({1. / 3, 1. / 3, 1. / 3}, 1. / 6 - 0.5), 1. / 48, 1e-15);
  // Two equal components and a zero one: the diagonal plane through the
  // centre halves the cell.
  EXPECT_DOUBLE_EQ(plane_volume({0.5, 0.5, 0}, 0), 0.5);
  EXPECT_DOUBLE_EQ(plane_volume({0, -0.5, 0.5}, 0), 0.5);
  // plane_volume normalises by itself.
  EXPECT_NEAR(plane_volume({3, 0, 0}, 0.75), 0.75, 1e-15);
}

TEST(PlaneGeometry, AlphaAndVolumeRoundTrip) {
  for (coord n : plane_normals())
    for (int i = 0; i <= 200; i++) {
      double c = i / 200.;
      double alpha = plane_alpha(c, n);
      EXPECT_NEAR(plane_volume(n, alpha), c, 1e-10) << n.x << " " << n.y << " " << n.z << " c " << c;
    }
  // Against slices: the volume formulas themselves.
  for (coord n : plane_normals())
    for (double alpha : {-0.45, -0.3, -0.1, 0.02, 0.2, 0.41}) {
      double s = sliced_volume(n, alpha);
      EXPECT_NEAR(plane_volume(n, alpha), s, 2e-6) << n.x << " " << n.y << " " << n.z << " a " << alpha;
      EXPECT_NEAR(plane_volume({2 * n.x, 2 * n.y, 2 * n.z}, 2 * alpha), s, 2e-6);
    }
}

TEST(PlaneGeometry, RectangleFraction) {
  for (coord n : plane_normals())
    for (double alpha : {-0.3, 0.0, 0.17}) {
      EXPECT_DOUBLE_EQ(rectangle_fraction(n, alpha, {-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}),
                       plane_volume(n, alpha));
      // The eight octants add up to the cell.
      double sum = 0;
      for (int o = 0; o < 8; o++) {
        coord a = {o & 4 ? 0. : -0.5, o & 2 ? 0. : -0.5, o & 1 ? 0. : -0.5};
        sum += rectangle_fraction(n, alpha, a, {a.x + 0.5, a.y + 0.5, a.z + 0.5}) / 8;
      }
      EXPECT_NEAR(sum, plane_volume(n, alpha), 1e-9) << n.x << " " << n.y << " " << n.z << " a " << alpha;
    }
}

TEST(PlaneGeometry, FacetsOfAxisPlane) {
  coord p[12];
  ASSERT_EQ(facets({1, 0, 0}, 0, p), 4);
  const coord expected[4] = {{0, -0.5, -0.5}, {0, 0.5, -0.5}, {0, 0.5, 0.5}, {0, -0.5, 0.5}};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(p[i].x, expected[i].x) << i;
    EXPECT_EQ(p[i].y, expected[i].y) << i;
    EXPECT_EQ(p[i].z, expected[i].z) << i;
  }
  ASSERT_EQ(facets({1, 0, 0}, 0, p, 2), 4);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(p[i].y, 2 * expected[i].y) << i;
    EXPECT_EQ(p[i].z, 2 * expected[i].z) << i;
  }
  EXPECT_EQ(facets({0.2, 0.3, 0.5}, 2, p), 0);
  EXPECT_EQ(facets({-0.2, 0.3, -0.5}, -2, p), 0);
}

// Area (by a fan of triangles) and centroid of a convex polygon.
double polygon_area(const coord* p, int m, coord& centre) {
  double area = 0;
  centre = {0, 0, 0};
  for (int i = 1; i + 1 < m; i++) {
    coord u = {p[i].x - p[0].x, p[i].y - p[0].y, p[i].z - p[0].z};
    coord v = {p[i + 1].x - p[0].x, p[i + 1].y - p[0].y, p[i + 1].z - p[0].z};
    coord w = {u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
    double t = std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z) / 2;
    area += t;
    centre.x += t * (p[0].x + p[i].x + p[i + 1].x) / 3;
    centre.y += t * (p[0].y + p[i].y + p[i + 1].y) / 3;
    centre.z += t * (p[0].z + p[i].z + p[i + 1].z) / 3;
  }
  if (area > 0) centre = {centre.x / area, centre.y / area, centre.z / area};
  return area;
}

TEST(PlaneGeometry, FacetsThroughACorner) {
  // x + y + z = -3/2 touches only the corner (-1/2, -1/2, -1/2), which is
  // the first end of three edges: a degenerate triangle.
  coord p[12];
  ASSERT_EQ(facets({1, 1, 1}, -1.5, p), 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(p[i].x, -0.5);
    EXPECT_EQ(p[i].y, -0.5);
    EXPECT_EQ(p[i].z, -0.5);
  }
  // x + y + z = 1/2 passes through the corners (1/2, -1/2, 1/2),
  // (1/2, 1/2, -1/2) and (-1/2, 1/2, 1/2): the polygon is that triangle,
  // exactly.
  int m = facets({1, 1, 1}, 0.5, p);
  ASSERT_EQ(m, 3);
  std::set<std::array<double, 3>> corners;
  for (int i = 0; i < m; i++) corners.insert({p[i].x, p[i].y, p[i].z});
  EXPECT_EQ(corners, (std::set<std::array<double, 3>>{
                         {0.5, -0.5, 0.5}, {0.5, 0.5, -0.5}, {-0.5, 0.5, 0.5}}));
}

TEST(PlaneGeometry, FacetPolygonMatchesAreaAndCentroid) {
  for (coord n : plane_normals())
    for (double c : {0.01, 0.1, 0.3, 0.5, 0.8, 0.97}) {
      double alpha = plane_alpha(c, n);
      coord p[12];
      int m = facets(n, alpha, p);
      ASSERT_GE(m, 3) << n.x << " " << n.y << " " << n.z << " c " << c;
      ASSERT_LE(m, 6);
      for (int i = 0; i < m; i++) {
        EXPECT_NEAR(n.x * p[i].x + n.y * p[i].y + n.z * p[i].z, alpha, 1e-8);
        double far = std::max({std::fabs(p[i].x), std::fabs(p[i].y), std::fabs(p[i].z)});
        EXPECT_NEAR(far, 0.5, 1e-12);  // on the surface of the cube
      }
      // Consecutive corners share a face of the cube: the polygon is in order.
      for (int i = 0; i < m; i++) {
        const coord &a = p[i], &b = p[(i + 1) % m];
        bool shared = (std::fabs(a.x) > 0.5 - 1e-12 && std::fabs(a.x - b.x) < 1e-12) ||
                      (std::fabs(a.y) > 0.5 - 1e-12 && std::fabs(a.y - b.y) < 1e-12) ||
                      (std::fabs(a.z) > 0.5 - 1e-12 && std::fabs(a.z - b.z) < 1e-12);
        EXPECT_TRUE(shared) << i;
      }
      coord centre, q;
      double area = polygon_area(p, m, centre);
      // Near-axis branches measure the area in cell units of the
      // normalised normal; skip the tilted normal with a tiny component.
      if (std::fabs(n.x) < 1e-4 || std::fabs(n.y) < 1e-4 || std::fabs(n.z) < 1e-4) continue;
      EXPECT_NEAR(plane_area_center(n, alpha, q), area, 1e-7)
          << n.x << " " << n.y << " " << n.z << " c " << c;
      EXPECT_NEAR(q.x, centre.x, 1e-7);
      EXPECT_NEAR(q.y, centre.y, 1e-7);
      EXPECT_NEAR(q.z, centre.z, 1e-7);
    }
}

TEST(PlaneGeometry, PlanesThroughCornersAndEdges) {
  // The diagonal plane x = y holds two edges of the cube.
  coord p[12], centre, q;
  int m = facets({0.5, -0.5, 0}, 0, p);
  ASSERT_EQ(m, 4);
  EXPECT_NEAR(polygon_area(p, m, centre), std::sqrt(2.), 1e-7);
  // Normals of small integer components and constants at the corner
  // values, where edges and corners lie on the plane: whenever the plane
  // crosses the inside of the cube, its polygon has distinct points on the
  // plane and the area and centroid of the closed form.
  for (int a = -2; a <= 2; a++)
    for (int b = -2; b <= 2; b++)
      for (int c = -2; c <= 2; c++) {
        double s = std::abs(a) + std::abs(b) + std::abs(c);
        if (s == 0) continue;
        coord n = {a / s, b / s, c / s};
        for (int corner = 0; corner < 8; corner++) {
          double alpha = (corner & 4 ? n.x : -n.x) / 2 + (corner & 2 ? n.y : -n.y) / 2 +
                         (corner & 1 ? n.z : -n.z) / 2;
          if (std::fabs(alpha) >= 0.5 - 1e-12) continue;  // touches the cube only
          m = facets(n, alpha, p);
          ASSERT_GE(m, 3) << a << " " << b << " " << c << " alpha " << alpha;
          ASSERT_LE(m, 6) << a << " " << b << " " << c << " alpha " << alpha;
          for (int i = 0; i < m; i++) {
            EXPECT_NEAR(n.x * p[i].x + n.y * p[i].y + n.z * p[i].z, alpha, 1e-12)
                << a << " " << b << " " << c << " alpha " << alpha << " point " << i;
            for (int j = i + 1; j < m; j++)
              EXPECT_GT(std::fabs(p[i].x - p[j].x) + std::fabs(p[i].y - p[j].y) +
                            std::fabs(p[i].z - p[j].z),
                        1e-6)
                  << a << " " << b << " " << c << " alpha " << alpha << " points " << i << " " << j;
          }
          double area = polygon_area(p, m, centre);
          EXPECT_NEAR(plane_area_center(n, alpha, q), area, 1e-7)
              << a << " " << b << " " << c << " alpha " << alpha;
          EXPECT_NEAR(q.x, centre.x, 1e-7);
          EXPECT_NEAR(q.y, centre.y, 1e-7);
          EXPECT_NEAR(q.z, centre.z, 1e-7);
        }
      }
}

TEST(PlaneGeometry, AreaCentreEdgeCases) {
  coord p;
  EXPECT_EQ(plane_area_center({0, 0, 1}, 0.25, p), 1);
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 0);
  EXPECT_EQ(p.z, 0.25);
  EXPECT_EQ(plane_area_center({0.2, 0.3, 0.5}, 0.6, p), 0);
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 0);
  EXPECT_EQ(p.z, 0);
  // An axis plane: area 1 centred on the plane.
  EXPECT_EQ(plane_area_center({1, 0, 0}, -0.2, p), 1);
  EXPECT_NEAR(p.x, -0.2, 1e-15);
  EXPECT_EQ(p.y, 0);
}

// The centroid of the inside of a plane from the centroids of its slices
// across z (the line functions are checked on their own above).
coord numeric_plane_center(coord n, double alpha) {
  const int m = 1000;
  double sx = 0, sy = 0, sz = 0, total = 0;
  for (int i = 0; i < m; i++) {
    double z = -0.5 + (i + 0.5) / m;
    coord n2 = {n.x, n.y, 0};
    double a = line_area(n.x, n.y, alpha - n.z * z);
    if (a == 0) continue;
    coord q;
    line_center(n2, alpha - n.z * z, a, q);
    sx += a * q.x;
    sy += a * q.y;
    sz += a * z;
    total += a;
  }
  return {sx / total, sy / total, sz / total};
}

TEST(PlaneGeometry, CentreOfInside) {
  coord p;
  plane_center({0.2, 0.3, 0.5}, 0.1, 0, p);
  EXPECT_EQ(p.x, -0.5);
  EXPECT_EQ(p.y, -0.5);
  EXPECT_EQ(p.z, -0.5);
  plane_center({0.2, 0.3, 0.5}, 0.6, 1, p);
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.z, 0);
  // The corner tetrahedron: centroid at a quarter of its legs.
  double a0 = 0.2;
  coord n = {1. / 3, 1. / 3, 1. / 3};
  plane_center(n, a0 - 0.5, plane_volume(n, a0 - 0.5), p);
  EXPECT_NEAR(p.x, a0 / (4 * n.x) - 0.5, 1e-14);
  for (coord n : plane_normals())
    for (double c : {0.05, 0.35, 0.8}) {
      double alpha = plane_alpha(c, n);
      plane_center(n, alpha, c, p);
      coord q = numeric_plane_center(n, alpha);
      EXPECT_NEAR(p.x, q.x, 2e-3) << n.x << " " << n.y << " " << n.z << " c " << c;
      EXPECT_NEAR(p.y, q.y, 2e-3) << n.x << " " << n.y << " " << n.z << " c " << c;
      EXPECT_NEAR(p.z, q.z, 2e-3) << n.x << " " << n.y << " " << n.z << " c " << c;
    }
}

TEST(PlaneGeometry, CubeTables) {
  // Every edge joins two corners that differ along one axis, and every
  // successor of an edge shares a corner with it... or a face: it lies on
  // one of the two faces of the cube that contain the edge.
  for (int e = 0; e < 12; e++) {
    int differ = 0;
    for (int a = 0; a < 3; a++) differ += cube_edge[e][0][a] != cube_edge[e][1][a];
    EXPECT_EQ(differ, 1) << e;
    for (int o = 0; o < 2; o++)
      for (int k = 0; k < 3; k++) {
        int f = cube_connect[e][o][k];
        bool common_face = false;
        for (int a = 0; a < 3; a++)
          if (cube_edge[e][0][a] == cube_edge[e][1][a] && cube_edge[f][0][a] == cube_edge[f][1][a] &&
              cube_edge[e][0][a] == cube_edge[f][0][a])
            common_face = true;
        EXPECT_TRUE(common_face) << e << " " << o << " " << f;
      }
  }
}

#else

TEST(LineGeometry, RectangleFraction) {
  for (coord n : line_normals())
    for (double alpha : {-0.3, 0.0, 0.17}) {
      EXPECT_DOUBLE_EQ(rectangle_fraction(n, alpha, {-0.5, -0.5, 0}, {0.5, 0.5, 0}),
                       line_area(n.x, n.y, alpha));
      EXPECT_DOUBLE_EQ(rectangle_fraction(n, alpha, {0, -0.5, 0}, {0.5, 0, 0}),
                       rect_area(n, alpha, 0, 0.5, -0.5, 0));
    }
}

TEST(LineGeometry, FacetsOfTheSquare) {
  coord p[2];
  ASSERT_EQ(facets({1, 0, 0}, 0, p), 2);
  EXPECT_EQ(p[0].x, 0);
  EXPECT_EQ(p[0].y, -0.5);
  EXPECT_EQ(p[1].x, 0);
  EXPECT_EQ(p[1].y, 0.5);
  // Through a corner that ends the two first sides tried.
  ASSERT_EQ(facets({0.5, 0.5, 0}, -0.5, p), 2);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(p[i].x, -0.5);
    EXPECT_EQ(p[i].y, -0.5);
  }
  // The diagonal y = x crosses the square from corner to corner.
  ASSERT_EQ(facets({-0.5, 0.5, 0}, 0, p), 2);
  EXPECT_EQ(p[0].x, -0.5);
  EXPECT_EQ(p[0].y, -0.5);
  EXPECT_EQ(p[1].x, 0.5);
  EXPECT_EQ(p[1].y, 0.5);
  EXPECT_EQ(facets({0.5, 0.5, 0}, 1, p), 0);
  EXPECT_EQ(facets({-0.3, 0.7, 0}, -1, p), 0);
  EXPECT_EQ(facets({1e-5, 1e-5, 0}, 0, p), 0);
  // The segment's length and midpoint agree with line_length_center.
  for (coord n : line_normals())
    for (double c : {0.1, 0.5, 0.9}) {
      double alpha = line_alpha(c, n);
      ASSERT_EQ(facets(n, alpha, p), 2) << n.x << " " << n.y << " c " << c;
      coord mid;
      double L = line_length_center(n, alpha, mid);
      if (std::fabs(n.x) < 1e-4 || std::fabs(n.y) < 1e-4) continue;
      EXPECT_NEAR(std::hypot(p[1].x - p[0].x, p[1].y - p[0].y), L, 1e-12)
          << n.x << " " << n.y << " c " << c << " " << p[0].x << "," << p[0].y << " " << p[1].x
          << "," << p[1].y;
      EXPECT_NEAR((p[0].x + p[1].x) / 2, mid.x, 1e-12);
      EXPECT_NEAR((p[0].y + p[1].y) / 2, mid.y, 1e-12);
    }
}

#endif

}  // namespace
}  // namespace oc
