// Test support for everything built on the grid: the start-up state that
// the servers set up before restoring a snapshot (empty field tables, the
// grid methods, the constant fields, `undefined`) and the reset of every
// process-global of the grid afterwards.
#pragma once

#include <gtest/gtest.h>

#include "grid/cartesian-common.h"
#include "grid/tree.h"

namespace oc {

// Sets up the start-up state: empty attribute table and lists, the grid
// method table, the constant fields, `undefined`, the event table (through
// fixture_events_setup).
void grid_startup();
// Frees the tree, the fields and the tables and puts every grid global
// back to its value at program start, so the next test starts clean.
void grid_teardown();

// Hooks for the event table: called by grid_startup and grid_teardown.
// They do nothing until the event scheduler exists; then they allocate
// `Events` with its end marker and free it.
void fixture_events_setup();
void fixture_events_teardown();

// The grid method table the servers install (the best set built so far).
void install_grid_methods();

// A test with the start-up state around it.
class GridTest : public ::testing::Test {
 protected:
  void SetUp() override { grid_startup(); }
  void TearDown() override { grid_teardown(); }
};

// Convenience for tests: the Point at level l and indices (i, j[, k]);
// the k index is ignored in the two-dimensional build.
inline Point at(int level, int i, int j, [[maybe_unused]] int k = GHOSTS) {
#if OCULEN_DIMENSION == 3
  return make_point(level, i, j, k);
#else
  return make_point(level, i, j);
#endif
}

}  // namespace oc
