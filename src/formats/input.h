// Raster readers: a PGM image or an ESRI ASCII grid read into a field, leaf
// by leaf, with the border filler of the grid's working raster. Files are
// untrusted: a malformed one gives its message and changes nothing.
#pragma once

#include <cstdio>

#include "config.h"
#include "grid/cartesian-common.h"

namespace oc {

// Reads a PGM image (text "P2" or binary "P5") from fp and sets f in every
// leaf: 1 - sample / maxval for the pixel under the leaf's centre, the
// image's lower-left corner at (ox, oy) and its width `width` in domain
// units (square pixels), 0 outside the image. A malformed image is fatal
// (status 1) with its message; f is then unchanged.
void input_pgm(scalar f, FILE* fp, double ox, double oy, double width);

// The value input_grd gives leaves outside the raster when it is passed as
// `outside`: the file's nodata value.
inline constexpr double grd_outside_is_nodata = 0.12345678;

// Reads an ESRI ASCII grid from the named file (fatal, status 1, when it
// cannot be opened) or from fp, smooths it `passes` times and sets f in
// every leaf from the cell under its centre (bilinear between cell values
// with linear), or to `outside` beyond the raster, with one warning when
// some leaf is. Periodic directions wrap the raster. A malformed grid
// prints its message and returns with f unchanged.
void input_grd(scalar f, FILE* fp, const char* file, bool linear, bool periodic_x,
               bool periodic_y, int passes, double outside = grd_outside_is_nodata);

// Fills the one-cell border of a raster of ny + 2 rows (bottom first) of
// nx + 2 values: each side copies its adjacent interior row or column, or
// the opposite one in a periodic direction; rows after columns, so corners
// follow.
void bc_grd(double** raster, int nx, int ny, bool periodic_x, bool periodic_y);

}  // namespace oc
