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

// Thin lines are walked only where they cross the frame. An end farther
// than this from the origin is first moved along the line to this distance:
// so far beyond the frame that the pixels inside do not move, and near
// enough that every product of the walk below fits in 64 bits.
constexpr double max_thin_line_coordinate = 1 << 29;

// floor(a / b) and ceil(a / b) for b > 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && a < 0); }
int64_t ceil_div(int64_t a, int64_t b) { return a / b + (a % b != 0 && a > 0); }

// Moves the ends of the segment a b (at parameters ta and tb of the line
// drawn) along it into the square |x|, |y| <= L, each end from the other
// one, which keeps the precision of an end near the frame; false when the
// segment misses the square.
bool clip_to_square(Vec2& a, Vec2& b, double& ta, double& tb) {
  constexpr double L = max_thin_line_coordinate;
  auto inside = [](const Vec2& p) { return std::fabs(p.x) <= L && std::fabs(p.y) <= L; };
  // Moves p toward q onto the edge that p is beyond; false when q is beyond
  // it too.
  auto pull = [](Vec2& p, double& tp, const Vec2& q, double tq) {
    double Vec2::*c = std::fabs(p.x) > L ? &Vec2::x : &Vec2::y;
    const double edge = p.*c > 0 ? L : -L;
    if (edge > 0 ? !(q.*c < edge) : !(q.*c > edge)) return false;
    const double f = (edge - q.*c) / (p.*c - q.*c);
    p = {q.x + (p.x - q.x) * f, q.y + (p.y - q.y) * f};
    p.*c = edge;
    tp = tq + (tp - tq) * f;
    return true;
  };
  // An end needs at most one move per axis; rounding may ask for a few more.
  for (int k = 0; k < 8 && !(inside(a) && inside(b)); k++)
    if (!(inside(a) ? pull(b, tb, a, ta) : pull(a, ta, b, tb))) return false;
  return inside(a) && inside(b);
}

// The one-pixel line rule: integer ends X0 = trunc(x0) ... ; starting at
// (X0, Y0) the major coordinate moves one pixel per step and the minor one
// follows the midpoint rule (a tie moves it), the end pixel left out. The
// n-th pixel from the start is at minor offset floor((2 n dm + dM) / 2 dM),
// which lets the walk start and stop at the frame's edges; inside, the
// usual error term carries it from pixel to pixel.
void thin_line(const unsigned char color[4], Framebuffer* fb, const Vec4& p0, const Vec4& p1,
               Vec2 s0, Vec2 s1) {
  double t0 = 0, t1 = 1;
  if (!clip_to_square(s0, s1, t0, t1)) return;
  const int64_t X0 = int64_t(s0.x), Y0 = int64_t(s0.y), X1 = int64_t(s1.x), Y1 = int64_t(s1.y);
  if (X0 == X1 && Y0 == Y1) return;
  const int64_t dx = std::abs(X1 - X0), dy = std::abs(Y1 - Y0);
  const int64_t sx = X1 > X0 ? 1 : -1, sy = Y1 > Y0 ? 1 : -1;
  const bool xmajor = dx > dy;
  const int64_t D = xmajor ? X1 - X0 : Y1 - Y0;
  const double dz = p1.z - p0.z;
  const double z0 = t0 == 0 ? p0.z - 0.01 : p0.z - 0.01 + dz * t0;
  const double dzc = t0 == 0 && t1 == 1 ? dz : dz * (t1 - t0);
  if (!framebuffer_ready(fb)) return;
  const int64_t width = fb->width, height = fb->height;

  // Steps n = 0 .. last of the walk, cut to those whose pixel is inside.
  const int64_t dM = xmajor ? dx : dy, dm = xmajor ? dy : dx;
  const int64_t M0 = xmajor ? X0 : Y0, m0 = xmajor ? Y0 : X0;
  const int64_t sM = xmajor ? sx : sy, sm = xmajor ? sy : sx;
  const int64_t limitM = xmajor ? width : height, limitm = xmajor ? height : width;
  int64_t n_lo = 0, n_hi = dM - 1;
  // Major coordinate M0 + sM n within [0, limitM).
  if (sM > 0)
    n_lo = std::max(n_lo, -M0), n_hi = std::min(n_hi, limitM - 1 - M0);
  else
    n_lo = std::max(n_lo, M0 - limitM + 1), n_hi = std::min(n_hi, M0);
  // Minor offset within [lo, hi] so that m0 + sm offset is within [0, limitm).
  // (The offset runs from 0 to dm: cutting [lo, hi] to that range keeps the
  // products below 2^62.)
  const int64_t lo = std::max<int64_t>(0, sm > 0 ? -m0 : m0 - limitm + 1);
  const int64_t hi = std::min(dm, sm > 0 ? limitm - 1 - m0 : m0);
  if (lo > hi) return;
  if (dm > 0) {
    n_lo = std::max(n_lo, ceil_div((2 * lo - 1) * dM, 2 * dm));
    n_hi = std::min(n_hi, ceil_div((2 * hi + 1) * dM, 2 * dm) - 1);
  }
  if (n_lo > n_hi) return;

  const int64_t offset = floor_div(2 * n_lo * dm + dM, 2 * dM);
  int64_t x = xmajor ? X0 + sx * n_lo : X0 + sx * offset;
  int64_t y = xmajor ? Y0 + sy * offset : Y0 + sy * n_lo;
  int64_t err = dx - dy - (dy * std::abs(x - X0) - dx * std::abs(y - Y0));
  for (int64_t n = n_lo; n <= n_hi; n++) {
    if (x >= 0 && y >= 0 && x < width && y < height) {
      const double z = z0 + dzc * double(xmajor ? x - X0 : y - Y0) / double(D);
      const size_t k = size_t(x) + size_t(y) * size_t(width);
      if (z < fb->zbuffer[k]) {
        std::memcpy(fb->image + 4 * k, color, 4);
        fb->zbuffer[k] = z;
      }
    }
    const int64_t e = 2 * err;
    if (e >= -dy) {
      err -= dy;
      x += sx;
    }
    if (e <= dx) {
      err += dx;
      y += sy;
    }
  }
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
  // The square in double precision: in single precision it rounds (a disc
  // of radius 1e9 would lose 8 pixels) and overflows above 2^64.
  const double r = radius, r2 = r * r;
  const double u0 = s.x - r, v0 = s.y - r;
  // The scan visits u0, u0 + 1, ... up to s.x + r (v likewise); only the
  // columns and rows of the frame are visited, so that a far or huge disc
  // costs no more than the frame. The sample in column j is u0 + (j -
  // floor u0); beyond 2^52, where every double is an integer, it is j.
  const double width = fb->width, height = fb->height;
  const double fu = std::floor(u0), fv = std::floor(v0);
  const double j_lo = std::max(0., fu), j_hi = std::min(width - 1, std::floor(s.x + r));
  const double i_lo = std::max(0., fv), i_hi = std::min(height - 1, std::floor(s.y + r));
  auto sample = [](double start, double floor_start, double c) {
    return std::fabs(start) < 0x1p52 ? start + (c - floor_start) : c;
  };
  if (!(j_lo <= j_hi) || !(i_lo <= i_hi)) return;
  if (!framebuffer_ready(fb)) return;
  for (double j = j_lo; j <= j_hi; j++) {
    const double u = sample(u0, fu, j);
    if (!(u <= s.x + r)) break;
    if (u < 0 || u >= width) continue;
    for (double i = i_lo; i <= i_hi; i++) {
      const double v = sample(v0, fv, i);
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
