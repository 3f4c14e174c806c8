// Side-by-side check of the software GL against Mesa's off-screen renderer:
// the same scenes, compared for coverage and colour within what the two
// sampling rules allow (edge pixels may go either way; colours differ by
// rounding; lines and points follow different but neighbouring pixels).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "gl/fb_tiny.h"
#include "gl/scene.h"
#include "gl/utils.h"

// Mesa keeps caches alive until exit on purpose; they are not our leaks.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its C name, hence extern "C". Each line of the string
  // suppresses leaks whose stack passes through the named library.
  return "leak:libOSMesa\nleak:libgallium\nleak:libLLVM\nleak:libglapi\nleak:libdrm\n";
}

namespace oc {
namespace {

// The switch has no default, so a compiler can warn about an unhandled kind. The return after it
// serves values outside the enumeration.
GLenum mode_of(SceneKind kind) {
  switch (kind) {
    case SceneKind::polygon: return GL_POLYGON;
    case SceneKind::lines: return GL_LINES;
    case SceneKind::line_strip: return GL_LINE_STRIP;
    case SceneKind::points: return GL_POINTS;
  }
  return GL_POINTS;
}

// Replays the scene through the software GL and returns a copy of the RGBA image. The state is
// reset first, so nothing set for an earlier scene carries over into this one.
std::vector<unsigned char> render_ours(const Scene& scene) {
  fb_tiny_reset();
  Framebuffer* fb = framebuffer_new(scene.width, scene.height);
  EXPECT_NE(nullptr, fb);
  // The clear leaves alpha at 0. compare() takes nonzero alpha as the sign that a pixel was drawn,
  // so this value must stay 0.
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  // OpenGL transforms a light position by the modelview matrix current at the call. The light is
  // therefore set before the scene's modelview is loaded, in the same order as in
  // reference_render.
  if (scene.lighting) {
    const float diffuse[4] = {scene.diffuse, scene.diffuse, scene.diffuse, 1};
    glLightfv(GL_LIGHT0, GL_POSITION, scene.light_position);
    glLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
  }
  if (scene.use_texture)
    glTexImage1D(GL_TEXTURE_1D, 0, GL_RGB, TEXTURE_WIDTH, 0, GL_RGB, GL_FLOAT, scene.texture);
  glMatrixMode(GL_PROJECTION);
  glLoadMatrixd(scene.projection);
  glMatrixMode(GL_MODELVIEW);
  glLoadMatrixd(scene.modelview);
  for (const ScenePrimitive& p : scene.primitives) {
    // The flat colour holds for the whole primitive unless p.colors is set; then each vertex
    // replaces it before its glVertex3d. Width and point size are set here because OpenGL does not
    // accept them between glBegin and glEnd.
    glColor3f(p.flat[0], p.flat[1], p.flat[2]);
    glLineWidth(p.size);
    glPointSize(p.size);
    glBegin(mode_of(p.kind));
    for (const SceneVertex& v : p.v) {
      if (p.colors) glColor3f(v.r, v.g, v.b);
      if (p.normals) glNormal3d(v.nx, v.ny, v.nz);
      if (p.textured) glTexCoord1d(v.t);
      glVertex3d(v.x, v.y, v.z);
    }
    glEnd();
  }
  const unsigned char* image = framebuffer_image(fb);
  // The pixels belong to the framebuffer, so they are copied out before it is destroyed. The cast
  // to size_t comes first to keep the product from being computed in int.
  std::vector<unsigned char> rgba(image, image + size_t(fb->width) * fb->height * 4);
  framebuffer_destroy(fb);
  return rgba;
}

struct Comparison {
  int covered_ours = 0, covered_mesa = 0;
  int coverage_mismatch = 0;  // covered by one only
  int far_ours = 0, far_mesa = 0;  // covered by one with no covered neighbour in the other
  int max_channel = 0;        // largest colour difference where both cover
};

// Counts the differences between two RGBA images of the scene's size, both tightly packed with
// four bytes a pixel. Colours are compared only where both images are covered, so an edge pixel
// that went either way cannot raise max_channel.
Comparison compare(const Scene& s, const std::vector<unsigned char>& ours,
                   const std::vector<unsigned char>& mesa) {
  Comparison c;
  // The bounds test comes before the read because near() asks about positions just outside the
  // frame. Those count as not covered.
  auto covered = [&s](const std::vector<unsigned char>& im, int j, int i) {
    return j >= 0 && i >= 0 && j < s.width && i < s.height && im[4 * (j + i * s.width) + 3] != 0;
  };
  // Searches the 3 by 3 block around the pixel, itself included. A pixel drawn at (5, 5) in one
  // image and (6, 4) in the other is a mismatch but not far; at (7, 5) it would be far.
  auto near = [&](const std::vector<unsigned char>& im, int j, int i) {
    for (int di = -1; di <= 1; di++)
      for (int dj = -1; dj <= 1; dj++)
        if (covered(im, j + dj, i + di)) return true;
    return false;
  };
  for (int i = 0; i < s.height; i++)
    for (int j = 0; j < s.width; j++) {
      const bool a = covered(ours, j, i), b = covered(mesa, j, i);
      c.covered_ours += a;
      c.covered_mesa += b;
      if (a != b) c.coverage_mismatch++;
      if (a && !near(mesa, j, i)) c.far_ours++;
      if (b && !near(ours, j, i)) c.far_mesa++;
      if (a && b)
        for (int k = 0; k < 3; k++) {
          // For width 100, the green channel (k = 1) of column 2 in row 3 is byte 4 * (2 + 300) +
          // 1 = 1209.
          const size_t at = 4 * (j + i * size_t(s.width)) + k;
          c.max_channel = std::max(c.max_channel, std::abs(int(ours[at]) - int(mesa[at])));
        }
    }
  return c;
}

ScenePrimitive triangle(double x0, double y0, double x1, double y1, double x2, double y2,
                        double z, float r, float g, float b) {
  ScenePrimitive p{SceneKind::polygon, {{x0, y0, z}, {x1, y1, z}, {x2, y2, z}}};
  p.flat[0] = r, p.flat[1] = g, p.flat[2] = b;
  return p;
}

// Fills the projection in OpenGL's column order; fovy is in degrees, and pi / 360 turns it into
// half the angle in radians. For 40, 1, 1, 10: f = 0.364, m[0] = m[5] = 2.747, m[10] = -1.222 and
// m[14] = -2.222. An eye z of -1 then gives z/w = -1, and -10 gives 10/10 = 1.
void perspective(Scene& s, double fovy, double aspect, double zn, double zf) {
  const double f = std::tan(double(float(fovy * M_PI / 360))), h = f * zn;
  double m[16] = {0};
  m[0] = zn / (h * aspect), m[5] = zn / h, m[10] = (-zf - zn) / (zf - zn), m[11] = -1;
  m[14] = -(2 * zn * zf) / (zf - zn);
  std::copy(m, m + 16, s.projection);
}

// One scene with its tolerances. coverage_share and colour_tolerance are read only when
// neighbourhood is false, far_allowed only when it is true.
struct Case {
  const char* name;
  Scene scene;
  double coverage_share;  // allowed share of mismatched pixels
  int colour_tolerance;
  bool neighbourhood;     // lines and points: compare pixel neighbourhoods
  // Pixels of one with no neighbour in the other: a thin line here ends
  // before its truncated last point, Mesa's at the exact end.
  int far_allowed = 0;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  {
    // The three depths 0.2, 0.5 and -0.3 are not in drawing order, so an image made by letting the
    // first or the last triangle win everywhere would differ.
    Scene s;
    s.primitives.push_back(triangle(-0.83, -0.71, 0.77, -0.52, 0.11, 0.93, 0.2, 1, 0.5f, 0.25f));
    s.primitives.push_back(triangle(-0.9, 0.8, -0.1, -0.95, 0.9, 0.6, 0.5, 0.3f, 0.9f, 0.6f));
    s.primitives.push_back(triangle(0.3, 0.2, 0.95, 0.1, 0.61, 0.97, -0.3, 0.1f, 0.2f, 1));
    all.push_back({"flat triangles with depth", s, 0.03, 1, false});
  }
  {
    Scene s;
    ScenePrimitive p{SceneKind::polygon,
                     {{-0.9, -0.87, 0, 1, 0, 0}, {0.93, -0.6, 0, 0, 1, 0}, {0.71, 0.91, 0, 0, 0, 1},
                      {-0.66, 0.73, 0, 1, 1, 0.2f}}};
    p.colors = true;
    s.primitives.push_back(p);
    all.push_back({"vertex colours", s, 0.03, 2, false});
  }
  {
    Scene s;
    perspective(s, 40, 1, 1, 10);
    ScenePrimitive p{SceneKind::polygon,
                     {{-1.3, -1.1, -2.1, 1, 0, 0}, {1.6, -1.2, -6.3, 0, 1, 0}, {0.2, 1.9, -3.7, 0, 0, 1}}};
    p.colors = true;
    s.primitives.push_back(p);
    // A second triangle piercing the first.
    s.primitives.push_back(
        triangle(-1.5, 0.3, -2.5, 1.4, -0.2, -5.5, 0, 0.8f, 0.8f, 0.8f));
    s.primitives.back().v[2] = {0.1, 1.5, -3.0};
    all.push_back({"perspective and intersecting depth", s, 0.04, 2, false});
  }
  {
    Scene s;
    s.lighting = true;
    s.diffuse = 0.6f;
    // The second and third normals are not of unit length (about 0.95 and 0.97), so both renderers
    // have to normalize them to agree.
    const double n[3][3] = {{0, 0, 1}, {0.5, 0.1, 0.8}, {-0.3, 0.6, 0.7}};
    const double at[3][2] = {{-0.8, -0.8}, {0.1, -0.7}, {-0.5, 0.2}};
    for (int k = 0; k < 3; k++) {
      ScenePrimitive p = triangle(at[k][0], at[k][1], at[k][0] + 0.85, at[k][1] + 0.13,
                                  at[k][0] + 0.31, at[k][1] + 0.77, 0, 0.9f, 0.7f, 0.4f);
      p.normals = true;
      // All three corners share one normal, which gives each triangle a single facet direction.
      for (auto& v : p.v) v.nx = n[k][0], v.ny = n[k][1], v.nz = n[k][2];
      s.primitives.push_back(p);
    }
    all.push_back({"lit facets", s, 0.04, 2, false});
  }
  {
    Scene s;
    s.use_texture = true;
    // Red rises and green falls by one level of 255 per texel, so the tolerance of 4 accepts a
    // lookup that lands a few texels away.
    for (int i = 0; i < 256; i++) {
      s.texture[i][0] = i / 255.0f;
      s.texture[i][1] = 1 - i / 255.0f;
      s.texture[i][2] = 0.5f;
    }
    ScenePrimitive p{SceneKind::polygon, {{-0.9, -0.8, 0}, {0.85, -0.9, 0}, {0.8, 0.85, 0}, {-0.95, 0.9, 0}}};
    p.textured = true;
    // t goes from 0 on the left corners to 1 on the right ones, running through the whole table
    // once.
    p.v[0].t = 0, p.v[1].t = 1, p.v[2].t = 1, p.v[3].t = 0;
    s.primitives.push_back(p);
    all.push_back({"colour texture", s, 0.03, 4, false});
  }
  {
    Scene s;
    ScenePrimitive lines{SceneKind::lines,
                         {{-0.9, -0.9, 0}, {0.9, 0.3, 0}, {-0.7, 0.8, 0}, {0.6, -0.85, 0}, {-0.95, 0.1, 0},
                          {0.95, 0.12, 0}}};
    s.primitives.push_back(lines);
    ScenePrimitive strip{SceneKind::line_strip, {{-0.5, 0.95, 0}, {0.2, 0.5, 0}, {0.8, 0.9, 0}, {0.85, -0.4, 0}}};
    s.primitives.push_back(strip);
    all.push_back({"thin lines", s, 1, 1, true, 6});
  }
  {
    // Ends tens of millions of pixels out: both renderers draw the part
    // inside the frame.
    Scene s;
    // Near the origin these lines are ordinary: the first climbs about 0.3 per unit of x, the
    // second passes (0, 0.4) and the third (0.25, 0).
    ScenePrimitive lines{SceneKind::lines,
                         {{-0.6, -0.4, 0}, {1e6, 3e5, 0}, {-1e7, 0.3, 0}, {1e7, 0.5, 0},
                          {0.2, -2e6, 0}, {0.3, 2e6, 0}}};
    s.primitives.push_back(lines);
    all.push_back({"thin lines with far ends", s, 1, 1, true, 2});
  }
  {
    Scene s;
    ScenePrimitive thick{SceneKind::lines, {{-0.8, -0.6, 0}, {0.7, 0.5, 0}, {-0.6, 0.8, 0}, {0.8, 0.75, 0}}};
    thick.size = 3;
    s.primitives.push_back(thick);
    all.push_back({"thick lines", s, 1, 1, true});
  }
  {
    Scene s;
    ScenePrimitive points{SceneKind::points, {{-0.5, -0.5, 0}, {0.3, 0.4, 0}, {0.7, -0.6, 0}}};
    // reference_render passes twice this size to glPointSize, 6 here, where render_ours passes 3.
    points.size = 3;
    s.primitives.push_back(points);
    all.push_back({"points", s, 1, 1, true});
  }
  return all;
}

class MesaCompareTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Makes Mesa's llvmpipe driver rasterize in the calling thread. It has to be set before the
    // first context is created, hence in the suite's set-up.
    setenv("LP_NUM_THREADS", "0", 1);
  }
};

