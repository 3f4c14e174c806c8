// The servers' entry point: the empty field tables, the display server on
// its port, the tree's grid methods, the constant fields and the display
// event, then the snapshot, its statistics and the client URL, and the
// service loop, which never ends.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "display.h"
#include "dump.h"
#include "fatal.h"
#include "grid/cartesian-common.h"
#include "grid/events.h"
#include "grid/tree-common.h"
#include "grid/wavelet.h"
#include "process.h"
#include "utils.h"

namespace {

using namespace oc;

void install_grid_methods() {
  scalar_clone = cartesian_scalar_clone;
  debug = multigrid_debug;
  init_scalar = tree_init_scalar;
  init_vertex_scalar = tree_init_vertex_scalar;
  init_vector = tree_init_vector;
  init_face_vector = tree_init_face_vector;
  init_tensor = tree_init_tensor;
  boundary_level = tree_boundary_level;
  boundary_face = halo_face;
  restriction = tree_restriction;
}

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
  ignore_sigpipe();
  events_allocate();
  init_field_tables();
  display_init();
  install_grid_methods();
  init_constant_fields();
  register_display_event();
  const uint64_t bits = 0x7ff0000000000001ull;
  memcpy(&undefined, &bits, sizeof undefined);

  if (!restore(file, all, nullptr)) {
    fprintf(stderr, "%s: could not restore from '%s'\n", argv[0], file);
    fatal_exit(1);
  }
  restriction(all);
  fields_stats();
  fputs("\n", stderr);
  display_url(stderr);
  fputs("\n", stderr);
  fflush(stderr);
  display("box();", false);

  for (;;)
    if (display_poll(-1)) display_update(INT_MAX);
}
