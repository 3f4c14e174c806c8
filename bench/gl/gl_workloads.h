// The rendering workloads of the GL benchmark, as plain data and one call
// sequence written against whichever GL the including file provides: the
// software GL and Mesa draw exactly the same calls.
#pragma once

#include <cstdint>
#include <vector>

namespace oc::bench {

inline constexpr int frame_size = 2400;
inline constexpr int small_triangles = 200000;
inline constexpr int thin_lines = 100000;

// A fixed pseudo-random sequence, so that both GLs draw the same scene.
struct Lcg {
  uint64_t state = 12345;
  double next() {  // in [0, 1)
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return double(state >> 11) / double(1ull << 53);
  }
};

// 200,000 triangles of about 6 pixels across, anywhere in the frame:
// 3 vertices (x, y, z) and one normal per triangle.
struct TriangleSet {
  std::vector<double> vertex;  // 9 per triangle
  std::vector<double> normal;  // 3 per triangle
};

inline TriangleSet make_small_triangles() {
  TriangleSet t;
  Lcg r;
  const double size = 6.0 * 2 / frame_size;
  for (int k = 0; k < small_triangles; k++) {
    const double x = 2 * r.next() - 1, y = 2 * r.next() - 1, z = r.next() - 0.5;
    const double v[9] = {x, y, z, x + size, y + 0.3 * size, z, x + 0.4 * size, y + size, z};
    t.vertex.insert(t.vertex.end(), v, v + 9);
    const double n[3] = {r.next() - 0.5, r.next() - 0.5, 1};
    t.normal.insert(t.normal.end(), n, n + 3);
  }
  return t;
}

// 100,000 segments of up to 40 pixels: 2 points (x, y, z) each.
inline std::vector<double> make_thin_lines() {
  std::vector<double> v;
  Lcg r;
  const double length = 40.0 * 2 / frame_size;
  for (int k = 0; k < thin_lines; k++) {
    const double x = 2 * r.next() - 1, y = 2 * r.next() - 1, z = r.next() - 0.5;
    const double p[6] = {x, y, z, x + length * (r.next() - 0.5), y + length * (r.next() - 0.5), z};
    v.insert(v.end(), p, p + 6);
  }
  return v;
}

// The call sequences, over a GL given as a type G with static members
// begin, end, vertex, normal, clear and finish (the two GLs share the mode
// values). `pass` moves everything a little nearer each time, so that every
// pass draws through the depth test again.
inline constexpr unsigned mode_lines = 1, mode_polygon = 9;

template <class G>
void draw_full_frame(int pass) {
  const double z = 0.9 - 1e-6 * pass;
  G::begin(mode_polygon);
  G::vertex(-1, -1, z);
  G::vertex(1, -1, z);
  G::vertex(1, 1, z);
  G::vertex(-1, 1, z);
  G::end();
  G::finish();
}

template <class G>
void draw_small_triangles(const TriangleSet& t, int pass) {
  const double dz = -1e-6 * pass;
  const double* v = t.vertex.data();
  const double* n = t.normal.data();
  for (int k = 0; k < small_triangles; k++, v += 9, n += 3) {
    G::begin(mode_polygon);
    for (int c = 0; c < 3; c++) {
      G::normal(n[0], n[1], n[2]);
      G::vertex(v[3 * c], v[3 * c + 1], v[3 * c + 2] + dz);
    }
    G::end();
  }
  G::finish();
}

template <class G>
void draw_thin_lines(const std::vector<double>& lines, int pass) {
  const double dz = -1e-6 * pass;
  G::begin(mode_lines);
  for (size_t k = 0; k < lines.size(); k += 3) G::vertex(lines[k], lines[k + 1], lines[k + 2] + dz);
  G::end();
  G::finish();
}

template <class G>
void clear_frame() {
  G::clear();
  G::finish();
}

}  // namespace oc::bench
