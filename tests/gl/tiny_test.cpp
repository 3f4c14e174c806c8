// The rasteriser's rules on 8x8 framebuffers: sampling and fill rule,
// faces, depth test, thin and thick lines, discs, projection failures and
// framebuffer sizes.
#include <gtest/gtest.h>

#include <array>
#include <vector>
#include <climits>
#include <cstdint>
#include <cmath>
#include <limits>

#include "gl/tiny.h"
#include "gl_fixture.h"

namespace oc {
namespace {

const unsigned char red[4] = {255, 0, 0, 255};
const unsigned char blue[4] = {0, 0, 255, 255};

// Paints the colour given as attribute record.
int paint(const void* attributes, unsigned char color[4], double, double, double) {
  std::memcpy(color, attributes, 4);
  return 0;
}

using TinyTest = GlTest;

TEST_F(TinyTest, PixelsOnEdgesAreInside) {
  tiny_triangle(at(0, 0), at(4, 0), at(0, 4), red, paint, 0, fb_);
  EXPECT_EQ(mask(),
            "........\n"
            "........\n"
            "........\n"
            "#.......\n"
            "##......\n"
            "###.....\n"
            "####....\n"
            "#####...\n");
  EXPECT_EQ(0, std::memcmp(pixel(4, 0), red, 4));
}

TEST_F(TinyTest, SharedEdgeBelongsToBothTrianglesNearerWins) {
  tiny_triangle(at(0, 0), at(6, 0), at(0, 6), red, paint, 0, fb_);
  // Same depth: the second triangle does not overwrite the diagonal.
  tiny_triangle(at(6, 0), at(6, 6), at(0, 6), blue, paint, 0, fb_);
  EXPECT_EQ(0, std::memcmp(pixel(3, 3), red, 4));
  EXPECT_EQ(0, std::memcmp(pixel(4, 3), blue, 4));
  // Nearer: it does.
  tiny_triangle(at(6, 0, -0.5), at(6, 6, -0.5), at(0, 6, -0.5), blue, paint, 0, fb_);
  EXPECT_EQ(0, std::memcmp(pixel(3, 3), blue, 4));
  EXPECT_EQ(0, std::memcmp(pixel(2, 2), red, 4));
  EXPECT_EQ(-0.5, depth(3, 3));
}

TEST_F(TinyTest, FaceSelection) {
  struct Case {
    bool ccw;
    int face;
    bool drawn;
  } cases[] = {{true, 0, true},  {false, 0, true},  {true, 1, true},
               {false, 1, false}, {true, -1, false}, {false, -1, true}};
  for (const Case& c : cases) {
    use_framebuffer(8, 8);
    if (c.ccw)
      tiny_triangle(at(0, 0), at(6, 0), at(0, 6), red, paint, c.face, fb_);
    else
      tiny_triangle(at(0, 0), at(0, 6), at(6, 0), red, paint, c.face, fb_);
    EXPECT_EQ(c.drawn ? 28 : 0, count_drawn()) << "ccw " << c.ccw << " face " << c.face;
  }
}

TEST_F(TinyTest, DegenerateAndUnprojectableTrianglesDrawNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Vec4 cases[][3] = {
      {at(0, 0), at(3, 3), at(6, 6)},                      // zero area
      {at(0, 0), at(6, 0), {0.2, 0.5, 0, 0}},              // w = 0
      {at(0, 0), at(6, 0), {nan, 0.5, 0, 1}},              // not a number
      {at(0, 0), at(6, 0), {inf, 0.5, 0, 1}},              // infinite
      {{1, 1, 0, 1e-300}, {-1, 1, 0, 1e-300}, at(4, 0)},   // projects out of any range
  };
  for (const auto& t : cases) {
    tiny_triangle(t[0], t[1], t[2], red, paint, 0, fb_);
    EXPECT_EQ(0, count_drawn());
  }
}

// Far vertices must neither hang the box scan nor overflow a conversion
// (the test's time limit catches a runaway loop).
TEST_F(TinyTest, HugeTriangleFillsTheFrame) {
  tiny_triangle({-1e12, -1e12, 0, 1}, {1e12, -1e12, 0, 1}, {0, 1e12, 0, 1}, red, paint, 0, fb_);
  EXPECT_EQ(64, count_drawn());
}

// Behind the eye (w < 0) vertices project mirrored through the centre of the
// frame, without clipping.
TEST_F(TinyTest, VerticesBehindTheEyeProjectMirrored) {
  struct Case {
    Vec4 a, b, c;
    const char* mask;
  } cases[] = {
      // Two vertices far above the frame, the third at its top edge.
      {{-1, -1, 0, -1e-9}, {1, -1, 0, -1e-9}, {0, 1, 0, 1},
       "........\n........\n........\n........\n........\n........\n........\n........\n"},
      // Mirrored to (20, -12) and (-12, -12) under an apex at (4, 6).
      {{-1, 1, 0, -0.25}, {1, 1, 0, -0.25}, {0, 0.5, 0, 1},
       "........\n....#...\n....#...\n...###..\n..#####.\n.#######\n########\n########\n"},
      // All three behind: the mirror image holds the whole frame.
      {{-1, 1, 0, -1e-9}, {1, 1, 0, -1e-9}, {0, -1, 0, -1e-9},
       "########\n########\n########\n########\n########\n########\n########\n########\n"},
  };
  for (const Case& c : cases) {
    use_framebuffer(8, 8);
    tiny_triangle(c.a, c.b, c.c, red, paint, 0, fb_);
    EXPECT_EQ(c.mask, mask()) << c.c.x << " " << c.c.y << " " << c.c.w;
  }
}

TEST_F(TinyTest, PerspectiveCorrectWeights) {
  // The vertex at (0, 6) is four times farther (w = 4).
  std::vector<std::array<double, 3>> seen;
  Vec4 far = at(0, 6);
  far.x *= 4, far.y *= 4, far.w = 4;
  tiny_triangle_with(at(0, 0), at(6, 0), far, 0, fb_,
                     [&seen](unsigned char c[4], double b0, double b1, double b2) {
                       seen.push_back({b0, b1, b2});
                       std::memset(c, 0, 4);
                       return 0;
                     });
  ASSERT_EQ(28u, seen.size());
  // The last pixel visited is (0, 6), the far vertex itself.
  EXPECT_EQ(0, seen.back()[0]);
  EXPECT_EQ(0, seen.back()[1]);
  EXPECT_EQ(1, seen.back()[2]);
  // Row 3 starts at (0, 3), halfway to it on screen: it weighs 1/5 there.
  const auto& mid = seen[7 + 6 + 5];
  EXPECT_DOUBLE_EQ(0.8, mid[0]);
  EXPECT_EQ(0, mid[1]);
  EXPECT_DOUBLE_EQ(0.2, mid[2]);
}

// The triangle rule written out pixel by pixel over the whole box, as the
// plain formulas read: the fast rasteriser must give the same pixels and
// the same depths, bit for bit.
std::vector<double> reference_depths(const Vec4 c[3], int W, int H) {
  std::vector<double> depth(size_t(W) * H, tiny_far);
  double x[3], y[3];
  for (int k = 0; k < 3; k++) {
    Vec2 s;
    if (!tiny_project(c[k], s)) return depth;
    x[k] = s.x, y[k] = s.y;
  }
  const double A = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
  if (A == 0) return depth;
  for (int i = 0; i < H; i++)
    for (int j = 0; j < W; j++) {
      const double b0 = ((x[2] - x[1]) * (i - y[1]) - (j - x[1]) * (y[2] - y[1])) / A;
      const double b1 = ((x[0] - x[2]) * (i - y[2]) - (j - x[2]) * (y[0] - y[2])) / A;
      const double b2 = ((x[1] - x[0]) * (i - y[0]) - (j - x[0]) * (y[1] - y[0])) / A;
      if (b0 < 0 || b1 < 0 || b2 < 0) continue;
      const double q0 = b0 / c[0].w, q1 = b1 / c[1].w, q2 = b2 / c[2].w;
      const double s = q0 + q1 + q2;
      if (s == 0) continue;
      depth[j + size_t(i) * W] = q0 / s * c[0].z + q1 / s * c[1].z + q2 / s * c[2].z;
    }
  return depth;
}

TEST_F(TinyTest, SameResultsAsThePlainFormulas) {
  uint64_t seed = 7;
  auto random = [&seed](double lo, double hi) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return lo + (hi - lo) * double(seed >> 11) / double(1ull << 53);
  };
  int drawn_triangles = 0;
  for (int n = 0; n < 400; n++) {
    use_framebuffer(37, 29);
    Vec4 c[3];
    for (Vec4& v : c) {
      const double w = n % 4 == 0 ? 1 : random(0.2, 3);
      const double spread = n % 5 == 0 ? 40 : 1.3;  // some far outside the frame
      v = {random(-spread, spread) * w, random(-spread, spread) * w, random(-1, 1), w};
    }
    if (n % 7 == 0) c[2] = c[0], c[2].x += 0.25 * c[2].w;  // thin slivers
    if (n % 11 == 0) c[1].w = -c[1].w;                        // behind the eye
    tiny_triangle(c[0], c[1], c[2], red, paint, 0, fb_);
    const auto want = reference_depths(c, 37, 29);
    int mismatches = 0;
    ASSERT_NE(framebuffer_image(fb_), nullptr);
    for (size_t k = 0; k < want.size(); k++)
      mismatches += std::memcmp(&want[k], &fb_->zbuffer[k], sizeof(double)) != 0;
    EXPECT_EQ(0, mismatches) << "triangle " << n;
    drawn_triangles += count_drawn() > 0;
  }
  EXPECT_GT(drawn_triangles, 200);
}

TEST_F(TinyTest, ShaderCanDiscard) {
  tiny_triangle_with(at(0, 0), at(6, 0), at(0, 6), 0, fb_,
                     [](unsigned char c[4], double, double, double) {
                       std::memset(c, 9, 4);
                       return 1;
                     });
  EXPECT_EQ(0, count_drawn());
}

TEST_F(TinyTest, ThinLineRules) {
  struct Case {
    double x0, y0, x1, y1;
    const char* mask;
  } cases[] = {
      {2, 2, 5, 2, "........\n........\n........\n........\n........\n..###...\n........\n........\n"},
      {2.7, 2.2, 2.9, 2.8, "........\n........\n........\n........\n........\n........\n........\n........\n"},
      {1, 1, 4, 7, "........\n....#...\n...#....\n...#....\n..#.....\n..#.....\n.#......\n........\n"},
      {6, 6, 2, 4, "........\n......#.\n....##..\n...#....\n........\n........\n........\n........\n"},
      // Ends outside the frame: only the pixels inside are written.
      {-3, 3, 12, 3, "........\n........\n........\n........\n########\n........\n........\n........\n"},
  };
  for (const Case& c : cases) {
    use_framebuffer(8, 8);
    tiny_line(red, fb_, at(c.x0, c.y0), at(c.x1, c.y1), 1.0f);
    EXPECT_EQ(c.mask, mask()) << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1;
  }
}

TEST_F(TinyTest, ThinLineDepthIsPulledNearerThickLineIsNot) {
  tiny_triangle(at(0, 0), at(8, 0), at(0, 8), red, paint, 0, fb_);
  tiny_line(blue, fb_, at(0, 2), at(4, 2), 1.0f);
  EXPECT_EQ(0, std::memcmp(pixel(1, 2), blue, 4));
  EXPECT_DOUBLE_EQ(-0.01, depth(1, 2));
  tiny_line(blue, fb_, at(0, 5), at(3, 5), 3.0f);
  EXPECT_EQ(0, std::memcmp(pixel(1, 5), red, 4));
}

TEST_F(TinyTest, ThinLineDepthInterpolatesAlongMajorAxis) {
  tiny_line(red, fb_, at(0, 1, 0.0), at(4, 3, 0.8), 1.0f);
  EXPECT_DOUBLE_EQ(-0.01, depth(0, 1));
  EXPECT_DOUBLE_EQ(-0.01 + 0.8 * 2 / 4, depth(2, 2));
}

TEST_F(TinyTest, ThickLineIsAQuad) {
  tiny_line(red, fb_, at(1, 4), at(6, 4), 3.0f);
  EXPECT_EQ(mask(),
            "........\n"
            "........\n"
            ".######.\n"
            ".######.\n"
            ".######.\n"
            "........\n"
            "........\n"
            "........\n");
  EXPECT_EQ(0, std::memcmp(pixel(3, 4), red, 4));
}

// The one-pixel rule as its loop reads, visiting every step however far
// outside the frame, with its depths: the rasteriser, which walks only the
// steps inside, must give the same pixels and depths bit for bit.
std::vector<double> reference_line(Vec2 s0, Vec2 s1, double z0, double z1, int W, int H) {
  std::vector<double> depth(size_t(W) * H, tiny_far);
  const int X0 = int(s0.x), Y0 = int(s0.y), X1 = int(s1.x), Y1 = int(s1.y);
  if (X0 == X1 && Y0 == Y1) return depth;
  const int dx = std::abs(X1 - X0), dy = std::abs(Y1 - Y0);
  const int sx = X1 > X0 ? 1 : -1, sy = Y1 > Y0 ? 1 : -1;
  const int D = dx > dy ? X1 - X0 : Y1 - Y0;
  int err = dx - dy, x = X0, y = Y0;
  do {
    if (x >= 0 && y >= 0 && x < W && y < H) {
      const double z = (z0 - 0.01) + (z1 - z0) * (dx > dy ? x - X0 : y - Y0) / D;
      double& d = depth[size_t(x) + size_t(y) * W];
      d = std::min(d, z);
    }
    const int e = 2 * err;
    if (e >= -dy) err -= dy, x += sx;
    if (e <= dx) err += dx, y += sy;
  } while (x != X1 || y != Y1);
  return depth;
}

TEST_F(TinyTest, ThinLinesGiveThePixelsOfTheStepRule) {
  uint64_t seed = 11;
  auto random = [&seed](double lo, double hi) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return lo + (hi - lo) * double(seed >> 11) / double(1ull << 53);
  };
  const int W = 37, H = 29;
  for (int n = 0; n < 600; n++) {
    use_framebuffer(W, H);
    // Mostly near the frame, some far out (up to 2^22 pixels) on one or
    // both ends, some exactly horizontal, vertical or diagonal.
    const double spread = n % 50 == 0 ? 4194303 : n % 5 == 0 ? 400 : 60;
    Vec2 s0 = {random(-60, 60), random(-60, 60)};
    Vec2 s1 = {random(-spread, spread), random(-spread, spread)};
    if (n % 3 == 0) std::swap(s0, s1);
    if (n % 7 == 0) s1.y = s0.y;
    if (n % 11 == 0) s1.x = s0.x;
    if (n % 13 == 0) s1.y = s0.y + (s1.x - s0.x);
    const double z0 = random(-1, 1), z1 = random(-1, 1);
    const Vec4 p0 = {s0.x / (W / 2.) - 1, s0.y / (H / 2.) - 1, z0, 1};
    const Vec4 p1 = {s1.x / (W / 2.) - 1, s1.y / (H / 2.) - 1, z1, 1};
    Vec2 q0, q1;
    ASSERT_TRUE(tiny_project(p0, q0) && tiny_project(p1, q1));
    tiny_line(red, fb_, p0, p1, 1.0f);
    const auto want = reference_line(q0, q1, z0, z1, W, H);
    int mismatches = 0;
    ASSERT_NE(framebuffer_image(fb_), nullptr);
    for (size_t k = 0; k < want.size(); k++)
      mismatches += std::memcmp(&want[k], &fb_->zbuffer[k], sizeof(double)) != 0;
    EXPECT_EQ(0, mismatches) << "line " << n << ": " << q0.x << "," << q0.y << " to " << q1.x << ","
                             << q1.y;
  }
}

