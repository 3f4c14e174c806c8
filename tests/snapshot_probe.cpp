// snapshot_probe FILE [OUT]: the servers' start-up with a snapshot, for
// checking snapshot files from outside. Sets up the empty tables, the grid
// methods, the constant fields and the display event, restores FILE into
// `all`, fills every level, prints the field statistics and an empty line
// on standard error, then dumps `all` to OUT when given. Binds no port.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dump.h"
#include "grid/cartesian-common.h"
#include "grid/events.h"
#include "grid/tree-common.h"
#include "grid/tree.h"
#include "grid/wavelet.h"
#include "utils.h"

namespace {

using namespace oc;

// The display event's schedule: an increment of the iteration.
int refresh_display_expr0(int* i, double*, Event*) {
  int before = (*i)++;
  return before != 0;
}

int refresh_display(int, double, Event*) { return 0; }

void register_display_event() {
  Event ev = {};
  ev.expression_count = 1;
  ev.expressions[0] = refresh_display_expr0;
  ev.action = refresh_display;
  ev.file = "./display";
  ev.line = 798;
  ev.name = "refresh_display";
  event_register(ev);
}

}  // namespace

int main(int argc, char** argv) {
  const char* file = argc > 1 ? argv[1] : "dump";
  events_allocate();
  init_field_tables();
  tree_methods();
  debug = multigrid_debug;
  init_constant_fields();
  register_display_event();
  const uint64_t bits = 0x7ff0000000000001ull;
  memcpy(&undefined, &bits, sizeof undefined);

  if (!restore(file, all, nullptr)) {
    fprintf(stderr, "%s: could not restore from '%s'\n", argv[0], file);
    return 1;
  }
  restriction(all);
  fields_stats();
  fputs("\n", stderr);
  fflush(stderr);
  if (argc > 2) dump(argv[2], all, nullptr, false);

  free_grid();
  free_field_tables();
  events_free();
  return 0;
}
