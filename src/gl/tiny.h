// The software rasteriser: owns the framebuffers (RGBA image, row 0 at the
// bottom, and a double depth buffer where smaller is nearer), the current
// framebuffer `TinyFramebuffer`, the viewport, and the triangle, line and
// point rules that draw clip-space primitives into them with a depth test.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "gl/geometry.h"

namespace oc {

// The arrays are made, and clears applied, only when pixels are first
// drawn or read: a frame that is cleared and never rasterised (geometry
// captured for a remote display) costs no memory and no time. Reach the
// pixels through framebuffer_image / framebuffer_ready, never image and
// zbuffer directly before them.
struct Framebuffer {
  unsigned char* image;  // width x height x 4 bytes, pixel (j, i) at 4 (j + i width)
  int width, height;
  double* zbuffer;  // width x height clip depths, 1e30 where nothing was drawn
  float* fdepth;    // float copy of zbuffer, null until framebuffer_depth asks
  bool clear_color, clear_depth;  // a clear not yet applied to the arrays
  unsigned char clear_value[4];   // the colour of that clear
};

// The target of every drawing call; null until the first framebuffer_new.
extern Framebuffer* TinyFramebuffer;

// Row-major viewport matrix: screen = (row 0 . c, row 1 . c) / (row 3 . c).
extern double Viewport[4][4];

// The depth of an empty pixel.
inline constexpr double tiny_far = 1e30;

// A fragment shader: fills `color` from the attribute record and the
// perspective-correct weights of the pixel; 0 stores the pixel, anything
// else discards it.
using TinyShader = int (*)(const void* attributes, unsigned char color[4], double b0, double b1,
                           double b2);

// A new framebuffer (image zeroed, depth empty), which becomes current with
// the viewport (0, 0, width, height). When the size is impossible (negative,
// or arrays that would overflow) it reports the failure on stderr and
// returns null, leaving the current framebuffer and viewport.
Framebuffer* framebuffer_new(int width, int height);

// Makes the arrays and applies the pending clear; false (reported on
// stderr) when the arrays cannot be allocated.
bool framebuffer_settle(Framebuffer* fb);
// True when the arrays exist and hold every clear: what a rasterising call
// asks before it touches pixels.
inline bool framebuffer_ready(Framebuffer* fb) {
  return (fb->image && !fb->clear_color && !fb->clear_depth) || framebuffer_settle(fb);
}
// Records a clear of the colour (to `color`) and/or the depth, applied when
// the pixels are next drawn or read.
void framebuffer_clear(Framebuffer* fb, bool color, bool depth, const unsigned char value[4]);

// Releases the framebuffer and its arrays; TinyFramebuffer becomes null
// whichever framebuffer was current.
void framebuffer_destroy(Framebuffer* fb);

// The RGBA bytes of the framebuffer, row 0 at the bottom; null (reported)
// when they cannot be allocated.
unsigned char* framebuffer_image(Framebuffer* fb);

// The depth buffer as floats, allocated on the first call and refreshed on
// every call; null (reported) when it cannot be allocated.
float* framebuffer_depth(Framebuffer* fb);

// Sets Viewport for a viewport at (x, y) of size w x h. A viewport with no
// width or no height draws nothing.
void tiny_viewport(int x, int y, int w, int h);

// Rasterises one triangle of clip points. `face` +1 draws only
// counter-clockwise triangles (on screen, y up), -1 only clockwise ones, 0
// both. A triangle with a vertex that cannot be projected (clip w 0, or
// non-finite coordinates) is skipped.
void tiny_triangle(const Vec4& c0, const Vec4& c1, const Vec4& c2, const void* attributes,
                   TinyShader shader, int face, Framebuffer* fb);

// Rasterises one segment of the given width: a quad when wider than one
// pixel, else a one-pixel line whose depth is pulled 0.01 nearer. However
// far out its ends project, the part inside the frame is drawn.
void tiny_line(const unsigned char color[4], Framebuffer* fb, const Vec4& p0, const Vec4& p1,
               float width);

// Rasterises a disc of the given radius in pixels; only the frame's pixels
// are visited, however large or far the disc.
void tiny_point(const unsigned char color[4], Framebuffer* fb, const Vec4& p, float radius);

// Screen position of a clip point through Viewport; false when the point
// cannot be projected (clip w 0 or non-finite values).
inline bool tiny_project(const Vec4& c, Vec2& s) {
  const auto& V = Viewport;
  double w = V[3][0] * c.x + V[3][1] * c.y + V[3][2] * c.z + V[3][3] * c.w;
  s.x = (V[0][0] * c.x + V[0][1] * c.y + V[0][2] * c.z + V[0][3] * c.w) / w;
  s.y = (V[1][0] * c.x + V[1][1] * c.y + V[1][2] * c.z + V[1][3] * c.w) / w;
  return std::isfinite(s.x) && std::isfinite(s.y);
}

// Two doubles, computed lane by lane with the rounding of scalar code.
typedef double tiny_v2d __attribute__((vector_size(16)));

// True when the viewport has no area, so that nothing may be drawn.
inline bool tiny_viewport_empty() { return Viewport[0][0] == 0. || Viewport[1][1] == 0.; }

// The triangle rule with the shader given as a callable
// `int shade(unsigned char color[4], double b0, double b1, double b2)`, so
// that callers that know their shader get it inlined into the pixel loop.
//
// A pixel (j, i) is sampled at the point (j, i) and is inside when its three
// weights b_k = E_k / A are at least 0, E_k being the edge functions and A
// the signed area; the sign of E_k decides that (an edge pixel belongs to
// both triangles sharing the edge). The weights, the perspective correction
// and the depth are evaluated only for inside pixels, with the same
// operations in the same order as the per-pixel formulas, so every result
// is the one those formulas give. Each edge function is monotone along a
// row, so the inside pixels of a row form one span, found from the
// analytic crossings and then settled by the exact test.
template <class Shade>
void tiny_triangle_with(const Vec4& c0, const Vec4& c1, const Vec4& c2, int face,
                        Framebuffer* fb, Shade&& shade) {
  if (fb == nullptr || fb->width <= 0 || fb->height <= 0 || tiny_viewport_empty()) return;
  Vec2 s0, s1, s2;
  if (!tiny_project(c0, s0) || !tiny_project(c1, s1) || !tiny_project(c2, s2)) return;
  const double x0 = s0.x, y0 = s0.y, x1 = s1.x, y1 = s1.y, x2 = s2.x, y2 = s2.y;
  const double A = (x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0);
  if (!(A != 0.) || !std::isfinite(A) || A * face < 0) return;

  double xmin = std::min(std::trunc(std::min({x0, x1, x2})), 100000.);
  double xmax = std::max(std::trunc(std::max({x0, x1, x2})), -100000.);
  double ymin = std::min(std::trunc(std::min({y0, y1, y2})), 100000.);
  double ymax = std::max(std::trunc(std::max({y0, y1, y2})), -100000.);
  xmin = std::max(xmin, 0.);
  ymin = std::max(ymin, 0.);
  xmax = std::min(xmax, fb->width - 1.);
  ymax = std::min(ymax, fb->height - 1.);
  if (xmin > xmax || ymin > ymax) return;
  const int jlo = int(xmin), jhi = int(xmax), ilo = int(ymin), ihi = int(ymax);

  // Edge k is opposite vertex k: E_k = ex_k (i - y_a) - (j - x_a) ey_k.
  const double ex0 = x2 - x1, ey0 = y2 - y1;
  const double ex1 = x0 - x2, ey1 = y0 - y2;
  const double ex2 = x1 - x0, ey2 = y1 - y0;
  const double w0 = c0.w, w1 = c1.w, w2 = c2.w;
  const double z0 = c0.z, z1 = c1.z, z2 = c2.z;
  // Orient the tests so that "inside" is E_k >= 0 for every k.
  const double sign = A > 0 ? 1. : -1.;

  // Far beyond the frame the crossing estimates lose their pixel accuracy:
  // scan whole rows then.
  const bool estimate = std::max({std::fabs(x0), std::fabs(x1), std::fabs(x2), std::fabs(y0),
                                  std::fabs(y1), std::fabs(y2)}) < 1e9;
  if (!framebuffer_ready(fb)) return;
  const size_t width = size_t(fb->width);
  unsigned char* const image = fb->image;
  double* const zbuffer = fb->zbuffer;

  // A small triangle touches a few scattered rows: ask for all of them at
  // once rather than waiting for each in turn.
  if (ihi - ilo < 32 && jhi - jlo < 64)
    for (int i = ilo; i <= ihi; i++) {
      const size_t k = size_t(i) * width + size_t(jlo);
      __builtin_prefetch(zbuffer + k, 1);
      __builtin_prefetch(zbuffer + k + size_t(jhi - jlo), 1);
      __builtin_prefetch(image + 4 * k, 1);
    }

  for (int i = ilo; i <= ihi; i++) {
    const double di = i;
    const double r0 = ex0 * (di - y1), r1 = ex1 * (di - y2), r2 = ex2 * (di - y0);
    auto e0_at = [&](double dj) { return r0 - (dj - x1) * ey0; };
    auto e1_at = [&](double dj) { return r1 - (dj - x2) * ey1; };
    auto e2_at = [&](double dj) { return r2 - (dj - x0) * ey2; };
    auto inside = [&](int j) {
      const double dj = j;
      return sign * e0_at(dj) >= 0 && sign * e1_at(dj) >= 0 && sign * e2_at(dj) >= 0;
    };

    // Span of the row: each edge with ey_k != 0 bounds j on one side.
    double lo = jlo, hi = jhi;
    bool empty = false;
    auto bound = [&](double r, double xa, double ey) {
      // sign (r - (j - xa) ey) >= 0  <=>  j <= or >= xa + r / ey.
      if (ey == 0.) {
        if (!(sign * r >= 0)) empty = true;
        return;
      }
      const double cross = xa + r / ey;
      if (sign * ey > 0) hi = std::min(hi, std::floor(cross) + 1.);
      else lo = std::max(lo, std::ceil(cross) - 1.);
    };
    if (estimate) {
      bound(r0, x1, ey0);
      bound(r1, x2, ey1);
      bound(r2, x0, ey2);
    }
    if (empty || !(lo <= hi)) continue;
    int jb = int(lo), je = int(hi);
    // The estimates are one pixel generous; the exact test settles them.
    while (jb <= je && !inside(jb)) jb++;
    while (je >= jb && !inside(je)) je--;

    const size_t row = size_t(i) * width;
    // One pixel from its weights and depth; s = 0 cannot be projected.
    auto fragment = [&](int j, double s, double z, double p0, double p1, double p2) {
      const size_t k = row + size_t(j);
      if (s != 0. && z < zbuffer[k]) {
        unsigned char color[4];
        if (shade(color, p0, p1, p2) == 0) {
          std::memcpy(image + 4 * k, color, 4);
          zbuffer[k] = z;
        }
      }
    };
    // Two pixels at a time: the same operations lane by lane, so the
    // results are those of the one-pixel form below.
    int j = jb;
    for (; j < je; j += 2) {
      const tiny_v2d dj = {double(j), double(j + 1)};
      const tiny_v2d b0 = (r0 - (dj - x1) * ey0) / A;
      const tiny_v2d b1 = (r1 - (dj - x2) * ey1) / A;
      const tiny_v2d b2 = (r2 - (dj - x0) * ey2) / A;
      const tiny_v2d q0 = b0 / w0, q1 = b1 / w1, q2 = b2 / w2;
      const tiny_v2d s = q0 + q1 + q2;
      const tiny_v2d p0 = q0 / s, p1 = q1 / s, p2 = q2 / s;
      const tiny_v2d z = p0 * z0 + p1 * z1 + p2 * z2;
      fragment(j, s[0], z[0], p0[0], p1[0], p2[0]);
      fragment(j + 1, s[1], z[1], p0[1], p1[1], p2[1]);
    }
    if (j == je) {
      const double dj = j;
      const double b0 = e0_at(dj) / A, b1 = e1_at(dj) / A, b2 = e2_at(dj) / A;
      const double q0 = b0 / w0, q1 = b1 / w1, q2 = b2 / w2;
      const double s = q0 + q1 + q2;
      const double p0 = q0 / s, p1 = q1 / s, p2 = q2 / s;
      fragment(j, s, p0 * z0 + p1 * z1 + p2 * z2, p0, p1, p2);
    }
  }
}

}  // namespace oc
