/*
 * Sorts a cell's eight corners by the iso value, finds a point on each cut edge, then joins the
 * points into triangles by table lookup.
 */
#include "gl/polygonize.h"

#include <cmath>

namespace oc {

namespace {

constexpr double corner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1},
                                 {0, 1, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}};
constexpr int edge_corners[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                     {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

}  // namespace

int polygonize(const double v[8], double triangles[5][3][3], double iso) {
  int index = 0;
  for (int k = 0; k < 8; k++)
    if (v[k] < iso) index |= 1 << k;
  if (index == 0 || index == 255) return 0;

  // Only entries of cut edges get filled, so a triTable row may name only edges set in edgeTable
  // for the same index.
  double point[12][3];
  const int cut = edgeTable[index];
  for (int e = 0; e < 12; e++) {
    if (!(cut & (1 << e))) continue;
    const int a = edge_corners[e][0], b = edge_corners[e][1];
    const double va = v[a], vb = v[b];
    for (int c = 0; c < 3; c++) {
      double p;
      // An end within 1e-10 of iso yields its corner exactly; otherwise va = 0, vb = 4, iso = 1
      // gives a quarter of the way from a to b.
      if (std::fabs(iso - va) < 1e-10)
        p = corner[a][c];
      else if (std::fabs(iso - vb) < 1e-10)
        p = corner[b][c];
      else
        p = corner[a][c] + (iso - va) / (vb - va) * (corner[b][c] - corner[a][c]);
      point[e][c] = p - 0.5;
    }
  }

  int n = 0;
  for (const int* t = triTable[index]; *t != -1 && n < 5; t += 3, n++)
    for (int k = 0; k < 3; k++)
      for (int c = 0; c < 3; c++) triangles[n][k][c] = point[t[k]][c];
  return n;
}

}  // namespace oc
