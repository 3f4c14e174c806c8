// The grid-level volume-of-fluid interface: normals from face fractions,
// volume and face fractions of the region where a vertex function exceeds
// a level, the piecewise-planar (piecewise-linear in two dimensions)
// reconstruction with the refinement operators it installs, the
// refinement of a fraction that keeps its interface, the facet writer and
// the total interface area. Each walk over the grid is a field loop that
// declares its stencil.
#pragma once

#include <cmath>
#include <cstdio>

#include "grid/stencils.h"
#include "vof/geometry.h"

namespace oc {

// The inside share of one edge or side from Phi at its two ends (f0 at
// the lower end) where Phi exceeds `level`.
inline double edge_fraction(double f0, double f1, double level) {
  if ((f0 - level) * (f1 - level) < 0) {
    double t = (f0 - level) / (f0 - f1);
    return f0 > level ? t : 1 - t;
  }
  return f0 > level || f1 > level ? 1 : 0;
}

// The face vector argument that stands for "no face fractions".
#if OCULEN_DIMENSION == 3
inline constexpr vector no_face_fractions = {{-1}, {-1}, {-1}};
#else
inline constexpr vector no_face_fractions = {{-1}, {-1}};
#endif

// The interface normal of the cell at point from the face fractions s
// (differences across the cell), or from c by mycs when s.x is negative.
// A cell whose face fractions do not differ gets (1/3, 1/3, 1/3) (two
// dimensions: (1/2, 1/2)).
coord facet_normal(Point point, scalar c, vector s);

// Declares to the stencil pass the reads of facet_normal.
void _stencil_facet_normal(Point point, scalar c, vector s);

// Refinement operator of a volume fraction: fills the children of the cell
// with the shares of their corners of the cell's reconstructed interface;
// a full or empty cell (or any value outside (0, 1)) is copied.
void fraction_refine(Point point, scalar c);

// Fills c with the volume fraction and s (when s.x is not negative) with
// the face fractions of the region where the vertex field Phi exceeds
// `level`. Temporary fields are deleted before it returns.
void fractions(scalar Phi, scalar c, vector s, double level);

#if OCULEN_DIMENSION == 2
// The volume fraction of a leaf that fractions() computes from the
// fractions of its bottom, left, top and right sides and Phi at its lower
// left (o), upper left (t) and lower right (r) vertices: the line through
// the crossings of its sides.
inline double leaf_fraction(double bo, double le, double to, double ri, double phi_o,
                            double phi_t, double phi_r, double level) {
  double nx = le - ri, ny = bo - to, t = std::fabs(nx) + std::fabs(ny);
  if (t == 0) return bo;
  nx /= t, ny /= t;
  double sg_o = phi_o > level ? 1 : -1;
  double sg_t = phi_t > level ? 1 : -1, sg_r = phi_r > level ? 1 : -1;
  double sum = 0;
  int count = 0;
  if (bo > 0 && bo < 1) count++, sum += nx * sg_o * (bo - 0.5) - ny / 2;
  if (le > 0 && le < 1) count++, sum += ny * sg_o * (le - 0.5) - nx / 2;
  if (to > 0 && to < 1) count++, sum += nx * sg_t * (to - 0.5) + ny / 2;
  if (ri > 0 && ri < 1) count++, sum += ny * sg_r * (ri - 0.5) + nx / 2;
  if (count == 0) return std::fmax(le, bo);
  if (count == 4) return 0;
  return line_area(nx, ny, sum / count);
}

// The normal that facet_normal gives from the face fractions of a cell's
// left, right, bottom and top sides.
inline coord side_normal(double le, double ri, double bo, double to) {
  coord n = {le - ri, bo - to, 0};
  double t = std::fabs(n.x) + std::fabs(n.y);
  if (t > 0) return {n.x / t, n.y / t, 0};
  return {0.5, 0.5, 0};
}

// A lower face of a cell: bit 1 the x face, bit 2 the y face.
struct FaceRef {
  Point point;
  int bits;
};

// fractions() at a new level for fields c and s (given) that already hold
// its result at an earlier level everywhere except at the listed faces
// and leaves: only those are filled again, with the same stencils (and so
// the same boundary refreshes) as the whole pass.
void fractions_update(scalar Phi, scalar c, vector s, double level, const FaceRef* faces,
                      size_t nfaces, const Point* cells, size_t ncells);
#endif

// The Youngs normal of the cell from c on its 3x3 block (two dimensions
// only: the octree build fails an internal check).
coord youngs_normal(Point point, scalar c);

// Fills n with the mycs normal and alpha with the interface constant of
// every leaf (0 in full and empty leaves) and makes refine_injection and
// alpha_refine their prolongation and refine operators.
void reconstruction(scalar c, vector n, scalar alpha);

// Refinement operator: every child takes the cell's value.
void refine_injection(Point point, scalar v);

// Refinement operator of an interface constant: every child takes the
// cell's plane (line) in its own cell frame, using alpha's normal field.
void alpha_refine(Point point, scalar alpha);

// Writes the interface facets of every leaf of c (normals by facet_normal)
// to fp, in domain coordinates: one point a line, a blank line after each
// facet. Flushes fp.
void output_facets(scalar c, FILE* fp, vector s);

// The total interface area (two dimensions: length) of c over the leaves.
double interface_area(scalar c);

}  // namespace oc
