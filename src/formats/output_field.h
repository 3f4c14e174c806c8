// Field output to images and rasters: a colour-mapped slice of a field as a
// PPM image, and fields sampled on regular grids of points as gnuplot text
// columns, a gnuplot binary matrix or an ESRI ASCII grid.
#pragma once

#include <cstdio>

#include "colormap.h"
#include "config.h"
#include "grid/cartesian-common.h"

namespace oc {

// Writes one PPM image of f, n pixels wide, over the box (lower and upper
// corner) at the plane z, to open_image(file, options) when file is given
// (then closed with close_image) or else to fp (flushed). min = max = 0
// takes the range from the field's statistics: its extremes when spread is
// negative, else the mean -/+ spread standard deviations. Pixels that no
// leaf covers, and where the mask field (-1 for none) is negative, are
// black; linear interpolates instead of taking the cell's value. The height
// is the box's in pixels of the same width, rounded down, then up to even.
#if OCULEN_DIMENSION == 3
void output_ppm(scalar f, FILE* fp, int n, const char* file, double min, double max, double spread,
                double z, bool linear, const double box[2][3], scalar mask, colormap map,
                const char* options);
#else
void output_ppm(scalar f, FILE* fp, int n, const char* file, double min, double max, double spread,
                bool linear, const double box[2][2], scalar mask, colormap map,
                const char* options);
#endif

// Writes gnuplot text columns of the listed fields sampled in the plane
// z = 0 on (n + 1) x ny points spaced h = (x1 - x0) x 0.999999 / n from the
// lower corner of the box, ny = trunc((y1 - y0) / h + 1): a header line
// "# 1:x 2:y 3:name ...", then one block of lines "x y values..." per x,
// each block followed by an empty line. Points that no leaf covers print
// 1e+30. Flushes the stream.
void output_field(const scalar* list, FILE* fp, int n, bool linear, const double box[2][3]);

// Writes the gnuplot binary matrix (4-byte floats: ny, the ny y
// coordinates, then per x its coordinate and ny values) of f sampled at
// the centres of n x ny pixels of the box in the plane of its lower
// corner, ny = trunc((y1 - y0) / ((x1 - x0) / n)); uncovered samples hold
// -1e30. To the named file (created; failure fatal with status 1) when
// given, else to fp (flushed).
void output_matrix(scalar f, FILE* fp, int n, bool linear, const char* file,
                   const double box[2][3]);

// Writes the ESRI ASCII grid of f over the box {(x0, y0), (x1, y1)} with
// cells of side h, the top row first; "-9999" where f is nodata or where
// the mask field (-1 for none) is negative. Flushes the stream.
void output_grd(scalar f, FILE* fp, double h, bool linear, const double box[2][2], scalar mask);

}  // namespace oc
