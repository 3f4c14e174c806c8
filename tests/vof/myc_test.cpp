#include "vof/myc.h"

#include <cmath>
#include <random>

#include "vof/fractions.h"
#include "vof/geometry.h"
#include "grid_fixture.h"

namespace oc {
namespace {

// The block of exact fractions of the plane (line) n . x = alpha, x in the
// frame of the centre cell.
void planar_block(coord n, double alpha, double* b) {
  for (int i = -1; i <= 1; i++)
    for (int j = -1; j <= 1; j++)
      for (int k = dimension == 3 ? -1 : 0; k <= (dimension == 3 ? 1 : 0); k++) {
        coord lo = {i - 0.5, j - 0.5, k - 0.5}, hi = {i + 0.5, j + 0.5, k + 0.5};
        b[block_index(i, j, k)] = rectangle_fraction(n, alpha, lo, hi);
      }
}

coord normalised(coord n) {
  double t = std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z);
  return {n.x / t, n.y / t, n.z / t};
}

void expect_normal(coord got, coord want, double tolerance) {
  EXPECT_NEAR(got.x, want.x, tolerance);
  EXPECT_NEAR(got.y, want.y, tolerance);
  EXPECT_NEAR(got.z, want.z, tolerance);
}

TEST(Mycs, UniformBlock) {
  double b[block_values];
  for (double v : {0., 0.3, 1.}) {
    for (double& x : b) x = v;
#if OCULEN_DIMENSION == 3
    expect_normal(mycs_block(b), {1, 0, 0}, 0);
#else
    // The Youngs candidate (1e-30, 1e-30) wins over the flat centred one.
    expect_normal(mycs_block(b), {0.5, 0.5, 0}, 1e-15);
#endif
  }
}

TEST(Mycs, StepAcrossX) {
  // Full in the columns dx = -1 and 0, empty at dx = +1: equal leading
  // magnitudes keep the centred candidate.
  double b[block_values];
  for (int i = -1; i <= 1; i++)
    for (int j = -1; j <= 1; j++)
      for (int k = -1; k <= 1; k++) b[block_index(i, j, k)] = i < 1 ? 1 : 0;
  expect_normal(mycs_block(b), {1, 0, 0}, 1e-15);
  // The same step across -y.
  for (int i = -1; i <= 1; i++)
    for (int j = -1; j <= 1; j++)
      for (int k = -1; k <= 1; k++) b[block_index(i, j, k)] = j > -1 ? 1 : 0;
  expect_normal(mycs_block(b), {0, -1, 0}, 1e-15);
}

TEST(Mycs, PlanarInterfacesGiveTheirNormal) {
  // Interfaces through the centre cell steep enough along their leading
  // axis that every column of the block crosses them: the centred
  // candidate is exact.
#if OCULEN_DIMENSION == 3
  const coord normals[] = {{1, 0.3, 0.2}, {-0.4, 1, 0.25}, {0.1, -0.35, -1}, {1, 0, 0}};
#else
  const coord normals[] = {{1, 0.3, 0}, {-0.4, 1, 0}, {0.35, -1, 0}, {1, 0, 0}};
#endif
  for (coord raw : normals) {
    coord n = normalised(raw);
    for (double alpha : {-0.1, 0., 0.2}) {
      double b[block_values];
      planar_block(n, alpha, b);
      coord m = mycs_block(b);
      expect_normal(m, n, 1e-12);
      EXPECT_NEAR(std::fabs(m.x) + std::fabs(m.y) + std::fabs(m.z), 1, 1e-15);
    }
  }
}

TEST(Mycs, ObliqueInterfacesAreClose) {
  // A 45 degree interface: close to its normal, pointing out of the inside.
#if OCULEN_DIMENSION == 3
  const coord normals[] = {{1, 1, 0}, {1, 1, 1}, {-1, 0.7, 0.5}};
#else
  const coord normals[] = {{1, 1, 0}, {-1, 0.7, 0}};
#endif
  for (coord raw : normals) {
    coord n = normalised(raw), m;
    double b[block_values];
    planar_block(n, 0, b);
    m = mycs_block(b);
    expect_normal(m, n, 0.1);
  }
}

// Mirroring the block across x flips the normal's x component.
TEST(Mycs, MirrorSymmetry) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  for (int trial = 0; trial < 200; trial++) {
    double b[block_values], mirror[block_values];
    for (double& x : b) x = u(rng);
    for (int i = -1; i <= 1; i++)
      for (int j = -1; j <= 1; j++)
        for (int k = dimension == 3 ? -1 : 0; k <= (dimension == 3 ? 1 : 0); k++)
          mirror[block_index(-i, j, k)] = b[block_index(i, j, k)];
    coord m = mycs_block(b), r = mycs_block(mirror);
    expect_normal(r, {-m.x, m.y, m.z}, 1e-14);
    EXPECT_NEAR(std::fabs(m.x) + std::fabs(m.y) + std::fabs(m.z), 1, 1e-14);
  }
}

