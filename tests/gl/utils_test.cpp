// GL utilities: initial state, perspective, frustum planes and sphere
// tests, projection, matrix helpers, and the PPM and PNG writers.
#include "gl/utils.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "gl/fb_tiny.h"
#include "gl_fixture.h"

namespace oc {
namespace {

using UtilsTest = GlTest;

TEST_F(UtilsTest, InitGlSetsLightAndFaces) {
  // Changes the colour material before init_gl runs, because Face must read 0 afterwards whatever
  // was selected earlier.
  glColorMaterial(GL_FRONT, GL_AMBIENT_AND_DIFFUSE);
  init_gl();
  const FbTinyState& s = fb_tiny_state();
  EXPECT_EQ(0.8f, s.Light0.diffuse);
  EXPECT_EQ(50, s.Light0.position[2]);
  EXPECT_EQ(1, s.Light0.direction[2]);
  EXPECT_EQ(0, s.Face);
}

TEST_F(UtilsTest, PerspectiveMatrix) {
  // Starts in the other mode, so the check on current shows that gl_perspective switches to the
  // projection by itself.
  glMatrixMode(GL_MODELVIEW);
  gl_perspective(90, 2, 1, 3);
  // The matrix mode is now the projection.
  EXPECT_EQ(fb_tiny_state().projection0, fb_tiny_state().current);
  const double* p = fb_tiny_state().projection0;
  // The tangent of the float nearest 45 degrees in double precision:
  // 1 + 4.37e-8, so that 1 / f = 0.99999995628861094.
  EXPECT_EQ(0.99999995628861094 / 2, p[0]);
  EXPECT_EQ(0.99999995628861094, p[5]);
  // With near 1 and far 3 the depth terms are (3 + 1) / (1 - 3) = -2 and 2 * 3 * 1 / (1 - 3) = -3.
  // Storage is by columns, so the -1 that copies -z into w is at index 11.
  EXPECT_EQ(-2, p[10]);
  EXPECT_EQ(-1, p[11]);
  EXPECT_EQ(-3, p[14]);
  EXPECT_EQ(0, p[15]);
  EXPECT_EQ(0, p[1]);
}

TEST_F(UtilsTest, FrustumPlanesOfIdentity) {
  Frustum f;
  gl_get_frustum(&f);
  EXPECT_EQ(8, f.width);
  // right, left, top, bottom, near, far
  const float normals[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -1}};
  // A point is inside a plane when normal . point + offset >= 0; for the right plane of the
  // identity cube that reads 1 - x >= 0.
  for (int k = 0; k < 6; k++) {
    for (int c = 0; c < 3; c++) EXPECT_EQ(normals[k][c], f.plane_normal[k][c]) << k;
    EXPECT_EQ(1, f.plane_offset[k]) << k;
  }
  // The result is 1 for wholly inside, -1 for crossing a plane and 0 for wholly outside. At x = 2
  // the distance to the right plane is -1, below -0.5, so the sphere is out; at x = 1 it is 0, so
  // the sphere crosses.
  struct Case {
    double x, y, z, r;
    int in;
  } cases[] = {
      {0, 0, 0, 0.5, 1},    {0.5, 0, 0, 0.5, 1},  // touching a plane from inside
      {1, 0, 0, 0.5, -1},   {2, 0, 0, 0.5, 0},     {0, -1.6, 0, 0.5, 0},
      {0, 0, 1.2, 0.5, -1}, {0, 0, 0, 5, -1},      {0, 0, -1.51, 0.5, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.in, sphere_in_frustum(&f, c.x, c.y, c.z, c.r)) << c.x << " " << c.y << " " << c.z;
}

TEST_F(UtilsTest, FrustumFollowsTheMatrices) {
  gl_perspective(60, 1, 1, 10);
  // gl_perspective leaves the projection selected, so without this switch the translation would go
  // into the wrong matrix. It puts the origin 5 in front of the eye, with the near plane at z = 4
  // and the far plane at z = -5.
  glMatrixMode(GL_MODELVIEW);
  glTranslatef(0, 0, -5);
  Frustum f;
  gl_get_frustum(&f);
  EXPECT_EQ(1, sphere_in_frustum(&f, 0, 0, 0, 0.5));
  EXPECT_EQ(0, sphere_in_frustum(&f, 0, 0, 5, 0.5));   // behind the eye
  EXPECT_EQ(0, sphere_in_frustum(&f, 0, 0, -6, 0.5));  // beyond far
  EXPECT_EQ(-1, sphere_in_frustum(&f, 0, 0, 3.5, 0.6));  // across near
  // Normals are unit vectors.
  for (int k = 0; k < 6; k++) {
    // The sphere test compares plane distances with a radius, which is only meaningful for normals
    // of length 1.
    const float* n = f.plane_normal[k];
    EXPECT_NEAR(1, std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), 1e-6);
  }
  // A sphere of radius 1 at distance 5 under a 60 degree field.
  const float d = sphere_diameter(&f, 0, 0, 0, 1);
  // At distance 5 the frame's 8 pixels span 2 * 5 * tan(30) = 5.77 units, so a diameter of 2
  // covers about 2.77 pixels.
  EXPECT_NEAR(8 / std::tan(M_PI / 6) / 5, d, 1e-4);
  // The distance to the eye plane is 0 here; the result must be 0, not a division by it.
  EXPECT_EQ(0, sphere_diameter(&f, 0, 0, 5, 1));  // in the eye plane
}

TEST(GlProjectTest, WindowCoordinates) {
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const int viewport[4] = {10, 20, 100, 50};
  float x = -1, y = -1, z = -1;
  // x = 0.5 maps to 10 + 100 * (0.5 + 1) / 2 = 85, y = -1 to the viewport's lower edge at 20, and
  // depth 0 to the middle of the 0 to 1 range.
  EXPECT_EQ(1, gl_project(identity, identity, viewport, &x, &y, &z, 0.5f, -1, 0));
  EXPECT_FLOAT_EQ(85, x);
  EXPECT_FLOAT_EQ(20, y);
  EXPECT_FLOAT_EQ(0.5, z);
  // The bottom row is all zero, so w is 0 for every point. The call must then return 0 and leave
  // the outputs untouched, which the preset 7 shows.
  const float project_w0[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
  x = y = z = 7;
  EXPECT_EQ(0, gl_project(identity, project_w0, viewport, &x, &y, &z, 1, 1, 1));
  EXPECT_EQ(7, x);
}

TEST(MatrixTest, MultiplyInGlOrder) {
  // a = translation (1, 2, 3), b = scale 2: a x b scales first.
  float a[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1};
  const float b[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
  // The product replaces a. The point (1, 1, 1) becomes (2, 2, 2) and then (3, 4, 5); translating
  // first would give (4, 6, 8).
  matrix_multiply(a, b);
  float v[4] = {1, 1, 1, 1};
  vector_multiply(v, a);
  EXPECT_EQ(3, v[0]);
  EXPECT_EQ(4, v[1]);
  EXPECT_EQ(5, v[2]);
  EXPECT_EQ(1, v[3]);
}

TEST(GlCheckErrorTest, NoErrorReturnsQuietly) {
  testing::internal::CaptureStderr();
  gl_check_error();  // this GL never reports an error
  gl_check_error_code(GL_NO_ERROR);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST(GlCheckErrorDeathTest, AnErrorPrintsItsMessageAndAborts) {
  struct Case {
    GLenum code;
    const char* message;
  } cases[] = {
      {GL_INVALID_ENUM, "^OpenGL: invalid enum\n$"},
      {GL_INVALID_VALUE, "^OpenGL: invalid value\n$"},
      {GL_INVALID_OPERATION, "^OpenGL: invalid operation\n$"},
      {GL_STACK_OVERFLOW, "^OpenGL: stack overflow\n$"},
      {GL_STACK_UNDERFLOW, "^OpenGL: stack underflow\n$"},
      {GL_OUT_OF_MEMORY, "^OpenGL: out of memory\n$"},
      {GL_INVALID_FRAMEBUFFER_OPERATION, "^OpenGL: invalid framebuffer operation\n$"},
      {0x1234, "^$"},  // unknown: no message
  };
  // Each death test runs its statement in a child process, so the abort does not end the test
  // program. The ^ and $ anchors demand the exact stderr text, with nothing before or after it.
  for (const Case& c : cases)
    EXPECT_DEATH(gl_check_error_code(c.code), c.message) << std::hex << c.code;
}

// A W x H framebuffer image with R = column, G = row, B = 3 column + row.
std::vector<unsigned char> ramp(int W, int H) {
  std::vector<unsigned char> image(size_t(W) * H * 4);
  for (int i = 0; i < H; i++)
    for (int j = 0; j < W; j++) {
      unsigned char* p = &image[4 * (j + i * W)];
      // In a 64 x 64 image, the largest used here, blue reaches 3 * 63 + 63 = 252, so no value
      // wraps in a byte. Alpha is never expected in the output.
      p[0] = j, p[1] = i, p[2] = 3 * j + i, p[3] = 99;
    }
  return image;
}

// What the writers must produce: block means, rows from the top.
std::vector<unsigned char> expected_pixels(const std::vector<unsigned char>& image, int W, int H,
                                           int s) {
  // Integer division drops an incomplete block at the right and at the top: 7 x 5 with s = 2 gives
  // 3 x 2, leaving out column 6 and row 4.
  const int w = W / s, h = H / s;
  std::vector<unsigned char> out;
  for (int k = 0; k < h; k++)
    for (int i = 0; i < w; i++)
      for (int c = 0; c < 3; c++) {
        int sum = 0;
        // Row 0 of the framebuffer is at the bottom, so k = 0 takes the highest full block; for h
        // = 2 and s = 2 those are rows 2 and 3.
        for (int row = (h - 1 - k) * s; row < (h - k) * s; row++)
          for (int col = i * s; col < (i + 1) * s; col++) sum += image[4 * (col + row * W) + c];
        out.push_back(sum / s / s);
      }
  return out;
}

std::string write_ppm(const std::vector<unsigned char>& image, int W, int H, int samples) {
  FILE* fp = tmpfile();
  gl_write_image(fp, image.data(), W, H, samples);
  // The position after writing is the number of bytes written, so it must be read before the
  // rewind.
  std::string s(size_t(ftell(fp)), '\0');
  rewind(fp);
  EXPECT_EQ(s.size(), fread(s.data(), 1, s.size(), fp));
  fclose(fp);
  return s;
}

TEST(ImageWriterTest, PpmHeaderAndDownSampling) {
  // s is the block size that samples must lead to, limited to 1 to 4: -2 gives 1 and 6 gives 4. An
  // image narrower or lower than one block yields a header with a zero size and no pixels.
  struct Case {
    int W, H, samples, s;
    const char* header;
  } cases[] = {
      {5, 3, 1, 1, "P6 5 3 255\n"}, {5, 3, 0, 1, "P6 5 3 255\n"},  {5, 3, -2, 1, "P6 5 3 255\n"},
      {7, 5, 2, 2, "P6 3 2 255\n"}, {9, 10, 3, 3, "P6 3 3 255\n"}, {9, 9, 6, 4, "P6 2 2 255\n"},
      {3, 8, 4, 4, "P6 0 2 255\n"}, {8, 3, 4, 4, "P6 2 0 255\n"},
  };
  for (const Case& c : cases) {
    const auto image = ramp(c.W, c.H);
    const std::string ppm = write_ppm(image, c.W, c.H, c.samples);
    const std::string header = c.header;
    ASSERT_EQ(header, ppm.substr(0, header.size())) << c.W << "x" << c.H << " samples " << c.samples;
    const auto want = expected_pixels(image, c.W, c.H, c.s);
    EXPECT_EQ(std::string(want.begin(), want.end()), ppm.substr(header.size()))
        << c.W << "x" << c.H << " samples " << c.samples;
  }
}

TEST(ImageWriterTest, PpmTopRowComesFirst) {
  // A 1x2 image: the top framebuffer row (row 1) is written first.
  const unsigned char image[8] = {10, 20, 30, 0, 40, 50, 60, 0};
  // The length is 11 header bytes plus 6 colour bytes. "(2<" is 40, 50, 60 from row 1, and the
  // newline after it is the value 10 of row 0.
  EXPECT_EQ(std::string("P6 1 2 255\n(2<\n\x14\x1e", 17), write_ppm({image, image + 8}, 1, 2, 1));
}

// Decodes a PNG file into 8-bit RGB; empty on failure.
std::vector<unsigned char> decode_png(FILE* fp, int* w, int* h) {
  // The writer leaves the position at the end of the file, and decoding has to start at the PNG
  // signature.
  rewind(fp);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&img, fp)) return {};
  // The format must be set after the header is read and before PNG_IMAGE_SIZE, which computes the
  // buffer size from it.
  img.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, pixels.data(), 0, nullptr)) return {};
  *w = int(img.width), *h = int(img.height);
  return pixels;
}

