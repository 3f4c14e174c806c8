#include "vof/geometry.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace oc {

namespace {

inline double clamp01(double x) { return x < 0 ? 0 : x > 1 ? 1 : x; }
inline double pos(double x) { return x > 0 ? x : 0; }
inline double sq(double x) { return x * x; }
inline double cube(double x) { return x * x * x; }

// A coordinate u of the corner frame [0, 1] back in the centred cell frame.
inline double uncorner(double u, bool positive) { return (positive ? u : 1 - u) - 0.5; }

}  // namespace

// ---------------------------------------------------------------------------
// Lines

double line_alpha(double c, coord n) {
  c = clamp01(c);
  double m1 = std::min(std::fabs(n.x), std::fabs(n.y));
  double m2 = std::max(std::fabs(n.x), std::fabs(n.y));
  double v = m1 / (2 * m2);
  double a;
  if (c <= v)
    a = std::sqrt(2 * c * m1 * m2);
  else if (c <= 1 - v)
    a = c * m2 + m1 / 2;
  else
    a = m1 + m2 - std::sqrt(2 * m1 * m2 * (1 - c));
  return a + std::min(n.x, 0.) + std::min(n.y, 0.) - (n.x + n.y) / 2;
}

double line_area(double nx, double ny, double alpha) {
  double a0 = alpha + (nx + ny) / 2 - std::min(nx, 0.) - std::min(ny, 0.);
  double m1 = std::fabs(nx), m2 = std::fabs(ny);
  if (a0 <= 0) return 0;
  if (a0 >= m1 + m2) return 1;
  double r;
  if (m1 < 1e-10)
    r = a0 / m2;
  else if (m2 < 1e-10)
    r = a0 / m1;
  else
    r = (sq(a0) - sq(pos(a0 - m1)) - sq(pos(a0 - m2))) / (2 * m1 * m2);
  return clamp01(r);
}

double line_length_center(coord n, double alpha, coord& p) {
  p = {0, 0, 0};
  double a0 = alpha + (n.x + n.y) / 2 - std::min(n.x, 0.) - std::min(n.y, 0.);
  double m1 = std::fabs(n.x), m2 = std::fabs(n.y);
  if (a0 <= 0 || a0 >= m1 + m2) return 0;
  if (m1 < 1e-4) {
    p.y = uncorner(a0, n.y >= 0);
    return 1;
  }
  if (m2 < 1e-4) {
    p.x = uncorner(a0, n.x >= 0);
    return 1;
  }
  // End points in the corner frame: on the bottom or right side, and on the
  // left or top side.
  double ax, ay, bx, by;
  if (a0 >= m1)
    ax = 1, ay = (a0 - m1) / m2;
  else
    ax = a0 / m1, ay = 0;
  if (a0 >= m2)
    bx = (a0 - m2) / m1, by = 1;
  else
    bx = 0, by = a0 / m2;
  p.x = uncorner(clamp01((ax + bx) / 2), n.x >= 0);
  p.y = uncorner(clamp01((ay + by) / 2), n.y >= 0);
  return std::sqrt(sq(ax - bx) + sq(ay - by));
}

void line_center(coord n, double alpha, double a, coord& p) {
  p.z = 0;
  double a0 = alpha + (n.x + n.y) / 2 - std::min(n.x, 0.) - std::min(n.y, 0.);
  if (a0 <= 0) {
    p.x = p.y = -0.5;
    return;
  }
  if (a0 >= std::fabs(n.x) + std::fabs(n.y)) {
    p.x = p.y = 0;
    return;
  }
  if (std::fabs(n.x) < 1e-4) {
    p.x = 0;
    p.y = n.y > 0 ? a / 2 - 0.5 : 0.5 - a / 2;
    return;
  }
  if (std::fabs(n.y) < 1e-4) {
    p.y = 0;
    p.x = n.x > 0 ? a / 2 - 0.5 : 0.5 - a / 2;
    return;
  }
  double m1 = std::fabs(n.x), m2 = std::fabs(n.y);
  double d1 = a0 - m1, d2 = a0 - m2;
  double sx = cube(a0), sy = cube(a0);
  if (d1 > 0) {
    sx -= sq(d1) * (a0 + 2 * m1);
    sy -= cube(d1);
  }
  if (d2 > 0) {
    sx -= cube(d2);
    sy -= sq(d2) * (a0 + 2 * m2);
  }
  p.x = sx / (6 * sq(m1) * m2 * a) - 0.5;
  if (!(n.x > 0)) p.x = -p.x;
  p.y = sy / (6 * sq(m2) * m1 * a) - 0.5;
  if (!(n.y > 0)) p.y = -p.y;
}

