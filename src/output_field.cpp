#include "output_field.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "grid/stencils.h"
#include "grid/tree.h"
#include "output.h"
#include "utils.h"

namespace oc {

namespace {

// The leaf that contains the position (z ignored in two dimensions), or a
// Point of level -1.
Point locate_point(double x, double y, [[maybe_unused]] double z) {
#if OCULEN_DIMENSION == 3
  return locate(x, y, z);
#else
  return locate(x, y);
#endif
}

// The value of s at a position inside the leaf p: the cell's value, or the
// multilinear interpolation from the leaf and its neighbours.
inline double sample_at(const Point& p, scalar s, double x, double y, double z, bool linear) {
  return linear ? interpolate_linear(p, s, x, y, z) : val(s, p);
}

// Declares the reads of a sampling loop over the fields: the multilinear
// interpolation reaches two cells away, the cell value only the cell.
void declare_sampling(LoopSite& site, const scalar* list, bool linear) {
  Stencil loop(site);
  int w = linear ? 2 : 0;
  for (scalar s : each(const_cast<scalar*>(list))) loop.read(s, w, w, w);
  loop.run();
}

}  // namespace

#if OCULEN_DIMENSION == 3
void output_ppm(scalar f, FILE* fp, int n, const char* file, double min, double max, double spread,
                double z, bool linear, const double box[2][3], scalar mask, colormap map,
                const char* options) {
#else
void output_ppm(scalar f, FILE* fp, int n, const char* file, double min, double max, double spread,
                bool linear, const double box[2][2], scalar mask, colormap map,
                const char* options) {
  const double z = 0.;
#endif
  if (!file && !fp) return;  // nowhere to write
  if (min == 0. && max == 0.) {
    FieldStats s = statsf(f);
    if (spread < 0.) {
      min = s.min;
      max = s.max;
    } else {
      double avg = s.sum / s.volume;
      min = avg - spread * s.stddev;
      max = avg + spread * s.stddev;
    }
  }
  const double x0 = box[0][0], y0 = box[0][1], x1 = box[1][0], y1 = box[1][1];
  if (n < 0) n = 0;
  // The height in pixels of the width's size, always even; a box that gives
  // no finite height gives an empty image.
  double rows = n > 0 ? std::trunc((y1 - y0) / ((x1 - x0) / n)) : 0.;
  int m = rows >= 0. && rows < 1e8 ? static_cast<int>(rows) : 0;
  if (m % 2) m++;

  std::vector<unsigned char> image(static_cast<size_t>(n) * m * 3, 0);
  double table[NCMAP][3];
  map(table);

  scalar fields[] = {f, mask, {-1}};
  if (!is_slot(mask)) fields[1] = {-1};
  static LoopSite site;
  declare_sampling(site, fields, linear);
  for (int j = 0; j < m; j++) {
    double y = y0 + (j + 0.5) * (y1 - y0) / m;
    unsigned char* row = image.data() + static_cast<size_t>(m - 1 - j) * n * 3;
    for (int i = 0; i < n; i++) {
      double x = x0 + (i + 0.5) * (x1 - x0) / n;
      Point p = locate_point(x, y, z);
      if (p.level < 0) continue;
      double v = sample_at(p, f, x, y, z, linear);
      if (mask.i >= 0 && sample_at(p, mask, x, y, z, linear) < 0.) v = nodata;
      PixelColor c = colormap_color(table, v, min, max);
      row[3 * i] = c.r;
      row[3 * i + 1] = c.g;
      row[3 * i + 2] = c.b;
    }
  }

  FILE* out = file ? open_image(file, options) : fp;
  if (!out) return;  // the converter could not be started
  fprintf(out, "P6\n%g %g 255\n", static_cast<double>(n), static_cast<double>(m));
  if (!image.empty()) fwrite(image.data(), 1, image.size(), out);
  if (file)
    close_image(file, out);
  else
    fflush(out);
}

}  // namespace oc
