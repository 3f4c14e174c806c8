// Closed-form geometry of a straight interface in one cell: the line or
// plane n . x = alpha cut of the unit cell [-1/2, 1/2]^dimension, its
// constant from a volume fraction and back, the fraction of any box, the
// cut polygon, and lengths, areas and centroids. The inside is n . x < alpha.
// Pure functions: nothing is allocated, kept or reported.
#pragma once

#include "config.h"
#include "grid/stencils.h"  // coord

namespace oc {

// The constant alpha of the line of normal n (x and y used) whose inside
// has the area fraction c (clamped to [0, 1] first). n must not be zero.
double line_alpha(double c, coord n);

// The area fraction of the inside of the line (nx, ny) . x = alpha; a zero
// normal gives 1 when the shifted constant is positive, else 0.
double line_area(double nx, double ny, double alpha);

// The length of the segment of the line in the unit square; p (z = 0) its
// midpoint, (0, 0, 0) when the line misses the square. Near-axis branches
// assume |n.x| + |n.y| = 1.
double line_length_center(coord n, double alpha, coord& p);

// The centroid p (z = 0) of the inside of the line, whose area fraction a
// the caller already knows.
void line_center(coord n, double alpha, double a, coord& p);

// The fraction of the box [a, b] (in the cell frame) that lies inside.
double rectangle_fraction(coord n, double alpha, coord a, coord b);

#if OCULEN_DIMENSION == 3
// The 12 edges of the unit cube [0, 1]^3, each as its two end corners.
extern const double cube_edge[12][2][3];
// For each edge and orientation, the three edges that may follow it on a
// cut polygon, in the order they are tried.
extern const int cube_connect[12][2][3];

// The constant alpha of the plane of normal n (|n.x| + |n.y| + |n.z| = 1)
// whose inside has the volume fraction c (clamped to [0, 1] first).
double plane_alpha(double c, coord n);

// The volume fraction of the inside of the plane (any normal; a zero one
// gives 1 when the shifted constant is positive, else 0).
double plane_volume(coord n, double alpha);

// The polygon in which the plane n . x = alpha cuts the cube of side h
// centred on 0: its corners in order in p (room for 12), and their number
// (0, or 3 to 12).
int facets(coord n, double alpha, coord p[12], double h = 1);

// The area of the cut polygon in the unit cube; p its centroid.
double plane_area_center(coord n, double alpha, coord& p);

// The centroid p of the inside of the plane, whose volume fraction a the
// caller already knows.
void plane_center(coord n, double alpha, double a, coord& p);
#else
// The segment in which the line n . x = alpha cuts the unit square: its end
// points in p (room for 2) and their number (0 to 2).
int facets(coord n, double alpha, coord p[2]);
#endif

}  // namespace oc
