// Mixed-Youngs-Centred interface normals: the normal of a cell's interface
// from the volume fractions of the 3^dimension block around it, and the
// stencil declaration of the field loops that call it. The octree build
// implements it in myc.cpp, the quadtree build in myc2d.cpp.
#pragma once

#include "grid/stencils.h"

namespace oc {

// Values per block: 27 in three dimensions, 9 in two.
inline constexpr int block_values = dimension == 3 ? 27 : 9;
// Index of offset (di, dj[, dk]) in a block, offsets from -1 to 1, the
// first slowest.
constexpr int block_index(int di, int dj, [[maybe_unused]] int dk = 0) {
  return dimension == 3 ? ((di + 1) * 3 + (dj + 1)) * 3 + (dk + 1) : (di + 1) * 3 + (dj + 1);
}

// The normal (|n.x| + |n.y| [+ |n.z|] = 1, pointing out of the inside, where
// c is 1) from the block of fractions around a cell; the centre value is
// not read.
coord mycs_block(const double* block);

// The block of c around point, read without stencil checks: for grid
// operators, which run outside any declared loop.
void load_block(const Point& point, scalar c, double* block);

// The interface normal of the cell at point from c in its neighbourhood.
// Inside a field loop that declared _stencil_mycs.
coord mycs(Point point, scalar c);

// Declares to the stencil pass the reads of mycs: c at the 3^dimension - 1
// neighbours of the cell.
void _stencil_mycs(Point point, scalar c);

}  // namespace oc
