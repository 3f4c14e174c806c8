// Colormaps: tables of NCMAP RGB triples from the low to the high end of a
// value range, and the mapping of a value to colour bytes through them.
#pragma once

namespace oc {

inline constexpr int NCMAP = 127;

// Fills a table of NCMAP colours (red, green, blue in [0, 1]).
using colormap = void (*)(double cmap[NCMAP][3]);

struct PixelColor {
  unsigned char r, g, b;
};

// Blue through cyan, yellow and red.
void jet(double cmap[NCMAP][3]);
// Blue through grey to red, perceptually even.
void cool_warm(double cmap[NCMAP][3]);
// Black to white.
void gray(double cmap[NCMAP][3]);
// The same pseudo-random colours on every call (reseeds rand with 0).
void randomap(double cmap[NCMAP][3]);
// Blue through white to red.
void blue_white_red(double cmap[NCMAP][3]);

// Colour of `value` in the range min..max, interpolated between table
// entries; nodata (1e30) is black, and so is nothing else. A value that is
// not a number, or a range that gives none, takes the low end.
PixelColor colormap_color(const double cmap[NCMAP][3], double value, double min, double max);

}  // namespace oc
