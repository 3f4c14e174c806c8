// The isosurface of a field on a complete uniform tree without walking it:
// the field copied once into a dense box with its ghost layer, the vertex
// means, the corner patterns and the centred gradient taken from that box,
// and the triangles listed in the order of the visible-cell walk. The
// gradient and its interpolation at the triangle points give, bit for bit,
// what a gradient field filled on the leaves, its ghost values set by the
// box boundary and interpolate_linear would.
#pragma once

#include <vector>

#include "grid/tree.h"

namespace oc {

// One triangle of the surface inside one leaf.
struct IsoTriangle {
  Point cell;
  double p[3][3];  // its points in the domain
  double n[3][3];  // the interpolated gradient at each point
};

// Whether the surface of the current tree can be taken this way: a
// complete uniform tree, no culling by the view, and the boundary rules a
// new vector field would get are mirror rules (symmetric, antisymmetric or
// periodic) of the box boundary alone.
bool full_tree_isosurface_usable();

// The triangles of f = iso, when full_tree_isosurface_usable(): f's ghost
// values must be up to date. Worker threads share the work; the triangles
// come out in the walk's order whatever their number. False (no triangle)
// when a cell of the box is missing or a leaf is not an active local one.
bool full_tree_isosurface(scalar f, double iso);

// The number of triangles of the last full_tree_isosurface.
size_t full_tree_triangles();

// The triangles of the last full_tree_isosurface, in order: f(triangle).
template <class F>
void foreach_full_tree_triangle(F&& f);

namespace iso_detail {
// The triangles of each subtree of the split level, in walk order.
extern std::vector<std::vector<IsoTriangle>> parts;
}  // namespace iso_detail

template <class F>
void foreach_full_tree_triangle(F&& f) {
  for (const std::vector<IsoTriangle>& part : iso_detail::parts)
    for (const IsoTriangle& t : part) f(t);
}

}  // namespace oc
