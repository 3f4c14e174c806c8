// snapshot_probe FILE [OUT]: the servers' start-up with a snapshot, for
// checking snapshot files from outside. Sets up the empty tables, the grid
// methods, the constant fields and the display event, restores FILE into
// `all`, fills every level, prints the field statistics and an empty line
// on standard error, then dumps `all` to OUT when given. Binds no port.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "display/display.h"
#include "formats/dump.h"
#include "grid/cartesian-common.h"
#include "grid/events.h"
#include "grid/tree-common.h"
#include "grid/tree.h"
#include "grid/wavelet.h"
#include "display/startup.h"
#include "grid/utils.h"

using namespace oc;

int main(int argc, char** argv) {
  const char* file = argc > 1 ? argv[1] : "dump";
  server_state_init();

  if (!restore(file, all, nullptr)) {
    fprintf(stderr, "%s: could not restore from '%s'\n", argv[0], file);
    return 1;
  }
  restriction_and_stats();
  fputs("\n", stderr);
  fflush(stderr);
  if (argc > 2) dump(argv[2], all, nullptr, false);

  free_grid();
  free_field_tables();
  events_free();
  return 0;
}
