// Process state for the fuzz targets: each input starts from the servers'
// empty tables, the tree methods, the constant fields and an event that
// steps like the display's, and leaves nothing behind for the next input.
#pragma once

#include <cstdio>

#include "grid/cartesian-common.h"
#include "grid/events.h"
#include "grid/tree-common.h"
#include "grid/tree.h"

namespace oc::fuzz {

// The display event's schedule: one iteration at a time.
inline int display_increment(int* i, double*, Event*) {
  int before = (*i)++;
  return before != 0;
}

// The tables of a starting server, with a uniform tree of n cells a side.
inline void start_up(int n) {
  events_allocate();
  init_field_tables();
  tree_methods();
  init_constant_fields();
  Event ev = {};
  ev.expression_count = 1;
  ev.expressions[0] = display_increment;
  ev.name = "refresh_display";
  event_register(ev);
  init_grid(n);
}

// Frees what start_up and the input made, and resets the globals it moved.
inline void tear_down() {
  free_grid();
  free_field_tables();
  events_free();
  datasize = 0;
  X0 = Y0 = Z0 = 0.;
  L0 = 1.;
  iter = 0;
  t = 0.;
}

// Readers' messages would flood the fuzzer's log; it and the sanitizers
// keep reporting on descriptor 2.
inline void quiet_stderr() {
  if (FILE* quiet = fopen("/dev/null", "w")) stderr = quiet;
}

}  // namespace oc::fuzz
