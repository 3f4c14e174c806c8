// The quadtree build's Mixed-Youngs-Centred normal on a 3x3 block.
#include "vof/myc.h"

#include <cmath>

#if OCULEN_DIMENSION == 2

namespace oc {

coord mycs_block(const double* b) {
  auto c = [b](int i, int j) { return b[block_index(i, j)]; };
  // Centred slopes from the column sums (x) and the row sums (y).
  double mxc = ((c(-1, -1) + c(-1, 0) + c(-1, 1)) - (c(1, -1) + c(1, 0) + c(1, 1))) / 2;
  double myc = ((c(-1, -1) + c(0, -1) + c(1, -1)) - (c(-1, 1) + c(0, 1) + c(1, 1))) / 2;
  // Youngs components, kept off zero so that their ratios exist.
  double mxy = (c(-1, 1) + 2 * c(-1, 0) + c(-1, -1)) - (c(1, 1) + 2 * c(1, 0) + c(1, -1)) + 1e-30;
  double myy = (c(-1, -1) + 2 * c(0, -1) + c(1, -1)) - (c(-1, 1) + 2 * c(0, 1) + c(1, 1)) + 1e-30;
  coord n;
  if (std::fabs(mxc) <= std::fabs(myc)) {  // y leading
    if (std::fabs(mxc) < std::fabs(mxy / myy))
      n = {mxy, myy, 0};
    else
      n = {mxc, myc > 0 ? 1. : -1., 0};
  } else {  // x leading
    if (std::fabs(myc) < std::fabs(myy / mxy))
      n = {mxy, myy, 0};
    else
      n = {mxc > 0 ? 1. : -1., myc, 0};
  }
  double t = std::fabs(n.x) + std::fabs(n.y);
  return {n.x / t, n.y / t, 0};
}

void load_block(const Point& point, scalar c, double* block) {
  for (int i = -1; i <= 1; i++)
    for (int j = -1; j <= 1; j++)
      block[block_index(i, j)] = i == 0 && j == 0 ? 0 : val(c, offset(point, i, j));
}

coord mycs(Point point, scalar c) {
  double block[block_values];
  for (int i = -1; i <= 1; i++)
    for (int j = -1; j <= 1; j++)
      block[block_index(i, j)] = i == 0 && j == 0 ? 0 : field(c, point, i, j);
  return mycs_block(block);
}

void _stencil_mycs(Point point, scalar c) {
  static LoopSite site;
  for (int i = -1; i <= 1; i++)
    for (int j = -1; j <= 1; j++)
      if (i || j) stencil_val(point, c, i, j, site.file, site.line, false);
}

}  // namespace oc

#endif
