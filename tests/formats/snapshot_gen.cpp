/*
 * Builds trees and fields whose values follow from geometry alone, for writing snapshots with
 * predictable content. start_tables comes first, then a tree, then the fields, which are set on
 * the leaves and restricted to the coarser levels; free_tables ends the sequence. The same sampled
 * sphere fraction steers the refinement and fills the scalar field.
 */
#include "formats/snapshot_gen.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "grid/events.h"
#include "grid/tree-common.h"

namespace oc::gen {

namespace {

inline constexpr double radius = 0.3;

double origin_along(int a) { return a == 0 ? X0 : a == 1 ? Y0 : Z0; }

// True when the position (relative to the domain's centre) is inside.
bool inside(const double* x) {
  double r2 = 0.;
  for (int a = 0; a < dimension; a++) r2 += x[a] * x[a];
  return r2 < radius * radius;
}

// Position of sub-sample (n per axis) number s of the cell, from the centre.
void sample(const Point& p, int n, int s, double* x) {
  // The digits of s in base n pick the sub-sample: with n = 4, s = 6 gives k = 2 along x and 1
  // along y.
  double delta = std::ldexp(L0, -p.level);
  for (int a = 0; a < dimension; a++) {
    int k = s % n;
    s /= n;
    x[a] = centre(p, a) - delta / 2. + (k + 0.5) * delta / n - (origin_along(a) + L0 / 2.);
  }
}

// Counts 16 points in two dimensions or 64 in three, so results are multiples of 1/16 or 1/64.
double fraction(const Point& p) {
  const int n = 4;
  int total = 1, in = 0;
  for (int a = 0; a < dimension; a++) total *= n;
  for (int s = 0; s < total; s++) {
    double x[3];
    sample(p, n, s, x);
    in += inside(x);
  }
  return double(in) / total;
}

// The leaves hold the values; the coarser levels their restriction, as in
// the snapshot of a simulation.
void restrict_fields(scalar* list) {
  for (scalar s : each(list)) attr(s).dirty = 1;
  restriction(list);
}

}  // namespace

void start_tables() {
  events_allocate();
  init_field_tables();
  tree_methods();
  init_constant_fields();
  const uint64_t bits = 0x7ff0000000000001ull;
  memcpy(&undefined, &bits, sizeof undefined);
}

void free_tables() {
  free_grid();
  free_boundaries();
  free_field_tables();
  events_free();
}

// Ghost cells precede the domain: index GHOSTS at level 2, with L0 = 1, lies 0.125 from the
// origin.
double centre(const Point& p, int a) {
  return origin_along(a) + (index_along(p, a) - GHOSTS + 0.5) * std::ldexp(L0, -p.level);
}

void uniform_tree(int depth) { init_grid(1 << depth); }

// Each pass collects the cut leaves before refining, as refining changes the tree being walked.
// The leaf test skips cells already split by an earlier refinement.
void adaptive_tree(int depth) {
  init_grid(2);
  for (int level = 1; level < depth; level++) {
    std::vector<Point> straddling;
    foreach_leaf([&](const Point& p) {
      if (p.level != level) return;
      double f = fraction(p);
      if (f > 0. && f < 1.) straddling.push_back(p);
    });
    for (const Point& p : straddling)
      if (is_leaf(cell_at(p))) refine_cell(p, nullptr, 0);
  }
  update_cache();
}

scalar sphere_fraction(const char* name) {
  scalar s = new_scalar(name);
  foreach_leaf([&](const Point& p) {
    Cell* c = cell_at(p);
    OC_CHECK(c != nullptr);
    value_ref(c, s) = fraction(p);
  });
  scalar list[] = {s, {-1}};
  restrict_fields(list);
  return s;
}

vector rotation_field(const char* name) {
  vector u = new_vector(name);
  foreach_leaf([&](const Point& p) {
    double x = centre(p, 0) - (X0 + L0 / 2.), y = centre(p, 1) - (Y0 + L0 / 2.);
    Cell* c = cell_at(p);
    OC_CHECK(c != nullptr);
    value_ref(c, u.x) = -y;
    value_ref(c, u.y) = x;
#if OCULEN_DIMENSION == 3
    value_ref(c, u.z) = 0.1 * (centre(p, 2) - (Z0 + L0 / 2.));
#endif
  });
  // In two dimensions the third entry is u.y again; -1 ends the list.
  scalar list[] = {u.x, u.y, u[dimension - 1], {-1}};
  restrict_fields(list);
  return u;
}

long tree_cells() {
  long n = 0;
  tree_walk([&](const Point&, Cell* c) {
    n++;
    return !is_leaf(c);
  });
  return n;
}

std::string read_file(const std::string& path) {
  FILE* fp = fopen(path.c_str(), "rb");
  if (!fp) return "";
  std::string bytes;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, fp)) > 0) bytes.append(buffer, n);
  fclose(fp);
  return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
  FILE* fp = fopen(path.c_str(), "wb");
  if (!fp) return;
  fwrite(bytes.data(), 1, bytes.size(), fp);
  fclose(fp);
}

// Keeps 56 header bytes with a new version at byte 28, then skips len names and four doubles. One
// name "f" moves pos from 56 to 61, then to 93. len must match the file's names.
std::string to_161020(const std::string& with, int len) {
  std::string header = with.substr(0, 56);
  int32_t version = 161020;
  memcpy(&header[28], &version, sizeof version);
  size_t pos = 56;
  for (int n = 0; n < len; n++) {
    uint32_t size;
    memcpy(&size, &with[pos], sizeof size);
    pos += 4 + size;
  }
  pos += 4 * sizeof(double);
  return header + with.substr(pos);
}

}  // namespace oc::gen