TEST(ImageWriterTest, PngRoundTrip) {
  struct Case {
    int W, H, samples;
  } cases[] = {{5, 3, 1}, {7, 5, 2}, {64, 40, 3}, {9, 9, 6}};
  for (const Case& c : cases) {
    const auto image = ramp(c.W, c.H);
    FILE* fp = tmpfile();
    testing::internal::CaptureStderr();
    gl_write_image_png(fp, image.data(), c.W, c.H, c.samples);
    // The writer reports its failures on stderr, so silence is part of a successful write.
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    int w = 0, h = 0;
    const auto pixels = decode_png(fp, &w, &h);
    fclose(fp);
    const int s = std::min(std::max(c.samples, 1), 4);
    EXPECT_EQ(c.W / s, w);
    EXPECT_EQ(c.H / s, h);
    EXPECT_EQ(expected_pixels(image, c.W, c.H, s), pixels) << c.W << "x" << c.H;
  }
}

TEST(ImageWriterTest, PngFailuresAreReported) {
  const auto image = ramp(3, 8);
  FILE* fp = tmpfile();
  testing::internal::CaptureStderr();
  // A width of 3 holds no block of 4, so the output would be 0 pixels wide. The PPM writer emits a
  // header for this size, but here nothing may reach the file.
  gl_write_image_png(fp, image.data(), 3, 8, 4);
  EXPECT_EQ("error: TinyPngOut init failed\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ(0, ftell(fp));
  fclose(fp);

  // On Linux this device opens normally and then fails writes as if the disk were full.
  FILE* full = fopen("/dev/full", "w");
  ASSERT_NE(nullptr, full);
  // The 64 * 64 * 3 = 12288 pixel bytes are meant to outgrow the stdio buffer; a small image could
  // stay there until fclose, after the writer has returned.
  const auto big = ramp(64, 64);
  testing::internal::CaptureStderr();
  gl_write_image_png(full, big.data(), 64, 64, 1);
  EXPECT_EQ("error: TinyPngOut write failed\n", testing::internal::GetCapturedStderr());
  fclose(full);
}

TEST_F(UtilsTest, DrawTextureRestoresMatrices) {
  float texture[TEXTURE_WIDTH][3];
  for (auto& t : texture) t[0] = t[1] = t[2] = 1;
  glTexImage1D(GL_TEXTURE_1D, 0, GL_RGB, TEXTURE_WIDTH, 0, GL_RGB, GL_FLOAT, texture);
  glMatrixMode(GL_MODELVIEW);
  glTranslatef(5, 0, 0);
  gl_draw_texture();
  // Element 12 holds the x translation, so the caller's matrix is back in place, and an empty
  // stack shows that each push was matched by a pop.
  EXPECT_EQ(5, fb_tiny_state().modelview0[12]);
  EXPECT_EQ(0, fb_tiny_state().modelview_stack.len);
  EXPECT_EQ(64, count_drawn());  // 100 x 100 pixels cover the 8 x 8 frame
  EXPECT_EQ(255, pixel(3, 3)[0]);
}

}  // namespace
}  // namespace oc