// ---------------------------------------------------------------------------
// Planes

#if OCULEN_DIMENSION == 3

const double cube_edge[12][2][3] = {
    {{0, 0, 0}, {1, 0, 0}}, {{0, 0, 1}, {1, 0, 1}}, {{0, 1, 1}, {1, 1, 1}},
    {{0, 1, 0}, {1, 1, 0}}, {{0, 0, 0}, {0, 1, 0}}, {{0, 0, 1}, {0, 1, 1}},
    {{1, 0, 1}, {1, 1, 1}}, {{1, 0, 0}, {1, 1, 0}}, {{0, 0, 0}, {0, 0, 1}},
    {{1, 0, 0}, {1, 0, 1}}, {{1, 1, 0}, {1, 1, 1}}, {{0, 1, 0}, {0, 1, 1}},
};

const int cube_connect[12][2][3] = {
    {{9, 1, 8}, {4, 3, 7}},   {{6, 2, 5}, {8, 0, 9}},  {{10, 3, 11}, {5, 1, 6}},
    {{7, 0, 4}, {11, 2, 10}}, {{3, 7, 0}, {8, 5, 11}}, {{11, 4, 8}, {1, 6, 2}},
    {{2, 5, 1}, {9, 7, 10}},  {{10, 6, 9}, {0, 4, 3}}, {{5, 11, 4}, {0, 9, 1}},
    {{1, 8, 0}, {7, 10, 6}},  {{6, 9, 7}, {3, 11, 2}}, {{2, 10, 3}, {4, 8, 5}},
};

namespace {

// The constant moved to the corner of the cell where n . x is smallest.
inline double corner_shift(coord n, double alpha) {
  return alpha + (n.x + n.y + n.z) / 2 - std::min(n.x, 0.) - std::min(n.y, 0.) -
         std::min(n.z, 0.);
}

// The absolute components in increasing order.
inline void sorted_magnitudes(coord n, double& m1, double& m2, double& m3) {
  m1 = std::fabs(n.x), m2 = std::fabs(n.y), m3 = std::fabs(n.z);
  if (m1 > m2) std::swap(m1, m2);
  if (m2 > m3) std::swap(m2, m3);
  if (m1 > m2) std::swap(m1, m2);
}

inline double axis(coord n, int k) { return k == 0 ? n.x : k == 1 ? n.y : n.z; }
inline double& axis_ref(coord& n, int k) { return k == 0 ? n.x : k == 1 ? n.y : n.z; }

}  // namespace

double plane_alpha(double c, coord n) {
  double m1, m2, m3;
  sorted_magnitudes(n, m1, m2, m3);
  c = clamp01(c);
  double c1 = std::min(c, 1 - c);
  double m12 = m1 + m2;
  double d = std::max(6 * m1 * m2 * m3, 1e-50);
  double v1 = cube(m1) / d;
  double v2 = v1 + (m2 - m1) / (2 * m3);
  double v3 = m3 < m12 ? (sq(m1) * (m1 - 3 * m3) + sq(m2) * (m2 - 3 * m3) +
                          sq(m3) * (3 * m12 - m3)) / d
                       : m12 / (2 * m3);
  double a;
  if (c1 < v1) {
    a = std::cbrt(c1 * d);
  } else if (c1 < v2) {
    a = (m1 + std::sqrt(sq(m1) + 8 * m2 * m3 * (c1 - v1))) / 2;
  } else if (c1 < v3) {
    double w = std::sqrt(2 * m1 * m2);
    double q = std::clamp(3 * (m12 - 2 * m3 * c1) / (4 * w), -1., 1.);
    double t = std::cos(std::acos(q) / 3);
    a = w * (std::sqrt(3 * (1 - sq(t))) - t) + m12;
  } else if (m3 >= m12) {
    a = m3 * c1 + m12 / 2;
  } else {
    double p = m1 * (m2 + m3) + m2 * m3 - 0.25;
    double q = std::clamp(3 * m1 * m2 * m3 * (0.5 - c1) / (2 * p * std::sqrt(p)), -1., 1.);
    double t = std::cos(std::acos(q) / 3);
    a = std::sqrt(p) * (std::sqrt(3 * (1 - sq(t))) - t) + 0.5;
  }
  if (c > 0.5) a = 1 - a;
  return a + std::min(n.x, 0.) + std::min(n.y, 0.) + std::min(n.z, 0.) - (n.x + n.y + n.z) / 2;
}

