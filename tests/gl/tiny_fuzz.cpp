// Feeds arbitrary clip coordinates, widths and radii (NaN, infinities,
// huge values, w = 0) to the rasteriser and the GL pipeline on a small
// framebuffer: nothing may crash, write outside the frame, convert an
// out-of-range value to int, or run without bound.
//
// Input: a selector byte, then native doubles as each case reads them. The
// seeds in corpus/tiny_fuzz reach the texture lookup with a NaN and an
// infinite coordinate (selector 4: identity matrix, line width, then for each
// of four vertices normal, colour, texture coordinate and position), a thin
// line to an end far beyond any int (1) and a disc of radius 1e30 (2).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gl/fb_tiny.h"
#include "gl/tiny.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  double next() {
    double v = 0;
    if (size >= sizeof v) {
      std::memcpy(&v, data, sizeof v);
      data += sizeof v, size -= sizeof v;
    }
    return v;
  }
  uint8_t byte() {
    if (!size) return 0;
    size--;
    return *data++;
  }
};

int paint(const void*, unsigned char color[4], double, double, double) {
  std::memset(color, 7, 4);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace oc;
  static Framebuffer* fb = framebuffer_new(9, 7);
  Input in{data, size};
  const uint8_t what = in.byte();
  auto point = [&in] { return Vec4{in.next(), in.next(), in.next(), in.next()}; };
  const unsigned char color[4] = {1, 2, 3, 4};
  switch (what % 5) {
    case 0: {
      const Vec4 a = point(), b = point(), c = point();
      tiny_triangle(a, b, c, nullptr, paint, int(what / 5 % 3) - 1, fb);
      break;
    }
    case 1: {
      const Vec4 a = point(), b = point();
      tiny_line(color, fb, a, b, float(in.next()));
      break;
    }
    case 2: {
      const Vec4 a = point();
      tiny_point(color, fb, a, float(in.next()));
      break;
    }
    case 3: {
      const int x = int(in.byte()) - 128, y = int(in.byte()) - 128;
      tiny_viewport(x, y, int(in.byte()) - 16, int(in.byte()) - 16);
      break;
    }
    case 4: {
      // Through the GL: a fan with normals, colours and texture coordinates.
      fb_tiny_reset();
      TinyFramebuffer = fb;
      glMatrixMode(GL_MODELVIEW);
      double m[16];
      for (double& v : m) v = in.next();
      glLoadMatrixd(m);
      glLineWidth(float(in.next()));
      glBegin(GL_POLYGON);
      for (int k = 0; k < 4; k++) {
        glNormal3d(in.next(), in.next(), in.next());
        glColor3f(float(in.next()), float(in.next()), float(in.next()));
        glTexCoord1d(in.next());
        glVertex3d(in.next(), in.next(), in.next());
      }
      glEnd();
      glBegin(GL_LINE_LOOP);
      for (int k = 0; k < 3; k++) glVertex3d(in.next(), in.next(), in.next());
      glEnd();
      break;
    }
  }
  return 0;
}
