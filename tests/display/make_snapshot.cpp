// make_snapshot FILE [DEPTH]: writes a small snapshot for the servers: a
// tree refined to DEPTH around a sphere, its volume fraction "f" and a
// rotating velocity "u", at iteration 10 and time 0.5.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "formats/dump.h"
#include "grid/events.h"
#include "grid/tree-common.h"
#include "formats/snapshot_gen.h"

int main(int argc, char** argv) {
  using namespace oc;
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE [DEPTH]\n", argv[0]);
    return 2;
  }
  int depth = argc > 2 ? atoi(argv[2]) : (dimension == 3 ? 4 : 6);
  if (depth < 1 || depth > 10) {
    fprintf(stderr, "%s: depth must be 1 to 10\n", argv[0]);
    return 2;
  }
  gen::start_tables();
  gen::adaptive_tree(depth);
  gen::sphere_fraction("f");
  gen::rotation_field("u");
  iter = 10;
  t = 0.5;
  dump(argv[1], all, nullptr, false);
  gen::free_tables();
  return 0;
}
