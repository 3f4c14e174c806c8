// The octree forms of cells, squares, draw_vof, isosurface and the
// commands that exist only in the quadtree build.
#include "config.h"

#if OCULEN_DIMENSION == 3

#include <string>
#include <vector>

#include "viewer/draw_fixture.h"
#include "vof/fractions.h"
#include "gl/fb_tiny.h"

namespace oc {
namespace {

// Every captured vertex lies on the plane of normal axis a at value w.
void expect_all_at(const std::vector<float>& p, int a, double w) {
  ASSERT_FALSE(p.empty());
  for (size_t n = a; n < p.size(); n += 3) ASSERT_NEAR(p[n], w, 1e-6) << n / 3;
}

TEST_F(DrawTest, CellsCutByAPlane) {
  init_grid(4);
  struct Case {
    double n[3], alpha;
    int drawn;
  } cases[] = {
      {{0, 0, 1}, 0.5, 16},  // on the faces: the cells just below
      {{0, 0, 2}, 1, 16},    // the same plane
      {{0, 0, 0}, 0.5, 16},  // zero normal: z = alpha
      {{0, 0, 1}, 3, 0},     // misses the domain
      {{1, 0, 0}, 0.3, 16},
      {{NAN, 0, 1}, 0.5, 0},  // an undefined number (a client can type "nan")
      {{0, 0, 1}, INFINITY, 0},
  };
  for (const Case& c : cases) {
    recapture();
    int before = get_view()->ndrawn;
    EXPECT_TRUE(cells(c.n, c.alpha));
    EXPECT_EQ(get_view()->ndrawn - before, c.drawn) << c.alpha;
    if (c.drawn) {
      int axis = c.n[0] ? 0 : 2;
      double norm = c.n[axis] ? c.n[axis] : 1;
      expect_all_at(positions(), axis, c.alpha * 0.9999999 / norm);
      EXPECT_EQ(captured_indices().size(), size_t(8 * c.drawn));  // 4 edges per square
    }
  }
}

TEST_F(DrawTest, SquaresColoursAndModes) {
  init_grid(4);
  field_of("f", [](const Centre& c) { return c.x; });
  const double n[3] = {0, 0, 1};

  // Flat, by level: every vertex gets the colour of level 2 on [0, 2].
  SquaresParams level;
  level.color = "level";
  memcpy(level.n, n, sizeof n);
  level.alpha = 0.3;
  EXPECT_TRUE(squares(level));
  std::vector<float> c = colors();
  ASSERT_EQ(c.size(), positions().size());
  double table[NCMAP][3];
  jet(table);
  PixelColor top = colormap_color(table, 2, 0, 2);
  EXPECT_FLOAT_EQ(c[0], top.r / 255.f);
  EXPECT_FLOAT_EQ(c[2], top.b / 255.f);

  // Flat, by a field with the exact range: the extremes of the colormap.
  recapture();
  SquaresParams exact;
  exact.color = "f";
  exact.spread = -1;
  exact.alpha = 0.3;
  EXPECT_TRUE(squares(exact));
  c = colors();
  std::vector<float> p = positions();
  PixelColor low = colormap_color(table, 0, 0, 1), high = colormap_color(table, 1, 0, 1);
  for (size_t v = 0; v < p.size(); v += 3) {
    if (p[v] < 0.24f) {
      EXPECT_FLOAT_EQ(c[v + 2], low.b / 255.f);
    }
    if (p[v] > 0.76f) {
      EXPECT_FLOAT_EQ(c[v], high.r / 255.f);
    }
  }

  // Interpolated without a colour: fans of m + 2 vertices in white.
  recapture();
  SquaresParams plain;
  plain.linear = true;
  plain.alpha = 0.3;
  int before = get_view()->ndrawn;
  EXPECT_TRUE(squares(plain));
  EXPECT_EQ(get_view()->ndrawn - before, 16);
  EXPECT_EQ(VertexBuffer.nvertex, 16 * 6);
  EXPECT_EQ(colors(), (std::vector<float>{1, 1, 1}));
  EXPECT_EQ(VertexBuffer.type, 1);

  // Interpolated with a field while capturing: one colour per vertex.
  recapture();
  SquaresParams linear = plain;
  linear.color = "f";
  EXPECT_TRUE(squares(linear));
  EXPECT_EQ(colors().size(), positions().size());

  // Flat without a colour emits none.
  recapture();
  SquaresParams none;
  none.alpha = 0.3;
  EXPECT_TRUE(squares(none));
  EXPECT_TRUE(colors().empty());
}

TEST_F(DrawTest, SquaresLeaveOutNodataAndFailOnBadColours) {
  init_grid(4);
  field_of("f", [](const Centre& c) { return c.x < 0.5 ? 1e30 : c.x; });
  int fields = nfields();
  SquaresParams p;
  p.color = "f";
  p.alpha = 0.3;
  int before = get_view()->ndrawn;
  EXPECT_TRUE(squares(p));
  EXPECT_EQ(get_view()->ndrawn - before, 8);
  p.color = "f*2";
  EXPECT_TRUE(squares(p));
  EXPECT_EQ(nfields(), fields);  // the expression field is gone
  p.color = "nosuch";
  std::string err = stderr_of([&] { EXPECT_FALSE(squares(p)); });
  EXPECT_NE(err.find("unknown identifier 'nosuch'"), std::string::npos);
}

class VofDraw : public DrawTest {
 protected:
  void SetUp() override {
    DrawTest::SetUp();
    init_grid(8);
    c = field_of("c", [](const Centre& p) { return p.x < 0.5 ? 1 : 0; });
  }
  scalar c;
};

TEST_F(VofDraw, SharpInterfaceDrawnInWhiteOnBothSides) {
  field_operator before = attr(c).prolongation;
  DrawVofParams p;
  p.c = "c";
  int drawn = get_view()->ndrawn;
  EXPECT_TRUE(draw_vof(p));
  // The full cells next to empty ones and the empty cells next to full ones.
  EXPECT_EQ(get_view()->ndrawn - drawn, 2 * 64);
  expect_all_at(positions(), 0, 0.5);
  EXPECT_EQ(colors(), (std::vector<float>{1, 1, 1}));
  EXPECT_EQ(normals().size(), positions().size());
  for (size_t n = 0; n < normals().size(); n += 3) EXPECT_NEAR(normals()[n], 1, 1e-9);
  EXPECT_EQ(attr(c).prolongation, before);
  EXPECT_EQ(attr(c).dirty, 1);
}

TEST_F(VofDraw, EdgesAreLineLoopsAndColoursArePerPolygon) {
  DrawVofParams p;
  p.c = "c";
  p.edges = true;
  p.lc[1] = 1;
  EXPECT_TRUE(draw_vof(p));
  EXPECT_EQ(VertexBuffer.type, 0);
  EXPECT_EQ(colors(), (std::vector<float>{0, 1, 0}));
  // Cut at the cell itself: every point within the cells' own x range.
  expect_all_at(positions(), 0, 0.5);

  recapture();
  DrawVofParams coloured;
  coloured.c = "c";
  coloured.color = "c";
  EXPECT_TRUE(draw_vof(coloured));
  EXPECT_EQ(colors().size(), positions().size());
}

TEST_F(VofDraw, MissingFieldAndKeptProlongation) {
  DrawVofParams p;
  p.c = "nosuch";
  std::string err = stderr_of([&] { EXPECT_FALSE(draw_vof(p)); });
  EXPECT_EQ(err, "draw_vof(): no field named 'nosuch'\n");
  p.c = nullptr;
  stderr_of([&] { EXPECT_FALSE(draw_vof(p)); });
  attr(c).prolongation = fraction_refine;
  attr(c).dirty = 0;
  p.c = "c";
  EXPECT_TRUE(draw_vof(p));
  EXPECT_EQ(attr(c).prolongation, fraction_refine);
}

TEST_F(DrawTest, IsosurfaceOfAPlanarField) {
  init_grid(4);
  int fields = nfields();
  IsosurfaceParams p;
  p.f = "x";
  p.v = 0.5;
  int before = get_view()->ndrawn;
  EXPECT_TRUE(isosurface(p));
  // The cells just below x = 0.5 give two triangles each in their face.
  EXPECT_EQ(get_view()->ndrawn - before, 2 * 16);
  expect_all_at(positions(), 0, 0.5);
  std::vector<float> n = normals();
  ASSERT_EQ(n.size(), positions().size());
  for (size_t k = 0; k < n.size(); k += 3) {
    EXPECT_NEAR(n[k], 1, 1e-9);
    EXPECT_NEAR(n[k + 1], 0, 1e-9);
  }
  EXPECT_EQ(nfields(), fields);  // fv, n and the expression field are gone

  recapture();
  p.color = "y";
  p.linear = true;
  EXPECT_TRUE(isosurface(p));
  EXPECT_EQ(colors().size(), positions().size());
  EXPECT_EQ(nfields(), fields);

  p.f = nullptr;
  EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(isosurface(p)); }), "isosurface(): no field to contour\n");
  p.f = "x";
  p.color = "(";
  stderr_of([&] { EXPECT_FALSE(isosurface(p)); });
  EXPECT_EQ(nfields(), fields);
}