TEST_F(TinyTest, FarLinesAreCutToTheFrame) {
  // Ends that cannot be projected (w = 0): nothing.
  tiny_line(red, fb_, at(1, 1), {1, 0, 0, 0}, 1.0f);
  tiny_line(red, fb_, at(1, 1), {1, 0, 0, 0}, 3.0f);
  EXPECT_EQ(0, count_drawn());
  // Ends 2^22 pixels away and much farther, beyond any int: the part inside
  // the frame is drawn as a line with a near end would be.
  const double far = 1 << 22;
  struct Case {
    Vec2 a, b;
    const char* mask;
  } cases[] = {
      {{1, 1}, {far, 1}, "........\n........\n........\n........\n........\n........\n.#######\n........\n"},
      {{1, 1}, {1e30, 1.5}, "........\n........\n........\n........\n........\n........\n.#######\n........\n"},
      {{-1e30, 3}, {1e30, 3}, "........\n........\n........\n........\n########\n........\n........\n........\n"},
      {{5, -far}, {5, 1e12}, ".....#..\n.....#..\n.....#..\n.....#..\n.....#..\n.....#..\n.....#..\n.....#..\n"},
      {{0, 0}, {1e12, 1e12}, ".......#\n......#.\n.....#..\n....#...\n...#....\n..#.....\n.#......\n#.......\n"},
      {{-far, far + 7}, {7, 0}, "#.......\n.#......\n..#.....\n...#....\n....#...\n.....#..\n......#.\n........\n"},
      // Passing by the frame: nothing.
      {{-1e30, -3}, {1e30, -3}, "........\n........\n........\n........\n........\n........\n........\n........\n"},
  };
  for (const Case& c : cases) {
    use_framebuffer(8, 8);
    tiny_line(red, fb_, at(c.a.x, c.a.y), at(c.b.x, c.b.y), 1.0f);
    EXPECT_EQ(c.mask, mask()) << c.a.x << "," << c.a.y << " to " << c.b.x << "," << c.b.y;
  }
  // The cut end keeps the depth of the line at the frame.
  use_framebuffer(8, 8);
  tiny_line(red, fb_, at(0, 1, 0.5), at(1e30, 1, -0.5), 1.0f);
  EXPECT_NEAR(0.49, depth(7, 1), 1e-9);
  // A long line leaving the frame stops at its edge.
  use_framebuffer(8, 8);
  tiny_line(red, fb_, at(1, 1), at(3e6, 1), 1.0f);
  EXPECT_EQ(7, count_drawn());
}

