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

}  // namespace oc
