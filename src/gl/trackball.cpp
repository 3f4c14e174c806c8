/*
 * Turns a drag between two points into a rotation, accumulates rotations and expands them into a
 * matrix. gl_trackball lifts both points onto a curved surface, derives an axis and an angle from
 * them, and has gl_axis_to_quat pack the pair as a quaternion. The renormalisation counter in
 * gl_add_quats is one static shared by all callers, so its calls must not overlap across threads.
 */
#include "gl/trackball.h"

#include <cmath>

namespace oc {

namespace {

constexpr float TRACKBALL_RADIUS = 0.8f;
// Compositions between two renormalisations.
constexpr int RENORM_INTERVAL = 97;

// Height of (x, y) on the trackball: a sphere near the centre, a hyperbola
// further out, meeting where d = r / sqrt(2).
float project_to_sphere(float r, float x, float y) {
  const float d = std::sqrt(x * x + y * y);
  // For r = 0.8 both branches give 0.566 at d = 0.566, so the height has no jump; past d = r the
  // sphere's root would be NaN.
  if (d < r / std::sqrt(2.0f)) return std::sqrt(r * r - d * d);
  return r * r / 2 / d;
}

void cross(const float a[3], const float b[3], float c[3]) {
  c[0] = a[1] * b[2] - a[2] * b[1];
  c[1] = a[2] * b[0] - a[0] * b[2];
  c[2] = a[0] * b[1] - a[1] * b[0];
}

float dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

void gl_trackball(float q[4], float p1x, float p1y, float p2x, float p2y) {
  if (p1x == p2x && p1y == p2y) {
    q[0] = q[1] = q[2] = 0;
    q[3] = 1;
    return;
  }
  const float r = TRACKBALL_RADIUS;
  const float p1[3] = {p1x, p1y, project_to_sphere(r, p1x, p1y)};
  const float p2[3] = {p2x, p2y, project_to_sphere(r, p2x, p2y)};
  float axis[3];
  // By the right-hand rule this axis turns p2 towards p1. GL reads the m[row][column] array of
  // gl_build_rotmatrix as its transpose, which reverses the turn.
  cross(p2, p1, axis);
  const float d[3] = {p1[0] - p2[0], p1[1] - p2[1], p1[2] - p2[2]};
  float t = std::sqrt(dot3(d, d)) / (2 * r);
  // Points on the hyperbola lie outside the sphere, so the chord can exceed 2 r: (-1, 0) to (1, 0)
  // gives 2 / 1.6 = 1.25, for which asin is NaN.
  if (t > 1) t = 1;
  if (t < -1) t = -1;
  gl_axis_to_quat(axis, 2 * std::asin(t), q);
}

void gl_axis_to_quat(float axis[3], float phi, float q[4]) {
  const float length = std::sqrt(dot3(axis, axis));
  if (length > 0)
    for (int k = 0; k < 3; k++) axis[k] /= length;
  const float s = std::sin(phi / 2);
  for (int k = 0; k < 3; k++) q[k] = axis[k] * s;
  q[3] = std::cos(phi / 2);
}

void gl_add_quats(const float q1[4], const float q2[4], float dest[4]) {
  static int count = 0;
  float t1[3], t2[3], t3[3], tf[4];
  for (int k = 0; k < 3; k++) {
    t1[k] = q1[k] * q2[3];
    t2[k] = q2[k] * q1[3];
  }
  cross(q2, q1, t3);
  for (int k = 0; k < 3; k++) tf[k] = t1[k] + t2[k] + t3[k];
  tf[3] = q1[3] * q2[3] - dot3(q1, q2);
  // Copied only once complete, so dest may be q1 or q2.
  for (int k = 0; k < 4; k++) dest[k] = tf[k];
  if (++count > RENORM_INTERVAL) {
    count = 0;
    const float n = dest[0] * dest[0] + dest[1] * dest[1] + dest[2] * dest[2] + dest[3] * dest[3];
    for (int k = 0; k < 4; k++) dest[k] /= n;
  }
}

void gl_build_rotmatrix(float m[4][4], const float q[4]) {
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  m[0][0] = 1 - 2 * (y * y + z * z);
  m[0][1] = 2 * (x * y - z * w);
  m[0][2] = 2 * (z * x + y * w);
  m[0][3] = 0;
  m[1][0] = 2 * (x * y + z * w);
  m[1][1] = 1 - 2 * (z * z + x * x);
  m[1][2] = 2 * (y * z - x * w);
  m[1][3] = 0;
  m[2][0] = 2 * (z * x - y * w);
  m[2][1] = 2 * (y * z + x * w);
  m[2][2] = 1 - 2 * (y * y + x * x);
  m[2][3] = 0;
  m[3][0] = m[3][1] = m[3][2] = 0;
  m[3][3] = 1;
}

}  // namespace oc
