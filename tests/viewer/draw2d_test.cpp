// The quadtree forms of draw_vof, isoline, cells, squares, vectors, box
// and labels.
#include "config.h"

#if OCULEN_DIMENSION == 2

#include <string>
#include <vector>

#include "viewer/draw_fixture.h"
#include "vof/fractions.h"

namespace oc {
namespace {

// Area of the captured triangles.
double captured_area(const std::vector<float>& p, const std::vector<int>& idx) {
  // Sums half the absolute cross product of each index triple, so winding does not matter. The z
  // coordinate is ignored, and overlapping triangles count twice, which lets the area comparisons
  // below reveal double drawing.
  double area = 0;
  for (size_t t = 0; t + 2 < idx.size(); t += 3) {
    const float* a = &p[3 * idx[t]];
    const float* b = &p[3 * idx[t + 1]];
    const float* c = &p[3 * idx[t + 2]];
    area += 0.5 * std::fabs((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]));
  }
  return area;
}

TEST_F(DrawTest, CellsOutlineEveryLeaf) {
  init_grid(8);
  int before = get_view()->ndrawn;
  EXPECT_TRUE(cells());
  EXPECT_EQ(get_view()->ndrawn - before, 64);
  // Each of the 8 x 8 leaves counts as one drawn item with four edges of two indices, hence 64 *
  // 8.
  EXPECT_EQ(captured_indices().size(), size_t(64 * 8));
  EXPECT_EQ(VertexBuffer.dim, 2);
}

TEST_F(DrawTest, BoxIsOneSquare) {
  init_grid(4);
  EXPECT_TRUE(box(true));
  EXPECT_EQ(captured_indices(), (std::vector<int>{0, 1, 1, 2, 2, 3, 3, 0}));
  EXPECT_EQ(positions(), (std::vector<float>{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}));
}

TEST_F(DrawTest, VectorsAreArrowsScaledByTheResolution) {
  init_grid(2);
  vector u = new_vector("u");
  static LoopSite site;
  Stencil(site).write(u.x).write(u.y).run();
  foreach_leaf([&](const Point& p) {
    field_ref(u.x, p) = 0.01;
    field_ref(u.y, p) = 0;
  });
  EXPECT_TRUE(vectors("u", 0));
  // Three segments per cell; the shaft from the centre to the tip.
  std::vector<float> p = positions();
  // Four cells, six vertices per cell and three floats per vertex make 72.
  ASSERT_EQ(p.size(), size_t(4 * 6 * 3));
  const float arrow = 15 * 0.01f;           // res raised to 15 samples, scale 0 as 1
  // Floats 12 to 14 are the fifth vertex and 15 to 17 the sixth, so this is the first cell's third
  // segment. Its length is 15 * 0.01 = 0.15 along x.
  EXPECT_NEAR(p[15] - p[12], arrow, 1e-6);  // the centre, then the tip
  EXPECT_NEAR(p[16] - p[13], 0, 1e-6);
  // The raised resolution must not outlast the command, or later commands would traverse the tree
  // with it.
  EXPECT_EQ(get_view()->res, 1);
  std::string err = stderr_of([] { EXPECT_FALSE(vectors("v")); });
  EXPECT_EQ(err, "vectors(): no field named 'v.x'\n");
}

TEST_F(DrawTest, LabelsWriteValuesAndSkipMissingOnes) {
  init_grid(2);
  // Only the lower left of the four cells holds a real value; 1e30 marks the others as missing.
  field_of("f", [](const Centre& c) { return c.x < 0.5 && c.y < 0.5 ? 0.5 : 1e30; });
  EXPECT_TRUE(labels("f"));
  std::vector<float> p = positions();
  ASSERT_FALSE(p.empty());
  // One label, 0.8 of the first cell wide, from 0.05 of its width.
  float lo = 1e9, hi = -1e9;
  for (size_t n = 0; n < p.size(); n += 3) lo = std::min(lo, p[n]), hi = std::max(hi, p[n]);
  EXPECT_GT(lo, 0.04);
  // A label in either right-hand cell would have points beyond x = 0.5, so this bound also shows
  // that the missing values there were skipped.
  EXPECT_LT(hi, 0.46);
  EXPECT_EQ(get_view()->res, 1);
  stderr_of([] { EXPECT_FALSE(labels("(")); });
  EXPECT_EQ(stderr_of([] { EXPECT_FALSE(labels(nullptr)); }), "labels(): no field to label\n");
}

// Adds a volume fraction field named "c" to the capturing fixture, since the tests hand draw_vof
// that name. The default region lies above y = 0.31 + 0.23x and has area 1 - 0.31 - 0.115 = 0.575.
class Interface2D : public DrawTest {
 protected:
  // c from the region where phi(x, y) > 0 (a tilted line by default).
  void SetUp() override {
    DrawTest::SetUp();
    init_grid(8);
    c = fraction_of([](double x, double y) { return y - (0.31 + 0.23 * x); });
  }
  template <class F>
  scalar fraction_of(F phi_of) {
    scalar phi = new_vertex_scalar("phi");
    static LoopSite site;
    Stencil(site, 0, true).write(phi).run();
    foreach_vertex([&](const Point& v) {
      // A vertex shares the index of the cell to its upper right, so half a cell is taken off the
      // centre. With delta 0.125, the centre 0.0625 gives the vertex at 0.
      Centre c = centre_of(v);
      field_ref(phi, v) = phi_of(c.x - c.delta / 2, c.y - c.delta / 2);
    });
    scalar f = new_scalar("c");
    fractions(phi, f, no_face_fractions, 0);
    // The vertex values serve only to compute the fractions and are released here; the caller owns
    // the returned field.
    delete_field(phi);
    return f;
  }
  // Weights each fraction by its cell's area. The domain has area 1, so the complement is 1 minus
  // this sum.
  double volume(scalar f) {
    double v = 0;
    foreach_leaf([&](const Point& p) { v += val(f, p) * std::pow(centre_of(p).delta, 2); });
    return v;
  }
  double volume() { return volume(c); }
  scalar c;
};

TEST_F(Interface2D, AxisAlignedInterfacesGiveRectangles) {
  struct Case {
    const char* name;
    double (*phi)(double, double);
  } cases[] = {
      {"vertical", [](double x, double) { return 0.3 - x; }},
      {"horizontal", [](double, double y) { return y - 0.55; }},
  };
  for (const Case& k : cases) {
    // The old field goes first so that the name "c" refers to one field only. The recapture below
    // likewise drops earlier triangles, which would otherwise add to the area.
    delete_field(c);
    c = fraction_of(k.phi);
    recapture();
    DrawVofParams p;
    p.c = "c";
    p.filled = 1;
    EXPECT_TRUE(draw_vof(p));
    // For the vertical case the column from 0.25 to 0.375 is 0.05 / 0.125 = 0.4 full, and the
    // total area is 0.3. The horizontal case covers 0.45.
    EXPECT_NEAR(captured_area(positions(), captured_indices()), volume(), 1e-6) << k.name;
    // Two triangles per region: every region is a quadrilateral.
    EXPECT_EQ(captured_indices().size() % 6, 0u) << k.name;
  }
}

TEST_F(Interface2D, FilledRegionsCoverTheFractionAndItsComplement) {
  DrawVofParams p;
  p.c = "c";
  p.filled = 1;
  EXPECT_TRUE(draw_vof(p));
  double inside = captured_area(positions(), captured_indices());
  EXPECT_NEAR(inside, volume(), 1e-6);
  EXPECT_EQ(colors(), (std::vector<float>{0, 0, 0}));  // fc, left black without linear

  recapture();
  // The sign selects the side: 1 fills where the fraction is, about 0.575 here, and -1 fills the
  // remaining 0.425.
  p.filled = -1;
  EXPECT_TRUE(draw_vof(p));
  EXPECT_NEAR(captured_area(positions(), captured_indices()), 1 - volume(), 1e-6);
}

TEST_F(Interface2D, SegmentsInOnePrimitive) {
  DrawVofParams p;
  p.c = "c";
  p.color = "c";  // sets only the range
  int before = get_view()->ndrawn;
  EXPECT_TRUE(draw_vof(p));
  int segments = get_view()->ndrawn - before;
  // The line crosses all eight columns, so at least one cell is cut in each.
  EXPECT_GE(segments, 8);
  EXPECT_EQ(captured_indices().size(), size_t(2 * segments));
  EXPECT_EQ(colors(), (std::vector<float>{0, 0, 0}));  // lc only
  std::vector<float> q = positions();
  // On the line, away from the boundary columns (whose normals see the
  // mirrored ghost values).
  for (size_t n = 0; n < q.size(); n += 3) {
    if (q[n] > 0.125 && q[n] < 0.875) {
      EXPECT_NEAR(q[n + 1], 0.31 + 0.23 * q[n], 1e-6);
    }
  }
}

TEST_F(DrawTest, IsolineDrawsLevelsAndLeavesNoFields) {
  init_grid(8);
  field_of("f", [](const Centre& c) { return c.x; });
  int fields = nfields();
  IsolineParams p;
  p.phi = "f";
  p.val = 0.55;
  int before = get_view()->ndrawn;
  EXPECT_TRUE(isoline(p));
  // Averaging neighbouring centres gives a vertex value equal to its x, so 0.55 falls between the
  // vertices at 0.5 and 0.625, once in each of the eight rows.
  EXPECT_EQ(get_view()->ndrawn - before, 8);  // one column of cut cells
  std::vector<float> q = positions();
  for (size_t n = 0; n < q.size(); n += 3) EXPECT_NEAR(q[n], 0.55, 1e-6);
  EXPECT_EQ(nfields(), fields);

  // Three levels over [0.31, 0.71]: 0.31, 0.51 and 0.71.
  recapture();
  p.n = 3;
  p.vof.min = 0.31;
  p.vof.max = 0.71;
  before = get_view()->ndrawn;
  EXPECT_TRUE(isoline(p));
  // The step is (0.71 - 0.31) / 2 = 0.2. The three levels fall in different columns, starting at
  // 0.25, 0.5 and 0.625, and each cuts eight cells.
  EXPECT_EQ(get_view()->ndrawn - before, 3 * 8);
  q = positions();
  for (size_t n = 0; n < q.size(); n += 3) {
    float d = std::min({std::fabs(q[n] - 0.31f), std::fabs(q[n] - 0.51f), std::fabs(q[n] - 0.71f)});
    EXPECT_LT(d, 1e-6);
  }
  // A colour expression needs a field of its own, which must be gone afterwards as well. The
  // unparsable phi below checks the count on the failing path.
  p.vof.color = "f*2";
  EXPECT_TRUE(isoline(p));
  EXPECT_EQ(nfields(), fields);
  p.phi = "(";
  p.vof.color = nullptr;
  stderr_of([&] { EXPECT_FALSE(isoline(p)); });
  EXPECT_EQ(nfields(), fields);
}

// Levels are counted, not stepped: a range whose step cannot move the
// level, or an infinite one, ends; too many levels fail with a message.
TEST_F(DrawTest, IsolineLevelsEndWhateverTheRange) {
  init_grid(4);
  field_of("f", [](const Centre& c) { return c.x; });
  struct Case {
    double min, max;
    int n;
    bool ok;
  } cases[] = {
      {1e16, 1e16 + 2, 5, true},           // a step of 0.5 does not move 1e16
      {-1e308, 1e308, 3, true},            // max - min overflows: an infinite step
      {0, INFINITY, 3, true},
      {0.2, 0.8, isoline_max_levels, true},
      {0.2, 0.8, isoline_max_levels + 1, false},
      {0.2, 0.8, 2147483647, false},
  };
  for (const Case& c : cases) {
    IsolineParams p;
    p.phi = "f";
    p.n = c.n;
    p.vof.min = c.min;
    p.vof.max = c.max;
    recapture();
    std::string err = stderr_of([&] { EXPECT_EQ(isoline(p), c.ok) << c.n; });
    // Accepted ranges only have to finish and return true; the message is checked for refused
    // counts alone.
    if (!c.ok) {
      EXPECT_NE(err.find("isoline(): error: at most"), std::string::npos) << err;
    }
  }
}

TEST_F(DrawTest, SquaresInterpolateCornerMeans) {
  init_grid(8);
  field_of("f", [](const Centre& c) {
    // Only the cell centred on (0.4375, 0.4375) holds 1.
    return c.x > 0.375 && c.x < 0.5 && c.y > 0.375 && c.y < 0.5 ? 1 : 0;
  });
  SquaresParams p;
  p.color = "f";
  p.linear = true;
  p.min = 0;
  p.max = 1;
  EXPECT_TRUE(squares(p));
  std::vector<float> pos = positions(), col = colors();
  ASSERT_EQ(col.size(), pos.size());
  // Each of the 64 cells is a fan of six vertices, the centre first and then the corners with one
  // repeated, so a cell takes 18 floats.
  ASSERT_EQ(pos.size(), size_t(64 * 6 * 3));
  double table[NCMAP][3];
  jet(table);
  // A corner averages its four cells, (1 + 0 + 0 + 0) / 4 = 0.25, and the centre averages the
  // corners. The cell's own value of 1 would give the top colour instead.
  PixelColor quarter = colormap_color(table, 0.25, 0, 1);
  // The spike cell (3, 3): its centre and every corner are 0.25.
  int cell = -1;
  for (int n = 0; n < 64; n++)
    if (std::fabs(pos[18 * n] - 0.4375) < 1e-6 && std::fabs(pos[18 * n + 1] - 0.4375) < 1e-6)
      cell = n;
  ASSERT_GE(cell, 0);
  for (int v = 0; v < 6; v++) EXPECT_FLOAT_EQ(col[18 * cell + 3 * v], quarter.r / 255.f) << v;

  recapture();
  SquaresParams flat;
  EXPECT_TRUE(squares(flat));
  EXPECT_TRUE(colors().empty());
  // Without interpolation a square needs only its four corners and no centre vertex.
  EXPECT_EQ(VertexBuffer.nvertex, 64 * 4);
  recapture();
  SquaresParams white;
  white.linear = true;
  EXPECT_TRUE(squares(white));
  EXPECT_EQ(colors(), (std::vector<float>{1, 1, 1}));
}

TEST_F(DrawTest, SquaresLiftedByALinearHeight) {
  init_grid(8);
  field_of("h", [](const Centre& c) { return 0.3 * c.x - 0.2 * c.y; });
  int fields = nfields();
  SquaresParams p;
  p.z = "h";
  p.linear = true;
  EXPECT_TRUE(squares(p));
  std::vector<float> pos = positions(), nrm = normals();
  ASSERT_EQ(nrm.size(), pos.size());
  for (size_t v = 0; v < pos.size(); v += 3) {
    float x = pos[v], y = pos[v + 1];
    if (x < 0.2 || x > 0.8 || y < 0.2 || y > 0.8) continue;  // away from the boundary
    EXPECT_NEAR(pos[v + 2], 0.3 * x - 0.2 * y, 1e-6);
    // The normal is (-dh/dx, -dh/dy, 1), left at that length rather than normalised.
    EXPECT_NEAR(nrm[v], -0.3, 1e-6);
    EXPECT_NEAR(nrm[v + 1], 0.2, 1e-6);
    EXPECT_NEAR(nrm[v + 2], 1, 1e-6);
  }
  EXPECT_EQ(nfields(), fields);
  p.z = "h+";
  stderr_of([&] { EXPECT_FALSE(squares(p)); });
  // Here the height expression is valid and the colour fails after it, so the unchanged count
  // shows that the height's temporary field is released too.
  p.z = "h*2";
  p.color = "(";
  stderr_of([&] { EXPECT_FALSE(squares(p)); });
  EXPECT_EQ(nfields(), fields);
}

TEST_F(DrawTest, IsosurfaceDrawsNothing) {
  init_grid(2);
  IsosurfaceParams p;
  p.f = "x";
  EXPECT_TRUE(isosurface(p));
  // Capture is on from SetUp, so a single emitted vertex would show in this count.
  EXPECT_EQ(VertexBuffer.nvertex, 0);
}

}  // namespace
}  // namespace oc

#endif
