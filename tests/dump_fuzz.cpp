// Fuzz target for the snapshot reader: every input is restored, under a
// fatal-error scope, over a small existing tree; a malformed file must fail
// cleanly, leaving no leak, and the state is torn down after each input.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "dump.h"
#include "fatal.h"
#include "grid/cartesian-common.h"
#include "grid/events.h"
#include "grid/tree-common.h"
#include "grid/tree.h"
#include "grid/wavelet.h"

namespace {

using namespace oc;

int display_increment(int* i, double*, Event*) {
  int before = (*i)++;
  return before != 0;
}

void start_up() {
  events_allocate();
  init_field_tables();
  tree_methods();
  debug = multigrid_debug;
  init_constant_fields();
  Event ev = {};
  ev.expression_count = 1;
  ev.expressions[0] = display_increment;
  ev.name = "refresh_display";
  event_register(ev);
  init_grid(2);
  new_scalar("f");
  new_vector("u");
}

void tear_down() {
  free_grid();
  free_field_tables();
  events_free();
  datasize = 0;
  X0 = Y0 = Z0 = 0.;
  L0 = 1.;
  iter = 0;
  t = 0.;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader's messages would flood the log; the fuzzer and the
  // sanitizers keep reporting on descriptor 2.
  if (FILE* quiet = fopen("/dev/null", "w")) stderr = quiet;
  return 0;
}

// The first byte chooses what comes before the rest of the input, so that
// the fuzzer also reaches the names and the cells without first finding a
// valid header: 0 nothing, 1 a header, 2 a header, names and origin.
std::string framed(const uint8_t* data, size_t size) {
  std::string bytes;
  int mode = data[0] % 3;
  if (mode > 0) {
    DumpFileHeader header = {0.5, 3, 7, 2, 1, dump_version, {0, 0, 0}};
    bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
  }
  if (mode > 1) {
    for (const char* name : {"size", "f", "g"}) {
      uint32_t n = static_cast<uint32_t>(strlen(name));
      bytes.append(reinterpret_cast<const char*>(&n), sizeof n);
      bytes.append(name);
    }
    const double origin[4] = {0, 0, 0, 1};
    bytes.append(reinterpret_cast<const char*>(origin), sizeof origin);
  }
  bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
  return bytes;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes = framed(data, size);
  if (bytes.empty()) return 0;
  FILE* fp = fmemopen(bytes.data(), bytes.size(), "rb");
  if (!fp) return 0;
  start_up();
  {
    FatalScope scope;
    try {
      restore(nullptr, all, fp);
    } catch (const FatalError&) {
    }
  }
  fclose(fp);
  tear_down();
  return 0;
}
