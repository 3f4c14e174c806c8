// Process state for the fuzz targets: each input starts from the servers'
// empty tables, the tree methods, the constant fields and an event that
// steps like the display's, and leaves nothing behind for the next input.
#pragma once

#include <cstdio>
#include <string>

#include "fatal.h"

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

// Runs a reader of whole trees on the bytes, as a client's command runs it:
// under a fatal-error scope, over a small tree with the fields f and u, all
// torn down afterwards.
template <class Read>
void read_tree_file(const std::string& bytes, Read&& read) {
  FILE* fp = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
  if (!fp) return;
  start_up(2);
  new_scalar("f");
  new_vector("u");
  {
    FatalScope scope;
    try {
      read(fp);
    } catch (const FatalError&) {
    }
  }
  fclose(fp);
  tear_down();
}

}  // namespace oc::fuzz
