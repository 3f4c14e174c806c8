// The software GL state: matrices and stacks, light, shading, the colour
// texture, the choice of shader at glEnd, primitive assembly and the
// checks that stop misuse.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "gl/fb_tiny.h"
#include "gl_fixture.h"

namespace oc {
namespace {

using FbTinyTest = GlTest;

// Handed out by reference, so each check sees the state as the last call left it. A test that
// needs an earlier value must copy it.
const FbTinyState& S() { return fb_tiny_state(); }

TEST_F(FbTinyTest, MatrixCallsActOnProjectionUntilModeIsChosen) {
  glTranslatef(1, 2, 3);
  // Matrices are stored by columns, so a translation sits in elements 12 to 14 and a scaling in 0,
  // 5 and 10.
  EXPECT_EQ(1, S().projection0[12]);
  EXPECT_EQ(3, S().projection0[14]);
  // Calls act on one matrix at a time: the translation went to the projection and left the
  // modelview as it was.
  EXPECT_EQ(0, S().modelview0[12]);
  glMatrixMode(GL_MODELVIEW);
  glScalef(2, 3, 4);
  EXPECT_EQ(2, S().modelview0[0]);
  EXPECT_EQ(4, S().modelview0[10]);
  glLoadIdentity();
  EXPECT_EQ(1, S().modelview0[0]);
}

TEST_F(FbTinyTest, MultMatrixAccumulatesInSinglePrecision) {
  // One third has no exact form in either precision, and its float and double roundings differ, so
  // it shows which precision a value has passed through.
  const double third[16] = {1.0 / 3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  glLoadMatrixd(third);
  // Loading keeps the double unchanged. Only the multiplication below rounds it to float, even
  // though the other factor is the identity.
  EXPECT_EQ(1.0 / 3, S().projection0[0]);
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  glMultMatrixf(identity);
  EXPECT_EQ(double(float(1.0 / 3)), S().projection0[0]);
}

TEST_F(FbTinyTest, RotationMatchesTheGlConvention) {
  glMatrixMode(GL_MODELVIEW);
  glRotatef(90, 0, 0, 2);  // the axis is normalised
  float m[16];
  // Column 0, elements 0 to 3, is the image of the x axis: (cos, sin, 0, 0), here (0, 1, 0, 0).
  // Element 4 is minus the sine.
  glGetFloatv(GL_MODELVIEW_MATRIX, m);
  // x goes to y.
  EXPECT_NEAR(0, m[0], 1e-6);
  EXPECT_NEAR(1, m[1], 1e-6);
  EXPECT_NEAR(-1, m[4], 1e-6);
  EXPECT_NEAR(1, m[10], 1e-6);
  // Sine and cosine of the float nearest 13 degrees (sin = 0.224951050816...),
  // each rounded once to the nearest float.
  glLoadIdentity();
  glRotatef(13, 0, 0, 1);
  glGetFloatv(GL_MODELVIEW_MATRIX, m);
  // Hexadecimal literals give the floats exactly, and the comparison has no tolerance, so
  // computing the sine in float or rounding it twice could fail here.
  EXPECT_EQ(0x1.ccb322p-3f, m[1]);
  EXPECT_EQ(0x1.f2e0a2p-1f, m[0]);
  EXPECT_EQ(-0x1.ccb322p-3f, m[4]);
}

TEST_F(FbTinyTest, PushPopAndStackBuffer) {
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glTranslatef(1, 0, 0);
  glPushMatrix();
  // Each push saves sixteen doubles, 128 bytes, so two pushes make 256. The length is in bytes,
  // not in matrices.
  EXPECT_EQ(256, S().modelview_stack.len);
  glTranslatef(1, 0, 0);
  glPopMatrix();
  // The second translation had made this 2. The pop brings back the 1 that was saved before it.
  EXPECT_EQ(1, S().modelview0[12]);
  glPopMatrix();
  EXPECT_EQ(0, S().modelview0[12]);
  // Popping the last matrix releases the buffer and leaves a null pointer, and the next push must
  // be able to allocate it again.
  EXPECT_EQ(nullptr, S().modelview_stack.buffer);
  EXPECT_EQ(0, S().modelview_stack.len);
  glPushMatrix();
  EXPECT_NE(nullptr, S().modelview_stack.buffer);
  EXPECT_EQ(128, S().modelview_stack.len);
  // The projection has a stack of its own, untouched by the modelview pushes.
  EXPECT_EQ(0, S().projection_stack.len);
}

TEST_F(FbTinyTest, ViewportQueryReportsTheWholeFrame) {
  // Deliberately different from the frame, so the query below shows that it answers with the
  // frame's 8 x 8 and not with these numbers.
  tiny_viewport(1, 2, 3, 4);
  int v[4];
  glGetIntegerv(GL_VIEWPORT, v);
  EXPECT_EQ(0, v[0]);
  EXPECT_EQ(0, v[1]);
  EXPECT_EQ(8, v[2]);
  EXPECT_EQ(8, v[3]);
  EXPECT_EQ(GL_NO_ERROR, glGetError());
}

TEST_F(FbTinyTest, LightDirectionFollowsTheModelviewQuery) {
  // A last component of 0 makes this a direction rather than a position.
  const float position[4] = {0, 0, 1, 0};
  glLightfv(GL_LIGHT0, GL_POSITION, position);
  EXPECT_EQ(1, S().Light0.direction[2]);
  glMatrixMode(GL_MODELVIEW);
  glRotatef(90, 0, 1, 0);
  // Not moved until the modelview matrix is queried.
  EXPECT_EQ(1, S().Light0.direction[2]);
  float m[16];
  // The query has a side effect: it recomputes the light direction from the current modelview
  // matrix. Code that rotates the view must query the matrix before it gives normals, or shading
  // uses the old direction.
  glGetFloatv(GL_MODELVIEW_MATRIX, m);
  // M^T (0, 0, 1): the light moved into the rotated object frame.
  EXPECT_NEAR(-1, S().Light0.direction[0], 1e-6);
  // For 90 degrees about y the third row of the matrix is (-1, 0, 0), which is the transpose
  // applied to (0, 0, 1).
  EXPECT_NEAR(0, S().Light0.direction[2], 1e-6);
}

TEST_F(FbTinyTest, NormalShade) {
  // Before the light direction is first computed every shade is 0.2.
  glNormal3d(0, 0, 1);
  EXPECT_FLOAT_EQ(0.2f, S().constant_normal_shade);
  const float position[4] = {0, 0, 50, 0}, diffuse[4] = {0.5, 0.5, 0.5, 1};
  glLightfv(GL_LIGHT0, GL_POSITION, position);
  glLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
  // The shade is the size of the cosine between normal and light, times the diffuse 0.5, plus 0.2.
  // Its sign is ignored, so (0, 0, -1) also gives 0.7, and (0, 1, 1) gives 0.707 x 0.5 + 0.2,
  // about 0.554. The normal's length does not matter, and a zero normal gives the bare 0.2.
  struct Case {
    double x, y, z;
    float shade;
  } cases[] = {{0, 0, 3, 0.7f}, {0, 0, -1, 0.7f}, {1, 0, 0, 0.2f}, {0, 1, 1, float(M_SQRT1_2) * 0.5f + 0.2f},
               {0, 0, 0, 0.2f}};
  for (const Case& c : cases) {
    glNormal3d(c.x, c.y, c.z);
    EXPECT_FLOAT_EQ(c.shade, S().constant_normal_shade) << c.x << " " << c.y << " " << c.z;
  }
  const float bright[4] = {2, 2, 2, 1};
  glLightfv(GL_LIGHT0, GL_DIFFUSE, bright);
  glNormal3d(0, 0, 1);
  // 2 + 0.2 would be 2.2, so the shade is limited to 1.
  EXPECT_EQ(1.0f, S().constant_normal_shade);
}

TEST_F(FbTinyTest, ColoursAndClearColour) {
  glColor3f(0.5f, 1.0f, 0.2f);
  glColor3f(1.0f, 0.25f, 0.0f);
  glColor3f(0.1f, 0.2f, 0.3f);
  // Components are truncated, not rounded: 0.1 x 255 = 25.5 gives 25 and 0.3 x 255 = 76.5 gives
  // 76. The last call sets the flat colour, while all three are counted.
  EXPECT_EQ(25, S().FgColor[0]);
  EXPECT_EQ(51, S().FgColor[1]);
  EXPECT_EQ(76, S().FgColor[2]);
  EXPECT_EQ(255, S().FgColor[3]);
  EXPECT_EQ(3, S().ncolor);
  glBegin(GL_POLYGON);  // the colours given before do not belong to it
  EXPECT_EQ(0, S().ncolor);
  glEnd();

  glClearColor(1.5f, 0.5f, -0.0f, 1.0f);  // kept modulo 256
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  // 1.5 x 255 = 382.5 is cut to 382, and 382 - 256 = 126.
  EXPECT_EQ(126, pixel(3, 3)[0]);
  EXPECT_EQ(127, pixel(3, 3)[1]);
  EXPECT_EQ(0, pixel(3, 3)[2]);
  EXPECT_EQ(255, pixel(7, 7)[3]);
  EXPECT_EQ(tiny_far, depth(0, 0));
}

TEST_F(FbTinyTest, ClearBitsAreIndependent) {
  ASSERT_NE(framebuffer_image(fb_), nullptr);
  // Index 5 is the sixth pixel of the first row, read back below as depth(5, 0).
  fb_->zbuffer[5] = 0.5;
  glClear(GL_COLOR_BUFFER_BIT);
  EXPECT_EQ(0.5, depth(5, 0));
  EXPECT_EQ(255, pixel(0, 0)[0]);
  EXPECT_EQ(0, pixel(0, 0)[3]);
  glClearColor(0, 0, 0, 1);
  glClear(GL_DEPTH_BUFFER_BIT);
  EXPECT_EQ(tiny_far, depth(5, 0));
  // A new clear colour has no effect by itself, and the call above clears depth alone, so the
  // pixel keeps its earlier white.
  EXPECT_EQ(255, pixel(0, 0)[0]);
}

// A GL_POLYGON covering the whole frame with the attributes that `each`
// gives before vertex k; returns the colour of the centre pixel.
template <class Each>
std::array<int, 4> draw_square(GlTest& t, Each&& each, int n = 4) {
  // Counterclockwise from the lower left. n may not exceed these four corners.
  const double corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  glBegin(GL_POLYGON);
  for (int k = 0; k < n; k++) {
    each(k);
    glVertex3d(corners[k][0], corners[k][1], 0);
  }
  glEnd();
  (void)t;
  // Four bytes a pixel, column 4 of row 4: in a frame 8 wide that is byte 4 x (4 + 32) = 144. The
  // frame must be more than 4 pixels wide and high.
  const unsigned char* p = framebuffer_image(TinyFramebuffer) + 4 * (4 + 4 * TinyFramebuffer->width);
  return {p[0], p[1], p[2], p[3]};
}

std::array<int, 4> rgba(int r, int g, int b, int a) { return {r, g, b, a}; }

class ShaderChoiceTest : public GlTest {
 protected:
  void SetUp() override {
    // The base class comes first, since the calls in prepare need its frame and state.
    GlTest::SetUp();
    prepare();
  }
  // A fresh frame and GL state with the light, the texture and the colour.
  void restart() {
    // A new frame also resets the GL state, so light, texture and colour have to be given again.
    use_framebuffer(8, 8);
    prepare();
  }
  void prepare() {
    const float position[4] = {0, 0, 1, 0}, diffuse[4] = {0.5, 0.5, 0.5, 1};
    glLightfv(GL_LIGHT0, GL_POSITION, position);
    glLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
    float texture[TEXTURE_WIDTH][3];
    // Red rises with the index, blue falls and green is constant, so the red of a pixel tells
    // which texel was used: 0 is the first and 255 the last.
    for (int i = 0; i < TEXTURE_WIDTH; i++) {
      texture[i][0] = i / 255.0f;
      texture[i][1] = 0.5f;
      texture[i][2] = 1.0f - i / 255.0f;
    }
    glTexImage1D(GL_TEXTURE_1D, 0, GL_RGB, TEXTURE_WIDTH, 0, GL_RGB, GL_FLOAT, texture);
    glColor3f(0.5f, 0.3f, 0.9f);  // FgColor (127, 76, 229)
  }
  // trunc(s x trunc(255 x c)) as the shaders compute it, for a vertex
  // colour (double) and for a texel (float).
  static int shaded(float s, double c) { return int(s * float(int(255 * c))); }
  // Both truncations matter: with shade 0.7 and colour 0.5, 255 x 0.5 is cut to 127 and 0.7 x 127
  // = 88.9 to 88, whereas a single truncation at the end would give 89. The product with 255 is
  // taken in float here and in double above, so the two are not interchangeable.
  static int texel(float s, float t) { return int(s * float(int(255 * t))); }
};

// Which shader the attribute counts choose, seen in the centre pixel: the
// light (0, 0, 1) with diffuse 0.5 gives the shade 0.7 for the normal
// (0, 0, 1) and 0.2 for (1, 0, 0).
TEST_F(ShaderChoiceTest, CountsChooseTheShader) {
  // A null function stands for a polygon without attributes of its own. It takes the flat colour
  // (127, 76, 229) times the shade 0.2, which is cut to (25, 15, 45).
  struct Case {
    const char* name;
    void (*each)(int);
    std::array<int, 4> centre;
  } cases[] = {
      {"flat colour with the shade of a normal given before glBegin", nullptr,
       rgba(25, 15, 45, 255)},
      {"texture without normals: texel 127, shade 1",
       [](int) { glTexCoord1d(0.5); },
       rgba(texel(1, 127 / 255.0f), texel(1, 0.5f), texel(1, 1.0f - 127 / 255.0f), 255)},
      {"vertex colours without normals",
       [](int) { glColor3f(0.5f, 0.3f, 0.9f); },
       rgba(shaded(1, 0.5f), shaded(1, 0.3f), shaded(1, 0.9f), 255)},
      {"normals with the flat colour",
       [](int) { glNormal3d(0, 0, 1); },
       rgba(int(0.7f * 127), int(0.7f * 76), int(0.7f * 229), 255)},
      {"normals and colours",
       [](int) {
         glNormal3d(0, 0, 1);
         glColor3f(0.5f, 0.3f, 0.9f);
       },
       rgba(shaded(0.7f, 0.5f), shaded(0.7f, 0.3f), shaded(0.7f, 0.9f), 255)},
      {"texture wins over colours",
       [](int) {
         glNormal3d(0, 0, 1);
         glColor3f(0.1f, 0.1f, 0.1f);
         glTexCoord1d(0.5);
       },
       rgba(texel(0.7f, 127 / 255.0f), texel(0.7f, 0.5f), texel(0.7f, 1.0f - 127 / 255.0f), 255)},
  };
  for (const Case& c : cases) {
    // Each case needs a new frame, or pixels and depths left by the case before could decide the
    // centre pixel.
    restart();
    // Given before glBegin, this normal is not one of the polygon's attributes but still sets the
    // constant shade.
    if (!c.each) glNormal3d(1, 0, 0);  // shade 0.2
    EXPECT_EQ(c.centre, draw_square(*this, [&c](int k) {
      if (c.each) c.each(k);
    })) << c.name;
  }
}

TEST_F(ShaderChoiceTest, TextureCoordinatesAreClamped) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto first = rgba(0, 127, 255, 255), last = rgba(255, 127, 0, 255);
  // In C++ converting NaN or a value out of range to an integer is undefined, so the coordinate
  // has to be limited before it becomes an index. NaN is expected to end at the first texel, like
  // values below 0.
  struct Case {
    double t;
    std::array<int, 4> centre;
  } cases[] = {{-3, first}, {7, last}, {-inf, first}, {nan, first}};
  for (const Case& c : cases) {
    restart();
    EXPECT_EQ(c.centre, draw_square(*this, [&c](int) { glTexCoord1d(c.t); })) << c.t;
  }
}

// An infinite coordinate at every vertex: inside the triangles the
// coordinate is infinite (last texel), but where a weight is 0 (the edges
// and the diagonal of the fan) 0 x infinity makes it NaN (first texel).
TEST_F(ShaderChoiceTest, InfiniteTextureCoordinateTakesTheLastTexelNaNTheFirst) {
  draw_square(*this, [](int) { glTexCoord1d(std::numeric_limits<double>::infinity()); });
  std::string texels;
  // Rows are taken from the top down, so the text shows the picture with y pointing up.
  for (int i = 7; i >= 0; i--) {
    for (int j = 0; j < 8; j++) texels += pixel(j, i)[0] == 0 ? '0' : pixel(j, i)[0] == 255 ? '#' : '?';
    texels += '\n';
  }
  // The left column, the bottom row and the diagonal are where a weight is 0. The right and top
  // edges fall at pixel coordinate 8, outside pixels 0 to 7, so they leave no such line.
  EXPECT_EQ(texels,
            "0######0\n"
            "0#####0#\n"
            "0####0##\n"
            "0###0###\n"
            "0##0####\n"
            "0#0#####\n"
            "00######\n"
            "00000000\n");
}

TEST_F(ShaderChoiceTest, InterpolatedShadingVariesAcrossTheFan) {
  // Normals tilting from the light toward x: brighter toward the left.
  const double normals[4][3] = {{0, 0, 1}, {1, 0, 0}, {1, 0, 0}, {0, 0, 1}};
  // No colours are given, so the normals alone vary and scale the flat colour, from shade 0.7 at
  // the left corners to 0.2 at the right.
  glBegin(GL_POLYGON);
  const double corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  for (int k = 0; k < 4; k++) {
    glNormal3d(normals[k][0], normals[k][1], normals[k][2]);
    glVertex3d(corners[k][0], corners[k][1], 0);
  }
  glEnd();
  EXPECT_GT(pixel(0, 3)[0], pixel(4, 3)[0]);
  EXPECT_GT(pixel(4, 3)[0], pixel(7, 3)[0]);
  // Column 0 lies on the left edge, where both normals face the light, so the shade is the full
  // 0.7 and red is 88.
  EXPECT_EQ(int(0.7f * 127), pixel(0, 3)[0]);
}

TEST_F(ShaderChoiceTest, MismatchedCountsWarnAndDrawNothing) {
  // The warnings print the counts that disagree: 2 normals for 4 vertices, or 0 texture
  // coordinates and 3 colours for 4 vertices. The whole line is compared, including the number
  // after the file name.
  struct Case {
    const char* name;
    void (*each)(int);
    const char* warning;
  } cases[] = {
      {"normals for some vertices",
       [](int k) {
         if (k < 2) glNormal3d(0, 0, 1);
       },
       "fb_tiny:584: warning: 2 != 4\n"},
      {"normals for all, colours for some",
       [](int k) {
         glNormal3d(0, 0, 1);
         if (k < 3) glColor3f(1, 0, 0);
       },
       "fb_tiny:581: warning: 0, 3, 4\n"},
      {"colours for some, no normals",
       [](int k) {
         if (k < 1) glColor3f(1, 0, 0);
       },
       "fb_tiny:557: warning: 1 != 4\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    draw_square(*this, c.each);
    EXPECT_EQ(c.warning, testing::internal::GetCapturedStderr()) << c.name;
    // The frame is not renewed between cases, so this also shows that no earlier case drew.
    // Attributes of a dropped polygon must not be counted in the next one either, or its warning
    // would differ.
    EXPECT_EQ(0, count_drawn()) << c.name;
  }
}

TEST_F(FbTinyTest, FanNeedsThreeVertices) {
  glBegin(GL_TRIANGLE_FAN);
  glVertex3d(-1, -1, 0);
  glVertex3d(1, -1, 0);
  glEnd();
  EXPECT_EQ(0, count_drawn());
  // Two vertices make no triangle, but glEnd still closes the primitive. A negative mode means
  // that none is open, which the next glBegin requires.
  EXPECT_EQ(-1, S().Mode);
}

TEST_F(FbTinyTest, QuadsRespectFaceSelection) {
  // The same four corners in either order, so the two quads differ in nothing but the side they
  // show.
  auto quad = [](bool ccw) {
    glBegin(GL_QUADS);
    if (ccw) {
      glVertex3d(-1, -1, 0), glVertex3d(1, -1, 0), glVertex3d(1, 1, 0), glVertex3d(-1, 1, 0);
    } else {
      glVertex3d(-1, -1, 0), glVertex3d(-1, 1, 0), glVertex3d(1, 1, 0), glVertex3d(1, -1, 0);
    }
    glEnd();
  };
  // Here the face named by this call is the one that gets drawn: with GL_FRONT the clockwise quad
  // disappears and the counterclockwise one fills all 8 x 8 = 64 pixels.
  glColorMaterial(GL_FRONT, GL_AMBIENT_AND_DIFFUSE);
  quad(false);
  EXPECT_EQ(0, count_drawn());
  quad(true);
  EXPECT_EQ(64, count_drawn());
  EXPECT_EQ(0, pixel(3, 3)[0]);  // FgColor black, shade 1
  EXPECT_EQ(255, pixel(3, 3)[3]);
  // The count covers the whole frame, so the pixels of the first part must go before the opposite
  // selection is tried.
  use_framebuffer(8, 8);
  glColorMaterial(GL_BACK, GL_AMBIENT_AND_DIFFUSE);
  quad(true);
  EXPECT_EQ(0, count_drawn());
  quad(false);
  EXPECT_EQ(64, count_drawn());
}

TEST_F(FbTinyTest, IncompleteQuadsAndLinesAreDropped) {
  // Three vertices of a quad, then one of a line: both are still waiting when glEnd comes and must
  // be dropped, not joined to the next primitive.
  glBegin(GL_QUADS);
  glVertex3d(-1, -1, 0), glVertex3d(1, -1, 0), glVertex3d(1, 1, 0);
  glEnd();
  glBegin(GL_LINES);
  glVertex3d(-1, -1, 0);
  glEnd();
  EXPECT_EQ(0, count_drawn());
}

TEST_F(FbTinyTest, LineStripsAndLoops) {
  glMatrixMode(GL_MODELVIEW);
  // Pixel coordinates: x -> (x - 4) / 4.
  glTranslatef(-1, -1, 0);
  // The call made last acts first on a vertex, so v becomes v / 4 - 1. The first vertex, 1, lands
  // at -0.75.
  glScalef(0.25f, 0.25f, 1);
  glBegin(GL_LINE_LOOP);
  glVertex3d(1, 1, 0), glVertex3d(6, 1, 0), glVertex3d(6, 6, 0);
  // Each segment is drawn as soon as it is complete, and only its end is kept to start the next.
  // The first vertex is stored apart in startv, from which glEnd draws the closing side, the
  // diagonal in the picture.
  EXPECT_EQ(1, S().nvertex);
  EXPECT_DOUBLE_EQ(-0.75, S().startv.x);
  glEnd();
  EXPECT_EQ(mask(),
            "........\n"
            "......#.\n"
            ".....##.\n"
            "....#.#.\n"
            "...#..#.\n"
            "..#...#.\n"
            ".######.\n"
            "........\n");
}

TEST_F(FbTinyTest, LoopsWithOneOrNoVertexDrawNothing) {
  glBegin(GL_LINE_LOOP);
  glVertex3d(0.1, 0.1, 0);
  glEnd();
  EXPECT_EQ(0, count_drawn());
  // A copy, because S() refers to the live state and would compare equal to itself. An empty loop
  // must leave the stored start alone.
  const Vec4 before = S().startv;
  glBegin(GL_LINE_LOOP);
  glEnd();
  EXPECT_EQ(before.x, S().startv.x);
  EXPECT_EQ(before.w, S().startv.w);
  EXPECT_EQ(0, count_drawn());
}

TEST_F(FbTinyTest, PointsAndLinesUseSizeAndWidth) {
  // The point falls on the corner shared by four pixels. The next nearest centres are sqrt(2.5),
  // about 1.58, away, so they stay out.
  glPointSize(1.5f);
  glBegin(GL_POINTS);
  glVertex3d(0, 0, 0);  // pixel (4, 4)
  glEnd();
  // Centre (4, 4): only the four pixels at distance sqrt(1/2).
  EXPECT_EQ(4, count_drawn());
  EXPECT_EQ(0, S().nvertex);
  use_framebuffer(8, 8);
  glLineWidth(3);
  glBegin(GL_LINES);
  glVertex3d(-0.75, 0, 0), glVertex3d(0.5, 0, 0);
  glEnd();
  // The ends lie at pixel 1 and pixel 6, both drawn, which makes 6 columns of 3 pixels.
  EXPECT_EQ(18, count_drawn());
}

TEST_F(FbTinyTest, AttributeArraysAreEmptiedByCompletedPrimitives) {
  glBegin(GL_LINES);
  glColor3f(1, 0, 0);
  glVertex3d(-1, -1, 0);
  glColor3f(1, 0, 0);
  glVertex3d(1, 1, 0);
  // The second vertex completes the line, which is drawn at once and empties both arrays without
  // waiting for glEnd.
  EXPECT_EQ(0, S().ncolor);
  EXPECT_EQ(0, S().nvertex);
  // This colour has no vertex after it, so glEnd has to discard it.
  glColor3f(1, 0, 0);
  glEnd();
  EXPECT_EQ(0, S().ncolor);
}

TEST_F(FbTinyTest, IgnoredCallsChangeNothing) {
  glEnable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_FASTEST);
  glShadeModel(GL_SMOOTH);
  glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, 1);
  glBindTexture(GL_TEXTURE_1D, 1);
  glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  // The two-coordinate form does not count as a texture coordinate, as the zero at the end shows,
  // so it does not select the texture shader.
  glTexCoord2f(0.5f, 0.5f);
  glOrtho(-1, 1, -1, 1, -1, 1);
  glFinish();
  // The 7 marks the array, so it is visible that the query for doubles writes nothing.
  double d[16] = {7};
  glGetDoublev(GL_MODELVIEW_MATRIX, d);
  EXPECT_EQ(7, d[0]);
  EXPECT_EQ(1, S().projection0[0]);
  EXPECT_EQ(0, S().ntexture);
}

using FbTinyDeathTest = GlTest;

TEST_F(FbTinyDeathTest, MisuseFailsItsCheck) {
  struct Case {
    void (*misuse)();
    const char* expression;
  } cases[] = {
      {[] { glBegin(GL_LINES), glBegin(GL_LINES); }, "Assertion `Mode < 0' failed"},
      {[] { glVertex3d(0, 0, 0); }, "Assertion `Mode >= 0' failed"},
      {[] { glBegin(GL_TRIANGLES), glVertex3d(0, 0, 0); }, "not_implemented"},
      {[] { glBegin(GL_QUAD_STRIP), glVertex3d(0, 0, 0); }, "not_implemented"},
      {[] {
         glBegin(GL_POLYGON);
         // The loop runs once more than the array holds: NVERTMAX vertices fit and the next one
         // must stop at the check, before it is stored.
         for (int k = 0; k <= NVERTMAX; k++) glVertex3d(0, 0, 0);
       },
       "nvertex < NVERTMAX"},
      {[] {
         for (int k = 0; k <= NVERTMAX; k++) glColor3f(0, 0, 0);
       },
       "ncolor < NVERTMAX"},
      {[] {
         glBegin(GL_QUADS);
         glNormal3d(0, 0, 1);
         // Quads take no normals or texture coordinates. Four vertices are given so that the quad
         // is completed and reaches the check.
         for (int k = 0; k < 4; k++) glVertex3d(0, 0, 0);
       },
       "nnormal == 0"},
      {[] {
         glBegin(GL_QUADS);
         glTexCoord1d(0);
         for (int k = 0; k < 4; k++) glVertex3d(0, 0, 0);
       },
       "ntexture == 0"},
      {[] { glEnd(); }, "TinyFramebuffer && Mode >= 0"},
      {[] {
         // The components differ, while shading uses a single brightness, so the three must be
         // equal.
         const float red[4] = {1, 0, 0, 1};
         glLightfv(GL_LIGHT0, GL_DIFFUSE, red);
       },
       "params\\[0\\] == params\\[1\\] && params\\[1\\] == params\\[2\\]"},
      {[] {
         const float p[4] = {0, 0, 1, 0};
         glLightfv(GL_LIGHT0 + 1, GL_POSITION, p);
       },
       "light == GL_LIGHT0"},
      {[] { glMatrixMode(0x1702); }, "Assertion `0' failed"},
      {[] { glPopMatrix(); }, "s->len >= SIZE"},
      {[] {
         // The viewport is answered by the integer query, not by this one.
         float m[16];
         glGetFloatv(GL_VIEWPORT, m);
       },
       "not_implemented"},
      {[] {
         float t[TEXTURE_WIDTH][3] = {};
         glTexImage1D(GL_TEXTURE_1D, 0, GL_RGB, 128, 0, GL_RGB, GL_FLOAT, t);
       },
       "width == TEXTURE_WIDTH"},
      {[] {
         // Destroying the current framebuffer also clears the pointer to it, so the next drawing
         // call finds none.
         framebuffer_destroy(TinyFramebuffer);
         glClear(GL_COLOR_BUFFER_BIT);
       },
       "Assertion `TinyFramebuffer' failed"},
  };
  // Each case runs in a child process, so a failed check does not end the test or leave its state
  // to the next. The expressions are regular expressions searched for in the error output, which
  // is why the brackets above are escaped.
  for (const Case& c : cases) EXPECT_DEATH(c.misuse(), c.expression) << c.expression;
}

}  // namespace
}  // namespace oc
