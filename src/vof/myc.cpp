// The octree build's Mixed-Youngs-Centred normal on a 3x3x3 block.
#include "vof/myc.h"

#include <cmath>

#if OCULEN_DIMENSION == 3

namespace oc {

namespace {

inline double L1(coord n) { return std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z); }

}  // namespace

coord mycs_block(const double* b) {
  auto c = [b](int i, int j, int k) { return b[block_index(i, j, k)]; };
  // The inside lies towards the side whose plane holds more: the sign of
  // the leading component of each centred candidate.
  auto side = [&](int a, int d) {
    auto at = [&](int u, int v) {
      return a == 0 ? c(d, u, v) : a == 1 ? c(u, d, v) : c(u, v, d);
    };
    return at(0, 0) + at(1, 0) + at(-1, 0) + at(0, 1) + at(0, -1);
  };
  double sign[3];
  for (int a = 0; a < 3; a++) sign[a] = side(a, -1) > side(a, 1) ? 1 : -1;

  // Centred candidates: slopes of the column sums along the leading axis.
  coord candidate[4];
  {
    auto h = [&](int dy, int dz) { return c(-1, dy, dz) + c(0, dy, dz) + c(1, dy, dz); };
    double a = (h(-1, 0) - h(1, 0)) / 2, bb = (h(0, -1) - h(0, 1)) / 2;
    double t = 1 + std::fabs(a) + std::fabs(bb);
    candidate[0] = {sign[0] / t, a / t, bb / t};
  }
  {
    auto h = [&](int dx, int dz) { return c(dx, -1, dz) + c(dx, 0, dz) + c(dx, 1, dz); };
    double a = (h(-1, 0) - h(1, 0)) / 2, bb = (h(0, -1) - h(0, 1)) / 2;
    double t = 1 + std::fabs(a) + std::fabs(bb);
    candidate[1] = {a / t, sign[1] / t, bb / t};
  }
  {
    auto h = [&](int dx, int dy) { return c(dx, dy, -1) + c(dx, dy, 0) + c(dx, dy, 1); };
    double a = (h(-1, 0) - h(1, 0)) / 2, bb = (h(0, -1) - h(0, 1)) / 2;
    double t = 1 + std::fabs(a) + std::fabs(bb);
    candidate[2] = {a / t, bb / t, sign[2] / t};
  }

  // Youngs candidate: weighted differences of the opposite face planes.
  auto plane = [&](int a, int d) {
    auto at = [&](int u, int v) {
      return a == 0 ? c(d, u, v) : a == 1 ? c(u, d, v) : c(u, v, d);
    };
    return 4 * at(0, 0) + 2 * (at(1, 0) + at(-1, 0) + at(0, 1) + at(0, -1)) + at(1, 1) +
           at(1, -1) + at(-1, 1) + at(-1, -1);
  };
  coord& y = candidate[3];
  y = {plane(0, -1) - plane(0, 1), plane(1, -1) - plane(1, 1), plane(2, -1) - plane(2, 1)};
  double t = L1(y);
  if (t < 1e-30) return {1, 0, 0};
  y = {y.x / t, y.y / t, y.z / t};

  // The centred candidate with the largest leading component, unless the
  // Youngs one is closer to an axis.
  double lx = std::fabs(candidate[0].x), ly = std::fabs(candidate[1].y),
         lz = std::fabs(candidate[2].z);
  int best = lz > std::fmax(lx, ly) ? 2 : ly > lx ? 1 : 0;
  double lead = best == 0 ? lx : best == 1 ? ly : lz;
  double youngs = std::fmax(std::fabs(y.x), std::fmax(std::fabs(y.y), std::fabs(y.z)));
  return lead > youngs ? y : candidate[best];
}

void load_block(const Point& point, scalar c, double* block) {
  for (int i = -1; i <= 1; i++)
    for (int j = -1; j <= 1; j++)
      for (int k = -1; k <= 1; k++)
        block[block_index(i, j, k)] =
            i == 0 && j == 0 && k == 0 ? 0 : val(c, offset(point, i, j, k));
}

coord mycs(Point point, scalar c) {
  double block[block_values];
  for (int i = -1; i <= 1; i++)
    for (int j = -1; j <= 1; j++)
      for (int k = -1; k <= 1; k++)
        block[block_index(i, j, k)] = i == 0 && j == 0 && k == 0 ? 0 : field(c, point, i, j, k);
  return mycs_block(block);
}

void _stencil_mycs(Point point, scalar c) {
  static LoopSite site;
  for (int i = -1; i <= 1; i++)
    for (int j = -1; j <= 1; j++)
      for (int k = -1; k <= 1; k++)
        if (i || j || k) stencil_val(point, c, i, j, k, site.file, site.line, false);
}

}  // namespace oc

#endif