TEST_F(TinyTest, DiscCoversPixelsStrictlyWithinRadius) {
  tiny_point(red, fb_, at(2, 2), 2.0f);
  EXPECT_EQ(mask(),
            "........\n"
            "........\n"
            "........\n"
            "........\n"
            ".###....\n"
            ".###....\n"
            ".###....\n"
            "........\n");
  use_framebuffer(8, 8);
  // Centre (0.5, 0.5): the scan starts at -3.5, and no negative pixel is hit.
  tiny_point(red, fb_, at(0.5, 0.5), 4.0f);
  EXPECT_EQ(mask(),
            "........\n"
            "........\n"
            "........\n"
            "........\n"
            "###.....\n"
            "####....\n"
            "####....\n"
            "####....\n");
}

TEST_F(TinyTest, DiscsFarAwayOrHugeAreCutToTheFrame) {
  tiny_point(red, fb_, {1e20, 0, 0, 1}, 4.0f);
  tiny_point(red, fb_, {-1e20, 0, 0, 1}, 4.0f);
  tiny_point(red, fb_, at(0, 0), std::numeric_limits<float>::infinity());
  EXPECT_EQ(0, count_drawn());
  for (float r : {1e7f, 1e9f, 1e30f, std::numeric_limits<float>::max()}) {
    use_framebuffer(8, 8);
    tiny_point(red, fb_, at(4, 4), r);
    EXPECT_EQ(64, count_drawn()) << r;
  }
  // A disc of radius 1e9 whose edge runs through the frame at x = 4.5:
  // the scan samples x = 4.5, 5.5, ..., and 4.5 lies on the edge.
  use_framebuffer(8, 8);
  tiny_point(red, fb_, at(1e9 + 4.5, 4), 1e9f);
  EXPECT_EQ(mask(),
            ".....###\n"
            ".....###\n"
            ".....###\n"
            ".....###\n"
            ".....###\n"
            ".....###\n"
            ".....###\n"
            ".....###\n");
}

