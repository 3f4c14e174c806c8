#include "vof/fractions.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vof/geometry.h"
#include "grid/tree-common.h"
#include "grid_fixture.h"
#include "vof/myc.h"

namespace oc {
namespace {

// Lower-vertex (or cell-centre, with shift 0.5) coordinates of a point.
coord position(const Point& p, double shift) {
  double h = std::ldexp(L0, -p.level);
  return {X0 + (p.i - GHOSTS + shift) * h, Y0 + (p.j - GHOSTS + shift) * h,
          dimension == 3 ? Z0 + (index_along(p, 2) - GHOSTS + shift) * h : 0};
}

double cell_size(const Point& p) { return std::ldexp(L0, -p.level); }

// A vertex field from a function of the vertex position.
template <class F>
void fill_vertices(scalar phi, F f) {
  static LoopSite site;
  Stencil(site, 0, true).write(phi).run();
  foreach_vertex([&](const Point& v) { field_ref(phi, v) = f(position(v, 0), v); });
}

// A cell field from a function of the cell.
template <class F>
void fill_cells(scalar c, F f) {
  static LoopSite site;
  Stencil(site).write(c).run();
  foreach_leaf([&](const Point& p) { field_ref(c, p) = f(p); });
}

double volume(scalar c) {
  double v = 0;
  foreach_leaf([&](const Point& p) { v += val(c, p) * std::pow(cell_size(p), dimension); });
  return v;
}

std::string capture(scalar c, vector s) {
  char* text = nullptr;
  size_t size = 0;
  FILE* fp = open_memstream(&text, &size);
  output_facets(c, fp, s);
  fclose(fp);
  std::string out(text, size);
  free(text);
  return out;
}

class Fractions : public GridTest {};

TEST_F(Fractions, EverythingInside) {
  init_grid(4);
  scalar phi = new_vertex_scalar("phi"), c = new_scalar("c");
  vector s = new_face_vector("s");
  fill_vertices(phi, [](coord, const Point&) { return 1.; });
  fractions(phi, c, s, 0);
  foreach_leaf([&](const Point& p) { EXPECT_EQ(val(c, p), 1); });
  foreach_face([&](const Point& p, int bits) {
    for (int a = 0; a < dimension; a++)
      if (bits & (1 << a)) {
        EXPECT_EQ(val(s[a], p), 1);
      }
  });
}

TEST_F(Fractions, PlaneAcrossXIsExact) {
  init_grid(8);
  scalar phi = new_vertex_scalar("phi"), c = new_scalar("c");
  vector s = new_face_vector("s");
  fill_vertices(phi, [](coord x, const Point&) { return x.x - 0.3; });
  fractions(phi, c, s, 0);
  auto share = [](double lo, double h) { return std::clamp((lo + h - 0.3) / h, 0., 1.); };
  int cut = 0;
  foreach_leaf([&](const Point& p) {
    double h = cell_size(p), lo = position(p, 0).x;
    EXPECT_NEAR(val(c, p), share(lo, h), 1e-12) << p.i << " " << p.j;
    cut += val(c, p) > 0 && val(c, p) < 1;
    // Faces across x lie wholly on one side; the others are cut like the cell.
    EXPECT_EQ(val(s.x, p), lo > 0.3 ? 1 : 0);
    EXPECT_NEAR(val(s.y, p), share(lo, h), 1e-12);
  });
  EXPECT_EQ(cut, dimension == 3 ? 64 : 8);
  // The normal from these face fractions points out of the inside, -x.
  static LoopSite site;
  {
    Stencil st(site);
    _stencil_facet_normal(Point{}, c, s);
    st.run();
  }
  foreach_leaf([&](const Point& p) {
    if (val(c, p) > 0 && val(c, p) < 1) {
      coord n = facet_normal(p, c, s);
      EXPECT_EQ(n.x, -1);
      EXPECT_EQ(n.y, 0);
    }
  });
}

// Volume (area) of a sphere (disc) of radius R, and its surface (perimeter).
struct Ball {
  double volume, surface;
};
Ball exact_ball(double R) {
  if (dimension == 3) return {4 * M_PI * R * R * R / 3, 4 * M_PI * R * R};
  return {M_PI * R * R, 2 * M_PI * R};
}

// Relative errors of the volume and the interface area of a ball from
// fractions on an n^dimension grid.
Ball ball_errors(int n) {
  init_grid(n);
  scalar phi = new_vertex_scalar("phi"), c = new_scalar("c");
  const double R = 0.3;
  fill_vertices(phi, [R](coord x, const Point&) {
    double dx = x.x - 0.5, dy = x.y - 0.5, dz = dimension == 3 ? x.z - 0.47 : 0;
    return R - std::sqrt(dx * dx + dy * dy + dz * dz);
  });
  fractions(phi, c, no_face_fractions, 0);
  Ball exact = exact_ball(R);
  Ball e = {std::fabs(volume(c) - exact.volume) / exact.volume,
            std::fabs(interface_area(c) - exact.surface) / exact.surface};
  delete_fields(all);
  return e;
}

TEST_F(Fractions, BallConvergesAtSecondOrder) {
  int coarse = dimension == 3 ? 16 : 32;
  Ball e1 = ball_errors(coarse), e2 = ball_errors(2 * coarse);
  // Linear interpolation of Phi along the edges puts the crossings of a
  // convex surface inside by about h^2 / (8 R): a relative volume error of
  // about dimension h^2 / (8 R^2), which halving h divides by four.
  const double R = 0.3, h = 1. / coarse;
  EXPECT_LT(e1.volume, 2 * dimension * h * h / (8 * R * R));
  EXPECT_LT(e2.volume, e1.volume / 3);
  EXPECT_LT(e1.surface, 2e-2);
  EXPECT_LT(e2.surface, 1e-2);
}

TEST_F(Fractions, TemporaryFieldsAreDeleted) {
  init_grid(4);
  scalar phi = new_vertex_scalar("phi"), c = new_scalar("c");
  fill_vertices(phi, [](coord x, const Point&) { return x.x + x.y - 0.9; });
  int before = list_len(all);
  fractions(phi, c, no_face_fractions, 0);
  EXPECT_EQ(list_len(all), before);
  for (scalar f : each(all)) EXPECT_TRUE(strcmp(_attribute[f.i].name, "phi") == 0 || strcmp(_attribute[f.i].name, "c") == 0);
  // With a face vector of the caller's: it stays, filled.
  vector s = new_face_vector("s");
  before = list_len(all);
  fractions(phi, c, s, 0);
  EXPECT_EQ(list_len(all), before);
  double sum = 0;
  foreach_leaf([&](const Point& p) { sum += val(s.x, p); });
  EXPECT_GT(sum, 0);
}

TEST_F(Fractions, FaceVectorInSlotZeroIsFilled) {
  init_grid(4);
  vector s = new_face_vector("s");
  ASSERT_EQ(s.x.i, 0);
  scalar phi = new_vertex_scalar("phi"), c = new_scalar("c");
  fill_vertices(phi, [](coord, const Point&) { return 1.; });
  fractions(phi, c, s, 0);
  foreach_leaf([&](const Point& p) { EXPECT_EQ(val(s.x, p), 1); });
}

TEST_F(Fractions, SaddlesAndTouchingEnds) {
  init_grid(4);
  scalar phi = new_vertex_scalar("phi"), c = new_scalar("c");
  vector s = new_face_vector("s");
#if OCULEN_DIMENSION == 2
  // A saddle in every cell: Phi changes sign along every side, with
  // unequal side fractions; a cell with four cut sides is empty.
  fill_vertices(phi, [](coord, const Point& v) {
    double sign = (v.i + v.j) % 2 ? -1 : 1;
    return v.i % 2 == 0 && v.j % 2 == 0 ? 2 : sign;
  });
  fractions(phi, c, s, 0);
  foreach_leaf([&](const Point& p) { EXPECT_EQ(val(c, p), 0) << p.i << " " << p.j; });
#endif
  // Phi equal to the level at both ends of an edge: nothing inside.
  fill_vertices(phi, [](coord, const Point&) { return 0.; });
  fractions(phi, c, s, 0);
  foreach_leaf([&](const Point& p) {
    EXPECT_EQ(val(c, p), 0);
    EXPECT_EQ(val(s.y, p), 0);
  });
  // Equal at one end and above at the other: the whole edge is inside.
  // Phi is 1 on odd x columns and 0 on even ones, so every side along x
  // (a y face in two dimensions, a z face's x edges in three) is inside.
  fill_vertices(phi, [](coord, const Point& v) { return v.i % 2 ? 1. : 0.; });
  fractions(phi, c, s, 0);
  foreach_leaf([&](const Point& p) {
    EXPECT_EQ(val(s.y, p), 1);
    EXPECT_EQ(val(s.x, p), p.i % 2 ? 1 : 0);
  });
}

#if OCULEN_DIMENSION == 3
TEST_F(Fractions, CellWithOneCutEdgeIsEmpty) {
  init_grid(1);
  scalar phi = new_vertex_scalar("phi"), c = new_scalar("c");
  // +1 at the lower corner, -1 at the next corner along x, 0 elsewhere:
  // only the edge between them is cut.
  fill_vertices(phi, [](coord, const Point& v) {
    bool lower = v.j == 2 && v.k == 2;
    return lower && v.i == 2 ? 1. : lower && v.i == 3 ? -1. : 0.;
  });
  fractions(phi, c, no_face_fractions, 0);
  EXPECT_EQ(val(c, at(0, 2, 2, 2)), 0);
}

TEST_F(Fractions, FaceWithFourCutEdges) {
  init_grid(1);
  scalar phi = new_vertex_scalar("phi"), c = new_scalar("c");
  vector s = new_face_vector("s");
  // On the lower x face, Phi is `corner` at the origin, -corner / |corner|
  // at its two neighbours and corner / |corner| opposite it: all four
  // edges cut, with fractions 2/3, 2/3, 1/2, 1/2 (corner 2) or 1/3, 1/3,
  // 1/2, 1/2 (corner -2).
  for (double corner : {2., -2.}) {
    double unit = corner > 0 ? 1 : -1;
    fill_vertices(phi, [&](coord, const Point& v) {
      int u = v.j - 2, w = v.k - 2;
      return u == 0 && w == 0 ? corner : u + w == 1 ? -unit : unit;
    });
    fractions(phi, c, s, 0);
    EXPECT_EQ(val(s.x, at(0, 2, 2, 2)), corner > 0 ? 1 : 0) << corner;
  }
}
#endif

// A fraction field of the plane n . x = alpha in the root's frame, on the
// root and its ghost ring (level 0).
void planar_ring(scalar c, coord n, double alpha) {
  Point root = root_point();
  double b[block_values];
  for (int i = -1; i <= 1; i++)
    for (int j = -1; j <= 1; j++)
      for (int k = dimension == 3 ? -1 : 0; k <= (dimension == 3 ? 1 : 0); k++) {
        coord lo = {i - 0.5, j - 0.5, k - 0.5}, hi = {i + 0.5, j + 0.5, k + 0.5};
        b[block_index(i, j, k)] = rectangle_fraction(n, alpha, lo, hi);
        val_ref(c, offset(root, i, j, k)) = b[block_index(i, j, k)];
      }
}

class RefineOperators : public GridTest {};

TEST_F(RefineOperators, FractionRefine) {
  init_grid(2);
  scalar c = new_scalar("c");
  Point root = root_point();
  // c = 1/2 cut by x = 0: the lower-x children are full, the upper empty.
  planar_ring(c, {1, 0, 0}, 0);
  fraction_refine(root, c);
  for (int k = 0; k < nchildren; k++) {
    bool lower = !((k >> (dimension - 1)) & 1);
    EXPECT_NEAR(val(c, child(root, k)), lower ? 1 : 0, 1e-15) << k;
  }
  // Values outside (0, 1) are copied.
  val_ref(c, root) = 1.2;
  fraction_refine(root, c);
  for (int k = 0; k < nchildren; k++) EXPECT_EQ(val(c, child(root, k)), 1.2);
  // An oblique plane whose normal mycs finds exactly: each child gets its
  // exact share, and the children keep the parent's volume.
#if OCULEN_DIMENSION == 3
  coord n = {0.6, 0.25, -0.15};
#else
  coord n = {0.7, -0.3, 0};
#endif
  planar_ring(c, n, 0.05);
  fraction_refine(root, c);
  double mean = 0;
  for (int k = 0; k < nchildren; k++) {
    Point q = child(root, k);
    coord lo = {0, 0, 0};
    for (int a = 0; a < dimension; a++) {
      double& l = a == 0 ? lo.x : a == 1 ? lo.y : lo.z;
      l = (k >> (dimension - 1 - a)) & 1 ? 0 : -0.5;
    }
    coord hi = {lo.x + 0.5, lo.y + 0.5, lo.z + 0.5};
    EXPECT_NEAR(val(c, q), rectangle_fraction(n, 0.05, lo, hi), 1e-12) << k;
    mean += val(c, q) / nchildren;
  }
  EXPECT_NEAR(mean, val(c, root), 1e-12);
}

TEST_F(RefineOperators, InjectionAndAlpha) {
  init_grid(2);
  scalar v = new_scalar("v"), alpha = new_scalar("alpha");
  vector n = new_vector("n");
  Point root = root_point();
  val_ref(v, root) = 0.7;
  refine_injection(root, v);
  for (int k = 0; k < nchildren; k++) EXPECT_EQ(val(v, child(root, k)), 0.7);
  attr(alpha).normal_field = n;
  Cell* cell = cell_at(root);
  ASSERT_NE(cell, nullptr);
  value_ref(cell, alpha) = 0.25;
  value_ref(cell, n.x) = 1;
  value_ref(cell, n.y) = 0;
  value_ref(cell, n[dimension - 1]) = 0;
  alpha_refine(root, alpha);
  for (int k = 0; k < nchildren; k++) {
    bool lower = !((k >> (dimension - 1)) & 1);
    EXPECT_EQ(val(alpha, child(root, k)), lower ? 1.0 : 0.0) << k;
  }
}

TEST_F(RefineOperators, ReconstructionFillsNormalsAndConstants) {
  init_grid(8);
  scalar c = new_scalar("c"), alpha = new_scalar("alpha");
  vector n = new_vector("n");
  fill_cells(c, [](const Point& p) {
    coord x = position(p, 0.5);
    return x.x < 0.2 ? 1. : x.x > 0.7 ? 0. : 0.5 + (x.y - 0.5) * 0.3;
  });
  reconstruction(c, n, alpha);
  foreach_leaf([&](const Point& p) {
    double v = val(c, p);
    coord m = {val(n.x, p), val(n.y, p), dimension == 3 ? val(n[dimension - 1], p) : 0};
    if (v <= 0 || v >= 1) {
      EXPECT_EQ(m.x, 0);
      EXPECT_EQ(m.y, 0);
      EXPECT_EQ(val(alpha, p), 0);
    } else {
      EXPECT_NEAR(std::fabs(m.x) + std::fabs(m.y) + std::fabs(m.z), 1, 1e-12);
#if OCULEN_DIMENSION == 3
      EXPECT_NEAR(plane_volume(m, val(alpha, p)), v, 1e-9);
#else
      EXPECT_NEAR(line_area(m.x, m.y, val(alpha, p)), v, 1e-9);
#endif
    }
  });
  for (int d = 0; d < dimension; d++) {
    EXPECT_EQ(attr(n[d]).prolongation, refine_injection);
    EXPECT_EQ(attr(n[d]).refine, refine_injection);
  }
  EXPECT_EQ(attr(alpha).prolongation, alpha_refine);
  EXPECT_EQ(attr(alpha).refine, alpha_refine);
  EXPECT_TRUE(attr(alpha).normal_field == n);
}

// Adaptive trees: leaves near the interface refined once.
class Adaptive : public GridTest {
 protected:
  // Refines the leaves for which `cut` holds, moving the listed fields.
  template <class F>
  void refine_where(F cut, scalar* list) {
    std::vector<Point> marked;
    foreach_leaf([&](const Point& p) {
      if (cut(p)) marked.push_back(p);
    });
    for (const Point& p : marked)
      if (is_leaf(cell_at(p))) refine_cell(p, list, 0);
  }
};

TEST_F(Adaptive, PlaneFractionsAcrossLevels) {
  init_grid(8);
  refine_where([](const Point& p) {
    double lo = position(p, 0).x;
    return lo < 0.3 && lo + cell_size(p) > 0.3 && p.j < 5;
  }, nullptr);
  ASSERT_GT(grid->depth, 3);
  scalar phi = new_vertex_scalar("phi"), c = new_scalar("c");
  vector s = new_face_vector("s");
  fill_vertices(phi, [](coord x, const Point&) { return x.x - 0.3; });
  fractions(phi, c, s, 0);
  int fine = 0;
  foreach_leaf([&](const Point& p) {
    double h = cell_size(p), lo = position(p, 0).x;
    EXPECT_NEAR(val(c, p), std::clamp((lo + h - 0.3) / h, 0., 1.), 1e-12)
        << p.level << " " << p.i << " " << p.j;
    fine += p.level == 4;
  });
  EXPECT_GT(fine, 0);
}

TEST_F(Adaptive, FractionRefineKeepsThePlaneAndTheVolume) {
  init_grid(8);
  scalar c = new_scalar("c");
#if OCULEN_DIMENSION == 3
  coord n = {0.6, 0.25, -0.15};
#else
  coord n = {0.7, -0.3, 0};
#endif
  // The plane n . (x - (0.52, 0.47, 0.5)) = 0 of the unit box.
  auto exact = [n](const Point& p) {
    double h = cell_size(p);
    coord lo = position(p, 0);
    coord a = {(lo.x - 0.52) / h, (lo.y - 0.47) / h, dimension == 3 ? (lo.z - 0.5) / h : -0.5};
    coord b = {a.x + 1, a.y + 1, dimension == 3 ? a.z + 1 : 0.5};
    return rectangle_fraction(n, 0, a, b);
  };
  fill_cells(c, exact);
  attr(c).refine = fraction_refine;
  double before = volume(c);
  scalar list[] = {c, {-1}};
  // The ghost and halo values mycs reads while refining.
  {
    static LoopSite site;
    Stencil st(site);
    _stencil_mycs(Point{}, c);
    st.run();
  }
  refine_where([&](const Point& p) {
    double v = val(c, p);
    bool inside = true;
    for (int a = 0; a < dimension; a++)
      inside = inside && index_along(p, a) > 3 && index_along(p, a) < 8;
    return v > 0 && v < 1 && inside;
  }, list);
  EXPECT_NEAR(volume(c), before, 1e-12);
  int refined = 0;
  foreach_leaf([&](const Point& p) {
    if (p.level == 3) return;
    refined++;
    EXPECT_NEAR(val(c, p), exact(p), 1e-12) << p.i << " " << p.j;
  });
  EXPECT_GT(refined, 0);
}

TEST_F(Adaptive, ReconstructionRefinesItsPlanes) {
  init_grid(8);
  scalar c = new_scalar("c"), alpha = new_scalar("alpha");
  vector n = new_vector("n");
  fill_cells(c, [](const Point& p) {
    coord x = position(p, 0.5);
    return std::clamp(0.5 + (0.55 - x.x - 0.2 * x.y) * 8, 0., 1.);
  });
  reconstruction(c, n, alpha);
  // Remember every cut leaf's plane, then refine them all.
  struct Plane {
    Point p;
    coord m;
    double a;
  };
  std::vector<Plane> planes;
  foreach_leaf([&](const Point& p) {
    double v = val(c, p);
    if (v > 0 && v < 1)
      planes.push_back({p, {val(n.x, p), val(n.y, p), dimension == 3 ? val(n[dimension - 1], p) : 0},
                        val(alpha, p)});
  });
  ASSERT_FALSE(planes.empty());
  scalar list[dimension + 2];
  for (int d = 0; d < dimension; d++) list[d] = n[d];
  list[dimension] = alpha;
  list[dimension + 1] = {-1};
  for (const Plane& q : planes)
    if (is_leaf(cell_at(q.p))) refine_cell(q.p, list, 0);
  // Each child holds its parent's plane in its own frame.
  for (const Plane& q : planes)
    for (int k = 0; k < nchildren; k++) {
      Point ch = child(q.p, k);
      coord lo = {0, 0, 0};
      for (int a = 0; a < dimension; a++) {
        double& l = a == 0 ? lo.x : a == 1 ? lo.y : lo.z;
        l = (k >> (dimension - 1 - a)) & 1 ? 0 : -0.5;
      }
      coord hi = {lo.x + 0.5, lo.y + 0.5, dimension == 3 ? lo.z + 0.5 : 0.5};
      if (dimension == 2) lo.z = -0.5;
      coord m = {val(n.x, ch), val(n.y, ch), dimension == 3 ? val(n[dimension - 1], ch) : 0};
      EXPECT_EQ(m.x, q.m.x);
      EXPECT_EQ(m.y, q.m.y);
      EXPECT_NEAR(rectangle_fraction(m, val(alpha, ch), {-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}),
                  rectangle_fraction(q.m, q.a, lo, hi), 1e-12);
    }
}

class Facets : public GridTest {
 protected:
  // Level 1 of the unit box, full for x < 0.25: the lower-x cells hold 1/2.
  scalar c;
  void SetUp() override {
    GridTest::SetUp();
    init_grid(2);
    c = new_scalar("c");
    fill_cells(c, [](const Point& p) { return p.i == 2 ? 0.5 : 0.; });
  }
};

TEST_F(Facets, OutputOfAFlatInterface) {
#if OCULEN_DIMENSION == 3
  EXPECT_EQ(capture(c, no_face_fractions),
            "0.25 0 0\n0.25 0.5 0\n0.25 0.5 0.5\n0.25 0 0.5\n\n"
            "0.25 0 0.5\n0.25 0.5 0.5\n0.25 0.5 1\n0.25 0 1\n\n"
            "0.25 0.5 0\n0.25 1 0\n0.25 1 0.5\n0.25 0.5 0.5\n\n"
            "0.25 0.5 0.5\n0.25 1 0.5\n0.25 1 1\n0.25 0.5 1\n\n");
#else
  EXPECT_EQ(capture(c, no_face_fractions), "0.25 0\n0.25 0.5\n\n0.25 0.5\n0.25 1\n\n");
#endif
}

TEST_F(Facets, OutputFromFaceFractions) {
  init_grid(8);
  scalar phi = new_vertex_scalar("phi"), f = new_scalar("f");
  vector s = new_face_vector("s");
  fill_vertices(phi, [](coord x, const Point&) { return x.x - 0.3; });
  fractions(phi, f, s, 0);
  // One facet per cut cell, every point on the plane x = 0.3.
  std::string out = capture(f, s);
  int points = 0, facets_seen = 0;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(start, end - start);
    if (line.empty()) {
      facets_seen++;
    } else {
      points++;
      EXPECT_NEAR(strtod(line.c_str(), nullptr), 0.3, 1e-6) << line;
    }
    start = end + 1;
  }
  EXPECT_EQ(facets_seen, dimension == 3 ? 64 : 8);
  EXPECT_EQ(points, dimension == 3 ? 4 * 64 : 2 * 8);
}

TEST_F(Facets, InterfaceAreaOfAFlatInterface) { EXPECT_NEAR(interface_area(c), 1, 1e-14); }

TEST_F(Facets, NormalFromFaceFractions) {
  vector s = new_face_vector("s");
  static LoopSite site;
  // Face fractions that do not differ across any cell.
  Stencil(site, dimension == 3 ? 7 : 3).write(s.x).write(s.y).write(s[dimension - 1]).run();
  foreach_face([&](const Point& p, int bits) {
    for (int a = 0; a < dimension; a++)
      if (bits & (1 << a)) field_ref(s[a], p) = 0.5;
  });
  static LoopSite read;
  {
    Stencil st(read);
    _stencil_facet_normal(Point{}, c, s);
    _stencil_facet_normal(Point{}, c, no_face_fractions);
    st.run();
  }
  Point p = at(1, 2, 2, 2);
  coord n = facet_normal(p, c, s);
  double third = dimension == 3 ? 1. / 3 : 0.5;
  EXPECT_EQ(n.x, third);
  EXPECT_EQ(n.y, third);
  coord m = facet_normal(p, c, no_face_fractions), e = mycs(p, c);
  EXPECT_EQ(m.x, e.x);
  EXPECT_EQ(m.y, e.y);
  EXPECT_EQ(m.z, e.z);
  EXPECT_EQ(m.x, 1);
}

}  // namespace
}  // namespace oc
