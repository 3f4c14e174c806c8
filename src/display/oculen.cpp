// The servers' entry point: the start-up state (empty tables, tree methods,
// constant fields, display event), the display server on its port, then the
// snapshot, its statistics and the client URL, and the service loop, which
// never ends.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "display/display.h"
#include "formats/dump.h"
#include "fatal.h"
#include "grid/cartesian-common.h"
#include "grid/events.h"
#include "grid/tree-common.h"
#include "grid/wavelet.h"
#include "process.h"
#include "display/startup.h"
#include "grid/utils.h"

using namespace oc;

int main(int argc, char** argv) {
  const char* file = argc > 1 ? argv[1] : "dump";
  ignore_sigpipe();
  server_state_init();
  display_init();

  if (!restore(file, all, nullptr)) {
    fprintf(stderr, "%s: could not restore from '%s'\n", argv[0], file);
    fatal_exit(1);
  }
  restriction_and_stats();
  fputs("\n", stderr);
  display_url(stderr);
  fputs("\n", stderr);
  fflush(stderr);
  display("box();", false);

  for (;;)
    if (display_poll(-1)) display_update(INT_MAX);
}