double plane_volume(coord n, double alpha) {
  double a0 = corner_shift(n, alpha);
  if (a0 <= 0) return 0;
  double s = std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z);
  if (a0 >= s) return 1;
  if (s < 1e-10) return 0;
  double m1, m2, m3;
  sorted_magnitudes({n.x / s, n.y / s, n.z / s}, m1, m2, m3);
  double a = clamp01(a0 / s);
  double a1 = std::min(a, 1 - a);
  double m12 = m1 + m2;
  double d = std::max(6 * m1 * m2 * m3, 1e-50);
  double v;
  if (a1 < m1)
    v = cube(a1) / d;
  else if (a1 < m2)
    v = a1 * (a1 - m1) / (2 * m2 * m3) + cube(m1) / d;
  else if (a1 < std::min(m12, m3))
    v = (sq(a1) * (3 * m12 - a1) + sq(m1) * (m1 - 3 * a1) + sq(m2) * (m2 - 3 * a1)) / d;
  else if (m12 <= m3)  // at m12 = m3 the last form below degenerates to 0 / 0 when m1 = 0
    v = (a1 - m12 / 2) / m3;
  else
    v = (sq(a1) * (3 - 2 * a1) + sq(m1) * (m1 - 3 * a1) + sq(m2) * (m2 - 3 * a1) +
         sq(m3) * (m3 - 3 * a1)) / d;
  if (a > 0.5) v = 1 - v;
  return clamp01(v);
}

double rectangle_fraction(coord n, double alpha, coord a, coord b) {
  coord m = {n.x * (b.x - a.x), n.y * (b.y - a.y), n.z * (b.z - a.z)};
  double shifted =
      alpha - (n.x * (a.x + b.x) + n.y * (a.y + b.y) + n.z * (a.z + b.z)) / 2;
  return plane_volume(m, shifted);
}

namespace {

// The cut polygon by chaining the cut edges around the cube.
int chain_facets(coord n, double alpha, coord p[12], double h) {
  coord point[12];
  int orient[12];
  for (int e = 0; e < 12; e++) {
    const double* first = cube_edge[e][0];
    const double* second = cube_edge[e][1];
    coord P = {h * (first[0] - 0.5), h * (first[1] - 0.5), h * (first[2] - 0.5)};
    coord Q = {h * (second[0] - 0.5), h * (second[1] - 0.5), h * (second[2] - 0.5)};
    orient[e] = -1;
    double den = n.x * (Q.x - P.x) + n.y * (Q.y - P.y) + n.z * (Q.z - P.z);
    if (std::fabs(den) > 1e-10) {
      double t = (alpha - (n.x * P.x + n.y * P.y + n.z * P.z)) / den;
      if (t >= 0 && t < 1) {
        point[e] = {P.x + t * (Q.x - P.x), P.y + t * (Q.y - P.y), P.z + t * (Q.z - P.z)};
        orient[e] = n.x * Q.x + n.y * Q.y + n.z * Q.z - alpha > 0 ? 1 : 0;
      }
    }
  }
  // Chain the cut edges around the cube; a chain too short for a polygon
  // keeps its edges consumed.
  for (int e0 = 0; e0 < 12; e0++) {
    if (orient[e0] < 0) continue;
    int count = 0, e = e0;
    while (e >= 0) {
      p[count++] = point[e];
      int o = orient[e];
      orient[e] = -1;
      int next = -1;
      for (int k = 0; k < 3 && next < 0; k++)
        if (orient[cube_connect[e][o][k]] >= 0) next = cube_connect[e][o][k];
      e = next;
    }
    if (count > 2) return count;
  }
  return 0;
}

}  // namespace