TEST_F(DrawTest, IsosurfaceRenderedUsesTextureCoordinates) {
  init_grid(4);
  vertex_buffer_free();
  IsosurfaceParams p;
  p.f = "x";
  p.v = 0.5;
  p.color = "y";
  p.linear = true;
  EXPECT_TRUE(isosurface(p));
  // A texture coordinate per vertex of the last primitive, and no colour.
  EXPECT_EQ(fb_tiny_state().ncolor, 0);
}

TEST_F(DrawTest, InterfaceRenderedInWhite) {
  vertex_buffer_free();
  init_grid(8);
  field_of("c", [](const Centre& p) { return p.z < 0.5 ? 1 : 0; });
  DrawVofParams p;
  p.c = "c";
  EXPECT_TRUE(draw_vof(p));
  Framebuffer* fb = get_view()->framebuffer;
  const unsigned char* in = framebuffer_image(fb) + 4 * (12 + 12 * fb->width);
  // The plane z = 0.5 faces the camera: grey (white, shaded), unlike the
  // blue background.
  EXPECT_GT(in[0], 150);
  EXPECT_NEAR(in[0], in[2], 2);
  const unsigned char* out = framebuffer_image(fb) + 4 * (1 + 1 * fb->width);
  EXPECT_NEAR(out[0], 0.3 * 255, 1);
}

TEST_F(DrawTest, CommandsOfTheQuadtreeBuildOnly) {
  init_grid(2);
  std::string err = stderr_of([] { EXPECT_TRUE(vectors("u")); });
  EXPECT_EQ(err, "vectors() is not implemented in 3D yet\n");
  err = stderr_of([] { EXPECT_FALSE(labels("f")); });
  EXPECT_EQ(err, "labels() is not implemented in 3D yet\n");
  IsolineParams p;
  p.phi = "f";
  err = stderr_of([&] { EXPECT_FALSE(isoline(p)); });
  EXPECT_EQ(err, "isoline() is not implemented in 3D yet\n");  // a failure the client can read
  EXPECT_EQ(VertexBuffer.nvertex, 0);
}

}  // namespace
}  // namespace oc

#endif
