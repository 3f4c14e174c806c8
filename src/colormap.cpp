/*
 * Fills colour tables and turns single values into colour bytes by linear interpolation between
 * neighbouring rows. A caller passes its own array to one of the table functions, which writes all
 * NCMAP rows, and then hands it to colormap_color for each value. The table must be filled first,
 * since colormap_color reads it unchecked. Nothing is kept between calls except the state of rand,
 * which randomap resets.
 */
#include "colormap.h"

#include <cmath>
#include <cstdlib>

namespace oc {

// Each channel is a trapezoid with slopes of 1/32 per row. Red is 0 up to row 46, reaches 1 at row
// 78 and falls from row 111 to 17/32 at the last row. The upper ranges are tested first because
// the later, wider conditions would match them too.
void jet(double cmap[NCMAP][3]) {
  for (int i = 0; i < NCMAP; i++) {
    cmap[i][0] = i <= 46 ? 0. : i >= 111 ? (143 - i) / 32. : i >= 78 ? 1. : (i - 46) / 32.;
    cmap[i][1] = i <= 14 || i >= 111 ? 0.
                 : i >= 79           ? (111 - i) / 32.
                 : i >= 47           ? 1.
                                     : (i - 14) / 32.;
    cmap[i][2] = i >= 79 ? 0. : i >= 47 ? (79 - i) / 32. : i >= 15 ? 1. : (i + 18) / 32.;
  }
}

void cool_warm(double cmap[NCMAP][3]) {
  static const double basemap[33][3] = {
      {0.2298057, 0.298717966, 0.753683153},  {0.26623388, 0.353094838, 0.801466763},
      {0.30386891, 0.406535296, 0.84495867},  {0.342804478, 0.458757618, 0.883725899},
      {0.38301334, 0.50941904, 0.917387822},  {0.424369608, 0.558148092, 0.945619588},
      {0.46666708, 0.604562568, 0.968154911}, {0.509635204, 0.648280772, 0.98478814},
      {0.552953156, 0.688929332, 0.995375608}, {0.596262162, 0.726149107, 0.999836203},
      {0.639176211, 0.759599947, 0.998151185}, {0.681291281, 0.788964712, 0.990363227},
      {0.722193294, 0.813952739, 0.976574709}, {0.761464949, 0.834302879, 0.956945269},
      {0.798691636, 0.849786142, 0.931688648}, {0.833466556, 0.860207984, 0.901068838},
      {0.865395197, 0.86541021, 0.865395561},  {0.897787179, 0.848937047, 0.820880546},
      {0.924127593, 0.827384882, 0.774508472}, {0.944468518, 0.800927443, 0.726736146},
      {0.958852946, 0.769767752, 0.678007945}, {0.96732803, 0.734132809, 0.628751763},
      {0.969954137, 0.694266682, 0.579375448}, {0.966811177, 0.650421156, 0.530263762},
      {0.958003065, 0.602842431, 0.481775914}, {0.943660866, 0.551750968, 0.434243684},
      {0.923944917, 0.49730856, 0.387970225},  {0.89904617, 0.439559467, 0.343229596},
      {0.869186849, 0.378313092, 0.300267182}, {0.834620542, 0.312874446, 0.259301199},
      {0.795631745, 0.24128379, 0.220525627},  {0.752534934, 0.157246067, 0.184115123},
      {0.705673158, 0.01555616, 0.150232812}};
  for (int i = 0; i < NCMAP; i++) {
    // Just below 32 so that k + 1 stays in the table at the last entry.
    const double x = i * 31.9999999999 / (NCMAP - 1);
    // Row 126 gives k = 31 and f just below 1, so k + 1 is 32, the last entry of basemap.
    const int k = int(x);
    const double f = x - k;
    for (int c = 0; c < 3; c++) cmap[i][c] = (1 - f) * basemap[k][c] + f * basemap[k + 1][c];
  }
}

void gray(double cmap[NCMAP][3]) {
  for (int i = 0; i < NCMAP; i++) cmap[i][0] = cmap[i][1] = cmap[i][2] = i / (NCMAP - 1.);
}

void randomap(double cmap[NCMAP][3]) {
  // Restarts the sequence for the whole process, so other users of rand are affected as well.
  srand(0);
  for (int i = 0; i < NCMAP; i++)
    for (int c = 0; c < 3; c++) cmap[i][c] = 1 - rand() / 2147483647.;
}

void blue_white_red(double cmap[NCMAP][3]) {
  for (int i = 0; i < NCMAP; i++) {
    // The halves meet in white at row 63, where i / 63 and (126 - i) / 63 are both 1.
    const bool low = i <= 63;
    cmap[i][0] = low ? i / 63. : 1.;
    cmap[i][1] = low ? i / 63. : (126 - i) / 63.;
    cmap[i][2] = low ? 1. : (126 - i) / 63.;
  }
}

PixelColor colormap_color(const double cmap[NCMAP][3], double value, double min, double max) {
  if (value == 1e30) return {0, 0, 0};
  int i = 0;
  double f = 0;
  // An empty range would divide by zero; i and f stay 0 and select the first row.
  if (max != min) {
    const double v = (value - min) / (max - min);
    if (v >= 1) {
      // The last pair of rows with full weight on the second gives the top colour exactly; the
      // general formula would make i = 126 and read a row past the table.
      i = NCMAP - 2;
      f = 1;
    } else if (v > 0) {  // false for NaN, which keeps the low end
      i = int(v * (NCMAP - 1));
      f = v * (NCMAP - 1) - i;
    }
  }
  unsigned char c[3];
  for (int k = 0; k < 3; k++) {
    // Halfway through the gray map i = 63 and f = 0, so x = 127.5, which is cut to 127 rather than
    // rounded.
    const double x = 255 * ((1 - f) * cmap[i][k] + f * cmap[i + 1][k]);
    // Table values outside [0, 1] wrap like an integer conversion would.
    c[k] = static_cast<unsigned char>(x > -2147483648.0 && x < 2147483648.0 ? int(x) : 0);
  }
  return {c[0], c[1], c[2]};
}

}  // namespace oc