namespace {

// True when the polygon p[0..m) has one point for each place where the
// plane meets the edges of the cube: every corner on the plane once, and
// one point on every edge whose ends lie strictly on either side.
bool whole_polygon(coord n, double alpha, const coord* p, int m, double h, double tolerance) {
  if (m < 3) return false;
  auto side = [&](const double* corner) {
    double v = h * (n.x * (corner[0] - 0.5) + n.y * (corner[1] - 0.5) + n.z * (corner[2] - 0.5)) - alpha;
    return std::fabs(v) <= tolerance ? 0 : v > 0 ? 1 : -1;
  };
  int corners = 0, crossings = 0;
  for (int c = 0; c < 8; c++) {
    const double corner[3] = {double(c >> 2 & 1), double(c >> 1 & 1), double(c & 1)};
    corners += side(corner) == 0;
  }
  for (int e = 0; e < 12; e++) crossings += side(cube_edge[e][0]) * side(cube_edge[e][1]) < 0;
  if (m != corners + crossings) return false;
  for (int i = 0; i < m; i++)
    for (int j = i + 1; j < m; j++)
      if (std::fabs(p[i].x - p[j].x) + std::fabs(p[i].y - p[j].y) + std::fabs(p[i].z - p[j].z) <=
          1e-10 * h)
        return false;
  return true;
}

// The polygon of a plane moved a hair's breadth put back on the plane
// itself: each point slides along its edge of the cube (the axis along
// which it is not at a face, or the first with a component) to where the
// plane meets that edge, and the points that thus fall on one corner
// become one. Returns the new count.
int settle_on_plane(coord n, double alpha, coord* p, int m, double h) {
  const double half = h / 2;
  for (int i = 0; i < m; i++) {
    double* x[3] = {&p[i].x, &p[i].y, &p[i].z};
    const double c[3] = {n.x, n.y, n.z};
    int free_axis = -1;
    for (int a = 0; a < 3 && free_axis < 0; a++)
      if (std::fabs(*x[a]) != half) free_axis = a;
    if (free_axis < 0)  // at a corner: any axis that the plane is not along
      for (int a = 0; a < 3 && free_axis < 0; a++)
        if (std::fabs(c[a]) > 1e-10) free_axis = a;
    if (free_axis < 0 || std::fabs(c[free_axis]) <= 1e-10) continue;
    double rest = alpha;
    for (int a = 0; a < 3; a++)
      if (a != free_axis) rest -= c[a] * *x[a];
    *x[free_axis] = std::clamp(rest / c[free_axis], -half, half);
  }
  int kept = 0;
  for (int i = 0; i < m; i++) {
    const coord& q = p[i];
    if (kept > 0 && q.x == p[kept - 1].x && q.y == p[kept - 1].y && q.z == p[kept - 1].z) continue;
    p[kept++] = q;
  }
  while (kept > 1 && p[0].x == p[kept - 1].x && p[0].y == p[kept - 1].y && p[0].z == p[kept - 1].z)
    kept--;
  return kept;
}

}  // namespace

int facets(coord n, double alpha, coord p[12], double h) {
  // A corner on the plane counts on each edge it starts and an edge in the
  // plane on none. For most such planes the chain is still the polygon, but
  // some chain into a repeated corner, a polygon short of some corners, or
  // nothing (the diagonal plane x = y at c = 1/2). For those, when the plane
  // crosses the inside of the cube, the plane moved a hair's breadth towards
  // the centre chains like any other, and its points are put back on the
  // plane. A plane that only touches the cube is left as it is.
  int m = chain_facets(n, alpha, p, h);
  double reach = h / 2 * (std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z));
  if (!(alpha > -reach && alpha < reach)) return m;
  double tolerance = 1e-10 * reach;
  bool corner_on_plane = false;
  for (int c = 0; c < 8 && !corner_on_plane; c++) {
    double v = h / 2 * ((c & 4 ? n.x : -n.x) + (c & 2 ? n.y : -n.y) + (c & 1 ? n.z : -n.z));
    corner_on_plane = std::fabs(v - alpha) <= tolerance;
  }
  if (!corner_on_plane || whole_polygon(n, alpha, p, m, h, tolerance)) return m;
  double nudge = 1e-8 * reach;
  m = chain_facets(n, alpha > 0 ? alpha - nudge : alpha + nudge, p, h);
  return settle_on_plane(n, alpha, p, m, h);
}

double plane_area_center(coord n, double alpha, coord& p) {
  coord q;
  if (std::fabs(n.x) < 1e-4) {
    double L = line_length_center({n.y, n.z, 0}, alpha, q);
    p = {0, q.x, q.y};
    return L;
  }
  if (std::fabs(n.y) < 1e-4) {
    double L = line_length_center({n.z, n.x, 0}, alpha, q);
    p = {q.y, 0, q.x};
    return L;
  }
  if (std::fabs(n.z) < 1e-4) {
    double L = line_length_center({n.x, n.y, 0}, alpha, q);
    p = {q.x, q.y, 0};
    return L;
  }
  double a0 = corner_shift(n, alpha);
  double m[3] = {std::fabs(n.x), std::fabs(n.y), std::fabs(n.z)};
  double s = m[0] + m[1] + m[2];
  if (a0 < 0 || a0 > s) {
    p = {0, 0, 0};
    return 0;
  }
  double d[3], e[3];
  for (int k = 0; k < 3; k++) {
    d[k] = a0 - m[k];
    e[k] = a0 - (s - m[k]);
  }
  double A = sq(a0);
  for (int k = 0; k < 3; k++) A += -sq(pos(d[k])) + sq(pos(e[k]));
  for (int k = 0; k < 3; k++) {
    double C = cube(a0) - sq(pos(d[k])) * (a0 + 2 * m[k]) + cube(pos(e[k]));
    for (int j = 0; j < 3; j++) {
      if (j == k) continue;
      int l = 3 - j - k;
      C += -cube(pos(d[j])) + sq(pos(e[j])) * (a0 + 2 * m[k] - m[l]);
    }
    bool positive = axis(n, k) >= 0;
    axis_ref(p, k) = A == 0 ? (positive ? -0.5 : 0.5)
                             : uncorner(clamp01(C / (3 * A * m[k])), positive);
  }
  return A / 2 *
         std::sqrt(1 / (sq(m[1]) * sq(m[2])) + 1 / (sq(m[0]) * sq(m[1])) +
                   1 / (sq(m[0]) * sq(m[2])));
}