TEST_F(TinyTest, DiscDepthTest) {
  tiny_point(red, fb_, at(4, 4, 0.5), 2.0f);
  tiny_point(blue, fb_, at(4, 4, 0.5), 2.0f);
  EXPECT_EQ(0, std::memcmp(pixel(4, 4), red, 4));
  tiny_point(blue, fb_, at(4, 4, 0.25), 2.0f);
  EXPECT_EQ(0, std::memcmp(pixel(4, 4), blue, 4));
  EXPECT_EQ(0.25, depth(4, 4));
}

TEST_F(TinyTest, ViewportMapsClipToScreen) {
  tiny_viewport(4, 4, 4, 4);
  // The whole clip square lands in the top-right quarter.
  tiny_triangle({-1, -1, 0, 1}, {1, -1, 0, 1}, {1, 1, 0, 1}, red, paint, 0, fb_);
  EXPECT_TRUE(drawn(4, 4));
  EXPECT_TRUE(drawn(7, 7));
  EXPECT_FALSE(drawn(3, 4));
  EXPECT_FALSE(drawn(4, 3));
  // Zero-size viewports draw nothing at all.
  for (auto [w, h] : {std::pair{0, 4}, std::pair{4, 0}}) {
    use_framebuffer(8, 8);
    tiny_viewport(2, 2, w, h);
    tiny_triangle({-1, -1, 0, 1}, {1, -1, 0, 1}, {1, 1, 0, 1}, red, paint, 0, fb_);
    tiny_line(red, fb_, {-1, -1, 0, 1}, {1, 1, 0, 1}, 1.0f);
    tiny_line(red, fb_, {-1, -1, 0, 1}, {1, 1, 0, 1}, 3.0f);
    tiny_point(red, fb_, {0, 0, 0, 1}, 3.0f);
    EXPECT_EQ(0, count_drawn());
  }
}