// mycs on the grid: the neighbourhood comes from the tree, ghost cells
// included, after the loop's stencil declaration refreshed them.
class MycsOnGrid : public GridTest {};

TEST_F(MycsOnGrid, PlanarFieldAndStencil) {
  init_grid(8);
  scalar c = new_scalar("c");
#if OCULEN_DIMENSION == 3
  coord n = normalised({1, 0.3, 0.2});
#else
  coord n = normalised({1, 0.3, 0});
#endif
  // The plane through (0.5, 0.5, 0.5) of the unit box.
  static LoopSite fill;
  Stencil(fill).write(c).run();
  foreach_leaf([&](const Point& p) {
    double h = 1. / 8;
    coord centre = {(p.i - 1.5) * h, (p.j - 1.5) * h, dimension == 3 ? (index_along(p, 2) - 1.5) * h : 0.5};
    double alpha = (n.x * (0.5 - centre.x) + n.y * (0.5 - centre.y) + n.z * (0.5 - centre.z)) / h;
    field_ref(c, p) = rectangle_fraction(n, alpha, {-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5});
  });
  static LoopSite site;
  {
    Stencil st(site);
    _stencil_mycs(Point{}, c);
    st.run();
  }
  int checked = 0;
  foreach_leaf([&](const Point& p) {
    double v = field(c, p);
    bool interior = true;
    for (int a = 0; a < dimension; a++)
      interior = interior && index_along(p, a) >= 4 && index_along(p, a) <= 7;
    if (v > 0.01 && v < 0.99 && interior) {
      expect_normal(mycs(p, c), n, 1e-12);
      checked++;
    }
  });
  EXPECT_GT(checked, 0);
}

TEST_F(MycsOnGrid, YoungsNormal) {
  init_grid(4);
  scalar c = new_scalar("c");
  static LoopSite fill, site;
  Stencil(fill).write(c).run();
  foreach_leaf([&](const Point& p) { field_ref(c, p) = 0.4; });
  {
    Stencil st(site);
    _stencil_mycs(Point{}, c);
    st.run();
  }
  Point p = at(2, 3, 3, 3);
#if OCULEN_DIMENSION == 2
  expect_normal(youngs_normal(p, c), {1, 0, 0}, 0);
  // A step across x: (1, 0).
  foreach_leaf([&](const Point& q) { val_ref(c, q) = q.i <= 3 ? 1 : 0; });
  expect_normal(youngs_normal(p, c), {1, 0, 0}, 0);
  foreach_leaf([&](const Point& q) { val_ref(c, q) = q.i + q.j <= 6 ? 1 : 0; });
  expect_normal(youngs_normal(p, c), {0.5, 0.5, 0}, 1e-15);
#else
  EXPECT_DEATH(youngs_normal(p, c), "\\./fractions:[0-9]+: Assertion `dimension == 2' failed\\.");
#endif
}

}  // namespace
}  // namespace oc