void plane_center(coord n, double alpha, double a, coord& p) {
  coord q;
  if (std::fabs(n.x) < 1e-4) {
    line_center({n.y, n.z, 0}, alpha, a, q);
    p = {0, q.x, q.y};
    return;
  }
  if (std::fabs(n.y) < 1e-4) {
    line_center({n.z, n.x, 0}, alpha, a, q);
    p = {q.y, 0, q.x};
    return;
  }
  if (std::fabs(n.z) < 1e-4) {
    line_center({n.x, n.y, 0}, alpha, a, q);
    p = {q.x, q.y, 0};
    return;
  }
  double a0 = corner_shift(n, alpha);
  double m[3] = {std::fabs(n.x), std::fabs(n.y), std::fabs(n.z)};
  double s = m[0] + m[1] + m[2];
  if (a == 0 || a0 <= 0) {
    p = {-0.5, -0.5, -0.5};
    return;
  }
  if (a == 1 || a0 >= s) {
    p = {0, 0, 0};
    return;
  }
  double d[3], e[3];
  for (int k = 0; k < 3; k++) {
    d[k] = a0 - m[k];
    e[k] = a0 - (s - m[k]);
  }
  for (int k = 0; k < 3; k++) {
    double V = sq(sq(a0)) - cube(pos(d[k])) * (a0 + 3 * m[k]) + sq(sq(pos(e[k])));
    for (int j = 0; j < 3; j++) {
      if (j == k) continue;
      int l = 3 - j - k;
      V += -sq(sq(pos(d[j]))) + cube(pos(e[j])) * (a0 + 3 * m[k] - m[l]);
    }
    double u = V / (24 * m[0] * m[1] * m[2] * a * m[k]) - 0.5;
    axis_ref(p, k) = axis(n, k) > 0 ? u : -u;
  }
}

#else  // two dimensions

double rectangle_fraction(coord n, double alpha, coord a, coord b) {
  double shifted = alpha - (n.x * (a.x + b.x) + n.y * (a.y + b.y)) / 2;
  return line_area(n.x * (b.x - a.x), n.y * (b.y - a.y), shifted);
}

int facets(coord n, double alpha, coord p[2]) {
  // The crossings of the sides, tried left, bottom, right, top; ends of a
  // side included.
  coord cross[4];
  int found = 0;
  auto on_side = [](double u) { return u >= -0.5 && u <= 0.5; };
  if (std::fabs(n.y) > 1e-4) {
    double y = (alpha + n.x / 2) / n.y;
    if (on_side(y)) cross[found++] = {-0.5, y, 0};
  }
  if (std::fabs(n.x) > 1e-4) {
    double x = (alpha + n.y / 2) / n.x;
    if (on_side(x)) cross[found++] = {x, -0.5, 0};
  }
  if (std::fabs(n.y) > 1e-4) {
    double y = (alpha - n.x / 2) / n.y;
    if (on_side(y)) cross[found++] = {0.5, y, 0};
  }
  if (std::fabs(n.x) > 1e-4) {
    double x = (alpha - n.y / 2) / n.x;
    if (on_side(x)) cross[found++] = {x, 0.5, 0};
  }
  if (found == 0) return 0;
  p[0] = cross[0];
  if (found == 1) return 1;
  // A corner ends two sides and is found twice; a line that goes on across
  // the square (a diagonal) ends at the next point that differs, one that
  // only touches the corner keeps the corner twice.
  p[1] = cross[1];
  for (int k = 1; k < found; k++)
    if (cross[k].x != p[0].x || cross[k].y != p[0].y) {
      p[1] = cross[k];
      break;
    }
  return 2;
}

#endif

}  // namespace oc
