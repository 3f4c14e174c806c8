/*
 * Checks what the vertex_buffer_ calls record while capture is on, and where they go when it is
 * off. The tests feed primitives through the glBegin-style calls and read the bytes, counts and
 * flags left in the global VertexBuffer. The two batch tests run the same shapes twice, first one
 * call at a time and then through OutlineBatch or TriangleBatch, and compare the two records. The
 * record accumulates until it is freed and set up again, so a test that needs a fresh one does
 * both.
 */
#include <cmath>
#include <string>
#include <vector>

#include "gl/fb_tiny.h"
#include "viewer/vertexbuffer.h"
#include "viewer/view.h"
#include "viewer/view_fixture.h"

namespace oc {
namespace {

// The array's length is in bytes, so 16 bytes give 4 indices. The result is a copy and stays valid
// after the record is freed.
std::vector<int> indices() {
  const int* p = static_cast<const int*>(VertexBuffer.index->data);
  return std::vector<int>(p, p + VertexBuffer.index->length / sizeof(int));
}

// A vertex takes three floats, so two vertices come back as six values.
std::vector<float> positions() {
  const float* p = static_cast<const float*>(VertexBuffer.position->data);
  return std::vector<float>(p, p + VertexBuffer.position->length / sizeof(float));
}

// Capture starts after the view exists and has been cleared, so each test begins with an empty
// record. The inherited TearDown frees it.
class CaptureTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    clear();
    vertex_buffer_setup();
  }
  // Vertex i lies at (i, 0, 0). With n = 0 the primitive is begun and ended without a vertex.
  void primitive(GLenum mode, int n) {
    vertex_buffer_glBegin(mode);
    for (int i = 0; i < n; i++) vertex_buffer_glVertex3d(i, 0, 0);
    vertex_buffer_glEnd();
  }
};

