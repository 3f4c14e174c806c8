#include "formats/input.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common.h"
#include "fatal.h"
#include "grid/stencils.h"
#include "grid/tree.h"

namespace oc {

namespace {

// Position of a leaf's centre along the first two axes.
struct Centre {
  double x, y;
};

inline Centre leaf_centre(const Point& p) {
  double d = std::ldexp(L0, -p.level);
  return {X0 + (p.i - GHOSTS + 0.5) * d, Y0 + (p.j - GHOSTS + 0.5) * d};
}

// trunc(v) as an index when it lies in [lo, hi), else false (also for a
// value that is not a number).
inline bool truncated_index(double v, int lo, int hi, int& index) {
  double t = std::trunc(v);
  if (!(t >= lo && t < hi)) return false;
  index = static_cast<int>(t);
  return true;
}

// Sets f in every leaf to value(centre).
template <class F>
void set_leaves(scalar f, F&& value) {
  static LoopSite site;
  Stencil(site).write(f).run();
  foreach_leaf([&](const Point& p) { field_ref(f, p) = value(leaf_centre(p)); });
}

// Samples are gathered as they arrive, so that the sizes of a header can
// ask for no more memory than the file holds.
inline constexpr size_t read_chunk = 1 << 16;

// ---------------------------------------------------------------------------
// PGM

// Header lines are read up to this many characters.
inline constexpr int pgm_line = 80;

struct PgmHeader {
  bool binary;
  int width, height, maxval;
};

// Reads one header line; false at the end of the file.
bool pgm_read_line(FILE* fp, char (&line)[pgm_line + 1]) {
  return fgets(line, sizeof line, fp) != nullptr;
}

PgmHeader pgm_read_header(FILE* fp) {
  char line[pgm_line + 1];
  if (!pgm_read_line(fp, line)) fatal(1, "input_pgm: could not read magic number\n");
  PgmHeader h{};
  if (!strcmp(line, "P2\n"))
    h.binary = false;
  else if (!strcmp(line, "P5\n"))
    h.binary = true;
  else
    fatal(1, "input_pgm: magic number '%s' does not match PGM\n", line);
  do {
    if (!pgm_read_line(fp, line)) fatal(1, "input_pgm: could not read width and height\n");
    // The rest of a long comment line is still comment.
    if (line[0] == '#' && !strchr(line, '\n')) {
      int c;
      while ((c = getc(fp)) != EOF && c != '\n') {
      }
    }
  } while (line[0] == '#');
  if (sscanf(line, "%d %d", &h.width, &h.height) != 2 || h.width < 1 || h.height < 1)
    fatal(1, "input_pgm: could not read width and height\n");
  if (!pgm_read_line(fp, line) || sscanf(line, "%d", &h.maxval) != 1 || h.maxval < 1 ||
      h.maxval > 65535)
    fatal(1, "input_pgm: could not read maxval\n");
  return h;
}

// The samples, row by row from the top, as the file gives them (a text
// sample may lie beyond maxval); fatal when fewer than width x height can
// be read.
std::vector<int32_t> pgm_read_samples(FILE* fp, const PgmHeader& h) {
  const int64_t count = int64_t(h.width) * h.height;
  std::vector<int32_t> samples;
  if (h.binary) {
    const int bytes = h.maxval < 256 ? 1 : 2;
    std::vector<unsigned char> chunk(read_chunk * bytes);
    while (int64_t(samples.size()) < count) {
      size_t want = static_cast<size_t>(std::min<int64_t>(count - samples.size(), read_chunk));
      size_t got = fread(chunk.data(), bytes, want, fp);
      for (size_t k = 0; k < got; k++)
        samples.push_back(bytes == 1 ? chunk[k] : (chunk[2 * k] << 8) | chunk[2 * k + 1]);
      if (got < want) break;
    }
  } else {
    int v;
    while (int64_t(samples.size()) < count && fscanf(fp, "%d", &v) == 1)
      samples.push_back(v);
  }
  if (int64_t(samples.size()) < count)
    fatal(1, "input_pgm: read only %ld values\n", static_cast<long>(samples.size()));
  return samples;
}

// ---------------------------------------------------------------------------
// ESRI ASCII grid

// A raster of rows x columns doubles in one block with row pointers.
struct Raster {
  double** m = nullptr;
  Raster(int rows, int columns)
      : m(static_cast<double**>(matrix_new(rows, columns, sizeof(double)))) {}
  ~Raster() { matrix_free(m); }
  Raster(const Raster&) = delete;
  Raster& operator=(const Raster&) = delete;
};

// Counts beyond this are a malformed header (the raster's border must stay
// countable).
inline constexpr int grd_max_count = 1 << 30;

struct GrdHeader {
  int nx, ny;
  double x0, y0, delta, ndv;
};

// Reads the header; false, with the message of the first missing value.
bool grd_read_header(FILE* fp, GrdHeader& h) {
  char key[100];
  auto number = [&](const char* name, double& v) {
    if (fscanf(fp, "%99s %lf", key, &v) == 2) return true;
    fprintf(stderr, "input_grd(): error reading '%s'\n", name);
    return false;
  };
  auto count = [&](const char* name, int& n) {
    if (fscanf(fp, "%99s %d", key, &n) == 2 && n >= 1 && n < grd_max_count) return true;
    fprintf(stderr, "input_grd(): error reading '%s'\n", name);
    return false;
  };
  bool ok = count("nx", h.nx) && count("ny", h.ny) && number("XG0", h.x0) &&
            number("YG0", h.y0) && number("DeltaGRD", h.delta) && number("ndv", h.ndv);
  // A cell size that places no cell is as good as missing.
  if (ok && !(h.delta > 0. && std::isfinite(h.delta))) {
    fprintf(stderr, "input_grd(): error reading 'DeltaGRD'\n");
    ok = false;
  }
  fflush(stderr);
  return ok;
}

// Reads the values into the interior of a new raster with a border; null,
// with the message of the first missing value.
std::unique_ptr<Raster> grd_read_values(FILE* fp, const GrdHeader& h) {
  const int64_t count = int64_t(h.nx) * h.ny;
  std::vector<double> values;
  values.reserve(static_cast<size_t>(std::min<int64_t>(count, read_chunk)));
  double v;
  while (int64_t(values.size()) < count && fscanf(fp, "%lf", &v) == 1) values.push_back(v);
  if (int64_t(values.size()) < count) {
    int64_t n = values.size();
    fprintf(stderr, "input_grd(): error reading value %d,%d\n",
            static_cast<int>(h.ny - 1 - n / h.nx), static_cast<int>(n % h.nx));
    fflush(stderr);
    return nullptr;
  }
  auto raster = std::make_unique<Raster>(h.ny + 2, h.nx + 2);
  // The file's first line is the top row.
  for (int line = 0; line < h.ny; line++)
    memcpy(raster->m[h.ny - line] + 1, values.data() + int64_t(line) * h.nx,
           sizeof(double) * h.nx);
  return raster;
}

// One smoothing pass from a into b: each interior value becomes the mean
// of its eight neighbours that are not ndv (ndv when none is).
void grd_smooth(double** a, double** b, const GrdHeader& h) {
  for (int r = 1; r <= h.ny; r++)
    for (int c = 1; c <= h.nx; c++) {
      double sum = 0.;
      int n = 0;
      for (int dr = -1; dr <= 1; dr++)
        for (int dc = -1; dc <= 1; dc++)
          if ((dr || dc) && a[r + dr][c + dc] != h.ndv) {
            sum += a[r + dr][c + dc];
            n++;
          }
      b[r][c] = n ? sum / n : h.ndv;
    }
}

// Moves v by whole periods into [origin, origin + period].
inline double wrap(double v, double origin, double period) {
  if (!std::isfinite(v)) return v;
  if (v < origin) v += std::ceil((origin - v) / period) * period;
  if (v > origin + period) v -= std::ceil((v - origin - period) / period) * period;
  return v;
}

// A stream closed at scope end when this code opened it.
struct OwnedFile {
  FILE* fp = nullptr;
  ~OwnedFile() {
    if (fp) fclose(fp);
  }
};

}  // namespace

void input_pgm(scalar f, FILE* fp, double ox, double oy, double width) {
  const PgmHeader h = pgm_read_header(fp);
  const std::vector<int32_t> samples = pgm_read_samples(fp, h);
  const double scale = h.width / width;
  set_leaves(f, [&](Centre c) {
    int column, row;
    if (!truncated_index((c.x - ox) * scale, 0, h.width, column) ||
        !truncated_index((c.y - oy) * scale, 0, h.height, row))
      return 0.;
    int32_t s = samples[static_cast<size_t>(h.height - row - 1) * h.width + column];
    return 1. - double(s) / h.maxval;
  });
}

void bc_grd(double** raster, int nx, int ny, bool periodic_x, bool periodic_y) {
  for (int r = 1; r <= ny; r++) {
    raster[r][0] = raster[r][periodic_x ? nx : 1];
    raster[r][nx + 1] = raster[r][periodic_x ? 1 : nx];
  }
  for (int c = 0; c <= nx + 1; c++) {
    raster[0][c] = raster[periodic_y ? ny : 1][c];
    raster[ny + 1][c] = raster[periodic_y ? 1 : ny][c];
  }
}

void input_grd(scalar f, FILE* fp, const char* file, bool linear, bool periodic_x,
               bool periodic_y, int passes, double outside) {
  OwnedFile owned;
  if (file) {
    owned.fp = fopen(file, "re");
    if (!owned.fp) fatal(1, "%s: %s\n", file, strerror(errno));
    fp = owned.fp;
  }
  GrdHeader h;
  if (!grd_read_header(fp, h)) return;
  std::unique_ptr<Raster> raster = grd_read_values(fp, h);
  if (!raster) return;
  bc_grd(raster->m, h.nx, h.ny, periodic_x, periodic_y);
  if (passes > 0) {
    auto other = std::make_unique<Raster>(h.ny + 2, h.nx + 2);
    for (int k = 0; k < passes; k++) {
      grd_smooth(raster->m, other->m, h);
      bc_grd(other->m, h.nx, h.ny, periodic_x, periodic_y);
      std::swap(raster, other);
    }
  }

  double** m = raster->m;
  const double outside_value = outside == grd_outside_is_nodata ? h.ndv : outside;
  const double width = h.nx * h.delta, height = h.ny * h.delta;
  bool uncovered = false;
  set_leaves(f, [&](Centre c) {
    double x = periodic_x ? wrap(c.x, h.x0, width) : c.x;
    double y = periodic_y ? wrap(c.y, h.y0, height) : c.y;
    int a, b;
    if (!truncated_index((x - h.x0) / h.delta, -1, h.nx, a) ||
        !truncated_index((y - h.y0) / h.delta, -1, h.ny, b)) {
      uncovered = true;
      return outside_value;
    }
    double v00 = m[b + 1][a + 1];
    if (!linear) return v00;
    double v01 = m[b + 1][a + 2], v10 = m[b + 2][a + 1], v11 = m[b + 2][a + 2];
    if (v00 == h.ndv || v01 == h.ndv || v10 == h.ndv || v11 == h.ndv) return v00;
    double u = (x - (h.x0 + a * h.delta)) / h.delta, w = (y - (h.y0 + b * h.delta)) / h.delta;
    return v00 * (1. - u) * (1. - w) + v01 * u * (1. - w) + v10 * (1. - u) * w + v11 * u * w;
  });
  if (uncovered) {
    fprintf(stderr, "src/input:%d: warning: raster data is not covering all the simulation area\n",
            __LINE__);
    fflush(stderr);
  }
}

}  // namespace oc
