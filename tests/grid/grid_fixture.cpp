/*
 * Builds the grid's start-up state step by step and afterwards resets its globals one by one, so a
 * global added to the grid needs its own line in grid_teardown().
 */
#include "grid_fixture.h"

#include <cstdint>
#include <cstring>

#include "grid/tree-common.h"

namespace oc {

void fixture_events_setup() {}
void fixture_events_teardown() {}

void install_grid_methods() { tree_methods(); }

void grid_startup() {
  fixture_events_setup();
  init_field_tables();
  install_grid_methods();
  init_constant_fields();
  // All exponent bits set with a nonzero fraction make a NaN; copying the bytes keeps exactly this
  // bit pattern.
  const uint64_t bits = 0x7ff0000000000001ull;
  memcpy(&undefined, &bits, sizeof undefined);
}

void grid_teardown() {
  free_grid();
  free_boundaries();
  free_field_tables();
  fixture_events_teardown();
  datasize = 0;
  init_scalar = nullptr;
  init_vertex_scalar = nullptr;
  init_vector = nullptr;
  init_face_vector = nullptr;
  init_tensor = nullptr;
  boundary_level = nullptr;
  boundary_face = nullptr;
  scalar_clone = nullptr;
  debug = nullptr;
  restriction = nullptr;
  nboundary = 2 * dimension;
  for (int d = 0; d < 2 * dimension; d++) {
    default_scalar_bc[d] = symmetry;
    default_vector_bc[d] = antisymmetry;
  }
  Period = {};
  X0 = Y0 = Z0 = 0;
  L0 = 1;
  N = dimension == 3 ? 16 : 64;
  fm = {};
  cm = {};
  undefined = 0;
}

}  // namespace oc
