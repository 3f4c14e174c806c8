#include "formats/output_field.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fatal.h"
#include "grid/stencils.h"
#include "grid/tree.h"
#include "formats/output.h"
#include "grid/utils.h"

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

void output_field(const scalar* list, FILE* fp, int n, bool linear, const double box[2][3]) {
  const int nf = list_len(list);
  const double x0 = box[0][0], y0 = box[0][1];
  if (n < 1) n = 1;
  const double h = (box[1][0] - x0) * 0.999999 / n;
  double columns = std::trunc((box[1][1] - y0) / h + 1.);
  const int ny = columns >= 0. && columns < 1e8 ? static_cast<int>(columns) : 0;
  // Every sample is located once, into the raster, before anything is
  // written.
  std::vector<double> raster(static_cast<size_t>(n + 1) * ny * nf, nodata);
  static LoopSite site;
  declare_sampling(site, list, linear);
  for (int i = 0; i <= n; i++) {
    double x = x0 + i * h;
    for (int j = 0; j < ny; j++) {
      double y = y0 + j * h;
      Point p = locate_point(x, y, 0.);
      if (p.level < 0) continue;
      double* v = raster.data() + (static_cast<size_t>(i) * ny + j) * nf;
      int k = 0;
      for (scalar s : each(const_cast<scalar*>(list))) v[k++] = sample_at(p, s, x, y, 0., linear);
    }
  }
  fputs("# 1:x 2:y", fp);
  int column = 3;
  for (scalar s : each(const_cast<scalar*>(list)))
    fprintf(fp, " %d:%s", column++, is_slot(s) && attr(s).name ? attr(s).name : "");
  fputc('\n', fp);
  for (int i = 0; i <= n; i++) {
    double x = x0 + i * h;
    for (int j = 0; j < ny; j++) {
      fprintf(fp, "%g %g", x, y0 + j * h);
      const double* v = raster.data() + (static_cast<size_t>(i) * ny + j) * nf;
      for (int k = 0; k < nf; k++) fprintf(fp, " %g", v[k]);
      fputc('\n', fp);
    }
    fputc('\n', fp);
  }
  fflush(fp);
}

void output_matrix(scalar f, FILE* fp, int n, bool linear, const char* file,
                   const double box[2][3]) {
  const double x0 = box[0][0], y0 = box[0][1], z0 = box[0][2];
  const double x1 = box[1][0], y1 = box[1][1];
  if (n < 1) n = 1;
  double rows = std::trunc((y1 - y0) / ((x1 - x0) / n));
  const int ny = rows >= 0. && rows < 1e8 ? static_cast<int>(rows) : 0;
  std::vector<float> raster(static_cast<size_t>(n) * ny, -1e30f);
  scalar fields[] = {f, {-1}};
  static LoopSite site;
  declare_sampling(site, fields, linear);
  auto sample_x = [&](int i) { return x0 + (x1 - x0) / n * (i + 0.5); };
  auto sample_y = [&](int j) { return y0 + (y1 - y0) / ny * (j + 0.5); };
  for (int i = 0; i < n; i++) {
    double x = sample_x(i);
    for (int j = 0; j < ny; j++) {
      double y = sample_y(j);
      Point p = locate_point(x, y, z0);
      if (p.level < 0) continue;
      // The sample's own pixel, found again from its position; rounding
      // can put it beside the raster, where it is dropped.
      double a = std::trunc((x - x0) / (x1 - x0) * n), b = std::trunc((y - y0) / (y1 - y0) * ny);
      if (!(a >= 0. && a < n && b >= 0. && b < ny)) continue;
      raster[static_cast<size_t>(a) * ny + static_cast<size_t>(b)] =
          static_cast<float>(sample_at(p, f, x, y, z0, linear));
    }
  }
  FILE* out = fp;
  if (file) {
    out = fopen(file, "wbe");
    if (!out) fatal(1, "%s: %s\n", file, strerror(errno));
  }
  auto put = [&](double v) {
    float value = static_cast<float>(v);
    fwrite(&value, sizeof value, 1, out);
  };
  put(ny);
  for (int j = 0; j < ny; j++) put(sample_y(j));
  for (int i = 0; i < n; i++) {
    put(sample_x(i));
    if (ny > 0) fwrite(raster.data() + static_cast<size_t>(i) * ny, sizeof(float), ny, out);
  }
  if (file)
    fclose(out);
  else
    fflush(out);
}

void output_grd(scalar f, FILE* fp, double h, bool linear, const double box[2][2], scalar mask) {
  const double x0 = box[0][0], y0 = box[0][1];
  double columns = std::trunc((box[1][0] - x0) / h), rows = std::trunc((box[1][1] - y0) / h);
  const int ncols = columns >= 0. && columns < 1e8 ? static_cast<int>(columns) : 0;
  const int nrows = rows >= 0. && rows < 1e8 ? static_cast<int>(rows) : 0;
  fprintf(fp, "ncols          %d\n", ncols);
  fprintf(fp, "nrows          %d\n", nrows);
  fprintf(fp, "xllcorner      %g\n", x0);
  fprintf(fp, "yllcorner      %g\n", y0);
  fprintf(fp, "cellsize       %g\n", h);
  fputs("nodata_value   -9999\n", fp);
  scalar fields[] = {f, mask, {-1}};
  if (!is_slot(mask)) fields[1] = {-1};
  static LoopSite site;
  declare_sampling(site, fields, linear);
  for (int r = nrows - 1; r >= 0; r--) {
    double y = y0 + r * h + h / 2.;
    for (int c = 0; c < ncols; c++) {
      double x = x0 + c * h + h / 2.;
      Point p = locate_point(x, y, 0.);
      double v = p.level < 0 ? nodata : sample_at(p, f, x, y, 0., linear);
      if (mask.i >= 0 && p.level >= 0 && sample_at(p, mask, x, y, 0., linear) < 0.) v = nodata;
      if (v == nodata)
        fputs("-9999 ", fp);
      else
        fprintf(fp, "%f ", v);
    }
    fputc('\n', fp);
  }
  fflush(fp);
}

}  // namespace oc