TEST(FramebufferTest, NewDestroyAndDepth) {
  Framebuffer* a = framebuffer_new(3, 2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, TinyFramebuffer);
  EXPECT_EQ(1.5, Viewport[0][0]);
  EXPECT_EQ(1.5, Viewport[0][3]);
  EXPECT_EQ(nullptr, a->image);  // no pixels until they are drawn or read
  ASSERT_NE(nullptr, framebuffer_image(a));
  for (int k = 0; k < 6; k++) {
    EXPECT_EQ(tiny_far, a->zbuffer[k]);
    EXPECT_EQ(0, a->image[4 * k] | a->image[4 * k + 3]);
  }
  EXPECT_EQ(a->image, framebuffer_image(a));
  EXPECT_EQ(nullptr, a->fdepth);
  a->zbuffer[1] = 0.1;
  const float* d = framebuffer_depth(a);
  EXPECT_EQ(0.1f, d[1]);
  EXPECT_EQ(float(tiny_far), d[0]);
  a->zbuffer[1] = 0.2;
  EXPECT_EQ(d, framebuffer_depth(a));
  EXPECT_EQ(0.2f, d[1]);

  Framebuffer* b = framebuffer_new(4, 4);
  EXPECT_EQ(b, TinyFramebuffer);
  framebuffer_destroy(a);  // not the current one: still no current one after
  EXPECT_EQ(nullptr, TinyFramebuffer);
  framebuffer_destroy(b);
}

