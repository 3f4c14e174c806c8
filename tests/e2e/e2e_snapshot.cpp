// e2e_snapshot FILE [DEPTH]: the snapshot of the servers' end-to-end tests:
// a tree refined to DEPTH around a sphere with its volume fraction "f", a
// rotating velocity "u" and a scalar "p" that varies across the domain.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "formats/dump.h"
#include "grid/events.h"
#include "grid/tree-common.h"
#include "formats/snapshot_gen.h"

namespace {

using namespace oc;

// p = x + 2y (+ 3z), on the leaves, restricted to the coarser levels.
void linear_scalar(const char* name) {
  scalar p = new_scalar(name);
  foreach_leaf([&](const Point& at) {
    double v = 0.;
    for (int a = 0; a < dimension; a++) v += (a + 1) * gen::centre(at, a);
    value_ref(cell_at(at), p) = v;
  });
  attr(p).dirty = 1;
  scalar list[] = {p, {-1}};
  restriction(list);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE [DEPTH]\n", argv[0]);
    return 2;
  }
  int depth = argc > 2 ? atoi(argv[2]) : (dimension == 3 ? 5 : 7);
  if (depth < 1 || depth > 11) {
    fprintf(stderr, "%s: depth must be 1 to 11\n", argv[0]);
    return 2;
  }
  gen::start_tables();
  gen::adaptive_tree(depth);
  gen::sphere_fraction("f");
  gen::rotation_field("u");
  linear_scalar("p");
  iter = 3;
  t = 0.25;
  dump(argv[1], all, nullptr, false);
  gen::free_tables();
  return 0;
}
