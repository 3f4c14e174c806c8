// make_example FILE: writes the bundled example snapshot. A sphere (a disc
// in the quadtree build) of radius 0.3 about the centre of the unit box,
// its volume fraction "f" from `fractions` of the exact level set, and a
// rotating velocity "u". The tree is uniform at a coarse level and refined
// to one finer level in a band around the interface (2:1 balanced by the
// refinement itself), so that every cell the interface cuts, and its
// neighbours, share one level.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "formats/dump.h"
#include "grid/cartesian-common.h"
#include "grid/events.h"
#include "grid/stencils.h"
#include "grid/tree-common.h"
#include "grid/tree.h"
#include "vof/fractions.h"

namespace oc {
namespace {

inline constexpr double radius = 0.3;
#if OCULEN_DIMENSION == 3
inline constexpr int coarse_level = 3, fine_level = 5;
#else
inline constexpr int coarse_level = 4, fine_level = 7;
#endif
// Half-width of the fine band, in fine cells beyond the cut cells.
inline constexpr double band = 2;

double size(const Point& p) { return std::ldexp(L0, -p.level); }

// Position of the lower corner (shift 0) or the centre (shift 0.5) of the
// cell at p, relative to the centre of the domain.
coord relative(const Point& p, double shift) {
  double h = size(p);
  return {X0 + (p.i - GHOSTS + shift) * h - L0 / 2, Y0 + (p.j - GHOSTS + shift) * h - L0 / 2,
          dimension == 3 ? Z0 + (index_along(p, 2) - GHOSTS + shift) * h - L0 / 2 : 0};
}

double distance_from_centre(const coord& x) { return std::sqrt(x.x * x.x + x.y * x.y + x.z * x.z); }

void refine_band() {
  init_grid(1 << coarse_level);
  const double fine = std::ldexp(L0, -fine_level);
  for (int level = coarse_level; level < fine_level; level++) {
    std::vector<Point> near;
    foreach_leaf([&](const Point& p) {
      if (p.level != level) return;
      double reach = std::sqrt(double(dimension)) / 2 * size(p) + band * fine;
      if (std::fabs(distance_from_centre(relative(p, 0.5)) - radius) < reach) near.push_back(p);
    });
    for (const Point& p : near)
      if (is_leaf(cell_at(p))) refine_cell(p, nullptr, 0);
  }
  update_cache();
}

// The leaves hold the values; the coarser levels their restriction, as in
// the snapshot of a simulation.
void restrict_fields(scalar* list) {
  for (scalar s : each(list)) attr(s).dirty = 1;
  restriction(list);
}

scalar sphere_fraction() {
  scalar phi = new_vertex_scalar("phi");
  {
    static LoopSite site;
    Stencil(site, 0, true).write(phi).run();
  }
  foreach_vertex([&](const Point& v) { field_ref(phi, v) = radius - distance_from_centre(relative(v, 0)); });
  scalar f = new_scalar("f");
  fractions(phi, f, no_face_fractions, 0);
  // A cell cut by less than a thousandth of its volume counts as empty or
  // full for draw_vof, which would leave a gap where its facet is: such
  // slivers are stored as 0 or 1, as a simulation's clean-up would.
  {
    static LoopSite site;
    Stencil(site).read(f).write(f).run();
  }
  foreach_leaf([&](const Point& p) {
    double& v = field_ref(f, p);
    if (v <= 1e-3) v = 0;
    else if (v >= 0.999) v = 1;
  });
  scalar temporary[] = {phi, {-1}};
  delete_fields(temporary);
  scalar list[] = {f, {-1}};
  restrict_fields(list);
  return f;
}

// Solid rotation about the z axis through the centre, with a slight
// stretching along z in the octree build.
void rotation() {
  vector u = new_vector("u");
  {
    static LoopSite site;
    Stencil st(site);
    for (int a = 0; a < dimension; a++) st.write(u[a]);
    st.run();
  }
  foreach_leaf([&](const Point& p) {
    coord x = relative(p, 0.5);
    field_ref(u.x, p) = -x.y;
    field_ref(u.y, p) = x.x;
#if OCULEN_DIMENSION == 3
    field_ref(u.z, p) = 0.1 * x.z;
#endif
  });
  scalar list[] = {u.x, u.y, u[dimension - 1], {-1}};
  restrict_fields(list);
}

}  // namespace
}  // namespace oc

int main(int argc, char** argv) {
  using namespace oc;
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  events_allocate();
  init_field_tables();
  tree_methods();
  init_constant_fields();
  const uint64_t signalling_nan = 0x7ff0000000000001ull;
  memcpy(&undefined, &signalling_nan, sizeof undefined);

  refine_band();
  sphere_fraction();
  rotation();
  dump(argv[1], all, nullptr, false);

  free_grid();
  free_boundaries();
  free_field_tables();
  events_free();
  return 0;
}