TEST(FramebufferTest, ImpossibleSizesAreReportedAndKeepTheCurrentOne) {
  Framebuffer* a = framebuffer_new(4, 4);
  ASSERT_NE(a, nullptr);
  for (auto [w, h] : {std::pair{-1, 4}, std::pair{4, -1}, std::pair{INT_MAX, INT_MAX}}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, framebuffer_new(w, h));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("framebuffer_new(): error: cannot allocate"));
    EXPECT_EQ(a, TinyFramebuffer);
    EXPECT_EQ(2, Viewport[0][0]);
  }
  framebuffer_destroy(a);
}

TEST(FramebufferTest, ZeroSizeDrawsNothing) {
  for (auto [w, h] : {std::pair{0, 0}, std::pair{0, 5}, std::pair{5, 0}}) {
    Framebuffer* fb = framebuffer_new(w, h);
    ASSERT_NE(fb, nullptr);
    tiny_triangle({-1, -1, 0, 1}, {1, -1, 0, 1}, {1, 1, 0, 1}, red, paint, 0, fb);
    tiny_line(red, fb, {-1, -1, 0, 1}, {1, 1, 0, 1}, 1.0f);
    tiny_line(red, fb, {-1, -1, 0, 1}, {1, 1, 0, 1}, 3.0f);
    tiny_point(red, fb, {0, 0, 0, 1}, 3.0f);
    EXPECT_NE(nullptr, framebuffer_depth(fb));
    framebuffer_destroy(fb);
  }
}

}  // namespace
}  // namespace oc
