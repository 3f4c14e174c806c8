// Small value types of the rasteriser: clip-space points and 3-vectors in
// double precision, with the few operations the GL code needs.
#pragma once

#include <cmath>

namespace oc {

// A homogeneous point (clip space when it comes from the GL pipeline).
struct Vec4 {
  double x, y, z, w;
};

struct Vec3 {
  double x, y, z;
};

// A point on screen, in pixel units.
struct Vec2 {
  double x, y;
};

inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(double s, Vec3 a) { return {s * a.x, s * a.y, s * a.z}; }
inline double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline double norm(Vec3 a) { return std::sqrt(dot(a, a)); }

// `a` divided by its length, or `a` itself when that length is 0.
inline Vec3 normalized(Vec3 a) {
  double n = norm(a);
  return n != 0. ? Vec3{a.x / n, a.y / n, a.z / n} : a;
}

}  // namespace oc
