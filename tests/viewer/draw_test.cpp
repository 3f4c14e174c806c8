// Shared drawing pieces, text, box and draw_string, in both builds.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "viewer/draw_fixture.h"
#include "formats/snapshot_gen.h"
#include "viewer/draw_commands.h"
#include "viewer/expression.h"
#include "viewer/neighborhood.h"
#include "viewer/quiet_cells.h"
#include "gl/fb_tiny.h"
#include "grid/tree.h"
#include "grid/tree-common.h"
#include "grid/utils.h"

namespace oc {
namespace {

// The modelview translation (column-major elements 12..13).
std::vector<float> pen() {
  float m[16];
  glGetFloatv(GL_MODELVIEW_MATRIX, m);
  return {m[12], m[13]};
}

std::vector<Point> visited_points(oculen* v) {
  std::vector<Point> out;
  foreach_visible(v, [&](const VisitedCell& c) { out.push_back(c.point); });
  return out;
}

bool same(const Point& a, const Point& b) { return !memcmp(&a, &b, sizeof a); }

TEST_F(DrawTest, TraversalVisitsTheLeavesDepthFirstInChildOrder) {
  init_grid(1);
  std::vector<Point> root = visited_points(get_view());
  ASSERT_EQ(root.size(), 1u);
  EXPECT_TRUE(same(root[0], root_point()));

  init_grid(4);
  std::vector<Point> want;
  tree_walk([&](const Point& p, Cell* c) {
    if (is_leaf(c) && is_active(c) && is_local(c)) want.push_back(p);
    return !is_leaf(c);
  });
  std::vector<Point> got = visited_points(get_view());
  ASSERT_EQ(got.size(), size_t(1) << (2 * dimension));
  ASSERT_EQ(got.size(), want.size());
  for (size_t n = 0; n < got.size(); n++) EXPECT_TRUE(same(got[n], want[n])) << n;
  // The first leaves: the children of the first level-1 cell, the last
  // index varying fastest.
  EXPECT_TRUE(same(got[0], at(2, 2, 2, 2)));
  EXPECT_TRUE(same(got[1], dimension == 3 ? at(2, 2, 2, 3) : at(2, 2, 3)));
}

TEST_F(DrawTest, TraversalSkipsInactiveLeavesAndIgnoresTheMapWithoutCulling) {
  init_grid(4);
  size_t all_leaves = visited_points(get_view()).size();
  cell_at(at(2, 3, 3, 3))->flags &= ~active;
  std::vector<Point> got = visited_points(get_view());
  EXPECT_EQ(got.size(), all_leaves - 1);
  for (const Point& p : got) EXPECT_FALSE(same(p, at(2, 3, 3, 3)));
  get_view()->map = [](double p[3]) { p[0] += 100; };
  EXPECT_EQ(visited_points(get_view()).size(), all_leaves - 1);
  get_view()->map = nullptr;
}

TEST_F(DrawTest, CullingDropsCellsOutsideTheFrustumAndStopsAtTheResolution) {
  init_grid(8);
  oculen* v = draw();  // the frustum of the open frame
  size_t every = visited_points(v).size();
  VertexBuffer.culling = 1;
  // The default camera sees about [-0.64, 0.64] around the origin: the
  // cells far from it in the unit domain are outside.
  size_t culled = visited_points(v).size();
  EXPECT_LT(culled, every);
  EXPECT_GT(culled, 0u);
  // Cells smaller on screen than `res` pixels are not refined: the root
  // is visited in place of its leaves.
  v->res = 1e9;
  std::vector<Point> coarse = visited_points(v);
  ASSERT_EQ(coarse.size(), 1u);
  EXPECT_TRUE(same(coarse[0], root_point()));
  VertexBuffer.culling = 0;
}

TEST_F(DrawTest, StrokeTextMovesThePenAndMeasuresLines) {
  const float advance = 104.762f, height = 152.381f;
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  gl_StrokeString("ab\ncd");
  std::vector<float> p = pen();
  EXPECT_NEAR(p[0], 2 * advance, 1e-3);
  EXPECT_NEAR(p[1], -height, 1e-3);

  struct Case {
    const char* text;
    float length;
  } cases[] = {{"abc\nd", 3 * advance}, {"\x80\xff", 0}, {"a\nbcde", 4 * advance}, {"", 0}};
  for (const Case& c : cases) EXPECT_NEAR(gl_StrokeLength(c.text), c.length, 1e-3) << c.text;
  EXPECT_EQ(gl_StrokeLength(nullptr), 0);
  for (int code : {0, 5, 128, 255}) EXPECT_EQ(gl_StrokeWidth(code), 0) << code;
  EXPECT_NEAR(gl_StrokeWidth('1'), advance, 1e-3);
  EXPECT_NEAR(gl_StrokeHeight(), height, 1e-3);

  recapture();
  gl_StrokeCharacter(128);
  gl_StrokeString(nullptr);
  EXPECT_EQ(VertexBuffer.nvertex, 0);
  gl_StrokeCharacter('A');
  EXPECT_GT(VertexBuffer.nvertex, 0);
  EXPECT_EQ(VertexBuffer.type, 0);
}

TEST_F(DrawTest, BoxWithoutTicksIsTheDomainOutline) {
  init_grid(1);
  const float lc[3] = {0.2f, 0.4f, 0.6f};
  int before = get_view()->ndrawn;
  EXPECT_TRUE(box(true, lc, 2));
  std::vector<float> pos = positions();
  std::vector<int> idx = captured_indices();
  const int edges = dimension == 3 ? 12 : 4;
  EXPECT_EQ(get_view()->ndrawn - before, dimension == 3 ? 4 : 1);
  ASSERT_EQ(idx.size(), size_t(2 * edges));
  EXPECT_EQ(VertexBuffer.type, 0);
  // Every edge joins two corners of the unit domain that differ along one
  // axis only.
  std::vector<std::string> seen;
  for (int e = 0; e < edges; e++) {
    int differ = 0;
    std::string key;
    for (int a = 0; a < 3; a++) {
      float u = pos[3 * idx[2 * e] + a], w = pos[3 * idx[2 * e + 1] + a];
      EXPECT_TRUE(std::fabs(u) < 1e-5 || std::fabs(u - 1) < 1e-5) << u;
      differ += std::fabs(u - w) > 0.5;
      key +=
          std::to_string(std::lround(std::min(u, w))) + std::to_string(std::lround(std::max(u, w)));
    }
    EXPECT_EQ(differ, 1);
    seen.push_back(key);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "an edge drawn twice";
  std::vector<float> c = colors();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_FLOAT_EQ(c[0], 0.2f);
  EXPECT_EQ(get_view()->reversed, 0);
}

TEST_F(DrawTest, BoxWithTicksWritesLabelsAndKeepsTheMatrices) {
  init_grid(1);
  float before[16], after[16];
  glGetFloatv(GL_PROJECTION_MATRIX, before);
  int drawn = get_view()->ndrawn;
  EXPECT_TRUE(box());
  EXPECT_EQ(get_view()->ndrawn - drawn, dimension == 3 ? 4 : 1);
  // Far more than the outline: 9 tick labels per axis and the axis names.
  EXPECT_GT(VertexBuffer.nvertex, 200);
  glGetFloatv(GL_PROJECTION_MATRIX, after);
  // Only the per-command offsets of the frame (a translation along z) have
  // moved the projection.
  for (int n = 0; n < 16; n++) {
    if (n != 14 && n != 15) {
      EXPECT_FLOAT_EQ(after[n], before[n]) << n;
    }
  }
}

TEST_F(DrawTest, DrawStringCorners) {
  auto draw_at = [&](int pos, float size) {
    recapture();
    draw_string("ab", pos, size);
    return positions();
  };
  EXPECT_EQ(draw_at(7, 40), draw_at(3, 40));
  EXPECT_EQ(draw_at(0, 0), draw_at(0, 40));
  EXPECT_NE(draw_at(0, 40), draw_at(1, 40));
  recapture();
  EXPECT_TRUE(draw_string(nullptr, 2));
  EXPECT_EQ(VertexBuffer.nvertex, 0);
  // Bottom left: the text starts at the left edge of the screen.
  std::vector<float> p = draw_at(0, 40);
  float left = 1e9;
  for (size_t n = 0; n < p.size(); n += 3) left = std::min(left, p[n]);
  EXPECT_NEAR(left, -1, 0.02);
}

TEST_F(DrawTest, ColorbarGeometry) {
  const float pos[2] = {0, 0};
  EXPECT_TRUE(colorbar(jet, 0, pos, "", 1, 0, 1, false, false, false, nullptr, 1, 0, "%g", 4));
  std::vector<float> p = positions();
  // The first 4 quads are the bar: thickness 2/15, length 8/15.
  float xmax = 0, ymax = 0;
  for (int v = 0; v < 16; v++) {
    xmax = std::max(xmax, p[3 * v]);
    ymax = std::max(ymax, p[3 * v + 1]);
  }
  EXPECT_NEAR(xmax, 2 / 15.f, 1e-5);
  EXPECT_NEAR(ymax, 8 / 15.f, 1e-5);
  // One colour per cell from the low to the high end, then the line colour.
  std::vector<float> c = colors();
  ASSERT_GE(c.size(), 15u);
  PixelColor low = colormap_color(
      *[] {
        static double t[NCMAP][3];
        jet(t);
        return &t;
      }(),
      0, 0, 1);
  EXPECT_FLOAT_EQ(c[0], low.r / 255.f);

  // Labels suppressed at the infinite ends draw only the bar and caption.
  recapture();
  colorbar(jet, 15, pos, "", 1, -1e30, 1e30, true, false, false, nullptr, 1, 50, "%g", 50);
  EXPECT_EQ(VertexBuffer.nvertex, 4 * 50);
}

// cfilter on the tree (its block gathered through the index), checked
// against the same test on the block of a dense copy of the level (what
// the drawing loops use).
// A drawn cell is never marked quiet.
bool filtered(const Point& p, scalar c) {
  bool on_tree = cfilter(p, c);
  double b[27];
  DenseField dense(c);
  EXPECT_TRUE(dense.block(p, b));
  EXPECT_EQ(cfilter_block(b), on_tree);
  if (on_tree) {
    EXPECT_FALSE(QuietCells(c).quiet(p));
  }
  return on_tree;
}

TEST_F(DrawTest, CfilterDecidesInterfaceCells) {
  init_grid(8);
  const Point p = at(3, 5, 5, 5);
  struct Case {
    double centre, neighbour;  // the cell and its x+ neighbour; the rest 0
    bool drawn;
  } cases[] = {
      {0.0005, 0.997, true},
      {0.0005, 0.99, false},
      {0.5, 0.5, false},  // the block spans 0 .. 0.5: not more than 0.5
      {0.5, 0.51, true},  // 0 .. 0.51
  };
  scalar c = new_scalar("c");
  for (const Case& k : cases) {
    for (int a = 0; a < dimension; a++)
      for (int d = -1; d <= 1; d += 2) {  // the neighbour on each side
        foreach_leaf([&](const Point& q) { val_ref(c, q) = 0; });
        val_ref(c, p) = k.centre;
        val_ref(c, offset_along(p, a, d)) = k.neighbour;
        EXPECT_EQ(filtered(p, c), k.drawn) << k.centre << " " << k.neighbour << " " << a << d;
      }
  }
  // A full cell next to an empty one is drawn; among full ones it is not.
  foreach_leaf([&](const Point& q) { val_ref(c, q) = 1; });
  EXPECT_FALSE(filtered(p, c));
  val_ref(c, offset(p, 0, -1, 0)) = 0.003;
  EXPECT_TRUE(filtered(p, c));
  // Mixed values spanning less than 0.5: drawn only beyond the limit.
  const int limit = dimension == 3 ? 7 : 3;
  foreach_leaf([&](const Point& q) { val_ref(c, q) = 0.6; });
  EXPECT_TRUE(filtered(p, c));  // the whole block mixed: 9 or 27 > limit
  foreach_leaf([&](const Point& q) { val_ref(c, q) = 0.9995; });
  val_ref(c, p) = 0.7;
  int placed = 1;
  foreach_neighbor(p, [&](const Point& q) {
    if (placed < limit) val_ref(c, q) = 0.7, placed++;
  });
  EXPECT_FALSE(filtered(p, c));
  foreach_neighbor(p, [&](const Point& q) {
    if (placed == limit && val(c, q) != 0.7) val_ref(c, q) = 0.7, placed++;
  });
  EXPECT_TRUE(filtered(p, c));
}

// The quiet marks on a tree of blocks with a refined corner, for fractions
// that are 0 and 1 exactly or within the tolerances, with lone values that
// make their neighbours interface cells: no leaf that cfilter accepts, nor
// any of its ancestors, is quiet; the leaves far from the interface are.
TEST_F(DrawTest, QuietCellsHoldNoInterfaceCell) {
  init_grid(dimension == 3 ? 16 : 64);
  std::vector<Point> corner;
  foreach_leaf([&](const Point& p) {
    Centre q = centre_of(p);
    if (q.x - X0 < 0.4 && q.y - Y0 < 0.55) corner.push_back(p);
  });
  for (const Point& p : corner) refine_cell(p, nullptr, 0);
  auto ball = [](const Centre& q) {
    const double x = q.x - X0 - 0.4, y = q.y - Y0 - 0.5, z = dimension == 3 ? q.z - Z0 - 0.5 : 0;
    const double r = std::sqrt(x * x + y * y + z * z);
    return std::clamp((0.3 - r) / q.delta + 0.5, 0., 1.);
  };
  struct Case {
    const char* name;
    double (*value)(double f, const Centre& q);
  } cases[] = {
      {"exact", [](double f, const Centre&) { return f; }},
      {"within the tolerances",
       [](double f, const Centre&) { return f == 0 ? 0.0008 : f == 1 ? 0.9992 : f; }},
      {"a lone full cell and a NaN in the empty part",
       [](double f, const Centre& q) {
         if (f == 0 && q.x - X0 > 0.85 && q.y - Y0 > 0.85) return q.x - X0 > 0.95 ? NAN : 0.997;
         return f;
       }},
      {"a lone empty cell in the full part",
       [](double f, const Centre& q) {
         return f == 1 && std::fabs(q.x - X0 - 0.4) < 0.05 && q.y - Y0 < 0.5 ? 0.003 : f;
       }},
  };
  for (const Case& k : cases) {
    scalar c = field_of("c", [&](const Centre& q) { return k.value(ball(q), q); });
    scalar list[] = {c, {-1}};
    attr(c).dirty = 1;
    restriction(list);
    {
      static LoopSite site;
      Stencil st(site);
      _stencil_cfilter(st, c);
      st.run();
    }
    const QuietCells quiet(c);
    int drawn = 0, far = 0;
    foreach_leaf([&](const Point& p) {
      if (cfilter(p, c)) {
        drawn++;
        for (Point q = p; q.level >= 0; q = parent(q))
          EXPECT_FALSE(quiet.quiet(q)) << k.name << " level " << q.level;
      } else if (quiet.quiet(p)) {
        far++;
      }
    });
    EXPECT_GT(drawn, 0) << k.name;
    EXPECT_GT(far, grid->local_leaves / 2) << k.name;
    delete_field(c);
  }
}

TEST_F(DrawTest, ColourSetupRanges) {
  init_grid(4);
  field_of("f", [](const Centre& c) { return c.x; });
  float fc[3] = {0, 0, 0};
  ColorbarOptions bar;
  ColorSetup exact;
  ASSERT_TRUE(color_setup(exact, "f", 0, 0, -1, nullptr, fc, true, false, bar, nullptr, 1));
  EXPECT_DOUBLE_EQ(exact.min, 0.125);
  EXPECT_DOUBLE_EQ(exact.max, 0.875);
  EXPECT_EQ(fc[0], 1);
  ColorSetup spread;
  ASSERT_TRUE(color_setup(spread, "f", 0, 0, 0, nullptr, fc, true, false, bar, nullptr, 1));
  EXPECT_NEAR(spread.min + spread.max, 1, 1e-12);  // centred on the mean 0.5
  EXPECT_GT(spread.max, 1.5);                      // 5 standard deviations
  ColorSetup level;
  ASSERT_TRUE(color_setup(level, "level", 0, 0, 0, nullptr, fc, true, false, bar, nullptr, 1));
  EXPECT_TRUE(level.level);
  EXPECT_EQ(level.max, 2);
  ColorSetup bad;
  std::string err = stderr_of([&] {
    EXPECT_FALSE(color_setup(bad, "f +", 0, 0, 0, nullptr, fc, true, false, bar, nullptr, 1));
  });
  EXPECT_NE(err.find("syntax error"), std::string::npos);
}

// The automatic range is remembered between commands: after every kind
// of change it must still be the one the statistics give now.
TEST_F(DrawTest, RememberedRangeFollowsTheFieldAndTheTree) {
  init_grid(4);
  scalar f = field_of("f", [](const Centre& c) { return c.x; });
  float fc[3] = {0, 0, 0};
  ColorbarOptions bar;
  auto range_matches = [&](const char* after) {
    ColorSetup cs;
    ASSERT_TRUE(color_setup(cs, "f", 0, 0, -1, nullptr, fc, true, false, bar, nullptr, 1));
    FieldStats now = statsf(f);
    EXPECT_EQ(cs.min, now.min) << after;
    EXPECT_EQ(cs.max, now.max) << after;
  };
  range_matches("first");
  range_matches("nothing");
  static LoopSite site;
  Stencil(site).write(f).run();
  foreach_leaf([&](const Point& p) { field_ref(f, p) = 3 * centre_of(p).y; });
  range_matches("a declared write");
  refine_cell(root_point(), nullptr, 0);  // no-op on a refined cell: the tree is unchanged
  Point corner = at(2, GHOSTS, GHOSTS, GHOSTS);
  scalar list[] = {f, {-1}};
  attr(f).refine = [](Point p, scalar s) {
    foreach_child(p, [&](const Point& q) { val_ref(s, q) = -1; });
  };
  refine_cell(corner, list, 0);
  range_matches("a refinement");
  coarsen_cell(corner, list);
  range_matches("a coarsening");
  delete_fields(list);
  field_of("f", [](const Centre& c) { return c.x + 10; });
  f = lookup_field("f");
  range_matches("a new field in the same slot");
}

// The row of each parameter struct.
template <class Args>
bool run_row_of(Args& a) {
  if constexpr (std::is_same_v<Args, BoxArgs>) return box(a);
  if constexpr (std::is_same_v<Args, CellsArgs>) return cells(a);
  if constexpr (std::is_same_v<Args, SquaresArgs>) return squares(a);
  if constexpr (std::is_same_v<Args, DrawStringArgs>) return draw_string(a);
  if constexpr (std::is_same_v<Args, DrawVofArgs>) return draw_vof(a);
  if constexpr (std::is_same_v<Args, LabelsArgs>) return labels(a);
  if constexpr (std::is_same_v<Args, VectorsArgs>) return vectors(a);
  if constexpr (std::is_same_v<Args, IsolineArgs>) return isoline(a);
  if constexpr (std::is_same_v<Args, IsosurfaceArgs>) return isosurface(a);
}

// Parses the argument text into a row's parameters and runs the row.
template <class Args>
bool run_row(const char* arguments, Args& a) {
  std::string text = arguments;
  auto table = params(a);
  if (!parse_params(table.data(), text.data())) return false;
  return run_row_of(a);
}

TEST_F(DrawTest, CommandRowsPassTheParsedParameters) {
  init_grid(2);
  BoxArgs b;
  EXPECT_TRUE(run_row("notics=true)", b));
  EXPECT_EQ(VertexBuffer.nvertex, dimension == 3 ? 16 : 4);

  recapture();
  CellsArgs c;
  const int drawn = get_view()->ndrawn;
  EXPECT_TRUE(run_row("n={1,0})", c));
  EXPECT_EQ(c.n[2], 1);  // the third element keeps its default
  EXPECT_GT(get_view()->ndrawn, drawn);
  EXPECT_GT(VertexBuffer.nvertex, 0);
  CellsArgs too_many;
  stderr_of([&] { EXPECT_FALSE(run_row("n={1,0,0,0})", too_many)); });

  field_of("f", [](const Centre& c) { return c.x; });
  recapture();
  SquaresArgs sq;
  EXPECT_TRUE(run_row("\"f\",linear=true,alpha=0.3)", sq));
  EXPECT_EQ(colors().size(), positions().size());

  DrawStringArgs ds;
  EXPECT_TRUE(run_row("\"hi\",2)", ds));
  DrawVofArgs dv;
  stderr_of([&] { EXPECT_FALSE(run_row("\"nosuch\")", dv)); });

  LabelsArgs l;
  VectorsArgs v;
  IsolineArgs iso;
  if constexpr (dimension == 3) {
    std::string err = stderr_of([&] { EXPECT_FALSE(run_row("\"f\")", l)); });
    EXPECT_EQ(err, "labels() is not implemented in 3D yet\n");
    err = stderr_of([&] { EXPECT_TRUE(run_row("\"f\")", v)); });
    EXPECT_EQ(err, "vectors() is not implemented in 3D yet\n");
    EXPECT_FALSE(run_row("\"f\")", iso));
  } else {
    EXPECT_TRUE(run_row("\"f\")", l));
    stderr_of([&] { EXPECT_FALSE(run_row("\"f\")", v)); });  // no f.x
    EXPECT_TRUE(run_row("\"f\",0.55)", iso));
  }
  IsosurfaceArgs is;
  EXPECT_TRUE(run_row("\"f\",0.5)", is));
}

TEST_F(DrawTest, SquaresRenderedIntoTheFramebuffer) {
  vertex_buffer_free();
  init_grid(4);
  field_of("f", [](const Centre&) { return 1.0; });
  SquaresParams p;
  p.color = "f";
  p.min = 0;
  p.max = 1;
  p.alpha = 0;  // the plane z = 0 in the octree build
  EXPECT_TRUE(squares(p));
  Framebuffer* fb = get_view()->framebuffer;
  ASSERT_EQ(fb->width, 16);
  auto pixel = [&](int x, int y) { return framebuffer_image(fb) + 4 * (x + y * fb->width); };
  // The domain fills the upper right of the frame in the top colour of
  // the colormap (dark red, shaded); the lower left stays background.
  const unsigned char* in = pixel(12, 12);
  EXPECT_GT(in[0], in[1] + 40);
  EXPECT_GT(in[0], in[2] + 40);
  const unsigned char* out = pixel(1, 1);
  const float* bg = get_view()->bg;
  for (int c = 0; c < 3; c++) EXPECT_NEAR(out[c], bg[c] * 255, 1) << c;
}

// Captured frames never touch pixels: the framebuffer's arrays are made
// (and the clears applied) by the first rasterising call or image read.
TEST_F(DrawTest, PixelsExistOnlyOnceSomethingIsRasterisedOrRead) {
  init_grid(4);
  Framebuffer* fb = get_view()->framebuffer;
  clear();
  EXPECT_TRUE(cells());
  clear();
  EXPECT_EQ(fb->image, nullptr);

  // A frame cleared, then rendered: the background where nothing is drawn.
  vertex_buffer_free();
  clear();
  EXPECT_EQ(fb->image, nullptr);
  EXPECT_TRUE(box(true));
  ASSERT_NE(fb->image, nullptr);
  const float* bg = get_view()->bg;
  EXPECT_NEAR(framebuffer_image(fb)[0], bg[0] * 255, 1);

  // A new view that nothing draws into: saving it reads the cleared frame.
  ViewParams other;
  other.width = other.height = 4;
  other.samples = 1;
  other.bg[0] = 1;
  ASSERT_NE(view(other), nullptr);
  EXPECT_EQ(get_view()->framebuffer->image, nullptr);
  ASSERT_TRUE(save("frame.ppm"));
  std::string ppm = gen::read_file(path("frame.ppm"));
  ASSERT_GE(ppm.size(), 3u);
  EXPECT_EQ(ppm.substr(ppm.size() - 3), std::string("\xff\x00\x00", 3));
}

}  // namespace
}  // namespace oc