TEST_F(MesaCompareTest, SameScenesSameImages) {
  for (const Case& c : cases()) {
    std::vector<unsigned char> mesa;
    std::string why;
    // GTEST_SKIP returns from the test, so the first scene Mesa cannot render ends the whole
    // comparison.
    if (!reference_render(c.scene, mesa, &why)) GTEST_SKIP() << "comparison with Mesa skipped: " << why;
    const auto ours = render_ours(c.scene);
    const Comparison d = compare(c.scene, ours, mesa);
    SCOPED_TRACE(c.name);
    // Two empty images would agree perfectly, so both must have drawn something.
    EXPECT_GT(d.covered_ours, 0);
    EXPECT_GT(d.covered_mesa, 0);
    if (c.neighbourhood) {
      // Every pixel of one has a covered neighbour in the other, and the
      // amounts of ink agree.
      EXPECT_EQ(0, d.far_ours);
      EXPECT_LE(d.far_mesa, c.far_allowed);
      // With 100 pixels covered by Mesa the counts may differ by 37. The constant 2 keeps the
      // bound usable when only a few pixels are drawn.
      EXPECT_NEAR(d.covered_ours, d.covered_mesa, 0.35 * d.covered_mesa + 2);
    } else {
      EXPECT_LE(d.coverage_mismatch, c.coverage_share * c.scene.width * c.scene.height)
          << "covered " << d.covered_ours << " vs " << d.covered_mesa;
      EXPECT_LE(d.max_channel, c.colour_tolerance);
    }
  }
}

}  // namespace
}  // namespace oc