// Type 0 stands for line pairs and type 1 for triangles. Vertices that complete no primitive are
// still counted but get no index: five vertices of GL_LINES give two pairs and leave vertex 4 out,
// and six of GL_QUADS give one quad, split into 0 1 2 and 0 2 3. A loop closes from its last
// vertex to its first, so a single vertex yields the pair 0 0.
TEST_F(CaptureTest, PrimitivesBecomeLinePairsOrTriangles) {
  struct Case {
    GLenum mode;
    int n;
    int type;
    std::vector<int> want;
  } cases[] = {
      {GL_LINE_LOOP, 4, 0, {0, 1, 1, 2, 2, 3, 3, 0}},
      {GL_LINE_LOOP, 1, 0, {0, 0}},
      {GL_LINE_LOOP, 0, 0, {}},
      {GL_LINES, 5, 0, {0, 1, 2, 3}},
      {GL_LINE_STRIP, 3, 0, {0, 1, 1, 2}},
      {GL_QUADS, 6, 1, {0, 1, 2, 0, 2, 3}},
      {GL_POLYGON, 5, 1, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {GL_TRIANGLE_FAN, 5, 1, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {GL_POLYGON, 2, 1, {}},
  };
  for (const Case& c : cases) {
    vertex_buffer_free();
    vertex_buffer_setup();
    primitive(c.mode, c.n);
    EXPECT_EQ(indices(), c.want) << "mode " << c.mode << " n " << c.n;
    EXPECT_EQ(VertexBuffer.type, c.type) << "mode " << c.mode;
    EXPECT_EQ(VertexBuffer.nvertex, c.n);
  }
}

// The line pair uses vertices 0 and 1, so the strip's three vertices are 2, 3 and 4 and its pairs
// are 2 3 and 3 4.
TEST_F(CaptureTest, IndicesCountFromTheFirstVertexOfEachPrimitive) {
  primitive(GL_LINES, 2);
  primitive(GL_LINE_STRIP, 3);
  EXPECT_EQ(indices(), (std::vector<int>{0, 1, 2, 3, 3, 4}));
}

// The mode is refused with a message, yet its three vertices are still stored. The type stays at
// -1, so a later primitive can still decide it.
TEST_F(CaptureTest, UnsupportedModeCapturesOnlyVertices) {
  std::string err = stderr_of([&] { primitive(GL_TRIANGLES, 3); });
  EXPECT_EQ(err, "glBegin (4) not implemented yet\n");
  EXPECT_EQ(VertexBuffer.nvertex, 3);
  EXPECT_EQ(VertexBuffer.index->length, 0);
  EXPECT_EQ(VertexBuffer.type, -1);
}

// The first primitive fixes the type. The quad that follows adds no index, sets the mixed flag and
// leaves the line pair as it was.
TEST_F(CaptureTest, MixingLinesAndTrianglesKeepsTheFirstKindAndSaysSo) {
  primitive(GL_LINES, 2);
  std::string err = stderr_of([&] { primitive(GL_QUADS, 4); });
  EXPECT_NE(err.find("cannot mix"), std::string::npos);
  EXPECT_EQ(VertexBuffer.mixed, 1);
  EXPECT_EQ(VertexBuffer.type, 0);
  EXPECT_EQ(indices(), (std::vector<int>{0, 1}));
}

// Both dim and type are -1 until something is captured. A 2D vertex after a 3D one does not lower
// the dimension.
TEST_F(CaptureTest, DimensionIsTheLargestSeen) {
  EXPECT_EQ(VertexBuffer.dim, -1);
  EXPECT_EQ(VertexBuffer.type, -1);
  vertex_buffer_glVertex2d(1, 2);
  EXPECT_EQ(VertexBuffer.dim, 2);
  vertex_buffer_glVertex3d(1, 2, 3);
  vertex_buffer_glVertex2d(1, 2);
  EXPECT_EQ(VertexBuffer.dim, 3);
  vertex_buffer_glColor3f(0.5f, 0.25f, 1);
  EXPECT_EQ(VertexBuffer.color->length, int64_t(3 * sizeof(float)));
}

// The preset, translation and scale come in one call, and the scale survives the preset's reset:
// 0.25, 0.5 and -0.5 are stored as 0.5, 1 and -1, with no trace of the rotation or of tx and ty.
TEST_F(CaptureTest, CapturedPositionsLeaveOutTheCamera) {
  ViewParams p;
  p.tx = 0.3f;
  p.ty = -0.2f;
  p.camera = const_cast<char*>("iso");
  p.sx = p.sy = p.sz = 2;
  view(p);
  vertex_buffer_glBegin(GL_LINES);
  vertex_buffer_glVertex3d(0, 0, 0);
  vertex_buffer_glVertex3d(0.25, 0.5, -0.5);
  vertex_buffer_glEnd();
  std::vector<float> x = positions();
  ASSERT_EQ(x.size(), 6u);
  const float want[6] = {0, 0, 0, 0.5f, 1, -1};  // the model's own scaling stays
  for (int k = 0; k < 6; k++) EXPECT_NEAR(x[k], want[k], 1e-5) << k;
}

// Outlines captured in batches leave exactly what the same loops through
// glBegin, glVertex2d and glEnd leave, also past the result limit, after
// other lines and with a vertex base; a reservation makes room without
// recording anything or passing the limit.
TEST_F(CaptureTest, OutlineBatchesCaptureWhatSingleLoopsDo) {
  ViewParams p;
  p.tx = 0.1f;
  p.camera = const_cast<char*>("iso");
  view(p);
  // A limit of 0 means none. One loop takes 80 bytes, 4 vertices of 12 and 8 indices of 4, so 600
  // * 80 fits exactly and must not overflow, while 5000 is passed by the 63rd loop (62 * 80 =
  // 4960).
  struct Case {
    const char* name;
    int64_t limit;
    int vertex_base;
    bool lines_before;
    int loops;  // more than one batch holds
  } cases[] = {
      {"plain", 0, 0, false, 600},
      {"after lines, vertex base", 0, 3, true, 5},
      {"none", 0, 0, false, 0},
      {"the limit reached within", 5000, 0, false, 600},
      {"the limit exactly met", 600 * 80, 0, false, 600},
  };
  struct Captured {
    std::vector<char> position, index;
    int nvertex, type, dim, mode;
    unsigned char overflow;
  };
  // Copies the bytes out, because the next pass frees the arrays.
  auto take = [] {
    auto bytes = [](const Array* a) {
      const char* d = static_cast<const char*>(a->data);
      return std::vector<char>(d, d + a->length);
    };
    return Captured{bytes(VertexBuffer.position), bytes(VertexBuffer.index), VertexBuffer.nvertex,
                    VertexBuffer.type, VertexBuffer.dim, VertexBuffer.mode, VertexBuffer.overflow};
  };
  // Gives one coordinate of corner c of square k. Corners 0 to 3 run (x0, y0), (x0 + h, y0), (x0 +
  // h, y0 + h), (x0, y0 + h), so the batch needs just the opposite corners 0 and 2.
  auto corner = [](int k, int c, int axis) {
    const double x0 = 0.01 * k - 0.3, y0 = 0.3 - 0.007 * k, h = 0.01 + 0.001 * (k % 7);
    const bool far = axis == 0 ? c == 1 || c == 2 : c >= 2;
    return (axis == 0 ? x0 : y0) + (far ? h : 0);
  };
  for (const Case& c : cases) {
    Captured got[2];
    for (int batched = 0; batched < 2; batched++) {
      vertex_buffer_free();
      vertex_buffer_setup();
      VertexBuffer.limit = c.limit;
      VertexBuffer.vertex_base = c.vertex_base;
      if (c.lines_before) primitive(GL_LINES, 4);
      if (batched) {
        vertex_buffer_reserve(VertexBuffer.position, c.loops * 48);
        vertex_buffer_reserve(VertexBuffer.index, c.loops * 32);
        // Reserving must not count as captured data: the bytes are still those of the lines
        // before, 4 vertices of 12 and 2 pairs of 8, which is 64, or 0 without them.
        EXPECT_EQ(VertexBuffer.bytes, c.lines_before ? 4 * 12 + 2 * 8 : 0) << c.name;
        ASSERT_TRUE(outline_batch_usable());
        // The batch goes out of scope before take() runs, so the loops it still holds have to
        // reach the record by then.
        OutlineBatch batch;
        for (int k = 0; k < c.loops; k++)
          batch.add(corner(k, 0, 0), corner(k, 0, 1), corner(k, 2, 0), corner(k, 2, 1));
      } else {
        for (int k = 0; k < c.loops; k++) {
          vertex_buffer_glBegin(GL_LINE_LOOP);
          for (int v = 0; v < 4; v++) vertex_buffer_glVertex2d(corner(k, v, 0), corner(k, v, 1));
          vertex_buffer_glEnd();
        }
      }
      got[batched] = take();
    }
    EXPECT_EQ(got[1].overflow, got[0].overflow) << c.name;
    EXPECT_EQ(got[1].nvertex, got[0].nvertex) << c.name;
    EXPECT_EQ(got[1].type, got[0].type) << c.name;
    EXPECT_EQ(got[1].dim, got[0].dim) << c.name;
    EXPECT_EQ(got[1].mode, got[0].mode) << c.name;
    EXPECT_EQ(got[1].overflow, c.limit == 5000) << c.name;
    // Past the limit the result is refused whole: only its flag matters.
    if (got[0].overflow) continue;
    EXPECT_TRUE(got[1].position == got[0].position) << c.name;
    EXPECT_TRUE(got[1].index == got[0].index) << c.name;
  }
  // VertexBuffer is global, so both settings are put back to 0 for whatever runs next.
  VertexBuffer.limit = 0;
  VertexBuffer.vertex_base = 0;
}

// Triangles captured in batches leave exactly what glBegin(GL_POLYGON),
// the normal, colour and vertex of each point and glEnd leave: with and
// without colours, colours given to some triangles only, with a vertex
// base, and with the result limit reached within or exactly met.
TEST_F(CaptureTest, TriangleBatchesCaptureWhatSingleTrianglesDo) {
  ViewParams p;
  p.ty = -0.2f;
  p.camera = const_cast<char*>("iso");
  view(p);
  // A triangle without colours takes 84 bytes: 36 of positions, 36 of normals and 12 of indices.
  // Colours add 36, so with a limit of 9000 the 75th coloured triangle fits exactly (75 * 120) and
  // the next one passes it.
  struct Case {
    const char* name;
    int64_t limit;
    int vertex_base;
    int triangles;  // more than one batch holds
    int colored;    // 0 none, 1 all, 2 every third triangle
  } cases[] = {
      {"plain", 0, 0, 600, 0},
      {"colours", 0, 0, 600, 1},
      {"some colours, vertex base", 0, 2, 300, 2},
      {"none", 0, 0, 0, 0},
      {"the limit reached within", 9000, 0, 600, 1},
      {"the limit exactly met", 600 * 84, 0, 600, 0},
  };
  struct Captured {
    std::vector<char> position, normal, color, index;
    int nvertex, type, dim, mode, polygon;
    unsigned char overflow;
    int64_t bytes;
    bool operator==(const Captured&) const = default;
  };
  auto take = [] {
    auto bytes = [](const Array* a) {
      const char* d = static_cast<const char*>(a->data);
      return std::vector<char>(d, d + a->length);
    };
    return Captured{bytes(VertexBuffer.position), bytes(VertexBuffer.normal),
                    bytes(VertexBuffer.color),    bytes(VertexBuffer.index),
                    VertexBuffer.nvertex,         VertexBuffer.type,
                    VertexBuffer.dim,             VertexBuffer.mode,
                    VertexBuffer.polygon,         VertexBuffer.overflow,
                    VertexBuffer.bytes};
  };
  for (const Case& c : cases) {
    Captured got[2];
    for (int batched = 0; batched < 2; batched++) {
      vertex_buffer_free();
      vertex_buffer_setup();
      VertexBuffer.limit = c.limit;
      VertexBuffer.vertex_base = c.vertex_base;
      ASSERT_TRUE(triangle_batch_usable());
      TriangleBatch batch;
      // Both passes compute the same values from t, q and a, so the records can be compared byte
      // for byte. The normals are not of unit length; they are stored as given.
      for (int t = 0; t < c.triangles; t++) {
        float normals[3][3], colors[3][3];
        double points[3][3];
        for (int q = 0; q < 3; q++)
          for (int a = 0; a < 3; a++) {
            points[q][a] = 0.37 * std::sin(0.1 * t + q + 2 * a);
            normals[q][a] = float(std::cos(0.3 * t + q - a));
            colors[q][a] = float((t + q + a) % 5) / 4;
          }
        const bool colored = c.colored == 1 || (c.colored == 2 && t % 3 == 0);
        if (batched) {
          batch.add(normals, colored ? colors : nullptr, points);
          continue;
        }
        vertex_buffer_glBegin(GL_POLYGON);
        for (int q = 0; q < 3; q++) {
          vertex_buffer_append(VertexBuffer.normal, normals[q], sizeof normals[q]);
          if (colored) vertex_buffer_glColor3f(colors[q][0], colors[q][1], colors[q][2]);
          vertex_buffer_glVertex3d(points[q][0], points[q][1], points[q][2]);
        }
        vertex_buffer_glEnd();
      }
      // Here the batch is still alive when the record is taken, so a partly filled one must be
      // flushed first. In the unbatched pass it is empty and must add nothing.
      batch.flush();
      got[batched] = take();
    }
    // Unlike the outlines, every captured field is compared even past the limit, including the
    // byte count.
    EXPECT_TRUE(got[1] == got[0]) << c.name;
    EXPECT_EQ(got[1].overflow, c.limit == 9000) << c.name;
  }
  VertexBuffer.limit = 0;
  VertexBuffer.vertex_base = 0;
}

// Based on ViewTest directly, so no capture is set up: the colour 1 arrives in the software GL as
// 255 and the record's position array stays null.
TEST_F(ViewTest, WithoutCaptureCallsGoToTheSoftwareGl) {
  clear();
  vertex_buffer_glBegin(GL_LINE_STRIP);
  vertex_buffer_glColor3f(1, 0, 0);
  vertex_buffer_glVertex2d(0.5, 0.5);
  EXPECT_EQ(fb_tiny_state().Mode, int(GL_LINE_STRIP));
  EXPECT_EQ(fb_tiny_state().ncolor, 1);
  EXPECT_EQ(fb_tiny_state().FgColor[0], 255);
  vertex_buffer_glEnd();
  EXPECT_EQ(VertexBuffer.position, nullptr);
}

}  // namespace
}  // namespace oc
