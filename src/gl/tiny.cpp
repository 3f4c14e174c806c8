#include "gl/tiny.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

namespace oc {

Framebuffer* TinyFramebuffer = nullptr;

double Viewport[4][4] = {{0.5, 0, 0, 0.5}, {0, 0.5, 0, 0.5}, {0, 0, 1, 0}, {0, 0, 0, 1}};

namespace {

// Number of pixels of a width x height frame, false when negative or when
// any array of the frame would overflow size_t.
bool pixel_count(int width, int height, size_t* n) {
  if (width < 0 || height < 0) return false;
  size_t pixels;
  if (__builtin_mul_overflow(size_t(width), size_t(height), &pixels)) return false;
  size_t bytes;
  if (__builtin_mul_overflow(pixels, sizeof(double), &bytes)) return false;
  *n = pixels;
  return true;
}

// Sizes the arrays so that a zero-size frame still owns valid (empty) ones.
// Large frames are drawn at scattered places: huge pages spare most of the
// address-translation misses.
void* allocate(size_t n, size_t size) {
  void* p = std::calloc(n ? n : 1, size);
  constexpr uintptr_t huge = uintptr_t(2) << 20;
  if (p && n * size >= 4 * huge) {
    const uintptr_t begin = (uintptr_t(p) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (uintptr_t(p) + n * size) & ~(huge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  return p;
}

}  // namespace

Framebuffer* framebuffer_new(int width, int height) {
  size_t n = 0;
  Framebuffer* fb = nullptr;
  if (pixel_count(width, height, &n) && n <= SIZE_MAX / 4 / sizeof(double))
    fb = static_cast<Framebuffer*>(std::calloc(1, sizeof(Framebuffer)));
  if (!fb) {
    fprintf(stderr, "framebuffer_new(): error: cannot allocate a %d x %d framebuffer\n", width,
            height);
    fflush(stderr);
    return nullptr;
  }
  fb->width = width;
  fb->height = height;
  fb->clear_color = fb->clear_depth = true;  // to zero and to far
  TinyFramebuffer = fb;
  tiny_viewport(0, 0, width, height);
  return fb;
}

bool framebuffer_settle(Framebuffer* fb) {
  const size_t n = size_t(fb->width) * size_t(fb->height);
  if (!fb->image) {
    fb->image = static_cast<unsigned char*>(allocate(n, 4));
    fb->zbuffer = static_cast<double*>(allocate(n, sizeof(double)));
    if (!fb->image || !fb->zbuffer) {
      std::free(fb->image);
      std::free(fb->zbuffer);
      fb->image = nullptr;
      fb->zbuffer = nullptr;
      fprintf(stderr, "framebuffer: error: cannot allocate the pixels of a %d x %d framebuffer\n",
              fb->width, fb->height);
      fflush(stderr);
      return false;
    }
  }
  if (fb->clear_color) {
    uint32_t pixel;
    std::memcpy(&pixel, fb->clear_value, 4);
    uint32_t* image = reinterpret_cast<uint32_t*>(fb->image);
    std::fill(image, image + n, pixel);
    fb->clear_color = false;
  }
  if (fb->clear_depth) {
    std::fill(fb->zbuffer, fb->zbuffer + n, tiny_far);
    fb->clear_depth = false;
  }
  return true;
}

void framebuffer_clear(Framebuffer* fb, bool color, bool depth, const unsigned char value[4]) {
  if (color) {
    fb->clear_color = true;
    std::memcpy(fb->clear_value, value, 4);
  }
  if (depth) fb->clear_depth = true;
}

void framebuffer_destroy(Framebuffer* fb) {
  if (fb) {
    std::free(fb->image);
    std::free(fb->zbuffer);
    std::free(fb->fdepth);
    std::free(fb);
  }
  TinyFramebuffer = nullptr;
}

unsigned char* framebuffer_image(Framebuffer* fb) {
  return framebuffer_ready(fb) ? fb->image : nullptr;
}

float* framebuffer_depth(Framebuffer* fb) {
  if (!framebuffer_ready(fb)) return nullptr;
  size_t n = size_t(fb->width) * size_t(fb->height);
  if (!fb->fdepth) {
    fb->fdepth = static_cast<float*>(allocate(n, sizeof(float)));
    if (!fb->fdepth) {
      fprintf(stderr, "framebuffer_depth(): error: cannot allocate the depth of a %d x %d framebuffer\n",
              fb->width, fb->height);
      fflush(stderr);
      return nullptr;
    }
  }
  for (size_t k = 0; k < n; k++) fb->fdepth[k] = float(fb->zbuffer[k]);
  return fb->fdepth;
}

void tiny_viewport(int x, int y, int w, int h) {
  const double hw = w / 2., hh = h / 2.;
  const double m[4][4] = {{hw, 0, 0, x + hw}, {0, hh, 0, y + hh}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  std::memcpy(Viewport, m, sizeof(Viewport));
}

void tiny_triangle(const Vec4& c0, const Vec4& c1, const Vec4& c2, const void* attributes,
                   TinyShader shader, int face, Framebuffer* fb) {
  tiny_triangle_with(c0, c1, c2, face, fb,
                     [attributes, shader](unsigned char color[4], double b0, double b1, double b2) {
                       return shader(attributes, color, b0, b1, b2);
                     });
}

namespace {

// Clip point of a screen position (sx, sy) at the depth and w of a clip
// point, through the inverse of Viewport (which maps x and y only).
Vec4 unproject(double sx, double sy, const Vec4& end) {
  const auto& V = Viewport;
  const double X = sx * end.w, Y = sy * end.w;
  return {(X - V[0][3] * end.w) / V[0][0], (Y - V[1][3] * end.w) / V[1][1], end.z, end.w};
}

void thick_line(const unsigned char color[4], Framebuffer* fb, const Vec4& p0, const Vec4& p1,
                Vec2 s0, Vec2 s1, float width) {
  double dx = s1.x - s0.x, dy = s1.y - s0.y;
  const double length = std::sqrt(dx * dx + dy * dy);
  if (length != 0.) {
    dx /= length;
    dy /= length;
  }
  const double nx = -dy, ny = dx, h = width / 2.;
  const Vec4 q1 = unproject(s0.x + h * nx, s0.y + h * ny, p0);
  const Vec4 q2 = unproject(s1.x - h * nx, s1.y - h * ny, p1);
  const Vec4 q3 = unproject(s0.x - h * nx, s0.y - h * ny, p0);
  const Vec4 q4 = unproject(s1.x + h * nx, s1.y + h * ny, p1);
  auto flat = [color](unsigned char out[4], double, double, double) {
    std::memcpy(out, color, 4);
    return 0;
  };
  tiny_triangle_with(q3, q2, q4, 0, fb, flat);
  tiny_triangle_with(q4, q1, q3, 0, fb, flat);
}

// Beyond this distance from the origin a thin line is skipped: its end
// points could not be truncated to int, and walking it pixel by pixel could
// take billions of steps.
constexpr double max_thin_line_coordinate = 1 << 22;

void thin_line(const unsigned char color[4], Framebuffer* fb, const Vec4& p0, const Vec4& p1,
               Vec2 s0, Vec2 s1) {
  for (double c : {s0.x, s0.y, s1.x, s1.y})
    if (!(std::fabs(c) < max_thin_line_coordinate)) return;
  const int X0 = int(s0.x), Y0 = int(s0.y), X1 = int(s1.x), Y1 = int(s1.y);
  if (X0 == X1 && Y0 == Y1) return;
  const int dx = std::abs(X1 - X0), dy = std::abs(Y1 - Y0);
  const int sx = X1 > X0 ? 1 : -1, sy = Y1 > Y0 ? 1 : -1;
  const bool xmajor = dx > dy;
  const int D = xmajor ? X1 - X0 : Y1 - Y0;
  const double z0 = p0.z - 0.01, dz = p1.z - p0.z;
  if (!framebuffer_ready(fb)) return;
  const int width = fb->width, height = fb->height;
  int err = dx - dy, x = X0, y = Y0;
  // x and y only ever move toward the far end: once either has left the
  // frame on that side (or left it and never moves), nothing more is drawn.
  auto gone = [](int c, int step, int d, int limit) {
    if (c >= 0 && c < limit) return false;
    return d == 0 || (step > 0 ? c >= limit : c < 0);
  };
  do {
    if (gone(x, sx, dx, width) || gone(y, sy, dy, height)) break;
    if (x >= 0 && y >= 0 && x < width && y < height) {
      const double z = z0 + dz * (xmajor ? x - X0 : y - Y0) / D;
      const size_t k = size_t(x) + size_t(y) * size_t(width);
      if (z < fb->zbuffer[k]) {
        std::memcpy(fb->image + 4 * k, color, 4);
        fb->zbuffer[k] = z;
      }
    }
    const int e = 2 * err;
    if (e >= -dy) {
      err -= dy;
      x += sx;
    }
    if (e <= dx) {
      err += dx;
      y += sy;
    }
  } while (x != X1 || y != Y1);
}

}  // namespace

void tiny_line(const unsigned char color[4], Framebuffer* fb, const Vec4& p0, const Vec4& p1,
               float width) {
  if (fb == nullptr || fb->width <= 0 || fb->height <= 0 || tiny_viewport_empty()) return;
  Vec2 s0, s1;
  if (!tiny_project(p0, s0) || !tiny_project(p1, s1)) return;
  if (width > 1.0f)
    thick_line(color, fb, p0, p1, s0, s1, width);
  else
    thin_line(color, fb, p0, p1, s0, s1);
}

void tiny_point(const unsigned char color[4], Framebuffer* fb, const Vec4& p, float radius) {
  if (fb == nullptr || fb->width <= 0 || fb->height <= 0 || tiny_viewport_empty()) return;
  Vec2 s;
  if (!tiny_project(p, s) || !std::isfinite(radius)) return;
  const double r = radius, r2 = radius * radius;
  const double u0 = s.x - r, v0 = s.y - r;
  // Far or huge discs are skipped: the scan below counts in doubles.
  if (!(std::fabs(u0) < 1e9 && std::fabs(v0) < 1e9 && r < 1e9)) return;
  // Visit only the steps of the scan that can land inside the frame (the
  // others write nothing), so that a far or huge disc costs nothing.
  const double width = fb->width, height = fb->height;
  const double nu_lo = std::max(0., std::floor(-u0) - 1), nu_hi = std::floor(width - u0) + 1;
  const double nv_lo = std::max(0., std::floor(-v0) - 1), nv_hi = std::floor(height - v0) + 1;
  if (!(nu_lo <= nu_hi) || !(nv_lo <= nv_hi)) return;
  if (!framebuffer_ready(fb)) return;
  for (double nu = nu_lo; nu <= nu_hi; nu++) {
    const double u = u0 + nu;
    if (!(u <= s.x + r)) break;
    if (u < 0 || u >= width) continue;
    for (double nv = nv_lo; nv <= nv_hi; nv++) {
      const double v = v0 + nv;
      if (!(v <= s.y + r)) break;
      if (v < 0 || v >= height) continue;
      if (!(r2 > (u - s.x) * (u - s.x) + (v - s.y) * (v - s.y))) continue;
      const size_t k = size_t(u) + size_t(v) * size_t(fb->width);
      if (p.z < fb->zbuffer[k]) {
        std::memcpy(fb->image + 4 * k, color, 4);
        fb->zbuffer[k] = p.z;
      }
    }
  }
}

}  // namespace oc
