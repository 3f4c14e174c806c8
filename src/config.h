// Build-time configuration: the grid's dimension and the project namespace.
#pragma once

#ifndef OCULEN_DIMENSION
#error "OCULEN_DIMENSION must be defined by the build (2 or 3)"
#endif

namespace oc {

// 3 for the octree build (oculen3D), 2 for the quadtree build (oculen2D).
inline constexpr int dimension = OCULEN_DIMENSION;
static_assert(dimension == 2 || dimension == 3, "dimension is 2 or 3");

}  // namespace oc
